#include "peers/keyring_control.hpp"

#include "adapter/remote/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "adapter/runtime/token_store.hpp"
#include "base64.hpp"
#include "peers/fake_wsl_env.hpp"
#include "peers/file_size_limit.hpp"
#include "peers/folder_swapper.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/fs.hpp"

using namespace qv;
using namespace qv::remote;
namespace fs = std::filesystem;

namespace {

const char* kKey = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";

std::string runtime_json(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","address":"gw.example:7443","name":"lab","fingerprint":"00112233445566778899aabbccddeeff",)"
           R"("ca_pem":"ca","device_cert_pem":"cert","device_key_pem":")" +
           std::string("-----BEGIN PRIVATE KEY-----\\nMIGH\\n-----END PRIVATE KEY-----\\n") +
           R"(","created":"2026-01-02T03:04:05Z")" + extra + "}";
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "remote-runtimes.json";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    // The temporary files in the store's folder.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
        return names;
    }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    fs::path path_;
};

}  // namespace

TEST_F(StoreTest, MissingFileIsAnEmptyLocalStoreAndIsNotCreated) {
    auto shape = load_runtime_store(path_);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->active, "local");
    EXPECT_TRUE(shape->runtimes.empty());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(*active_runtime_target(path_), "local");
}

TEST_F(StoreTest, ReadsValidShapes) {
    struct Case {
        const char* name;
        std::string text;
        std::string active;
        std::size_t runtimes;
    };
    const Case cases[] = {
        {"empty object", "{}", "local", 0},
        {"no runtimes", R"({"active":"remote:abc"})", "remote:abc", 0},
        {"no active", "{\"runtimes\":[" + runtime_json("abc") + "]}", "local", 1},
        {"unknown keys at both levels",
         "{\"x\":{\"deep\":[1,2]},\"runtimes\":[" + runtime_json("abc", R"(,"extra":null)") + "]}", "local", 1},
        {"array form of the file", "[\"Local \"]", "Local ", 0},
        {"stored text is returned unchecked", R"(  {"active":" remote:AB "}  )", " remote:AB ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        auto shape = load_runtime_store(path_);
        ASSERT_TRUE(shape) << service_error_text(shape.error());
        EXPECT_EQ(shape->active, c.active);
        EXPECT_EQ(shape->runtimes.size(), c.runtimes);
    }
    write("{\"runtimes\":[" + runtime_json("abc") + "]}");
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);
}

TEST_F(StoreTest, CorruptFilesAreRefusedWithoutDetail) {
    const std::string bad[] = {
        "",
        "{",
        R"({"active":"local"} x)",
        R"({"active":"local","active":"local"})",
        R"({"active":null})",
        R"({"active":5})",
        R"({"runtimes":[{"id":"abc"}]})",
        "{\"runtimes\":[" + runtime_json("abc", R"(,"name":"dup")") + "]}",
        "[\"local\",[],3]",
        // A key that is neither a PEM block nor a protected key the program can read.
        R"({"runtimes":[{"id":"a","address":"h:1","name":"n","fingerprint":"f","ca_pem":"c",)"
        R"("device_cert_pem":"d","device_key_pem":"not a key","created":"t"}]})",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        write(text);
        auto r = active_runtime_target(path_);
        ASSERT_FALSE(r);
        EXPECT_EQ(service_error_text(r.error()), "invalid service response: the paired-runtime store is corrupt");
    }
}

TEST_F(StoreTest, UnreadableFileNamesTheErrorKind) {
    fs::create_directories(path_);  // a folder where the file should be: metadata reads, content does not
    auto r = load_runtime_store(path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(service_error_text(r.error()),
              "service unavailable: the paired-runtime store could not be read (" + path_.string() +
                  " is not a regular file; remove it)");
}

TEST_F(StoreTest, FindRuntimeChecksIdThenMatchesExactly) {
    write("{\"runtimes\":[" + runtime_json("abc") + "," + runtime_json("abc", "") + "," + runtime_json("def") + "]}");
    struct Case {
        std::string id;
        std::string error;  // empty: found
    };
    const Case cases[] = {
        {"abc", ""},
        {"def", ""},
        {"ABC", "silo no paired runtime with id ABC does not exist"},
        {"0123", "silo no paired runtime with id 0123 does not exist"},
        {"", "invalid input: runtime id must be a short lowercase hex token"},
        {std::string(65, 'a'), "invalid input: runtime id must be a short lowercase hex token"},
        {"abg", "invalid input: runtime id must be a short lowercase hex token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = find_runtime(path_, c.id);
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->id, c.id);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(service_error_text(r.error()), c.error);
        }
    }
    // The id is checked before the file is read.
    write("{");
    EXPECT_EQ(service_error_text(find_runtime(path_, "").error()),
              "invalid input: runtime id must be a short lowercase hex token");
}

TEST(StorePath, EnvironmentOverrideAndDefault) {
    ::setenv("APPDATA", "/tmp/qv-appdata", 1);
    ::setenv("QUARNVALE_REMOTE_RUNTIMES_FILE", " \t", 1);
    EXPECT_EQ(remote_runtimes_path(), fs::path("/tmp/qv-appdata/com.torvelin42.quarnvale/remote-runtimes.json"));
    ::setenv("QUARNVALE_REMOTE_RUNTIMES_FILE", " /x/store ", 1);
    EXPECT_EQ(remote_runtimes_path(), fs::path(" /x/store "));
    ::unsetenv("QUARNVALE_REMOTE_RUNTIMES_FILE");
    ::unsetenv("APPDATA");
}

