/*
 * Moves ownership of a HeldFolder's two descriptors between objects and removes a tree by its
 * path. The removal splits off the last name, holds the folder above it and removes the name
 * relative to that.
 */
#include "platform/system/held_folder.hpp"

#include <utility>

namespace qv::platform {

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : status_(other.status_), path_(std::move(other.path_)), handle_(other.handle_), parent_(other.parent_) {
    // Both descriptors now belong to this object; resetting them keeps the other's destructor from
    // releasing them too.
    other.handle_ = other.parent_ = -1;
    other.status_ = Status::Missing;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    // Without this test, self-assignment would close the descriptors it is about to keep.
    if (this != &other) {
        close();
        status_ = other.status_;
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        parent_ = other.parent_;
        other.handle_ = other.parent_ = -1;
        other.status_ = Status::Missing;
    }
    return *this;
}

HeldFolder::~HeldFolder() { close(); }

RemoveResult remove_tree_nofollow(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    if (target.filename().empty() && target.has_relative_path()) target = target.parent_path();  // "tree/"
    const std::filesystem::path name = target.filename();
    // A root ("C:\", "/") or a name that does not name an entry is never removed.
    if (name.empty() || name == "." || name == "..") return RemoveResult::Failed;
    HeldFolder parent = HeldFolder::open_reached(target.parent_path());
    // With no parent folder the entry cannot exist either, hence Gone.
    if (parent.status() == HeldFolder::Status::Missing) return RemoveResult::Gone;
    return parent.remove(name);
}

}  // namespace qv::platform
