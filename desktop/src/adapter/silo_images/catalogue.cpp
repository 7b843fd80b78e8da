/*
 * Turns the names of a download request into a duplicate-free list of catalogue names, and hands
 * out views of two constant tables that stay valid for the program's whole run.
 */
#include "adapter/silo_images/catalogue.hpp"

#include <algorithm>
#include <array>

namespace qv::silo_images {

namespace {
constexpr std::array<std::string_view, 1> kCatalogue{"pi"};
constexpr std::array<std::string_view, 1> kLatest{"pi"};
}  // namespace

std::span<const std::string_view> catalogue_names() { return kCatalogue; }
std::span<const std::string_view> latest_image_names() { return kLatest; }

Expected<std::vector<std::string>, std::string> resolve_image_names(const std::vector<std::string>& requested) {
    if (requested.empty()) return unexpected(std::string(kNoImageNamesText));
    std::vector<std::string> out;
    // Searching the list built so far drops repeats and keeps each name at its first position,
    // whether it came directly or through the wildcard.
    auto add = [&out](std::string_view name) {
        if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    };
    for (const auto& name : requested) {
        if (name == kWildcardName) {
            for (auto n : kCatalogue) add(n);
        } else if (std::find(kCatalogue.begin(), kCatalogue.end(), name) != kCatalogue.end()) {
            add(name);
        } else {
            // One unknown name fails the whole request, including names already accepted.
            return unexpected(std::string(kUnknownImageNamePrefix) + name);
        }
    }
    return out;
}

}  // namespace qv::silo_images
