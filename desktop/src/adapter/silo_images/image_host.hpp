#pragma once
// Where the image host is and which of its paths may be fetched and stored.
//
// The host is QUARNVALE_IMAGE_BASE_URL (or the build's default): an https URL, or an http URL
// whose host is loopback (tests, offline mirrors). It serves manifest.json, SHA256SUMS,
// SHA256SUMS.asc and the archives the manifest names, all relative to that URL.
//
//   auto base = qv::silo_images::image_base_url();            // "https://host/images/"
//   if (!check_archive_path(entry.file)) ...                  // refused before any I/O
//   std::string url = *base + entry.file;
#include <string>
#include <string_view>

#include "adapter/records/expected.hpp"

namespace qv::silo_images {

inline constexpr const char* kBaseUrlEnv = "QUARNVALE_IMAGE_BASE_URL";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kChecksumsFile = "SHA256SUMS";
inline constexpr std::string_view kSignatureFile = "SHA256SUMS.asc";

// The checked base URL, ending in "/"; the failure names what is wrong.
Expected<std::string, std::string> check_base_url(std::string_view text);
// QUARNVALE_IMAGE_BASE_URL when set and not blank, else the build's default, checked.
Expected<std::string, std::string> image_base_url();

// Whether `file` is a relative path of plain segments that may become both a URL below the base
// and a file below the images folder: no "." or ".." segment, no empty segment, no name that the
// target file system reserves, and not one of the names the images folder keeps for itself.
bool check_archive_path(std::string_view file);

}  // namespace qv::silo_images
