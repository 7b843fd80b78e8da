// The images folder against other accounts and against a folder swapped while the program works in
// it: what the program makes is owner-only whatever the umask, a folder on the way that others can
// change is refused, the bytes handed to LoadImage are the verified ones, and no exchange of a
// folder with a link carries a removal or a write outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "image_world.hpp"

namespace qv::silo_images::testing {
namespace {

constexpr const char* kArchive = peers::kPiArchive;
using ImagesFolder = ImageWorld;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The release with its one archive at `file` instead, listed and signed again.
peers::ReleaseFiles moved_to(const peers::ReleaseFiles& release, const std::string& file) {
    const std::string bytes = release.archives.begin()->second;
    json m = json::parse(release.manifest);
    m["files"][0]["file"] = file;
    peers::ReleaseFiles r = release;
    r.manifest = m.dump(2) + "\n";
    r.archives = {{file, bytes}};
    r.checksums = peers::checksum_lines({{"manifest.json", r.manifest}, {file, bytes}});
    r.signature = ImageWorld::gpg().sign(r.checksums, "signer@test", kSigned);
    return r;
}

struct UmaskScope {
    explicit UmaskScope(mode_t m) : before(::umask(m)) {}
    ~UmaskScope() { ::umask(before); }
    mode_t before;
};

// Under a umask that lets the group write, the images folder, its sub-folder, the growing part file
// and everything the download leaves are the user's alone.
TEST_F(ImagesFolder, WhatTheProgramMakesIsOwnerOnlyWhateverTheUmask) {
    const std::string nested = std::string("agents/") + kArchive;
    serve("nested", moved_to(good_release(), nested));
    for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const UmaskScope scope(mask);
        auto s = scene("nested");
        unsigned part_mode = 0;
        s->page.on_event = [&](const json& e) {
            if (e.value("received", 0) == 262144) part_mode = mode_of(s->images / (nested + ".part"));
        };
        ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
        s->run_threads();
        EXPECT_EQ(s->page.last_error(), "");
        EXPECT_EQ(part_mode, 0600u);
        EXPECT_EQ(mode_of(s->images), 0700u);
        EXPECT_EQ(mode_of(s->images / "agents"), 0700u);
        EXPECT_EQ(mode_of(s->images / nested), 0600u);
        for (const auto& f : kCacheFiles) EXPECT_EQ(mode_of(s->images / f), 0600u) << f;
    }
}

// Everything below `dir` with its mode and bytes, links not followed, `dir` itself included.
std::map<std::string, std::string> state_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        std::string what = std::to_string(st.st_mode & 07777) + " uid " + std::to_string(st.st_uid) + " ";
        if (S_ISLNK(st.st_mode)) what += "-> " + fs::read_symlink(p).string();
        else if (S_ISDIR(st.st_mode)) what += "/";
        else what += ImageWorld::read(p);
        out[p.lexically_relative(dir.parent_path()).string()] = what;
    };
    add(dir);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) add(it->path());
    return out;
}

