/*
 * Converts text between the UTF-8 used inside the program and what the operating system takes. On
 * Windows that is UTF-16, through MultiByteToWideChar and WideCharToMultiByte; the path, argument,
 * variable and console functions all build on widen and narrow. Elsewhere the bytes pass through
 * unchanged. The Windows side also builds extended-length paths and lists directories through the
 * find functions. It writes to a console as UTF-16 through a ConsoleBuffer that holds back a split
 * UTF-8 sequence until its last bytes arrive; write_consoles_in_utf16 installs one for std::cout
 * and one for std::cerr.
 */
#include "os_text.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <iostream>
#include <streambuf>
#else
#include <cstdlib>
#endif

namespace zeb {

#ifdef _WIN32

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // Both conversions call the API twice: first with no buffer to learn the length in UTF-16
    // units, then to fill a string of exactly that length. The length is passed explicitly, so no
    // terminator is read or written; an empty input returns early because a zero length makes the
    // call fail.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    // Same two-call sizing as widen, counted in bytes.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), bytes.data(),
                          size, nullptr, nullptr);
    return bytes;
}

std::filesystem::path path_of(std::string_view utf8) {
    return {widen(utf8)};
}

std::string text_of(const std::filesystem::path& path) {
    return narrow(path.native());
}

std::wstring extended_path(const std::filesystem::path& path) {
    const std::wstring& given = path.native();
    if (given.empty()) return {};
    // Already extended (\\?\) or a device path (\\.\): the system takes it as
    // it is, without resolving anything in it.
    if (given.starts_with(LR"(\\?\)") || given.starts_with(LR"(\\.\)")) return given;
    // The buffer starts at the given length plus MAX_PATH, enough for most paths in one call.
    // GetFullPathNameW returns 0 on failure. It returns the length without the terminator when the
    // result fits, else the size needed with it: a 400-unit result in a 300 buffer returns 401,
    // the buffer grows to 401, and the next call returns 400, which fits.
    std::wstring full(given.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()),
                                                full.data(), nullptr);
        if (length == 0) return {};
        if (length < full.size()) {  // the path without its terminator
            full.resize(length);
            break;
        }
        full.resize(length);  // the size needed, terminator included
    }
    if (full.starts_with(LR"(\\?\)") || full.starts_with(LR"(\\.\)")) return full;
    // A UNC path \\server\share\x becomes \\?\UNC\server\share\x: the two leading separators are
    // replaced, not kept.
    if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
    return LR"(\\?\)" + full;
}

unsigned long for_each_entry(
    const std::wstring& extended_dir,
    const std::function<void(const wchar_t* name, unsigned long attributes)>& each) {
    // An empty path would list the current drive's root.
    if (extended_dir.empty()) return ERROR_PATH_NOT_FOUND;
    std::wstring pattern = extended_dir;
    if (!pattern.ends_with(L'\\')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE find =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                           FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A drive's root has no "." or "..": an empty one lists nothing at all.
        return error == ERROR_FILE_NOT_FOUND ? 0 : error;
    }
    DWORD error = 0;
    // The callback may throw; the handle is closed on that path too before the exception goes on,
    // so no find handle is left open.
    try {
        do {
            const wchar_t* name = found.cFileName;
            // Only the exact names . and .. are skipped; names such as .tmp-x or ..x still reach
            // the callback.
            const bool dots =
                name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
            if (!dots) each(name, found.dwFileAttributes);
        } while (::FindNextFileW(find, &found));
        // The loop ends when FindNextFileW fails: ERROR_NO_MORE_FILES means the listing finished,
        // and any other code is returned to the caller.
        error = ::GetLastError();
    } catch (...) {
        ::FindClose(find);
        throw;
    }
    ::FindClose(find);
    return error == ERROR_NO_MORE_FILES ? 0 : error;
}

