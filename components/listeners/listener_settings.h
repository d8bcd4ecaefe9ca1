#pragma once
// Where a listener finds its settings and the codec it is configured with. Each value is
// read first from the scheduler's section (Schedulers\<scheduler>\Listeners\<key>) and,
// when that read fails, from the component section (Listeners\<key>); the codec's CLSID
// only from Schedulers\<scheduler>\Protocols\<Protocol>.
#include "components/listeners/listener_reporter.h"
#include "interfaces/protocol.h"

#include <cstdint>
#include <string>

namespace mvr::listeners {

enum class ListenerKind { inbound, outbound };

// The longest texts the listeners keep, and the longest message they frame.
inline constexpr std::size_t kMaxInboundAddress = 32767;
inline constexpr std::size_t kMaxOutboundAddress = 63;
inline constexpr std::size_t kMaxAuthentication = 511;
inline constexpr int kBufferSize = 32768;
// InboundLink waits on its wake-up, its listening socket, the session and each connection
// without a Logon at once; the wait takes 64 objects.
inline constexpr DWORD kMaxPendingLimit = 60;

struct ListenerSettings {
    DWORD timeout_ms = 20000;
    std::uint16_t this_port = 0;
    std::string this_address;
    // InboundLink: the admitted counterparty.
    std::uint16_t client_port = 0;
    std::string client_address;
    // InboundLink: how many connections may wait for their Logon at once
    // (MaxPendingConnections), and how long each may take (LogonTimeout, milliseconds).
    DWORD max_pending = 16;
    DWORD logon_timeout_ms = 10000;
    // OutboundLink: the counterparty it connects to.
    std::uint16_t server_port = 0;
    std::string server_address;
    DWORD queue_replies = 0;
    std::string authentication; // only its first authentication_size bytes are sent
    DWORD authentication_size = 0;
    std::u16string comp_id;
    std::u16string sub_id;
    std::u16string protocol;
    std::u16string name;
    ComPtr<IProtocol> codec;
    int header_size = 0;
    bool header_included = false;
};

// Reads every setting, creates and initialises the codec and asks it for its header.
// A required value missing from both sections ends with the second read's code.
// Attaches `reports` to the config-and-log component and the scheduler, then reads the
// settings; `settings` is replaced only when the read succeeds.
HRESULT AttachAndRead(ListenerKind kind, IConfigAndReport* config, BSTR scheduler, BSTR key,
                      Reporter& reports, ListenerSettings& settings);

HRESULT ReadSettings(ListenerKind kind, IConfigAndReport* config, std::u16string_view scheduler,
                     std::u16string_view key, const Reporter& reports, ListenerSettings& out);

} // namespace mvr::listeners
