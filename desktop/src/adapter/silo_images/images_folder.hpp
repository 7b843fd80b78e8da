#pragma once
// The images folder's writers and what they keep there. Every writer of the folder (a download with
// its part file, the archive it names and loads, and the manifest cache) holds the folder's writer
// lock: a lock file in the folder, exclusive across the processes of the machine, taken after a
// mutex that keeps this process's own threads in turn. Whatever a writer finds half-written there
// was left by a writer that has gone.
//
// The folder may hold files of others (and be a link to a folder elsewhere): only what this program
// wrote is ever removed, as the cached manifest tells it, and nothing below the folder is reached
// through a link.
//
//   auto writer = qv::silo_images::FolderWriter::take(images, FolderWriter::Threads::Wait);
//   if (!writer) return fail(writer.error());  // another process writes there, or no lock
//   if (auto cached = cache_verified_manifest(images, release.manifest, release.manifest_text); !cached)
//       report(cached.error());                // the folder was tidied all the same
//   if (auto bad = make_archive_folders(images, entry.file)) return fail(*bad);
//   ... download, verify; open_plain_archive(images, entry.file) again before the load ...
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "adapter/records/expected.hpp"
#include "adapter/records/manifest_records.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/plain_file.hpp"

namespace qv::silo_images {

// Starts with a dot, so no archive path of a manifest can name it.
inline constexpr std::string_view kWriterLockFile = ".writer.lock";
inline constexpr std::string_view kManifestCacheTempFile = "manifest.json.tmp";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kFolderBusyPrefix = "another download is writing to the images folder ";
inline constexpr std::string_view kFolderBusySuffix = "; try again when it has ended";

class FolderWriter {
public:
    // Whether to wait for another thread of this process that writes the folder (a download waits
    // for the short manifest cache write; the manifest fetch skips its cache write instead).
    enum class Threads { Wait, DontWait };

    // The lock, or why not: the folder busy in another process, or the lock file unusable. With
    // DontWait, a thread of this process holding it counts as busy.
    static Expected<FolderWriter, std::string> take(const std::filesystem::path& images_dir, Threads threads);

    FolderWriter(FolderWriter&&) noexcept = default;
    FolderWriter& operator=(FolderWriter&&) = delete;

private:
    FolderWriter() = default;
    std::unique_lock<std::mutex> threads_;
    platform::FileLock file_;
};

// The manifest that the cache holds, the last one this program verified here; nothing when there
// is none or it does not read.
std::optional<ImageManifest> read_manifest_cache(const std::filesystem::path& images_dir);

// Makes `manifest` (verified, `text` its bytes) the folder's cached manifest. First goes what the
// manifest cached until now names and `manifest` does not: those archives, with the folders that
// held nothing else; and the unfinished downloads ("<archive>.part") of the archives that either
// names. Nothing else in the folder is touched. The failure says why the cache could not be
// written; the folder is tidied all the same. Only under the writer lock.
Expected<void, std::string> cache_verified_manifest(const std::filesystem::path& images_dir,
                                                    const ImageManifest& manifest, std::string_view text);

// Makes the folders of the archive path `file` below the images folder where they are missing.
// Why not, when one of them is a link or no folder.
std::optional<std::string> make_archive_folders(const std::filesystem::path& images_dir, std::string_view file);

// The archive at the path `file`, open for reading, when it is a plain file inside the images
// folder: a regular file with no other name, with only real folders between it and the images
// folder. Otherwise the reason, as PlainFile::open_existing gives it, or ENOTDIR when a folder on
// its path is a link or no folder.
Expected<platform::PlainFile, std::error_code> open_plain_archive(const std::filesystem::path& images_dir,
                                                                  std::string_view file);
// The reason of open_plain_archive in a few words ("a link stands at its name").
std::string not_plain_text(const std::error_code& error);

}  // namespace qv::silo_images
