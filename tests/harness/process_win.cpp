// The Win32 part of the child-process layer: CreateProcessW with a quoted
// command line and an explicit environment block, pipes that only the child
// being started inherits, a job object that ends released children with the
// test program, and the drain of two pipes with a reader thread each.
//
// Pipe ends are CRT descriptors (_open_osfhandle) behind the PipeReader and
// PipeWriter interface; every handle of ours is non-inheritable, and each
// child gets exactly its three standard handles through an explicit handle
// list, so tests that start children at the same time never hold each
// other's pipes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_text.hpp"
#include "process.hpp"
#include "process_platform.hpp"
#include "process_win.hpp"

namespace harness {

namespace win {

Error last_error(std::string_view operation, unsigned long code) {
    std::string text(operation);
    text += ": ";
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length > 0 && message != nullptr) {
        std::string described = zeb::narrow(std::wstring_view(message, length));
        while (!described.empty() && (described.back() == '\n' || described.back() == '\r' ||
                                      described.back() == ' ' || described.back() == '.'))
            described.pop_back();
        text += described;
        text += ' ';
    }
    if (message != nullptr) ::LocalFree(message);
    text += "(error " + std::to_string(code) + ")";
    return Error{std::move(text)};
}

std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(arg);
    std::wstring quoted = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            // Doubled, so that the closing quote stays a quote.
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(arg[i]);
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring command_line(std::string_view program, const std::vector<std::string>& arguments) {
    // The program name is parsed by other rules (no backslash escapes, quotes
    // only group), and it cannot hold a quote: quoting it whole is enough.
    std::wstring line = L"\"" + zeb::widen(program) + L"\"";
    for (const std::string& arg : arguments) {
        line += L' ';
        line += quote_argument(zeb::widen(arg));
    }
    return line;
}

}  // namespace win

void platform::close_pipe(int fd) {
    if (fd >= 0) ::_close(fd);
}

namespace {

using win::last_error;

void close_fd(int fd) {
    platform::close_pipe(fd);
}

// Owns one handle until it is handed on.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }
    [[nodiscard]] HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// The job every child is started in: when the test program ends, however it
// ends, the system closes the job's handle and ends every child still in it.
HANDLE child_job() {
    static const HANDLE job = [] {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (created == nullptr) return created;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
            ::CloseHandle(created);
            return HANDLE{nullptr};
        }
        return created;
    }();
    return job;
}

// A new pipe, neither end inheritable.
Status create_pipe(UniqueHandle& reader, UniqueHandle& writer) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 65536))
        return last_error("CreatePipe", ::GetLastError());
    reader.reset(read_end);
    writer.reset(write_end);
    return Done{};
}

// A CRT descriptor owning `handle`, or the error.
Expected<int> descriptor_of(UniqueHandle& handle, bool for_writing) {
    const int fd =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                          _O_BINARY | _O_NOINHERIT | (for_writing ? _O_WRONLY : _O_RDONLY));
    if (fd < 0) return Error{"_open_osfhandle: " + std::string(std::strerror(errno))};
    handle.release();  // the descriptor owns it now
    return fd;
}

// The child's end of one standard stream and, for a pipe, the parent's.
struct StreamSetup {
    UniqueHandle child_end;  // inheritable
    int parent_fd = -1;
};

Status make_stream(const std::optional<StreamSetting>& setting, int target, StreamSetup& setup) {
    const bool child_reads = target == 0;
    const StreamSetting how = setting.value_or(StreamSetting{});
    switch (how.how) {
        case Stdio::inherit: {
            static constexpr DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
            const HANDLE own = ::GetStdHandle(kStd[target]);
            if (own == nullptr || own == INVALID_HANDLE_VALUE) return Done{};  // none to give
            // A duplicate of our own, inheritable, for this child alone.
            HANDLE copy = nullptr;
            if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0,
                                   TRUE, DUPLICATE_SAME_ACCESS))
                return Done{};  // e.g. a console handle that cannot be duplicated: none
            setup.child_end.reset(copy);
            return Done{};
        }
        case Stdio::closed:
            return Done{};  // no handle at all
        case Stdio::null:
        case Stdio::file: {
            SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
            // A file at any depth: its extended-length form.
            std::wstring path = L"NUL";
            if (how.how == Stdio::file) path = zeb::extended_path(how.file);
            if (path.empty()) return last_error("open " + zeb::text_of(how.file), ::GetLastError());
            const HANDLE file =
                ::CreateFileW(path.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              child_reads || how.how == Stdio::null ? OPEN_EXISTING : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                return last_error("open " + (how.how == Stdio::null ? std::string("NUL")
                                                                    : zeb::text_of(how.file)),
                                  ::GetLastError());
            setup.child_end.reset(file);
            return Done{};
        }
        case Stdio::piped: {
            UniqueHandle reader;
            UniqueHandle writer;
            if (Status made = create_pipe(reader, writer); !made.ok()) return made.error();
            UniqueHandle& child = child_reads ? reader : writer;
            UniqueHandle& parent = child_reads ? writer : reader;
            if (!::SetHandleInformation(child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
                return last_error("SetHandleInformation", ::GetLastError());
            Expected<int> fd = descriptor_of(parent, child_reads);
            if (!fd.ok()) return fd.error();
            setup.parent_fd = fd.value();
            setup.child_end.reset(child.release());
            return Done{};
        }
    }
    return Done{};
}

// An attribute list holding the handles the child may inherit.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (initialised_) ::DeleteProcThreadAttributeList(list());
    }

    Expected<LPPROC_THREAD_ATTRIBUTE_LIST> make() {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size))
            return last_error("InitializeProcThreadAttributeList", ::GetLastError());
        initialised_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr))
            return last_error("UpdateProcThreadAttribute", ::GetLastError());
        return list();
    }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
};

