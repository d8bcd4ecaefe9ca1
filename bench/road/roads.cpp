/*
 * Brings up the two road stretches as real processes through a RoadRig and drives them one
 * closed-loop order at a time. Both constructors start the exchange and primary gateway and wait
 * for its log-in; the gateway stretch then points MVR_REGISTRY at the primary's registry file and
 * registers as a broker, while the whole road starts the host and logs a FIX session on. Rig
 * failures come back as text and are thrown with the rig's story.
 */
#include "bench/road/roads.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace mvr::bench {
namespace {

constexpr auto kReportWait = std::chrono::seconds(30);

// Rig start calls answer empty text on success; any other text becomes the exception.
void Check(const std::string& failure) {
    if (!failure.empty())
        throw std::runtime_error(failure);
}

// The exchange and the primary gateway, logged in.
void StartGateway(road::RoadRig& rig) {
    Check(rig.StartExchange());
    Check(rig.StartPrimary());
    if (!rig.Exchange()->Says("RECEIVED 406"))
        throw std::runtime_error("the gateway did not log in:\n" + rig.Story());
}

} // namespace

GatewayStretch::GatewayStretch() : rig_(road::RoadOptions{}), order_(road::RoadOrderText("BENCH")) {
    StartGateway(rig_);
    ::setenv("MVR_REGISTRY", rig_.PrimaryRegistryFile().c_str(), 1);
    std::string failure;
    broker_ = road::RoadBroker::Register(u"primary", failure);
    if (!broker_)
        throw std::runtime_error(failure + "\n" + rig_.Story());
    if (!broker_->AwaitConnection(kReportWait))
        throw std::runtime_error("connection 0 not usable");
}

void GatewayStretch::RoundTrip() {
    // reports_ has not yet counted this order, hence the +1 in the message.
    if (const HRESULT hr = broker_->Send(order_); hr != S_OK)
        throw std::runtime_error("order " + std::to_string(reports_ + 1) +
                                 " was refused: " + std::to_string(hr) + "\n" + rig_.Story());
    // The wait is for the report count to reach this order's number, so the third order waits for
    // 3.
    if (!broker_->Reports().Await(++reports_, kReportWait))
        throw std::runtime_error("no report within 30 s");
}

RoadPids GatewayStretch::Pids() {
    return {{"mvr-fake-exchange", rig_.Exchange()->Pid()}, {"KOV_Service", rig_.Primary()->Pid()}};
}

WholeRoad::WholeRoad() : rig_(road::RoadOptions{}) {
    StartGateway(rig_);
    Check(rig_.StartHost());
    session_ = std::make_unique<FixSession>(rig_.Settings().ports.fix, road::kRoadClient,
                                            road::kRoadTrader);
    session_->LogOn();
}

void WholeRoad::RoundTrip() {
    // Each order gets a fresh client id: B1, B2, and so on.
    session_->OrderRoundTrip("B" + std::to_string(++orders_));
}

RoadPids WholeRoad::Pids() {
    return {{"mvr-fake-exchange", rig_.Exchange()->Pid()},
            {"KOV_Service", rig_.Primary()->Pid()},
            {"QSV_Service", rig_.Host()->Pid()}};
}

} // namespace mvr::bench
