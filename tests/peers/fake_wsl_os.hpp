#pragma once
// What the scripted wsl.exe stand-in needs of the operating system.
#include <optional>
#include <string>
#include <vector>

namespace qv::peers::fake_wsl_os {

// The program's arguments (without its own name) as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
// Writes every byte to standard output (1) or standard error (2), untranslated.
void write_all(int stream, const std::string& data);
// The access lists of standard output and standard error as the system reads them back, one line
// each in the system's text form (Windows only; empty elsewhere).
std::string stdio_access_lists();
// Appends `line` to the file at `path` while holding an exclusive lock on it.
void append_locked(const char* path, const std::string& line);

// Whether nobody reads standard output or error any more: the reading end of a pipe there is
// closed.
bool output_unread();

// The process that started this one; in a helper, the one that started the stand-in.
class Parent {
public:
    Parent();
    ~Parent();
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    bool alive() const;

private:
    friend bool start_helper(const std::string& spec, Parent& parent);
    long long id_;
    bool helper_ = false;
};

// Starts a helper that shares this process's standard output and error and may outlive it. POSIX:
// a fork, in which this returns true (the caller then runs the helper); elsewhere a new process of
// this program whose helper_spec() is `spec`, and this returns false.
bool start_helper(const std::string& spec, Parent& parent);
// What this process was given to do, when it is a helper started as a process of its own.
std::optional<std::string> helper_spec();

}  // namespace qv::peers::fake_wsl_os
