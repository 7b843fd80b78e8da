#pragma once
// Internal to the file lock: what each OS does with the lock file. One implementation per OS.
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace qv::platform::file_lock_os {

constexpr std::intptr_t kNone = -1;

// Opens (creating when missing) the lock file at `path` without following a link and without
// waiting on whatever stands there, and checks it is one the lock may use: kNone and `error` when not.
std::intptr_t open_lock_file(const std::filesystem::path& path, std::error_code& error);
// The same for the single name `name` in the folder open at `dir`.
std::intptr_t open_lock_file_in(std::intptr_t dir, const std::filesystem::path& name, std::error_code& error);
// One attempt at the exclusive lock on the open file: true when taken; false with `error` clear
// when another holder has it, with `error` set when the attempt failed.
bool try_exclusive(std::intptr_t handle, std::error_code& error);
void close_lock_file(std::intptr_t handle);

}  // namespace qv::platform::file_lock_os
