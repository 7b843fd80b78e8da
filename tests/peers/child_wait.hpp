// Bounded waits for the child processes that tests and peers start: a child that hangs (a peer that
// never answers, a program under test stuck on one) is killed at the limit, so that its test ends in
// bounded time instead of waiting in waitpid for good.
//
//   if (auto status = qv::peers::wait_child(pid, 120s)) ...;   // nullopt: it was killed at the limit
//   qv::peers::stop_child(pid, 5s);                            // SIGTERM, then SIGKILL after 5 s
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace qv::peers {

// Waits at most `limit` for `pid` to end and reaps it; when it is still running then, kills it
// (SIGKILL), reaps it and answers nullopt. Otherwise the status as waitpid gives it.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit);

// Asks `pid` to end (SIGTERM) and waits as wait_child does, with `grace` as the limit.
std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace qv::peers
