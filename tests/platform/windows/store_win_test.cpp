// The paired-runtime store on the Windows half: device keys sealed and opened by the system's
// user-scope protection, owner-only files, and the save that replaces the whole file.
#include <gtest/gtest.h>

#include "win_support.hpp"

#include <fstream>
#include <sstream>

#include "adapter/remote/runtime_entries.hpp"
#include "adapter/remote/store.hpp"
#include "base64.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/protect.hpp"

namespace pf = qv::platform;
namespace fs = std::filesystem;
using namespace qv;
using namespace qv::remote;
using qv::wintest::owner_only;
using qv::wintest::ScopedEnv;
using qv::wintest::read_bytes;
using qv::wintest::TempDir;

namespace {

const std::string kKey = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";

StoredRuntime runtime(const std::string& id, const std::string& address, const std::string& key = kKey) {
    return StoredRuntime{id, address, "lab", "00112233445566778899aabbccddeeff", "ca\n", "cert\n", key,
                         "2026-01-02T03:04:05Z"};
}

// A stored key in its protected form, made from raw bytes as the store writes it.
std::string protected_text(std::string_view bytes) {
    return std::string(kProtectedKeyPrefix) +
           channel::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The temporary files left in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp") names.push_back(pf::path_text(e.path().filename()));
    return names;
}

// The key of the first runtime as the file holds it.
std::string stored_key(const fs::path& path) {
    auto shape = load_runtime_store(path, DeviceKeys::AsStored);
    return shape && !shape->runtimes.empty() ? shape->runtimes[0].device_key_pem : std::string();
}

class WindowsStore : public ::testing::Test {
protected:
    TempDir dir_;
    // The default place: below APPDATA, through a folder name outside ASCII.
    ScopedEnv app_{"APPDATA", pf::path_text(dir_.path() / L"caf\u00e9")};
    ScopedEnv file_{"QUARNVALE_REMOTE_RUNTIMES_FILE", std::nullopt};
    const fs::path path_ = remote_runtimes_path();
};

}  // namespace

TEST_F(WindowsStore, KeysAreSealedByTheSystemAndTheFileIsOwnerOnly) {
    ASSERT_EQ(path_, dir_.path() / L"caf\u00e9" / "com.torvelin42.quarnvale" / "remote-runtimes.json");
    const StoredRuntime rt = runtime("8bffe2a1ec91", "gw.example:7443");
    ASSERT_TRUE(insert_runtime(path_, rt));

    const std::string text = read_bytes(path_);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    // The stored form is the system's sealed blob, which opens with the user's protection alone.
    const std::string key = stored_key(path_);
    ASSERT_EQ(key.rfind(kProtectedKeyPrefix, 0), 0u) << key;
    auto sealed = channel::base64_decode_strict(std::string_view(key).substr(kProtectedKeyPrefix.size()));
    ASSERT_TRUE(sealed);
    auto opened = pf::open_for_user(std::string(sealed->begin(), sealed->end()));
    ASSERT_TRUE(opened.ok) << opened.error.text;
    EXPECT_EQ(opened.bytes, kKey);

    EXPECT_TRUE(owner_only(path_));
    EXPECT_TRUE(owner_only(path_.parent_path()));
    EXPECT_TRUE(temporaries(path_.parent_path()).empty());
    EXPECT_EQ(*find_runtime(path_, rt.id), rt);
    auto back = load_runtime_store(path_);
    ASSERT_TRUE(back) << service_error_text(back.error());
    ASSERT_EQ(back->runtimes.size(), 1u);
    EXPECT_EQ(back->runtimes[0], rt);

    // Every change replaces the whole file; the new one is owner-only again and the sealed key is
    // carried over unchanged.
    ASSERT_TRUE(set_active_runtime_target(path_, " remote:8bffe2a1ec91 "));
    EXPECT_EQ(*active_runtime_target(path_), "remote:8bffe2a1ec91");
    EXPECT_EQ(stored_key(path_), key);
    EXPECT_TRUE(owner_only(path_));
    EXPECT_TRUE(temporaries(path_.parent_path()).empty());
    ASSERT_TRUE(insert_runtime(path_, runtime("8b52f41e7acc", "10.0.0.5:18090")));
    ASSERT_TRUE(remove_runtime(path_, "8bffe2a1ec91"));
    EXPECT_EQ(*active_runtime_target(path_), "local");
    EXPECT_EQ(find_runtime(path_, "8b52f41e7acc")->device_key_pem, kKey);
    EXPECT_TRUE(owner_only(path_));
}

