/*
 * A single process-wide throttle, built on first call with 3 and one minute.
 */
#include "gateway/service/clients/caller_refusals.h"

namespace mvr4::server {

mvr::eventlog::ReportThrottle& CallerRefusals() {
    static mvr::eventlog::ReportThrottle throttle(3, std::chrono::minutes(1));
    return throttle;
}

} // namespace mvr4::server
