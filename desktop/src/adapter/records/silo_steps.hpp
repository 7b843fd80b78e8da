#pragma once
// A restart as every runtime makes it, from its own stop and start:
//
//   return qv::restart_by_stop_and_start(id, [&] { return stop_silo(id); }, [&] { return start_silo(id); });
//
// The silo ID rule first (nothing is sent for a bad id); a failed stop is returned unchanged and no
// start is tried; a failed start after a good stop is StopSucceededStartFailed carrying the start
// error's whole message text. The result is the silo as the start returned it.
#include <string_view>

#include "adapter/records/input_rules.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"

namespace qv {

template <class Stop, class Start>
ServiceResult<Silo> restart_by_stop_and_start(std::string_view silo_id, Stop&& stop, Start&& start) {
    if (auto ok = check_silo_id(silo_id); !ok) return unexpected(ok.error());
    ServiceResult<Silo> stopped = stop();
    if (!stopped) return stopped;
    ServiceResult<Silo> started = start();
    if (!started) return unexpected(ServiceError::stop_succeeded_start_failed(service_error_text(started.error())));
    return started;
}

}  // namespace qv
