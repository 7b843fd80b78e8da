// Crash-safety drill: a child process saves a state file over and over while the drill kills it with
// SIGKILL at random moments. After every kill the file holds one whole save (the one before the kill
// or a later one, never an earlier one), reads through the product's own reader, and at most one
// temporary file lies beside it (besides its lock file, which no kill leaves held: the save after
// the last kill takes it). Prints kills survived and partial files seen.
//
// The paired-runtime store seals its device keys with the per-user protection; here a deterministic
// stand-in takes its place (installed before the fork, so the child has it too): a save is then
// reproducible byte for byte, and the killed child never holds a connection to a keyring.
//
// QV_DRILL_KILLS sets the number of kills (default 2000; 10000 for the long run); QV_DRILL_SEED
// replays one run's kill moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "adapter/remote/store.hpp"
#include "adapter/runtime/token_store.hpp"
#include "child_wait.hpp"
#include "fake_wsl_env.hpp"

namespace {

namespace fs = std::filesystem;

// One kind of state file: a whole save of generation `n`, and the generation that a file holds as
// the product reads it (nullopt when it does not read, or reads as no whole generation). Another
// store joins the drill with one more entry in kWriterModes.
struct WriterMode {
    const char* name;
    const char* file_name;
    bool (*save)(const fs::path& file, std::uint64_t n);
    std::optional<std::uint64_t> (*read)(const fs::path& file);
};

// Token lengths vary from save to save, so that a shorter save over a longer one, or a cut write,
// leaves a text that is no generation's.
std::string token_of(std::uint64_t n) {
    const std::size_t pad = static_cast<std::size_t>((n * 7919) % 1500);
    return "drill-" + std::to_string(n) + "-" + std::string(pad, static_cast<char>('a' + n % 26)) + "-end";
}

bool save_token(const fs::path& file, std::uint64_t n) {
    return qv::runtime::save_operator_token_file(file, token_of(n)).has_value();
}

std::optional<std::uint64_t> read_token(const fs::path& file) {
    auto token = qv::runtime::read_operator_token(file);
    if (!token || token->rfind("drill-", 0) != 0) return std::nullopt;
    const std::uint64_t n = std::strtoull(token->c_str() + 6, nullptr, 10);
    if (*token != token_of(n)) return std::nullopt;
    return n;
}

// Generations of the store differ in how many runtimes it holds, the length of their texts and the
// active target.
qv::FileShape store_of(std::uint64_t n) {
    qv::FileShape shape;
    const std::size_t pad = static_cast<std::size_t>((n * 104729) % 900);
    for (std::uint64_t i = 0; i < 1 + n % 3; ++i) {
        const std::string address = "gw-" + std::to_string(i) + ".example:7443";
        const std::string fingerprint = "00112233445566778899aabbccddee" + std::to_string(10 + i);
        shape.runtimes.push_back(qv::StoredRuntime{
            qv::remote::runtime_id_for(address, fingerprint), address,
            "drill-" + std::to_string(n) + "-" + std::string(pad, static_cast<char>('a' + (n + i) % 26)), fingerprint,
            "-----BEGIN CERTIFICATE-----\nca\n-----END CERTIFICATE-----\n",
            "-----BEGIN CERTIFICATE-----\ndevice\n-----END CERTIFICATE-----\n",
            "-----BEGIN PRIVATE KEY-----\nkey-" + std::to_string(n) + "-" + std::to_string(i) + "\n-----END PRIVATE KEY-----\n",
            "2026-01-02T03:04:05Z"});
    }
    if (n % 2) shape.active = "remote:" + shape.runtimes.back().id;
    return shape;
}

// Reversible and never the plain text: the key reversed behind a mark; what lacks the mark is refused.
constexpr std::string_view kSealMark = "sealed:";
qv::platform::ProtectResult seal_stand_in(std::string_view plain) {
    return {true, std::string(kSealMark) + std::string(plain.rbegin(), plain.rend()), {}};
}
qv::platform::ProtectResult open_stand_in(std::string_view sealed) {
    if (sealed.substr(0, kSealMark.size()) != kSealMark) return {};
    sealed.remove_prefix(kSealMark.size());
    return {true, std::string(sealed.rbegin(), sealed.rend()), {}};
}

bool save_store(const fs::path& file, std::uint64_t n) { return qv::remote::save_runtime_store(file, store_of(n)).has_value(); }

std::optional<std::uint64_t> read_store(const fs::path& file) {
    auto shape = qv::remote::load_runtime_store(file);
    if (!shape || shape->runtimes.empty() || shape->runtimes.front().name.rfind("drill-", 0) != 0) return std::nullopt;
    const std::uint64_t n = std::strtoull(shape->runtimes.front().name.c_str() + 6, nullptr, 10);
    if (*shape != store_of(n)) return std::nullopt;
    // Every key as the file holds it is sealed.
    auto stored = qv::remote::load_runtime_store(file, qv::remote::DeviceKeys::AsStored);
    for (const auto& rt : stored->runtimes)
        if (rt.device_key_pem.rfind(qv::remote::kProtectedKeyPrefix, 0) != 0) return std::nullopt;
    return n;
}

void PrintTo(const WriterMode& mode, std::ostream* os) { *os << mode.name; }

// The lock file stays beside the state file for the next save; it is no left-over of a save.
bool is_lock_file(const fs::path& p) { return p.extension() == ".lock"; }

const WriterMode kWriterModes[] = {
    {"token", "operator-token", save_token, read_token},
    {"store", "remote-runtimes.json", save_store, read_store},
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Saves generations from `first` on until killed; tells the drill through `ready` that it runs.
[[noreturn]] void writer(const WriterMode& mode, const fs::path& file, std::uint64_t first, int ready) {
    (void)!::write(ready, "r", 1);
    ::close(ready);
    for (std::uint64_t n = first;; ++n)
        if (!mode.save(file, n)) ::_exit(3);
}

class CrashSafetyDrill : public ::testing::TestWithParam<WriterMode> {
protected:
    void SetUp() override { previous_ = qv::remote::install_key_protection({seal_stand_in, open_stand_in}); }
    void TearDown() override { qv::remote::install_key_protection(std::move(previous_)); }

private:
    qv::remote::KeyProtection previous_;
};

// The mean time from a writer's start to the end of its first save, in microseconds: what a kill
// after the start has to cover. Measured in forked children, as the drill runs them.
int save_time_us(const WriterMode& mode, const fs::path& file) {
    constexpr int kRounds = 20;
    std::chrono::microseconds spent{0};
    for (int i = 0; i < kRounds; ++i) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return 400;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            (void)!::write(pipe_fds[1], "r", 1);
            ::_exit(mode.save(file, 1 + static_cast<std::uint64_t>(i)) ? 0 : 3);
        }
        ::close(pipe_fds[1]);
        char byte = 0;
        (void)!::read(pipe_fds[0], &byte, 1);
        const auto start = std::chrono::steady_clock::now();
        // One save takes milliseconds; a writer stuck in one is killed rather than waited for.
        (void)qv::peers::wait_child(pid, std::chrono::seconds(60));
        spent += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ::close(pipe_fds[0]);
    }
    return std::max(1, static_cast<int>(spent.count() / kRounds));
}

