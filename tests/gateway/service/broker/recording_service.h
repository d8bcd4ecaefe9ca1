#pragma once
// Small recording stand-ins for the client book, the connection table and the service
// module, for driving the client interface classes. The book loads ValidClients,
// BrokerGroup and AdminGroup from the registry as the real one does and keeps the roles
// and callbacks per slot; the table plays a trading exchange that answers every order
// through the broker's callback. Every call they get is written as one line to the
// recorder, which tests read (in process, or from its file when the service runs in
// another process).
#include "gateway/module/kov_module.h"
#include "gateway/service/broker/service_views.h"
#include "gateway/session/client_book.h"
#include "interfaces/monitor.h"
#include "interfaces/report.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mvr4::server::test {

inline constexpr char16_t kServiceKey[] = u"Software\\ZARIX\\KOV_Service";

class Recorder {
public:
    explicit Recorder(std::string file = {}) : file_(std::move(file)) {}
    void Add(const std::string& line);
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex mutex_;
    std::string file_;
    std::vector<std::string> lines_;
};

// Also what a real exchange connection tells the clients (IClientBook).
class RecordingBook final : public IUserBookView, public IClientBook {
public:
    // Loads from the service key unless `loaded` is false (a standby's book).
    RecordingBook(HKEY key, bool loaded, Recorder& recorder);

    bool IsUserInBrokerGroup(const CallerIdentity& identity) override;
    bool IsUserInAdminGroup(const CallerIdentity& identity) override;
    bool IsValidClientMachine(std::u16string_view machine) override;
    HRESULT Register(const CallerIdentity* identity, std::u16string_view machine, bool admin,
                     IReport* report, IMonitor* monitor, std::uint8_t& user_id) override;
    HRESULT Unregister(std::uint8_t user_id, bool admin) override;
    HRESULT IsUserRegistered(std::uint8_t user_id, bool admin) override;
    HRESULT IsConnectionOK(std::uint8_t user_id, bool admin) override;
    HRESULT BroadcastKOVMessage(std::u16string_view text) override;
    ClientSlot Snapshot(std::size_t index) override;

    HRESULT NotifyBrokersCTCI(std::uint8_t user_id, std::uint8_t connection_id,
                              std::u16string_view text, std::uint32_t reference,
                              std::uint64_t creation_time,
                              std::uint64_t transmission_time) override;
    HRESULT NotifyAdminsCCM(std::uint8_t, std::u16string_view, bool, std::uint64_t) override {
        return S_OK;
    }
    HRESULT NotifyAdminsData(std::uint8_t, std::u16string_view, std::uint32_t, bool, std::uint64_t,
                             std::uint64_t) override {
        return S_OK;
    }
    HRESULT NotifyAdminsError(std::u16string_view, HRESULT) override { return S_OK; }

    // True while the service key's number `name` is non-zero: a test scripts a failure the
    // stand-in cannot otherwise be made to show, and lifts it again, while the stand-in runs.
    // ScriptedCallbackFailed: one failed callback to each registered client;
    // ScriptedExchangeDown: every connection down; ScriptedRegisterRefused: registrations
    // refused as a gateway that is not the active one; ScriptedReplay: see
    // RecordingService::LogGetMessages.
    bool Scripted(const char16_t* name) const { return ScriptedValue(name) != 0; }
    DWORD ScriptedValue(const char16_t* name) const;

    // The exchange's answer to a broker.
    void Deliver(std::uint8_t user_id, std::uint8_t connection, std::u16string_view text,
                 ULONG reference);

private:
    struct Entry {
        std::u16string machine;
        std::uint8_t id = kNoUserId;
        bool active = false;
        bool broker = false;
        bool admin = false;
        bool broker_error = true;
        bool admin_error = true;
        // ScriptedCallbackFailed has failed this slot's callback once; a registration
        // made after that is not failed again until the script is lifted and set anew.
        bool scripted_failure = false;
        mvr::ComPtr<IReport> report;
        mvr::ComPtr<IMonitor> monitor;
    };
    Entry* Find(std::uint8_t user_id);
    bool InGroup(const CallerIdentity& identity, const std::u16string& group) const;

    HKEY key_ = nullptr; // the service's, which outlives the book
    std::mutex mutex_;
    std::array<Entry, kClientSlots> slots_;
    std::u16string admin_group_;
    std::u16string broker_group_;
    Recorder& recorder_;
};

// Connections 0 and 2 are up (all down while ScriptedExchangeDown is set), 1 is not
// configured, 3 never exists.
class RecordingTable final : public IConnectionTableView {
public:
    RecordingTable(std::shared_ptr<RecordingBook> book, Recorder& recorder)
        : book_(std::move(book)), recorder_(recorder) {}

    HRESULT Connect(long connection, long timeout_ms, std::u16string* rejected_text) override;
    HRESULT Disconnect(long connection, bool force) override;
    HRESULT IsConnectionOK(long connection) override;
    HRESULT MonitorLevel(long connection, std::uint32_t level) override;
    // A text starting "FAIL" fails with KOV_E_SEND_TIMEOUT; others are answered.
    HRESULT SendCTCIMessage(long connection, std::uint8_t user_id, std::u16string& text,
                            std::uint64_t created, std::uint32_t& message_id,
                            std::uint32_t& sequence, std::uint64_t& transmitted) override;

private:
    std::shared_ptr<RecordingBook> book_;
    Recorder& recorder_;
    std::mutex mutex_;
    ULONG next_id_ = 100;
};

class RecordingService;
// Makes a run's connection table (default: a RecordingTable).
using TableMaker = std::function<std::shared_ptr<IConnectionTableView>(
    RecordingService& service, std::shared_ptr<RecordingBook> book)>;

class RecordingService final : public IServiceModuleView {
public:
    explicit RecordingService(Recorder& recorder, TableMaker make_table = {});
    ~RecordingService();

    std::weak_ptr<IUserBookView> GetUserBook() override;
    std::weak_ptr<IConnectionTableView> GetConnectivity() override;
    mvr4::CKOVModule& Module() override { return module_; }
    HKEY ServiceKey() override { return key_; }
    DWORD BackupServerMode() override;
    void Restart(bool restart) override;

    bool IsValidLogDate(std::u16string_view date) override;
    HRESULT LogGetMessages(std::uint8_t connection, std::uint8_t user_id, ULONG message_id,
                           LONG count, SAFEARRAY** texts, SAFEARRAY** message_ids,
                           SAFEARRAY** created, SAFEARRAY** transmitted) override;
    HRESULT LogGetMessages(BSTR date, std::uint8_t user_id, SAFEARRAY** texts,
                           SAFEARRAY** connections, SAFEARRAY** message_ids, SAFEARRAY** created,
                           SAFEARRAY** transmitted, SAFEARRAY** user_ids) override;
    HRESULT LogSendMessages(std::uint8_t connection, std::uint8_t user_id,
                            ULONG message_id) override;
    HRESULT CheckMessageDate(BSTR date, ULONG* connections, ULONG* incoming, ULONG* outgoing,
                             ULONG* users) override;

    // Builds a new book and table from the registry, as a start does.
    void Start();

private:
    Recorder& recorder_;
    TableMaker make_table_;
    mvr4::CKOVModule module_{u"KOV_Service"};
    HKEY key_ = nullptr;
    std::mutex mutex_;
    DWORD mode_ = 0;
    std::shared_ptr<RecordingBook> book_;
    std::shared_ptr<IConnectionTableView> table_;
    std::map<ULONG, std::u16string> replay_log_; // ScriptedReplay's, by id
};

} // namespace mvr4::server::test
