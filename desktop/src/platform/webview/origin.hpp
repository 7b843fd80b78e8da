#pragma once
// Where the console's pages come from: the custom scheme the shell serves the embedded assets
// on, and the origin the web view sends for them (the Origin header of the page's WebSockets,
// for instance). Header-only, so that code outside the shell can check it without the toolkit.
//
//   if (origin == qv::webview::kOrigin) ...   // a request made by our own console page
namespace qv::webview {

inline constexpr const char* kScheme = "quarnvale";
inline constexpr const char* kOrigin = "quarnvale://localhost";

}  // namespace qv::webview
