// Runs part of a test as another local account, for what shows only when the program is not root
// (a folder it may not write into, a file it may not open for writing): a forked child drops to the
// account, runs the body and hands back its text. Only root may do this.
//
//   if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
//   auto text = qv::peers::as_account(qv::peers::kNobody, [] { return try_it_as_nobody(); });
//   ASSERT_TRUE(text) << "the child did not finish";
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qv::peers {

struct Account {
    uid_t uid;
    gid_t gid;
};
inline constexpr Account kNobody{65534, 65534};

// The text `body` returned in a child running as `account` (no supplementary groups); nullopt when
// the child could not take the account, failed, or did not end within `limit` (it is killed then).
std::optional<std::string> as_account(Account account, const std::function<std::string()>& body,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qv::peers
