#pragma once
// Files in a folder that others may write into too, where a link or a second name planted at a
// file's name would carry what is written, or what is read, to another file. A file is made new
// and owner-only (what stood at its name goes first, and the creation is exclusive and never
// follows a link), and an existing one is opened only when it is a plain file with no other name.
// Inside a held folder (held_folder.hpp) every name is a single component taken relative to the
// folder's handle, so that no folder swapped for a link on the way can redirect it.
//
//   std::error_code error;
//   auto out = qv::platform::PlainFile::create_new(dir / "a.part", error);
//   if (!out || !out->write(bytes, error) || !out->close(error)) fail(error.message());
//   auto in = qv::platform::PlainFile::open_existing(dir / "a", error);  // ELOOP: a link stands there
//   auto held = qv::platform::HeldFolder::open_reached(dir);
//   auto sub = qv::platform::make_private_folder(held, "agents", error);  // never through a link
//   auto part = qv::platform::PlainFile::create_new(sub, "a.part", error);
//   qv::platform::rename_in(sub, "a.part", "a", error);
//
// POSIX: unlink, then open with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600; an existing file is
// opened with O_NOFOLLOW and checked through its descriptor. Windows: the name is removed, then
// made with CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT and a protected list granting the user alone;
// an existing file is opened without following a reparse point, sharing only reading (nobody can
// write, rename or remove it while it is open), and checked through its handle.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/system/held_folder.hpp"

namespace qv::platform {

class PlainFile {
public:
    // A new, empty file at `path`, open for writing. Whatever stood at the name is removed first
    // (a file, a link, another name of a file elsewhere: the name goes, never what it reaches); a
    // name taken again between the two steps fails with EEXIST instead of being written through,
    // and a folder there with EISDIR.
    static std::optional<PlainFile> create_new(const std::filesystem::path& path, std::error_code& error);
    // The file at `path`, open for reading, when it is a regular file that has no other name.
    // Otherwise: ENOENT when nothing is there, ELOOP for a link (on Windows any reparse point),
    // EMLINK for a file with another name too, EISDIR for a folder, EINVAL for anything else.
    // EPERM for a file of another account (on Windows one that is neither the user's nor the
    // system's); POSIX also refuses, with EPERM, one that others may write.
    static std::optional<PlainFile> open_existing(const std::filesystem::path& path, std::error_code& error);
    // The same two for the single name `name` inside the held folder `dir`.
    static std::optional<PlainFile> create_new(const HeldFolder& dir, const std::filesystem::path& name,
                                               std::error_code& error);
    static std::optional<PlainFile> open_existing(const HeldFolder& dir, const std::filesystem::path& name,
                                                  std::error_code& error);
    // The same for a small file that saves replace whole, by a rename over it, while others read it:
    // on Windows the open shares delete access, so that a save's POSIX rename replaces the file while
    // it is read (what is read stays the file as it was opened), and is tried again for a moment
    // while a save's rename holds the name. Where the file system knows only the classic rename, an
    // open file holds every save up until it is closed (rename_in). POSIX: open_existing.
    static std::optional<PlainFile> open_replaceable(const HeldFolder& dir, const std::filesystem::path& name,
                                                     std::error_code& error);

    PlainFile(PlainFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    PlainFile& operator=(PlainFile&&) = delete;
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;
    ~PlainFile();

    // Writes all of `bytes`; false with the system's reason (ENOSPC for a full disk).
    bool write(std::string_view bytes, std::error_code& error);
    // Up to `size` bytes into `buffer`: how many (0 at the end), or nothing on failure.
    std::optional<std::size_t> read(char* buffer, std::size_t size, std::error_code& error);
    // Puts what was written on the disk, before a rename makes it the file that readers find: a
    // power failure then cannot leave an empty file where the old one stood.
    bool sync(std::error_code& error);
    // Closes the file; false with the reason when the system reports that it could not keep what
    // was written.
    bool close(std::error_code& error);

private:
    static constexpr std::intptr_t kNone = -1;
    explicit PlainFile(std::intptr_t handle) : handle_(handle) {}
#ifndef _WIN32
    static std::optional<PlainFile> create_at(std::intptr_t dirfd, const char* name, std::error_code& error);
    static std::optional<PlainFile> open_at(std::intptr_t dirfd, const char* name, std::error_code& error);
#else
    // The file opened for reading at `name` in `dir`, kept only when it is a plain file of the user's;
    // a `replaceable` one may have lost its name to a save's rename since it was opened.
    static std::optional<PlainFile> read_only(std::intptr_t handle, const HeldFolder& dir, const std::filesystem::path& name,
                                              bool replaceable, std::error_code& error);
#endif
    std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
};

// The folder `name` inside `dir`, made owner-only (mode 0700; on Windows a protected list granting
// the user alone) when it is missing, and held; never through a link. Otherwise nothing held, with
// ELOOP for a link at the name, ENOTDIR for something else than a folder, or the system's reason.
HeldFolder make_private_folder(const HeldFolder& dir, const std::filesystem::path& name, std::error_code& error);
// Moves the file `from` over `to` (replacing a file there), both single names inside `dir`; `to`
// names the old file or the new one throughout, never nothing. On Windows the POSIX rename, which
// replaces a file that readers hold open (sharing delete access), and where the file system refuses
// it the classic one, which waits about half a second for the last handle to the old file to close
// and then fails.
bool rename_in(const HeldFolder& dir, const std::filesystem::path& from, const std::filesystem::path& to,
               std::error_code& error);

}  // namespace qv::platform
