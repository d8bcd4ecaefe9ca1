#pragma once
// What the client interface classes need of the rest of the gateway service, as narrow
// views: the client book, the connection table and the service module. The service
// plugs its own classes in behind these (or adapts them); the tests plug recorders in.
// Method names and arguments follow the classes they stand for.
#include "interfaces/monitor.h"
#include "interfaces/report.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mvr4 {
class CKOVModule;
}

namespace mvr4::server {

class CallerIdentity;

// The number of client slots and the user id a slot nobody configured carries.
inline constexpr std::size_t kClientSlots = 74;
inline constexpr std::uint8_t kNoUserId = ' ';

// One slot of the client book as the GU command lists it.
struct ClientSlot {
    std::u16string machine;           // empty when unconfigured
    std::uint8_t user_id = kNoUserId; // the signature character
};

// The client book (UserBook). `admin` picks the administrator role, else the broker role.
// The service's book takes the caller's names as CallerNames; CallerIdentity carries them
// (account, domain, real user and domain, groups).
class IUserBookView {
public:
    virtual bool IsUserInBrokerGroup(const CallerIdentity& identity) = 0;
    virtual bool IsUserInAdminGroup(const CallerIdentity& identity) = 0;
    virtual bool IsValidClientMachine(std::u16string_view machine) = 0;
    // identity: null for an algorithmic client. A broker hands `report`, an administrator
    // `monitor` (either may be null); the book takes its own reference.
    virtual HRESULT Register(const CallerIdentity* identity, std::u16string_view machine,
                             bool admin, IReport* report, IMonitor* monitor,
                             std::uint8_t& user_id) = 0;
    virtual HRESULT Unregister(std::uint8_t user_id, bool admin) = 0;
    virtual HRESULT IsUserRegistered(std::uint8_t user_id, bool admin) = 0;
    virtual HRESULT IsConnectionOK(std::uint8_t user_id, bool admin) = 0;
    virtual HRESULT BroadcastKOVMessage(std::u16string_view text) = 0;
    // index 0 to kClientSlots - 1.
    virtual ClientSlot Snapshot(std::size_t index) = 0;

protected:
    ~IUserBookView() = default;
};

// The connection table (Connectivity). The client classes pass ids cut to their low 8 bits.
class IConnectionTableView {
public:
    virtual HRESULT Connect(long connection_id, long timeout_ms, std::u16string* rejected_text) = 0;
    virtual HRESULT Disconnect(long connection_id, bool force) = 0;
    virtual HRESULT IsConnectionOK(long connection_id) = 0;
    virtual HRESULT MonitorLevel(long connection_id, std::uint32_t level) = 0;
    virtual HRESULT SendCTCIMessage(long connection_id, std::uint8_t user_id, std::u16string& text,
                                    std::uint64_t creation_time, std::uint32_t& message_id,
                                    std::uint32_t& sequence, std::uint64_t& transmission_time) = 0;

protected:
    ~IConnectionTableView() = default;
};

// The service module (KOV_ServiceModule): the run's book and table, its reporting, its
// registry key and mode, restarts, and the message log queries.
class IServiceModuleView {
public:
    virtual std::weak_ptr<IUserBookView> GetUserBook() = 0;
    virtual std::weak_ptr<IConnectionTableView> GetConnectivity() = 0;
    virtual mvr4::CKOVModule& Module() = 0;
    // The service's open key Software\ZARIX\KOV_Service (lent, never closed here).
    virtual HKEY ServiceKey() = 0;
    // BackupServerMode as read at the last start.
    virtual DWORD BackupServerMode() = 0;
    // Ends the run; with `restart` it starts again (returns before that happens).
    virtual void Restart(bool restart) = 0;

    // The date test for administrator queries (text yyyyMMdd).
    virtual bool IsValidLogDate(std::u16string_view date) = 0;
    // Broker form: the stored messages of a connection after `message_id` for `user_id`; with
    // a positive `count`, the first that many of them (0: all).
    virtual HRESULT LogGetMessages(std::uint8_t connection, std::uint8_t user_id, ULONG message_id,
                                   LONG count, SAFEARRAY** texts, SAFEARRAY** message_ids,
                                   SAFEARRAY** created, SAFEARRAY** transmitted) = 0;
    // Administrator form: a day's stored messages (null or empty date: today).
    virtual HRESULT LogGetMessages(BSTR date, std::uint8_t user_id, SAFEARRAY** texts,
                                   SAFEARRAY** connections, SAFEARRAY** message_ids,
                                   SAFEARRAY** created, SAFEARRAY** transmitted,
                                   SAFEARRAY** user_ids) = 0;
    virtual HRESULT LogSendMessages(std::uint8_t connection, std::uint8_t user_id,
                                    ULONG message_id) = 0;
    virtual HRESULT CheckMessageDate(BSTR date, ULONG* connections, ULONG* incoming,
                                     ULONG* outgoing, ULONG* users) = 0;

protected:
    ~IServiceModuleView() = default;
};

} // namespace mvr4::server
