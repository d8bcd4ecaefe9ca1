#pragma once
// Replication between a primary gateway and its standby. On the primary the list starts
// with the day's data log and grows with every stored message, and its queue thread hands
// the entries to the TCP server from the index the standby announces; on the standby the
// TCP client's frames are appended to the list and, by the queue thread, to the data log.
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
    // Copies the record and hands it to LoggedMessage.
    LONG Put(const StoredMessage& record, bool wake = true) {
        return LoggedMessage(StoredMessage(record), wake);
    }
    // Primary: appends the record and, with `wake`, wakes the queue thread (else the caller
    // calls Wake). 0, or KOV_E_BAD_ARGUMENT for a record a frame cannot carry, which is then
    // not listed.
    LONG LoggedMessage(StoredMessage record, bool wake = true);
    // Wakes the queue thread for what is listed and not yet handed on.
    void Wake();
    HRESULT Terminate();

    std::uint32_t ListSize() const override { return list_.Size(); }
    void SetPosition(std::uint32_t count) override;
    void LinkHasRoom() override;
    void ReceivedMessage(const FrameHeader& header, std::string_view text) override;

    std::optional<StoredMessage> ListEntry(std::uint32_t index) const { return list_.At(index); }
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
    bool Offer(std::uint32_t index, const StoredMessage& entry);

    BackupMode mode_;
    std::shared_ptr<BackupDataLog> data_log_;
    BackupReport& report_;
    HKEY service_key_ = nullptr;
    DWORD timeout_ = kDefaultTimeout;
    MessageList list_;
    std::atomic<std::uint32_t> next_{kNoIndex};

    LinkThread thread_;
    std::unique_ptr<mvr::sync::Event> start_;
    std::unique_ptr<mvr::sync::Semaphore> queue_ready_;
    // Created, used and destroyed by the queue thread.
    std::unique_ptr<CTCP_Server> server_;
    std::unique_ptr<CTCP_Client> client_;
};

} // namespace mvr4::server::backup
