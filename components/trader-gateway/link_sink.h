#pragma once
// The callback object the trader hands the gateway when it registers: the broker object
// calls its IReport, the admin object its IMonitor. The exchange texts go through the
// replay gate to the trader's reply road, whose result answers the gateway; the other
// notices are only traced.
#include "components/trader-gateway/replay_gate.h"
#include "interfaces/monitor.h"
#include "interfaces/report.h"

#include <memory>

namespace mvr::trader {

class LinkSink final : public ComObject<LinkSink, IReport, IMonitor> {
public:
    // With `use_admin` the exchange texts come through IMonitor and IReport's copies are
    // ignored, so none arrives twice.
    LinkSink(std::shared_ptr<ReplayGate> gate, bool use_admin)
        : gate_(std::move(gate)), use_admin_(use_admin) {}

    HRESULT NewCTCIMessage(LONG connection, BSTR text, ULONG id, ULONGLONG created,
                           ULONGLONG transmitted) override;
    HRESULT NewKOVMessage(BSTR text) override;
    HRESULT NewCCMMessage(LONG connection, BSTR text, LONG sent, ULONGLONG time) override;
    HRESULT NewDataMessage(LONG connection, BSTR text, ULONG id, VARIANT_BOOL sent,
                           ULONGLONG created, ULONGLONG transmitted) override;
    HRESULT NewUser(BSTR machine, LONG state) override;
    HRESULT NewKOVError(BSTR text, HRESULT error) override;

private:
    // Shared: the gateway may call after the link has gone.
    const std::shared_ptr<ReplayGate> gate_;
    const bool use_admin_;
};

} // namespace mvr::trader