namespace {

// A stand-in for the per-user protection: "sealed:" and the bytes reversed; it opens only its own.
struct FakeProtection {
    bool seal_fails = false;
    platform::ProtectError seal_error{platform::ProtectFailure::Unavailable, "the Secret Service is not reachable"};
    std::optional<platform::ProtectError> open_error;
    int seals = 0;
    static platform::ProtectResult refused(platform::ProtectFailure kind, std::string text) {
        platform::ProtectResult r;
        r.error = {kind, std::move(text)};
        return r;
    }
    KeyProtection hooks() {
        return KeyProtection{
            [this](std::string_view plain) {
                ++seals;
                if (seal_fails) return refused(seal_error.kind, seal_error.text);
                platform::ProtectResult r;
                r.ok = true;
                r.bytes = "sealed:" + std::string(plain.rbegin(), plain.rend());
                return r;
            },
            [this](std::string_view sealed) {
                if (open_error) return refused(open_error->kind, open_error->text);
                if (sealed.rfind("sealed:", 0) != 0) {
                    return refused(platform::ProtectFailure::Refused, "the protected data does not open with this user's key");
                }
                platform::ProtectResult r;
                r.ok = true;
                r.bytes.assign(sealed.rbegin(), sealed.rend() - 7);
                return r;
            }};
    }
};

class WritingTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        previous_ = install_key_protection(fake_.hooks());
    }
    void TearDown() override {
        install_key_protection(std::move(previous_));
        StoreTest::TearDown();
    }
    static StoredRuntime runtime(const std::string& id, const std::string& name = "lab") {
        return StoredRuntime{id, "gw.example:7443", name, "00112233445566778899aabbccddeeff", "ca\n", "cert\n",
                             kKey, "2026-01-02T03:04:05Z"};
    }
    // The protected form that the fake gives the test key.
    static std::string fake_protected(const std::string& pem) {
        const std::string sealed = "sealed:" + std::string(pem.rbegin(), pem.rend());
        const std::string b64 =
            channel::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
        return "protected:v1:" + b64;
    }

    FakeProtection fake_;
    KeyProtection previous_;
};

}  // namespace

