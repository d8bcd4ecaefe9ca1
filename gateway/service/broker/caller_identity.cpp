/*
 * Builds a CallerIdentity: the client-given names are cut when it is constructed, and the account
 * names when OpenToken copies the current call context.
 */
#include "gateway/service/broker/caller_identity.h"

#include "gateway/service/broker/text_limits.h"

namespace mvr4::server {

CallerIdentity::CallerIdentity(std::u16string_view real_user, std::u16string_view real_domain)
    : real_user_(CutTo(real_user, kAccountNameChars)),
      real_domain_(CutTo(real_domain, kAccountDomainChars)) {}

HRESULT CallerIdentity::OpenToken() {
    const mvr::security::CallContext* current = mvr::security::CurrentCallContext();
    if (!current)
        return RPC_E_CALL_COMPLETE;
    // The context is copied, so the identity keeps its answers after the call ends; a failed
    // OpenToken leaves the names empty and HasToken false.
    context_ = *current;
    account_name_ = CutTo(context_.account, kAccountNameChars);
    account_domain_ = CutTo(context_.domain, kAccountDomainChars);
    has_token_ = true;
    return S_OK;
}

} // namespace mvr4::server
