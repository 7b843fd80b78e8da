#include "adapter/silo_images/images_folder.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "adapter/silo_images/environment.hpp"
#include "adapter/silo_images/image_host.hpp"
#include "platform/system/fs.hpp"

namespace qv::silo_images {

namespace fs = std::filesystem;

namespace {

std::mutex& writer_threads() {
    static std::mutex mu;
    return mu;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Regular files below `dir` (links neither followed nor listed), as paths relative to it, and the
// folders below it, deepest last.
struct Listing {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
};

Listing list(const fs::path& dir) {
    Listing out;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(st)) out.files.push_back(it->path().lexically_relative(dir));
        else if (fs::is_directory(st)) out.folders.push_back(it->path());
    }
    return out;
}

// The files the manifest names, in lower case.
std::set<std::string> named_files(const ImageManifest& manifest) {
    std::set<std::string> named;
    for (const auto& f : manifest.files) named.insert(lower(f.file));
    return named;
}

void remove_empty_folders(const std::vector<fs::path>& folders) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) platform::remove_empty_dir(*it);
}

}  // namespace

Expected<FolderWriter, std::string> FolderWriter::take(const fs::path& images_dir, Threads threads) {
    FolderWriter w;
    w.threads_ = std::unique_lock(writer_threads(), std::defer_lock);
    const std::string busy =
        std::string(kFolderBusyPrefix) + platform::path_text(images_dir) + std::string(kFolderBusySuffix);
    if (threads == Threads::Wait) w.threads_.lock();
    else if (!w.threads_.try_lock()) return unexpected(busy);
    std::error_code ec;
    fs::create_directories(images_dir, ec);
    const fs::path lock_file = images_dir / kWriterLockFile;
    switch (w.file_.try_lock(lock_file, ec)) {
        case platform::LockResult::Taken: return w;
        case platform::LockResult::Busy: return unexpected(busy);
        case platform::LockResult::Failed: break;
    }
    return unexpected("could not lock the images folder: " + platform::path_text(lock_file) + ": " + ec.message());
}

std::optional<std::uint64_t> available_space(const fs::path& dir) {
    std::error_code ec;
    const auto info = fs::space(dir, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(info.available);
}

void remove_part_files(const fs::path& images_dir, const ImageManifest& manifest) {
    const auto named = named_files(manifest);
    const Listing found = list(images_dir);
    for (const auto& f : found.files) {
        const std::string rel = lower(f.generic_string());
        if (rel.ends_with(".part") && !named.count(rel)) platform::remove_file(images_dir / f);
    }
}

void remove_superseded_archives(const fs::path& images_dir, const ImageManifest& manifest) {
    const auto named = named_files(manifest);
    const Listing found = list(images_dir);
    for (const auto& f : found.files) {
        const std::string rel = f.generic_string();
        // The manifest cache, the lock file, unfinished downloads and the cache's temporary file
        // are no archive paths.
        if (!check_archive_path(rel) || named.count(lower(rel))) continue;
        platform::remove_file(images_dir / f);
    }
    remove_empty_folders(found.folders);
}

}  // namespace qv::silo_images