TEST_F(WritingTest, SavesTheIndentedLayoutWithProtectedKeys) {
    ASSERT_TRUE(save_runtime_store(path_, FileShape{}));
    EXPECT_EQ(read(), "{\n  \"active\": \"local\",\n  \"runtimes\": []\n}");

    ASSERT_TRUE(insert_runtime(path_, runtime("abc")));
    const std::string expected = "{\n"
                                 "  \"active\": \"local\",\n"
                                 "  \"runtimes\": [\n"
                                 "    {\n"
                                 "      \"id\": \"abc\",\n"
                                 "      \"address\": \"gw.example:7443\",\n"
                                 "      \"name\": \"lab\",\n"
                                 "      \"fingerprint\": \"00112233445566778899aabbccddeeff\",\n"
                                 "      \"ca_pem\": \"ca\\n\",\n"
                                 "      \"device_cert_pem\": \"cert\\n\",\n"
                                 "      \"device_key_pem\": \"" + fake_protected(kKey) + "\",\n"
                                 "      \"created\": \"2026-01-02T03:04:05Z\"\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}";
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(read().find("PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto back = load_runtime_store(path_);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->runtimes.size(), 1u);
    EXPECT_EQ(back->runtimes[0], runtime("abc"));
    EXPECT_EQ(*find_runtime(path_, "abc"), runtime("abc"));
}

TEST_F(WritingTest, InsertRemoveAndSelect) {
    ASSERT_TRUE(insert_runtime(path_, runtime("abc", "one")));
    ASSERT_TRUE(insert_runtime(path_, runtime("def", "two")));
    const std::string before = read();
    auto dup = insert_runtime(path_, runtime("abc", "again"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(service_error_text(dup.error()),
              "invalid input: this gateway is already paired (same address and fingerprint)");
    EXPECT_EQ(read(), before);
    EXPECT_EQ(service_error_text(insert_runtime(path_, runtime("xyz")).error()),
              "invalid input: runtime id must be a short lowercase hex token");

    struct Case {
        std::string target;
        std::string error;   // empty: accepted
        std::string stored;  // the active target afterwards
    };
    const std::string rule = "invalid input: the runtime target must be \"local\" or \"remote:<id>\"";
    const Case cases[] = {
        {" remote:def\t", "", "remote:def"},
        {"\u00a0local\n", "", "local"},
        {"remote:abc", "", "remote:abc"},
        {"Local", rule, "remote:abc"},
        {"remote:", rule, "remote:abc"},
        {"REMOTE:abc", rule, "remote:abc"},
        {"remote:" + std::string(65, 'a'), rule, "remote:abc"},
        {"remote:ab c", rule, "remote:abc"},
        {"remote:0c0c", "silo no paired runtime with id 0c0c does not exist", "remote:abc"},
        {"remote:ABC", "silo no paired runtime with id ABC does not exist", "remote:abc"},
        {"local", "", "local"},
        {"local", "", "local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = set_active_runtime_target(path_, c.target);
        EXPECT_EQ(r ? std::string() : service_error_text(r.error()), c.error);
        EXPECT_EQ(*active_runtime_target(path_), c.stored);
    }

    // Removing another runtime keeps the target; removing the active one falls back to local.
    ASSERT_TRUE(set_active_runtime_target(path_, "remote:def"));
    ASSERT_TRUE(remove_runtime(path_, "abc"));
    EXPECT_EQ(*active_runtime_target(path_), "remote:def");
    ASSERT_TRUE(remove_runtime(path_, "def"));
    EXPECT_EQ(*active_runtime_target(path_), "local");
    EXPECT_TRUE(load_runtime_store(path_)->runtimes.empty());
    EXPECT_EQ(service_error_text(remove_runtime(path_, "def").error()), "silo no paired runtime with id def does not exist");
    EXPECT_EQ(service_error_text(remove_runtime(path_, "").error()),
              "invalid input: runtime id must be a short lowercase hex token");
}

TEST_F(WritingTest, HandEditedDuplicatesAreAllRemoved) {
    write("{\"active\":\"remote:abc\",\"runtimes\":[" + runtime_json("abc") + "," + runtime_json("def") + "," +
          runtime_json("abc") + "],\"note\":\"hand edited\"}");
    ASSERT_TRUE(remove_runtime(path_, "abc"));
    auto shape = load_runtime_store(path_);
    ASSERT_EQ(shape->runtimes.size(), 1u);
    EXPECT_EQ(shape->runtimes[0].id, "def");
    EXPECT_EQ(shape->active, "local");
    EXPECT_EQ(read().find("hand edited"), std::string::npos) << "unknown keys are gone after a save";

    std::vector<StoredRuntime> list = {runtime("a1"), runtime("b2"), runtime("a1"), runtime("A1")};
    retain_other_runtimes(list, "a1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "b2");
    EXPECT_EQ(list[1].id, "A1");
}

TEST_F(WritingTest, PlainKeysAreReadAndProtectedByTheNextSave) {
    write("{\"runtimes\":[" + runtime_json("abc") + "]}");
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);
    EXPECT_EQ(fake_.seals, 0) << "reading protects nothing";
    ASSERT_TRUE(set_active_runtime_target(path_, "local"));
    EXPECT_EQ(read().find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(read().find(fake_protected(kKey)), std::string::npos);
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);
}

// A caller that holds the store (pairing, from before the gateway spends the code through its
// insert) keeps every other change out after its bounded wait; its insert seals the older plain
// keys as any change does, and once it lets go the others go on.
TEST_F(WritingTest, AHeldStoreKeepsOtherChangesOutUntilItsInsert) {
    write("{\"runtimes\":[" + runtime_json("abc") + "]}");
    auto held = hold_runtime_store(path_);
    ASSERT_TRUE(held) << service_error_text(held.error());
    const std::string before = read();
    {
        platform::ScopedClock use(std::make_shared<platform::VirtualClock>());
        EXPECT_EQ(service_error_text(set_active_runtime_target(path_, "remote:abc").error()),
                  "service unavailable: the paired-runtime store is busy: another Quarnvale process holds it; try again");
        EXPECT_EQ(service_error_text(hold_runtime_store(path_).error()),
                  "service unavailable: the paired-runtime store is busy: another Quarnvale process holds it; try again");
    }
    EXPECT_EQ(read(), before);
    ASSERT_TRUE(insert_runtime(*held, runtime("def", "two")));
    EXPECT_EQ(read().find("PRIVATE KEY"), std::string::npos);
    held->release();
    ASSERT_TRUE(set_active_runtime_target(path_, "remote:def"));
    auto shape = load_runtime_store(path_);
    ASSERT_EQ(shape->runtimes.size(), 2u);
    EXPECT_EQ(shape->runtimes[1], runtime("def", "two"));
    EXPECT_EQ(shape->active, "remote:def");
}

TEST_F(WritingTest, AKeyThatCannotBeOpenedFailsOnlyItsRuntime) {
    // A key sealed for another account, and one whose protected text is not even base64.
    const std::string foreign = "protected:v1:b3RoZXIgdXNlcg==";
    write(R"({"active":"remote:bad","runtimes":[)" + runtime_json("abc") + "," +
          R"({"id":"bad","address":"far.example:9","name":"n","fingerprint":"f","ca_pem":"c","device_cert_pem":"d",)"
          R"("device_key_pem":")" + foreign + R"(","created":"t"},)" +
          R"({"id":"bad2","address":"h:1","name":"n","fingerprint":"f","ca_pem":"c","device_cert_pem":"d",)"
          R"("device_key_pem":"protected:v1:***","created":"t"}]})");

    auto list = load_runtime_store(path_);
    ASSERT_TRUE(list) << service_error_text(list.error());
    ASSERT_EQ(list->runtimes.size(), 3u);
    EXPECT_EQ(list->runtimes[1].device_key_pem, foreign);
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);
    auto bad = find_runtime(path_, "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(service_error_text(bad.error()),
              "service unavailable: the device key of the paired runtime bad at far.example:9 cannot be unprotected "
              "(the protected data does not open with this user's key); remove the runtime and pair it again");
    EXPECT_EQ(service_error_text(find_runtime(path_, "bad2").error()),
              "service unavailable: the device key of the paired runtime bad2 at h:1 cannot be unprotected "
              "(the stored key is not valid base64); remove the runtime and pair it again");

    // Selecting local and removing the broken runtime work; the other broken key is kept as it was.
    ASSERT_TRUE(set_active_runtime_target(path_, "local"));
    ASSERT_TRUE(remove_runtime(path_, "bad"));
    EXPECT_NE(read().find("\"protected:v1:***\""), std::string::npos);
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);
}

TEST_F(WritingTest, NoProtectionMeansNothingIsWritten) {
    fake_.seal_fails = true;
    auto r = insert_runtime(path_, runtime("abc"));
    ASSERT_FALSE(r);
    EXPECT_EQ(service_error_text(r.error()),
              "service unavailable: the device key of the paired runtime abc cannot be protected (the Secret Service is "
              "not reachable)");
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(service_error_text(protect_device_key(kKey).error()),
              "service unavailable: the device key cannot be protected (the Secret Service is not reachable)");
    // A damaged wrapping key: the advice is to remove it, since every key, a new pairing's too, waits on it.
    fake_.seal_error = {platform::ProtectFailure::KeyDamaged,
                        "the keyring item \"Quarnvale device-key wrapping key\" is damaged"};
    EXPECT_EQ(service_error_text(protect_device_key(kKey).error()),
              "service unavailable: the device key cannot be protected (the keyring item \"Quarnvale device-key "
              "wrapping key\" is damaged); remove it in the keyring, then pair again");
    // Already protected keys need no protection: selecting a target still works.
    fake_.seal_fails = false;
    ASSERT_TRUE(insert_runtime(path_, runtime("abc")));
    fake_.seal_fails = true;
    EXPECT_TRUE(set_active_runtime_target(path_, "remote:abc"));
}

TEST_F(WritingTest, FileSystemFailuresNameTheirKind) {
    // The store's folder is a file: nothing can be read or made below it.
    const fs::path blocked = dir_ / "plain-file";
    std::ofstream(blocked) << "x";
    const fs::path under = blocked / "remote-runtimes.json";
    auto read_err = load_runtime_store(under);
    ASSERT_FALSE(read_err) << "a metadata failure other than not-found is no empty store";
    EXPECT_EQ(service_error_text(read_err.error()),
              "service unavailable: the paired-runtime store could not be read (NotADirectory)");
    EXPECT_EQ(service_error_text(set_active_runtime_target(under, "local").error()),
              "service unavailable: the paired-runtime store could not be read (NotADirectory)");
    EXPECT_EQ(service_error_text(save_runtime_store(blocked / "sub" / "remote-runtimes.json", FileShape{}).error()),
              "service unavailable: the paired-runtime store directory could not be created (NotADirectory)");

    // A folder where the store should be: the rename fails and the temporary file goes.
    const fs::path folder = dir_ / "taken.json";
    fs::create_directories(folder / "inside");
    EXPECT_EQ(service_error_text(save_runtime_store(folder, FileShape{}).error()),
              "service unavailable: the paired-runtime store could not be written (IsADirectory)");
    EXPECT_TRUE(temporaries().empty());

    // The temporary file cannot be written whole (a file size limit, as a full disk would): the
    // old store stays and the cut file goes.
    ASSERT_TRUE(insert_runtime(path_, runtime("abc")));
    const std::string before = read();
    std::optional<ServiceStatus> cut;
    {
        qv::peers::FileSizeLimit small(64);
        ASSERT_TRUE(small.applied());
        cut.emplace(set_active_runtime_target(path_, "remote:abc"));
    }
    ASSERT_FALSE(*cut);
    EXPECT_EQ(service_error_text(cut->error()),
              "service unavailable: the paired-runtime store could not be written (FileTooLarge)");
    EXPECT_EQ(read(), before);
    EXPECT_TRUE(temporaries().empty());

    // A folder where the store's lock should be: nothing is changed.
    fs::remove(store_lock_path(path_));
    fs::create_directories(store_lock_path(path_));
    EXPECT_EQ(service_error_text(set_active_runtime_target(path_, "remote:abc").error()),
              "service unavailable: the paired-runtime store could not be locked (" + store_lock_path(path_).string() +
                  " is not a regular file; remove it)");
    EXPECT_EQ(read(), before);
}

// A store in a folder that another account could change, or has, is neither read nor written:
// another account could have planted the runtimes (their pins and CAs) that the program trusts.
// Nothing there changes, and the text says what lets others in and what mends it.
TEST_F(WritingTest, AStoreInAFolderThatOthersMayChangeIsNotUsed) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& base)> arrange;  // the store's path
        std::string error;  // after "service unavailable: the paired-runtime store is not used: "; <base> the folder
        bool needs_root = false;
    };
    auto planted_in = [](const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "remote-runtimes.json") << R"({"active":"remote:c0ffee000000","runtimes":[)" +
                                                            runtime_json("c0ffee000000") + "]}";
        return folder / "remote-runtimes.json";
    };
    const std::string me = std::to_string(::geteuid());
    const Case cases[] = {
        {"a folder that all may write",
         [&](const fs::path& b) {
             auto p = planted_in(b / "open");
             ::chmod((b / "open").c_str(), 0777);
             return p;
         },
         "the group and other accounts may write to <base>/open; run chmod go-w <base>/open"},
        {"a folder made under umask 002",
         [&](const fs::path& b) {
             auto p = planted_in(b / "cfg");
             ::chmod((b / "cfg").c_str(), 0775);
             return p;
         },
         "the group may write to <base>/cfg; run chmod g-w <base>/cfg"},
        {"a link to a folder of the user's, in a folder that all may write",
         [&](const fs::path& b) {
             planted_in(b / "mine");
             fs::create_directories(b / "open");
             fs::create_directory_symlink(b / "mine", b / "open" / "cfg");
             ::chmod((b / "open").c_str(), 0777);
             return b / "open" / "cfg" / "remote-runtimes.json";
         },
         "the link <base>/open/cfg is not followed, as the folder that holds it may be changed by other accounts: the "
         "group and other accounts may write to <base>/open; remove the link, or run chmod go-w <base>/open"},
        {"another account's folder with a store of theirs",
         [&](const fs::path& b) {
             auto p = planted_in(b / "theirs");
             EXPECT_EQ(::chown((b / "theirs").c_str(), 4242, 4242), 0);
             EXPECT_EQ(::chown(p.c_str(), 4242, 4242), 0);
             return p;
         },
         "<base>/theirs belongs to another account (uid 4242); choose a folder of your own, or as root run chown " + me +
             " <base>/theirs",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
        const fs::path base = dir_ / std::to_string(&c - cases);
        fs::create_directories(base);
        const fs::path store = c.arrange(base);
        std::string error = "service unavailable: the paired-runtime store is not used: " + c.error;
        for (auto at = error.find("<base>"); at != std::string::npos; at = error.find("<base>"))
            error.replace(at, 6, base.string());
        const std::string before = [&] {
            std::ifstream in(store);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        EXPECT_EQ(service_error_text(load_runtime_store(store).error()), error);
        EXPECT_EQ(service_error_text(active_runtime_target(store).error()), error);
        EXPECT_EQ(service_error_text(set_active_runtime_target(store, "local").error()), error);
        EXPECT_EQ(service_error_text(insert_runtime(store, runtime("abc")).error()), error);
        std::ifstream in(store);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
        EXPECT_FALSE(fs::exists(store_lock_path(store)));
        ::chmod(store.parent_path().c_str(), 0700);
    }
}

// A lock that cannot be had holds no change up for long: a FIFO or another account's file at the
// lock's name fails at once, naming why; a holder that keeps the lock makes the change give up after
// a bounded wait. Nothing is changed.
TEST_F(WritingTest, ALockThatCannotBeHadHoldsNoChangeUp) {
    ASSERT_TRUE(insert_runtime(path_, runtime("abc")));
    const std::string before = read();
    const fs::path lock = store_lock_path(path_);
    platform::FileLock holder;
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> release;  // lets a change that waits without bound go on
        std::string outcome;
    };
    std::vector<Case> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         [&] {
             const int fd = ::open(lock.c_str(), O_WRONLY | O_NONBLOCK);
             if (fd >= 0) ::close(fd);
         },
         "service unavailable: the paired-runtime store could not be locked (" + lock.string() +
             " is not a regular file; remove it)"},
        {"a holder that keeps it",
         [&] {
             std::error_code ec;
             ASSERT_EQ(holder.try_lock(lock, ec), platform::LockResult::Taken) << ec.message();
         },
         [&] { holder.unlock(); },
         "service unavailable: the paired-runtime store is busy: another Quarnvale process holds it; try again"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another account's file",
                         [&] {
                             std::ofstream(lock) << "";
                             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                         },
                         [] {},
                         "service unavailable: the paired-runtime store could not be locked (" + lock.string() +
                             " belongs to another account (uid 65534); remove it)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        c.plant();
        auto change = std::async(std::launch::async, [&] { return set_active_runtime_target(path_, "remote:abc"); });
        if (change.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            c.release();
            ADD_FAILURE() << "the change waited on the lock without bound";
        }
        auto changed = change.get();
        EXPECT_EQ(changed ? std::string("changed") : service_error_text(changed.error()), c.outcome);
        holder.unlock();
        EXPECT_EQ(read(), before);
    }
}

