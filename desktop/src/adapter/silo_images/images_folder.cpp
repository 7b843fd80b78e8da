#include "adapter/silo_images/images_folder.hpp"

#include <vector>

#include "adapter/records/json_record.hpp"
#include "adapter/silo_images/environment.hpp"
#include "adapter/silo_images/image_host.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"

namespace qv::silo_images {

namespace fs = std::filesystem;

namespace {

std::mutex& writer_threads() {
    static std::mutex mu;
    return mu;
}

std::string at_text(const platform::HeldFolder& dir, const fs::path& name) { return platform::path_text(dir.path() / name); }

// The components of an archive path (check_archive_path has made sure that they are plain names).
std::vector<fs::path> components(std::string_view file) {
    std::vector<fs::path> out;
    for (std::size_t start = 0;;) {
        const auto slash = file.find('/', start);
        out.push_back(platform::utf8_path(file.substr(start, slash == std::string_view::npos ? slash : slash - start)));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

// The folders of `file` as they stand, never through a link; nothing when one is missing or is
// no real folder.
std::optional<ArchiveFolder> existing_folders(const platform::HeldFolder& images, std::string_view file) {
    ArchiveFolder folder(images);
    const auto parts = components(file);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto sub = folder.leaf().open_folder(parts[i]);
        if (!sub.held()) return std::nullopt;
        folder.below().push_back(std::move(sub));
    }
    return folder;
}

// Whether `manifest` names the archive `file`, as the file system compares names.
bool names_file(const ImageManifest& manifest, std::string_view file) {
    for (const auto& f : manifest.files)
        if (platform::same_path_name(platform::utf8_path(f.file), platform::utf8_path(file))) return true;
    return false;
}

void remove_part(const platform::HeldFolder& images, std::string_view file) {
    if (auto folder = existing_folders(images, file)) folder->leaf().remove_file(part_name(file));
}

// Removes what `previous` named and `current` does not, and the part files of both; only names
// that a verified manifest gave, each relative to the folder held above it, never through a link.
void tidy(const platform::HeldFolder& images, const std::optional<ImageManifest>& previous,
          const ImageManifest& current) {
    for (const auto& f : current.files)
        if (check_archive_path(f.file)) remove_part(images, f.file);
    if (!previous) return;
    for (const auto& f : previous->files) {
        if (!check_archive_path(f.file) || names_file(current, f.file)) continue;
        auto folder = existing_folders(images, f.file);
        if (!folder) continue;
        folder->leaf().remove_file(part_name(f.file));
        folder->leaf().remove_file(archive_name(f.file));  // never a folder
        // Its folders were made for it: they go when it leaves them empty.
        auto& below = folder->below();
        while (!below.empty() && below.back().remove_self() == platform::RemoveResult::Removed) below.pop_back();
    }
}

// Reads the file `name` of the folder whole, when it is a plain file of at most `limit` bytes.
std::optional<std::string> read_plain(const platform::HeldFolder& dir, const fs::path& name, std::size_t limit) {
    std::error_code ec;
    auto in = platform::PlainFile::open_existing(dir, name, ec);
    if (!in) return std::nullopt;
    std::string text;
    std::vector<char> buf(64 << 10);
    for (;;) {
        const auto n = in->read(buf.data(), buf.size(), ec);
        if (!n) return std::nullopt;
        if (*n == 0) return text;
        if (text.size() + *n > limit) return std::nullopt;
        text.append(buf.data(), *n);
    }
}

// Writes `text` to the file `name` of the folder through "<name>.tmp". One temporary name for
// every writer: they take turns under the folder's writer lock, and whatever stands at it (a file
// left by a writer that was killed, or a planted link) goes first.
Expected<void, std::string> write_whole(const platform::HeldFolder& dir, std::string_view name, std::string_view text) {
    const fs::path target = platform::utf8_path(name);
    fs::path temp = target;
    temp += ".tmp";
    auto failed = [&](const fs::path& what, const std::error_code& why) -> Expected<void, std::string> {
        return unexpected("could not write " + at_text(dir, what) + ": " + why.message());
    };
    std::error_code ec;
    auto out = platform::PlainFile::create_new(dir, temp, ec);
    if (!out) return failed(temp, ec);
    if (!out->write(text, ec) || !out->close(ec)) {
        std::error_code ignored;
        out->close(ignored);  // before the removal, which an open handle would refuse on Windows
        dir.remove_file(temp);
        return failed(temp, ec);
    }
    if (!platform::rename_in(dir, temp, target, ec)) {
        dir.remove_file(temp);
        return failed(target, ec);
    }
    return {};
}

}  // namespace

fs::path archive_name(std::string_view file) { return components(file).back(); }

fs::path part_name(std::string_view file) {
    fs::path part = archive_name(file);
    part += platform::utf8_path(kPartSuffix);
    return part;
}

namespace {
std::string not_used(const fs::path& images_dir, const std::string& refusal) {
    return std::string(kFolderNotUsedPrefix) + platform::path_text(images_dir) + std::string(kFolderNotUsedInfix) + refusal;
}
}  // namespace

Expected<FolderWriter, std::string> FolderWriter::take(const fs::path& images_dir, Threads threads) {
    FolderWriter w;
    w.threads_ = std::unique_lock(writer_threads(), std::defer_lock);
    const std::string busy =
        std::string(kFolderBusyPrefix) + platform::path_text(images_dir) + std::string(kFolderBusySuffix);
    if (threads == Threads::Wait) w.threads_.lock();
    else if (!w.threads_.try_lock()) return unexpected(busy);
    // Judged before the lock file, or anything, is made there, and held: the lock and every write go
    // to the very folder that was judged.
    auto held = open_images_folder(images_dir);
    if (!held) return unexpected(std::move(held.error()));
    w.folder_ = std::move(*held);
    const fs::path lock_file = platform::utf8_path(kWriterLockFile);
    // Another process's writer is waited for a little, never without bound. Anything planted at the
    // name is named rather than removed: while one process removed it and made its own, another
    // could lock the one it had opened before, and both would write.
    const auto wait = threads == Threads::Wait ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0);
    std::error_code ec;
    switch (w.file_.lock_within(w.folder_, lock_file, wait, ec)) {
        case platform::LockResult::Taken: return w;
        case platform::LockResult::Busy: return unexpected(busy);
        case platform::LockResult::Failed: break;
    }
    if (auto foreign = platform::foreign_file(w.folder_, lock_file)) return unexpected(std::string(kCouldNotLock) + *foreign);
    return unexpected(std::string(kCouldNotLock) + platform::path_text(images_dir / lock_file) + ": " + ec.message());
}

std::optional<std::uint64_t> available_space(const fs::path& dir) {
    std::error_code ec;
    const auto info = fs::space(dir, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(info.available);
}

Expected<platform::HeldFolder, std::string> open_images_folder(const fs::path& images_dir) {
    auto own = platform::open_own_folder(images_dir, platform::Missing::Make);
    if (!own.folder.held()) return unexpected(not_used(images_dir, own.refusal));
    return std::move(own.folder);
}

std::optional<ImageManifest> read_manifest_cache(const platform::HeldFolder& images, const SigningKey& key,
                                                 std::uint64_t now_unix) {
    auto manifest = read_plain(images, platform::utf8_path(kManifestFile), kMaxManifestBytes);
    auto sums = read_plain(images, platform::utf8_path(kChecksumsFile), kMaxChecksumsBytes);
    auto signature = read_plain(images, platform::utf8_path(kSignatureFile), kMaxSignatureBytes);
    if (!manifest || !sums || !signature) return std::nullopt;
    auto release = verify_release(key, now_unix, std::move(*sums), std::move(*signature), std::move(*manifest));
    if (!release) return std::nullopt;
    return std::move(release->manifest);
}

Expected<void, std::string> cache_verified_manifest(const platform::HeldFolder& images, const Release& release,
                                                    const SigningKey& key, std::uint64_t now_unix) {
    // Superseded archives go before the cache forgets them, so that none is left behind for good
    // when the process ends in between, and so that a full disk gets their space back.
    tidy(images, read_manifest_cache(images, key, now_unix), release.manifest);
    // The manifest first: a cache cut short by a failure in between no longer verifies, and so
    // steers no removal, until a later one is written whole.
    if (auto w = write_whole(images, kManifestFile, release.manifest_text); !w) return w;
    if (auto w = write_whole(images, kChecksumsFile, release.checksums_text); !w) return w;
    return write_whole(images, kSignatureFile, release.signature_text);
}

Expected<ArchiveFolder, std::string> make_archive_folders(const platform::HeldFolder& images, std::string_view file) {
    ArchiveFolder folder(images);
    const auto parts = components(file);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string at = at_text(folder.leaf(), parts[i]);
        std::error_code ec;
        auto sub = platform::make_private_folder(folder.leaf(), parts[i], ec);
        if (!sub.held()) {
            if (ec == std::errc::too_many_symbolic_link_levels) return unexpected(at + " is a link");
            if (ec == std::errc::not_a_directory) return unexpected(at + " is not a folder");
            return unexpected(at + " could not be made: " + ec.message());
        }
        if (auto why = platform::not_own_folder(sub)) return unexpected(*why);
        folder.below().push_back(std::move(sub));
    }
    return folder;
}

std::string not_plain_text(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) return "nothing is at its name";
    if (error == std::errc::too_many_symbolic_link_levels) return "a link stands at its name";
    if (error == std::errc::not_a_directory) return "a folder on its path is a link or no folder";
    if (error == std::errc::too_many_links) return "the file there has another name too";
    if (error == std::errc::is_a_directory) return "a folder stands at its name";
    if (error == std::errc::invalid_argument) return "something other than a file stands at its name";
    if (error == std::errc::operation_not_permitted) return "the file there may be written by other accounts";
    return error.message();
}

}  // namespace qv::silo_images
