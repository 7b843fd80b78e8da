#include "platform/system/fs.hpp"

namespace qv::platform {

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_text(const std::filesystem::path& path) {
    std::u8string u = path.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::filesystem::path temp_path_beside(const std::filesystem::path& path, std::string_view extension) {
    std::filesystem::path tmp = path;
    tmp.replace_extension(utf8_path(extension));
    if (same_path_name(tmp, path)) {
        tmp = path;
        std::string suffix(1, '.');
        suffix.append(extension);
        tmp += utf8_path(suffix);
    }
    return tmp;
}

}  // namespace qv::platform
