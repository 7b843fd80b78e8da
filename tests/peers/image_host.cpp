/*
 * Makes what a test needs to serve signed image downloads locally: a certificate authority, an
 * nginx on loopback, gpg key rings and the files of a release. The openssl and gpg work goes
 * through run_command, and must turns a failed step into an exception with the program's error
 * output. A release is built as a chain: the manifest holds the archive's hash, the checksum lines
 * cover both, and the signature covers those lines. The signing key has to be made in the same Gpg
 * object's home first. Nginx and Gpg stop their background programs in their destructors.
 */
#include "image_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_wait.hpp"
#include "tcp_server.hpp"

namespace qv::peers {

namespace fs = std::filesystem;

namespace {

// The result points into the strings of args, so args must outlive it and stay unchanged until the
// exec. The null pointer at the end is what exec takes as the end of the list.
std::vector<char*> c_args(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that could not be opened makes the write fail as well, so this one check covers
    // both.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that is missing or cannot be opened reads as an empty string, so the error text for an
// nginx that wrote no log can still be put together.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Anything but 0 throws, including the 127 of a program that could not be executed and the -1 of
// one that ended by a signal.
void must(const CommandResult& r, const std::string& what) {
    if (r.exit_code != 0) throw std::runtime_error(what + " failed (" + std::to_string(r.exit_code) + "): " + r.err);
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0xAB gives 10 and then 11, so "ab". The 32 bytes
        // of a SHA-256 become 64 digits.
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// Debian installs nginx in /usr/sbin, which a user's PATH leaves out.
constexpr const char* kSystemProgramFolders[] = {"/usr/sbin", "/sbin"};

// Finds the program's full path, which Nginx needs because execv, unlike execvp, does not search
// PATH. Folders on PATH are tried in their order, before the system folders.
fs::path program_path(const std::string& name) {
    std::vector<fs::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string rest = path;
        // With "/bin::/usr/bin" the steps start at 0, 5 and 6: the first gives "/bin", the second
        // is empty and skipped, the third runs to the end at 14. Then at is 15, past the size, and
        // the loop ends.
        for (std::size_t at = 0; at <= rest.size();) {
            const std::size_t end = std::min(rest.find(':', at), rest.size());
            if (end > at) folders.emplace_back(rest.substr(at, end - at));
            at = end + 1;
        }
    }
    for (const char* folder : kSystemProgramFolders) folders.emplace_back(folder);
    for (const auto& folder : folders) {
        const fs::path candidate = folder / name;
        std::error_code ec;
        // The check for a regular file is needed because a folder can pass the X_OK test too.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " is not on PATH, nor in /usr/sbin or /sbin: run scripts/setup.sh");
}

// Tells whether something listens on the loopback port by connecting and closing again at once; no
// request is sent.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Runs a program found through PATH, feeds it input and collects both its output streams. A
// program that cannot be executed shows as exit code 127, from the child's own _exit.
CommandResult run_command(const std::vector<std::string>& argv_in, const std::string& input) {
    CommandResult result;
    int in[2], out[2], err[2];
    // Close-on-exec matters for the child itself: if it kept the write end of its own stdin, it
    // would not see its input end. The copies that dup2 makes on 0, 1 and 2 do stay open across
    // the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
    std::vector<std::string> args = argv_in;
    auto argv = c_args(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The inputs here are small: write them whole, then read both streams to their end.
    std::size_t off = 0;
    // A write may take fewer bytes than asked, so the loop goes on from off until the input is
    // through or a write fails.
    while (off < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Both streams are watched together. Reading one to its end first could hang, with the child
    // blocked on a full pipe of the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    // gpg, openssl and the like end in seconds; one that hangs (an agent that never answers, say)
    // is killed, so that the test that needs it fails instead of waiting for good.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.err += "\n" + argv_in[0] + " was killed after two minutes\n";
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        // An interrupted poll starts over with the time left worked out anew, so signals do not
        // stretch the two minutes.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable, since the end of a stream may come without POLLIN; the
            // read then returns 0 and the stream is closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips a negative descriptor, and the clean-up after the loop sees by it
                // that this end is already closed.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // Something is still open here if the loop ended early, by the kill or by a poll that failed.
    for (const pollfd& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    const auto status = wait_child(pid, std::chrono::seconds(10));
    // An exit code exists just for a child that exited by itself; one ended by a signal, or one
    // that gave no status within ten seconds, becomes -1.
    result.exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return result;
}

// Gives the same bytes for the same size and seed, so a test can make an archive again and get the
// same hash.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    // The xorshift steps below would stay at zero for good if x were zero. The seed reaches just
    // the low 32 bits, so the upper half of the constant keeps x non-zero whatever the seed.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Bytes are taken from the low end, so the result does not depend on the machine's byte
        // order. For size 10 the second round stops after two bytes.
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
    }
    return out;
}

// The two paths are built from dir_, as dir has been moved from by then; dir_ therefore has to be
// declared before them in the class.
TestCa::TestCa(fs::path dir) : dir_(std::move(dir)), ca_cert_(dir_ / "ca.crt"), ca_key_(dir_ / "ca.key") {
    fs::create_directories(dir_);
    // A self-signed certificate valid for two days. -nodes leaves the key unencrypted, so that
    // issue can sign without a passphrase.
    must(run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", ca_key_.string(), "-out", ca_cert_.string(), "-days", "2", "-subj",
                      "/CN=Quarnvale test image CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"}),
         "making the test CA");
}

// Makes a key and a signing request, then has the CA sign it. alt_names is in openssl's own form,
// such as "DNS:localhost". name is used for the file names and the common name, so a second call
// with the same name replaces the first pair.
TestCa::Pair TestCa::issue(const std::string& name, const std::string& alt_names) {
    Pair p{dir_ / (name + ".crt"), dir_ / (name + ".key")};
    const fs::path csr = dir_ / (name + ".csr");
    const fs::path ext = dir_ / (name + ".ext");
    // The alternative names go in through this file at signing time, because openssl x509 -req
    // does not by default take extensions over from the request.
    write_file(ext, "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    must(run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      p.key.string(), "-out", csr.string(), "-subj", "/CN=" + name}),
         "making a server key");
    must(run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey",
                      ca_key_.string(), "-CAcreateserial", "-out", p.cert.string(), "-days", "2", "-extfile",
                      ext.string()}),
         "signing a server certificate");
    return p;
}

Nginx::Nginx(fs::path work_dir, Options options) : work_(std::move(work_dir)), tls_(options.tls.has_value()) {
    fs::create_directories(work_ / "tmp");
    fs::create_directories(options.root);
    // Paths are made absolute for the configuration, since nginx would resolve relative ones
    // against its own folders and not the test's working folder.
    const std::string w = fs::absolute(work_).string();
    const std::string nginx = program_path("nginx").string();
    // A port is picked, then handed to nginx; another program may take it in between, so a start
    // that loses the port is tried again on a new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        port_ = unused_port();
        std::string listen = "127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl" : "");
        std::string tls;
        if (options.tls)
            tls = "    ssl_certificate " + fs::absolute(options.tls->cert).string() + ";\n    ssl_certificate_key " +
                  fs::absolute(options.tls->key).string() + ";\n";
        // With daemon and master_process off, nginx stays the very process forked below: pid_ is
        // the server itself, and killing it leaves no workers behind. The temporary folders lie
        // under the work folder, so the system's own are not needed.
        const std::string conf =
            "daemon off;\nmaster_process off;\npid " + w + "/nginx.pid;\nerror_log " + w + "/error.log warn;\n" +
            "events { worker_connections 1024; }\n" +
            "http {\n  access_log off;\n  default_type application/octet-stream;\n  sendfile on;\n" +
            "  keepalive_requests 100000;\n" +
            "  client_body_temp_path " + w + "/tmp/body;\n  proxy_temp_path " + w + "/tmp/proxy;\n" +
            "  fastcgi_temp_path " + w + "/tmp/fastcgi;\n  uwsgi_temp_path " + w + "/tmp/uwsgi;\n" +
            "  scgi_temp_path " + w + "/tmp/scgi;\n" +
            "  server {\n    listen " + listen + ";\n" + tls + "    root " + fs::absolute(options.root).string() + ";\n" +
            options.server_extra + "\n  }\n}\n";
        write_file(work_ / "nginx.conf", conf);
        // -e sets the log for errors that come before the configuration has been read, so those
        // too end up in the text thrown at the end.
        std::vector<std::string> args{nginx, "-p", w, "-c", w + "/nginx.conf", "-e", w + "/error.log"};
        // Built before the fork: in a program with several threads the child may not safely
        // allocate memory between fork and exec.
        auto argv = c_args(args);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Dies with whoever started it, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent ended before the prctl call, its death signal would not come any more;
            // the changed parent shows that. Linux ties that signal to the thread that forked, so
            // an Nginx must be made on a thread that lives as long as it does.
            if (::getppid() != parent) ::_exit(1);
            // A parent that blocks signals for its own waiting must not pass that on.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        pid_ = pid;
        // Only a start that never comes is given up on: nginx on a loaded machine is slow, not lost.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until;) {
            int status = 0;
            // An nginx that has ended, for instance because the port was taken, leads to the next
            // attempt. pid_ is cleared at once, as a reaped number may be given to another process
            // and must not be killed.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (accepts(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Still set when the 60 seconds ran out with nginx running but not accepting; it is
        // removed before another is started.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Reached after eight failed attempts. Starts that fail at once get here quickly, while ones
    // that hang take up to a minute each, eight in all.
    throw std::runtime_error("nginx did not start: " + read_file(work_ / "error.log"));
}

