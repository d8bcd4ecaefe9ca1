/*
 * Adapts the service's own classes to the narrow views the client interface classes take. BookView
 * turns each CallerIdentity into CallerNames and forwards to the book, and TableView forwards
 * unchanged to the connection table. Both share ownership of what they wrap, so a call through a
 * held view keeps that object alive. ModuleView reads the current run's views from ServiceAccess
 * on every call and answers log queries with E_UNEXPECTED while no run's queries are published.
 */
#include "gateway/service/client_views.h"

#include "gateway/service/broker/caller_identity.h"
#include "gateway/service/clients/log_date.h"
#include "gateway/service/service_module.h"

namespace mvr4::server {
namespace {

CallerNames NamesOf(const CallerIdentity& identity) {
    return {identity.AccountName(), identity.AccountDomain(), identity.RealUser(),
            identity.RealDomain(), identity.GroupNames()};
}

class BookView final : public IUserBookView {
public:
    explicit BookView(std::shared_ptr<ServiceClientBook> book) : book_(std::move(book)) {}

    bool IsUserInBrokerGroup(const CallerIdentity& identity) override {
        return book_->IsUserInBrokerGroup(NamesOf(identity));
    }
    bool IsUserInAdminGroup(const CallerIdentity& identity) override {
        return book_->IsUserInAdminGroup(NamesOf(identity));
    }
    bool IsValidClientMachine(std::u16string_view machine) override {
        return book_->IsValidClientMachine(machine);
    }
    // A null identity is passed through as null, which is the algorithmic-client form; otherwise
    // the names are built on the stack and lent to the book only for the duration of the call.
    HRESULT Register(const CallerIdentity* identity, std::u16string_view machine, bool admin,
                     IReport* report, IMonitor* monitor, std::uint8_t& user_id) override {
        if (!identity)
            return book_->Register(nullptr, machine, admin, report, monitor, user_id);
        const CallerNames names = NamesOf(*identity);
        return book_->Register(&names, machine, admin, report, monitor, user_id);
    }
    HRESULT Unregister(std::uint8_t user_id, bool admin) override {
        return book_->Unregister(user_id, admin);
    }
    HRESULT IsUserRegistered(std::uint8_t user_id, bool admin) override {
        return book_->IsUserRegistered(user_id, admin);
    }
    HRESULT IsConnectionOK(std::uint8_t user_id, bool admin) override {
        return book_->IsConnectionOK(user_id, admin);
    }
    HRESULT BroadcastKOVMessage(std::u16string_view text) override {
        return book_->BroadcastKOVMessage(text);
    }
    // Converts the book's SlotSnapshot to the ClientSlot the views expose, copying its machine and
    // user id.
    ClientSlot Snapshot(std::size_t index) override {
        const SlotSnapshot slot = book_->Snapshot(index);
        return {slot.machine, slot.user_id};
    }

private:
    // Shared ownership keeps the run's book alive while any holder of this view exists, even if
    // the service has dropped its own reference.
    const std::shared_ptr<ServiceClientBook> book_;
};

class TableView final : public IConnectionTableView {
public:
    explicit TableView(std::shared_ptr<Connectivity> table) : table_(std::move(table)) {}

    HRESULT Connect(long connection_id, long timeout_ms, std::u16string* rejected_text) override {
        return table_->Connect(connection_id, timeout_ms, rejected_text);
    }
    HRESULT Disconnect(long connection_id, bool force) override {
        return table_->Disconnect(connection_id, force);
    }
    HRESULT IsConnectionOK(long connection_id) override {
        return table_->IsConnectionOK(connection_id);
    }
    HRESULT MonitorLevel(long connection_id, std::uint32_t level) override {
        return table_->MonitorLevel(connection_id, level);
    }
    HRESULT SendCTCIMessage(long connection_id, std::uint8_t user_id, std::u16string& text,
                            std::uint64_t creation_time, std::uint32_t& message_id,
                            std::uint32_t& sequence, std::uint64_t& transmission_time) override {
        return table_->SendCTCIMessage(connection_id, user_id, text, creation_time, message_id,
                                       sequence, transmission_time);
    }

private:
    const std::shared_ptr<Connectivity> table_;
};

// Between runs there are no queries to answer.
constexpr HRESULT kNoRun = E_UNEXPECTED;

// Holds references only, so the module and the access object must outlive every holder of this
// view, including the class factories that capture it.
class ModuleView final : public IServiceModuleView {
public:
    ModuleView(KOV_ServiceModule& module, ServiceAccess& access)
        : module_(module), access_(access) {}

