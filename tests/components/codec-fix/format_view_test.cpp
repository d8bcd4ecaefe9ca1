// Format reads messages of the message component through their copy-free view and any
// other message object through ISMessage: both ways give the same bytes, the same
// result and the same report for every message.
#include "codec_fixture.h"

#include "components/messages/forwarding_message.h"
#include "interfaces/message_kinds.h"
#include "interfaces/message_view.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace mvr::fix::testing {
namespace {

using namespace std::literals;

// A message object of another maker: it offers ISMessage only, passing every call on
// to a real message.
class PublicOnly : public ComObject<PublicOnly, ForwardingMessage<PublicOnly>> {
public:
    // Holds a raw pointer and takes no reference, so the wrapped message must stay alive as long
    // as this object.
    explicit PublicOnly(ISMessage* inner) : inner_(inner) {}
    ISMessage& Inner() { return *inner_; }

private:
    ISMessage* inner_; // the message outlives this object
};

struct ViewCase {
    const char* name;
    MessageType type;
    Fields fields;
    // Clearing after Build leaves gaps among the slots, which both read paths must skip in the
    // same way.
    std::vector<int> cleared; // field ids cleared after building
};

// The last three cases overflow the MsgType, header or body area at the same sizes as the limit
// tests, so both paths must also fail alike. ValuesCutAtNul puts NUL inside values, and
// IdsFromMaxValidTagIdOnAndNonAscii mixes dropped ids with a non-ASCII value.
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
    // Confirms that the built message offers the view, so the first Format call can take the
    // copy-free path.
    ComPtr<ISMessageView> view;
    ASSERT_EQ(ComPtr<ISMessage>(message.Get()).As(view), S_OK);
    // Only the check above needs the view; Format asks for it on its own.
    view.Reset();

    const ComPtr<PublicOnly> foreign = PublicOnly::Create(message.Get());
    ComPtr<ISMessageView> hidden;
    // The wrapper must hide the view so that the second Format call has to fall back to ISMessage
    // reads.
    ASSERT_EQ(foreign->QueryInterface(ISMessageView::iid, hidden.PutVoid()), E_NOINTERFACE);

    Bstr through_view, through_public;
    const HRESULT view_hr = codec_->Format(message.Get(), CLIENT_SIDE, through_view.Put());
    // Reports build up across calls: this snapshot holds the first call's reports, and the later
    // one holds both calls'.
    const auto view_reports = config_->Descriptions();
    const HRESULT public_hr = codec_->Format(foreign.Get(), CLIENT_SIDE, through_public.Put());
    const auto all_reports = config_->Descriptions();

    EXPECT_EQ(view_hr, public_hr);
    EXPECT_EQ(through_view.IsNull(), through_public.IsNull());
    // Equal results, both texts null or both set, and the same characters.
    EXPECT_EQ(through_view.View(), through_public.View());
    // Whatever the first call reported, the second reported the same.
    ASSERT_EQ(all_reports.size(), 2 * view_reports.size());
    for (std::size_t i = 0; i < view_reports.size(); ++i)
        EXPECT_EQ(all_reports[view_reports.size() + i], view_reports[i]);
}

