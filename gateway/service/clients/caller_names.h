#pragma once
// Who registers: the names the client book keeps for a caller and the groups it checks.
// The client interfaces fill it from the remote call's security context and the names the
// client gave; an algorithmic client registers without one.
#include <string>
#include <vector>

namespace mvr4::server {

struct CallerNames {
    std::u16string account;             // the caller's account name
    std::u16string domain;              // its domain
    std::u16string real_user;           // the user name the client says it runs for
    std::u16string real_domain;         // and that user's domain
    std::vector<std::u16string> groups; // each "name[domain]", in the order the system gives
};

} // namespace mvr4::server
