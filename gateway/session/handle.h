#pragma once
// IHandle: what a session protocol calls on the connection that owns it. The connection
// stores and distributes what the protocol sends and receives, learns of lost lines, and
// runs the protocol's follow-up work on its worker thread, one task at a time in posting
// order. The owner outlives its protocol and joins its worker before destroying it, so a
// posted task may refer to the protocol.
#include "platform/base/hresult.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace mvr4::server {

using Task = std::function<HRESULT()>;

class IHandle {
public:
    // A control message sent (sent = true) or received, with the sequence number to store
    // it under; store says whether it goes to the data log.
    virtual HRESULT HandleCTRL(std::u16string_view text, std::uint32_t sequence, bool sent,
                               bool store) = 0;
    // A data message: an order sent (its stamped text) or a received payload.
    virtual HRESULT HandleDATA(std::u16string_view text, std::uint8_t user_id,
                               std::uint32_t sequence, bool sent, std::uint64_t creation_time,
                               std::uint64_t transmission_time) = 0;
    // The line is lost or could not be opened.
    virtual HRESULT HandleNetError(std::u16string_view text, HRESULT hr) = 0;
    // Runs `task` later on the owner's worker thread.
    virtual HRESULT PostTask(Task task) = 0;

protected:
    ~IHandle() = default;
};

} // namespace mvr4::server
