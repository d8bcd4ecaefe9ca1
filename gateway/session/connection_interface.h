#pragma once
// IConnection: what the connection table calls on each exchange connection, besides what
// the connection's own session protocol calls (IHandle).
#include "gateway/session/handle.h"

#include <cstdint>
#include <string>

namespace mvr4::server {

template <class Message, class Store, class ClientBook> class IConnection : public IHandle {
public:
    // Reads the limits and the session's settings and starts the worker.
    virtual HRESULT Initialize() = 0;
    // Logs out and stops the worker within its bound.
    virtual HRESULT Terminate() = 0;
    // Asks for a session with the exchange; the worker opens it. Always S_OK; `reason` is
    // never written.
    virtual HRESULT Connect(long timeout_ms, std::u16string* reason) = 0;
    // Withdraws the request and logs out.
    virtual HRESULT Disconnect(bool force) = 0;
    // Flow control, then the protocol numbers, stamps (in place) and sends the order;
    // `message_id` gets the stored record's offset (0xFFFFFFFF when the data log is full).
    virtual HRESULT SendCTCIMessage(std::uint8_t user_id, std::u16string& text,
                                    std::uint64_t creation_time, std::uint32_t& message_id,
                                    std::uint32_t& sequence, std::uint64_t& transmission_time) = 0;
    virtual HRESULT MonitorLevel(std::uint32_t level) = 0;
    // 0 when the session is usable, 1 otherwise.
    virtual HRESULT IsConnectionOK() = 0;
    // 1 when this connection counts outstanding orders and rejections, else 0.
    virtual HRESULT TracksOutstandings() = 0;
    virtual ~IConnection() = default;
};

} // namespace mvr4::server
