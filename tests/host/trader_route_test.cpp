// A client message addressed past the real gateway trader: the scheduler routes it to the
// trader and then, as the same object, to the listener its TargetCompID names. The trader
// must leave it to the listener, which ends it, in direct and queued routing alike.
#include "scheduler_fixture.h"

namespace mvr::host::test {
namespace {

class TraderRoute : public SchedulerFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SchedulerFixture::SetUp();
        if (HasFatalFailure())
            return;
        for (const char* library : {"libTagWire.so", "libMVR5_Trader.so"})
            ASSERT_EQ(CallExport(library, "DllRegisterServer"), S_OK) << library;
        SetNumber(Section(), u"ZeroLatency", GetParam() ? 1 : 0);
        SetNumber(Section(), u"Timeout", 60'000);
        // With one listener, its CompID is the client's own.
        AddListener(u"A_L1", u"CLIENT1");
        SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        ConfigureGatewayTrader(Section(), dir_ / "traderlog");
    }

    // A client's order whose TargetCompID is `target`.
    ISMessage* Order(std::u16string_view label, std::u16string_view target, int seq) {
        ISMessage* message = Message(label, u"CLIENT1", target);
        const std::u16string number = text::FromUtf8(std::to_string(seq));
        for (const auto& [id, value] : {std::pair{MsgSeqNum, std::u16string_view(number)},
                                        std::pair{msgType, std::u16string_view(u"D")}}) {
            Variant v(value);
            EXPECT_EQ(message->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                                        static_cast<LONG>(value.size()), &v),
                      S_OK);
        }
        return message;
    }
};

TEST_P(TraderRoute, AMessageForTheListenerIsEndedByTheListenerAlone) {
    ASSERT_EQ(Start(), S_OK);
    for (int i = 1; i <= 3; ++i)
        Send(Order(text::FromUtf8("past" + std::to_string(i)), u"CLIENT1", i));
    ASSERT_TRUE(WaitForRecord("A_L1 NewMessage past3"));
    EXPECT_EQ(Records("NewMessage past").size(), 3u);
    // The trader refused each for its TargetCompID and goes on.
    EXPECT_TRUE(WaitForEvent("Invalid value in <TargetCompID>.", 3));
    EXPECT_EQ(CountEvents("Trader is in error state."), 0u);
    EXPECT_TRUE(scheduler_->ThreadRunning());
}

INSTANTIATE_TEST_SUITE_P(Modes, TraderRoute, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "Queued"; });

} // namespace
} // namespace mvr::host::test
