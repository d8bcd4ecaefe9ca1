#pragma once
// Replication between a primary gateway and its standby. On the primary the list starts
// with the day's data log and grows with every stored message, and its queue thread hands
// the entries to the TCP server from the position the standby announces; on the standby the
// TCP client's frames are appended to the list and, by the queue thread, to the data log.
//
// Positions are places in the primary's data log, not counts: a restart that collapses a
// damaged stretch of the log into one filler changes how many records it holds, never where
// the others lie. A standby that reads placed frames announces the place of its last record
// and takes each record at the primary's place and size, so its log stays the primary's
// byte for byte; where the two cannot be made equal (the primary lost records the standby
// holds, at the end of its log or in a damaged stretch amid it) both sides say so and the
// standby still takes every record stored from then on. A standby of an earlier kind
// announces a count and is served by the count; when a stretch the primary's log lost at its
// start lies before that count, the two number their records otherwise, and the primary
// says so at the standby's connection.
#include "gateway/standby/backup_data_log.h"
#include "gateway/standby/backup_report.h"
#include "gateway/standby/link_owner.h"
#include "gateway/standby/link_thread.h"
#include "gateway/standby/message_list.h"
#include "gateway/standby/replication_frame.h"
#include "gateway/standby/tcp_client.h"
#include "gateway/standby/tcp_server.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"

#include <atomic>
#include <memory>
#include <vector>

namespace mvr4::server::backup {

enum class BackupMode : int { none = 0, primary = 1, standby = 2 };

class KOV_Backup final : public LinkOwner {
public:
    static constexpr DWORD kDefaultTimeout = 20000;
    static constexpr DWORD kMinTimeout = 1000;
    // Longest a clean stop waits for the standby to take the last records.
    static constexpr DWORD kMaxStopFlushMs = 5000;
    static constexpr LONG kMaxSignals = 0x40000;
    static constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

    KOV_Backup(BackupMode mode, std::shared_ptr<BackupDataLog> data_log, BackupReport& report);
    ~KOV_Backup() override;
    KOV_Backup(const KOV_Backup&) = delete;
    KOV_Backup& operator=(const KOV_Backup&) = delete;

    HRESULT Initialize(HKEY service_key);
    // Whether a frame can carry the record's text; the store keeps no record it cannot.
    static bool Carries(const StoredMessage& record) {
        return record.Text().size() <= kMaxFrameText;
    }
    // Copies the record stored at `offset` of the data log and hands it to LoggedMessage.
    LONG Put(const StoredMessage& record, std::uint32_t offset, bool wake = true) {
        return LoggedMessage(StoredMessage(record), wake, offset);
    }
    // Primary: appends the record stored at `offset` (kNoPlace: right after the last one)
    // and, with `wake`, wakes the queue thread (else the caller calls Wake). 0, or
    // KOV_E_BAD_ARGUMENT for a record a frame cannot carry, which is then not listed.
    LONG LoggedMessage(StoredMessage record, bool wake = true, std::uint32_t offset = kNoPlace);
    // Wakes the queue thread for what is listed and not yet handed on.
    void Wake();
    HRESULT Terminate();

    std::uint32_t ListSize() const override { return list_.Size(); }
    Announcement Announce() override;
    void SetPosition(std::uint32_t count) override;
    ResumePoint Resume(const Announcement& announcement) override;
    void LinkHasRoom() override;
    void ReceivedMessage(const FrameHeader& header, std::string_view text) override;

    DWORD QueueTimeout() const { return timeout_; }
    std::uint32_t NextIndex() const { return next_.load(); }

private:
    void ListenProcess();
    void StartLink();
    void StopLink();
    // `stopping`: also when the thread is asked to stop (the last records before a stop).
    void ProcessPending(bool stopping = false);
    // Primary, at a clean stop: hands the standby what is still pending, within a bound.
    void FlushBeforeStop();
    bool TakeIndex(std::uint32_t* index);
    // Primary: offers entry i to the server; false when the entry was put back.
    bool Offer(std::uint32_t index, const ListEntry& entry);
    // Primary: where a standby that announced its last record's place goes on, reporting
    // where the two logs differ.
    ResumePoint ResumeIndex(const Announcement& announcement);
    // Whether entry `index` is the record of `place`.
    bool Holds(std::uint32_t index, const RecordPlace& place) const;
    // Primary: goes on after entry `index`, the standby's last record, reporting what the
    // standby holds that was lost here.
    ResumePoint After(std::uint32_t index);
    // Primary: notes in `point` the stretches lost here at this start that lie before `end`
    // and whose first entry no standby was handed in this run: a standby whose records
    // reach `end` holds what they held. False when there is none.
    bool NoteLost(ResumePoint& point, std::uint64_t end) const;
    // Primary: a standby that announced a count alone counts by the indices of its own run;
    // reports when this log's may differ before that count.
    void CheckCount(std::uint32_t count);
    // Primary: the stretches its log lost when it was opened (after the list is loaded).
    void LoadLostStretches();
    // Primary: entry `index` went to the standby's link.
    void NoteHanded(std::uint32_t index);
    // Standby: the primary's log lost the stretch in the first frame's trailer, which this
    // standby's records reach past; reports what it holds there (how many records, when
    // this log is laid out as the primary's).
    void ReportHeldHere(const FrameHeader& header, bool same_layout);
    // Standby: a placed frame of a new connection does not follow the last record held;
    // reports it, and fills a stretch the primary's log no longer holds.
    void Realign(std::uint64_t expected, const FrameHeader& header);
    // Standby: a frame of the primary's of an earlier kind, by its list index.
    void ReceivedByIndex(const FrameHeader& header, StoredMessage message);

    BackupMode mode_;
    std::shared_ptr<BackupDataLog> data_log_;
    BackupReport& report_;
    HKEY service_key_ = nullptr;
    DWORD timeout_ = kDefaultTimeout;
    MessageList list_;
    std::atomic<std::uint32_t> next_{kNoIndex};
    // Primary: the records the data log held at Initialize, and where they ended.
    std::uint32_t loaded_count_ = 0;
    std::uint64_t loaded_end_ = 0;
    // Primary: the damaged stretches its log lost when it was opened, each with the index
    // of the first entry at or after it, in log order; and whether that entry was handed to
    // the standby's link in this run (the standby then took the stretch as it is here).
    struct LostStretch {
        std::uint64_t offset = 0;
        std::uint64_t end = 0;
        std::uint32_t index = 0;
    };
    std::vector<LostStretch> lost_;
    std::vector<std::atomic<bool>> lost_handed_;
    // Primary: one past the highest index handed to the standby's link in this run.
    std::atomic<std::uint32_t> handed_end_{0};
    // Standby: the next frame is the first of a connection.
    std::atomic<bool> first_frame_{false};

    LinkThread thread_;
    std::unique_ptr<mvr::sync::Event> start_;
    std::unique_ptr<mvr::sync::Semaphore> queue_ready_;
    // Created, used and destroyed by the queue thread.
    std::unique_ptr<CTCP_Server> server_;
    std::unique_ptr<CTCP_Client> client_;
};

} // namespace mvr4::server::backup
