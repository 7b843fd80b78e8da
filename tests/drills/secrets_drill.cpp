// Secrets drill: the whole end-to-end desktop test (the real window against the demo runtime, a
// pairing with the demo's gateway included) runs with an operator token made for this run, and
// afterwards no operator token, pairing code or device key may be found in any output stream, log
// or file, in any of the forms checked, outside the places that hold them by design.
//
// The device key is the one the desktop made while pairing: the drill reads it from the store while
// the runtime is paired (the key sealed there, opened through the demo's own keyring) and keeps it
// in memory only. Searched: the end-to-end test's output (which repeats the demo's), the demo's log
// (the demo runtime and its peers), the driver's log (which the desktop's own streams go to), and
// every file below the test's folders (state, web view data and caches, installation, screenshots)
// and the scratch home, temporary, configuration and runtime folders all of them were given.
//
// Allowed by design: the token in the token file and in the wsl.exe stand-in's script (the token
// as the distro holds it); the pairing code in the demo's announcement to its operator, its
// "ready" line (in its log and as the test repeats it) and the demo.env it hands over. The device
// key nowhere: the store holds it sealed ("protected:v1:"), never as PEM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/remote/store.hpp"
#include "base64.hpp"
#include "fake_wsl_env.hpp"
#include "text.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string hex_of(std::string_view bytes, const char* digits) {
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string base64(std::string_view bytes) {
    return qv::channel::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The value of every "export NAME='value'" line of a demo.env.
std::map<std::string, std::string> read_demo_env(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("export ", 0) != 0) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value;
        bool quoted = false;
        for (std::size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\'') quoted = !quoted;
            else if (!quoted && line[i] == '\\' && i + 1 < line.size()) value += line[++i];
            else value += line[i];
        }
        out[line.substr(7, eq - 7)] = value;
    }
    return out;
}

// One secret in one of the forms it could be written in.
struct Form {
    std::string secret;  // "operator token", "pairing code", "device key"
    std::string form;
    std::string bytes;
};

// Where a secret may stand by design: a file (relative to the drill's folder), and, for a log, the
// start of the lines it may stand on.
struct Allowance {
    std::string secret;
    fs::path file;
    std::string line_start;
};

// The private key's forms that only this key has: its scalar raw, in hex and in base64, and every
// line of its PEM text that holds a byte of the scalar.
std::vector<Form> device_key_forms(const std::string& pem) {
    std::vector<Form> forms;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    BIGNUM* priv = nullptr;
    if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) {
        EVP_PKEY_free(key);
        return forms;
    }
    std::string scalar(32, '\0');
    BN_bn2binpad(priv, reinterpret_cast<unsigned char*>(scalar.data()), 32);
    BN_clear_free(priv);
    EVP_PKEY_free(key);

    std::string b64url = base64(scalar);
    std::replace(b64url.begin(), b64url.end(), '+', '-');
    std::replace(b64url.begin(), b64url.end(), '/', '_');
    b64url.erase(b64url.find_last_not_of('=') + 1);
    forms.push_back({"device key", "private scalar", scalar});
    forms.push_back({"device key", "private scalar in hex", hex_of(scalar, "0123456789abcdef")});
    forms.push_back({"device key", "private scalar in upper-case hex", hex_of(scalar, "0123456789ABCDEF")});
    forms.push_back({"device key", "private scalar in base64", base64(scalar)});
    forms.push_back({"device key", "private scalar in base64url", b64url});

    std::vector<std::string> lines;
    std::string body;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.rfind("-----", 0) == 0) continue;
        lines.push_back(line);
        body += line;
    }
    auto der = qv::channel::base64_decode_strict(body);
    if (!der) return {};
    const std::string der_text(der->begin(), der->end());
    const std::size_t at = der_text.find(scalar);
    if (at == std::string::npos) return {};
    std::size_t offset = 0;  // of the line's first byte in the DER
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t bytes = lines[i].size() / 4 * 3;
        if (offset < at + scalar.size() && at < offset + bytes)
            forms.push_back({"device key", "PEM line " + std::to_string(i + 1), lines[i]});
        offset += bytes;
    }
    return forms;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
    return hex_of(raw, "0123456789abcdef");
}

