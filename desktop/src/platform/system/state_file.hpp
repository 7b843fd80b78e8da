#pragma once
// Small files of the program's state (the operator token, the paired runtimes) in a folder that was
// judged to be the user's own and is held (own_folder.hpp): each is read, written and removed by its
// single name relative to the held folder, so that nothing put at the folder's path after the
// judgement (another account's folder renamed in, a link) is read, written or waited on. A file is
// read only when it is a plain file of the user's with one name, opened without following a link
// and without waiting (a FIFO at the name); anything else is named, with the advice to remove it.
//
//   auto own = qv::platform::open_own_folder(dir, qv::platform::Missing::Refuse);
//   std::string text;
//   auto read = qv::platform::read_state_file(own.folder, "state.json", 1 << 20, text);
//   if (read.error == std::errc::no_such_file_or_directory) ...;   // nothing stored
//   else if (read.refusal) fail(*read.refusal);   // "/home/op/.config/q/state.json is a link; remove it"
//   auto written = qv::platform::write_state_file(own.folder, "state.json.5f3a.tmp", "state.json", text, error);
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/system/held_folder.hpp"
#include "platform/system/own_folder.hpp"

namespace qv::platform {

// The folder of the state file `path` (the current folder for a bare name), judged, held and, with
// Make, made where it is missing (open_own_folder); the program's folder and its fallback parent are
// names of the program's own (app_data_names).
OwnFolder open_state_folder(const std::filesystem::path& path, Missing missing);

struct StateRead {
    std::error_code error;               // the system's reason (ENOENT: nothing at the name)
    std::optional<std::string> refusal;  // what stands there instead of a plain file of the user's
    bool too_large = false;              // more than the limit
    bool ok() const { return !error && !refusal && !too_large; }
};

// The whole file `name` of the held folder `dir` into `out`, at most `limit` bytes.
StateRead read_state_file(const HeldFolder& dir, const std::filesystem::path& name, std::size_t limit, std::string& out);

// Writes `data` to `name` in `dir` through the new file `temp` beside it, on the disk before the
// rename makes it `name`; a failure takes the temporary file away again, and says which step failed.
enum class StateWrite { Written, TempFailed, RenameFailed };
StateWrite write_state_file(const HeldFolder& dir, const std::filesystem::path& temp, const std::filesystem::path& name,
                            std::string_view data, std::error_code& error);

// Removes every file of `dir` whose name `stale` accepts (never a folder, nor through a link).
void remove_files_in(const HeldFolder& dir, const std::function<bool(const std::filesystem::path& name)>& stale);

}  // namespace qv::platform
