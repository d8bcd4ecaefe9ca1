#pragma once
// CallerIdentity: who makes the remote call being checked, taken from the call context
// the remote-object layer sets on the thread running the call, with the names the
// client gave for display.
#include "platform/base/hresult.h"
#include "platform/security/call_context.h"
#include "platform/security/sid.h"

#include <string>
#include <string_view>
#include <vector>

namespace mvr4::server {

// No incoming call runs on this thread (CoGetCallContext's answer).
inline constexpr HRESULT RPC_E_CALL_COMPLETE = MakeHresult(0x80010117);

class CallerIdentity {
public:
    // The Register methods pass the names the client gave; CAdmin::Connect none.
    explicit CallerIdentity(std::u16string_view real_user = {},
                            std::u16string_view real_domain = {});

    // Takes the calling client's context: S_OK, or RPC_E_CALL_COMPLETE outside a call.
    HRESULT OpenToken();
    bool HasToken() const { return has_token_; }
    DWORD AuthenticationLevel() const { return context_.authn_level; }

    // Empty until OpenToken succeeded; cut to the lookup buffers' sizes.
    const std::u16string& AccountName() const { return account_name_; }
    const std::u16string& AccountDomain() const { return account_domain_; }
    SID AccountSid() const { return SID{account_name_, account_domain_}; }
    // Each "name[domain]", in the context's order.
    const std::vector<std::u16string>& GroupNames() const { return context_.groups; }

    const std::u16string& RealUser() const { return real_user_; }
    const std::u16string& RealDomain() const { return real_domain_; }

private:
    mvr::security::CallContext context_;
    bool has_token_ = false;
    std::u16string account_name_;
    std::u16string account_domain_;
    std::u16string real_user_;
    std::u16string real_domain_;
};

} // namespace mvr4::server
