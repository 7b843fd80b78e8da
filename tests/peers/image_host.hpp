#pragma once
// The image host as the tests, the benchmark and the demo run it: Debian's nginx on a loopback
// port (TLS from a CA made at run time, or plain http), an OpenPGP key ring made with gpg, and a
// release (archives, manifest.json, SHA256SUMS, SHA256SUMS.asc) written into the served folder.
//
//   qv::peers::TestCa ca(dir / "ca");
//   qv::peers::Nginx host(dir / "nginx", {.root = dir / "www", .tls = ca.issue("server", "IP:127.0.0.1")});
//   qv::peers::Gpg gpg(dir / "gnupg");
//   gpg.make_key("signer@test", "20240101T000000");
//   auto release = qv::peers::pi_release(gpg, "signer@test", "20240115T000000", 1 << 20);
//   release.write(dir / "www" / "good");     // served at host.url("good/")
//
// nginx and gpg-agent never outlive the object that started them (nginx also dies with its
// parent process).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::peers {

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a program (looked up on PATH, no shell) to its end; `input` goes to its standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {});

// Bytes that look random but repeat for the same seed.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed);

class TestCa {
public:
    struct Pair {
        std::filesystem::path cert;
        std::filesystem::path key;
    };
    explicit TestCa(std::filesystem::path dir);
    // A server certificate signed by this CA; `alt_names` as openssl writes them ("IP:127.0.0.1,DNS:x").
    Pair issue(const std::string& name, const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");
    const std::filesystem::path& ca_file() const { return ca_cert_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path ca_cert_;
    std::filesystem::path ca_key_;
};

class Nginx {
public:
    struct Options {
        std::filesystem::path root;           // the served folder
        std::optional<TestCa::Pair> tls;      // https when set
        std::string server_extra;             // more directives inside server { }
    };
    Nginx(std::filesystem::path work_dir, Options options);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>/" + path (http for a plain host).
    std::string url(const std::string& path = {}) const;

private:
    std::filesystem::path work_;
    bool tls_ = false;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

class Gpg {
public:
    explicit Gpg(std::filesystem::path home);
    ~Gpg();
    Gpg(const Gpg&) = delete;
    Gpg& operator=(const Gpg&) = delete;

    // A new ed25519 signing key for `email`, made at `created` (gpg's faked time, e.g.
    // "20240101T000000"; empty for now) and expiring after `expires` ("0" for never, "30d").
    // Returns its fingerprint.
    std::string make_key(const std::string& email, const std::string& created = {}, const std::string& expires = "0");
    // A detached, ASCII-armoured signature over `data`.
    std::string sign(const std::string& data, const std::string& email, const std::string& at = {},
                     const std::string& digest = "SHA256") const;
    // The ASCII-armoured public keys of `emails`.
    std::string export_public(const std::vector<std::string>& emails) const;
    // The public key of `email` with its revocation applied (the signing ring keeps it usable).
    std::string export_revoked(const std::string& email) const;

private:
    std::filesystem::path home_;
    std::map<std::string, std::string> fingerprints_;
};

// The files of one release as the image host serves them.
struct ReleaseFiles {
    std::string manifest;                          // manifest.json
    std::string checksums;                         // SHA256SUMS
    std::string signature;                         // SHA256SUMS.asc
    std::map<std::string, std::string> archives;   // path below the release folder -> bytes

    void write(const std::filesystem::path& dir) const;
};

inline constexpr const char* kPiArchive = "pi-agent-2024.06.1.tar";

// The manifest text of a release whose one archive is image "pi".
std::string pi_manifest(const std::string& file, const std::string& sha256, std::uint64_t size);
// "<sha256>  <path>" lines in the order given.
std::string checksum_lines(const std::vector<std::pair<std::string, std::string>>& path_and_bytes);
// A good release of image "pi" with an archive of `size` pseudo-random bytes, SHA256SUMS signed by
// `signer` at `at`.
ReleaseFiles pi_release(const Gpg& gpg, const std::string& signer, const std::string& at, std::size_t size);

// The trusted key file as an installation places it beside an executable.
inline constexpr const char* kSigningKeyFile = "quarnvale-image-signing.asc";

}  // namespace qv::peers
