// Parse by class id: choosing the message, the layouts of this codec, and texts cut
// short anywhere.
#include "codec_fixture.h"
#include "components/codec-exchange/message_choice.h"
#include "interfaces/message_kinds.h"

#include <atomic>
#include <thread>

namespace mvr::xc::testing {
namespace {

using namespace mvr::kinds;

// This is the result expected for every code the codec refuses, and for a null text.
constexpr HRESULT kUnknown = HRESULT_FROM_WIN32(11);

// A text of `length` blanks after `code`, with `marks` written at their positions.
std::u16string KindText(std::string_view code, std::size_t length,
                        std::initializer_list<std::pair<std::size_t, char>> marks = {}) {
    // If length is shorter than the code, resize cuts the code as well; each mark position must be
    // below length, because indexing is not checked.
    std::u16string text = U(code);
    text.resize(length, u' ');
    for (const auto& [at, c] : marks)
        text[at] = static_cast<char16_t>(c);
    return text;
}

// ChooseParse is called without a codec. TF is decided by the marks at 71, 204 and 209: 'R' with
// 'C' at 204 gives AR whatever is at 209, 'R' with 'M' gives AE unless 209 holds 'A', and 'N' or a
// text cut at 100 gives 8. TR is decided by its original's kind at 47–48, and TJ and TP by the
// digits from 22 on.
TEST(ParseChoiceRule, ByCodeAndContent) {
    struct C {
        std::u16string text;
        bool use94;
        MessageType type;
        std::string_view msg_type;
        LayoutId layout;
    };
    const C cases[] = {
        {KindText("TB", 327), false, EXECUTION_REPORT, "8", LayoutId::TB},
        {KindText("TF", 346, {{71, 'R'}, {204, 'C'}, {209, 'C'}}), false, TRADE_CAPTURE_REPORT_ACK,
         "AR", LayoutId::TF_AR},
        {KindText("TF", 346, {{71, 'R'}, {204, 'M'}, {209, 'C'}}), false, TRADE_CAPTURE_REPORT,
         "AE", LayoutId::TF_AE},
        {KindText("TF", 346, {{71, 'R'}, {204, 'M'}}), false, TRADE_CAPTURE_REPORT, "AE",
         LayoutId::TF_AE},
        {KindText("TF", 346, {{71, 'R'}, {204, 'M'}, {209, 'A'}}), false, EXECUTION_REPORT, "8",
         LayoutId::TF_8},
        {KindText("TF", 346, {{71, 'R'}, {204, 'C'}, {209, 'A'}}), false, TRADE_CAPTURE_REPORT_ACK,
         "AR", LayoutId::TF_AR},
        {KindText("TF", 346, {{71, 'N'}, {204, 'M'}, {209, 'C'}}), false, EXECUTION_REPORT, "8",
         LayoutId::TF_8},
        // Cut before its trade fields: an execution report, nothing read past the end.
        {KindText("TF", 100, {{71, 'R'}}), false, EXECUTION_REPORT, "8", LayoutId::TF_8},
        {KindText("TR", 467, {{47, 'M'}, {48, 'D'}}), false, EXECUTION_REPORT, "8", LayoutId::TR},
        {KindText("TR", 467, {{47, 'M'}, {48, 'D'}}), true, EXECUTION_REPORT_CANCEL_REJECT, "9",
         LayoutId::TR},
        {KindText("TR", 467, {{47, 'M'}, {48, 'C'}}), false, EXECUTION_REPORT_CANCEL_REJECT, "9",
         LayoutId::TR},
        {KindText("TR", 467, {{47, 'T'}, {48, 'B'}}), false, EXECUTION_REPORT, "8", LayoutId::TR},
        {KindText("TR", 467, {{47, 'M'}, {48, 'I'}}), false, TRADE_CAPTURE_REPORT_ACK, "AR",
         LayoutId::TR},
        {KindText("TR", 467, {{47, 'M'}, {48, 'E'}}), false, QUOTE_STATUS_REPORT, "AI",
         LayoutId::TR},
        {KindText("TR", 467, {{47, 'M'}, {48, 'B'}}), false, EXECUTION_REPORT, "8", LayoutId::TR},
        {KindText("TR", 47), false, EXECUTION_REPORT, "8", LayoutId::TR},
        {KindText("TJ", 98, {{22, '0'}, {23, '0'}, {24, '0'}}), false, QUOTE_REQUEST, "R",
         LayoutId::TJ},
        {KindText("TJ", 98, {{22, '0'}, {23, '1'}, {24, '0'}}), false, QUOTE_REQUEST_REJECT, "AG",
         LayoutId::TJ},
        {KindText("TP", 98, {{22, '1'}, {23, '0'}, {24, '0'}, {25, '0'}}), false, QUOTE_REQUEST,
         "R", LayoutId::TP},
        {KindText("TP", 98, {{25, '7'}}), false, QUOTE_REQUEST_REJECT, "AG", LayoutId::TP},
        {KindText("TK", 105), false, QUOTE_REQUEST, "R", LayoutId::TK},
        {KindText("TS", 65), false, TPZ_CONFIRM, "DC", LayoutId::TS},
        {KindText("CA", 79), false, ZARIX_MESSAGE_TYPE, "f", LayoutId::CA},
        {KindText("TL", 39), false, ZARIX_MESSAGE_TYPE, "B", LayoutId::TL},
        {KindText("TN", 80), false, NEWS, "B", LayoutId::TN},
        {KindText("SR", 8), false, ZARIX_MESSAGE_TYPE, "", LayoutId::SR},
    };
    // A default ExportFilter is used, so the exported types that ExportingParse turns on do not
    // apply here.
    const ExportFilter exports;
    for (const auto& c : cases) {
        const auto choice = ChooseParse(c.text, exports, c.use94);
        ASSERT_TRUE(choice) << A(c.text.substr(0, 2));
        EXPECT_EQ(choice->type, c.type) << A(c.text.substr(0, 2));
        EXPECT_EQ(A(choice->msg_type), c.msg_type) << A(c.text.substr(0, 2));
        EXPECT_EQ(choice->layout, c.layout) << A(c.text.substr(0, 2));
    }
    // A request kind (MB), unknown two-letter codes, the empty text and a one-character text all
    // give no choice.
    for (const std::u16string_view refused : {u"MB", u"XX", u"UR", u"", u"S"})
        EXPECT_FALSE(ChooseParse(refused, exports, false)) << A(refused);
}

class Parsing : public CodecFixture {};

// "SRCONKOV" splits into the SR code, a three-letter status and a three-letter connection id, and
// the whole text is kept as the original message.
TEST_F(Parsing, ServiceStatus) {
    const std::pair<std::u16string_view, Fields> cases[] = {
        {u"SRCONKOV",
         {{ZarixMsgType, "SR"},
          {ZarixServiceStatus, "CON"},
          {ZarixConID, "KOV"},
          {ZarixOriginalMessage, "SRCONKOV"}}},
        {u"SRDCNTPZ",
         {{ZarixMsgType, "SR"},
          {ZarixServiceStatus, "DCN"},
          {ZarixConID, "TPZ"},
          {ZarixOriginalMessage, "SRDCNTPZ"}}},
    };
    for (const auto& [text, fields] : cases) {
        Consumed message;
        ASSERT_EQ(Parse(text, message), S_OK);
        MessageType type{};
        message->get_Type(&type);
        EXPECT_EQ(type, ZARIX_MESSAGE_TYPE);
        EXPECT_EQ(FieldsOf(message.Get()), fields);
    }
    // A successful parse must not add any report to the configuration double.
    EXPECT_TRUE(config_->Reports().empty());
}

// "CCXATHMBC" splits as CC, venue XATH, then M, B and C for the market, board and session; without
// export settings it stays the exchange's own type.
TEST_F(Parsing, BoardStatusKeptAsTheExchangesOwnMessage) {
    Consumed message;
    ASSERT_EQ(Parse(u"CCXATHMBC", message), S_OK);
    MessageType type{};
    message->get_Type(&type);
    EXPECT_EQ(type, ZARIX_MESSAGE_TYPE);
    EXPECT_EQ(FieldsOf(message.Get()), (Fields{{35, "h"},
                                               {MVRMsgType, "CC"},
                                               {ZarixMsgType, "CC"},
                                               {SecurityExchange, "XATH"},
                                               {BoardId, "B"},
                                               {MarketId, "M"},
                                               {TradSesStatus, "5"},
                                               {TradingSessionID, "C"},
                                               {ZarixOriginalMessage, "CCXATHMBC"}}));
}

// The CC export is turned on and limited to the venue XATH, which is set in the fallback section.
class ExportingParse : public CodecFixture {
    void Configure(ConfigDouble& config) override {
        config.SetNumber(std::u16string(kOwnSection), u"ExportCX", 1);
        config.SetString(std::u16string(kOwnSection), u"ExportedCX", u"CC");
        config.SetString(std::u16string(kFallbackSection), u"ExportedVenues", u"XATH");
    }
};

// Only the listed venue changes the type: XATH gives TRADING_SESSION_STATUS, XOTH stays
// ZARIX_MESSAGE_TYPE, and the msgType is "h" either way.
TEST_F(ExportingParse, ExportedBoardStatusGetsItsApplicationType) {
    const std::pair<std::u16string_view, MessageType> cases[] = {
        {u"CCXATHMBC", TRADING_SESSION_STATUS},
        {u"CCXOTHMBC", ZARIX_MESSAGE_TYPE},
    };
    for (const auto& [text, expected] : cases) {
        Consumed message;
        ASSERT_EQ(Parse(text, message), S_OK);
        MessageType type{};
        message->get_Type(&type);
        EXPECT_EQ(type, expected) << A(text);
        EXPECT_EQ(message.Value(msgType), "h");
    }
}

TEST_F(Parsing, RefusesCodesItDoesNotRead) {
    for (const std::u16string_view text : {u"MB", u"XX", u"", u"S", u"UR"}) {
        // Reports are cleared on each pass, so exactly one report is expected per refused text.
        config_->ClearReports();
        Consumed message;
        EXPECT_EQ(Parse(text, message), kUnknown) << A(text);
        EXPECT_EQ(message.Get(), nullptr);
        const auto reports = config_->Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(A(reports[0].description), "Unknown message type error.");
        EXPECT_EQ(A(reports[0].function), "Parse");
    }
    ISMessage* out = nullptr;
    // A null text is refused like an unknown code, but a null output pointer gives E_POINTER
    // before the text is looked at.
    EXPECT_EQ(codec_->Parse(nullptr, SERVER_SIDE, &out), kUnknown);
    EXPECT_EQ(codec_->Parse(nullptr, SERVER_SIDE, nullptr), E_POINTER);
}

// Every prefix of each fixture is parsed; whenever one yields a message, its original message must
// be exactly the cut text and not the full fixture.
TEST_F(Parsing, EveryCutOfAFixtureIsSafe) {
    for (const std::u16string_view fixture : {u"SRCONKOV", u"CCXATHMBC"}) {
        for (std::size_t length = 0; length <= fixture.size(); ++length) {
            const std::u16string_view text = fixture.substr(0, length);
            Consumed message;
            const HRESULT hr = Parse(text, message);
            EXPECT_EQ(SUCCEEDED(hr), message.Get() != nullptr) << A(text);
            if (message.Get()) {
                EXPECT_EQ(message.Value(ZarixOriginalMessage), A(text));
            }
        }
    }
}

// Four threads parse 50 texts each through one codec, alternating between the two fixtures, so 4 ×
// 50 = 200 is expected.
TEST_F(Parsing, ManyThreadsParseWithOneCodec) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Consumed message;
                // A parse counts only when its message carries its own text, so a result mixed up
                // between threads lowers the count as well as a failure does.
                if (Parse(i % 2 ? u"SRCONKOV" : u"CCXATHMBC", message) == S_OK &&
                    message.Value(ZarixOriginalMessage) == (i % 2 ? "SRCONKOV" : "CCXATHMBC"))
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good, 200);
}

} // namespace
} // namespace mvr::xc::testing
