// What the bodies of the active-runtime commands share: the resolution of the active runtime for
// one command, and the answers made from a runtime call's result.
//
//   return on_active_runtime([&](const auto& runtime) { return null_or_error(runtime.clear_silo_secret(id, name)); });
#pragma once

#include <variant>
#include <vector>

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/records/json_record.hpp"
#include "adapter/records/service_error.hpp"
#include "commands/answer.hpp"

namespace qv::commands::host {

// Resolves the active runtime afresh and answers what `on_local` answers for the local facade or
// `on_remote` for the adapter of the paired runtime; an unresolvable target answers its message text.
template <class Local, class Remote>
Answer on_active_runtime(Local&& on_local, Remote&& on_remote) {
    auto target = jobs::resolve_active_runtime_text();
    if (!target) return Answer::error(target.error());
    if (auto* facade = std::get_if<win::LocalFacade>(&*target)) return on_local(*facade);
    return on_remote(std::get<remote::RemoteAdapter>(*target));
}
// The same operation on either runtime, where both sides name it alike.
template <class Op>
Answer on_active_runtime(Op&& op) {
    return on_active_runtime(op, op);
}

// The message text of a failed runtime call.
inline Answer error_of(const ServiceError& e) { return Answer::error(service_error_text(e)); }
// A list of records as JSON, or the failure's text.
template <class T>
Answer list_or_error(const ServiceResult<std::vector<T>>& r) {
    return r ? Answer::json(to_json(*r)) : error_of(r.error());
}
// null once the call succeeded (its result is dropped), or the failure's text.
template <class T>
Answer null_or_error(const ServiceResult<T>& r) {
    return r ? Answer::null() : error_of(r.error());
}

}  // namespace qv::commands::host
