// Another account that puts a folder of its own at a name and takes it away again, over and over,
// while the test reads through that name as the user: for the step between a judgement of the
// folder and what is opened in it. Each plant is counted in memory shared with the reader's child,
// so that the reader knows which of its reads overlapped a moment in which the folder stood at the
// name. A race reads until enough reads overlapped one, or a count of reads, or a time, whichever
// comes first: a slow machine makes fewer reads, never a wrong verdict. The swapper stops when the race ends, when
// the test's process is gone, and after its time limit whatever happens.
//
//   qv::peers::FolderSwapper swapper({4343, 4343}, tmp / "theirs", tmp / "quarnvale-4242");
//   auto seen = swapper.race(4242, [&] { return read_through_the_name() == "planted"; });
//   ASSERT_TRUE(seen) << "the reader did not finish";
//   EXPECT_EQ(seen->planted, 0) << seen->text();                        // reads that took what was planted
//   EXPECT_GE(seen->overlapped, qv::peers::kRaceFloor) << seen->text();  // reads that met a plant
//   EXPECT_GT(swapper.wait(), 0);                                      // times the folder was planted
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <sstream>
#include <string>

#include "as_account.hpp"
#include "eventually.hpp"

namespace qv::peers {

// Fewer overlapping reads than this and the race was not run: the test fails on that, not on luck.
inline constexpr long kRaceFloor = 100;

struct RaceSeen {
    long reads = 0;       // reads made
    long overlapped = 0;  // reads during which the folder stood at the name for a moment
    long planted = 0;     // reads that returned what the other account planted
    std::string text() const {
        return std::to_string(planted) + " planted of " + std::to_string(reads) + " reads, " +
               std::to_string(overlapped) + " of them overlapping a plant";
    }
};

// A race's bounds: it stops at the first reached. The time only ends a race on a machine so slow
// that the counts are not reached; the floor then says whether it still showed anything.
struct RaceLimits {
    long overlapped = 2000;
    long reads = 50000;
    std::chrono::milliseconds reading = std::chrono::seconds(30);
};

class FolderSwapper {
public:
    FolderSwapper(Account account, std::filesystem::path theirs, std::filesystem::path name,
                  std::chrono::milliseconds limit = std::chrono::minutes(5))
        : shared_(map_shared()),
          run_(std::async(std::launch::async, [this, account, theirs = std::move(theirs), name = std::move(name), limit] {
              auto text = as_account(account, [&] {
                  shared_->started = true;
                  // Reparented once the test's process is gone: then nobody reads and it stops.
                  const pid_t test = ::getppid();
                  const auto until = std::chrono::steady_clock::now() + limit;
                  long swaps = 0;
                  while (!shared_->stop && ::getppid() == test && std::chrono::steady_clock::now() < until) {
                      if (std::rename(theirs.c_str(), name.c_str()) != 0) continue;
                      ++swaps;
                      // Counted after it came and before it goes: a read that sees the count change
                      // overlapped a moment in which the folder stood at the name.
                      ++shared_->plants;
                      std::rename(name.c_str(), theirs.c_str());
                  }
                  return std::to_string(swaps);
              }, limit + std::chrono::seconds(30));
              shared_->ended = true;
              return text;
          })) {
        // The reader is forked only once the swapper's child runs: never while another thread forks.
        eventually([this] { return shared_->started || shared_->ended; });
    }
    ~FolderSwapper() {
        shared_->stop = true;
        if (run_.valid()) run_.wait();
        ::munmap(shared_, sizeof(Shared));
    }
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;

    // Runs `read` as the account `uid` (true: it returned what was planted) while the folder moves,
    // then stops the swapper; nullopt when the reader's child failed or did not finish.
    std::optional<RaceSeen> race(uid_t uid, const std::function<bool()>& read, RaceLimits limits = {}) {
        auto text = as_account(Account{uid, static_cast<gid_t>(uid)}, [&] {
            RaceSeen seen;
            const auto until = std::chrono::steady_clock::now() + limits.reading;
            while (seen.overlapped < limits.overlapped && seen.reads < limits.reads && !shared_->ended &&
                   std::chrono::steady_clock::now() < until) {
                const long before = shared_->plants;
                const bool planted = read();
                if (shared_->plants != before) ++seen.overlapped;
                if (planted) ++seen.planted;
                ++seen.reads;
            }
            return std::to_string(seen.reads) + " " + std::to_string(seen.overlapped) + " " + std::to_string(seen.planted);
        }, limits.reading + std::chrono::minutes(2));
        shared_->stop = true;
        if (!text) return std::nullopt;
        RaceSeen seen;
        std::istringstream in(*text);
        if (!(in >> seen.reads >> seen.overlapped >> seen.planted)) return std::nullopt;
        return seen;
    }

    // How many times the folder stood at the name; -1 when the account's child failed.
    long wait() {
        shared_->stop = true;
        const auto text = run_.get();
        return text ? std::stol(*text) : -1;
    }

private:
    // In memory that the forked children of both accounts share with the test.
    struct Shared {
        std::atomic<long> plants{0};
        std::atomic<bool> started{false};
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
    };
    static_assert(std::atomic<long>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                  "counters shared between processes must not need a lock");
    static Shared* map_shared() {
        void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return new (p) Shared;
    }

    Shared* shared_;
    std::future<std::optional<std::string>> run_;
};

}  // namespace qv::peers
