// Runs part of a test as another local account, for what shows only when the program is not root
// (a folder it may not write into, a file it may not open for writing, a folder of someone else's):
// a forked child drops to the account (its user and group ids, no supplementary groups), runs the
// body and hands back its text. Only root may do this; the caller skips otherwise.
//
//   if (!qv::peers::can_act_as_another_account()) GTEST_SKIP() << "only root can act as another account";
//   auto text = qv::peers::as_account(qv::peers::kNobody, [] { return try_it_as_nobody(); });
//   auto seen = qv::peers::as_account(4242, [&] { return judge(folder); });  // uid and gid 4242
//   ASSERT_TRUE(text) << "the child did not finish";
#pragma once

#include <sys/types.h>
#include <unistd.h>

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

inline bool can_act_as_another_account() { return ::geteuid() == 0; }

// The text `body` returned in a child running as `account`; nullopt when the child could not take
// the account, failed, or did not end within `limit` (it is killed then).
std::optional<std::string> as_account(Account account, const std::function<std::string()>& body,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
// The same as an account without an entry of its own: user and group id `uid`.
inline std::optional<std::string> as_account(uid_t uid, const std::function<std::string()>& body) {
    return as_account(Account{uid, static_cast<gid_t>(uid)}, body, std::chrono::seconds(60));
}

}  // namespace qv::peers