INSTANTIATE_TEST_SUITE_P(Messages, FormatViewTest, ::testing::ValuesIn(ViewCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Which read of a message fails.
enum class Fault { Type, MsgType, Count, Field };

// A message whose reads fail where told, offering the view or only ISMessage. Its
// fields are 58 and 55; the read of position 1 is the one that fails for Fault::Field.
class Faulty : public ComObject<Faulty, ISMessage, ISMessageView> {
public:
    // with_view decides whether QueryInterface offers ISMessageView, so one message can be read
    // either way.
    Faulty(Fault fault, MessageType type, bool with_view)
        : fault_(fault), type_(type), with_view_(with_view) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Hides the view even though the class derives from it, which makes Format take the
        // ISMessage path.
        if (!with_view_ && riid == ISMessageView::iid) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return ComObject::QueryInterface(riid, ppv);
    }

    // ISMessage: the reads Format makes, through new strings.
    HRESULT get_Type(MessageType* p) override {
        // get_Type and get_Count fail only for their own Fault and otherwise report the fixed kind
        // and count.
        return Read(Fault::Type, [&] { *p = type_; });
    }
    HRESULT get_Count(LONG* p) override {
        return Read(Fault::Count, [&] { *p = kCount; });
    }
    HRESULT GetValueByID(FieldID id, VARIANT* v) override {
        // Under Fault::MsgType every lookup by id fails, not only 35, so both read paths meet the
        // failure at the same point.
        if (fault_ == Fault::MsgType)
            return kFailure;
        const auto* field = ById(id);
        // S_FALSE for absent ids: with fields 58 and 55 only, a request for MsgType finds nothing
        // and Format falls back to the kind.
        if (!field)
            return S_FALSE;
        v->vt = VT_BSTR;
        // Detach gives the new string to the VARIANT, so the caller owns and frees it.
        v->bstrVal = Bstr(field->second).Detach();
        return S_OK;
    }
    HRESULT GetValueByPosition(LONG pos, FieldID* id, VARIANT* v) override {
        // Position 1 is field 55; there is no bounds check, so pos must lie in [0, kCount).
        if (fault_ == Fault::Field && pos == 1)
            return kFailure;
        *id = kFields[pos].first;
        v->vt = VT_BSTR;
        v->bstrVal = Bstr(kFields[pos].second).Detach();
        return S_OK;
    }

    // ISMessageView: the same reads in place.
    HRESULT Count(LONG* p) override { return get_Count(p); }
    HRESULT GetFieldView(LONG pos, FieldID* id, const OLECHAR** text, LONG* len) override {
        if (fault_ == Fault::Field && pos == 1)
            return kFailure;
        *id = kFields[pos].first;
        *text = kFields[pos].second.data();
        *len = static_cast<LONG>(kFields[pos].second.size());
        return S_OK;
    }
    HRESULT GetFieldViews(LONG first, LONG capacity, MessageFieldView* views,
                          LONG* count) override {
        // n is capped by what is left; e.g. first 0, capacity 2 gives n 2, and the range covers
        // position 1, so Fault::Field fails it, while capacity 1 gives n 1 and succeeds.
        const LONG n = std::min(capacity, kCount - first);
        if (fault_ == Fault::Field && first <= 1 && first + n > 1)
            return kFailure;
        for (LONG i = 0; i < n; ++i)
            GetFieldView(first + i, &views[i].id, &views[i].text, &views[i].length);
        *count = n;
        return S_OK;
    }
    HRESULT GetValueViewByID(FieldID id, const OLECHAR** text, LONG* len) override {
        // Mirrors GetValueByID so a MsgType fault fails the same way on the view path.
        if (fault_ == Fault::MsgType)
            return kFailure;
        const auto* field = ById(id);
        if (!field)
            return S_FALSE;
        *text = field->second.data();
        *len = static_cast<LONG>(field->second.size());
        return S_OK;
    }

    // Not read by Format.
    HRESULT Initialize(IConfigAndReport*, BSTR, MessageType, MessageSide, BSTR, LONG,
                       BSTR) override {
        // The remaining methods are outside Format's reads; E_NOTIMPL would show up if Format ever
        // called one.
        return E_NOTIMPL;
    }
    HRESULT Terminate() override { return E_NOTIMPL; }
    HRESULT AppendFieldViews(const MessageFieldView*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT AppendNamedFieldViews(const NamedFieldView*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT SetField(BSTR, FieldID, FieldType, LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT ClearFieldByID(FieldID) override { return E_NOTIMPL; }
    HRESULT ClearFieldByName(BSTR) override { return E_NOTIMPL; }
    HRESULT ClearFieldByPosition(LONG) override { return E_NOTIMPL; }
    HRESULT GetFieldByName(BSTR, FieldID*, FieldType*, LONG*, LONG*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetFieldByID(FieldID, BSTR*, FieldType*, LONG*, LONG*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetFieldByPosition(LONG, FieldID*, BSTR*, FieldType*, LONG*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetValueByName(BSTR, FieldID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT get_Creator(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Side(MessageSide*) override { return E_NOTIMPL; }
    HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Item(LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT get__NewEnum(IUnknown**) override { return E_NOTIMPL; }

    // The tests check that this exact code comes back from Format and appears in the report.
    static constexpr HRESULT kFailure = static_cast<HRESULT>(0x80040155); // any failure code

private:
    static constexpr LONG kCount = 2;
    static inline const std::pair<FieldID, std::u16string> kFields[kCount] = {
        {static_cast<FieldID>(58), u"text"}, {static_cast<FieldID>(55), u"ALPHA"}};

    // Shared shape of the simple reads: fail with kFailure on the chosen fault, otherwise fill and
    // succeed.
    template <class Fill> HRESULT Read(Fault fault, Fill fill) {
        if (fault_ == fault)
            return kFailure;
        fill();
        return S_OK;
    }
    // Linear search over the two fixed fields; null means the id is absent.
    static const std::pair<FieldID, std::u16string>* ById(FieldID id) {
        for (const auto& field : kFields)
            if (field.first == id)
                return &field;
        return nullptr;
    }

    Fault fault_;
    MessageType type_;
    bool with_view_;
};

struct FaultCase {
    const char* name;
    Fault fault;
    MessageType type;
    // With no report, Format succeeds and writes the message from the kind's MsgType and the two
    // fields.
    const char16_t* report; // null: no report, the text is written
};

class FormatFaultTest : public CodecFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FormatFaultTest, AFailedReadIsReportedTheSameWhicheverWayTheMessageIsRead) {
    const FaultCase& c = GetParam();
    for (const bool with_view : {true, false}) {
        SCOPED_TRACE(with_view ? "through the view" : "through ISMessage");
        // Reports build up across calls, so each pass clears them to see only its own.
        config_->ClearReports();
        const auto message = Faulty::Create(c.fault, c.type, with_view);
        Bstr text;
        const HRESULT hr =
            codec_->Format(static_cast<ISMessage*>(message.Get()), CLIENT_SIDE, text.Put());
        const auto reports = config_->Reports();
        if (!c.report) {
            EXPECT_EQ(hr, S_OK);
            // 58 and 55 are body fields and keep their slot order after the kind's 35=D.
            EXPECT_EQ(Readable(text.View()), Readable(Message("35=D|58=text|55=ALPHA|")));
            EXPECT_TRUE(reports.empty());
            continue;
        }
        // Format passes the read's failure code through unchanged and writes no text.
        EXPECT_EQ(hr, Faulty::kFailure);
        EXPECT_TRUE(text.IsNull());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].description, c.report);
        EXPECT_EQ(reports[0].code, Faulty::kFailure);
        EXPECT_EQ(reports[0].function, u"Format");
        // The report names Format as the function and FIX_Protocol as the module, whichever path
        // was taken.
        EXPECT_EQ(reports[0].module, u"FIX_Protocol");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FormatFaultTest,
    ::testing::Values(
        FaultCase{"Type", Fault::Type, kinds::ORDER_SINGLE, u"ISMessage::get_Type() error."},
        FaultCase{"MsgTypeOfAnApplicationMessage", Fault::MsgType, APPLICATION_MESSAGE_TYPE,
                  u"ISMessage::GetValueByID(MsgType) error."},
        // Any other kind falls back to its own MsgType without a report.
        FaultCase{"MsgTypeOfAnOrder", Fault::MsgType, kinds::ORDER_SINGLE, nullptr},
        FaultCase{"Count", Fault::Count, kinds::ORDER_SINGLE, u"Cannot get the count of fields."},
        FaultCase{"Field", Fault::Field, kinds::ORDER_SINGLE,
                  u"ISMessage::GetValueByPosition() error."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mvr::fix::testing
