// The store changed by several processes at once (qv-store-writer, released together): no change
// is lost, no reader ever meets a partial file, and stores of one user sealing their first key at
// once share one wrapping key.
#include "peers/keyring_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "adapter/remote/store.hpp"

extern char** environ;

namespace {

using namespace qv;
using namespace qv::remote;
namespace fs = std::filesystem;

// The label of writer `i`: `prefix` and its number.
std::string label(const char* prefix, int i) {
    std::string text = prefix;
    text += std::to_string(i);
    return text;
}

std::string id_for(const std::string& label) {
    return runtime_id_for("gw-" + label + ".example:7443", "00112233445566778899aabbccddeeff");
}

// Writers started with a shared standard input, held until release() closes it, so that they
// begin at once. Whatever is still running at the end is killed.
class Writers {
public:
    Writers() {
        if (::pipe(release_) != 0) release_[0] = release_[1] = -1;
    }
    ~Writers() {
        release();
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Starts qv-store-writer with `args`, its environment this one's with `env` in place.
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv_text = {QV_STORE_WRITER_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const char* eq = std::strchr(*e, '=');
            const std::string name(*e, eq != nullptr ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
            bool replaced = false;
            for (const auto& mine : env) replaced = replaced || mine.rfind(name + "=", 0) == 0;
            if (!replaced) env_text.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, release_[0], 0);
        posix_spawn_file_actions_addclose(&actions, release_[1]);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        running_.push_back(pid);
        return true;
    }
    void release() {
        for (int& fd : release_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    // Reaps the writers that have ended; false while any runs. `failed` counts those that did not
    // exit 0.
    bool reap(int& failed) {
        for (auto it = running_.begin(); it != running_.end();) {
            int status = 0;
            if (::waitpid(*it, &status, WNOHANG) == *it) {
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        return running_.empty();
    }
    // Waits for every writer, at most `limit`; false when some had to be killed.
    bool wait_all(int& failed, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!reap(failed)) {
            if (std::chrono::steady_clock::now() > until) return false;
            ::usleep(2000);
        }
        return true;
    }

private:
    int release_[2] = {-1, -1};
    std::vector<pid_t> running_;
};

class StoreProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-store-processes-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

// Writers pair, select and remove runtimes of their own on one store while this process reads it
// without pause: every read finds a whole store, every change of every writer succeeds, and
// afterwards each writer's own pairing is there, nothing else, and no temporary file is left.
TEST_F(StoreProcesses, ConcurrentChangesLoseNothingAndReadersSeeWholeFiles) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 40;
    const fs::path store = dir_ / "remote-runtimes.json";
    Writers writers;
    for (int i = 0; i < kWriters; ++i)
        ASSERT_TRUE(writers.start({"churn", store.string(), label("w", i), std::to_string(kRounds)}));
    writers.release();

    int reads = 0, bad_reads = 0, failed = 0;
    std::string first_bad;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!writers.reap(failed) && std::chrono::steady_clock::now() < until) {
        auto shape = load_runtime_store(store, DeviceKeys::AsStored);
        ++reads;
        if (!shape) {
            if (bad_reads++ == 0) first_bad = service_error_text(shape.error());
        }
    }
    ASSERT_TRUE(writers.wait_all(failed, std::chrono::seconds(1))) << "the writers did not end";
    EXPECT_EQ(failed, 0) << "a writer's change failed (its message is above)";
    EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads; the first: " << first_bad;

    auto shape = load_runtime_store(store, DeviceKeys::AsStored);
    ASSERT_TRUE(shape) << service_error_text(shape.error());
    std::set<std::string> ids, expected;
    for (const auto& rt : shape->runtimes) ids.insert(rt.id);
    for (int i = 0; i < kWriters; ++i) expected.insert(id_for(label("w", i)));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(shape->active, "local");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path() != store && e.path() != store_lock_path(store)) beside.push_back(e.path().filename().string());
    EXPECT_TRUE(beside.empty()) << beside.front();
}

// Stores of one user (another QUARNVALE_REMOTE_RUNTIMES_FILE, another APPDATA) share the user's
// wrapping key, whatever the environment of the process (a desktop session, a shell, a cron job:
// another XDG_RUNTIME_DIR, another HOME). Writers each sealing into a store of its own in a fresh
// keyring at once make one key between them, and every key of every store opens afterwards.
TEST_F(StoreProcesses, StoresOfOneUserMakeOneWrappingKey) {
    if (std::getenv("QV_LOCKED_KEYRING_RUN") != nullptr) GTEST_SKIP();
    constexpr int kRounds = 40;
    constexpr int kWriters = 4;
    std::vector<fs::path> stores;
    for (int i = 0; i < kWriters; ++i) stores.push_back(dir_ / label("appdata-", i) / "remote-runtimes.json");
    std::vector<std::vector<std::string>> environments;
    for (int i = 0; i < kWriters; ++i) {
        const fs::path own = dir_ / label("env-", i);
        fs::create_directories(own / "run");
        fs::permissions(own / "run", fs::perms::owner_all, fs::perm_options::replace);
        environments.push_back({"XDG_RUNTIME_DIR=" + (own / "run").string(), "HOME=" + (own / "home").string()});
    }
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(label("round ", round));
        ASSERT_EQ(qv::test::forget_wrapping_keys(), "");
        for (const auto& s : stores) fs::remove_all(s.parent_path());
        Writers writers;
        for (int i = 0; i < kWriters; ++i)
            ASSERT_TRUE(writers.start({"seal", stores[i].string(), label("s", i)}, environments[i]));
        writers.release();
        int failed = 0;
        ASSERT_TRUE(writers.wait_all(failed)) << "the writers did not end";
        ASSERT_EQ(failed, 0) << "a writer could not pair (its message is above)";
        EXPECT_EQ(qv::test::wrapping_key_count(), 1);
        for (int i = 0; i < kWriters; ++i) {
            const std::string writer = label("s", i);
            auto found = find_runtime(stores[i], id_for(writer));
            ASSERT_TRUE(found) << writer << ": " << service_error_text(found.error());
            EXPECT_EQ(found->device_key_pem, "-----BEGIN PRIVATE KEY-----\nkey-" + writer + "\n-----END PRIVATE KEY-----\n");
        }
        if (HasFailure()) break;
    }
}