TEST_P(CrashSafetyDrill, EveryKillLeavesOneWholeSave) {
    const WriterMode& mode = GetParam();
    const std::uint64_t kills = env_number("QV_DRILL_KILLS", 2000);
    const std::uint64_t seed = env_number("QV_DRILL_SEED", std::random_device{}());
    std::mt19937_64 random(seed);

    qv::peers::TempDir dir;
    const fs::path file = dir.path() / "state" / mode.file_name;
    const fs::path reference = dir.path() / "reference" / mode.file_name;
    // Up to about twice the time of one save, so that kills land in every step of it; on a disk so
    // busy that a save takes milliseconds, no more than 5 ms, which keeps the run short.
    const int one_save_us = save_time_us(mode, reference);
    std::uniform_int_distribution<int> pause_us(0, std::min(2 * one_save_us, 5000));
    ASSERT_TRUE(mode.save(file, 1));
    std::uint64_t last = 1;

    std::uint64_t survived = 0, partial = 0, temp_left = 0, most_beside = 0;
    for (std::uint64_t k = 0; k < kills; ++k) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipe_fds[0]);
            writer(mode, file, last + 1, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        char byte = 0;
        (void)!::read(pipe_fds[0], &byte, 1);
        ::close(pipe_fds[0]);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us(random));
        while (std::chrono::steady_clock::now() < until) {
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

        std::uint64_t beside = 0;
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.path() != file && !is_lock_file(entry.path())) ++beside;
        most_beside = std::max(most_beside, beside);
        if (beside > 0) ++temp_left;

        const std::optional<std::uint64_t> n = mode.read(file);
        bool whole = n && *n >= last;
        // Byte for byte what an uninterrupted save of that generation writes.
        if (whole) whole = mode.save(reference, *n) && slurp(file) == slurp(reference);
        if (!whole) {
            ++partial;
            ADD_FAILURE() << "kill " << k + 1 << " (seed " << seed << "): the file holds "
                          << (n ? "generation " + std::to_string(*n) + " after " + std::to_string(last)
                                : std::string("no whole save"));
            continue;
        }
        last = *n;
        ++survived;
    }
    // The next save takes over whatever a kill left behind.
    ASSERT_TRUE(mode.save(file, last + 1));
    std::uint64_t after = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path() != file && !is_lock_file(entry.path())) ++after;

    std::printf("crash drill [%s]: %llu kills survived of %llu, %llu partial files seen, %llu saves completed, "
                "a temporary file beside it after %llu kills (at most %llu at once), one save %d us, seed %llu\n",
                mode.name, static_cast<unsigned long long>(survived), static_cast<unsigned long long>(kills),
                static_cast<unsigned long long>(partial), static_cast<unsigned long long>(last - 1),
                static_cast<unsigned long long>(temp_left), static_cast<unsigned long long>(most_beside), one_save_us,
                static_cast<unsigned long long>(seed));
    EXPECT_EQ(partial, 0u);
    EXPECT_LE(most_beside, 1u);
    EXPECT_EQ(after, 0u) << "a save leaves no temporary file";
}

INSTANTIATE_TEST_SUITE_P(WriterModes, CrashSafetyDrill, ::testing::ValuesIn(kWriterModes),
                         [](const ::testing::TestParamInfo<WriterMode>& info) { return std::string(info.param.name); });

}  // namespace
