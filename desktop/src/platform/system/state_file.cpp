/*
 * Reads, replaces and clears out small files by name inside a folder that is already held open. A
 * save goes into a new temporary file, is synced and closed, and only then is renamed over the
 * real name, so a failure before the rename leaves the old file as it was. A read hands over the
 * complete contents or an empty string with the reason in StateRead.
 */
#include "platform/system/state_file.hpp"

#include <vector>

#include "platform/system/env.hpp"
#include "platform/system/plain_file.hpp"

namespace qv::platform {

OwnFolder open_state_folder(const std::filesystem::path& path, Missing missing) {
    const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    return open_own_folder(parent, missing, app_data_names(program_app_data_dir()));
}

StateRead read_state_file(const HeldFolder& dir, const std::filesystem::path& name, std::size_t limit, std::string& out) {
    out.clear();
    StateRead result;
    auto in = PlainFile::open_replaceable(dir, name, result.error);
    if (!in) {
        // What stands there, by what it is; a failure of the system's own by its reason.
        if (result.error != std::errc::no_such_file_or_directory) {
            if (auto foreign = foreign_file(dir, name)) {
                result.error.clear();
                result.refusal = std::move(foreign);
            }
        }
        return result;
    }
    std::vector<char> buf(16384);
    for (;;) {
        const auto n = in->read(buf.data(), buf.size(), result.error);
        if (!n) break;
        if (*n == 0) return result;
        // Checked before appending, so `out` never exceeds the limit, and a file of exactly
        // `limit` bytes passes: with a limit of 10 and 8 bytes held, 2 more fit and 3 set
        // too_large.
        if (out.size() + *n > limit) {
            result.too_large = true;
            break;
        }
        out.append(buf.data(), *n);
    }
    out.clear();
    return result;
}

StateWrite write_state_file(const HeldFolder& dir, const std::filesystem::path& temp, const std::filesystem::path& name,
                            std::string_view data, std::error_code& error) {
    auto out = PlainFile::create_new(dir, temp, error);
    if (!out) {
        // Made and then refused (not a plain file after all): its name is the save's own.
        if (error != std::errc::file_exists && error != std::errc::is_a_directory) dir.remove_file(temp);
        return StateWrite::TempFailed;
    }
    // The || stops at the first step that fails, so `error` keeps that step's reason; the second
    // close below reports into `ignored` to leave it intact.
    if (!out->write(data, error) || !out->sync(error) || !out->close(error)) {
        std::error_code ignored;
        out->close(ignored);  // before the removal, which an open handle would refuse on Windows
        dir.remove_file(temp);
        return StateWrite::TempFailed;
    }
    if (!rename_in(dir, temp, name, error)) {
        dir.remove_file(temp);
        return StateWrite::RenameFailed;
    }
    return StateWrite::Written;
}

void remove_files_in(const HeldFolder& dir, const std::function<bool(const std::filesystem::path& name)>& stale) {
    const auto names = dir.entries();
    // A folder that cannot be listed is left untouched, without a report.
    if (!names) return;
    for (const auto& name : *names)
        if (stale(name)) dir.remove_file(name);
}

}  // namespace qv::platform
