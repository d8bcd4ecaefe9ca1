// The codec component by class id: framing facts, message building and Format's choice
// of layout.
#include "codec_fixture.h"
#include "components/codec-exchange/message_choice.h"

namespace mvr::xc::testing {
namespace {

// The result for a header whose code the codec does not know. Format gives it too, for a message
// whose type is such a code.
constexpr HRESULT kUnknownCode = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
// The result Format gives for a message that holds no fields at all, as the first Format case
// expects.
constexpr HRESULT kNoType = HRESULT_FROM_WIN32(11);

class Component : public CodecFixture {
protected:
    // Each report as "module/function: description", so a case compares a whole report with one
    // string.
    std::vector<std::string> ReportsAsText() const {
        std::vector<std::string> out;
        for (const auto& r : config_->Reports())
            out.push_back(A(r.module) + "/" + A(r.function) + ": " + A(r.description));
        return out;
    }
};

// Each known code gives its length after the code. An unknown, one-character or empty header gives
// kUnknownCode and length 0, as does a null header. Only a null out pointer is an argument error,
// and the first report comes from GetMessageInfo.
TEST_F(Component, MessageLengthCountsWhatFollowsTheCode) {
    struct L {
        std::u16string_view header;
        HRESULT hr;
        INT length;
    };
    const L cases[] = {
        {u"TB", S_OK, 325},       {u"SR", S_OK, 6},        {u"MB", S_OK, 251},
        {u"CH", S_OK, 175},       {u"MS", S_OK, 51},       {u"UR", kUnknownCode, 0},
        {u"XX", kUnknownCode, 0}, {u"T", kUnknownCode, 0}, {u"", kUnknownCode, 0},
    };
    for (const auto& c : cases) {
        const Bstr header(c.header);
        // Starts at -1, so the expected 0 for an unknown code shows that the out value is written
        // even when the call fails.
        INT length = -1;
        EXPECT_EQ(codec_->GetMessageLength(header.Get(), &length), c.hr) << A(c.header);
        EXPECT_EQ(length, c.length) << A(c.header);
    }
    INT length = -1;
    EXPECT_EQ(codec_->GetMessageLength(nullptr, &length), kUnknownCode);
    EXPECT_EQ(codec_->GetMessageLength(nullptr, nullptr), E_INVALIDARG);
    const auto reports = config_->Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(A(reports[0].description), "Unknown message type.");
    EXPECT_EQ(A(reports[0].function), "GetMessageInfo");
    EXPECT_EQ(reports[0].code, kUnknownCode);
}

// The versioned and unversioned progids both resolve to the codec's class id. Creating the codec
// with codec_ as an outer object is refused with CLASS_E_NOAGGREGATION.
TEST_F(Component, RegisteredByProgIdAndNotAggregable) {
    for (const std::u16string_view progid :
         {u"QSV_Service.CTCI3_Protocol.1", u"QSV_Service.CTCI3_Protocol"}) {
        CLSID clsid = GUID_NULL;
        const std::u16string text(progid);
        EXPECT_EQ(CLSIDFromProgID(text.c_str(), &clsid), S_OK) << A(progid);
        EXPECT_EQ(clsid, classes::kCTCI3_Protocol.clsid);
    }
    ComPtr<IUnknown> inner;
    EXPECT_EQ(CoCreateInstance(classes::kCTCI3_Protocol.clsid, codec_.Get(), CLSCTX_ALL,
                               IUnknown::iid, inner.PutVoid()),
              CLASS_E_NOAGGREGATION);
}

// The header is two characters and is included in the message. A null out pointer to either value
// is refused, while a null message still gets the application type. Formatting a header alone is
// not implemented.
TEST_F(Component, SimpleCalls) {
    INT size = 0;
    VARIANT_BOOL include = VARIANT_FALSE;
    EXPECT_EQ(codec_->GetHeaderInfo(&size, &include), S_OK);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(include, VARIANT_TRUE);
    EXPECT_EQ(codec_->GetHeaderInfo(nullptr, &include), E_INVALIDARG);
    EXPECT_EQ(codec_->GetHeaderInfo(&size, nullptr), E_INVALIDARG);

    MessageType type{};
    EXPECT_EQ(codec_->GetMessageType(nullptr, &type), S_OK);
    EXPECT_EQ(type, APPLICATION_MESSAGE_TYPE);
    Bstr header;
    EXPECT_EQ(codec_->FormatMessageHeader(nullptr, header.Put()), E_NOTIMPL);
    EXPECT_EQ(codec_->Terminate(), S_OK);
}

// A SAFEARRAY of `vt` filled from `values`, released with the test.
template <class T> struct Array {
    // Owned by this object and destroyed with it.
    SAFEARRAY* p;
    Array(VARTYPE vt, const std::vector<T>& values)
        : p(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()))) {
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
            if constexpr (std::is_same_v<T, std::u16string>) {
                // Each string goes in through a Bstr that lives only for this step of the loop.
                Bstr b(values[static_cast<std::size_t>(i)]);
                SafeArrayPutElement(p, &i, b.Get());
            } else {
                T v = values[static_cast<std::size_t>(i)];
                SafeArrayPutElement(p, &i, &v);
            }
        }
    }
    ~Array() { SafeArrayDestroy(p); }
};

