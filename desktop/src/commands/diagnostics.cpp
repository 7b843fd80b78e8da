/*
 * Gathers facts about the host and the installation and writes them as one JSON object. The
 * installation check compares an expected build id, taken from the environment or else the
 * built-in one, with the content of a file looked up beside the executable.
 * decide_installation_status holds the rules and touches neither files nor environment, so it can
 * be tested with plain values.
 */
#include "commands/diagnostics.hpp"

#include "commands/answer.hpp"
#include "platform/system/env.hpp"
#include "platform/system/host.hpp"
#include "platform/system/text.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace qv::commands {

std::string_view installation_status_text(InstallationStatus status) {
    switch (status) {
        case InstallationStatus::Ok: return "ok";
        case InstallationStatus::Mismatch: return "mismatch";
        case InstallationStatus::Missing: return "missing";
    }
    return "missing";
}

InstallationStatus decide_installation_status(const std::optional<std::string>& forced, std::string_view built_in,
                                              const std::optional<std::string>& file_content) {
    std::string expected(built_in);
    // An override that is blank or not valid UTF-8 is ignored and the built-in id stays in force.
    if (forced && platform::is_valid_utf8(*forced)) {
        auto trimmed = platform::trim_unicode(*forced);
        if (!trimmed.empty()) expected = std::string(trimmed);
    }
    expected = std::string(platform::trim_unicode(expected));
    // Without a known id there is nothing to compare, so the answer is Ok even when the file is
    // absent.
    if (expected.empty() || expected == "unknown") return InstallationStatus::Ok;

    std::optional<std::string> installed;
    if (file_content && platform::is_valid_utf8(*file_content)) {
        auto trimmed = platform::trim_unicode(*file_content);
        if (!trimmed.empty()) installed = std::string(trimmed);
    }
    // A blank or non-UTF-8 file counts as Missing too. With "abc" expected, "abc\n" gives Ok and
    // "abd" gives Mismatch.
    if (!installed) return InstallationStatus::Missing;
    return *installed == expected ? InstallationStatus::Ok : InstallationStatus::Mismatch;
}

std::optional<std::filesystem::path> executable_dir() { return platform::executable_dir(); }

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on some systems, so it is ruled out first; the
    // error_code overload keeps this from throwing.
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

}  // namespace

InstallationStatus check_installation_build_id(const std::optional<std::filesystem::path>& exe_dir) {
    const auto forced = platform::env_var(kForceBuildIdEnv);
    // Without an executable directory the bare file name resolves against the current working
    // directory.
    const std::filesystem::path file = exe_dir ? *exe_dir / kBuildIdFileName : std::filesystem::path(kBuildIdFileName);
    return decide_installation_status(forced, built_in_build_id(), read_whole(file));
}

InstallationStatus check_installation_build_id() { return check_installation_build_id(executable_dir()); }

bool webview_runtime_present() { return platform::web_view_runtime_present(); }

Diagnostics collect_diagnostics(const std::function<bool()>& bridge_probe, const std::function<bool()>& policy_probe) {
    Diagnostics d;
    d.os_version = platform::env_var("OS").value_or("unknown");
    d.webview2_available = webview_runtime_present();
    // The policy probe runs only if the bridge probe succeeded. Both must be callable, since an
    // empty std::function throws.
    d.local_runtime_available = bridge_probe() && policy_probe();
    d.installation_status = check_installation_build_id();
    return d;
}

std::string serialize_diagnostics(const Diagnostics& d) {
    // osName and runtimeSupported are constants. The variable strings go through json_string, so
    // quotes or invalid UTF-8 in them cannot break the JSON.
    std::string out = "{\"osName\":\"windows\",\"osVersion\":";
    out += json_string(d.os_version);
    out += ",\"appVersion\":";
    out += json_string(kAppVersion);
    out += ",\"webview2Available\":";
    out += d.webview2_available ? "true" : "false";
    out += ",\"runtimeSupported\":true,\"localRuntimeAvailable\":";
    out += d.local_runtime_available ? "true" : "false";
    out += ",\"installationStatus\":";
    out += json_string(installation_status_text(d.installation_status));
    out += "}";
    return out;
}

}  // namespace qv::commands
