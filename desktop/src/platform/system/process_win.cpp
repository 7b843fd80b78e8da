#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>

#include "platform/system/env.hpp"
#include "platform/system/process.hpp"
#include "platform/system/win_util.hpp"

#include <bcrypt.h>

namespace qv::platform {
namespace {

using win::Handle;

// Appends one argument so that the C runtime's parser (and CommandLineToArgvW) reads it back
// unchanged: quoted when empty or holding blanks or quotes; backslashes are doubled only where
// a quote follows them.
void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    // The program's own name is read up to the next quote, without escapes; a file name holds none.
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& a : args) {
        line += L' ';
        append_argument(line, win::widen(a));
    }
    return line;
}

// Whether a file lies at `path`; `nothing` says whether nothing at all does (the system found no
// such file or no such folder on the way), as against a folder or a look that failed.
bool is_file(const std::wstring& path, bool& nothing) {
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        nothing = nothing && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
        return false;
    }
    nothing = false;
    return (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> existing_program(const std::wstring& candidate, bool& nothing) {
    if (is_file(candidate, nothing)) return candidate;
    std::size_t slash = candidate.find_last_of(L"\\/");
    std::size_t dot = candidate.find_last_of(L'.');
    bool has_extension = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
    if (!has_extension && is_file(candidate + L".exe", nothing)) return candidate + L".exe";
    return std::nullopt;
}

// A name with a folder is taken as it is; a bare name is looked up in PATH's folders only (not in
// the current folder or the program's own, where CreateProcessW would look first). When nothing is
// found, `nothing` says whether nothing at all lies at any name looked at.
std::optional<std::wstring> find_program(const std::string& program, bool& nothing) {
    const std::wstring name = win::widen(program);
    nothing = !name.empty();
    if (name.empty()) return std::nullopt;
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return existing_program(name, nothing);
    const std::wstring path = win::widen(env_var("PATH").value_or(""));
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        if (auto found = existing_program(dir + name, nothing)) return found;
    }
    return std::nullopt;
}

std::mutex& spawn_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: detached threads may start children at exit
    return *m;
}

struct Pipe {
    Handle ours, child;
};

