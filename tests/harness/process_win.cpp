// The Win32 part of the child-process layer: CreateProcessW with a quoted
// command line and an explicit environment block, pipes that only the child
// being started inherits, and a job object that ends released children with
// the test program.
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
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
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
        std::string described = narrow(std::wstring_view(message, length));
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
    std::wstring line = L"\"" + widen(program) + L"\"";
    for (const std::string& arg : arguments) {
        line += L' ';
        line += quote_argument(widen(arg));
    }
    return line;
}

bool same_variable_name(std::string_view entry, std::string_view name) {
    // A name may itself begin with '=' (the per-drive directories).
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string_view::npos || equals != name.size()) return false;
    const std::wstring a = widen(entry.substr(0, equals));
    const std::wstring b = widen(name);
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace win

namespace {

using win::last_error;

void close_fd(int fd) {
    if (fd >= 0) ::_close(fd);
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

// The child's end of one standard stream and, for a pipe, the parent's.
struct StreamSetup {
    UniqueHandle child_end;  // inheritable
    int parent_fd = -1;
};

Expected<Done> make_stream(std::optional<Stdio> how, int target, StreamSetup& setup) {
    const bool child_reads = target == 0;
    switch (how.value_or(Stdio::inherit)) {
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
        case Stdio::null: {
            SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
            const HANDLE nul = ::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                             OPEN_EXISTING, 0, nullptr);
            if (nul == INVALID_HANDLE_VALUE) return last_error("open NUL", ::GetLastError());
            setup.child_end.reset(nul);
            return Done{};
        }
        case Stdio::piped: {
            HANDLE read_end = nullptr;
            HANDLE write_end = nullptr;
            if (!::CreatePipe(&read_end, &write_end, nullptr, 65536))
                return last_error("CreatePipe", ::GetLastError());
            UniqueHandle reader(read_end);
            UniqueHandle writer(write_end);
            UniqueHandle& child = child_reads ? reader : writer;
            UniqueHandle& parent = child_reads ? writer : reader;
            if (!::SetHandleInformation(child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
                return last_error("SetHandleInformation", ::GetLastError());
            const int fd =
                ::_open_osfhandle(reinterpret_cast<intptr_t>(parent.get()),
                                  _O_BINARY | _O_NOINHERIT | (child_reads ? _O_WRONLY : _O_RDONLY));
            if (fd < 0) return Error{"_open_osfhandle: " + std::string(std::strerror(errno))};
            parent.release();  // the descriptor owns it now
            setup.parent_fd = fd;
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

}  // namespace

namespace win {

void drain_both(std::optional<PipeReader>& out, std::optional<PipeReader>& err,
                std::array<std::string, 2>& bytes, std::array<std::optional<Error>, 2>& failed) {
    const auto read_one = [](std::optional<PipeReader>& pipe, std::string& sink,
                             std::optional<Error>& error) {
        if (!pipe) return;
        Expected<std::string> all = pipe->read_all();
        if (all.ok())
            sink = std::move(all).value();
        else
            error = all.error();
        pipe.reset();
    };
    std::thread second;
    if (err) second = std::thread([&] { read_one(err, bytes[1], failed[1]); });
    read_one(out, bytes[0], failed[0]);
    if (second.joinable()) second.join();
}

}  // namespace win

std::vector<std::string> Command::child_environment() const {
    std::vector<std::string> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
            entries.push_back(win::narrow(entry));
        ::FreeEnvironmentStringsW(block);
    }
    for (const EnvEdit& edit : env_) {
        const auto same_name = [&](const std::string& entry) {
            return win::same_variable_name(entry, edit.name);
        };
        if (!edit.value) {
            std::erase_if(entries, same_name);
            continue;
        }
        std::string entry = edit.name + "=" + *edit.value;
        bool replaced = false;
        std::erase_if(entries, [&](std::string& existing) {
            if (!same_name(existing)) return false;
            if (replaced) return true;  // a name listed twice keeps only the new value
            existing = entry;
            replaced = true;
            return false;
        });
        if (!replaced) entries.push_back(std::move(entry));
    }
    return entries;
}

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() {
    close_fd(fd_);
}

Expected<std::size_t> PipeReader::read(char* buffer, std::size_t size) {
    const unsigned chunk = size > 1u << 30 ? 1u << 30 : static_cast<unsigned>(size);
    const int got = ::_read(fd_, buffer, chunk);
    if (got >= 0) return static_cast<std::size_t>(got);
    // The writer's end closed: the end of the stream, as on a posix pipe.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Error{std::string("read: ") + std::strerror(errno)};
}

Expected<std::string> PipeReader::read_all() {
    std::string bytes;
    std::array<char, 65536> chunk;
    for (;;) {
        Expected<std::size_t> got = read(chunk.data(), chunk.size());
        if (!got.ok()) return got.error();
        if (got.value() == 0) return bytes;
        bytes.append(chunk.data(), got.value());
    }
}

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeWriter::~PipeWriter() {
    close_fd(fd_);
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

void PipeWriter::close() {
    close_fd(std::exchange(fd_, -1));
}

Expected<Child> Child::spawn(const Command& command) {
    std::array<StreamSetup, 3> streams;
    const std::array<std::optional<Stdio>, 3> modes{command.stdin_mode(), command.stdout_mode(),
                                                    command.stderr_mode()};
    // Parent ends not handed to a Child are closed on every error road.
    struct ParentEnds {
        std::array<StreamSetup, 3>& streams;
        ~ParentEnds() {
            for (StreamSetup& s : streams) close_fd(s.parent_fd);
        }
    } parent_ends{streams};
    for (int target = 0; target < 3; ++target) {
        Status made = make_stream(modes[target], target, streams[target]);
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
        environment += win::widen(entry);
        environment += L'\0';
    }
    if (environment.empty()) environment += L'\0';
    environment += L'\0';

    const std::wstring application = win::widen(command.program());
    std::wstring line = win::command_line(command.program(), command.arguments());
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, flags, environment.data(), nullptr,
                          &info.StartupInfo, &started))
        return last_error("CreateProcessW " + command.program(), ::GetLastError());
    for (StreamSetup& s : streams) s.child_end.reset();

    // In the job before it runs, so that whatever it starts is in it too.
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

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_handle_(std::exchange(other.process_handle_, nullptr)),
      terminated_(other.terminated_),
      reaped_(other.reaped_),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.stdin_.reset();
    other.stdout_.reset();
    other.stderr_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        process_handle_ = std::exchange(other.process_handle_, nullptr);
        terminated_ = other.terminated_;
        reaped_ = other.reaped_;
        status_ = std::move(other.status_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.stdin_.reset();
        other.stdout_.reset();
        other.stderr_.reset();
    }
    return *this;
}

Child::~Child() {
    release();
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

std::optional<PipeWriter> Child::take_stdin() {
    return std::exchange(stdin_, std::nullopt);
}
std::optional<PipeReader> Child::take_stdout() {
    return std::exchange(stdout_, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
    return std::exchange(stderr_, std::nullopt);
}

Expected<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return std::optional<ExitStatus>(*status_);
    const HANDLE process = static_cast<HANDLE>(process_handle_);
    const DWORD waited = ::WaitForSingleObject(process, 0);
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

Expected<ToolRunResult> Child::wait_with_output() {
    stdin_.reset();
    std::array<std::string, 2> bytes;
    std::array<std::optional<Error>, 2> failed;
    win::drain_both(stdout_, stderr_, bytes, failed);
    for (const std::optional<Error>& error : failed)
        if (error) fail_generic(*error);
    Expected<ExitStatus> status = wait();
    if (!status.ok()) return status.error();
    return ToolRunResult{status.value(), std::move(bytes[0]), std::move(bytes[1])};
}

Expected<ToolRunResult> run_one_shot(const Command& command) {
    Command piped = command;
    piped.std_in(Stdio::piped).std_out(Stdio::piped).std_err(Stdio::piped);
    Expected<Child> spawned = Child::spawn(piped);
    if (!spawned.ok()) return spawned.error();
    Child child = std::move(spawned).value();

    std::optional<PipeWriter> input = child.take_stdin();
    std::thread writer;
    if (command.input()) {
        writer = std::thread([pipe = std::move(*input), &text = *command.input()]() mutable {
            (void)pipe.write_all(text);  // a tool that stops reading early is no error here
            pipe.close();
        });
    }
    input.reset();  // without a text, the input ends at once

    std::optional<PipeReader> out = child.take_stdout();
    std::optional<PipeReader> err = child.take_stderr();
    std::array<std::string, 2> bytes;
    std::array<std::optional<Error>, 2> failed;
    win::drain_both(out, err, bytes, failed);
    if (writer.joinable()) writer.join();
    return one_shot_outcome(child.wait(), std::move(bytes), failed);
}

void ignore_sigpipe() {
    // No signals on Windows: a write into a pipe without a reader fails.
}

}  // namespace harness