// The run of the end-to-end test in its own process group, its streams into `log`.
class E2eRun {
public:
    E2eRun(const std::vector<std::string>& args, const fs::path& log) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~E2eRun() {
        if (pid_ <= 0 || status_) return;
        // Its own clean-up stops the demo runtime and the driver on a polite signal.
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 100 && !finished(); ++i) std::this_thread::sleep_for(100ms);
        if (!status_) {
            ::kill(-pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // True once the run has ended; its exit status is then status().
    bool finished() {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_.has_value();
    }
    int status() const { return status_ ? *status_ : -1; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Finding {
    std::string secret, form;
    fs::path file;
    std::size_t offset;
};

std::string line_at(const std::string& text, std::size_t offset) {
    const std::size_t start = text.rfind('\n', offset) == std::string::npos ? 0 : text.rfind('\n', offset) + 1;
    return text.substr(start, text.find('\n', offset) - start);
}

TEST(SecretsDrill, NoSecretOutsideItsPlaces) {
    const fs::path root = QV_DRILL_ROOT;
    fs::remove_all(root);
    const fs::path e2e = root / "e2e", streams = root / "streams", mine = root / "drill-only";
    const fs::path home = root / "home", tmp = root / "tmp", config = root / "config", run = root / "run";
    for (const auto& d : {streams, mine, home, tmp, config, run}) fs::create_directories(d);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);

    const std::string token = "drill-token-" + random_hex(16);
    qv::peers::ScopedEnv home_env("HOME", home.string()), tmp_env("TMPDIR", tmp.string()),
        config_env("XDG_CONFIG_HOME", config.string()), run_env("XDG_RUNTIME_DIR", run.string());

    const auto began = std::chrono::steady_clock::now();
    E2eRun e2e_run({"bash", QV_E2E_SCRIPT, QV_DRILL_DESKTOP, QV_DRILL_DEMO, e2e.string(), "--operator-token", token},
                   streams / "e2e.log");
    ASSERT_TRUE(e2e_run.started());

    // While it runs: the demo's hand-over once it is ready, then the store once it holds a key.
    std::map<std::string, std::string> demo;
    std::optional<std::string> device_key, sealed_store;
    const auto deadline = began + 8min;
    while (!e2e_run.finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        if (demo.empty()) {
            const std::string log = "\n" + slurp(e2e / "demo.log");
            if (log.find("\nready ") == std::string::npos) continue;
            demo = read_demo_env(e2e / "state" / "demo.env");
        }
        if (device_key) continue;
        const fs::path store = fs::path(demo["APPDATA"]) / "com.torvelin42.quarnvale" / "remote-runtimes.json";
        const std::string text = slurp(store);
        if (text.find(qv::remote::kProtectedKeyPrefix) == std::string::npos) continue;
        sealed_store = text;
        // A copy the drill alone reads, outside every searched folder.
        const fs::path copy = mine / "remote-runtimes.json";
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << text;
        auto shape = qv::remote::load_runtime_store(copy, qv::remote::DeviceKeys::AsStored);
        qv::peers::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", demo["DBUS_SESSION_BUS_ADDRESS"]);
        if (shape && !shape->runtimes.empty())
            if (auto rt = qv::remote::find_runtime(copy, shape->runtimes.front().id)) device_key = rt->device_key_pem;
        fs::remove(copy);
    }
    ASSERT_TRUE(e2e_run.finished()) << "the end-to-end test did not end within 8 minutes";
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(WIFEXITED(e2e_run.status()) && WEXITSTATUS(e2e_run.status()) == 0)
        << "the end-to-end test failed:\n" << slurp(streams / "e2e.log");
    const std::string code = demo["QV_DEMO_GATEWAY_CODE"];
    ASSERT_EQ(code.size(), 9u) << "the demo announced no pairing code";
    ASSERT_TRUE(sealed_store) << "the store never held a paired runtime";
    ASSERT_TRUE(device_key) << "the device key could not be opened from the store";

    std::vector<Form> forms = {
        {"operator token", "text", token},
        {"operator token", "UTF-16LE", utf16le(token)},
        {"operator token", "base64", base64(token)},
        {"pairing code", "text", code},
        {"pairing code", "lower case", qv::channel::text::ascii_lower(code)},
        {"pairing code", "UTF-16LE", utf16le(code)},
    };
    const std::vector<Form> key_forms = device_key_forms(*device_key);
    ASSERT_GE(key_forms.size(), 6u) << "the device key is no P-256 private key";
    forms.insert(forms.end(), key_forms.begin(), key_forms.end());

    // The store while paired: the key sealed, in none of its forms.
    for (const auto& f : key_forms) EXPECT_EQ(sealed_store->find(f.bytes), std::string::npos) << "the store holds the " << f.form;
    EXPECT_EQ(sealed_store->find("PRIVATE KEY"), std::string::npos) << "the store holds a PEM key";

    const std::vector<Allowance> allowed = {
        {"operator token", "e2e/state/appdata/com.torvelin42.quarnvale/operator-token", ""},
        {"operator token", "e2e/state/wsl-script.json", ""},
        {"pairing code", "e2e/state/demo.env", "export QV_DEMO_GATEWAY_CODE="},
        {"pairing code", "e2e/demo.log", "ready "},
        {"pairing code", "streams/e2e.log", "ready "},
    };
    auto allowance = [&](const Form& f, const fs::path& rel, const std::string& text, std::size_t at) {
        for (const auto& a : allowed)
            if (a.secret == f.secret && a.file == rel && line_at(text, at).rfind(a.line_start, 0) == 0) return true;
        return false;
    };

    std::vector<Finding> findings;
    std::map<std::string, std::size_t> allowed_seen;
    std::size_t files = 0, bytes = 0;
    for (const fs::path& top : {e2e, streams, home, tmp, config, run}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const std::string text = slurp(it->path());
            const fs::path rel = it->path().lexically_relative(root);
            ++files;
            bytes += text.size();
            for (const auto& f : forms) {
                const std::boyer_moore_horspool_searcher search(f.bytes.begin(), f.bytes.end());
                for (auto hit = std::search(text.begin(), text.end(), search); hit != text.end();
                     hit = std::search(hit + 1, text.end(), search)) {
                    const auto at = static_cast<std::size_t>(hit - text.begin());
                    if (allowance(f, rel, text, at)) ++allowed_seen[f.secret + " in " + rel.string()];
                    else findings.push_back({f.secret, f.form, rel, at});
                }
            }
        }
    }
    for (const auto& f : findings)
        ADD_FAILURE() << "the " << f.secret << " (" << f.form << ") stands in " << f.file.string() << " at byte " << f.offset;
    // The search finds what is where it belongs.
    for (const auto& a : allowed)
        EXPECT_GT(allowed_seen[a.secret + " in " + a.file.string()], 0u) << "no " << a.secret << " in " << a.file.string();

    std::printf("secrets drill: end-to-end test passed in %llds; %zu files (%zu bytes) searched for %zu forms of the "
                "operator token, the pairing code and the device key: the test's output, the demo's log (it and its "
                "peers), the driver's log (the desktop's own streams), the state, web view, installation and "
                "screenshot folders, the scratch home, temporary, configuration and runtime folders\n",
                static_cast<long long>(took.count()), files, bytes, forms.size());
    std::printf("secrets drill: %zu found outside their places; by design: the token in its file and in the wsl.exe "
                "stand-in's script, the code in the demo's ready line and demo.env (%zu places, all seen); the store "
                "held the key sealed while paired\n",
                findings.size(), allowed.size());
}

}  // namespace