Nginx::~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 400 tries 5 ms apart allow about two seconds for an orderly end before SIGKILL.
    for (int i = 0; i < 400; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// path goes in without a leading slash, as one is added here: "a/b.tar" is asked for as
// "/a/b.tar".
std::string Nginx::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

Gpg::Gpg(fs::path home) : home_(std::move(home)) {
    fs::create_directories(home_);
    // gpg warns about a home that other users can get at, so the rights are cut down to the
    // owner's even where the folder already existed.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
}

namespace {
// With a login session gpg keeps each key ring's sockets in a folder under /run/user/<uid>/gnupg,
// which outlives the key ring unless it is removed.
void stop_agent(const fs::path& home) {
    // The agent goes first, as it is what uses the sockets in that folder. Both results are
    // ignored: this is clean-up, also run from the destructor.
    run_command({"gpgconf", "--homedir", home.string(), "--kill", "all"});
    run_command({"gpgconf", "--homedir", home.string(), "--remove-socketdir"});
}
}  // namespace

Gpg::~Gpg() { stop_agent(home_); }

namespace {
// Options shared by the calls that use a private key. Batch mode and the loopback pinentry take
// the passphrase from the command line, so gpg opens no prompt that a test could not answer.
std::vector<std::string> gpg_args(const fs::path& home, const std::string& at) {
    std::vector<std::string> a{"gpg", "--homedir", home.string(), "--batch", "--yes", "--no-tty",
                               "--pinentry-mode", "loopback", "--passphrase", ""};
    if (!at.empty()) {
        a.push_back("--faked-system-time");
        // The "!" freezes gpg's clock at the given moment instead of letting it run on from there:
        // "20240601T000000" becomes "20240601T000000!". With at empty the real clock is used.
        a.push_back(at + "!");
    }
    return a;
}
}  // namespace

std::string Gpg::make_key(const std::string& email, const std::string& created, const std::string& expires) {
    auto args = gpg_args(home_, created);
    // gpg reads what follows by position: user id, algorithm, usage, expiry.
    for (const char* s : {"--quick-gen-key"}) args.emplace_back(s);
    args.push_back(email);
    args.emplace_back("ed25519");
    args.emplace_back("sign");
    args.push_back(expires);
    must(run_command(args), "making the key of " + email);
    const auto listed = run_command({"gpg", "--homedir", home_.string(), "--batch", "--with-colons", "--list-keys", email});
    must(listed, "listing the key of " + email);
    const auto at = listed.out.find("\nfpr:");
    if (at == std::string::npos) throw std::runtime_error("no fingerprint for " + email);
    // at is the line break before "fpr:", so at + 5 is just past that tag. The empty fields are
    // skipped as a run of colons, and the fingerprint ends at the next colon. The first such line
    // belongs to the primary key.
    const auto start = listed.out.find_first_not_of(':', at + 5);
    const std::string fpr = listed.out.substr(start, listed.out.find(':', start) - start);
    // Kept for export_revoked, which looks the key up by its address and throws if it was not made
    // through this object.
    fingerprints_[email] = fpr;
    return fpr;
}

// Returns an armoured detached signature. The last "-" makes gpg read the data from its stdin, and
// "--output -" sends the signature to its stdout, so no files are involved. at sets the signing
// time as in gpg_args.
std::string Gpg::sign(const std::string& data, const std::string& email, const std::string& at,
                      const std::string& digest) const {
    auto args = gpg_args(home_, at);
    for (std::string s : {"--armor", "--local-user", email.c_str(), "--digest-algo", digest.c_str(), "--detach-sign",
                          "--output", "-", "-"})
        args.push_back(s);
    const auto r = run_command(args, data);
    must(r, "signing with " + email);
    return r.out;
}

// With an empty list gpg gets no names and exports every public key in the ring.
std::string Gpg::export_public(const std::vector<std::string>& emails) const {
    std::vector<std::string> args{"gpg", "--homedir", home_.string(), "--batch", "--armor", "--export"};
    args.insert(args.end(), emails.begin(), emails.end());
    const auto r = run_command(args);
    must(r, "exporting public keys");
    return r.out;
}

namespace {
// gpg-agent removes its sockets as it ends, which gpgconf --kill does not wait for: an entry that
// is gone by the time it is removed here is no failure.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is removed itself and what it
    // points to stays. Entries go before their folder, since remove takes just an empty one.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) remove_tree(it->path());
    }
    // This overwrites ec, so a listing that broke off shows up here as a folder that is not empty.
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot remove", path, ec);
}
}  // namespace

