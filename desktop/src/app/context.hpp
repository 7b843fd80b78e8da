// The generated application context: every value is a constant of the build.
#pragma once

#include "platform/webview/app_context.hpp"

namespace qv::app {

inline constexpr const char* kProductName = "Quarnvale Desktop";
inline constexpr const char* kVersion = "1.3.5";
inline constexpr const char* kIdentifier = "com.torvelin42.quarnvale";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' "
    "ws://127.0.0.1:*;";
inline constexpr const char* kDevUrl = "http://localhost:1420/";

// Takes the embedded assets over; aborts (throws) only when a build constant does not parse.
webview::AppContext build_app_context(webview::WebAssetTable assets, webview::Icon default_icon);

webview::PermissionTables builtin_permission_tables();

}  // namespace qv::app
