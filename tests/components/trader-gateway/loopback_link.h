#pragma once
// A test's gateway link in process: a gateway whose exchange connection is always up and
// that answers each new order text at once, through the trader's reply road, with an
// ExecutionReport (OrdStatus New) in the tag=value form of the tests' trader codec,
// numbering its message ids as the gateway does (bit 31 set). It lets the trader's FIX
// session be driven without a gateway process. A test's own gateway derives from it to change
// the answers it is about.
#include "components/trader-gateway/gateway_link.h"

#include <atomic>

namespace mvr::trader {

class LoopbackLink : public GatewayLink {
public:
    explicit LoopbackLink(LinkReplies& replies);

    HRESULT Register(const LinkSetup& setup, std::int32_t& user_id, std::u16string& error) override;
    HRESULT Unregister(std::u16string& error) override;
    bool Present() const override { return present_; }
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override;
    HRESULT LostMessages(std::int16_t connection, std::uint32_t after_id,
                         std::vector<LostMessage>& out, std::u16string& error) override;
    // No exchange stands behind it, so no status ever comes.
    bool StatusesArrive() const override { return false; }
    HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                 std::u16string& error) override;

    static std::unique_ptr<GatewayLink> Make(LinkReplies& replies) {
        return std::make_unique<LoopbackLink>(replies);
    }

private:
    LinkReplies& replies_;
    std::atomic<bool> present_{false};
    std::atomic<std::uint32_t> next_id_{0};
    std::int16_t connection_ = 0;
};

} // namespace mvr::trader