    // Hands out only a weak pointer, so a client object holding it does not keep an ended run's
    // book alive; the holder must lock it for each use.
    std::weak_ptr<IUserBookView> GetUserBook() override { return access_.Views().book; }
    std::weak_ptr<IConnectionTableView> GetConnectivity() override {
        return access_.Views().connectivity;
    }
    mvr4::CKOVModule& Module() override { return module_; }
    HKEY ServiceKey() override { return module_.ServiceKey(); }
    DWORD BackupServerMode() override { return static_cast<DWORD>(module_.CurrentMode()); }
    void Restart(bool restart) override { module_.Restart(restart); }

    // The qualified name picks the free function from log_date.h rather than this override, which
    // would otherwise call itself.
    bool IsValidLogDate(std::u16string_view date) override { return server::IsValidLogDate(date); }
    HRESULT LogGetMessages(std::uint8_t connection, std::uint8_t user_id, ULONG message_id,
                           LONG count, SAFEARRAY** texts, SAFEARRAY** message_ids,
                           SAFEARRAY** created, SAFEARRAY** transmitted) override {
        // Copying the shared pointer keeps this run's queries alive for the whole call even if
        // ServiceAccess publishes other views meanwhile; a null pointer means no run and is
        // answered with kNoRun.
        const auto queries = access_.Views().log_queries;
        return queries ? queries->LogGetMessages(connection, user_id, message_id, count, texts,
                                                 message_ids, created, transmitted)
                       : kNoRun;
    }
    HRESULT LogGetMessages(BSTR date, std::uint8_t user_id, SAFEARRAY** texts,
                           SAFEARRAY** connections, SAFEARRAY** message_ids, SAFEARRAY** created,
                           SAFEARRAY** transmitted, SAFEARRAY** user_ids) override {
        const auto queries = access_.Views().log_queries;
        return queries ? queries->LogGetMessages(date, user_id, texts, connections, message_ids,
                                                 created, transmitted, user_ids)
                       : kNoRun;
    }
    HRESULT LogSendMessages(std::uint8_t connection, std::uint8_t user_id,
                            ULONG message_id) override {
        const auto queries = access_.Views().log_queries;
        // Re-delivery is queued in the current run's book, so both the book and the queries must
        // be present.
        const auto book = access_.CurrentBook();
        return queries && book ? queries->LogSendMessages(connection, user_id, message_id, *book)
                               : kNoRun;
    }
    HRESULT CheckMessageDate(BSTR date, ULONG* connections, ULONG* incoming, ULONG* outgoing,
                             ULONG* users) override {
        const auto queries = access_.Views().log_queries;
        return queries ? queries->CheckMessageDate(date, connections, incoming, outgoing, users)
                       : kNoRun;
    }

private:
    KOV_ServiceModule& module_;
    ServiceAccess& access_;
};

} // namespace

// Bundles one run's three views; the queries read `today` and the day files in `directory`, and
// report their errors through `module`.
ClientViews MakeClientViews(std::shared_ptr<ServiceClientBook> book,
                            std::shared_ptr<Connectivity> connectivity, mvr4::CKOVModule& module,
                            std::string directory, std::shared_ptr<const DataLog> today) {
    return {std::make_shared<BookView>(std::move(book)),
            std::make_shared<TableView>(std::move(connectivity)),
            std::make_shared<MessageLogQueries>(module, std::move(directory), std::move(today))};
}

// Each call on the returned view reads the views current in `access` at that moment, so the view
// stays usable across runs.
std::shared_ptr<IServiceModuleView> MakeServiceModuleView(KOV_ServiceModule& module,
                                                          ServiceAccess& access) {
    return std::make_shared<ModuleView>(module, access);
}

} // namespace mvr4::server
