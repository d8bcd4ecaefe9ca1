// Format reads messages of the message component through their copy-free view and any
// other message object through ISMessage: both ways give the same bytes, the same
// result and the same report for every message.
#include "codec_fixture.h"

#include "interfaces/message_kinds.h"
#include "interfaces/message_view.h"

#include <gmock/gmock.h>

namespace mvr::fix::testing {
namespace {

using namespace std::literals;

// A message object of another maker: it offers ISMessage only, passing every call on
// to a real message.
class PublicOnly : public ComObject<PublicOnly, ISMessage> {
public:
    explicit PublicOnly(ISMessage* inner) : inner_(inner) {}

    HRESULT Initialize(IConfigAndReport* c, BSTR s, MessageType t, MessageSide side, BSTR n,
                       LONG count, BSTR creator) override {
        return inner_->Initialize(c, s, t, side, n, count, creator);
    }
    HRESULT Terminate() override { return inner_->Terminate(); }
    HRESULT SetField(BSTR n, FieldID id, FieldType t, LONG pos, LONG len, VARIANT* v) override {
        return inner_->SetField(n, id, t, pos, len, v);
    }
    HRESULT ClearFieldByID(FieldID id) override { return inner_->ClearFieldByID(id); }
    HRESULT ClearFieldByName(BSTR n) override { return inner_->ClearFieldByName(n); }
    HRESULT ClearFieldByPosition(LONG pos) override { return inner_->ClearFieldByPosition(pos); }
    HRESULT GetFieldByName(BSTR n, FieldID* id, FieldType* t, LONG* pos, LONG* len,
                           VARIANT* v) override {
        return inner_->GetFieldByName(n, id, t, pos, len, v);
    }
    HRESULT GetFieldByID(FieldID id, BSTR* n, FieldType* t, LONG* pos, LONG* len,
                         VARIANT* v) override {
        return inner_->GetFieldByID(id, n, t, pos, len, v);
    }
    HRESULT GetFieldByPosition(LONG pos, FieldID* id, BSTR* n, FieldType* t, LONG* len,
                               VARIANT* v) override {
        return inner_->GetFieldByPosition(pos, id, n, t, len, v);
    }
    HRESULT GetValueByName(BSTR n, FieldID* id, VARIANT* v) override {
        return inner_->GetValueByName(n, id, v);
    }
    HRESULT GetValueByID(FieldID id, VARIANT* v) override { return inner_->GetValueByID(id, v); }
    HRESULT GetValueByPosition(LONG pos, FieldID* id, VARIANT* v) override {
        return inner_->GetValueByPosition(pos, id, v);
    }
    HRESULT get_Creator(BSTR* p) override { return inner_->get_Creator(p); }
    HRESULT get_Side(MessageSide* p) override { return inner_->get_Side(p); }
    HRESULT get_Type(MessageType* p) override { return inner_->get_Type(p); }
    HRESULT get_Name(BSTR* p) override { return inner_->get_Name(p); }
    HRESULT get_Count(LONG* p) override { return inner_->get_Count(p); }
    HRESULT get_Item(LONG n, VARIANT* p) override { return inner_->get_Item(n, p); }
    HRESULT get__NewEnum(IUnknown** p) override { return inner_->get__NewEnum(p); }

private:
    ISMessage* inner_; // the message outlives this object
};

struct ViewCase {
    const char* name;
    MessageType type;
    Fields fields;
    std::vector<int> cleared; // field ids cleared after building
};

std::vector<ViewCase> ViewCases() {
    return {
        {"NewOrderSingle",
         kinds::ORDER_SINGLE,
         {{35, "D"},
          {34, "10442"},
          {49, "BROKER01"},
          {52, "20261213-13:45:01.123"},
          {56, "GATEWAY"},
          {1, "ACC-778812"},
          {11, "ORD-000000123456"},
          {38, "1500"},
          {44, "12.345"},
          {54, "1"},
          {55, "ALPHA"},
          {453, "1"},
          {448, "MEMBER01"},
          {58, "first order of the day"}},
         {}},
        {"ClearedFieldsAmongHeaderAndBody",
         kinds::EXECUTION_REPORT,
         {{49, "GW"}, {17, "E1"}, {56, "B"}, {58, "gone"}, {37, "O1"}, {34, "9"}},
         {56, 58}},
        {"EveryFieldCleared", kinds::EXECUTION_REPORT, {{17, "E1"}, {58, "t"}}, {17, 58}},
        {"NoFields", HEARTBEAT_MESSAGE_TYPE, {}, {}},
        {"EmptyValues", HEARTBEAT_MESSAGE_TYPE, {{112, ""}, {49, ""}, {58, "x"}, {1, ""}}, {}},
        {"EmptyMsgTypeField", APPLICATION_MESSAGE_TYPE, {{35, ""}, {58, "t"}}, {}},
        {"ClearedMsgTypeFallsBackToTheKind", kinds::ORDER_SINGLE, {{35, "G"}, {58, "t"}}, {35}},
        {"ApplicationWithoutMsgType", APPLICATION_MESSAGE_TYPE, {{58, "t"}}, {}},
        {"ValuesCutAtNul", kinds::NEWS, {{58, "ab\0cd"s}, {35, "B\0x"s}, {148, "\0"s}}, {}},
        {"IdsFromMaxValidTagIdOnAndNonAscii",
         kinds::EXECUTION_REPORT,
         {{6001, "in"}, {6002, "out"}, {10001, "x"}, {58, "\xe9t\xe9"}},
         {}},
        {"LongValues",
         kinds::NEWS,
         {{49, std::string(300, 'h')}, {58, std::string(5000, 'b')}, {148, std::string(257, 'c')}},
         {}},
        {"HeaderAreaRefused", kinds::NEWS, {{58, "x"}, {49, std::string(2600, 'h')}}, {}},
        {"BodyAreaRefused", kinds::NEWS, {{58, std::string(12800, 'b')}}, {}},
        {"MsgTypeRefused", kinds::NEWS, {{35, std::string(508, 'M')}}, {}},
    };
}

class FormatViewTest : public CodecFixture, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(FormatViewTest, ViewAndPublicInterfaceGiveTheSameBytes) {
    const ViewCase& c = GetParam();
    Consumed message = Build(c.type, c.fields);
    for (const int id : c.cleared)
        ASSERT_EQ(message->ClearFieldByID(static_cast<FieldID>(id)), S_OK);
    ComPtr<ISMessageView> view;
    ASSERT_EQ(ComPtr<ISMessage>(message.Get()).As(view), S_OK);
    view.Reset();

    const ComPtr<PublicOnly> foreign = PublicOnly::Create(message.Get());
    ComPtr<ISMessageView> hidden;
    ASSERT_EQ(foreign->QueryInterface(ISMessageView::iid, hidden.PutVoid()), E_NOINTERFACE);

    Bstr through_view, through_public;
    const HRESULT view_hr = codec_->Format(message.Get(), CLIENT_SIDE, through_view.Put());
    const auto view_reports = config_->Descriptions();
    const HRESULT public_hr = codec_->Format(foreign.Get(), CLIENT_SIDE, through_public.Put());
    const auto all_reports = config_->Descriptions();

    EXPECT_EQ(view_hr, public_hr);
    EXPECT_EQ(through_view.IsNull(), through_public.IsNull());
    EXPECT_EQ(through_view.View(), through_public.View());
    // Whatever the first call reported, the second reported the same.
    ASSERT_EQ(all_reports.size(), 2 * view_reports.size());
    for (std::size_t i = 0; i < view_reports.size(); ++i)
        EXPECT_EQ(all_reports[view_reports.size() + i], view_reports[i]);
}

INSTANTIATE_TEST_SUITE_P(Messages, FormatViewTest, ::testing::ValuesIn(ViewCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mvr::fix::testing
