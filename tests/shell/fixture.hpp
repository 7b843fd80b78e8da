/*
 * Declares the web assets and window icon that the shell tests share.
 */
#pragma once

#include "platform/webview/app_context.hpp"

namespace qv::shell_fixture {
webview::WebAssetTable web_asset_table();
webview::Icon default_window_icon();
}  // namespace qv::shell_fixture
