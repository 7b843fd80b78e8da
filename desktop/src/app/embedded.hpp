// The console's files and the window icon, compiled into the program by the embed_assets build step.
#pragma once

#include "platform/webview/app_context.hpp"

namespace qv::app::generated {

webview::WebAssetTable web_asset_table();
webview::Icon default_window_icon();

}  // namespace qv::app::generated
