// qv-fake-wsl: a scripted stand-in for wsl.exe.
//
// Install it as "wsl.exe" in a folder put first on PATH (a symbolic link is enough; see
// fake_wsl_env.hpp for the in-process helper that does all of this; the Windows build copies it
// into the system folder of a scratch wine prefix) and describe its answers in a JSON script named
// by QV_FAKE_WSL_SCRIPT:
//
//   {"rules": [
//      {"args": ["--list", "--verbose"],
//       "responses": [{"stdout": "  NAME STATE VERSION\n* quarnvale-ubuntu Running 2\n",
//                      "stdout_encoding": "utf16le", "exit": 0}]},
//      {"args": ["-d", "quarnvale-ubuntu", "--", "true"],
//       "responses": [{"stderr": "Wsl/Service/DISTRO_NOT_FOUND", "exit": 1}, {"exit": 0}]}],
//    "default": {"stderr": "unknown arguments", "exit": 1}}
//
// A rule matches the argument vector exactly; its n-th call gets the n-th response (the last
// one repeats). A response may hold stdout / stderr (text), stdout_encoding / stderr_encoding
// ("utf8", "utf16le" or "hex" for raw bytes), stdout_repeat (how many copies of stdout),
// exit (0-255; on Windows any 32-bit status, -1 giving 0xFFFFFFFF) and delay_ms (waits before
// answering; ends early when the parent process goes away, or the process named by
// QV_FAKE_WSL_OWNER does, so a test that ends leaves nothing behind). With "stdio_access": true
// stdout then gets the access lists of the stand-in's own stdout and stderr (Windows).
//
// "after_exit": {"stdout": ..., "stderr": ..., "delay_ms": ...} starts a helper just before the
// stand-in exits, as wsl.exe's own helpers may: it shares the stand-in's stdout and stderr, waits
// delay_ms, writes its own stdout and stderr (encodings as above) and exits. It ends early, without
// writing, when nobody reads its streams any more or the test is gone; so a long delay keeps the
// streams open for as long as the caller reads them (under wine, which cannot tell that nobody
// reads, until the test ends).
// Every call is appended to QV_FAKE_WSL_LOG as one line: a JSON array of the arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_wsl_os.hpp"

namespace {

std::string encode(const std::string& text, const std::string& encoding) {
    if (encoding == "utf16le") {
        // Enough for the listings wsl.exe prints: decode UTF-8 and emit UTF-16LE units.
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            char32_t cp = c;
            std::size_t n = 1;
            if (c >= 0xF0) cp = c & 0x07, n = 4;
            else if (c >= 0xE0) cp = c & 0x0F, n = 3;
            else if (c >= 0xC0) cp = c & 0x1F, n = 2;
            for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
            i += n;
            auto unit = [&](char32_t u) {
                out.push_back(static_cast<char>(u & 0xFF));
                out.push_back(static_cast<char>((u >> 8) & 0xFF));
            };
            if (cp >= 0x10000) {
                cp -= 0x10000;
                unit(0xD800 + (cp >> 10));
                unit(0xDC00 + (cp & 0x3FF));
            } else {
                unit(cp);
            }
        }
        return out;
    }
    if (encoding == "hex") {
        std::string out;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        return out;
    }
    return text;
}

std::size_t previous_calls(const char* log, const nlohmann::json& args) {
    if (log == nullptr) return 0;
    std::ifstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j == args) ++n;
    }
    return n;
}

namespace os = qv::peers::fake_wsl_os;

// Waits `ms`; false when the caller went away meanwhile (or, for a helper, stopped reading).
bool wait_for(long long ms, const os::Parent& parent, bool helper) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (!parent.alive() || (helper && os::output_unread())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void write_streams(const nlohmann::json& response, const std::string& extra = {}) {
    std::string out = encode(response.value("stdout", ""), response.value("stdout_encoding", "utf8"));
    int repeat = response.value("stdout_repeat", 1);
    std::string all;
    for (int i = 0; i < repeat; ++i) all += out;
    os::write_all(1, all + extra);
    os::write_all(2, encode(response.value("stderr", ""), response.value("stderr_encoding", "utf8")));
}

int helper(const std::string& spec, const os::Parent& parent) {
    const auto response = nlohmann::json::parse(spec, nullptr, false);
    if (response.is_discarded()) return 99;
    if (wait_for(response.value("delay_ms", 0LL), parent, true)) write_streams(response);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken before anything else: a parent that has already gone would otherwise be mistaken for
    // the process that adopted us.
    os::Parent parent;
    if (!parent.alive()) return 98;
    if (auto spec = os::helper_spec()) return helper(*spec, parent);

    nlohmann::json args = nlohmann::json::array();
    for (const auto& a : os::arguments(argc, argv)) args.push_back(a);
    const char* log = std::getenv("QV_FAKE_WSL_LOG");
    std::size_t index = previous_calls(log, args);
    if (log != nullptr) os::append_locked(log, args.dump() + "\n");

    nlohmann::json script = nlohmann::json::object();
    if (const char* path = std::getenv("QV_FAKE_WSL_SCRIPT")) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        script = nlohmann::json::parse(ss.str(), nullptr, false);
        if (script.is_discarded()) {
            std::fputs("qv-fake-wsl: unreadable script\n", stderr);
            return 99;
        }
    }
    nlohmann::json response = script.value("default", nlohmann::json{{"stderr", "qv-fake-wsl: no rule\n"}, {"exit", 1}});
    for (const auto& rule : script.value("rules", nlohmann::json::array())) {
        if (rule.value("args", nlohmann::json::array()) != args) continue;
        const auto& responses = rule.at("responses");
        if (!responses.empty()) response = responses[std::min(index, responses.size() - 1)];
        break;
    }

    if (!wait_for(response.value("delay_ms", 0LL), parent, false)) return 98;
    write_streams(response, response.value("stdio_access", false) ? os::stdio_access_lists() : std::string());
    if (response.contains("after_exit")) {
        const std::string spec = response["after_exit"].dump();
        if (os::start_helper(spec, parent)) return helper(spec, parent);  // the helper itself (a fork)
    }
    return static_cast<int>(response.value("exit", 0LL));
}