TEST_F(WindowsStore, AStoreOpenToEveryoneIsReplacedByAnOwnerOnlyOne) {
    // Written by hand beside other files, with a plain key, as a store from before protection.
    const fs::path path = dir_.path() / "hand-written.json";
    std::ofstream(path, std::ios::binary)
        << R"({"active":"local","runtimes":[{"id":"abc","address":"h:1","name":"n","fingerprint":"f",)"
           R"("ca_pem":"c","device_cert_pem":"d","device_key_pem":"-----BEGIN PRIVATE KEY-----\nMIGH\n)"
           R"(-----END PRIVATE KEY-----\n","created":"t"}]})";
    ASSERT_FALSE(owner_only(path));
    EXPECT_EQ(find_runtime(path, "abc")->device_key_pem, "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n");

    ASSERT_TRUE(set_active_runtime_target(path, "remote:abc"));
    EXPECT_TRUE(owner_only(path));
    EXPECT_EQ(read_bytes(path).find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(find_runtime(path, "abc")->device_key_pem, "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n");
}

TEST_F(WindowsStore, AFailedSaveLeavesTheOldStoreWhole) {
    ASSERT_TRUE(insert_runtime(path_, runtime("8bffe2a1ec91", "gw.example:7443")));
    const std::string before = read_bytes(path_);

    // A folder where the store's lock goes: nothing is written, the store stays as it was.
    ASSERT_TRUE(pf::remove_file(store_lock_path(path_)));
    fs::create_directory(store_lock_path(path_));
    auto blocked = set_active_runtime_target(path_, "remote:8bffe2a1ec91");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(service_error_text(blocked.error()).rfind("service unavailable: the paired-runtime store could not be locked (", 0),
              0u)
        << service_error_text(blocked.error());
    EXPECT_EQ(read_bytes(path_), before);
    fs::remove(store_lock_path(path_));

    // A file where the store's folder goes.
    const fs::path plain = dir_.path() / "plain-file";
    std::ofstream(plain) << "x";
    auto no_folder = save_runtime_store(plain / "sub" / "remote-runtimes.json", FileShape{});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(service_error_text(no_folder.error()),
              "service unavailable: the paired-runtime store directory could not be created (NotADirectory)");

    // A folder where the store goes: the rename fails and the temporary file goes with it.
    const fs::path taken = dir_.path() / "taken.json";
    fs::create_directories(taken / "inside");
    auto renamed = save_runtime_store(taken, FileShape{});
    ASSERT_FALSE(renamed);
    EXPECT_EQ(service_error_text(renamed.error()).rfind("service unavailable: the paired-runtime store could not be written (", 0), 0u)
        << service_error_text(renamed.error());
    EXPECT_TRUE(temporaries(dir_.path()).empty());
    EXPECT_TRUE(pf::is_dir_nofollow(taken / "inside"));
}

TEST_F(WindowsStore, AKeyThatCannotBeOpenedFailsOnlyItsRuntime) {
    ASSERT_TRUE(insert_runtime(path_, runtime("abc", "gw.example:7443")));
    const std::string good = stored_key(path_);
    // Sealed by the system and altered since, and bytes the system never sealed.
    auto sealed = pf::seal_for_user(kKey);
    ASSERT_TRUE(sealed.ok) << sealed.error.text;
    std::string altered = sealed.bytes;
    altered[altered.size() / 2] ^= 0x20;
    const std::string tampered = protected_text(altered);
    const std::string foreign = protected_text("not sealed at all");
    ASSERT_TRUE(save_runtime_store(path_, FileShape{"remote:bad", {runtime("abc", "gw.example:7443", good),
                                                                   runtime("bad", "far.example:9", tampered),
                                                                   runtime("bad2", "h:1", foreign)}}));

    auto list = load_runtime_store(path_);
    ASSERT_TRUE(list) << service_error_text(list.error());
    ASSERT_EQ(list->runtimes.size(), 3u);
    EXPECT_EQ(list->runtimes[0].device_key_pem, kKey);
    EXPECT_EQ(list->runtimes[1].device_key_pem, tampered);
    EXPECT_EQ(list->runtimes[2].device_key_pem, foreign);
    for (const auto& [id, address] : {std::pair{"bad", "far.example:9"}, std::pair{"bad2", "h:1"}}) {
        SCOPED_TRACE(id);
        auto r = find_runtime(path_, id);
        ASSERT_FALSE(r);
        const std::string text = service_error_text(r.error());
        const std::string head = std::string("service unavailable: the device key of the paired runtime ") + id + " at " +
                                 address + " cannot be unprotected (the system's data protection could not open the "
                                           "sealed secret: ";
        const std::string tail = "); remove the runtime and pair it again";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_TRUE(text.size() > head.size() + tail.size() && text.ends_with(tail)) << text;
    }
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);

    // The console's list, selecting and removing keep working; the other broken key stays as it was.
    ScopedEnv file("QUARNVALE_REMOTE_RUNTIMES_FILE", pf::path_text(path_));
    auto entries = list_runtime_entries();
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_TRUE((*entries)[1].active);
    ASSERT_TRUE(select_active_runtime("local"));
    ASSERT_TRUE(remove_remote_runtime_entry("bad"));
    auto after = load_runtime_store(path_, DeviceKeys::AsStored);
    ASSERT_EQ(after->runtimes.size(), 2u);
    EXPECT_EQ(after->runtimes[1].device_key_pem, foreign);
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);
}

