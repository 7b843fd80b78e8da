/*
 * Chooses between the folders that the environment names and the platform defaults, which are
 * asked for only when the variable cannot be used.
 */
#include "platform/system/env.hpp"

#include "platform/system/fs.hpp"

namespace qv::platform {

std::filesystem::path user_app_data_dir() {
    if (auto v = env_var("APPDATA")) return utf8_path(*v);
    return default_user_app_data_dir();
}

std::filesystem::path program_app_data_dir() { return user_app_data_dir() / kProgramFolderName; }

std::filesystem::path program_data_dir() {
    if (auto v = env_var("PROGRAMDATA")) {
        // A relative value would change meaning with the current folder, so it is passed over.
        std::filesystem::path p = utf8_path(*v);
        if (is_absolute_path(p)) return p;
    }
    return default_program_data_dir();
}

}  // namespace qv::platform
