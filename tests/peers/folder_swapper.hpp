// Another account that puts a folder of its own at a name and takes it away again, over and over,
// while the test reads through that name as the user: for the step between a judgement of the
// folder and what is opened in it. It stops when the test says it is done (a file at `done`), and
// after at most `rounds` swaps whatever happens, so that a reader that fails cannot keep it going.
//
//   qv::peers::FolderSwapper swapper({4343, 4343}, tmp / "theirs", tmp / "quarnvale-4242", tmp / "done");
//   auto seen = qv::peers::as_account(4242, [&] { ...read many times...; touch(tmp / "done"); return ...; });
//   EXPECT_GT(swapper.wait(), 0);   // swaps made
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "as_account.hpp"

namespace qv::peers {

class FolderSwapper {
public:
    FolderSwapper(Account account, std::filesystem::path theirs, std::filesystem::path name, std::filesystem::path done,
                  int rounds = 200000)
        : run_(std::async(std::launch::async, [=] {
              return as_account(account, [&] {
                  int swaps = 0;
                  struct stat st {};
                  for (int i = 0; i < rounds && ::stat(done.c_str(), &st) != 0; ++i) {
                      if (std::rename(theirs.c_str(), name.c_str()) == 0) ++swaps;
                      std::rename(name.c_str(), theirs.c_str());
                  }
                  return std::to_string(swaps);
              }, std::chrono::minutes(5));
          })) {}
    ~FolderSwapper() {
        if (run_.valid()) run_.wait();
    }
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;

    // How many times the folder stood at the name; -1 when the account's child failed.
    int wait() {
        const auto text = run_.get();
        return text ? std::stoi(*text) : -1;
    }

private:
    std::future<std::optional<std::string>> run_;
};

}  // namespace qv::peers