// Whether a key that does not open is worth a new pairing: only when the key itself cannot open.
// A locked keyring, or a Secret Service that is not there yet, keeps a good pairing.
TEST_F(WritingTest, AKeyThatDoesNotOpenSaysWhatToDo) {
    write("{\"runtimes\":[" + runtime_json("abc") + "]}");
    ASSERT_TRUE(set_active_runtime_target(path_, "local"));  // the key is now stored protected
    const std::string which =
        "service unavailable: the device key of the paired runtime abc at gw.example:7443 cannot be unprotected ";
    struct Case {
        platform::ProtectFailure kind;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {platform::ProtectFailure::Refused, "the protected data does not open with this user's key",
         which + "(the protected data does not open with this user's key); remove the runtime and pair it again"},
        {platform::ProtectFailure::Locked, "the keyring is locked; unlock it and try again",
         which + "(the keyring is locked); unlock the keyring and try again"},
        {platform::ProtectFailure::Unavailable, "the Secret Service is not reachable: no session bus",
         which + "(the Secret Service is not reachable: no session bus); start or unlock the keyring and try again"},
        {platform::ProtectFailure::KeyDamaged, "the keyring item \"Quarnvale device-key wrapping key\" is damaged",
         which + "(the keyring item \"Quarnvale device-key wrapping key\" is damaged); remove it in the keyring, then "
                 "pair again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fake_.open_error = platform::ProtectError{c.kind, c.text};
        auto r = find_runtime(path_, "abc");
        ASSERT_FALSE(r);
        EXPECT_EQ(service_error_text(r.error()), c.expected);
    }
}

// A store from before protection, with the protection out of reach (a locked keyring): changes
// that add no key are made and leave the plain keys as they are; a new key is never stored plain;
// the next save that can protect the keys does.
TEST_F(WritingTest, PlainKeysStayPlainWhileTheyCannotBeProtected) {
    write("{\"active\":\"remote:def\",\"runtimes\":[" + runtime_json("abc") + "," + runtime_json("def") + "," +
          runtime_json("fed") + "]}");
    fake_.seal_fails = true;
    fake_.seal_error = {platform::ProtectFailure::Locked, "the keyring is locked; unlock it and try again"};
    ASSERT_TRUE(set_active_runtime_target(path_, "local"));
    ASSERT_TRUE(remove_runtime(path_, "def"));
    EXPECT_EQ(fake_.seals, 2) << "one attempt per change, then the rest are left";
    auto stored = load_runtime_store(path_, DeviceKeys::AsStored);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->active, "local");
    ASSERT_EQ(stored->runtimes.size(), 2u);
    for (const auto& rt : stored->runtimes) EXPECT_EQ(rt.device_key_pem, kKey) << rt.id;

    const std::string before = read();
    auto added = insert_runtime(path_, runtime("bbb"));
    ASSERT_FALSE(added);
    EXPECT_EQ(service_error_text(added.error()),
              "service unavailable: the device key of the paired runtime bbb cannot be protected (the keyring is "
              "locked; unlock it and try again)");
    EXPECT_EQ(read(), before);

    fake_.seal_fails = false;
    ASSERT_TRUE(set_active_runtime_target(path_, "remote:fed"));
    EXPECT_EQ(read().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);
}

