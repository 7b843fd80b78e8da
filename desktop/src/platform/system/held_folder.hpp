#pragma once
// Folders held open while what lies inside them is removed, for state under a folder that other
// local users may have made or may change (the program-data folder): nothing they put in place of a
// folder meanwhile, a link or another folder, can turn a removal to a place elsewhere.
//
// A held folder is opened without following a link at its own name; on Windows it is held without
// sharing delete access, so that while it is held it can be neither renamed nor replaced. What lies
// inside is listed, opened and removed relative to it, each folder on the way down held in turn, and
// a link met inside is removed itself, never followed.
//
//   auto root = qv::platform::HeldFolder::open(state_root);
//   if (!root.held() || !root.trusted_owner()) return;      // a link, or someone else's folder
//   auto wsl = root.open_folder("wsl");
//   if (wsl.held()) wsl.remove("ubuntu");                    // "ubuntu" with everything in it
//   if (root.remove_contents()) root.remove_self();
//
// Names given to the members are single path components; anything else (a separator, "." or "..",
// an empty name) is refused as a failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/system/fs.hpp"

namespace qv::platform {

// Whether `name` names one entry of a folder: not empty, "." or "..", and with no separator (on
// Windows no ':' either, which would name a stream of the entry rather than the entry).
bool is_entry_name(const std::filesystem::path& name);

class HeldFolder {
public:
    enum class Status {
        Held,
        Missing,     // nothing there (a folder on the way included)
        Link,        // a link (on Windows any reparse point) at the name itself
        NotAFolder,  // something else at the name
        Failed,      // the system refused (access, sharing, an unusable name)
    };

    // The folder at `path`; a link at `path` itself is refused, while links in the folders above it
    // are followed as in any path.
    static HeldFolder open(const std::filesystem::path& path);
    // The folder that `path` reaches, a link at its end followed too.
    static HeldFolder open_reached(const std::filesystem::path& path);
    // The folder `name` inside this one, never through a link.
    HeldFolder open_folder(const std::filesystem::path& name) const;

    HeldFolder() = default;
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    Status status() const { return status_; }
    bool held() const { return status_ == Status::Held; }
    // The path by which the folder was reached, for messages.
    const std::filesystem::path& path() const { return path_; }

    // Whether the folder belongs to the current user, the system (root on POSIX) or the machine's
    // administrators: a folder of anyone else may hold what they put there for us to act on.
    bool trusted_owner() const;
    // The names inside, or nothing when the folder cannot be listed.
    std::optional<std::vector<std::filesystem::path>> entries() const;
    // Whether anything (a link included) is at `name`.
    Presence contains(const std::filesystem::path& name) const;
    // Removes what is at `name`: a real folder with everything in it, anything else (a link
    // included) itself. Gone: nothing was there.
    RemoveResult remove(const std::filesystem::path& name) const;
    // The same for anything but a folder: a folder at `name` stays and is a failure.
    RemoveResult remove_file(const std::filesystem::path& name) const;
    // Removes everything inside; true when nothing stayed.
    bool remove_contents() const;
    // Removes the folder itself when it is empty and then lets go of it; after a failure it stays
    // held. Gone: its name no longer names it (moved away meanwhile; POSIX only, as Windows refuses
    // the move while it is held).
    RemoveResult remove_self();

    // The descriptor (a HANDLE on Windows) of the held folder, for the calls that work relative to it
    // (plain_file.hpp); -1 when nothing is held.
    std::intptr_t native_handle() const { return held() ? handle_ : -1; }

private:
    friend class OwnFolderWalk;  // own_folder_*.cpp: hands over the folder that it judged
    void close();

    Status status_ = Status::Missing;
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
    std::intptr_t parent_ = -1;  // POSIX: the folder above, by which the folder itself is removed
};

}  // namespace qv::platform