// The images folder is judged as its path names it, from the root down, before anything is made:
// a folder on the way that others may write is refused unless it is sticky (as /tmp), and so is an
// images folder of another account's or one that the group may write (its mode is left alone); a
// link is followed only where the folder holding it is the user's alone, or, in a sticky one, when
// the link is the user's. A refused run changes nothing: no folder, no lock file, no mode, no cache
// in a folder that a link reaches. Each text says what lets others in and what mends it.
TEST_F(ImagesFolder, AFolderThatOthersCanChangeIsNotUsed) {
    serve("good", good_release());
    struct Case {
        const char* name;
        std::function<void(const fs::path& above, const fs::path& mine)> arrange;
        std::string error;     // "<images>", "<above>" and "<mine>" stand for the folders; empty for a load
        bool needs_root = false;
        bool into_mine = false;  // the load goes through a link into <mine>
    };
    auto images_link = [](const fs::path& above, const fs::path& mine) {
        fs::create_directory_symlink(mine, above / "images");
    };
    const Case cases[] = {
        {"the folder above may be written by all", [](const fs::path& a, const fs::path&) { ::chmod(a.c_str(), 0777); },
         "the images folder <images> is not used: the group and other accounts may write to <above>; run chmod go-w <above>"},
        {"the folder above may be written by the group",
         [](const fs::path& a, const fs::path&) { ::chmod(a.c_str(), 0775); },
         "the images folder <images> is not used: the group may write to <above>; run chmod g-w <above>"},
        {"the folder above is sticky and may be written by all",
         [](const fs::path& a, const fs::path&) { ::chmod(a.c_str(), 01777); }, ""},
        {"the images folder, made under umask 002, may be written by the group",
         [](const fs::path& a, const fs::path&) {
             fs::create_directories(a / "images");
             ::chmod((a / "images").c_str(), 0775);
         },
         "the images folder <images> is not used: the group may write to <images>; run chmod g-w <images>"},
        {"the images folder belongs to another account",
         [](const fs::path& a, const fs::path&) {
             fs::create_directories(a / "images");
             ASSERT_EQ(::chown((a / "images").c_str(), 4242, 4242), 0);
         },
         "the images folder <images> is not used: <images> belongs to another account (uid 4242); choose a folder of "
         "your own, or as root run chown <me> <images>",
         true},
        {"the folder above belongs to another account",
         [](const fs::path& a, const fs::path&) { ASSERT_EQ(::chown(a.c_str(), 4242, 4242), 0); },
         "the images folder <images> is not used: <above> belongs to another account (uid 4242); choose a folder of "
         "your own, or as root run chown <me> <above>",
         true},
        {"a folder on the way that may be passed but not listed, below one that all may write",
         [](const fs::path& a, const fs::path&) {
             ::chmod(a.c_str(), 0777);
             fs::create_directories(a / "passed");
             ::chmod((a / "passed").c_str(), 0711);
         },
         "the images folder <images> is not used: the group and other accounts may write to <above>; run chmod go-w "
         "<above>"},
        {"a link to a folder of the user's, in a folder that all may write",
         [&](const fs::path& a, const fs::path& m) {
             images_link(a, m);
             ::chmod(a.c_str(), 0777);
         },
         "the images folder <images> is not used: the link <images> is not followed, as the folder that holds it may be "
         "changed by other accounts: the group and other accounts may write to <above>; remove the link, or run chmod "
         "go-w <above>"},
        {"a link of another account's to a folder of the user's, in a sticky folder",
         [&](const fs::path& a, const fs::path& m) {
             images_link(a, m);
             ::chmod(a.c_str(), 01777);
             ASSERT_EQ(::lchown((a / "images").c_str(), 4242, 4242), 0);
         },
         "the images folder <images> is not used: the link <images> is not followed, as it belongs to another account "
         "(uid 4242) and lies in <above>, to which others may add entries; remove the link as root",
         true},
        {"a link of the user's in a sticky folder",
         [&](const fs::path& a, const fs::path& m) {
             images_link(a, m);
             ::chmod(a.c_str(), 01777);
         },
         "", false, true},
        {"a link in a folder of the user's alone", images_link, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
        auto s = scene("good");
        const fs::path above = s->images.parent_path() / ("above-" + s->images.filename().string());
        // A folder of the user's with files of its own at the cache's names, which a link may reach.
        const fs::path mine = s->images.parent_path() / ("mine-" + s->images.filename().string());
        fs::create_directories(above);
        fs::create_directories(mine);
        ::chmod(mine.c_str(), 0700);
        for (const auto& f : kCacheFiles) std::ofstream(mine / f) << "the user's own " << f;
        s->images = above / "images";
        c.arrange(above, mine);
        const auto before = state_of(above), mine_before = state_of(mine);
        ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
        s->run_threads();
        std::string error = c.error;
        const std::pair<const char*, std::string> names[] = {
            {"<images>", s->images.string()}, {"<above>", above.string()}, {"<me>", std::to_string(::geteuid())}};
        for (const auto& [tag, value] : names)
            for (auto at = error.find(tag); at != std::string::npos; at = error.find(tag)) error.replace(at, std::strlen(tag), value);
        EXPECT_EQ(s->page.last_error(), error);
        const fs::path loaded_into = c.into_mine ? mine : s->images;
        if (error.empty()) {
            EXPECT_EQ(s->page.tokens(), (std::vector<std::string>{"download", "bytes", "verify", "load", "done"}));
            EXPECT_EQ(mode_of(loaded_into), 0700u);
            EXPECT_TRUE(fs::exists(loaded_into / kArchive));
        } else {
            EXPECT_EQ(s->page.tokens(), std::vector<std::string>{"fail:download"});
            EXPECT_EQ(s->count("LoadImage"), 0u);
            EXPECT_EQ(state_of(above), before);
            EXPECT_EQ(state_of(mine), mine_before);
        }
        ::chmod(above.c_str(), 0755);
        ::chown(above.c_str(), ::geteuid(), ::getegid());
        ::lchown(s->images.c_str(), ::geteuid(), ::getegid());
    }
}

// What stands at the archive's name when the load begins is read again through the handle held
// across LoadImage: other bytes put there, or a file that others may write, are not loaded.
TEST_F(ImagesFolder, OnlyTheVerifiedBytesAreLoaded) {
    const auto release = good_release();
    serve("good", release);
    struct Case {
        const char* name;
        std::function<void(const fs::path& archive)> at_the_load;
        std::string reason;
    };
    const Case cases[] = {
        {"a file with other bytes renamed onto the name",
         [](const fs::path& a) {
             const fs::path other = a.string() + ".other";
             std::ofstream(other, std::ios::binary) << "32 bytes that nobody ever signed";
             ::chmod(other.c_str(), 0600);
             fs::rename(other, a);
         },
         "its bytes are not the verified ones"},
        {"the archive made writable by the group", [](const fs::path& a) { ::chmod(a.c_str(), 0660); },
         "the file there may be written by other accounts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = scene("good");
        s->page.on_event = [&](const json& e) {
            if (e["phase"] == "load" && e["done"] == false) c.at_the_load(s->images / kArchive);
        };
        ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
        s->run_threads();
        EXPECT_EQ(s->page.tokens(), (std::vector<std::string>{"download", "bytes", "verify", "load", "fail:load"}));
        EXPECT_EQ(s->page.last_error(),
                  "the verified archive " + (s->images / kArchive).string() + " is not loaded: " + c.reason);
        EXPECT_EQ(s->count("LoadImage"), 0u);
    }
}

// While the clean-up removes the earlier release's archive below a sub-folder and the download makes
// and renames its part file there, another thread exchanges that sub-folder with a link to a folder
// outside, again and again: whatever the download ends with, nothing outside is removed or written.
TEST_F(ImagesFolder, AFolderExchangedWithALinkRedirectsNothing) {
    const std::string old_archive = "agents/pi-agent-2024.05.1.tar";
    const std::string nested = std::string("agents/") + kArchive;
    serve("swapped", moved_to(good_release(64 << 10), nested));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a safety bound only
    int rounds = 0, loaded = 0;
    for (; rounds < 80 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        auto s = scene("swapped");
        const fs::path outside = s->images.string() + "-outside";
        fs::create_directories(outside);
        // The names the clean-up removes and the download writes, as files of someone else's.
        std::ofstream(outside / "pi-agent-2024.05.1.tar") << "precious";
        std::ofstream(outside / (std::string(kArchive) + ".part")) << "precious too";
        const auto before = contents(outside);

        // The earlier release's verified cache, and its archive, below "agents".
        json m = json::parse(good_release().manifest);
        m["files"][0]["file"] = old_archive;
        const std::string manifest = m.dump(2);
        const std::string sums = peers::checksum_lines({{"manifest.json", manifest}});
        fs::create_directories(s->images / "agents");
        std::ofstream(s->images / "manifest.json") << manifest;
        std::ofstream(s->images / "SHA256SUMS") << sums;
        std::ofstream(s->images / "SHA256SUMS.asc") << gpg().sign(sums, "signer@test", kSigned);
        std::ofstream(s->images / old_archive) << "left from before";
        fs::create_directory_symlink(outside, s->images / "swap");

        std::atomic<bool> stop{false};
        const std::string a = (s->images / "agents").string(), b = (s->images / "swap").string();
        std::thread exchanger([&] {
            for (int n = 0; !stop.load() && n < 2'000'000; ++n)
                ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        });
        ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
        s->run_threads();
        stop = true;
        exchanger.join();

        ASSERT_EQ(contents(outside), before) << "round " << rounds << ": " << s->page.last_error();
        if (s->page.last_error().empty()) ++loaded;
    }
    std::printf("%d rounds, %d loaded\n", rounds, loaded);
    EXPECT_GE(rounds, 10);
}

}  // namespace
}  // namespace qv::silo_images::testing