// A failed pairing probe takes back its own entry only: one stored meanwhile for the same gateway
// (removed and paired again from another window) differs in key and time, and stays.
TEST_F(WritingTest, RemovingAnEntryTakesOnlyThatEntry) {
    StoredRuntime first = runtime("abc");
    first.device_key_pem = "protected:v1:Zmlyc3Q=";
    StoredRuntime again = first;
    again.device_key_pem = "protected:v1:YWdhaW4=";
    again.created = "2026-01-02T03:09:00Z";
    ASSERT_TRUE(insert_runtime(path_, again));
    ASSERT_TRUE(insert_runtime(path_, runtime("def")));
    ASSERT_TRUE(set_active_runtime_target(path_, "remote:abc"));
    const std::string before = read();

    auto r = remove_runtime_entry(path_, first);
    ASSERT_FALSE(r);
    EXPECT_EQ(service_error_text(r.error()), "silo no paired runtime with id abc does not exist");
    EXPECT_EQ(read(), before);

    ASSERT_TRUE(remove_runtime_entry(path_, again));
    auto stored = load_runtime_store(path_, DeviceKeys::AsStored);
    ASSERT_EQ(stored->runtimes.size(), 1u);
    EXPECT_EQ(stored->runtimes[0].id, "def");
    EXPECT_EQ(stored->active, "local");
}