// Type 18 becomes both the message's type and its name "18". The creator is the fallback section
// without its first 10 characters, "Protocols\", which leaves the braced id. The fields keep the
// order of the arrays.
TEST_F(Component, CreateMessageBuildsANamedMessage) {
    Array<LONG> ids(VT_I4, {44, 58});
    Array<std::u16string> values(VT_BSTR, {u"12.5", u"note"});
    Consumed message;
    ASSERT_EQ(codec_->CreateMessage(18, CLIENT_SIDE, ids.p, values.p, message.Put()), S_OK);
    MessageType type{};
    message->get_Type(&type);
    EXPECT_EQ(type, 18);
    Bstr name;
    message->get_Name(name.Put());
    EXPECT_EQ(A(name.View()), "18");
    Bstr creator;
    message->get_Creator(creator.Put());
    EXPECT_EQ(A(creator.View()), A(kFallbackSection.substr(10)));
    EXPECT_EQ(FieldsOf(message.Get()), (Fields{{44, "12.5"}, {58, "note"}}));

    // Empty id and value arrays still build a message, which then has no fields.
    Array<LONG> no_ids(VT_I4, {});
    Array<std::u16string> no_values(VT_BSTR, {});
    Consumed empty;
    ASSERT_EQ(codec_->CreateMessage(12, CLIENT_SIDE, no_ids.p, no_values.p, empty.Put()), S_OK);
    EXPECT_TRUE(FieldsOf(empty.Get()).empty());
}

// Each bad case gives no message and two reports: the field helper's report first, then
// CreateMessage's.
TEST_F(Component, CreateMessageRefusesBadInput) {
    Array<LONG> ids(VT_I4, {44});
    // An id that the message refuses, as in the SetField test below.
    Array<LONG> bad_ids(VT_I4, {40000});
    Array<std::u16string> values(VT_BSTR, {u"1"});
    // Ids handed over as strings fail when the bounds are read, with a type mismatch.
    Array<std::u16string> texts_as_ids(VT_BSTR, {u"44"});
    // Shorter than the ids, so fetching the first value fails with DISP_E_BADINDEX.
    Array<std::u16string> short_values(VT_BSTR, {});
    struct C {
        SAFEARRAY* ids;
        SAFEARRAY* values;
        HRESULT hr;
        std::string first_report;
    };
    const C cases[] = {
        {texts_as_ids.p, values.p, DISP_E_TYPEMISMATCH,
         "WDN_Protocol/SetFields: SafeArrayGetUBound error."},
        {nullptr, values.p, E_INVALIDARG, "WDN_Protocol/SetFields: SafeArrayGetUBound error."},
        {ids.p, nullptr, E_INVALIDARG, "WDN_Protocol/SetFields: SafeArrayGetElement error."},
        {ids.p, short_values.p, DISP_E_BADINDEX,
         "WDN_Protocol/SetFields: SafeArrayGetElement error."},
        {bad_ids.p, values.p, E_INVALIDARG,
         "WDN_Protocol/SetField: ISMessage::SetField(40000 error."},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so exactly that case's two reports are compared.
        config_->ClearReports();
        Consumed message;
        EXPECT_EQ(codec_->CreateMessage(18, CLIENT_SIDE, c.ids, c.values, message.Put()), c.hr);
        EXPECT_EQ(message.Get(), nullptr);
        const auto reports = ReportsAsText();
        ASSERT_EQ(reports.size(), 2u) << c.first_report;
        EXPECT_EQ(reports[0], c.first_report);
        EXPECT_EQ(reports[1], "CTCI3_Protocol/CreateMessage: SetFields error.");
    }
    config_->ClearReports();
    // A null out pointer is refused before any field is set, so the only report is CreateMessage's
    // own.
    EXPECT_EQ(codec_->CreateMessage(18, CLIENT_SIDE, ids.p, values.p, nullptr), E_INVALIDARG);
    EXPECT_EQ(ReportsAsText(),
              (std::vector<std::string>{
                  "CTCI3_Protocol/CreateMessage: Null message pointer for output."}));
}

