/*
 * Puts one real gateway trading connection behind the connection-table view. The constructor
 * builds a data log, a store over that log and a KOV_Connection, then initialises the connection.
 * The connection gets a reporter that forwards to the module, a stop hook that does nothing and an
 * accessor for the client book. Each method routes connection 0 to that connection and answers
 * other ids with KOV_E_BAD_ARGUMENT, S_FALSE or S_OK, depending on the method. The destructor
 * terminates the connection before it is released.
 */
#include "tests/gateway/service/broker/exchange_table.h"

#include "gateway/module/kov_module.h"
#include "gateway/session/session_reporter.h"
#include "interfaces/gateway_errors.h"

namespace mvr4::server::test {
namespace {

// The session's reports go to the module's event log like the gateway's.
class ModuleReporter final : public ISessionReporter {
public:
    explicit ModuleReporter(mvr4::CKOVModule& module) : module_(module) {}
    void Error(HRESULT code, std::u16string_view text) noexcept override {
        // The text goes in as a "%s" argument, so a '%' inside it is not read as a format
        // directive.
        module_.Error(code, u"%s", text);
    }
    void Warning(HRESULT code, std::u16string_view text) noexcept override {
        module_.Warning(code, u"%s", text);
    }
    // Trace output is dropped.
    void Trace(std::u16string_view) noexcept override {}

private:
    mvr4::CKOVModule& module_;
};

} // namespace

// log_ is declared before store_, so it is already built when the store is given it.
ExchangeTable::ExchangeTable(HKEY service_key, const std::string& data_log,
                             mvr4::CKOVModule& module, std::shared_ptr<IClientBook> book)
    : log_(std::make_shared<DataLog>(data_log, 1 << 20)),
      store_(std::make_shared<GatewayStore>(log_)), book_(std::move(book)) {
    GatewayConnectionServices services;
    services.session.reporter = std::make_shared<ModuleReporter>(module);
    services.session.stop_service = [] {};
    // The lambda holds its own copy of the book's shared_ptr, so the weak_ptr it returns stays
    // valid for as long as the services keep the lambda.
    services.client_book = [book = book_] { return std::weak_ptr<IClientBook>(book); };
    connection_ = std::make_unique<KOV_Connection>(store_, service_key, std::move(services));
    // A failed Initialize is only written to the module's log; the table is still built and later
    // calls reach the uninitialised connection.
    if (const HRESULT hr = connection_->Initialize(); FAILED(hr))
        module.Error(hr, u"ExchangeTable: the connection did not initialise");
}

ExchangeTable::~ExchangeTable() {
    // Terminate runs before the connection object is destroyed.
    connection_->Terminate();
    connection_.reset();
}

HRESULT ExchangeTable::Connect(long connection, long timeout_ms, std::u16string* rejected_text) {
    return connection == 0 ? connection_->Connect(timeout_ms, rejected_text) : KOV_E_BAD_ARGUMENT;
}

HRESULT ExchangeTable::Disconnect(long connection, bool force) {
    return connection == 0 ? connection_->Disconnect(force) : KOV_E_BAD_ARGUMENT;
}

// Ids above 3 are rejected; any other id except 0 reports S_FALSE, negative ones included.
HRESULT ExchangeTable::IsConnectionOK(long connection) {
    if (connection > 3)
        return KOV_E_BAD_ARGUMENT;
    return connection == 0 ? connection_->IsConnectionOK() : S_FALSE;
}

HRESULT ExchangeTable::MonitorLevel(long connection, std::uint32_t level) {
    // Levels for ids 0 and 3 go to the one connection; every other id is accepted and ignored.
    return connection == 0 || connection == 3 ? connection_->MonitorLevel(level) : S_OK;
}

HRESULT ExchangeTable::SendCTCIMessage(long connection, std::uint8_t user_id, std::u16string& text,
                                       std::uint64_t created, std::uint32_t& message_id,
                                       std::uint32_t& sequence, std::uint64_t& transmitted) {
    if (connection != 0)
        return KOV_E_BAD_ARGUMENT;
    return connection_->SendCTCIMessage(user_id, text, created, message_id, sequence, transmitted);
}

} // namespace mvr4::server::test
