#include "adapter/silo_images/images_folder.hpp"

#include <cerrno>
#include <iterator>
#include <vector>

#include "adapter/records/json_record.hpp"
#include "adapter/silo_images/environment.hpp"
#include "adapter/silo_images/image_host.hpp"
#include "adapter/silo_images/release.hpp"
#include "platform/system/fs.hpp"

namespace qv::silo_images {

namespace fs = std::filesystem;

namespace {

std::mutex& writer_threads() {
    static std::mutex mu;
    return mu;
}

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

fs::path below(const fs::path& images_dir, std::string_view file) { return images_dir / platform::utf8_path(file); }

fs::path part_of(const fs::path& images_dir, std::string_view file) {
    fs::path part = below(images_dir, file);
    part += platform::utf8_path(kPartSuffix);
    return part;
}

// The folders between the images folder and the archive path `file`, outermost first.
std::vector<fs::path> folders_of(const fs::path& images_dir, std::string_view file) {
    std::vector<fs::path> out;
    const fs::path rel = platform::utf8_path(file);
    fs::path at = images_dir;
    for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
        at /= *it;
        out.push_back(at);
    }
    return out;
}

// Nothing when every folder on the way to `file` is a real folder; else ENOENT for one that is
// missing, ENOTDIR for a link or something else in its place.
std::error_code folders_problem(const fs::path& images_dir, std::string_view file) {
    for (const auto& f : folders_of(images_dir, file)) {
        if (platform::is_dir_nofollow(f)) continue;
        return errno_code(platform::exists_nofollow(f) ? ENOTDIR : ENOENT);
    }
    return {};
}

// Whether `manifest` names the archive `file`, as the file system compares names.
bool names_file(const ImageManifest& manifest, std::string_view file) {
    for (const auto& f : manifest.files)
        if (platform::same_path_name(platform::utf8_path(f.file), platform::utf8_path(file))) return true;
    return false;
}

void remove_part(const fs::path& images_dir, std::string_view file) {
    if (!folders_problem(images_dir, file)) platform::remove_file(part_of(images_dir, file));
}

// Removes what `previous` named and `current` does not, and the part files of both; only names
// that a manifest gave, and never through a link.
void tidy(const fs::path& images_dir, const std::optional<ImageManifest>& previous, const ImageManifest& current) {
    for (const auto& f : current.files)
        if (check_archive_path(f.file)) remove_part(images_dir, f.file);
    if (!previous) return;
    for (const auto& f : previous->files) {
        if (!check_archive_path(f.file) || names_file(current, f.file) || folders_problem(images_dir, f.file)) continue;
        remove_part(images_dir, f.file);
        platform::remove_file(below(images_dir, f.file));  // never a folder
        // Its folders were made for it: they go when it leaves them empty.
        const auto folders = folders_of(images_dir, f.file);
        for (auto it = folders.rbegin(); it != folders.rend() && platform::remove_empty_dir(*it); ++it) {
        }
    }
}

Expected<void, std::string> write_cache(const fs::path& images_dir, std::string_view text) {
    const fs::path temp = images_dir / kManifestCacheTempFile;
    const fs::path target = images_dir / kManifestFile;
    auto failed = [&](const fs::path& what, const std::error_code& why) -> Expected<void, std::string> {
        return unexpected("could not write " + platform::path_text(what) + ": " + why.message());
    };
    // One name for every writer: they take turns under the folder's writer lock, and whatever
    // stands at it (a file left by a writer that was killed, or a planted link) goes first.
    std::error_code ec;
    auto out = platform::PlainFile::create_new(temp, ec);
    if (!out) return failed(temp, ec);
    if (!out->write(text, ec) || !out->close(ec)) {
        std::error_code ignored;
        out->close(ignored);  // before the removal, which an open handle would refuse on Windows
        platform::remove_file(temp);
        return failed(temp, ec);
    }
    if (!platform::replace_file(temp, target, ec)) {
        platform::remove_file(temp);
        return failed(target, ec);
    }
    return {};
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
    // Another process's writer is waited for a little, never without bound; a file planted at the
    // name (a FIFO, a link) fails at once.
    const auto wait = threads == Threads::Wait ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0);
    switch (w.file_.lock_within(lock_file, wait, ec)) {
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

std::optional<ImageManifest> read_manifest_cache(const fs::path& images_dir) {
    std::error_code ec;
    auto in = platform::PlainFile::open_existing(images_dir / kManifestFile, ec);
    if (!in) return std::nullopt;
    std::string text;
    std::vector<char> buf(64 << 10);
    for (;;) {
        const auto n = in->read(buf.data(), buf.size(), ec);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        // No manifest the image host may serve is larger.
        if (text.size() + *n > kMaxManifestBytes) return std::nullopt;
        text.append(buf.data(), *n);
    }
    auto manifest = read_json_document<ImageManifest>(text);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

Expected<void, std::string> cache_verified_manifest(const fs::path& images_dir, const ImageManifest& manifest,
                                                    std::string_view text) {
    std::error_code ec;
    fs::create_directories(images_dir, ec);
    // Superseded archives go before the cache forgets them, so that none is left behind for good
    // when the process ends in between, and so that a full disk gets their space back.
    tidy(images_dir, read_manifest_cache(images_dir), manifest);
    return write_cache(images_dir, text);
}

std::optional<std::string> make_archive_folders(const fs::path& images_dir, std::string_view file) {
    for (const auto& f : folders_of(images_dir, file)) {
        std::error_code ec;
        if (!platform::exists_nofollow(f)) fs::create_directory(f, ec);
        if (platform::is_dir_nofollow(f)) continue;
        if (platform::is_link_nofollow(f)) return platform::path_text(f) + " is a link";
        if (!platform::exists_nofollow(f)) return platform::path_text(f) + " could not be made: " + ec.message();
        return platform::path_text(f) + " is not a folder";
    }
    return std::nullopt;
}

Expected<platform::PlainFile, std::error_code> open_plain_archive(const fs::path& images_dir, std::string_view file) {
    if (auto problem = folders_problem(images_dir, file)) return unexpected(problem);
    std::error_code ec;
    auto in = platform::PlainFile::open_existing(below(images_dir, file), ec);
    if (!in) return unexpected(ec);
    return std::move(*in);
}

std::string not_plain_text(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) return "nothing is at its name";
    if (error == std::errc::too_many_symbolic_link_levels) return "a link stands at its name";
    if (error == std::errc::not_a_directory) return "a folder on its path is a link or no folder";
    if (error == std::errc::too_many_links) return "the file there has another name too";
    if (error == std::errc::is_a_directory) return "a folder stands at its name";
    if (error == std::errc::invalid_argument) return "something other than a file stands at its name";
    return error.message();
}

}  // namespace qv::silo_images