// A fresh name for one of a child's pipes. Names that another process can guess it can make first,
// and FILE_FLAG_FIRST_PIPE_INSTANCE then refuses ours: 128 random bits make each name its own.
std::optional<std::wstring> fresh_pipe_name() {
    static const auto random =
        win::system_function<decltype(&BCryptGenRandom)>(L"bcrypt.dll", "BCryptGenRandom");
    unsigned char bits[16];
    if (random == nullptr || !BCRYPT_SUCCESS(random(nullptr, bits, sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return std::nullopt;
    wchar_t name[96];
    int n = std::swprintf(name, 96, L"\\\\.\\pipe\\quarnvale-%lu-", static_cast<unsigned long>(GetCurrentProcessId()));
    for (unsigned char b : bits) n += std::swprintf(name + n, 96 - n, L"%02x", b);
    return std::wstring(name, n);
}

// A pipe whose end of ours is overlapped (so both output streams can be waited on together) and
// whose child end is an ordinary synchronous handle, as console programs expect. Its access list
// grants the current user alone, it takes no client from another machine, and its one instance is
// taken by our own child end at once.
bool make_pipe(bool child_reads, Pipe& p) {
    win::OwnerOnly security(win::OwnerOnly::Kind::File);
    if (!security.ok()) return false;
    const DWORD mode = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                       FILE_FLAG_FIRST_PIPE_INSTANCE;
    std::optional<std::wstring> name;
    // A name already taken (refused as the first instance, or with no instance left) is tried afresh.
    for (int attempt = 0; attempt < 16 && !p.ours; ++attempt) {
        name = fresh_pipe_name();
        if (!name) return false;
        p.ours.reset(CreateNamedPipeW(name->c_str(), mode,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                      65536, 65536, 0, security.attributes()));
        if (!p.ours && GetLastError() != ERROR_ACCESS_DENIED && GetLastError() != ERROR_PIPE_BUSY) return false;
    }
    if (!p.ours) return false;
    p.child.reset(CreateFileW(name->c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return static_cast<bool>(p.child);
}

Handle null_device() {
    return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

Handle inherited_stdio(int i) {
    HANDLE h = GetStdHandle(i == 0 ? STD_INPUT_HANDLE : i == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    HANDLE dup = nullptr;
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return Handle(dup);
    return null_device();  // a process without that stream (a GUI program) hands on the null device
}

struct Started {
    Handle process;
    DWORD pid = 0;
};

// Starts the child with the requested stdio; ours[i] receives our end of each piped stream. A failed
// start sets `no_program` when nothing at all lies at the program's name.
std::optional<Started> spawn(const ProcessSpec& spec, const Stdio modes[3], Handle ours[3],
                             bool* no_program = nullptr) {
    if (no_program != nullptr) *no_program = false;
    if (argument_fault(spec)) return std::nullopt;
    bool nothing = false;
    const auto exe = find_program(spec.program, nothing);
    if (!exe) {
        if (no_program != nullptr) *no_program = nothing;
        return std::nullopt;
    }
    std::wstring line = command_line(*exe, spec.args);
    Handle child_ends[3];
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe) {
            Pipe p;
            if (!make_pipe(i == 0, p)) return std::nullopt;
            ours[i] = std::move(p.ours);
            child_ends[i] = std::move(p.child);
        } else {
            child_ends[i] = modes[i] == Stdio::Null ? null_device() : inherited_stdio(i);
        }
        if (!child_ends[i]) return std::nullopt;
    }

    // The child's ends are inheritable only inside this section and the child is handed exactly
    // those three (nor anything else), so no other child started here, by any thread, inherits
    // them. A process started elsewhere in the program, with every inheritable handle handed on
    // (CreateProcess with bInheritHandles TRUE and no handle list), can still take them while this
    // section runs: Win32 offers no way to hand a child a handle that is not inheritable.
    std::lock_guard lock(spawn_mutex());
    HANDLE list[3];
    for (int i = 0; i < 3; ++i) {
        list[i] = child_ends[i].get();
        if (!SetHandleInformation(list[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return std::nullopt;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = list[0];
    si.StartupInfo.hStdOutput = list[1];
    si.StartupInfo.hStdError = list[2];
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool initialised = size != 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    const bool listed = initialised && UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                                                 sizeof list, nullptr, nullptr);
    if (!listed) {
        // Without the list the child would inherit every inheritable handle of the process: the
        // sockets of the forwarder's tunnels, other children's pipes. No start then.
        if (initialised) DeleteProcThreadAttributeList(attributes);
        return std::nullopt;
    }
    si.lpAttributeList = attributes;
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (spec.no_window ? CREATE_NO_WINDOW : 0);
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                   &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attributes);
    for (auto& h : child_ends) h.reset();  // closed before the next child can be started
    if (!ok) return std::nullopt;
    CloseHandle(pi.hThread);
    return Started{Handle(pi.hProcess), pi.dwProcessId};
}

DWORD wait_millis(Duration real) {
    if (real <= Duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(real).count();
    return static_cast<DWORD>(std::min<long long>(ms, 0x7FFFFFFF));
}

// Keeps one overlapped read outstanding on a pipe and collects what arrives, as far as the bound
// on kept output allows (the rest is read and dropped).
class PipeReader {
public:
    PipeReader(HANDLE pipe, std::string& sink, bool& cut)
        : pipe_(pipe), sink_(sink), cut_(cut), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), buf_(65536) {
        open_ = static_cast<bool>(event_);
        if (open_) issue();
    }
    PipeReader(const PipeReader&) = delete;  // the OS holds the address of the pending read
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { stop(); }

    bool open() const { return open_; }
    // Whether the stream reached its end: every writer closed its handle.
    bool ended() const { return ended_; }
    HANDLE event() const { return event_.get(); }

    // The event is set: take the finished read and start the next.
    void take() {
        DWORD n = 0;
        if (GetOverlappedResult(pipe_, &ov_, &n, FALSE)) {
            keep(n);
            pending_ = false;
            issue();
        } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
            pending_ = false;
            close(GetLastError());
        }
    }
    // Takes every read that has already finished, without waiting for more.
    void drain() {
        while (open_ && pending_ && WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0) take();
    }
    // Cancels the outstanding read; bytes it had already taken are kept.
    void stop() {
        if (pending_) {
            CancelIoEx(pipe_, &ov_);
            DWORD n = 0;
            if (GetOverlappedResult(pipe_, &ov_, &n, TRUE)) keep(n);
            pending_ = false;
        }
        open_ = false;
    }

private:
    void keep(DWORD n) { keep_output(sink_, cut_, std::string_view(buf_.data(), n)); }
    // ERROR_BROKEN_PIPE is the end of the stream; any other failure leaves the rest unknown.
    void close(DWORD error) {
        open_ = false;
        ended_ = error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF;
    }
    void issue() {
        for (;;) {
            ov_ = OVERLAPPED{};
            ov_.hEvent = event_.get();
            if (ReadFile(pipe_, buf_.data(), static_cast<DWORD>(buf_.size()), nullptr, &ov_)) {
                DWORD n = 0;
                GetOverlappedResult(pipe_, &ov_, &n, FALSE);
                keep(n);
                continue;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                pending_ = true;
            } else {
                close(error);
            }
            return;
        }
    }

    HANDLE pipe_;
    std::string& sink_;
    bool& cut_;
    Handle event_;
    std::vector<char> buf_;
    OVERLAPPED ov_{};
    bool pending_ = false;
    bool open_ = false;
    bool ended_ = false;
};

}  // namespace

std::string system_program(std::string_view name) {
    // Without the system folder there is nothing to start: never a search of PATH instead.
    std::wstring buf(MAX_PATH + 1, L'\0');
    UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n >= buf.size()) {
        buf.assign(n + 1, L'\0');
        n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    }
    if (n == 0 || n >= buf.size()) return {};
    std::string dir = win::narrow_lossy(std::wstring_view(buf.data(), n));
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    return dir + std::string(name);
}

RunResult run_process(const ProcessSpec& spec, Duration timeout, Duration poll_interval) {
    RunResult result;
    const Stdio modes[3] = {spec.in, spec.out, spec.err};
    Handle ours[3];
    bool no_program = false;
    auto child = spawn(spec, modes, ours, &no_program);
    if (!child) {
        result.status = no_program ? RunStatus::NoSuchProgram : RunStatus::StartFailed;
        result.error = argument_fault(spec).value_or("");
        return result;
    }
    const TimePoint deadline = now() + timeout;
    ours[0].reset();  // a piped stdin reads end-of-file at once: nothing is ever written to it
    std::string sinks[2];
    bool cuts[2] = {false, false};
    bool opens[2] = {false, false};
    std::unique_ptr<PipeReader> readers[2];
    for (int i = 0; i < 2; ++i)
        if (modes[i + 1] == Stdio::Pipe)
            readers[i] = std::make_unique<PipeReader>(ours[i + 1].get(), sinks[i], cuts[i]);
    auto finish = [&](RunStatus status) {
        for (int i = 0; i < 2; ++i) {
            if (!readers[i]) continue;
            // Still open now (the deadline), or failed: what came so far is all there is.
            if (!readers[i]->ended()) cuts[i] = true;
            opens[i] = readers[i]->open();
            readers[i].reset();
        }
        result.status = status;
        if (status == RunStatus::Finished) {
            result.output.out = std::move(sinks[0]);
            result.output.err = std::move(sinks[1]);
            result.output.out_cut = cuts[0];
            result.output.err_cut = cuts[1];
            result.output.out_open = opens[0];
            result.output.err_open = opens[1];
        }
        return result;
    };
    bool exited = false;

    for (;;) {
        if (exited) {
            for (auto& r : readers)
                if (r) r->drain();
            if (std::none_of(std::begin(readers), std::end(readers), [](const auto& r) { return r && r->open(); }))
                return finish(RunStatus::Finished);
        }
        HANDLE waits[3];
        PipeReader* reader_at[3] = {};
        DWORD count = 0;
        if (!exited) waits[count++] = child->process.get();
        for (auto& r : readers) {
            if (r && r->open()) {
                reader_at[count] = r.get();
                waits[count++] = r->event();
            }
        }
        TimePoint t = now();
        if (t >= deadline) {
            // A child that has exited is left alone, whatever still holds its streams.
            if (exited) return finish(RunStatus::Finished);
            // Wait for the kill to take effect, so that no child outlives its run; a failed kill is ignored.
            TerminateProcess(child->process.get(), 1);
            WaitForSingleObject(child->process.get(), 5000);
            return finish(RunStatus::TimedOut);
        }
        Duration slice = std::min<Duration>(poll_interval, deadline - t);
        DWORD w = WaitForMultipleObjects(count, waits, FALSE, wait_millis(to_real(slice)));
        if (w == WAIT_FAILED) return finish(RunStatus::WaitFailed);
        if (w == WAIT_OBJECT_0 && !exited) {
            DWORD status = 0;
            if (!GetExitCodeProcess(child->process.get(), &status)) return finish(RunStatus::WaitFailed);
            result.output.exit_code = exit_code_from_status(status);
            exited = true;
            continue;
        }
        if (w >= WAIT_OBJECT_0 && w < WAIT_OBJECT_0 + count && reader_at[w - WAIT_OBJECT_0] != nullptr)
            reader_at[w - WAIT_OBJECT_0]->take();
    }
}

// The child's process handle; kill() and the end of wait() take `mu`, so a kill never reaches a
// process that has already been waited for. The handle itself stays valid until the last owner goes.
struct ChildProcess::Reaping {
    explicit Reaping(HANDLE h) : process(h) {}
    ~Reaping() {
        if (process) CloseHandle(process);
    }
    Reaping(const Reaping&) = delete;
    Reaping& operator=(const Reaping&) = delete;
    HANDLE process;
    std::mutex mu;
    bool reaped = false;
};

std::optional<ChildProcess> ChildProcess::start(const ProcessSpec& spec) {
    const Stdio modes[3] = {Stdio::Null, Stdio::Null, Stdio::Null};
    Handle ours[3];
    auto child = spawn(spec, modes, ours);
    if (!child) return std::nullopt;
    return ChildProcess(static_cast<int>(child->pid), std::make_shared<Reaping>(child->process.release()));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), reaping_(std::move(other.reaping_)) {}

ChildProcess::~ChildProcess() = default;

std::optional<std::int32_t> ChildProcess::wait() {
    if (!reaping_ || !reaping_->process) return std::nullopt;
    {
        std::lock_guard lock(reaping_->mu);
        if (reaping_->reaped) return std::nullopt;
    }
    if (WaitForSingleObject(reaping_->process, INFINITE) != WAIT_OBJECT_0) return std::nullopt;
    std::lock_guard lock(reaping_->mu);
    reaping_->reaped = true;
    DWORD status = 0;
    if (!GetExitCodeProcess(reaping_->process, &status)) return std::nullopt;
    return exit_code_from_status(status);
}

void ChildProcess::kill() {
    if (!reaping_ || !reaping_->process) return;
    std::lock_guard lock(reaping_->mu);
    if (!reaping_->reaped) TerminateProcess(reaping_->process, 1);
}

bool start_detached(const ProcessSpec& spec) {
    Stdio modes[3] = {spec.in == Stdio::Pipe ? Stdio::Null : spec.in, spec.out == Stdio::Pipe ? Stdio::Null : spec.out,
                      spec.err == Stdio::Pipe ? Stdio::Null : spec.err};
    Handle ours[3];
    // Its handles close at once; nothing is left to reap.
    return spawn(spec, modes, ours).has_value();
}

}  // namespace qv::platform
