#pragma once
// The records the trader moves around: a message object with what the trader knows about
// it. A record holds its message (move-only): one that owns it and is dropped before the
// message reaches its consumer ends it, so nothing leaks and nothing is ended twice.
#include "interfaces/message.h"
#include "platform/com/bstr.h"

#include <cstdint>
#include <string>
#include <utility>

namespace mvr::trader {

inline constexpr std::uint32_t kNoLogPosition = 0xFFFFFFFFu;

// The holder of a message object: its sole owner, which ends it (Terminate, Release) unless
// it is given up, or a borrower of a message another consumer ends (Borrowed).
class OwnedMessage {
public:
    OwnedMessage() = default;
    explicit OwnedMessage(ISMessage* message) : message_(message) {}
    // A message lent for a call: never ended here.
    static OwnedMessage Borrowed(ISMessage* message) {
        OwnedMessage lent(message);
        lent.ends_ = false;
        return lent;
    }
    OwnedMessage(OwnedMessage&& o) noexcept
        : message_(std::exchange(o.message_, nullptr)), ends_(o.ends_) {}
    OwnedMessage& operator=(OwnedMessage&& o) noexcept {
        if (this != &o) {
            End();
            message_ = std::exchange(o.message_, nullptr);
            ends_ = o.ends_;
        }
        return *this;
    }
    ~OwnedMessage() { End(); }

    ISMessage* Get() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }
    // True when the message is ours to end, not lent for a call.
    bool Ends() const { return ends_; }
    // Hands an owned message on: its new owner ends it.
    [[nodiscard]] ISMessage* Release() {
        ends_ = true;
        return std::exchange(message_, nullptr);
    }

private:
    void End() {
        if (message_ && ends_) {
            message_->Terminate();
            message_->Release();
        }
        message_ = nullptr;
        ends_ = true;
    }
    ISMessage* message_ = nullptr;
    bool ends_ = true;
};

enum class RecordKind : std::int32_t { control = 1, input = 2, output = 4 };

struct Record {
    RecordKind kind = RecordKind::output;
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    std::int16_t connection = -1;
    std::uint32_t seq = 0;   // MsgSeqNum; 0 until given
    std::uint32_t value = 0; // NewSeqNo or rejected tag (input), gateway message id (output)
    std::uint32_t log_position = kNoLogPosition;
    std::u16string order_id; // ClOrdID of an input record
    std::uint64_t created = 0;
    std::uint64_t transmitted = 0;
    OwnedMessage message;
    std::string log_text;

    // Input records.
    HRESULT validation = S_OK;
    bool poss_dup = false;
    bool gap_fill = true;
    bool has_reject_text = false;
    std::u16string reject_text;
    std::uint32_t reject_reason = 0; // SessionRejectReason of the Reject; 0 for none
    // The client's MsgSeqNum and NewSeqNo as written, before they are taken as unsigned.
    std::int64_t claimed_seq = 0;
    std::int64_t claimed_new_seq = 0;
    // Output records: the gateway's text as received, and the user-id character of an
    // exchange trade text (-1 when it carries none).
    std::u16string gateway_text;
    std::int16_t user_char = -1;
    // Session records: sent again, so not logged again; and already carrying a header.
    bool no_relog = false;
    bool stamped = false;
    // Control records: an INIT that ends a client's session after a refused hand-over. The
    // session is over whether the host takes it or not: its failure stops nothing more.
    bool best_effort = false;

    void SetRejectText(std::u16string_view text) {
        reject_text.assign(text);
        has_reject_text = true;
    }
};

} // namespace mvr::trader