std::string Gpg::export_revoked(const std::string& email) const {
    // The revocation is applied in a ring of its own, so this one can still sign with the key.
    const fs::path other = home_.string() + "-revoked-" + email;
    fs::create_directories(other);
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
    const std::string fpr = fingerprints_.at(email);
    // gpg writes this revocation certificate itself when it makes a key, under the key's
    // fingerprint.
    std::string cert = read_file(home_ / "openpgp-revocs.d" / (fpr + ".rev"));
    // gpg writes the certificate with its armour line escaped by a leading colon.
    for (std::size_t at; (at = cert.find(":-----BEGIN")) != std::string::npos;) cert.erase(at, 1);
    const auto pub = export_public({email});
    // The public key stands before the revocation in the input, because gpg can apply a revocation
    // just to a key that the ring already holds.
    must(run_command({"gpg", "--homedir", other.string(), "--batch", "--import"}, pub + cert), "revoking " + email);
    const auto r = run_command({"gpg", "--homedir", other.string(), "--batch", "--armor", "--export", fpr});
    must(r, "exporting the revoked key");
    // Stopped before the folder goes, as an agent still running there would keep its sockets in
    // it.
    stop_agent(other);
    remove_tree(other);
    return r.out;
}

// Archive names may contain folders, which write_file creates; files already there are replaced.
// The bytes must go out unchanged, since the checksums were taken over these very strings.
void ReleaseFiles::write(const fs::path& dir) const {
    write_file(dir / "manifest.json", manifest);
    write_file(dir / "SHA256SUMS", checksums);
    write_file(dir / "SHA256SUMS.asc", signature);
    for (const auto& [path, bytes] : archives) write_file(dir / path, bytes);
}