TEST_F(WindowsStore, SavesSucceedBesideAReaderWhateverTheStoreIsCalled) {
    // An upper-case .TMP store: its temporary file must not be the store itself, or every save
    // deletes the store before it writes it again.
    for (const char* name : {"remote-runtimes.json", "rt.TMP"}) {
        SCOPED_TRACE(name);
        const fs::path path = dir_.path() / name;
        ASSERT_TRUE(save_runtime_store(path, FileShape{"remote:abc", {}}));
        EXPECT_EQ(*active_runtime_target(path), "remote:abc");
        // Neither saved target is "local", which a read that found no store would answer; a read
        // that failed answers its reason.
        EXPECT_TRUE(qv::wintest::saves_beside_a_reader(
            path, 200,
            [&](int i) { return save_runtime_store(path, FileShape{i % 2 ? "remote:abc" : "remote:def", {}}).has_value(); },
            [&]() -> std::optional<std::string> {
                auto target = active_runtime_target(path);
                return target ? *target : service_error_text(target.error());
            },
            {"remote:abc", "remote:def"}));
        std::vector<std::string> left = temporaries(dir_.path());
        std::erase(left, std::string(name));
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// Past MAX_PATH, and through a folder whose name ends in a dot, every file call of the store (the
// read, the folder, the temporary file, the rename and the lock) names the same file, so a second
// pairing keeps the first. Wine takes long paths without the \\?\ prefix, so there only the folder
// ending in a dot shows a call made without it (which would name "trailing" instead and read the
// store as absent); the MAX_PATH limit itself shows on Windows alone.
TEST_F(WindowsStore, LongAndUnusualPathsKeepEveryPairing) {
    struct Case {
        const char* name;
        fs::path folder;
    };
    const Case cases[] = {
        {"past MAX_PATH", dir_.path() / std::wstring(120, L'l') / std::wstring(120, L'm')},
        {"a folder ending in a dot", dir_.path() / L"trailing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gone through the platform's removal even when a step fails: the C++ library's own cannot
        // reach a name ending in a dot.
        struct RemovedAtEnd {
            fs::path folder;
            ~RemovedAtEnd() { pf::remove_tree_nofollow(folder); }
        } removed{c.folder};
        const fs::path store = c.folder / "remote-runtimes.json";
        ASSERT_TRUE(insert_runtime(store, runtime("8bffe2a1ec91", "gw.example:7443")));
        ASSERT_TRUE(insert_runtime(store, runtime("8b52f41e7acc", "10.0.0.5:18090")));
        ASSERT_TRUE(set_active_runtime_target(store, "remote:8b52f41e7acc"));
        auto shape = load_runtime_store(store);
        ASSERT_TRUE(shape) << service_error_text(shape.error());
        EXPECT_EQ(shape->active, "remote:8b52f41e7acc");
        ASSERT_EQ(shape->runtimes.size(), 2u);
        EXPECT_EQ(shape->runtimes[0].id, "8bffe2a1ec91");
        EXPECT_EQ(find_runtime(store, "8b52f41e7acc")->device_key_pem, kKey);
        EXPECT_TRUE(pf::exists_nofollow(store_lock_path(store)));
        EXPECT_FALSE(pf::exists_nofollow(dir_.path() / L"trailing"));
    }
    EXPECT_GT(pf::path_text(cases[0].folder / "remote-runtimes.json").size(), 260u);
}

// Only a regular file of at most 4 MiB is read: a folder, or anything else that cannot be read, is
// an error rather than an empty store. (A device has no folder of the user's to lie in.)
TEST_F(WindowsStore, OnlyABoundedRegularFileIsRead) {
    const fs::path large = dir_.path() / "large.json";
    const std::string store = "{\"active\":\"local\"}";
    std::ofstream(large, std::ios::binary) << store << std::string(4 * 1024 * 1024 - store.size() + 1, ' ');
    const fs::path folder = dir_.path() / "folder.json";
    fs::create_directory(folder);
    struct Case {
        fs::path store;
        std::string expected;
    };
    const Case cases[] = {
        {large, "service unavailable: the paired-runtime store could not be read (it is larger than 4 MiB)"},
        {folder, "service unavailable: the paired-runtime store could not be read (" + pf::path_text(folder) +
                     " is not a regular file; remove it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pf::path_text(c.store));
        auto target = active_runtime_target(c.store);
        ASSERT_FALSE(target);
        EXPECT_EQ(service_error_text(target.error()), c.expected);
    }
    // A device name is no file in a folder of the user's.
    auto device = active_runtime_target(L"\\\\.\\NUL");
    ASSERT_FALSE(device) << *device;
    EXPECT_EQ(service_error_text(device.error()),
              "service unavailable: the paired-runtime store is not used: whether other accounts may change \\\\. "
              "cannot be told (it is not a path of a drive or share)");
    std::ofstream(large, std::ios::binary | std::ios::trunc) << store << std::string(4 * 1024 * 1024 - store.size(), ' ');
    EXPECT_EQ(*active_runtime_target(large), "local");
}
