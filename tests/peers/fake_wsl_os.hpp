#pragma once
// What the scripted wsl.exe stand-in needs of the operating system.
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

// The process that started this one.
class Parent {
public:
    Parent();
    ~Parent();
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    bool alive() const;

private:
    long long id_;
};

}  // namespace qv::peers::fake_wsl_os