// Only a regular file of at most 4 MiB is read, never through a link; anything else is refused at
// once (a FIFO would wait for a writer for ever, /dev/zero never ends), named, and not touched by a
// change.
TEST_F(StoreTest, OnlyABoundedRegularFileIsRead) {
    const std::string store = "{\"active\":\"local\"}";
    const fs::path good = dir_ / "good.json";
    std::ofstream(good, std::ios::binary) << store;
    const std::string not_regular =
        "service unavailable: the paired-runtime store could not be read (" + path_.string() + " is not a regular file; remove it)";
    const std::string link =
        "service unavailable: the paired-runtime store could not be read (" + path_.string() + " is a link; remove it)";
    const std::string too_large = "service unavailable: the paired-runtime store could not be read (it is larger than 4 MiB)";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;  // empty: reads as "local"
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, not_regular},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path_); }, link},
        {"a link to a store", [&] { fs::create_symlink(good, path_); }, link},
        {"exactly 4 MiB", [&] { write(store + std::string(4 * 1024 * 1024 - store.size(), ' ')); }, ""},
        {"4 MiB and one byte", [&] { write(store + std::string(4 * 1024 * 1024 - store.size() + 1, ' ')); }, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        c.make();
        auto target = active_runtime_target(path_);
        EXPECT_EQ(target ? std::string() : service_error_text(target.error()), c.expected);
        if (target) {
            EXPECT_EQ(*target, "local");
            continue;
        }
        const auto type = fs::symlink_status(path_).type();
        EXPECT_EQ(service_error_text(set_active_runtime_target(path_, "local").error()), c.expected);
        EXPECT_EQ(fs::symlink_status(path_).type(), type) << "the change left it as it was";
    }
    fs::remove(path_);
}

// A store of the user's own that others may write (restored under umask 002) or that has a second
// name (a backup made with a hard link) is refused with the step that mends it, and that step keeps
// every pairing: run as the text gives it, the store reads again with its runtime, and the other name
// keeps it too.
TEST_F(StoreTest, TheAdviceForTheUsersOwnStoreKeepsEveryPairing) {
    const std::string store = R"({"active":"remote:abc","runtimes":[)" + runtime_json("abc") + "]}";
    const fs::path backup = dir_ / "backup.json";
    const std::string at = path_.string();
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string refusal;
    };
    const Case cases[] = {
        {"restored under umask 002",
         [&] {
             write(store);
             ::chmod(path_.c_str(), 0664);
         },
         "other accounts may write to " + at + "; run chmod go-w " + at},
        {"with a second name",
         [&] {
             write(store);
             ::chmod(path_.c_str(), 0600);
             fs::create_hard_link(path_, backup);
         },
         at + " has another name too; run cp -p " + at + " " + at + ".copy, then mv " + at + ".copy " + at},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        fs::remove(backup);
        c.plant();
        auto refused = active_runtime_target(path_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(service_error_text(refused.error()),
                  "service unavailable: the paired-runtime store could not be read (" + c.refusal + ")");
        std::string step = c.refusal.substr(c.refusal.find("; run ") + 6);
        if (auto then = step.find(", then "); then != std::string::npos) step.replace(then, 7, " && ");
        ASSERT_EQ(std::system(step.c_str()), 0) << step;
        auto target = active_runtime_target(path_);
        ASSERT_TRUE(target) << service_error_text(target.error());
        EXPECT_EQ(*target, "remote:abc");
        EXPECT_EQ(read(), store);
        if (fs::exists(backup)) {
            std::ifstream in(backup, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), store);
        }
    }
}

