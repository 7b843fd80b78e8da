#include "peers/keyring_control.hpp"

#include "adapter/remote/store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "adapter/runtime/token_store.hpp"
#include "base64.hpp"
#include "platform/system/clock.hpp"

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
              "service unavailable: the paired-runtime store could not be read (IsADirectory)");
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
                if (seal_fails) return refused(platform::ProtectFailure::Unavailable, "the Secret Service is not reachable");
                platform::ProtectResult r;
                r.ok = true;
                r.bytes = "sealed:" + std::string(plain.rbegin(), plain.rend());
                return r;
            },
            [](std::string_view sealed) {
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
    EXPECT_FALSE(fs::exists(store_temp_path(path_)));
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
    EXPECT_FALSE(fs::exists(store_temp_path(path_)));
    EXPECT_EQ(service_error_text(protect_device_key(path_, kKey).error()),
              "service unavailable: the device key cannot be protected (the Secret Service is not reachable)");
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
    EXPECT_FALSE(fs::exists(store_temp_path(folder)));
    // A folder where the temporary file should be: the write fails.
    fs::create_directories(store_temp_path(path_));
    EXPECT_EQ(service_error_text(save_runtime_store(path_, FileShape{}).error()),
              "service unavailable: the paired-runtime store could not be written (IsADirectory)");
}

TEST(StorePaths, TemporaryPathNeverEqualsTheStore) {
    struct Case {
        const char* store;
        const char* tmp;
    };
    const Case cases[] = {
        {"/d/remote-runtimes.json", "/d/remote-runtimes.tmp"},
        {"/d/store", "/d/store.tmp"},
        {"/d/store.tmp", "/d/store.tmp.tmp"},
        {"/d/.hidden", "/d/.hidden.tmp"},
        {"/d/a.b.c", "/d/a.b.tmp"},
        {"/d/rt.TMP", "/d/rt.tmp"},  // another name where names differ in case
    };
    for (const auto& c : cases) EXPECT_EQ(store_temp_path(c.store), fs::path(c.tmp)) << c.store;

    // A store named *.tmp is saved through another file and ends up whole.
    const fs::path dir = fs::temp_directory_path() / ("qv-store-tmpname-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(save_runtime_store(dir / "store.tmp", FileShape{"local", {}}));
    EXPECT_EQ(*active_runtime_target(dir / "store.tmp"), "local");
    EXPECT_FALSE(fs::exists(dir / "store.tmp.tmp"));
    fs::remove_all(dir);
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
    auto protectable = protect_device_key(path_, kKey);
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
    EXPECT_FALSE(fs::exists(store_temp_path(path_)));
    EXPECT_EQ(qv::test::wrapping_key_count(), 1);

    ASSERT_EQ(qv::test::unlock_default_collection(), "");
    auto reopened = find_runtime(path_, "abc");
    ASSERT_TRUE(reopened) << service_error_text(reopened.error());
    EXPECT_EQ(*reopened, rt);
}
