#pragma once
// The trader's link to the gateway service, as the trader needs it: register (creating the
// gateway's objects), unregister, ask whether the exchange connection is usable, fetch the
// messages it missed, and send an exchange text made from a client's application message.
// The remote-object implementation (remote_link.h) stands behind this interface.
#include "components/trader-gateway/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mvr::trader {

class ReplayGate;

// Marks a replayed message's connection, so the trader queues it apart from live ones.
inline constexpr std::int16_t kReplayedConnection = 1000;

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
    // A live callback's connection and send flag (-1: a client's own text, echoed).
    std::int16_t connection = 0;
    VARIANT_BOOL sent = VARIANT_FALSE;
};

// The gateway's answer to a send that ran out of time, still to come: the gateway, only
// slow or stopped for a while, may run the call yet.
class LateSend {
public:
    virtual ~LateSend() = default;
    // Waits at most until `until`. The send's result once it is known (S_OK: the gateway took
    // the message; a failure with its description in `error`; RPC_E_DISCONNECTED when the line
    // ended without an answer, which leaves it unknown); nothing while it is not.
    virtual std::optional<HRESULT> Await(std::chrono::steady_clock::time_point until,
                                         std::u16string& error) = 0;
};

struct SentMessage {
    std::uint32_t id = 0, reference = 0;
    std::uint64_t transmitted = 0;
    // A send that ran out of time (RPC_E_TIMEOUT) whose answer may still come.
    std::shared_ptr<LateSend> late;
};

// Where the link delivers what the gateway sends the trader, in the shape of the gateway's
// data callback: a replayed message comes with its connection raised by 1000. The result is
// the callback's answer to the gateway.
class LinkReplies {
public:
    virtual HRESULT Reply(std::int16_t connection, std::u16string_view text, std::uint32_t id,
                          VARIANT_BOOL sent, std::uint64_t created, std::uint64_t transmitted) = 0;
    // The gateway's other notices (no message for the client), for the trace.
    virtual void Notice(std::u16string_view function, std::u16string_view text) {
        (void)function;
        (void)text;
    }
    // True once the trader has terminated: a notice then ends after its text.
    virtual bool Terminated() const { return false; }
    // The link's catch-up holds messages for the trader to take (GatewayLink::CatchUp).
    virtual void CatchUpHolds() {}
    // A call of the link's own that failed (a piece of a catch-up it could not fetch), for
    // the report.
    virtual void Failed(HRESULT code, std::u16string_view function, std::u16string_view text) {
        (void)code;
        Notice(function, text);
    }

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
    // What the gateway holds after `after_id`: in `out`, or, for a link with a catch-up
    // (CatchUp), handed to it, which fetches the rest a piece at a time as it delivers. A
    // failure leaves such a catch-up open until it fetches again (ReplayGate::FetchAgain) or
    // a new registration replays anew.
    virtual HRESULT LostMessages(std::int16_t connection, std::uint32_t after_id,
                                 std::vector<LostMessage>& out, std::u16string& error) = 0;
    // Sends an exchange text on the link's connection; `created` is when the client's
    // message was taken. A send that runs out of time may leave its answer to come in
    // `sent.late`.
    virtual HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                         std::u16string& error) = 0;
    // False for a link to a gateway with no exchange behind it (a test bench): no status
    // ever comes, so orders are not checked against the exchange's venues and instruments.
    virtual bool StatusesArrive() const { return true; }
    // Where a link that replays what the trader missed keeps it, for the trader to take a
    // few at a time (ReplayGate::DeliverHeld);
    // none when the link delivers everything at once. It outlives the link, closed.
    virtual std::shared_ptr<ReplayGate> CatchUp() const { return nullptr; }
    // Lets the gateway's objects go without a call: the gateway does not answer, and the link
    // is going.
    virtual void Abandon() {}
};

// Makes a link that delivers to `replies`.
using LinkFactory = std::function<std::unique_ptr<GatewayLink>(LinkReplies& replies)>;

} // namespace mvr::trader