// Every save writes a temporary file of a name of its own, and removes the ones that saves cut
// short (a killed process) left: names of that form for this store only, nothing else.
TEST_F(StoreTest, SavesUseNamesOfTheirOwnAndClearCutSaves) {
    const fs::path a = platform::unique_temp_path_beside(path_, "tmp");
    const fs::path b = platform::unique_temp_path_beside(path_, "tmp");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), dir_);
    EXPECT_TRUE(platform::is_unique_temp_name_of(path_, a.filename(), "tmp")) << a;

    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"remote-runtimes.json.0123456789abcdef.tmp", true},
        {"remote-runtimes.json.0123456789ABCDEF.tmp", false},  // not a name of ours
        {"remote-runtimes.json.0123456789abcde.tmp", false},
        {"remote-runtimes.json.0123456789abcdef0.tmp", false},
        {"remote-runtimes.json.0123456789abcdef.tmpx", false},
        {"remote-runtimes.json.tmp", false},
        {"remote-runtimes.tmp", false},
        {"other.json.0123456789abcdef.tmp", false},  // another store's
        {"remote-runtimes.jso.0123456789abcdef.tmp", false},
    };
    for (const auto& c : cases) std::ofstream(dir_ / c.name) << "left";
    ASSERT_TRUE(save_runtime_store(path_, FileShape{"local", {}}));
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir_ / c.name), c.removed) << c.name;

    // A store that is itself named *.tmp is saved through another file and ends up whole.
    const fs::path tmp_store = dir_ / "store.tmp";
    ASSERT_TRUE(save_runtime_store(tmp_store, FileShape{"local", {}}));
    ASSERT_TRUE(save_runtime_store(tmp_store, FileShape{"local", {}}));
    EXPECT_EQ(*active_runtime_target(tmp_store), "local");
}

TEST(StorePaths, WithoutAppDataTheStoreSharesTheTokenFolder) {
    ::unsetenv("APPDATA");
    ::unsetenv("QUARNVALE_REMOTE_RUNTIMES_FILE");
    ::unsetenv("QUARNVALE_OPERATOR_TOKEN_FILE");
    ::setenv("XDG_CONFIG_HOME", "/home/op/.conf", 1);
    EXPECT_EQ(remote_runtimes_path(), fs::path("/home/op/.conf/com.torvelin42.quarnvale/remote-runtimes.json"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/op", 1);
    EXPECT_EQ(remote_runtimes_path(), fs::path("/home/op/.config/com.torvelin42.quarnvale/remote-runtimes.json"));
    EXPECT_EQ(remote_runtimes_path().parent_path(), runtime::operator_token_path().parent_path());
    EXPECT_NE(remote_runtimes_path().string().rfind(fs::temp_directory_path().string(), 0), 0u);
}

// With no folder of the user's known (no APPDATA, XDG_CONFIG_HOME or HOME, and no account entry) the
// store lies in a folder named after the account in the temporary folder. While that folder is
// missing, another account renames a folder of its own, with a store naming its runtime as the
// active one, in and out of its name: that store is never read as the user's, whatever the timing.
TEST(StoreAsAnotherAccount, AStorePlantedAtTheFoldersNameIsNeverRead) {
    if (!qv::peers::can_act_as_another_account()) GTEST_SKIP() << "only root can act as another account";
    constexpr unsigned kUser = 4242, kOther = 4343;
    const qv::peers::TempDir scratch;
    const fs::path& base = scratch.path();
    const fs::path tmp = base / "tmp";
    fs::create_directories(tmp);
    ::chmod(base.c_str(), 0755);
    ::chmod(tmp.c_str(), 01777);
    const fs::path theirs = tmp / "theirs", store = theirs / "com.torvelin42.quarnvale" / "remote-runtimes.json";
    fs::create_directories(store.parent_path());
    std::ofstream(store) << "{\"active\":\"remote:abc\",\"runtimes\":[" + runtime_json("abc") + "]}";
    for (const auto& p : {theirs, store.parent_path(), store}) {
        ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
        ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
    }
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"TMPDIR", "APPDATA", "XDG_CONFIG_HOME", "HOME", "QUARNVALE_REMOTE_RUNTIMES_FILE"}) {
        const char* v = std::getenv(name);
        saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        ::unsetenv(name);
    }
    ::setenv("TMPDIR", tmp.c_str(), 1);
    std::optional<qv::peers::RaceSeen> seen;
    long swaps = 0;
    {
        qv::peers::FolderSwapper swapper({kOther, kOther}, theirs, tmp / ("quarnvale-" + std::to_string(kUser)));
        seen = swapper.race(kUser, [] {
            auto target = active_runtime_target(remote_runtimes_path());
            return target && *target != "local";
        });
        swaps = swapper.wait();
    }
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    EXPECT_GT(swaps, 0) << "the other account never planted its folder";
    ASSERT_TRUE(seen) << "the reader did not finish";
    EXPECT_EQ(seen->planted, 0) << seen->text();
    EXPECT_GE(seen->overlapped, qv::peers::kRaceFloor) << "too few reads met the planted folder: " << seen->text();
    std::printf("%s\n", seen->text().c_str());
}