// Describes one archive. The hash and size are taken as given and not compared with any bytes, so
// a caller can also describe an archive wrongly. The extra braces around the file entry and the
// variable make arrays of one object each.
std::string pi_manifest(const std::string& file, const std::string& sha256, std::uint64_t size) {
    const nlohmann::json m = {
        {"version", "1"},
        {"imageVersion", "2024.06.1"},
        {"generated", "2024-06-01T00:00:00Z"},
        {"files",
         {{{"file", file},
           {"sha256", sha256},
           {"role", "pi"},
           {"image", "quarnvale/pi-agent:2024.06.1"},
           {"sizeBytes", size},
           {"details", {{"pi", "0.9.2"}, {"browser", "124.0"}}},
           {"variables", {{{"name", "PI_API_KEY"}, {"label", "API key"}, {"kind", "secret"}}}}}}}};
    return m.dump(2) + "\n";
}

// Writes the line form of sha256sum: 64 hex digits, two spaces, the path. Lines keep the order of
// the input, and an empty list gives an empty text.
std::string checksum_lines(const std::vector<std::pair<std::string, std::string>>& path_and_bytes) {
    std::string out;
    for (const auto& [path, bytes] : path_and_bytes) out += sha256_hex(bytes) + "  " + path + "\n";
    return out;
}

// Builds a complete release, signed at the time at; signer must be the address of a key in gpg's
// ring. The seed is fixed, so equal sizes give equal archives.
ReleaseFiles pi_release(const Gpg& gpg, const std::string& signer, const std::string& at, std::size_t size) {
    ReleaseFiles r;
    const std::string archive = pseudo_random_bytes(size, 42);
    r.archives[kPiArchive] = archive;
    r.manifest = pi_manifest(kPiArchive, sha256_hex(archive), size);
    // Taken over the finished manifest text: a test that later changes the manifest or the archive
    // must renew these lines and the signature too, unless a mismatch is what it wants.
    r.checksums = checksum_lines({{"manifest.json", r.manifest}, {kPiArchive, archive}});
    r.signature = gpg.sign(r.checksums, signer, at);
    return r;
}

}  // namespace qv::peers
