/*
 * Routes every GatewayLink call through InChain. InChain skips the call with RPC_E_TIMEOUT once an
 * earlier call of the chain timed out. After each call it makes, it sets silent_ and cut_ from
 * whether that call timed out, and it fires answered_ on success.
 */
#include "components/trader-gateway/call_chain.h"

namespace mvr::trader {
namespace {

constexpr std::u16string_view kNotCalled =
    u"The gateway did not answer the call before this one in time; this one was not made.";

} // namespace

CallChain::~CallChain() {
    if (silent_)
        link_->Abandon();
}

template <class Call> HRESULT CallChain::InChain(std::u16string& error, Call call) {
    // A skipped call leaves silent_ and cut_ as they are, so the chain stays cut until BeginChain.
    if (cut_) {
        error = kNotCalled;
        return RPC_E_TIMEOUT;
    }
    const HRESULT hr = call();
    const bool answered = hr != RPC_E_TIMEOUT;
    // Any answer, even a failing one, clears silence; only a success triggers answered_.
    silent_ = !answered;
    cut_ = !answered;
    if (SUCCEEDED(hr) && answered_)
        answered_();
    return hr;
}

HRESULT CallChain::Register(const LinkSetup& setup, std::int32_t& user_id, std::u16string& error) {
    return InChain(error, [&] { return link_->Register(setup, user_id, error); });
}

HRESULT CallChain::Unregister(std::u16string& error) {
    return InChain(error, [&] { return link_->Unregister(error); });
}

HRESULT CallChain::IsConnectionOK(std::int16_t connection, std::u16string& error) {
    return InChain(error, [&] { return link_->IsConnectionOK(connection, error); });
}

HRESULT CallChain::LostMessages(std::int16_t connection, std::uint32_t after_id,
                                std::vector<LostMessage>& out, std::u16string& error) {
    return InChain(error, [&] { return link_->LostMessages(connection, after_id, out, error); });
}

HRESULT CallChain::Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                        std::u16string& error) {
    return InChain(error, [&] { return link_->Send(text, created, sent, error); });
}

} // namespace mvr::trader