TEST(StoreIds, RuntimeIdAndPairingTime) {
    EXPECT_EQ(runtime_id_for("gw.example:7443", "00112233445566778899aabbccddeeff"), "8bffe2a1ec91");
    EXPECT_NE(runtime_id_for("gw.example:07443", "00112233445566778899aabbccddeeff"), "8bffe2a1ec91");
    EXPECT_NE(runtime_id_for("gw.example:7443", "00112233445566778899aabbccddeefe"), "8bffe2a1ec91");

    using std::chrono::system_clock;
    struct Case {
        system_clock::time_point at;
        const char* text;
    };
    const Case cases[] = {
        {system_clock::time_point(std::chrono::seconds(1767323045)) + std::chrono::milliseconds(999), "2026-01-02T03:04:05Z"},
        {system_clock::time_point(std::chrono::seconds(-5)), "1970-01-01T00:00:00Z"},
        {system_clock::time_point(std::chrono::seconds(951782400)), "2000-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::utc_text(platform::unix_seconds(c.at)), c.text);
    EXPECT_EQ(platform::utc_text(253402300800), "10000-01-01T00:00:00Z");
    EXPECT_EQ(utc_now_text().size(), 20u);
}

// The real per-user protection (the test runs on a private keyring).
TEST_F(StoreTest, KeysAreSealedByThePlatformProtection) {
    if (std::getenv("QV_LOCKED_KEYRING_RUN") != nullptr) GTEST_SKIP();
    const StoredRuntime rt{"abc", "gw.example:7443", "lab", "00112233445566778899aabbccddeeff", "ca", "cert", kKey, "t"};
    ASSERT_TRUE(insert_runtime(path_, rt));
    const std::string text = read();
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(text.find("\"device_key_pem\": \"protected:v1:"), std::string::npos);
    EXPECT_EQ(*find_runtime(path_, "abc"), rt);
}

// With the keyring locked and its unlock refused (no prompter on the test bus), a stored pairing is
// kept and its look-up says to unlock; pairing and saving write nothing and make no second key.
TEST_F(StoreTest, ALockedKeyringKeepsThePairingAndWritesNothing) {
    if (std::getenv("QV_LOCKED_KEYRING_RUN") == nullptr) GTEST_SKIP();
    const StoredRuntime rt{"abc", "gw.example:7443", "lab", "00112233445566778899aabbccddeeff", "ca", "cert", kKey, "t"};
    ASSERT_TRUE(insert_runtime(path_, rt));
    const std::string before = read();
    ASSERT_EQ(qv::test::wrapping_key_count(), 1);
    ASSERT_EQ(qv::test::lock_default_collection(), "");

    auto found = find_runtime(path_, "abc");
    ASSERT_FALSE(found);
    EXPECT_EQ(service_error_text(found.error()),
              "service unavailable: the device key of the paired runtime abc at gw.example:7443 cannot be unprotected "
              "(the keyring is locked); unlock the keyring and try again");
    auto listed = load_runtime_store(path_);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->runtimes.size(), 1u);

    // Pairing checks this before it spends the code.
    auto protectable = protect_device_key(kKey);
    ASSERT_FALSE(protectable);
    EXPECT_EQ(service_error_text(protectable.error()),
              "service unavailable: the device key cannot be protected (the keyring is locked; unlock it and try again)");
    StoredRuntime other = rt;
    other.id = "def";
    auto inserted = insert_runtime(path_, other);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(service_error_text(inserted.error()),
              "service unavailable: the device key of the paired runtime def cannot be protected (the keyring is "
              "locked; unlock it and try again)");
    EXPECT_EQ(read(), before);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(qv::test::wrapping_key_count(), 1);

    ASSERT_EQ(qv::test::unlock_default_collection(), "");
    auto reopened = find_runtime(path_, "abc");
    ASSERT_TRUE(reopened) << service_error_text(reopened.error());
    EXPECT_EQ(*reopened, rt);
}

// A store from before protection, with the keyring locked (its unlock refused): selecting and
// removing work and leave the plain keys; once the keyring opens, the next change protects them.
TEST_F(StoreTest, ALockedKeyringLeavesPlainKeysAndMakesTheChange) {
    if (std::getenv("QV_LOCKED_KEYRING_RUN") == nullptr) GTEST_SKIP();
    write("{\"active\":\"remote:def\",\"runtimes\":[" + runtime_json("abc") + "," + runtime_json("def") + "]}");
    ASSERT_EQ(qv::test::lock_default_collection(), "");
    ASSERT_TRUE(set_active_runtime_target(path_, "local"));
    ASSERT_TRUE(remove_runtime(path_, "def"));
    EXPECT_NE(read().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(*active_runtime_target(path_), "local");
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);

    ASSERT_EQ(qv::test::unlock_default_collection(), "");
    ASSERT_TRUE(set_active_runtime_target(path_, "remote:abc"));
    EXPECT_EQ(read().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(find_runtime(path_, "abc")->device_key_pem, kKey);
}
