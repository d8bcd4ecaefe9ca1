#pragma once
// A broker application on the road: registers with a gateway over the remote-object layer
// as this machine, sends new-order texts and keeps every exchange text its callback brings,
// and asks for what it lost while it was away.
#include "interfaces/broker_kov.h"
#include "interfaces/report.h"
#include "platform/com/unknown.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::road {

// One exchange text as the broker got it.
struct BrokerReport {
    std::string text;
    ULONG id = 0;
    bool replayed = false; // from GetLostMessages rather than the callback
};

// A new order long enough for the exchange, carrying `client_order_id` (at most 16
// characters) where the exchange echoes it into its report.
std::string RoadOrderText(std::string_view client_order_id);
// The client order id an accepted-order report carries; empty for another kind of text.
std::string ClientOrderIdOfReport(std::string_view report);

class ReportCollector final : public ComObject<ReportCollector, IReport> {
public:
    HRESULT NewCTCIMessage(LONG connection, BSTR text, ULONG id, ULONGLONG, ULONGLONG) override;
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }

    // While held, a callback keeps the gateway waiting after its text was taken, so what the
    // gateway receives meanwhile stays in its queue and its data log.
    void Hold(bool held);
    void Add(BrokerReport report);
    std::vector<BrokerReport> All() const;
    // Waits up to `bound` until at least `count` accepted-order reports have come (status
    // texts the exchange sends to every member do not count).
    bool Await(std::size_t count, std::chrono::seconds bound);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<BrokerReport> reports_;
    // Counted as they come, so a wait does not rescan every report so far.
    std::size_t order_reports_ = 0;
    bool held_ = false;
};

class RoadBroker {
public:
    // Registers on `server` (a key of the client settings); null with `failure` filled when
    // the gateway cannot be reached or refuses.
    static std::unique_ptr<RoadBroker> Register(const std::u16string& server, std::string& failure);
    ~RoadBroker();

    // The order's result; a refused order was not taken by the gateway.
    HRESULT Send(const std::string& text);
    bool ConnectionOK();
    // Waits (bounded) until connection 0 takes orders.
    bool AwaitConnection(std::chrono::seconds bound);
    // Appends what the gateway kept for this broker after `after_id` to the reports.
    HRESULT RecoverLost(ULONG after_id);

    ReportCollector& Reports() { return *reports_; }

private:
    RoadBroker() = default;

    ComPtr<IBrokerKOV> broker_;
    ComPtr<ReportCollector> reports_ = ReportCollector::Create();
};

} // namespace mvr::road
