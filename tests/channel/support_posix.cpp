// The POSIX half of the test support: child processes and scratch folders.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qv::channel::testing {

void unblock(NativeSocket socket) {
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

// Does not throw when a pipe or the spawn fails: pid_ is then -1 and started() returns false.
Subprocess::Subprocess(const std::vector<std::string>& argv) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0) return;
  if (pipe(out_pipe) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child must not keep the parent's ends: holding the write end of its own stdin, it would
  // never see end of input after close_stdin().
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers but leaves the strings alone, and argv outlives the
  // call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  // The parent's copies of the child's ends are closed next. While the write end of out_pipe
  // stayed open here, reading would never reach the end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  pid_ = pid;
}

Subprocess::~Subprocess() {
  close_stdin();
  // Once wait() has reaped the child, its pid may belong to another process and must not be
  // signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Subprocess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Makes a second call do nothing and later write_line() calls return false.
  in_fd_ = -1;
}

bool Subprocess::write_line(const std::string& line) {
  const std::string sent = line + "\n";
  // A pipe may take only part of the data, so the rest is sent in further rounds.
  for (std::size_t done = 0; done < sent.size();) {
    if (in_fd_ < 0) return false;
    ssize_t n = ::write(in_fd_, sent.data() + done, sent.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Bytes read past the line end stay in buffered_ for the next call: after reading "port 5\nab" it
// returns "port 5" and keeps "ab". The buffer is searched before the clock is checked, so a line
// already there is returned even with a time-out of 0.
std::optional<std::string> Subprocess::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Recomputed each round, so a child that sends small pieces cannot stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Subprocess::wait(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so the loop looks again every 10 ms until the
    // deadline.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string find_on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string all = path;
  std::size_t start = 0;
  // Goes up to and including size(), so a PATH ending in a colon yields one last empty entry.
  // Empty entries are skipped: "/usr/bin::/bin" tries just two folders.
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return dir;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv-channel-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

}  // namespace qv::channel::testing
