#pragma once
// A connection table whose connection 0 is the gateway's real trading connection, over
// the real TCP transport created by class id, so orders reach an exchange (the tests' fake
// exchange) and its answers come back through the client book. Other ids hold nothing.
#include "gateway/service/broker/service_views.h"
#include "gateway/session/client_book.h"
#include "gateway/session/connection_kinds.h"

#include <memory>
#include <string>

namespace mvr4::server::test {

class ExchangeTable final : public IConnectionTableView {
public:
    // The data log goes into `data_log`; the settings are the service key's.
    ExchangeTable(HKEY service_key, const std::string& data_log, mvr4::CKOVModule& module,
                  std::shared_ptr<IClientBook> book);
    ~ExchangeTable();

    HRESULT Connect(long connection, long timeout_ms, std::u16string* rejected_text) override;
    HRESULT Disconnect(long connection, bool force) override;
    HRESULT IsConnectionOK(long connection) override;
    HRESULT MonitorLevel(long connection, std::uint32_t level) override;
    HRESULT SendCTCIMessage(long connection, std::uint8_t user_id, std::u16string& text,
                            std::uint64_t created, std::uint32_t& message_id,
                            std::uint32_t& sequence, std::uint64_t& transmitted) override;

private:
    std::shared_ptr<DataLog> log_;
    std::shared_ptr<GatewayStore> store_;
    std::shared_ptr<IClientBook> book_;
    std::unique_ptr<GatewayConnection> connection_;
};

} // namespace mvr4::server::test
