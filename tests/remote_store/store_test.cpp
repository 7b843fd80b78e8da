#include "adapter/remote/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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
