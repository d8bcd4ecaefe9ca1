#pragma once
// The primary's end of the replication link: listens for the standby, reads the count it
// announces (and the place after it, from a standby that reads placed frames) and sends it
// one frame at a time on its own socket thread. A peer that does not do its part in time
// (announce itself whole within the link's time-out, take bytes of what is sent to it within
// what TakingPace allows) is dropped, and the link listens again for the standby. What a peer
// took is what its end acknowledged, not what the primary's sends handed to the system: that
// holds megabytes for the peer before a send stalls, minutes of a quiet day's records.
#include "gateway/standby/backup_report.h"
#include "gateway/standby/link_owner.h"
#include "gateway/standby/link_socket.h"
#include "gateway/standby/link_thread.h"
#include "gateway/standby/private_values.h"
#include "platform/registry/registry.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/socket_events.h"
#include "platform/sync/taking_pace.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace mvr4::server::backup {

class CTCP_Server {
public:
    enum State : int { kNotConnected = 0, kOnline = 1, kFailed = 3 };
    // At most this many frames wait for the socket; past it NewMessage answers 1 and the
    // owner is told when there is room again.
    static constexpr std::size_t kMaxQueuedFrames = 4096;
    // How long the count may wait for the place that a standby reading placed frames sends
    // with it; a standby of an earlier kind sends nothing after its count.
    static constexpr std::chrono::milliseconds kPlaceWait{1000};
    // The longest wait between two probes of a standby's closed window (the shortest the
    // system allows): a slow standby's system opens its window again once it has read a part
    // of what it holds, and the primary sees that, and the bytes it then takes, only at the
    // next probe, which would otherwise come twice as late as the one before.
    static constexpr std::chrono::milliseconds kProbeEvery{1000};

    CTCP_Server(LinkOwner& owner, BackupReport& report);
    ~CTCP_Server();
    CTCP_Server(const CTCP_Server&) = delete;
    CTCP_Server& operator=(const CTCP_Server&) = delete;

    HRESULT Initialize(HKEY service_key);
    // 0 when the frame is queued; otherwise the stored error when negative, else 1.
    LONG NewMessage(const FrameHeader& header, std::string_view text);
    HRESULT Terminate();

    // A standby is connected and nothing failed.
    bool Ready() const { return error_.load() == 0 && state_.load() == kOnline; }
    int StateId() const { return state_.load(); }
    // Nothing waits to be written to the standby.
    bool Drained() const;

private:
    enum class CommandKind { listen = 1, send = 2 };
    struct Command {
        CommandKind kind;
        FrameHeader header;
        std::string text;
    };

    void ListenProcess();
    int SelectMask();
    void HandleCommand();
    void HandleNetworkEvents();
    void HandleAccept(const mvr::sync::NetworkEvents& events);
    void HandleWrite(const mvr::sync::NetworkEvents& events);
    void HandleRead(const mvr::sync::NetworkEvents& events);
    void Fail(HRESULT hr, std::string_view text);
    HRESULT TCPAccept();
    HRESULT TCPClose();
    HRESULT TCPNewMessage(const Command& command);
    HRESULT TCPTimeout();
    // Sends what is left of the frame; the text names the caller in reports.
    HRESULT SendRest(std::string_view nobufs_text, std::string_view failure_text);
    void FrameProgress(int sent);
    void ReceiveCount(std::string_view failure_text);
    // Positions the owner by what the standby announced.
    void TakeAnnouncement();
    // At the announcement's deadlines: a count that came with no place after it within
    // kPlaceWait is a standby's of an earlier kind; an announcement still unfinished ends
    // the connection.
    void TakeOverdueAnnouncement();
    // Closes a connection that did not announce in time and listens again.
    void DropUnannounced(std::string_view what);
    // Ends a connection whose peer took no byte of what it owes for as long as it is
    // allowed, after one more look, and listens again.
    void DropStalled();
    // Takes in what the peer acknowledged since the last look, and the room it advertises.
    void NoteTaken();
    // How often a peer that owes bytes is looked at: what it takes between two looks counts
    // from the second, so its drop comes at most this much later than its allowance.
    std::chrono::milliseconds LookEvery() const { return pace_.LookEvery(); }
    // The peer has bytes to take: written and not yet acknowledged, or the rest of a frame.
    bool Owes() const { return sending_ || pace_.Acked() < written_; }
    // How long a connected peer may take to announce itself, and the time-out that what it
    // takes is judged by: the link's time-out, and never less than the place's wait, which
    // a standby must be able to meet (nor a standby that pauses a moment be dropped for).
    std::chrono::milliseconds PeerBound() const;
    // When the connected peer's time to do its part runs out, or, while it owes bytes, when it
    // is to be looked at next; none when it owes nothing.
    std::optional<std::chrono::steady_clock::time_point> PeerDeadline() const;
    DWORD WaitBound() const;
    bool CommandsWait() const;
    void ClearQueue();
    bool PeerIsTheStandby(const sockaddr_in& peer) const;

    LinkOwner& owner_;
    BackupReport& report_;
    LinkSettings settings_;
    LinkThread thread_;
    std::unique_ptr<mvr::sync::Semaphore> commands_ready_;
    mutable std::mutex queue_mutex_;
    std::deque<Command> queue_;
    std::atomic<bool> refused_{false};

    // Touched by the socket thread only.
    mvr::sync::UniqueSocket socket_;
    bool listening_ = false;
    std::unique_ptr<mvr::sync::SocketEvents> net_events_;
    long mask_ = 0;
    Selection selection_;
    std::string frame_;
    std::size_t frame_sent_ = 0;
    std::atomic<bool> sending_{false};
    // Bytes written to the connection, what its peer took of them and how slowly, and when it
    // was last looked at.
    std::uint64_t written_ = 0;
    mvr::sync::TakingPace pace_;
    std::chrono::steady_clock::time_point looked_at_{};
    std::array<std::uint8_t, kAnnouncementSize> announcement_{};
    std::size_t announced_ = 0;
    bool awaiting_count_ = true;
    std::chrono::steady_clock::time_point announce_deadline_{};
    std::chrono::steady_clock::time_point place_deadline_{};
    std::string peer_;            // the connected standby's dotted address
    bool placed_standby_ = false; // the standby announced a place: its frames are placed
    // The list index of the next frame the standby is to get, and whether it is the first
    // one after its announcement and follows its last record.
    std::uint32_t next_frame_ = 0;
    bool first_follows_ = false;
    // What the first frame tells of a stretch lost here that the standby's records reach.
    std::uint32_t first_lost_from_ = kNoPlace;
    std::uint32_t first_lost_to_ = 0;

    std::atomic<HRESULT> error_{0};
    std::atomic<int> state_{kNotConnected};
};

} // namespace mvr4::server::backup
