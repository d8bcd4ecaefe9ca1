#pragma once
// A road run whose primary is stopped and started again, with a broker in this process
// sending orders through it: what a restart on a damaged data log must keep.
#include "tests/road/road_broker_fixture.h"
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace mvr::road {

inline constexpr auto kRecoveryPatience = std::chrono::seconds(90);

inline std::string RecoveryOrderId(int n) {
    char id[16];
    std::snprintf(id, sizeof id, "D%05d", n);
    return id;
}

class RoadRecoveryTest : public RoadBrokerTest {
protected:
    void StartPrimaryAndBroker(int login) {
        ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        ASSERT_TRUE(rig_->Exchange()->SaysTimes("RECEIVED 406", login)) << rig_->Story();
        ::setenv("MVR_REGISTRY", rig_->PrimaryRegistryFile().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(RegisterBroker());
    }
    // Sends `count` orders from number `first` on and waits for their reports.
    void SendOrders(int first, int count) {
        const std::size_t reports_before = OrderReports();
        for (int n = first; n < first + count; ++n)
            ASSERT_EQ(broker_->Send(RoadOrderText(RecoveryOrderId(n))), S_OK) << n;
        ASSERT_TRUE(broker_->Reports().Await(reports_before + static_cast<std::size_t>(count),
                                             kRecoveryPatience))
            << rig_->Story();
    }
    std::size_t OrderReports() const {
        std::size_t n = 0;
        for (const auto& r : broker_->Reports().All())
            n += ClientOrderIdOfReport(r.text).empty() ? 0 : 1;
        return n;
    }
    // Stops the primary cleanly and zeroes a page amid its records.
    void StopAndDamagePrimary() {
        broker_.reset();
        ASSERT_EQ(rig_->StopPrimary(), 0) << rig_->Story();
        const auto logs = rig_->DataLogs("primary");
        ASSERT_EQ(logs.size(), 1u);
        ASSERT_NE(ZeroPageAmidRecords(logs.front()), 0u);
    }
};

} // namespace mvr::road
