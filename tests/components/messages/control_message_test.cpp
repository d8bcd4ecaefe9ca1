// The INIT/TERM wrapper the traders hand their host, over a real message: its fields are
// the message's, no consumer can end or rebuild it, and its owner alone frees it.
#include "components/messages/control_message.h"
#include "tests/components/messages/parcel_fixture.h"

#include "interfaces/field_id.h"
#include "platform/com/enumvariant.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace mvr::parcel::testing {
namespace {

class ControlMessageTest : public ParcelFixture {
protected:
    // An INIT to "L1", ended and wrapped as the traders do.
    std::unique_ptr<ControlMessage> MakeControl() {
        ComPtr<ISMessage> inner = NewMessage();
        EXPECT_EQ(inner->Initialize(nullptr, Bstr(u"S1").Get(), INIT_MESSAGE_TYPE, SERVER_SIDE,
                                    Bstr(u"Init/Term").Get(), 2, Bstr(u"trader").Get()),
                  S_OK);
        Variant target(u"L1");
        EXPECT_EQ(inner->SetField(nullptr, TargetCompID, STRING_FIELD_TYPE,
                                  ISMessage::kAppendPosition, 2, &target),
                  S_OK);
        inner->Terminate();
        return std::make_unique<ControlMessage>(std::move(inner));
    }
    static std::u16string ControlTarget(ISMessage* message) {
        Variant value;
        if (message->GetValueByID(TargetCompID, &value) != S_OK || value.vt != VT_BSTR)
            return u"<none>";
        return std::u16string(BstrView(value.bstrVal));
    }
};

TEST_F(ControlMessageTest, ReadsAsTheMessageItWrapsAndAnswersOnlyItsInterfaces) {
    auto control = MakeControl();
    EXPECT_EQ(ControlTarget(control.get()), u"L1");
    MessageType type{};
    ASSERT_EQ(control->get_Type(&type), S_OK);
    EXPECT_EQ(type, INIT_MESSAGE_TYPE);
    void* same = nullptr;
    ASSERT_EQ(control->QueryInterface(ISMessage::iid, &same), S_OK);
    EXPECT_EQ(same, static_cast<ISMessage*>(control.get()));
    control->Release();
    void* other = &other;
    EXPECT_EQ(control->QueryInterface(IEnumVARIANT::iid, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(control->QueryInterface(ISMessage::iid, nullptr), E_POINTER);
}

TEST_F(ControlMessageTest, ConsumersNeitherEndNorRebuildIt) {
    auto control = MakeControl();
    for (int handed = 0; handed < 3; ++handed) {
        // What the host does with a message it cannot route.
        EXPECT_EQ(control->Terminate(), S_OK);
        EXPECT_EQ(control->Release(), 1u);
    }
    EXPECT_EQ(control->Initialize(nullptr, Bstr(u"S2").Get(), TERM_MESSAGE_TYPE, CLIENT_SIDE,
                                  Bstr(u"x").Get(), 1, Bstr(u"y").Get()),
              E_ACCESSDENIED);
    EXPECT_EQ(ControlTarget(control.get()), u"L1");
    // The owner's delete frees the wrapped message: nothing of the component stays alive.
    control.reset();
    EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(ControlMessageTest, ReleasesFromManyThreadsNeverGoBelowTheOwnersReference) {
    auto control = MakeControl();
    constexpr int kThreads = 4, kEach = 2000;
    for (int i = 0; i < kThreads * kEach / 2; ++i)
        control->AddRef();
    std::vector<std::thread> releasers;
    for (int t = 0; t < kThreads; ++t)
        releasers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                control->Release();
        });
    for (auto& releaser : releasers)
        releaser.join();
    EXPECT_EQ(control->Release(), 1u);
    EXPECT_EQ(control->AddRef(), 2u);
}

} // namespace
} // namespace mvr::parcel::testing
