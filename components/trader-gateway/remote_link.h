#pragma once
// The gateway link over the remote-object layer: the gateway's BrokerKOV (and, with
// UseAdmin, Admin) objects are created on the configured server, and the trader registers
// its callback object with them.
//
// The caller's account is the endpoint's: the process's user over the Unix socket, the
// client certificate of the server's key (Software\MVR\Rpc\Servers\<server>) over TLS, where
// the gateway's own certificate is verified too. The account settings' passwords are never
// used nor written anywhere.
//
// Every call takes its own reference on the object it calls, so a re-registration on
// another thread never releases an object under a running call.
#include "components/trader-gateway/link_sink.h"
#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"

#include <mutex>

namespace mvr::trader {

// The monitor level the trader asks for on its connection.
inline constexpr INT kMonitorLevel = 2;

// True when the client settings name how to reach `server` (its key under
// Software\MVR\Rpc\Servers exists).
bool ServerConfigured(std::u16string_view server);

class RemoteLink final : public GatewayLink {
public:
    explicit RemoteLink(LinkReplies& replies);
    ~RemoteLink() override;

    HRESULT Register(const LinkSetup& setup, std::int32_t& user_id, std::u16string& error) override;
    HRESULT Unregister(std::u16string& error) override;
    bool Present() const override;
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override;
    // Callbacks of the link's connection from the registration on are let go until the
    // catch-up that LostMessages begins is over; it must follow a successful Register
    // (Unregister also ends it). Begins the catch-up (CatchUp) after `after_id` and fetches
    // its first piece; the catch-up delivers it to the trader and fetches the next piece as
    // it goes. `out` is left empty. A link without a broker object (a drop copy, which
    // registers as an administrator only) has no id to replay from: S_FALSE and no catch-up.
    HRESULT LostMessages(std::int16_t connection, std::uint32_t after_id,
                         std::vector<LostMessage>& out, std::u16string& error) override;
    HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                 std::u16string& error) override;
    std::shared_ptr<ReplayGate> CatchUp() const override { return gate_; }
    void Abandon() override;

    static std::unique_ptr<GatewayLink> Make(LinkReplies& replies) {
        return std::make_unique<RemoteLink>(replies);
    }

private:
    struct Objects {
        ComPtr<IBrokerKOV> broker;
        ComPtr<IAdmin> admin;
    };
    Objects Held() const;
    // Register's work while the gate lets the callbacks go.
    HRESULT RegisterHeld(const LinkSetup& setup, std::int32_t& user_id, std::u16string& error);
    HRESULT Deliver(LostMessage message, bool replayed);
    // The catch-up's fetch of one piece (ReplayGate::Fetch).
    HRESULT Fetch(std::int16_t connection, std::uint32_t after, std::size_t most,
                  std::vector<LostMessage>& piece, std::u16string& error);

    LinkReplies& replies_;
    std::shared_ptr<ReplayGate> gate_;
    mutable std::mutex mutex_; // guards the fields below
    Objects objects_;
    ComPtr<LinkSink> sink_;
    bool use_admin_ = false, use_broker_ = true;
    std::int16_t connection_ = 0;
};

} // namespace mvr::trader