// The accepted field is kept. The refused one leaves no trace in the message and gives one report.
TEST_F(Component, SetFieldReportsARefusedField) {
    Consumed message = Build({});
    const Bstr value(u"x");
    EXPECT_EQ(codec_->SetField(message.Get(), static_cast<FieldID>(58), value.Get()), S_OK);
    EXPECT_EQ(codec_->SetField(message.Get(), static_cast<FieldID>(40000), value.Get()),
              E_INVALIDARG);
    EXPECT_EQ(FieldsOf(message.Get()), (Fields{{58, "x"}}));
    EXPECT_EQ(ReportsAsText(), (std::vector<std::string>{
                                   "CTCI3_Protocol/SetField: ISMessage::SetField(40000) error."}));
}

// "D" is MB while "DX" is unknown, and "Zq" is ME like "Z". For "G", the exec_inst values "S" and
// "q 1" give MC, while "0" or no value gives MD. TJ has a format layout and TB has none.
TEST(FormatChoice, KindFromMsgType) {
    struct K {
        std::u16string_view msg_type;
        std::optional<std::u16string_view> exec_inst;
        ExchangeMessageKind kind;
    };
    const K cases[] = {
        {u"D", {}, EXCHANGE_KIND_MB},       {u"DE", {}, EXCHANGE_KIND_MS},
        {u"DX", {}, UNKNOWN_EXCHANGE_KIND}, {u"F", {}, EXCHANGE_KIND_MC},
        {u"G", u"S", EXCHANGE_KIND_MC},     {u"G", u"q 1", EXCHANGE_KIND_MC},
        {u"G", u"0", EXCHANGE_KIND_MD},     {u"G", {}, EXCHANGE_KIND_MD},
        {u"AE", {}, EXCHANGE_KIND_MI},      {u"AB", {}, UNKNOWN_EXCHANGE_KIND},
        {u"S", {}, EXCHANGE_KIND_MA},       {u"Z", {}, EXCHANGE_KIND_ME},
        {u"Zq", {}, EXCHANGE_KIND_ME},      {u"R", {}, EXCHANGE_KIND_MJ},
        {u"8", {}, UNKNOWN_EXCHANGE_KIND},  {u"", {}, UNKNOWN_EXCHANGE_KIND},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KindOfMsgType(c.msg_type, c.exec_inst), c.kind) << A(c.msg_type);
    EXPECT_EQ(FormatLayoutOf(EXCHANGE_KIND_TJ), LayoutId::TJ);
    EXPECT_EQ(FormatLayoutOf(EXCHANGE_KIND_TB), LayoutId::None);
}

// No text is written for any refused message. An empty message gives kNoType. TB, DX and 8 give
// E_INVALIDARG, and XX is reported by GetMessageInfo as an unknown code.
TEST_F(Component, FormatRefusesMessagesWithoutAWritableKind) {
    struct F {
        Fields fields;
        HRESULT hr;
        std::vector<std::string> reports;
    };
    const F cases[] = {
        {{}, kNoType, {"RUZUV3_Protocol/Format: ISMessage::GetValueByID(MsgType) error."}},
        {{{ZarixMsgType, "TB"}},
         E_INVALIDARG,
         {"CTCI3_Protocol/Format: ISMessage::GetValueByID(RequestNumber or MsgType) error."}},
        {{{ZarixMsgType, "XX"}},
         kUnknownCode,
         {"CTCI3_Protocol/GetMessageInfo: Unknown message type."}},
        {{{35, "DX"}},
         E_INVALIDARG,
         {"CTCI3_Protocol/Format: ISMessage::GetValueByID(RequestNumber or MsgType) error."}},
        {{{35, "8"}},
         E_INVALIDARG,
         {"CTCI3_Protocol/Format: ISMessage::GetValueByID(RequestNumber or MsgType) error."}},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a case's reports stand alone.
        config_->ClearReports();
        Consumed message = Build(c.fields);
        const auto [hr, text] = Format(message.Get());
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(text, "");
        EXPECT_EQ(ReportsAsText(), c.reports);
    }
    Bstr out;
    // A null message or a null out pointer gives E_POINTER rather than E_INVALIDARG.
    EXPECT_EQ(codec_->Format(nullptr, CLIENT_SIDE, out.Put()), E_POINTER);
    // Built with "D", a kind that has a format layout, so only the null out pointer is at fault.
    Consumed message = Build({{35, "D"}});
    EXPECT_EQ(codec_->Format(message.Get(), CLIENT_SIDE, nullptr), E_POINTER);
}

} // namespace
} // namespace mvr::xc::testing
