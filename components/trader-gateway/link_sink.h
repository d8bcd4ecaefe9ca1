#pragma once
// The callback object the trader hands the gateway when it registers: the broker object
// calls its IReport, the admin object its IMonitor. Each call only passes the message to
// the replay gate and returns S_OK at once, so the gateway's notification thread is never
// held up by the trader.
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
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }
    HRESULT NewCCMMessage(LONG, BSTR, LONG, ULONGLONG) override { return S_OK; }
    HRESULT NewDataMessage(LONG connection, BSTR text, ULONG id, VARIANT_BOOL sent,
                           ULONGLONG created, ULONGLONG transmitted) override;
    HRESULT NewUser(BSTR, LONG) override { return S_OK; }
    HRESULT NewKOVError(BSTR, HRESULT) override { return S_OK; }

private:
    // Shared: the gateway may call after the link has gone.
    const std::shared_ptr<ReplayGate> gate_;
    const bool use_admin_;
};

} // namespace mvr::trader
