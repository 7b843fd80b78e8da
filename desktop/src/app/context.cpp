/*
 * Assembles the fixed application context: window, page policy, icon, package data and the
 * permissions of the window "main". build_app_context fills the configuration, takes over the
 * caller's assets and icon, and ends with the tables that builtin_permission_tables derives from
 * groups(). The command groups are therefore the single source for both the manifests and the
 * resolved grants. An icon of the wrong size or a version that does not parse throws, so the
 * caller gets either a complete context or none.
 */
#include "app/context.hpp"

#include <stdexcept>

namespace qv::app {

namespace {

// One command group, listed by name in the "core" manifest. The commands list declares what the
// group has and the granted list the part that is allowed, so a command in the first list only
// stays declared but gets no grant.
struct Group {
    const char* name;
    std::vector<std::string> commands;
    std::vector<std::string> granted;  // granted to the window "main"; "*" for the whole group
};

// Built once on first use and shared by reference afterwards. The lists are not cross-checked: a
// name put in the granted list but not among the commands would still receive a grant without
// being declared, so a partly granted group needs each granted name in both lists.
const std::vector<Group>& groups() {
    static const std::vector<Group> kGroups = {
        {"app",
         {"name", "version", "identifier", "shell_version", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows", "show", "hide", "set_theme", "set_dock_visibility",
          "fetch_data_store_identifiers", "remove_data_store", "default_window_icon"},
         {"name", "version", "identifier", "shell_version", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}, {"*"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {"*"}},
        {"menu",
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
          "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked", "set_checked", "set_icon"},
         {"*"}},
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {"*"}},
        {"resources", {"close"}, {"*"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "set_icon_with_template"},
         {"*"}},
        {"webview",
         {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools", "create_webview",
          "create_webview_window", "set_webview_size", "set_webview_position", "set_webview_focus",
          "set_webview_zoom", "webview_close", "clear_all_browsing_data", "reparent", "set_background_color",
          "webview_hide", "webview_show", "print", "set_auto_resize"},
         {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
        {"window",
         {// queries, granted
          "title", "theme", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor",
          "cursor_position", "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
          "get_all_windows", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
          "is_visible", "activity_name", "scene_identifier", "toggle_maximize",
          // changes to a window, refused
          "create", "center", "close", "destroy", "hide", "show", "maximize", "unmaximize", "minimize",
          "unminimize", "request_user_attention", "set_always_on_bottom", "set_always_on_top",
          "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
          "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
          "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
          "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
          "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
          "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
          "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "start_dragging",
          "start_resize_dragging", "internal_toggle_maximize"},
         {"title", "theme", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor",
          "cursor_position", "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
          "get_all_windows", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
          "is_visible", "activity_name", "scene_identifier", "toggle_maximize"}},
    };
    return kGroups;
}

webview::WindowConfig main_window() {
    webview::WindowConfig w;
    // The label ties this window to its grants, which builtin_permission_tables files under the
    // same "main"; renaming one alone would separate the two.
    w.label = "main";
    w.create_at_start = true;
    w.start_page = "index.html";
    w.title = kProductName;
    w.width = 900;
    w.height = 620;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.decorations = w.shadow = w.visible = w.focused = true;
    w.fullscreen = w.maximized = w.transparent = w.always_on_top = false;
    w.drag_drop = true;
    w.zoom_hotkeys = false;
    w.incognito = false;
    w.autofill = true;
    return w;
}

}  // namespace

webview::PermissionTables builtin_permission_tables() {
    webview::PermissionTables t;
    webview::PermissionManifest core{"core", {}, {}};
    // The core manifest comes first and holds no commands of its own; its default set only points
    // at the groups' defaults, such as "event:default".
    for (const auto& g : groups()) core.default_set.push_back(std::string(g.name) + ":default");
    t.manifests.push_back(core);
    auto& granted = t.resolved["main"];
    // Indexing alone creates the entry, so "main" is present with nothing denied.
    t.denied["main"];
    for (const auto& g : groups()) {
        webview::PermissionManifest m{g.name, g.commands, {}};
        // Only a lone "*" means the whole group. Beside other names it would be taken as a command
        // called "*".
        const bool whole = g.granted.size() == 1 && g.granted[0] == "*";
        // Both choices are const vectors of one type, so the loop walks the stored list itself
        // without copying it.
        for (const auto& c : whole ? g.commands : g.granted) {
            // A grant is recorded in two spellings: "listen" of the group "event" becomes
            // "allow-listen" in the group's manifest and "event|listen" in the window's resolved
            // set.
            m.default_set.push_back("allow-" + c);
            granted.insert(std::string(g.name) + "|" + c);
        }
        t.manifests.push_back(std::move(m));
    }
    return t;
}

webview::AppContext build_app_context(webview::WebAssetTable assets, webview::Icon default_icon) {
    webview::AppContext ctx;
    ctx.config.product_name = kProductName;
    ctx.config.version = kVersion;
    ctx.config.identifier = kIdentifier;
    ctx.config.windows = {main_window()};
    ctx.config.csp = kContentSecurityPolicy;
    ctx.config.dev_csp = std::nullopt;
    ctx.config.dev_url = kDevUrl;
    ctx.config.frontend_dist = "../dist";
    ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                               "icons/icon.ico"};
    ctx.assets = std::move(assets);
    // 16 * 16 pixels at 4 bytes each make 1024. The test must stay ahead of the move below, which
    // may leave the icon's pixels empty.
    if (default_icon.width != 16 || default_icon.height != 16 || default_icon.rgba.size() != 1024) {
        throw std::runtime_error("the default window icon is not 16 x 16 RGBA");
    }
    ctx.default_icon = std::move(default_icon);
    auto version = webview::parse_semver(kVersion);
    // The parse result is dereferenced on the next line, so a version that does not parse has to
    // stop here.
    if (!version) throw std::runtime_error("the package version does not parse");
    ctx.package = webview::PackageInfo{kProductName, *version, {}, "", "quarnvale-desktop"};
    ctx.pattern = webview::PagePattern::Direct;
    ctx.permissions = builtin_permission_tables();
    return ctx;
}

}  // namespace qv::app
