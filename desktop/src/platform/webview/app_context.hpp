// What the window shell needs before it can open its window: configuration, window settings, policy,
// icon, embedded assets and the permission tables of the shell's built-in commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/webview/web_assets.hpp"

namespace qv::webview {

struct WindowConfig {
    std::string label = "main";
    bool create_at_start = true;
    std::string start_page = "index.html";  // a path inside the embedded asset set
    std::string title;
    int width = 800;
    int height = 600;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focused = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool incognito = false;  // false: website data (local storage) is kept between runs
    bool autofill = true;
};

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string text() const;
};

// "1.3.5" -> {1,3,5}; empty for anything that is not three dot-separated decimal numbers.
std::optional<SemVer> parse_semver(const std::string& text);

struct ProductConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string csp;
    std::optional<std::string> dev_csp;
    std::string dev_url;          // only a development build loads it
    std::string frontend_dist;    // relative to the program's source folder
    std::vector<std::string> bundle_icons;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct PermissionManifest {
    std::string group;
    std::vector<std::string> commands;     // each has an allow and a deny permission
    std::vector<std::string> default_set;  // permission identifiers
};

struct PermissionTables {
    std::vector<PermissionManifest> manifests;  // the core group first, then one per built-in group
    // Window label -> built-in commands ("group|command") granted to the locally served page.
    std::map<std::string, std::set<std::string>> resolved;
    std::map<std::string, std::set<std::string>> denied;

    bool allows(const std::string& window_label, const std::string& command) const;
    bool known(const std::string& command) const;  // named by some manifest
};

enum class PagePattern { Direct };

struct AppContext {
    ProductConfig config;
    WebAssetTable assets;
    Icon default_icon;
    std::optional<Icon> app_icon;
    std::optional<Icon> tray_icon;
    PackageInfo package;
    PagePattern pattern = PagePattern::Direct;
    PermissionTables permissions;
    std::vector<std::string> plugin_scripts;
};

}  // namespace qv::webview
