/*
 * Searches a listing row from the left and stops at the first token that matches.
 */
#include "platform/system/distro_listing.hpp"

#include "platform/system/text.hpp"

namespace qv::platform {

std::optional<std::size_t> distro_token(std::span<const std::string_view> tokens, std::string_view distro) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // A lone '*' ends up empty and matches no real name, so the search moves on to the next
        // token.
        std::string_view t = tokens[i];
        while (!t.empty() && t.front() == '*') t.remove_prefix(1);
        if (iequals_ascii(t, distro)) return i;
    }
    return std::nullopt;
}

}  // namespace qv::platform
