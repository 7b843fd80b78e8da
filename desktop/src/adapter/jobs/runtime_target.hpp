// The active runtime of one command or job: the local facade, or the adapter of the paired
// runtime that the stored target "remote:<id>" names. Resolve afresh for every command and job
// and never keep the target beyond it (the remote adapter's gateway client is kept per paired
// runtime underneath, and made again when the stored entry changes):
//
//   auto target = qv::jobs::resolve_active_runtime_text();
//   if (!target) return answer_error(target.error());              // the message text
//   if (auto* local = std::get_if<qv::win::LocalFacade>(&*target)) local->stop_silo(id);
//   else std::get<qv::remote::RemoteAdapter>(*target).stop_silo(id);
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "adapter/records/expected.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/remote/adapter.hpp"
#include "adapter/win/facade.hpp"

namespace qv::jobs {

using RuntimeTarget = std::variant<win::LocalFacade, remote::RemoteAdapter>;

inline constexpr std::string_view kMalformedTargetText =
    "the active runtime target is malformed (expected \"local\" or \"remote:<id>\")";

ServiceResult<RuntimeTarget> resolve_active_runtime();
// The runtime that a target text names, as resolve_active_runtime resolves the stored one.
ServiceResult<RuntimeTarget> resolve_runtime_target(std::string_view target);
// As resolve_active_runtime, with a failure turned into its message text.
Expected<RuntimeTarget, std::string> resolve_active_runtime_text();

}  // namespace qv::jobs
