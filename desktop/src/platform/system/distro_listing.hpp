#pragma once
// The one rule by which both readers of wsl.exe's "--list --verbose" table (the desktop's state
// query and the runtime installer's purge and uninstall) tell the distro's row: a token that, with
// its leading '*' marks (the default distro) dropped, is the distro's name in any ASCII case, as
// wsl.exe itself takes names.
//
//   auto tokens = qv::platform::split_unicode_space(line);
//   if (auto at = qv::platform::distro_token(tokens, "quarnvale-ubuntu")) ... tokens[*at + 1] is its state
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qv::platform {

// The index of the first of a listing line's tokens that names `distro`.
std::optional<std::size_t> distro_token(std::span<const std::string_view> tokens, std::string_view distro);

}  // namespace qv::platform
