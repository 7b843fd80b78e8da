// Test support: an in-memory stream, child processes and a throw-away PKI.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::channel::testing {

// A synchronous Asio stream over fixed input bytes; writes are collected.
// `fail_after` injects an I/O error once that many input bytes are read.
struct MemStream {
  std::vector<std::uint8_t> in;
  std::size_t pos = 0;
  std::vector<std::uint8_t> out;
  std::optional<std::size_t> fail_after;
  std::size_t max_read = SIZE_MAX;  // cap per read_some, to exercise short reads
  std::optional<std::size_t> write_stall_at;  // from this many bytes on, writes accept nothing
  std::optional<std::error_code> write_error;  // every write fails with this

  explicit MemStream(std::vector<std::uint8_t> input = {}) : in(std::move(input)) {}

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, std::error_code& ec) {
    ec.clear();
    if (fail_after && pos >= *fail_after) {
      ec = asio::error::connection_reset;
      return 0;
    }
    if (asio::buffer_size(buffers) == 0) return 0;
    if (pos >= in.size()) {
      ec = asio::error::eof;
      return 0;
    }
    std::size_t limit = std::min(in.size() - pos, max_read);
    if (fail_after) limit = std::min(limit, *fail_after - pos);
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(in.data() + pos, limit));
    pos += n;
    return n;
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, std::error_code& ec) {
    ec.clear();
    if (write_error) {
      ec = *write_error;
      return 0;
    }
    std::size_t n = asio::buffer_size(buffers);
    if (write_stall_at) n = std::min(n, *write_stall_at - std::min(*write_stall_at, out.size()));
    std::size_t start = out.size();
    out.resize(start + n);
    asio::buffer_copy(asio::buffer(out.data() + start, n), buffers);
    return n;
  }
};

// A child process with piped stdin and stdout; killed by its pid when dropped.
class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool started() const { return pid_ > 0; }
  // One line of the child's stdout without its line end; nullopt at end of output or after `timeout_ms`.
  std::optional<std::string> read_line(int timeout_ms);
  // Writes the line and a line feed to the child's stdin; false when that fails.
  bool write_line(const std::string& line);
  void close_stdin();
  // Exit status once the child ends (waits at most `timeout_ms`); nullopt on time-out or signal.
  std::optional<int> wait(int timeout_ms);

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  bool reaped_ = false;
#ifdef _WIN32
  int status_ = -1;  // the exit status the Windows half read (its children give no handle)
#endif
};

#ifdef _WIN32
// A path of the Linux side as wine names it ("Z:/tmp/x", "Z:\\tmp\\x"; on drive S:, a path in the
// harness's scratch folder, QV_WINE_SCRATCH), as that side names it ("/tmp/x"); any other text as it
// is. The child processes' arguments are passed on so.
std::string for_linux(const std::string& arg);
#endif

// Calls `expire` once, from a thread of its own, unless it is cancelled (or destroyed) within
// `limit`: a test whose peer fails or stalls shuts the sockets it blocks on down (a blocking accept or
// read ignores a close from another thread, not a shutdown) and ends instead of waiting for good.
//
//   Deadline deadline(30s, [&] { unblock(sock.native_handle()); });
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, std::function<void()> expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Expires now, if it has not yet.
  void expire_now();
  bool expired() const { return expired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::function<void()> expire_;
  std::thread thread_;
};

// Wakes every call blocked on the socket (accept, read, write) by shutting it down both ways.
using NativeSocket = asio::ip::tcp::socket::native_handle_type;
void unblock(NativeSocket socket);

// The directory of `prog` on PATH, or empty.
std::string find_on_path(const std::string& prog);

struct Pem {
  std::string cert;  // certificate PEM
  std::string key;   // PKCS#8 private key PEM
};

struct CertOptions {
  std::string common_name = "quarnvale test";
  bool is_ca = false;
  std::string key_usage;           // e.g. "critical,digitalSignature"; empty: no extension
  std::string extended_key_usage;  // e.g. "serverAuth"; empty: no extension
  std::string subject_alt_name;    // e.g. "DNS:gateway.invalid"; empty: none
  std::string name_constraints;    // e.g. "critical,permitted;DNS:lab.invalid"; empty: none
  long not_before_days = -1;
  long not_after_days = 30;
  std::string key_pem;  // reuse this key; empty: a fresh key of `key_algorithm`
  std::string key_algorithm = "P-256";  // or "RSA-PSS" (2048 bits)
  bool sha1_signature = false;  // signed with SHA-1 instead of SHA-256
};

inline CertOptions ca_options(std::string common_name) {
  CertOptions o;
  o.common_name = std::move(common_name);
  o.is_ca = true;
  return o;
}
inline CertOptions leaf_options(std::string common_name, std::string key_usage = "critical,digitalSignature") {
  CertOptions o;
  o.common_name = std::move(common_name);
  o.key_usage = std::move(key_usage);
  return o;
}

// Self-signed when `issuer` is null.
Pem make_certificate(const CertOptions& options, const Pem* issuer);

// The fingerprint computed independently of the library: SHA-256 over i2d_PUBKEY, first 16 bytes, hex.
std::string reference_fingerprint(const std::string& cert_pem);

// A fresh folder in the temporary folder; the caller removes it. Under wine a folder of the Linux
// side (the peers write there too), reached through wine's Z: drive.
std::string temp_dir();
void write_file(const std::string& path, const std::string& content);

// A fresh folder as temp_dir() makes one, removed with all it holds when dropped, however the test
// that made it ends.
class TempDir {
 public:
  TempDir() : path_(temp_dir()) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The handshake-signing TLS server (tests/peers/tls_signing_peer.cpp) on 127.0.0.1, serving one
// connection after another until it is dropped.
class SigningPeer {
 public:
  struct Options {
    const Pem* server;             // certificate (chain) and key
    bool tls12_only = false;
    const char* sign_with = "";    // a scheme, 4 hex digits: signs with it whatever was offered
    bool corrupt_signature = false;
  };
  explicit SigningPeer(const Options& options);
  ~SigningPeer();
  SigningPeer(const SigningPeer&) = delete;
  SigningPeer& operator=(const SigningPeer&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The client's offered schemes of the next connection ("0403,0804,..."), or nullopt after 10 s.
  std::optional<std::string> next_offer();

 private:
  TempDir dir_;
  std::unique_ptr<Subprocess> process_;
  unsigned short port_ = 0;
};

}  // namespace qv::channel::testing
