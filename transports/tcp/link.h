#pragma once
// The line of one open transport: the control and data sockets, the socket thread that
// alone connects, reads and writes them, and the frames senders hand to that thread.
// Shared between the transport object and its thread, so that a thread which does not
// stop within its bound can be left to finish on its own (it is never killed).
#include "interfaces/mct_service.h"
#include "interfaces/mct_state.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/socket_events.h"
#include "platform/text/format.h"
#include "transports/tcp/data_reader.h"
#include "transports/tcp/send_slot.h"
#include "transports/tcp/settings.h"
#include "transports/tcp/wire_limits.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <thread>

namespace mvr4::server::rare {

// Wait bounds of the socket thread and the senders.
inline constexpr DWORD kDataSendWaitMs = 120000;
inline constexpr LONG kMaxConnectAttempts = 3;
inline constexpr int kReadsPerRound = 64;

class Link {
public:
    // connect_pause_ms: the wait before each connect attempt.
    Link(BYTE cid, mvr::ComPtr<IMCTService> sink, DWORD timeout_ms, DWORD connect_pause_ms);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The socket thread's body; returns when the line ends or a stop is asked.
    void Run();
    void RequestStop() { stop_.Set(); }
    // Whether the thread has ended within the bound.
    bool WaitDone(DWORD bound_ms) { return done_.Wait(bound_ms) == WAIT_OBJECT_0; }
    // No sink call is made after this returns (but one under way may finish).
    void DropSink();

    MctState State() const { return state_.load(); }
    void SetState(MctState state) { state_.store(state); }
    void SetTimeout(DWORD ms) { timeout_ms_.store(ms); }

    // Sender side: the text is already narrowed and within its frame's limit.
    HRESULT SendControl(std::string_view text, DWORD wait_ms);
    HRESULT SendData(std::string_view text);

    // A trace line to the debugger output and, while a sink is held, to NetTrace.
    template <class... Args>
    void Trace(mvr::text::WFormatString<Args...> fmt, const Args&... args) {
        TraceText(mvr::text::FormatW(fmt, args...));
    }
    void TraceText(const std::u16string& text);
    int Cid() const { return cid_; }

    // Tells the sink how far a line that is being closed had come, when it never came up
    // or the exchange never spoke on it: the gateway's own report only says it reconnects.
    void ReportUnfinished();

private:
    enum class Next { go_on, reconnect, end };
    // How far the line has come, for the report of why it is down.
    enum class Phase { idle, connecting, awaiting_data, ready };
    struct SocketSide {
        mvr::sync::UniqueSocket socket;
        std::unique_ptr<mvr::sync::SocketEvents> events;
        long interest = 0;
        long selected = -1; // the interest last registered with `events`; -1: none
        void Close();
    };

    mvr::ComPtr<IMCTService> Sink() const;
    void Process();
    bool ConnectLoop();
    Next MainRound();
    int Register(SocketSide& side);

    // link_connect.cpp
    HRESULT Connect();
    HRESULT ReadSettings(IMCTService& sink, LinkSettings& out);
    HRESULT ResolveRemote(const LinkSettings& settings);
    HRESULT OpenSockets(const LinkSettings& settings);
    HRESULT FailConnect(int wsa_error);
    bool StartListening();

    // link_steps.cpp
    void StopPath();
    Next ControlStep();
    Next DataStep();
    Next CloseStep(bool control_side, int error);
    void AcceptData();
    void ReadControl();
    bool ReadControlOnce();
    void ReadData();
    bool ReadDataOnce();
    // Hands the reader's frame to the sink; false when the line went into error.
    bool HandOnFrame();
    Next TimeoutStep();
    Next WaitFailedStep(DWORD error);
    void WriteFrames();
    template <std::size_t N> void WriteFrame(SendSlot<N>& slot, SocketSide& side, bool data);
    void EnterError(HRESULT error);
    void CloseSockets();
    void Report(HRESULT (IMCTService::*call)(BYTE, HRESULT), HRESULT hr);
    // NetError, after the cause (the text and what the code means) as a report for the
    // event log.
    void ReportError(HRESULT hr, std::u16string_view text);
    // Why the line is down, as a failing trace (which the gateway's event log shows) while
    // the throttle lets `cause` through, else as a trace line.
    void ReportCause(HRESULT hr, std::string_view cause, const std::u16string& text);
    void EnterPhase(Phase phase);
    bool IsExchange(const sockaddr_in& peer) const;

    HRESULT WaitWritten(mvr::sync::Event& signal, DWORD wait_ms);
    enum class OwnWrite { done, handed_on, refused };
    template <std::size_t N> OwnWrite WriteOwnFrame(SendSlot<N>& slot, int& error);
    void PublishWire();
    template <std::size_t N>
    HRESULT Hand(SendSlot<N>& slot, std::string_view frame, const std::atomic<bool>& socket_open,
                 DWORD wait_ms, bool data);

    const BYTE cid_;
    const DWORD connect_pause_ms_;
    std::atomic<DWORD> timeout_ms_;
    mutable std::mutex sink_mutex_;
    mvr::ComPtr<IMCTService> sink_;

    std::atomic<MctState> state_{INIT_STATE};
    mvr::sync::Event stop_{mvr::sync::ResetMode::manual};
    mvr::sync::Event done_{mvr::sync::ResetMode::manual};
    mvr::sync::Semaphore wake_{0, 2};

    // Socket thread only.
    SocketSide control_;
    SocketSide data_;
    bool data_listening_ = false;
    sockaddr_in remote_{};
    HRESULT last_error_ = S_OK;
    LONG attempts_ = 0;
    DataReader reader_;
    std::array<char, kControlFrameSize> control_in_{};
    std::size_t control_received_ = 0;

    // Written by the socket thread, read when the line is closed.
    std::atomic<Phase> phase_{Phase::idle};
    std::atomic<std::chrono::steady_clock::rep> phase_since_{0};
    std::atomic<std::uint32_t> control_frames_in_{0}; // since the line was ready
    std::atomic<HRESULT> connect_error_{S_OK};        // the last failed connect

    // Read by senders.
    std::atomic<std::thread::id> socket_thread_{};
    std::atomic<bool> control_open_{false};
    std::atomic<bool> data_open_{false};

    // A sender whose data frame finds the line free writes it itself, sparing two thread
    // hand-offs; the socket thread takes a frame and closes the sockets only under this
    // lock, and a sender only tries it, so it never waits on the socket thread.
    std::mutex wire_mutex_;
    SOCKET data_wire_ = INVALID_SOCKET; // under wire_mutex_, while READY_STATE

    SendSlot<kControlFrameSize> control_out_;
    SendSlot<kMaxDataText> data_out_;
};

// Timeouts in use: at least 101 ms (a smaller one would make the socket thread spin) and
// below INFINITE (so every wait keeps a bound).
DWORD UsableTimeout(std::uint64_t ms);

} // namespace mvr4::server::rare
