// The framing facts a listener asks for: header size, message length and kind.
#include "codec_fixture.h"

#include "interfaces/message_kinds.h"
#include "platform/com/errorinfo.h"

#include <gmock/gmock.h>

#include <optional>
#include <ostream>

namespace mvr::fix::testing {
namespace {

class FramingTest : public CodecFixture {};

TEST_F(FramingTest, HeaderIsSeventeenCharactersAndPartOfTheText) {
    INT size = 0;
    VARIANT_BOOL included = VARIANT_FALSE;
    ASSERT_EQ(codec_->GetHeaderInfo(&size, &included), S_OK);
    EXPECT_EQ(size, 17);
    EXPECT_EQ(included, VARIANT_TRUE);
    EXPECT_EQ(codec_->GetHeaderInfo(nullptr, &included), E_INVALIDARG);
    Bstr header;
    EXPECT_EQ(codec_->FormatMessageHeader(nullptr, header.Put()), E_NOTIMPL);
}

struct LengthCase {
    const char* header;
    std::optional<int> length; // empty: refused
};

// Names the case in test output.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << '"' << c.header << '"';
}

class MessageLengthTest : public FramingTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(MessageLengthTest, CountsWhatFollowsTheHeader) {
    const Bstr header(Wire(GetParam().header));
    INT length = -7;
    const HRESULT hr = codec_->GetMessageLength(header.Get(), &length);
    if (GetParam().length) {
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(length, *GetParam().length);
    } else {
        EXPECT_EQ(hr, E_INVALIDARG);
        EXPECT_EQ(length, -7);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MessageLengthTest,
    ::testing::Values(LengthCase{"8=FIX.4.4|9=5|35=0|", 5 + 1 + 3},
                      LengthCase{"8=FIX.4.4|9=1234|", 1241}, LengthCase{"8=FIX.4.4|9=12345", 12353},
                      LengthCase{"8=FIX.4.4|9=32742", 32750},
                      LengthCase{"8=FIX.4.4|9=32743", std::nullopt}, // longer than Parse takes
                      LengthCase{"8=FIX.4.4|9=99999", std::nullopt},
                      LengthCase{"8=FIX.4.4|9=12a4|", std::nullopt},
                      LengthCase{"8=FIX.4.4|9=-123|", std::nullopt},
                      LengthCase{"8=FIX.4.4|9= 123|", std::nullopt},
                      LengthCase{"8=FIX.4.4|9=|35=0|", std::nullopt},
                      LengthCase{"8=FIXT.1.1|9=123|", std::nullopt},
                      LengthCase{"8=FIX.4.4|9=12", std::nullopt}, // ends inside the digits
                      LengthCase{"", std::nullopt}));

TEST_F(FramingTest, MessageLengthNeedsBothPointers) {
    INT length = 0;
    const Bstr header(Wire("8=FIX.4.4|9=1234|"));
    EXPECT_EQ(codec_->GetMessageLength(nullptr, &length), E_INVALIDARG);
    EXPECT_EQ(codec_->GetMessageLength(header.Get(), nullptr), E_INVALIDARG);
}

struct KindCase {
    const char* text;
    std::optional<MessageType> kind;
};

// Names the case in test output.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class MessageTypeTest : public FramingTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(MessageTypeTest, ReadsTheKindFromTheFirstFields) {
    const Bstr text(Wire(GetParam().text));
    MessageType kind = MessageType{-1};
    const HRESULT hr = codec_->GetMessageType(text.Get(), &kind);
    if (GetParam().kind) {
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(kind, *GetParam().kind);
    } else {
        EXPECT_EQ(hr, E_INVALIDARG);
    }
    EXPECT_TRUE(config_->Reports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MessageTypeTest,
    ::testing::Values(KindCase{"35=D|", kinds::ORDER_SINGLE},
                      KindCase{"8=FIX.4.4|9=5|35=0|10=163|", HEARTBEAT_MESSAGE_TYPE},
                      KindCase{"9=5|35=AE|", kinds::TRADE_CAPTURE_REPORT},
                      KindCase{"8=FIX.4.4|35=8|", kinds::EXECUTION_REPORT},
                      KindCase{"35=SCHED_INIT|", INIT_MESSAGE_TYPE},
                      KindCase{"35=SCHED_TERM|", TERM_MESSAGE_TYPE},
                      KindCase{"35=SCHED_OTHER|", UNKNOWN_MESSAGE_TYPE},
                      KindCase{"35=U|", UNKNOWN_MESSAGE_TYPE},
                      KindCase{"8=FIX.4.2|9=5|35=0|", std::nullopt},
                      KindCase{"8=FIX.4.4|9=5|49=A|35=0|", std::nullopt},
                      KindCase{"35=D", std::nullopt}, KindCase{"", std::nullopt}));

TEST_F(FramingTest, MessageTypeRefusesOverlongValuesAndTexts) {
    MessageType kind{};
    const Bstr long_value(Wire("35=" + std::string(512, 'X') + "|"));
    EXPECT_EQ(codec_->GetMessageType(long_value.Get(), &kind), E_INVALIDARG);
    const Bstr longest_value(Wire("35=" + std::string(511, 'X') + "|"));
    EXPECT_EQ(codec_->GetMessageType(longest_value.Get(), &kind), S_OK);
    const Bstr long_text(Wire("35=D|58=" + std::string(32767, 'x') + "|"));
    EXPECT_EQ(codec_->GetMessageType(long_text.Get(), &kind), E_INVALIDARG);
    EXPECT_EQ(codec_->GetMessageType(nullptr, &kind), E_INVALIDARG);
}

TEST_F(FramingTest, SupportsErrorInfoForItsInterfaceOnly) {
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(codec_.As(support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IProtocol::iid), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISMessage::iid), S_FALSE);
}

} // namespace
} // namespace mvr::fix::testing
