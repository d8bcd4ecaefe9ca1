#pragma once
// CClientListener (OutboundLink): connects out to one counterparty when the trader's INIT
// (or a Logon without a connection) reaches it, sends the configured authentication text
// first, and from then on writes what the host routes to it and hands the host what it
// receives, stamped with its own CompID and SubID as sender. All socket work runs on its
// network thread, which the interface methods drive through a command queue.
#include "components/listeners/listener_object.h"
#include "components/listeners/listener_reporter.h"
#include "components/listeners/listener_settings.h"
#include "components/listeners/network_thread.h"
#include "components/listeners/receive_framer.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/socket_events.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace mvr::listeners {

// What the network thread is asked to do.
enum class ClientCommandKind : int { send = 2, deliver = 4, connect = 8, disconnect = 16 };

struct ClientCommand {
    MessageType kind = UNKNOWN_MESSAGE_TYPE; // of the message that caused it
    ClientCommandKind command = ClientCommandKind::send;
    ISMessage* message = nullptr; // to send or to deliver
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
public:
    static constexpr int kAttemptLimit = 3;
    static constexpr DWORD kStopBoundMs = 10000;

    ClientCore() = default;
    ~ClientCore();

    HRESULT Initialize(IConfigAndReport* config, BSTR scheduler, BSTR key, ILRHook* hook,
                       BSTR* comp_id, BSTR* sub_id);
    HRESULT Terminate();
    HRESULT NewMessage(ISMessage* message);
    void Pause();
    void Continue();

    LONG StateId() const { return state_id_; }
    DWORD Timeout() const { return timeout_ms_; }
    void SetTimeout(DWORD ms) { timeout_ms_ = ms; }
    const ListenerSettings& Settings() const { return settings_; }

private:
    // Callers' threads.
    void Queue(ClientCommand command);
    HRESULT StopThread();
    // Closes the connection and ends every queued message: the thread as it ends after a
    // stop, or a caller once no thread runs.
    void Close();

    // The network thread.
    void Run();
    bool Pass(); // false ends the thread
    HRESULT RunCommand(const ClientCommand& command);
    void HandleSocketEvents();
    HRESULT TCPConnect();
    HRESULT TCPDisconnect();
    HRESULT TCPNewMessage(ISMessage* message);
    HRESULT TimeoutStep();
    // Writes the rest of the pending text; `function` names the reporting step.
    HRESULT WriteRest(std::u16string_view function, bool from_timeout);
    HRESULT ReadStep(bool from_timeout);
    void TCPReply(std::string_view text);
    HRESULT SendAuthentication();
    void Connected();
    void CloseSocket();
    HRESULT Failed(HRESULT hr, std::u16string_view function, std::u16string_view report);
    void Fatal(HRESULT hr, std::u16string_view text);

    Reporter reports_{u"OutboundLink"};
    ListenerSettings settings_;
    ComPtr<ILRHook> hook_;
    std::atomic<DWORD> timeout_ms_{20000};
    std::atomic<LONG> state_id_{1};
    std::atomic<LONG> saved_state_{1};
    std::atomic<HRESULT> last_error_{S_OK};
    std::atomic<bool> has_socket_{false};

    std::mutex queue_mutex_;
    std::deque<ClientCommand> queue_;
    std::unique_ptr<sync::Semaphore> commands_;
    std::unique_ptr<sync::Event> stop_;
    NetworkThread thread_;

    // Owned by the network thread while it runs.
    sync::UniqueSocket socket_;
    std::unique_ptr<sync::SocketEvents> events_;
    long interest_ = 0;
    bool connected_ = false;
    int attempts_ = 0;
    std::string pending_;
    std::size_t sent_ = 0;
    bool send_pending_ = false;
    ReceiveFramer framer_;
};

using CClientListener = ListenerObject<ClientCore>;

} // namespace mvr::listeners
