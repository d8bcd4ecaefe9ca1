#pragma once
// The standby's end of the replication link: connects to the primary, announces how many
// messages it holds and receives frames on its own socket thread.
#include "gateway/standby/backup_report.h"
#include "gateway/standby/link_owner.h"
#include "gateway/standby/link_socket.h"
#include "gateway/standby/link_thread.h"
#include "gateway/standby/private_values.h"
#include "platform/registry/registry.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/socket_events.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

namespace mvr4::server::backup {

class CTCP_Client {
public:
    enum State : int { kConnecting = 1, kConnected = 2, kFailed = 5 };
    static constexpr unsigned kFirstIdleLimit = 100;
    static constexpr unsigned kIdleLimitStep = 10;

    CTCP_Client(LinkOwner& owner, BackupReport& report);
    ~CTCP_Client();
    CTCP_Client(const CTCP_Client&) = delete;
    CTCP_Client& operator=(const CTCP_Client&) = delete;

    HRESULT Initialize(HKEY service_key);
    HRESULT Terminate();
    int StateId() const { return state_.load(); }

private:
    void ListenProcess();
    int SelectMask();
    void HandleCommand();
    void HandleNetworkEvents();
    void OnTimeout();
    HRESULT TCPConnect(std::uint32_t count);
    HRESULT TCPClose();
    HRESULT TCPTimeout();
    // Receives what the current piece still needs; false when the link failed.
    bool ReceivePiece(std::string_view failure_text);
    // Takes a whole piece: after a header, the rest is expected; after a frame, it goes
    // to the owner.
    void PieceComplete();
    HRESULT SendCount();
    void Fail(HRESULT hr, std::string_view text);
    void ExpectHeader();

    LinkOwner& owner_;
    BackupReport& report_;
    LinkSettings settings_;
    LinkThread thread_;
    std::unique_ptr<mvr::sync::Semaphore> commands_ready_;
    std::mutex queue_mutex_;
    std::deque<std::uint32_t> connect_queue_; // the count each connect announces

    // Touched by the socket thread only.
    mvr::sync::UniqueSocket socket_;
    std::unique_ptr<mvr::sync::SocketEvents> net_events_;
    long mask_ = 0;
    Selection selection_;
    std::array<std::uint8_t, kCountSize> pending_count_{};
    // Holds any frame: the longest text a 16-bit length announces, and a NUL.
    std::array<std::uint8_t, kFrameHeaderSize + kMaxFrameText + 1> buffer_{};
    bool header_phase_ = false;
    std::size_t received_ = 0;
    std::size_t expected_ = 0;
    std::chrono::steady_clock::time_point connect_started_{};
    unsigned idle_count_ = 0;
    unsigned idle_limit_ = kFirstIdleLimit;

    std::atomic<HRESULT> error_{0};
    std::atomic<int> state_{kConnecting};
};

} // namespace mvr4::server::backup
