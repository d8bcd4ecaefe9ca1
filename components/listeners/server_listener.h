#pragma once
// CServerListener (InboundLink): listens on a configured address once the trader's INIT
// reaches it, admits one counterparty whose address passes the filter, hands each message
// it receives to the host at once and sends what the host routes to it on the caller's
// thread.
//
// Everything that opens, replaces or closes the socket runs on the network thread; INIT
// and TERM reach it as commands whose result the caller waits for (bounded). Sends are
// serialised by the socket lock, which the network thread also takes to replace the
// socket, so a sender never writes to a closed or reused descriptor.
#include "components/listeners/listener_object.h"
#include "components/listeners/listener_reporter.h"
#include "components/listeners/listener_settings.h"
#include "components/listeners/receive_framer.h"
#include "platform/sync/event.h"
#include "platform/sync/socket_events.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace mvr::listeners {

enum ConnectionState : int {
    IDLE_LISTENER_STATE = 0,
    LISTENING_LISTENER_STATE = 1,
    CONNECTED_LISTENER_STATE = 2,
    ONLINE_LISTENER_STATE = 3,
    ERROR_LISTENER_STATE = 5,
};

// The statistics traces count in microseconds of the steady clock.
using Clock = std::chrono::steady_clock;
inline long long Micros(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The listener's state and its network thread; shared with the thread, so an object the
// host has let go outlives a thread that has not ended yet.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore();
    ~ServerCore();

    HRESULT Initialize(IConfigAndReport* config, BSTR scheduler, BSTR key, ILRHook* hook,
                       BSTR* comp_id, BSTR* sub_id);
    HRESULT Terminate();
    HRESULT NewMessage(ISMessage* message);
    // The counterparty's connection runs on whatever the host pauses.
    void Pause() {}
    void Continue() {}

    LONG StateId() const { return state_id_; }
    DWORD Timeout() const { return timeout_ms_; }
    void SetTimeout(DWORD ms) { timeout_ms_ = ms; }
    const ListenerSettings& Settings() const { return settings_; }

private:
    enum class CommandKind { reset, disconnect };
    struct Command {
        CommandKind kind;
        std::promise<HRESULT> done;
    };

    // The network thread.
    void Run();
    HRESULT ListenPass();
    void RunCommands();
    HRESULT HandleEvents(const sync::NetworkEvents& events);
    HRESULT HandleAccept(const sync::NetworkEvents& events);
    HRESULT HandleClose();
    HRESULT ReadOnce(bool* got_bytes);
    HRESULT ReadAvailable(unsigned generation);
    HRESULT HandMessage();
    HRESULT TCPInit();
    HRESULT TCPListen();
    HRESULT TCPReset();
    HRESULT TCPDisconnect();
    HRESULT TCPAccept();
    void Fail(HRESULT hr, std::u16string_view function, std::u16string_view report);
    void Fatal(HRESULT hr, std::u16string_view text);

    // Callers' threads.
    HRESULT PostCommand(CommandKind kind);
    HRESULT TCPNewMessage(const std::string& bytes);
    HRESULT StopThread();
    bool OnNetworkThread() const { return std::this_thread::get_id() == thread_id_; }
    // A counterparty posing as another: 49 present and not this listener's CompID.
    bool PosesAsAnother(ISMessage* message) const;

    Reporter reports_{u"InboundLink"};
    ListenerSettings settings_;
    ComPtr<ILRHook> hook_;
    std::atomic<DWORD> timeout_ms_{20000};
    std::atomic<int> conn_state_{IDLE_LISTENER_STATE};
    std::atomic<LONG> state_id_{0};
    std::atomic<HRESULT> last_error_{S_OK};
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> received_{0};

    // The socket: replaced on the network thread under socket_mutex_, which senders hold.
    std::mutex socket_mutex_;
    sync::UniqueSocket socket_;
    std::unique_ptr<sync::SocketEvents> events_;
    std::atomic<unsigned> generation_{0}; // raised whenever the connection is dropped
    ReceiveFramer framer_;
    std::chrono::steady_clock::time_point arrival_{};
    std::chrono::steady_clock::duration total_parse_{}, total_latency_{};

    std::mutex command_mutex_;
    std::deque<std::shared_ptr<Command>> commands_;
    sync::Event wake_{sync::ResetMode::automatic};
    std::unique_ptr<sync::Event> done_;
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};

    std::mutex stats_mutex_;
    std::chrono::steady_clock::duration total_format_{};
    unsigned formatted_ = 0;
};

using CServerListener = ListenerObject<ServerCore>;

} // namespace mvr::listeners
