// The Windows half of the test support, for the test programs run under wine: the child processes
// are programs of the Linux side (openssl, node), which wine starts but gives no handle for. Each
// runs under tests/peers/unix_child.sh, which names the child's process id and reports its exit.
// Wine connects a Linux child's standard streams only to what has a file descriptor behind it, so
// they are one end of a loopback socket pair; the socket also ends the child's input when the test
// program ends, however it ends.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support.hpp"

namespace qv::channel::testing {

void unblock(NativeSocket native) {
  const SOCKET socket = native;
  if (socket == INVALID_SOCKET) return;
  ::shutdown(socket, SD_BOTH);
  // A listening socket cannot be shut down, and a blocking call on another thread is not woken by
  // the shutdown alone: cancel what is pending on it too.
  CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

namespace {

constexpr char kExitMark = '\036';

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as the system's command-line parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// A connected pair of loopback sockets: the first stays here, the second (inheritable) goes to the child.
bool socket_pair(SOCKET& mine, SOCKET& theirs) {
  if (!winsock_ready()) return false;
  SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  theirs = INVALID_SOCKET;
  mine = INVALID_SOCKET;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    theirs = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (theirs != INVALID_SOCKET && connect(theirs, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      mine = accept(listener, nullptr, nullptr);
    }
  }
  closesocket(listener);
  if (mine == INVALID_SOCKET) {
    if (theirs != INVALID_SOCKET) closesocket(theirs);
    return false;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(mine), HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Starts `sh unix_child.sh argv...` with `stdio` as its standard input and output.
bool start_unix_child(const std::vector<std::string>& argv, SOCKET stdio) {
  std::wstring line = L"/bin/sh " + quoted(widen(QV_UNIX_CHILD_SCRIPT));
  for (const auto& a : argv) line += L" " + quoted(widen(for_linux(a)));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = reinterpret_cast<HANDLE>(stdio);
  si.hStdOutput = reinterpret_cast<HANDLE>(stdio);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // Wine fills in nothing of this for a Linux child: what it hands back is whatever its own stack
  // held, often the value of a live handle of this process (another child's socket). It is never
  // read or closed here; closing it closed that socket and ended the other child's input.
  PROCESS_INFORMATION pi{};
  std::wstring app = L"Z:\\bin\\sh";
  return CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0;
}

}  // namespace

std::string for_linux(const std::string& arg) {
  if (arg.size() < 3 || arg[1] != ':' || (arg[2] != '/' && arg[2] != '\\')) return arg;
  // Drive S: is the harness's scratch folder (scripts/windows-prefix.sh), Z: the Linux side's root.
  std::string out;
  if (arg[0] == 'S' || arg[0] == 's') {
    const char* scratch = std::getenv("QV_WINE_SCRATCH");
    if (scratch == nullptr || scratch[0] != '/') return arg;
    out = scratch + arg.substr(2);
  } else if (arg[0] == 'Z' || arg[0] == 'z') {
    out = arg.substr(2);
  } else {
    return arg;
  }
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

Subprocess::Subprocess(const std::vector<std::string>& argv) {
  SOCKET mine, theirs;
  if (argv.empty() || !socket_pair(mine, theirs)) return;
  const bool started = start_unix_child(argv, theirs);
  closesocket(theirs);
  in_fd_ = out_fd_ = static_cast<int>(mine);
  if (!started) return;
  // The wrapper's first line is its process id.
  const auto id = read_line(30000);
  if (id && !id->empty()) pid_ = std::atoi(id->c_str());
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    // The wrapper ends the program with itself.
    Subprocess killer({"kill", "-TERM", std::to_string(pid_)});
    killer.wait(10000);
  }
  if (out_fd_ >= 0) closesocket(static_cast<SOCKET>(out_fd_));
}

void Subprocess::close_stdin() {
  if (in_fd_ >= 0) shutdown(static_cast<SOCKET>(in_fd_), SD_SEND);
  in_fd_ = -1;
}

bool Subprocess::write_line(const std::string& line) {
  const std::string sent = line + "\n";
  for (std::size_t done = 0; done < sent.size();) {
    if (in_fd_ < 0) return false;
    const int n = send(static_cast<SOCKET>(in_fd_), sent.data() + done, static_cast<int>(sent.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Subprocess::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto nl = buffered_.find('\n');
    // Output that does not end with a line end is a line of its own before the exit line.
    const auto mark = buffered_.find(kExitMark);
    if (mark != std::string::npos && mark > 0 && mark < nl) {
      buffered_.insert(mark, 1, '\n');
      nl = mark;
    }
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      if (!line.empty() && line[0] == kExitMark) {
        // The program has ended: its output is over.
        status_ = std::atoi(line.c_str() + 6);
        reaped_ = true;
        return std::nullopt;
      }
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0 || reaped_) return std::nullopt;
    WSAPOLLFD pfd{static_cast<SOCKET>(out_fd_), POLLRDNORM, 0};
    if (WSAPoll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const int n = recv(static_cast<SOCKET>(out_fd_), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Subprocess::wait(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Output still unread is passed over on the way to the exit line.
  while (!reaped_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!read_line(static_cast<int>(left.count())) && !reaped_) return std::nullopt;
  }
  if (status_ < 0 || status_ > 255) return std::nullopt;
  return status_;
}

std::string find_on_path(const std::string& prog) {
  // The Linux side's PATH, as the programs started here see it.
  Subprocess which({"sh", "-c", "command -v \"$0\"", prog});
  auto found = which.read_line(30000);
  which.wait(30000);
  if (!found || found->empty() || found->find('/') == std::string::npos) return {};
  return found->substr(0, found->rfind('/'));
}

std::string temp_dir() {
  // In the Linux side's temporary folder: wine passes TMPDIR on to the programs it starts there.
  Subprocess made({"sh", "-c", "mktemp -d \"${TMPDIR:-/tmp}/qv-channel-XXXXXX\""});
  auto dir = made.read_line(30000);
  made.wait(30000);
  if (!dir || dir->empty()) throw std::runtime_error("mktemp failed");
  return "Z:" + *dir;
}

}  // namespace qv::channel::testing
