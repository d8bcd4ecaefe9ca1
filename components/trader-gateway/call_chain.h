#pragma once
// The trader's gateway link with its calls in chains: a check, a registration or a send is a
// chain of calls, and a gateway that does not answer one of them in time (RPC_E_TIMEOUT)
// does not answer the next either. The rest of that chain fails at once, so a chain costs
// one call time-out, not one per call. From such a call until one is answered again the
// gateway counts as silent: the trader then asks whether it answers before it sends.
// Every call the gateway answers with success is told to the trader as it returns: the
// gateway doing something for it.
#include "components/trader-gateway/gateway_link.h"

#include <atomic>
#include <functional>
#include <memory>

namespace mvr::trader {

class CallChain final : public GatewayLink {
public:
    CallChain(std::unique_ptr<GatewayLink> link, std::function<void()> answered)
        : link_(std::move(link)), answered_(std::move(answered)) {}
    // A silent gateway is not asked to let the trader go: the link's end costs no call.
    ~CallChain() override;
    CallChain(const CallChain&) = delete;
    CallChain& operator=(const CallChain&) = delete;

    // The calls from here on are a new chain.
    void BeginChain() { cut_ = false; }
    // True from a call the gateway did not answer in time until one it answered.
    bool Silent() const { return silent_; }

    HRESULT Register(const LinkSetup& setup, std::int32_t& user_id, std::u16string& error) override;
    HRESULT Unregister(std::u16string& error) override;
    bool Present() const override { return link_->Present(); }
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override;
    HRESULT LostMessages(std::int16_t connection, std::uint32_t after_id,
                         std::vector<LostMessage>& out, std::u16string& error) override;
    HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                 std::u16string& error) override;
    bool StatusesArrive() const override { return link_->StatusesArrive(); }
    std::shared_ptr<ReplayGate> CatchUp() const override { return link_->CatchUp(); }

private:
    // Makes the call unless the chain was cut, and notes whether the gateway answered.
    template <class Call> HRESULT InChain(std::u16string& error, Call call);

    std::unique_ptr<GatewayLink> link_;
    const std::function<void()> answered_;
    std::atomic<bool> cut_{false};
    std::atomic<bool> silent_{false};
};

} // namespace mvr::trader
