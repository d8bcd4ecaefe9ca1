#pragma once
// A road run with a broker in this process: the run's rig, and the broker that registers
// through the run's client settings (MVR_REGISTRY, which the test sets once it has them).
// Broker, rig and setting are gone after each test.
#include "tests/road/road_broker.h"
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace mvr::road {

class RoadBrokerTest : public ::testing::Test {
protected:
    static constexpr auto kBrokerPatience = std::chrono::seconds(90);

    void SetUp() override { rig_ = std::make_unique<RoadRig>(RoadOptions{}); }
    void TearDown() override {
        broker_.reset();
        rig_.reset();
        ::unsetenv("MVR_REGISTRY");
    }

    // Registers the broker on `server` (a key of the client settings) and waits until
    // connection 0 takes orders.
    void RegisterBroker(const std::u16string& server = u"primary") {
        std::string failure;
        broker_ = RoadBroker::Register(server, failure);
        ASSERT_TRUE(broker_) << failure << rig_->Story();
        ASSERT_TRUE(broker_->AwaitConnection(kBrokerPatience)) << rig_->Story();
    }

    std::unique_ptr<RoadRig> rig_;
    std::unique_ptr<RoadBroker> broker_;
};

} // namespace mvr::road
