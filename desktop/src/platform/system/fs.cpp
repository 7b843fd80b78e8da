#include "platform/system/fs.hpp"

namespace qv::platform {

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_text(const std::filesystem::path& path) {
    std::u8string u = path.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

}  // namespace qv::platform
