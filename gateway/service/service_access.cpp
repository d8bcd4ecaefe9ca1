/*
 * Hands out the process's one ServiceAccess, built on first use.
 */
#include "gateway/service/service_access.h"

namespace mvr4::server {

ServiceAccess& TheServiceAccess() {
    static ServiceAccess access;
    return access;
}

} // namespace mvr4::server
