#pragma once
// The images folder's writers and what they keep there. Every writer of the folder (a download with
// its part file, the archive it names and loads, and the manifest cache) holds the folder's writer
// lock: a lock file in the folder, exclusive across the processes of the machine, taken after a
// mutex that keeps this process's own threads in turn. Whatever a writer finds half-written there
// was left by a writer that has gone.
//
// The folder may hold files of others (and be reached through a link): only what this program
// wrote is ever removed, as the cached manifest tells it once SHA256SUMS beside it carries a good
// signature again, and nothing below the folder is reached through a link. The folder is judged as
// its path names it (platform/system/own_folder.hpp) before anything is made in it or on the way to
// it, then held open, and every name below it is taken one component at a time relative to a held
// folder, so that no folder swapped for a link meanwhile redirects a removal, a write or a rename.
// What the program makes there is owner-only; the mode of a folder that was there is left alone.
//
//   auto writer = qv::silo_images::FolderWriter::take(images, FolderWriter::Threads::Wait);
//   if (!writer) return fail(writer.error());  // another account could change it (and how to mend
//                                              // that), another process writes there, or no lock
//   if (auto cached = cache_verified_manifest(writer->folder(), release, key, now); !cached)
//       report(cached.error());                // the folder was tidied all the same
//   auto folder = make_archive_folders(writer->folder(), entry.file);
//   ... download into folder->leaf(), verify, open the archive there again and hash it before the load ...
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapter/records/expected.hpp"
#include "adapter/records/manifest_records.hpp"
#include "adapter/silo_images/release.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/held_folder.hpp"
#include "platform/system/plain_file.hpp"

namespace qv::silo_images {

// Starts with a dot, so no archive path of a manifest can name it.
inline constexpr std::string_view kWriterLockFile = ".writer.lock";
inline constexpr std::string_view kManifestCacheTempFile = "manifest.json.tmp";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kFolderBusyPrefix = "another download is writing to the images folder ";
inline constexpr std::string_view kFolderBusySuffix = "; try again when it has ended";
inline constexpr std::string_view kCouldNotLock = "could not lock the images folder: ";
inline constexpr std::string_view kFolderNotUsedPrefix = "the images folder ";
inline constexpr std::string_view kFolderNotUsedInfix = " is not used: ";

class FolderWriter {
public:
    // Whether to wait for another thread of this process that writes the folder (a download waits
    // for the short manifest cache write; the manifest fetch skips its cache write instead).
    enum class Threads { Wait, DontWait };

    // The lock, or why not: the folder is not the user's own (open_images_folder says how), it is
    // busy in another process, or the lock file is unusable. The folder is judged first, so that
    // nothing is made in one that is refused. With DontWait, a thread of this process holding it
    // counts as busy. Anything but a file of the user's at the lock's name (a link, a FIFO, another
    // account's file) is named for the user to remove, and left as it is.
    static Expected<FolderWriter, std::string> take(const std::filesystem::path& images_dir, Threads threads);

    FolderWriter(FolderWriter&&) noexcept = default;
    FolderWriter& operator=(FolderWriter&&) = delete;

    // The folder as it was judged and is held, in which the lock was taken: what the writer does
    // goes there, whatever stands at the folder's path meanwhile.
    const platform::HeldFolder& folder() const { return folder_; }

private:
    FolderWriter() = default;
    std::unique_lock<std::mutex> threads_;
    platform::HeldFolder folder_;
    platform::FileLock file_;
};

// The images folder, held when it is the user's own as its path names it, made owner-only (with the
// folders missing above it) only where the path up to there is. Why not: what is wrong (another
// account's folder, one that others may write, a link where others may change it, a folder on the
// way that cannot be looked at) and what mends it.
Expected<platform::HeldFolder, std::string> open_images_folder(const std::filesystem::path& images_dir);

// The manifest that the cache holds, the last one this program verified here, when it holds
// still: SHA256SUMS and SHA256SUMS.asc beside it verify with `key` at `now_unix` and list its bytes.
// Nothing otherwise.
std::optional<ImageManifest> read_manifest_cache(const platform::HeldFolder& images, const SigningKey& key,
                                                 std::uint64_t now_unix);

// Makes the verified `release` the folder's cached manifest (manifest.json, SHA256SUMS and
// SHA256SUMS.asc). First goes what the manifest cached until now names and the release does not,
// when that cache verifies with `key`: those archives, with the folders that held nothing else;
// and the unfinished downloads ("<archive>.part") of the archives that either names. Nothing else in
// the folder is touched. The failure says why the cache could not be written; the folder is tidied
// all the same. Only under the writer lock.
Expected<void, std::string> cache_verified_manifest(const platform::HeldFolder& images, const Release& release,
                                                    const SigningKey& key, std::uint64_t now_unix);

// The folders from the images folder down to an archive's, each held.
class ArchiveFolder {
public:
    explicit ArchiveFolder(const platform::HeldFolder& images) : images_(&images) {}
    ArchiveFolder(ArchiveFolder&&) noexcept = default;
    // The folder that holds the archive.
    const platform::HeldFolder& leaf() const { return below_.empty() ? *images_ : below_.back(); }
    std::vector<platform::HeldFolder>& below() { return below_; }

private:
    const platform::HeldFolder* images_;
    std::vector<platform::HeldFolder> below_;
};

// The archive path's last component, its file name, and that of its unfinished download.
std::filesystem::path archive_name(std::string_view file);
std::filesystem::path part_name(std::string_view file);

// Makes the folders of the archive path `file` below the images folder where they are missing
// (owner-only) and holds them. Why not, when one of them is a link, no folder, or one that another
// account can change (left as it is).
Expected<ArchiveFolder, std::string> make_archive_folders(const platform::HeldFolder& images, std::string_view file);

// Why PlainFile::open_existing refused an archive, in a few words ("a link stands at its name").
std::string not_plain_text(const std::error_code& error);

}  // namespace qv::silo_images
