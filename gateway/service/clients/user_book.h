#pragma once
// UserBook: the gateway's table of the client applications that may use it. Each machine
// named in `ValidClients` owns one of 74 slots, identified by its signature character (the
// user id). Brokers (IBrokerKOV), administrators (IAdmin) and algorithmic clients
// (IAlgoBroker) register into their machine's slot with a callback sink; every callback
// is queued for the slot's notification thread (ThreadPoolNotification), never made on
// the producer's thread.
//
// The service module builds one book per start, calls Initialize before clients can
// reach it and Terminate when it stops or restarts. Client objects hold it weakly.
#include "gateway/service/clients/caller_names.h"
#include "gateway/service/clients/caller_refusals.h"
#include "gateway/service/clients/notification_pool.h"
#include "gateway/service/clients/service_key.h"
#include "gateway/service/clients/slot_index.h"
#include "gateway/service/clients/user_info.h"
#include "gateway/session/client_book.h"
#include "platform/registry/registry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace mvr4::server {

struct UserBookOptions {
    AlgoBrokerFactory algo_broker; // without one an algorithmic client cannot be created
    NotificationLimits notification;
};

// What one slot holds, copied at one moment (the admin command that lists the slots).
struct SlotSnapshot {
    std::uint8_t user_id = UserInfo::kUnconfigured;
    std::u16string machine;
    std::u16string account;
    std::u16string declared_user;
    bool broker_registered = false;
    bool admin_registered = false;
    bool broker_callback_error = true;
    bool admin_callback_error = true;
    bool active = false;
    bool algorithmic = false;
    std::int64_t logout_time = 0;
};

class UserBook final : public IClientBook {
public:
    // `service_key` is the open service key, lent for the book's life and never closed.
    UserBook(mvr4::CKOVModule& module, HKEY service_key, UserBookOptions options = {});
    ~UserBook();
    UserBook(const UserBook&) = delete;
    UserBook& operator=(const UserBook&) = delete;

    // Loads the slots, the group names and the algorithmic clients.
    HRESULT Initialize();
    // Terminates the algorithmic clients and stops the notification threads (bounded).
    HRESULT Terminate();

    // Registers a role in the first slot configured for `machine` (which the caller has
    // checked with IsValidClientMachine). A broker hands `report`, an administrator
    // `monitor`; either may be null (the role then gets no callback). No identity: an
    // algorithmic client. KOV_E_MACHINE_NOT_VALID when no slot is configured for the
    // machine. Throws when the slot's thread cannot be started or the book has stopped.
    HRESULT Register(const CallerNames* identity, std::u16string_view machine, bool admin,
                     IReport* report, IMonitor* monitor, std::uint8_t& user_id);
    HRESULT Unregister(std::uint8_t user_id, bool admin);
    // The checks the client objects make before serving a registered client; each
    // refusal is reported.
    HRESULT IsUserRegistered(std::uint8_t user_id, bool admin);
    HRESULT IsConnectionOK(std::uint8_t user_id, bool admin);

    bool IsUserInAdminGroup(const CallerNames& identity) const;
    bool IsUserInBrokerGroup(const CallerNames& identity) const;
    bool IsValidClientMachine(std::u16string_view machine) const;

    // Builds the slots from `ValidClients` entries; on failure the slots stay as they were.
    HRESULT LoadClients(std::span<const std::u16string> entries);
    HRESULT InitializeAlgoService(std::u16string_view clsid, std::u16string_view machine,
                                  std::u16string_view key_path);

    // Producers: each queues and returns 0 at once.
    HRESULT NotifyBrokersCTCI(std::uint8_t user_id, std::uint8_t connection_id,
                              std::u16string_view text, std::uint32_t reference,
                              std::uint64_t creation_time,
                              std::uint64_t transmission_time) override;
    HRESULT BroadcastKOVMessage(std::u16string_view text) override;
    HRESULT NotifyAdminsCCM(std::uint8_t connection_id, std::u16string_view text, bool sent,
                            std::uint64_t time) override;
    HRESULT NotifyAdminsData(std::uint8_t connection_id, std::u16string_view text,
                             std::uint32_t reference, bool sent, std::uint64_t creation_time,
                             std::uint64_t transmission_time) override;
    HRESULT NotifyAdminsUser(std::u16string_view machine, LONG state);
    HRESULT NotifyAdminsError(std::u16string_view text, HRESULT hr) override;

    // Re-delivers stored messages to a broker as its queue drains (see RecoverySource).
    HRESULT QueueRecovery(std::uint8_t user_id, std::unique_ptr<RecoverySource> source);

    SlotSnapshot Snapshot(std::size_t index) const;
    const std::u16string& AdminGroup() const { return admin_group_; }
    const std::u16string& BrokerGroup() const { return broker_group_; }
    const ThreadPoolNotification& Notifications() const { return pool_; }

private:
    HRESULT ReadValidClients(std::vector<std::u16string>& entries);
    void ReadGroups();
    void LoadAlgoClients(std::span<const std::u16string> entries);
    std::shared_ptr<UserInfo> SlotOf(std::uint8_t user_id) const;
    std::shared_ptr<UserInfo> SlotOfMachine(std::u16string_view machine) const;
    template <class Qualifies> void QueueForEach(Qualifies qualifies, const Callback& record);

    mvr4::CKOVModule& module_;
    HKEY service_key_;
    UserBookOptions options_;
    using SlotArray = std::array<std::shared_ptr<UserInfo>, kSlotCount>;
    // The slots as loaded; a load replaces the whole array, so a reader keeps the one it
    // took even while the book is loaded again.
    std::shared_ptr<const SlotArray> Slots() const;

    mutable std::mutex slots_mutex_;
    std::shared_ptr<const SlotArray> slots_;
    ThreadPoolNotification pool_;
    std::u16string admin_group_;
    std::u16string broker_group_;
    std::mutex register_mutex_; // registrations and unregistrations, one at a time
    // Refusals of registered clients' checks: a few of each per minute.
    mvr::eventlog::ReportThrottle refusal_reports_{3, std::chrono::minutes(1)};
};

} // namespace mvr4::server
