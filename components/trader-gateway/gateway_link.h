#pragma once
// The trader's link to the gateway service, as the trader needs it: register (creating the
// gateway's objects), unregister, ask whether the exchange connection is usable, fetch the
// messages it missed, and hand a client's application message on. The remote-object
// implementation stands behind this interface; the in-process one (loopback_link.h)
// answers for a gateway that is always up.
#include "components/trader-gateway/records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mvr::trader {

struct LinkAccount {
    std::u16string user, password, domain;
};

struct LinkSetup {
    std::u16string server;                          // KOV_Server
    std::u16string real_user, real_domain, machine; // the process, for Register
    bool use_admin = false;
    bool use_broker = true; // false on a drop-copy connection
    LinkAccount broker, admin;
    std::int16_t connection = 0;
};

struct LostMessage {
    std::u16string text;
    std::uint32_t id = 0;
    std::uint64_t created = 0, transmitted = 0;
};

struct SentMessage {
    std::uint32_t id = 0, reference = 0;
    std::uint64_t transmitted = 0;
};

// Where the link delivers what the gateway sends the trader: a message for the client and
// the gateway's id for it.
class LinkReplies {
public:
    virtual void Reply(OwnedMessage message, std::uint32_t gateway_id, std::int16_t connection) = 0;

protected:
    ~LinkReplies() = default;
};

// Each call returns S_OK or a failure, with the gateway's description in `error`.
class GatewayLink {
public:
    virtual ~GatewayLink() = default;
    virtual HRESULT Register(const LinkSetup& setup, std::int32_t& user_id,
                             std::u16string& error) = 0;
    // Unregisters and releases the gateway's objects (S_OK when none were held).
    virtual HRESULT Unregister(std::u16string& error) = 0;
    // True when the objects the setup asks for are held.
    virtual bool Present() const = 0;
    virtual HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) = 0;
    virtual HRESULT LostMessages(std::int16_t connection, std::uint32_t after_id,
                                 std::vector<LostMessage>& out, std::u16string& error) = 0;
    virtual HRESULT Send(ISMessage* message, SentMessage& sent, std::u16string& error) = 0;
};

// Makes a link that delivers to `replies`; `make` creates the message objects it builds.
using MessageMaker = std::function<OwnedMessage(MessageType type, std::u16string_view name)>;
using LinkFactory =
    std::function<std::unique_ptr<GatewayLink>(LinkReplies& replies, MessageMaker make)>;

} // namespace mvr::trader
