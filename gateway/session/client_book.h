#pragma once
// IClientBook: what a connection tells the gateway's registered clients. The client book
// queues each call for the clients' notification threads, so none of these blocks on a
// client. A connection holds the book weakly: after the service module has let it go, the
// connection tells nobody.
#include "platform/base/hresult.h"

#include <cstdint>
#include <string_view>

namespace mvr4::server {

class IClientBook {
public:
    // A received data message for the broker `user_id`, or for every broker with '?'.
    virtual HRESULT NotifyBrokersCTCI(std::uint8_t user_id, std::uint8_t connection_id,
                                      std::u16string_view text, std::uint32_t reference,
                                      std::uint64_t creation_time,
                                      std::uint64_t transmission_time) = 0;
    // A status text ("SRCON..."/"SRDCN...") to every broker.
    virtual HRESULT BroadcastKOVMessage(std::u16string_view text) = 0;
    // A control message sent or received, to every administrator.
    virtual HRESULT NotifyAdminsCCM(std::uint8_t connection_id, std::u16string_view text, bool sent,
                                    std::uint64_t time) = 0;
    // A data message sent (reference with bit 31 set) or received, to every administrator.
    virtual HRESULT NotifyAdminsData(std::uint8_t connection_id, std::u16string_view text,
                                     std::uint32_t reference, bool sent,
                                     std::uint64_t creation_time,
                                     std::uint64_t transmission_time) = 0;
    // A network error of a connection, to every administrator.
    virtual HRESULT NotifyAdminsError(std::u16string_view text, HRESULT hr) = 0;

protected:
    ~IClientBook() = default;
};

} // namespace mvr4::server
