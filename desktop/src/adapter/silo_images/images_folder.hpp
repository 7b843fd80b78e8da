#pragma once
// The images folder's writers and its tidying. Every writer of the folder (a download with its
// part file, the archive it names and loads, and the manifest cache) holds the folder's writer
// lock: a lock file in the folder, exclusive across the processes of the machine, taken after a
// mutex that keeps this process's own threads in turn. Whatever a writer finds half-written there
// was left by a writer that has gone.
//
//   auto writer = qv::silo_images::FolderWriter::take(images, FolderWriter::Threads::Wait);
//   if (!writer) return fail(writer.error());  // another process writes there, or no lock
//   remove_part_files(images, release.manifest);
//   ... download, verify, load ...
//   remove_superseded_archives(images, release.manifest);
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/records/expected.hpp"
#include "adapter/records/manifest_records.hpp"
#include "platform/system/file_lock.hpp"

namespace qv::silo_images {

// Starts with a dot, so no archive path of a manifest can name it.
inline constexpr std::string_view kWriterLockFile = ".writer.lock";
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

// Removes every unfinished download ("*.part") below the folder, but a file that `manifest` names.
// Only under the writer lock.
void remove_part_files(const std::filesystem::path& images_dir, const ImageManifest& manifest);
// Removes every archive below the folder that `manifest` does not name (names compared without
// regard to case, as Windows compares them); the folder's own files stay. Only under the writer
// lock.
void remove_superseded_archives(const std::filesystem::path& images_dir, const ImageManifest& manifest);

}  // namespace qv::silo_images
