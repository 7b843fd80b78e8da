#pragma once
// Starting programs. Arguments are passed one by one (no shell); the program is looked up on
// PATH unless it is given with a folder. A child inherits nothing but its standard streams
// (POSIX: every other descriptor is closed in the child; Windows: each child is handed exactly
// its three standard handles, and its pipes are open to the current user alone).
//
// On Windows the arguments become one UTF-16 command line quoted by the rules of the C runtime's
// argument parser, so the child reads back exactly the arguments given; children are created with
// CREATE_NO_WINDOW when `no_window` is set.
//
//   ProcessSpec spec{"wsl.exe", {"--list", "--verbose"}};
//   RunResult r = run_process(spec, std::chrono::seconds(2));
//   if (r.status == RunStatus::Finished) use(r.output.out, r.output.exit_code);
//
// Waiting drains stdout and stderr as data arrives, so a chatty child never stalls on a full
// pipe; of each stream the first kKeptOutputBytes are kept and the rest is read and dropped, with
// the stream marked cut. A child's exit does not end the reading: whatever it started may share its
// streams and write after it, so each stream is read to its end, or until the deadline, where one
// still open is marked cut as well. The deadline is measured on the process-wide clock
// (platform/system/clock.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/clock.hpp"

namespace qv::platform {

enum class Stdio { Null, Pipe, Inherit };

struct ProcessSpec {
    std::string program;
    std::vector<std::string> args;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    bool no_window = true;  // Windows: CREATE_NO_WINDOW; nothing to do elsewhere
};

// What is kept of each output stream of a child: enough for any answer read here, and a bound on
// what a child that prints without end costs.
inline constexpr std::size_t kKeptOutputBytes = 4 * 1024 * 1024;

struct ProcessOutput {
    std::string out;
    std::string err;
    std::int32_t exit_code = 0;
    // What is kept is not the whole stream, only its beginning: it went on past kKeptOutputBytes,
    // or it had not ended by the deadline (`*_open`).
    bool out_cut = false;
    bool err_cut = false;
    // The child had exited but the stream was still open at the deadline (a process it started
    // held it); `*_cut` is set as well.
    bool out_open = false;
    bool err_open = false;
};

enum class RunStatus {
    Finished,       // the child exited: output holds its exit code and both streams, each whole
                    // unless marked cut
    TimedOut,       // the deadline passed and the child was killed
    NoSuchProgram,  // nothing lies at the program's name (or on PATH, for a bare name)
    StartFailed,    // the program could not be started for another reason (something at its name
                    // that cannot run, no access, no pipes, an argument refused)
    WaitFailed,     // asking whether the child had exited failed
};

struct RunResult {
    RunStatus status = RunStatus::StartFailed;
    ProcessOutput output;
    std::string error;  // StartFailed: why, when the start was refused before it was tried
};

// Appends `data` to `sink` as far as kKeptOutputBytes allow; what does not fit is dropped and
// `cut` set. Both halves' readers keep output through it.
void keep_output(std::string& sink, bool& cut, std::string_view data);

// Why `spec` cannot be started as given, or nothing: a NUL character inside the program's name or
// an argument would end the command line (Windows) or the argument (POSIX) there and drop the rest
// unseen. Every start refuses such a spec; run_process reports this text.
std::optional<std::string> argument_fault(const ProcessSpec& spec);

// The path by which to start a program that comes with the operating system: on Windows the file
// of that name in the system folder (never searched for on PATH or in the current folder), or an
// empty text, which no start accepts, when the system folder cannot be read; the bare name, looked
// up on PATH, elsewhere.
std::string system_program(std::string_view name);

// A 32-bit exit status read as signed: 0xFFFFFFFF is -1.
constexpr std::int32_t exit_code_from_status(std::uint32_t status) { return static_cast<std::int32_t>(status); }

// Starts the child and waits until it has exited and both piped streams have ended, or until
// `timeout` has passed on the clock; the child is polled at least every `poll_interval`. A child
// still running at the deadline is killed (TimedOut); one that exited before it is never signalled,
// whatever still holds its streams.
RunResult run_process(const ProcessSpec& spec, Duration timeout,
                      Duration poll_interval = std::chrono::milliseconds(500));

// A started child that the caller waits for itself (stdio is forced to Null). One thread may
// wait while another kills: the kill never reaches a process that has already been waited for.
class ChildProcess {
public:
    static std::optional<ChildProcess> start(const ProcessSpec& spec);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();
    // Waits without a deadline; the exit code, or nothing when the wait failed.
    std::optional<std::int32_t> wait();
    // Ends the child at once unless it has already been waited for; a failure is ignored.
    void kill();
    int pid() const { return pid_; }

private:
    struct Reaping;
    ChildProcess(int pid, std::shared_ptr<Reaping> reaping) : pid_(pid), reaping_(std::move(reaping)) {}
    int pid_;
    std::shared_ptr<Reaping> reaping_;
};

// Starts the program and does not wait for it; false when it could not be started.
// The child is reaped in the background.
bool start_detached(const ProcessSpec& spec);

}  // namespace qv::platform
