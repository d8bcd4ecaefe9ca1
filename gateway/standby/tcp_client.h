#pragma once
// The standby's end of the replication link: connects to the primary, announces how many
// messages it holds and where its last one lies, and receives frames on its own socket
// thread.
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
    HRESULT TCPConnect();
    HRESULT TCPClose();
    HRESULT TCPTimeout();
    // Receives what the current piece still needs; false when the link failed.
    bool ReceivePiece(std::string_view failure_text);
    // Takes a whole piece: after a header, the rest is expected, and after a placed frame's
    // body its trailer; a whole frame goes to the owner (true).
    bool PieceComplete();
    void Deliver(std::size_t trailer_length);
    HRESULT SendCount();
    void Fail(HRESULT hr, std::string_view text);
    void ExpectHeader();
    // The piece being received.
    enum class Piece { none, head, body, trailer };

    LinkOwner& owner_;
    BackupReport& report_;
    LinkSettings settings_;
    LinkThread thread_;
    std::unique_ptr<mvr::sync::Semaphore> commands_ready_;
    std::mutex queue_mutex_;
    unsigned connects_queued_ = 0;

    // Touched by the socket thread only.
    mvr::sync::UniqueSocket socket_;
    std::unique_ptr<mvr::sync::SocketEvents> net_events_;
    long mask_ = 0;
    Selection selection_;
    std::array<std::uint8_t, kAnnouncementSize> pending_announcement_{};
    // Holds any frame: the longest text a 16-bit length announces, the longest trailer,
    // and a NUL.
    std::array<std::uint8_t, kFrameHeaderSize + kMaxFrameText + kMaxTrailer + 1> buffer_{};
    Piece piece_ = Piece::none;
    std::size_t received_ = 0;
    std::size_t expected_ = 0;
    std::chrono::steady_clock::time_point connect_started_{};
    unsigned idle_count_ = 0;
    unsigned idle_limit_ = kFirstIdleLimit;

    std::atomic<HRESULT> error_{0};
    std::atomic<int> state_{kConnecting};
};

} // namespace mvr4::server::backup
