#pragma once
// CServerListener (InboundLink): listens on a configured address once the trader's INIT
// reaches it and admits one counterparty at a time to the session. Until a Logon has been
// accepted the port stays open: a bounded number of connections are held, each for a
// bounded time, and the first whole Logon among them is handed to the host; nothing but a
// Logon is taken from a connection that has not logged on, and a connection whose first
// message is something else is closed. The connection whose Logon the trader answers with
// a Logon owns the session, and the others are closed. Once online, each message received
// is handed to the host at once and what the host routes is sent on the caller's thread;
// the line closes once a Logout has been answered, and the port listens again.
//
// Everything that opens, replaces or closes a socket runs on the network thread; INIT
// and TERM reach it as commands whose result the caller waits for (bounded). Sends are
// serialised by the socket lock, which the network thread also takes to replace the
// session's socket, so a sender never writes to a closed or reused descriptor.
#include "components/listeners/listener_object.h"
#include "components/listeners/listener_reporter.h"
#include "components/listeners/listener_settings.h"
#include "components/listeners/network_thread.h"
#include "components/listeners/pending_connection.h"
#include "components/listeners/pending_policy.h"
#include "components/listeners/receive_buffer.h"
#include "components/listeners/receive_framer.h"
#include "interfaces/protocol_any_kind.h"
#include "platform/eventlog/throttled_reports.h"
#include "platform/sync/event.h"
#include "platform/sync/socket_events.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
// How long the network thread waits, at most, for a Logout to be answered.
inline constexpr auto kLogoutAnswerBound = std::chrono::seconds(10);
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
    // `after_logout`: an INIT that follows a Logout at once completes that Logout's end of
    // its session; it leaves a connection that took the session since alone.
    enum class CommandKind { reset, after_logout, disconnect };
    struct Command {
        CommandKind kind;
        std::promise<HRESULT> done;
    };
    // Who began the session's Logout exchange.
    enum class Logout { none, client, ours };
    // The session's connection: the counterparty whose Logon went to the host
    // (CONNECTED_LISTENER_STATE) or that logged on (ONLINE_LISTENER_STATE). Replaced on the
    // network thread under socket_mutex_.
    struct Session {
        sync::UniqueSocket socket;
        std::string peer; // "address:port"
        Clock::time_point accepted{};
    };
    // Why a connection that never logged on was closed; each has its report, throttled
    // (`closed`, the peer's own end, is only traced).
    enum class PendingEnd { timed_out, gave_way, not_logon, refused, no_room, closed };

    // The network thread (server_network.cpp).
    void Run();
    HRESULT ListenPass();
    void RunCommands();
    // Whether a caller waits for the thread to run a command (the trader's INIT or TERM).
    bool CommandWaiting();
    HRESULT WaitAndHandle(DWORD timeout);
    DWORD WaitBound(DWORD timeout, Clock::time_point now) const;
    HRESULT HandleSessionEvents(const sync::NetworkEvents& events);
    HRESULT HandleClose();
    // A whole message of the session, parsed, waiting to go to the host with the rest of
    // what one pass of reading framed.
    struct Framed {
        ComPtr<ISMessage> message;
        Clock::duration parse_time{};
        Clock::time_point arrival{};
    };
    using Burst = std::vector<Framed>;
    // The most messages handed on in one call.
    static constexpr std::size_t kBurstLimit = 64;
    // What one receive may bring.
    static constexpr std::size_t kReceiveCapacity = 65536;
    // The most answer bytes held back during a hand-over.
    static constexpr std::size_t kHeldLimit = 65536;

    HRESULT ReadAvailable(unsigned generation);
    HRESULT ReadOnce(bool* got_bytes, Burst& burst);
    // Gives the framer what the receive buffer holds, up to the end of one header or body.
    HRESULT FrameNext(Burst& burst);
    HRESULT HandMessage(Burst& burst);
    // Hands the burst on in one call, in order, and empties it.
    HRESULT HandBurst(Burst& burst);
    HRESULT HandToHost(ComPtr<ISMessage> message, Clock::duration parse_time,
                       Clock::time_point arrival);
    HRESULT SessionUpkeep(Clock::time_point now);
    // Ends the session's connection; CloseSession also listens again when the port had
    // closed for it.
    void EndSession();
    HRESULT CloseSession();
    // Starts the Logout exchange of the side named, under socket_mutex_; false when the
    // other side began it, so that this Logout answers it.
    bool BeginLogout(Logout side);
    HRESULT TCPInit();
    HRESULT TCPListen();
    HRESULT TCPReset(bool after_logout = false);
    HRESULT RunCommand(CommandKind kind);
    HRESULT TCPDisconnect();
    void Fail(HRESULT hr, std::u16string_view function, std::u16string_view report);
    void Fatal(HRESULT hr, std::u16string_view text);
    // Parses a received text; a failure is reported with `failure` (a trace for peers that
    // have not logged on, whose refusals have a throttled report of their own).
    HRESULT ParseText(std::string_view bytes, ComPtr<ISMessage>& out, Severity failure);

    // Connections that have not logged on (server_pending.cpp).
    HRESULT HandleAccept(const sync::NetworkEvents& events, Clock::time_point now);
    HRESULT TCPAccept(Clock::time_point now);
    void Admit(sync::UniqueSocket s, std::string peer, Clock::time_point now);
    std::vector<PendingView> PendingViews() const;
    // Whether a newcomer may be accepted now: the set has room, or one may give way.
    bool RoomForNewcomer(Clock::time_point now) const;
    void HandlePending();
    std::optional<PendingEnd> ReadPending(PendingConnection& p);
    void ExpirePending(Clock::time_point now);
    void EndPending(std::size_t index, PendingEnd why);
    void CloseAllPending();
    HRESULT PromoteLogon();
    void ReportEnd(PendingEnd why, const std::string& peer);

    // Callers' threads (server_listener.cpp).
    HRESULT PostCommand(CommandKind kind);
    HRESULT Deliver(ISMessage* message, MessageType type);
    HRESULT TCPNewMessage(const std::string& bytes, MessageType type);
    // Writes out everything in outbox_, under socket_mutex_, while the state stays `noted`;
    // a peer that takes nothing for a whole Timeout fails it. Empties outbox_ either way.
    HRESULT SendOutbox(int noted);
    // After a hand-over: sends what the host's answers left in outbox_.
    HRESULT SendHeld();
    void SendFailed(HRESULT hr);
    // A message refused because no line can carry it, or a client's message refused: reported
    // at most a few times a minute under `key`, traced always.
    void ReportRefusal(char key, HRESULT hr, std::u16string_view function,
                       std::u16string_view text);
    // A throttled report as it goes out: an error or a warning.
    void WriteReport(const eventlog::ThrottledReports::Report& report) const;
    // Writes the last of the reports held back whose count no later report said, once their
    // window is over (all of them, with `all`: the last word as the thread ends); and how
    // long until the next such window is over (at most `bound`).
    void SayHeldBack(bool all = false);
    DWORD HeldBackDueIn(DWORD bound) const;
    HRESULT StopThread();
    bool OnNetworkThread() const { return std::this_thread::get_id() == thread_id_; }
    // A counterparty posing as another: 49 present and not this listener's CompID.
    bool PosesAsAnother(ISMessage* message) const;
    // The CompID of the trader whose INIT opened the port (its SenderCompID), which the
    // counterparty's messages are addressed to.
    void NoteTraderCompId(ISMessage* init);
    // 49 is the trader's own CompID, or the trader's is not known: the host would route the
    // message past the trader.
    bool SignsAsTrader(ISMessage* message) const;
    // 56 present and not the trader's CompID, when that is known.
    bool AddressedElsewhere(ISMessage* message) const;

    Reporter reports_{u"InboundLink"};
    ListenerSettings settings_;
    // The codec's parse that takes a message of a kind it does not know, when it has one:
    // the trader answers such a message, and the session goes on.
    ComPtr<IProtocolAnyKind> any_kind_;
    ComPtr<ILRHook> hook_;
    std::atomic<DWORD> timeout_ms_{20000};
    std::atomic<int> conn_state_{IDLE_LISTENER_STATE};
    std::atomic<LONG> state_id_{0};
    std::atomic<HRESULT> last_error_{S_OK};
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> received_{0};

    // The listening socket: open while no counterparty is online (network thread only).
    sync::UniqueSocket listen_;
    std::unique_ptr<sync::SocketEvents> listen_events_;
    Clock::time_point accept_pause_until_{};
    // Connections without a Logon, in the order they came (network thread only).
    std::vector<std::unique_ptr<PendingConnection>> pending_;
    // Outside peers can cause these at will: one report of each kind in 10 s.
    mutable eventlog::ThrottledReports end_reports_{1, std::chrono::seconds(10)};
    // What the trader goes on sending to a client that has left, and what a client sends
    // that cannot be taken.
    mutable eventlog::ThrottledReports refusal_reports_{3, std::chrono::minutes(1)};

    // The session: replaced on the network thread under socket_mutex_, which senders hold.
    std::mutex socket_mutex_;
    Session session_;
    std::unique_ptr<sync::SocketEvents> events_;
    std::atomic<unsigned> generation_{0}; // raised whenever the connection is dropped
    std::unique_ptr<ReceiveFramer> framer_;
    // What the session's socket gave and the framer has not taken (network thread only),
    // and when the receive that brought it returned.
    ReceiveBuffer inbox_{kReceiveCapacity};
    Clock::time_point inbox_time_{};
    // Bytes to send, in order, under socket_mutex_. While the network thread hands a burst
    // to the host (holding_sends_, network thread only), the application messages the host
    // answers with wait here and go out in one send when the hand-over returns, or as soon
    // as kHeldLimit bytes wait; any other send takes them along first.
    std::string outbox_;
    bool holding_sends_ = false;
    // The session's Logout exchange: written under socket_mutex_, read by the network thread.
    std::atomic<Logout> logout_{Logout::none};
    std::atomic<Clock::time_point> logout_until_{};
    std::atomic<bool> close_session_{false}; // the exchange is over: close after the sends
    // Which session a connection's promotion made (network thread, under socket_mutex_), and
    // the session the last Logout went to while nothing else has been routed here since.
    unsigned session_serial_ = 0;
    std::atomic<bool> last_was_logout_{false};
    std::atomic<unsigned> logout_session_{0};
    Clock::time_point arrival_{};
    Clock::duration total_parse_{}, total_latency_{};

    // Commands, and the thread's end: once it says it is done (under this lock) no command
    // waits for it, and callers run their own.
    std::mutex command_mutex_;
    std::deque<std::shared_ptr<Command>> commands_;
    sync::Event wake_{sync::ResetMode::automatic};
    NetworkThread thread_;
    std::atomic<std::thread::id> thread_id_{};

    mutable std::mutex trader_mutex_;
    std::u16string trader_comp_id_; // empty until an INIT names it

    std::mutex stats_mutex_;
    Clock::duration total_format_{};
    unsigned formatted_ = 0;
};

using CServerListener = ListenerObject<ServerCore>;

} // namespace mvr::listeners