ExitStatus exit_status_of(HANDLE process, bool terminated) {
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    // Ended by kill(): like a child ended by a signal, it has no exit code.
    if (terminated && code == win::kKilledExitCode) return ExitStatus::signalled(9);
    return ExitStatus::exited(static_cast<int>(code));
}

// What the reader threads of one drain hand over; shared with them, so that
// a thread still blocked when the drain gives up writes into nothing gone.
struct DrainState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::size_t, std::string>> chunks;
    std::array<std::optional<Error>, 2> failed;
    int open = 0;  // streams not yet at their end
};

void read_into(const std::shared_ptr<DrainState>& state, PipeReader pipe, std::size_t which) {
    std::vector<char> buffer(65536);
    for (;;) {
        Expected<std::size_t> got = pipe.read(buffer.data(), buffer.size());
        const std::lock_guard lock(state->mutex);
        if (!got.ok()) state->failed[which] = got.error();
        if (!got.ok() || got.value() == 0) {
            --state->open;
            state->changed.notify_all();
            return;
        }
        state->chunks.emplace_back(which, std::string(buffer.data(), got.value()));
        state->changed.notify_all();
    }
}

}  // namespace

namespace platform {

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
            entries.push_back(zeb::narrow(entry));
        ::FreeEnvironmentStringsW(block);
    }
    return entries;
}

bool same_variable_name(std::string_view entry, std::string_view name) {
    // A name may itself begin with '=' (the per-drive directories).
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string_view::npos || equals != name.size()) return false;
    const std::wstring a = zeb::widen(entry.substr(0, equals));
    const std::wstring b = zeb::widen(name);
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

Drained drain(std::array<std::optional<PipeReader>, 2> pipes,
              const std::function<void(std::size_t, std::string_view)>& sink,
              std::optional<Clock::time_point> deadline) {
    auto state = std::make_shared<DrainState>();
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (!pipes[i]) continue;
        ++state->open;
        std::thread(read_into, state, std::move(*pipes[i]), i).detach();
    }
    Drained drained;
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->chunks.empty()) {
            std::deque<std::pair<std::size_t, std::string>> arrived;
            arrived.swap(state->chunks);
            lock.unlock();
            for (const auto& [which, bytes] : arrived) sink(which, bytes);
            lock.lock();
            continue;
        }
        if (state->open == 0) {
            drained.failed = state->failed;
            return drained;
        }
        const auto ready = [&] { return !state->chunks.empty() || state->open == 0; };
        if (!deadline) {
            state->changed.wait(lock, ready);
        } else if (!state->changed.wait_until(lock, *deadline, ready)) {
            drained.timed_out = true;
            return drained;
        }
    }
}

}  // namespace platform

Expected<std::size_t> PipeReader::read(char* buffer, std::size_t size) {
    const unsigned chunk = size > 1u << 30 ? 1u << 30 : static_cast<unsigned>(size);
    const int got = ::_read(fd_, buffer, chunk);
    if (got >= 0) return static_cast<std::size_t>(got);
    // The writer's end closed: the end of the stream, as on a posix pipe.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Error{std::string("read: ") + std::strerror(errno)};
}

Status PipeWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const unsigned chunk =
            bytes.size() > 1u << 30 ? 1u << 30 : static_cast<unsigned>(bytes.size());
        const int put = ::_write(fd_, bytes.data(), chunk);
        if (put < 0) return Error{std::string("write: ") + std::strerror(errno)};
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return Done{};
}

Expected<Pipe> make_pipe() {
    UniqueHandle reader;
    UniqueHandle writer;
    if (Status made = create_pipe(reader, writer); !made.ok()) return made.error();
    Expected<int> read_fd = descriptor_of(reader, false);
    if (!read_fd.ok()) return read_fd.error();
    PipeReader owned_reader(read_fd.value());
    Expected<int> write_fd = descriptor_of(writer, true);
    if (!write_fd.ok()) return write_fd.error();
    return Pipe{std::move(owned_reader), PipeWriter(write_fd.value())};
}