bool write_console(void* console, std::string_view utf8) {
    const std::wstring wide = widen(utf8);
    for (std::size_t done = 0; done < wide.size();) {
        // A console takes a limited amount at once.
        const DWORD count = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 1u << 20));
        DWORD put = 0;
        if (!::WriteConsoleW(static_cast<HANDLE>(console), wide.data() + done, count, &put,
                             nullptr))
            return false;
        // A call that succeeds yet writes nothing would loop forever, so it ends the write with
        // ERROR_WRITE_FAULT as the reason GetLastError reports.
        if (put == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        done += put;
    }
    return true;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // When the system cannot split its command line, the ANSI argv is used instead, still without
    // the program name; an argc of 0 gives an empty list.
    if (wide == nullptr) return {argv + (argc > 0 ? 1 : 0), argv + argc};
    std::vector<std::string> args;
    // Index 0 is the program's own name and is skipped; the array from CommandLineToArgvW is
    // released with LocalFree only after every element has been copied.
    for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
    ::LocalFree(static_cast<void*>(wide));
    return args;
}

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Same sizing as extended_path, from a 64-unit start: a 100-character value returns 101,
        // the buffer grows to 101, and the second call returns 100.
        if (length < value.size()) {  // the value without its terminator
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);  // the size needed, terminator included
    }
}

namespace {

// A stream buffer that writes UTF-8 text to a console as UTF-16. A character
// split between two writes waits in the buffer for its last bytes.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        // No put area is ever set, so every single character written reaches overflow; an eof
        // argument carries no character and reports success.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_.push_back(traits_type::to_char_type(c));
        // A line feed flushes, so each complete line reaches the console as it is written; other
        // characters wait in pending_ until a newline, a bulk write or an explicit flush.
        if (c == '\n') return sync() == 0 ? c : traits_type::eof();
        return c;
    }

    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        pending_.append(bytes, static_cast<std::size_t>(count));
        // Bulk writes are flushed at once; a failed console write reports 0 characters taken,
        // which the stream treats as an error.
        return sync() == 0 ? count : 0;
    }

    int sync() override {
        const std::size_t whole = whole_characters();
        const bool written = write_console(console_, std::string_view(pending_).substr(0, whole));
        // The prefix is dropped whether or not the write succeeded, so pending_ keeps only the
        // incomplete tail.
        pending_.erase(0, whole);
        return written ? 0 : -1;
    }

private:
    // The length of the pending bytes without a UTF-8 sequence begun at its end.
    [[nodiscard]] std::size_t whole_characters() const {
        std::size_t end = pending_.size();
        // Only the last three bytes are examined, since a sequence of at most four bytes that
        // lacks its end leaves at most three behind. Pending bytes ending in E2 82: 82 is a
        // continuation byte, and E2 needs 3 bytes with only 2 present, so the end moves back 2.
        // Ending in E2 82 AC: E2 needs 3 with 3 present, and the whole buffer is kept.
        for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
            const auto byte = static_cast<unsigned char>(pending_[pending_.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            if (needed > back) end = pending_.size() - back;
            break;
        }
        return end;
    }

    HANDLE console_;
    std::string pending_;
};

void write_console_stream(std::ostream& stream, DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    // A handle that is not a console (a pipe, a file or none) fails GetConsoleMode and keeps the
    // stream's own buffer, so it receives the raw UTF-8 bytes.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
        return;
    // Flushing first sends whatever the old buffer holds, in order, before the new buffer takes
    // over.
    stream.flush();
    // Never freed: the streams are flushed at the very end of the program,
    // after every static object is gone.
    stream.rdbuf(new ConsoleBuffer(handle));
}

}  // namespace

void write_consoles_in_utf16() {
    write_console_stream(std::cout, STD_OUTPUT_HANDLE);
    write_console_stream(std::cerr, STD_ERROR_HANDLE);
}

#else

// Outside Windows, paths, arguments and variables are byte strings taken as they are, with no
// conversion.
std::filesystem::path path_of(std::string_view utf8) {
    return {std::string(utf8)};
}

std::string text_of(const std::filesystem::path& path) {
    return path.native();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void write_consoles_in_utf16() {}

#endif

}  // namespace zeb
