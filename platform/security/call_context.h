#pragma once
// The security context of a remote call: who the caller is and how the call came. The
// remote-object layer sets it for the duration of each incoming call on the thread that
// runs it (ScopedCallContext); the caller checks read it (CurrentCallContext).
#include "platform/base/types.h"
#include "platform/security/sid.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;

namespace mvr::security {

struct CallContext {
    std::u16string account;             // the caller's account name
    std::u16string domain;              // its domain (a machine name for local accounts)
    std::vector<std::u16string> groups; // each "name[domain]"
    DWORD authn_level = RPC_C_AUTHN_LEVEL_NONE;
    std::u16string peer_machine; // the machine the call came from

    SID Sid() const { return SID{account, domain}; }
};

// The context of the call running on this thread, or null outside a remote call.
const CallContext* CurrentCallContext();

// Makes a context current on this thread for its lifetime; the previous one comes back
// afterwards (calls may nest when a call makes a call).
class ScopedCallContext {
public:
    explicit ScopedCallContext(CallContext context);
    ~ScopedCallContext();
    ScopedCallContext(const ScopedCallContext&) = delete;
    ScopedCallContext& operator=(const ScopedCallContext&) = delete;

    const CallContext& context() const { return context_; }

private:
    CallContext context_;
    const CallContext* previous_;
};

// The name "name[domain]" of a group.
std::u16string GroupName(std::u16string_view name, std::u16string_view domain);

// Fills `context` for a local user (for example a Unix-socket peer's uid): account = the
// user's name (the number when the user database does not know it), domain = this
// machine's name, groups = the user's groups from the system's user database, each
// "group[machine]". authn_level and peer_machine are for the caller to fill. 0, or the
// errno with which the database could not be read (EMFILE when the process has no
// descriptor left, also when the database then answered "no such user"): the context is
// then incomplete and must not be used.
int LocalUserContext(uid_t uid, CallContext& context);

// Fills `context` for an account named by a certificate: groups = that account's groups
// in the system's user database (none when the account does not exist there), each
// "group[domain]". 0, or the errno of a failed lookup, as above.
int AccountContext(std::u16string_view account, std::u16string_view domain, CallContext& context);

} // namespace mvr::security