Expected<Child> Child::spawn(const Command& command) {
    std::array<StreamSetup, 3> streams;
    // Parent ends not handed to a Child are closed on every error road.
    struct ParentEnds {
        std::array<StreamSetup, 3>& streams;
        ~ParentEnds() {
            for (StreamSetup& s : streams) close_fd(s.parent_fd);
        }
    } parent_ends{streams};
    for (int target = 0; target < 3; ++target) {
        Status made =
            make_stream(command.stream(target), target, streams[static_cast<std::size_t>(target)]);
        if (!made.ok()) return made.error();
    }

    std::vector<HANDLE> inherited;
    for (const StreamSetup& s : streams)
        if (s.child_end.get() != nullptr) inherited.push_back(s.child_end.get());
    HandleList handle_list(inherited);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = streams[0].child_end.get();
    info.StartupInfo.hStdOutput = streams[1].child_end.get();
    info.StartupInfo.hStdError = streams[2].child_end.get();
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (!inherited.empty()) {
        Expected<LPPROC_THREAD_ATTRIBUTE_LIST> list = handle_list.make();
        if (!list.ok()) return list.error();
        info.lpAttributeList = list.value();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    std::wstring environment;
    for (const std::string& entry : command.child_environment()) {
        environment += zeb::widen(entry);
        environment += L'\0';
    }
    if (environment.empty()) environment += L'\0';
    environment += L'\0';

    const std::wstring application = zeb::widen(command.program());
    std::wstring line = win::command_line(command.program(), command.arguments());
    PROCESS_INFORMATION started{};
    // A process that dies while the system still sets it up, before any code
    // of its program ran, fails the start with ERROR_INTERNAL_ERROR (Wine
    // does so now and then when many start at once): nothing of it ran, so
    // it is started again.
    constexpr int kStartAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                             inherited.empty() ? FALSE : TRUE, flags, environment.data(), nullptr,
                             &info.StartupInfo, &started))
            break;
        const DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts)
            return last_error("CreateProcessW " + command.program(), error);
    }
    for (StreamSetup& s : streams) s.child_end.reset();

    // In the job before it runs, so that whatever it starts is in it too; the
    // job ends every child with the test program, so a child that must end
    // with its parent needs nothing more.
    if (const HANDLE job = child_job()) (void)::AssignProcessToJobObject(job, started.hProcess);
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);

    Child child;
    child.pid_ = static_cast<int>(started.dwProcessId);
    child.process_handle_ = started.hProcess;
    if (streams[0].parent_fd >= 0) child.stdin_.emplace(std::exchange(streams[0].parent_fd, -1));
    if (streams[1].parent_fd >= 0) child.stdout_.emplace(std::exchange(streams[1].parent_fd, -1));
    if (streams[2].parent_fd >= 0) child.stderr_.emplace(std::exchange(streams[2].parent_fd, -1));
    return child;
}

void Child::release() noexcept {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    // Nothing to reap on Windows; a child still running stays in the job,
    // which ends it when the test program ends.
    if (process_handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(process_handle_));
    process_handle_ = nullptr;
    pid_ = -1;
}

Expected<std::optional<ExitStatus>> Child::try_wait() {
    return wait_for(std::chrono::milliseconds(0));
}

Expected<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_) return std::optional<ExitStatus>(*status_);
    const HANDLE process = static_cast<HANDLE>(process_handle_);
    const DWORD ms = limit.count() <= 0          ? 0
                     : limit.count() >= INFINITE ? INFINITE - 1
                                                 : static_cast<DWORD>(limit.count());
    const DWORD waited = ::WaitForSingleObject(process, ms);
    if (waited == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (waited != WAIT_OBJECT_0) return last_error("WaitForSingleObject", ::GetLastError());
    reaped_ = true;
    status_ = exit_status_of(process, terminated_);
    return std::optional<ExitStatus>(*status_);
}

Status Child::kill() {
    if (reaped_ || process_handle_ == nullptr) return Done{};
    const HANDLE process = static_cast<HANDLE>(process_handle_);
    if (::TerminateProcess(process, win::kKilledExitCode)) {
        terminated_ = true;
        return Done{};
    }
    const DWORD error = ::GetLastError();
    // A child that has ended already refuses the termination: no error.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return Done{};
    return last_error("TerminateProcess", error);
}

Expected<ExitStatus> Child::wait() {
    if (status_) return *status_;
    stdin_.reset();  // a child waiting for the end of its input must see it
    const HANDLE process = static_cast<HANDLE>(process_handle_);
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
        return last_error("WaitForSingleObject", ::GetLastError());
    reaped_ = true;
    status_ = exit_status_of(process, terminated_);
    return *status_;
}

std::uint64_t current_process_id() {
    return static_cast<std::uint64_t>(::GetCurrentProcessId());
}

void ignore_sigpipe() {
    // No signals on Windows: a write into a pipe without a reader fails.
}

}  // namespace harness
