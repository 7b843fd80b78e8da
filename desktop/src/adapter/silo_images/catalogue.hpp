#pragma once
// The built-in image catalogue and the names a download request may use.
//
//   auto names = qv::silo_images::resolve_image_names({"pi", "*", "pi"});  // {"pi"}
//   if (!names) answer(names.error());  // "unknown silo image name: x" and the like
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/expected.hpp"

namespace qv::silo_images {

inline constexpr std::string_view kWildcardName = "*";
inline constexpr std::string_view kUnknownImageNamePrefix = "unknown silo image name: ";
inline constexpr std::string_view kNoImageNamesText = "no silo image names were requested";

// Every image of the catalogue, in catalogue order.
std::span<const std::string_view> catalogue_names();
// The images that "download the latest images" fetches.
std::span<const std::string_view> latest_image_names();

// Catalogue names in request order, "*" standing for the whole catalogue, each name once.
Expected<std::vector<std::string>, std::string> resolve_image_names(const std::vector<std::string>& requested);

}  // namespace qv::silo_images
