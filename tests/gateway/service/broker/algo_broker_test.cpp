// The algorithmic broker in process: the broker checks it shares with CBrokerKOV, and the
// pure helpers behind the caller checks and the SU command. (The gateway's own creation of
// an algorithmic client by class id is tested with the service module.)
#include "tests/gateway/service/broker/recording_service.h"

#include "gateway/service/broker/algo_broker.h"
#include "gateway/service/broker/caller_checks.h"
#include "gateway/service/broker/client_list.h"
#include "gateway/service/clients/caller_refusals.h"
#include "interfaces/gateway_errors.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/convert.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace mvr4::server::test {
namespace {

// Returns the description of the thread's current error info as UTF-8. It is empty when none is
// set, as when GetErrorInfo answers S_FALSE.
std::string ErrorDescription() {
    mvr::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.Put()) != S_OK || !info)
        return {};
    mvr::Bstr text;
    info->GetDescription(text.Put());
    return mvr::text::ToUtf8(text.View());
}

class AlgoBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ALGOHOST is listed with the letter A, which is the user id that Register gives the
        // broker created for that host.
        SetText(kServiceKey, u"ValidClients", u"ALGOHOST:A");
        service_ = std::make_shared<RecordingService>(recorder_);
    }

    // Creates the key when missing. UniqueKey closes it on every exit, including the early return
    // of a failed ASSERT.
    static void SetText(const char16_t* key, const char16_t* name, const std::u16string& text) {
        HKEY raw = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &raw, nullptr),
                  ERROR_SUCCESS);
        mvr::registry::UniqueKey owner(raw);
        ASSERT_EQ(mvr::registry::SetStringValue(raw, name, text), ERROR_SUCCESS);
    }

    // Counts only ERROR entries whose text contains the given part.
    std::size_t ErrorEvents(const std::string& part) {
        std::size_t n = 0;
        for (const auto& e : mvr::eventlog::ReadEntries(dir_.EventLog()))
            if (e.type == "ERROR" && e.text.find(part) != std::string::npos)
                ++n;
        return n;
    }

    mvr::test::TempDir dir_{"mvr-algo", mvr::test::TempEnv::RegistryAndEventLog};
    Recorder recorder_;
    std::shared_ptr<RecordingService> service_;
};

TEST_F(AlgoBrokerTest, BrokerChecksApplyToTheAlgorithmicBroker) {
    auto broker = CAlgoBroker::Create(service_, 'A', u"ALGOHOST");
    ULONG id = 0;
    ULONG ref = 0;
    ULONGLONG sent = 0;
    const mvr::Bstr order(u"MB x");
    struct Case {
        ULONG* id;
        ULONG* ref;
        ULONGLONG* sent;
        std::string description;
    };
    // Each case leaves out exactly one output pointer. NewMessage answers E_POINTER and names that
    // parameter in the error description.
    for (const auto& c : std::vector<Case>{
             {nullptr, &ref, &sent, "*S* Incorrect parameter (msgid)."},
             {&id, nullptr, &sent, "*S* Incorrect parameter (refnum)."},
             {&id, &ref, nullptr, "*S* Incorrect parameter (date)."},
         }) {
        EXPECT_EQ(broker->NewMessage(0, order.Get(), 1, c.id, c.ref, c.sent), E_POINTER);
        EXPECT_EQ(ErrorDescription(), c.description);
    }
    SAFEARRAY* sa = nullptr;
    // The last output array pointer is null, so the call is refused and the description names the
    // transmit dates.
    EXPECT_EQ(broker->GetLostMessages(0, 0, 0, &sa, &sa, &sa, nullptr), E_POINTER);
    EXPECT_EQ(ErrorDescription(), "*S* Illegal parameter (transmit dates)");

    // Registered without a sink, its orders fail the client link check.
    SHORT user = 0;
    // Registering with a null sink still succeeds and assigns the letter from ValidClients.
    ASSERT_EQ(broker->Register(nullptr, &user), S_OK);
    EXPECT_EQ(user, 'A');
    // Without a sink to answer through, an order fails with the callback error instead of being
    // sent.
    EXPECT_EQ(broker->NewMessage(0, order.Get(), 1, &id, &ref, &sent), KOV_E_CALLBACK_ERROR);

    // A new run: the object outlived its client book.
    service_->Start();
    // Start begins a new run while this broker still belongs to the old one. Every call is then
    // refused as illegal state, with the description below.
    EXPECT_EQ(broker->NewMessage(0, order.Get(), 1, &id, &ref, &sent), KOV_E_ILLEGAL_STATE);
    EXPECT_EQ(ErrorDescription(), "*S* Function cannot be executed. Service Module is down.");
    EXPECT_EQ(broker->Register(nullptr, &user), KOV_E_ILLEGAL_STATE);
    // Both wordings of the expiry message are logged, each exactly once.
    EXPECT_EQ(ErrorEvents("UserBook or/and Connectivity expired. Module is/going down."), 1u);
    EXPECT_EQ(ErrorEvents("UserBook and/or Connectivity expired. Module is/going down."), 1u);
}

// An accepted list gives a success code with empty text, and a refused one gives a failure with a
// reason. Colons inside a host name and empty entries between semicolons pass. A missing or
// invalid signature character fails, and so do an embedded NUL, a 2048-character list and the
// empty string.
TEST(ClientListTest, RefusesWhatTheClientBookCannotLoad) {
    struct Case {
        std::u16string list;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{
             {u"HOSTA:1;HOSTB:a", true},
             {u"H:O:S:T:1", true},
             {u"A:1;;B:2;", true},
             {u";", true},
             {u"HOST1", false},
             {u"X:", false},
             {u"AB", false},
             {u"HOST:#", false},
             {u"HOST:z", false},
             {std::u16string(u"A:1\0B:2", 7), false},
             {std::u16string(2048, u'a'), false},
             {u"", false},
         }) {
        SCOPED_TRACE(mvr::text::ToUtf8(c.list));
        const ClientListCheck check = CheckClientList(c.list);
        EXPECT_EQ(SUCCEEDED(check.hr), c.accepted);
        EXPECT_EQ(check.text.empty(), c.accepted);
    }
}

// Takes the text before the first underscore. A label without one is returned whole, and a leading
// underscore gives an empty machine.
TEST(MachineOfLabelTest, IsThePartBeforeTheFirstUnderscore) {
    EXPECT_EQ(MachineOfLabel(u"computer_scheduler"), u"computer");
    EXPECT_EQ(MachineOfLabel(u"computer_a_b"), u"computer");
    EXPECT_EQ(MachineOfLabel(u"computer"), u"computer");
    EXPECT_EQ(MachineOfLabel(u"_x"), u"");
}

} // namespace
} // namespace mvr4::server::test
