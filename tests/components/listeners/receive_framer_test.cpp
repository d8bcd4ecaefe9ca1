// The framer against a codec that reports any length: lengths that cannot fit the buffer
// or leave nothing to read are refused before a byte is written past the header and the
// one byte after it, which every message has and which shows the codec a length field
// that runs past the header.
#include "components/listeners/receive_framer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace mvr::listeners {
namespace {

// Only GetMessageLength is asked; it answers `length`, or fails.
class LengthCodec final : public ComObject<LengthCodec, IProtocol> {
public:
    explicit LengthCodec(INT length, HRESULT result = S_OK) : length_(length), result_(result) {}
    HRESULT GetMessageLength(BSTR, INT* out) override {
        *out = length_;
        return result_;
    }
    HRESULT Initialize(IConfigAndReport*, BSTR) override { return E_NOTIMPL; }
    HRESULT Terminate() override { return E_NOTIMPL; }
    HRESULT GetMessageType(BSTR, MessageType*) override { return E_NOTIMPL; }
    HRESULT GetHeaderInfo(INT*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT FormatMessageHeader(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT Parse(BSTR, MessageSide, ISMessage**) override { return E_NOTIMPL; }
    HRESULT Format(ISMessage*, MessageSide, BSTR*) override { return E_NOTIMPL; }
    HRESULT CreateMessage(INT, MessageSide, SAFEARRAY*, SAFEARRAY*, ISMessage**) override {
        return E_NOTIMPL;
    }
    HRESULT SetFields(ISMessage*, SAFEARRAY*, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT SetField(ISMessage*, FieldID, BSTR) override { return E_NOTIMPL; }

private:
    INT length_;
    HRESULT result_;
};

// Feeds a 10-byte header and the byte after it; what the framer makes of the codec's answer.
ReceiveFramer::Result AfterHeader(ReceiveFramer& framer, IProtocol& codec, char next = 'h') {
    auto window = framer.Window();
    EXPECT_EQ(window.size(), 11u);
    std::memset(window.data(), 'h', window.size());
    window[10] = next;
    return framer.Advance(11, codec);
}

TEST(ReceiveFramer, RefusesLengthsItCannotHold) {
    const struct {
        INT length;
        bool included;
        HRESULT codec_result;
        ReceiveFramer::Step step;
        HRESULT hr;
    } cases[] = {
        {5, true, S_OK, ReceiveFramer::Step::more, S_OK},
        {kBufferSize - 10, true, S_OK, ReceiveFramer::Step::more, S_OK},
        {kBufferSize - 9, true, S_OK, ReceiveFramer::Step::error, E_FAIL},
        {0x7FFFFFFF, true, S_OK, ReceiveFramer::Step::error, E_FAIL},
        {-3, true, S_OK, ReceiveFramer::Step::error, E_FAIL},
        // Without the header in the text, the length counts it.
        {10, false, S_OK, ReceiveFramer::Step::error, E_FAIL},
        // One byte after the header: the byte read with it is the whole body.
        {11, false, S_OK, ReceiveFramer::Step::message, S_OK},
        {12, false, S_OK, ReceiveFramer::Step::more, S_OK},
        {1, true, S_OK, ReceiveFramer::Step::message, S_OK},
        {kBufferSize + 1, false, S_OK, ReceiveFramer::Step::error, E_FAIL},
        {5, true, E_INVALIDARG, ReceiveFramer::Step::error, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        ReceiveFramer framer;
        framer.Configure(10, c.included);
        const auto codec = LengthCodec::Create(c.length, c.codec_result);
        const auto result = AfterHeader(framer, *codec.Get());
        EXPECT_EQ(result.step, c.step) << c.length;
        EXPECT_EQ(result.hr, c.hr) << c.length;
        if (result.step == ReceiveFramer::Step::more) {
            EXPECT_LE(framer.ReadBytes() + framer.ToRead(), kBufferSize) << c.length;
        }
    }
}

TEST(ReceiveFramer, ZeroBytesOnlyMarkAReadInProgress) {
    ReceiveFramer framer;
    framer.Configure(10, true);
    const auto codec = LengthCodec::Create(5);
    EXPECT_EQ(framer.Advance(0, *codec.Get()).step, ReceiveFramer::Step::more);
    EXPECT_TRUE(framer.InProgress());
    EXPECT_TRUE(framer.HeaderPhase());
    EXPECT_EQ(framer.ToRead(), 11);
    EXPECT_EQ(framer.ReadBytes(), 0);
}

TEST(ReceiveFramer, TheBodyFollowsTheHeaderInPieces) {
    ReceiveFramer framer;
    framer.Configure(10, false);
    const auto codec = LengthCodec::Create(14); // the whole message, header counted
    ASSERT_EQ(AfterHeader(framer, *codec.Get(), 'a').step, ReceiveFramer::Step::more);
    ASSERT_EQ(framer.Window().size(), 3u);
    std::memcpy(framer.Window().data(), "bc", 2);
    ASSERT_EQ(framer.Advance(2, *codec.Get()).step, ReceiveFramer::Step::more);
    std::memcpy(framer.Window().data(), "d", 1);
    ASSERT_EQ(framer.Advance(1, *codec.Get()).step, ReceiveFramer::Step::message);
    EXPECT_EQ(framer.Text(), "abcd");
}

} // namespace
} // namespace mvr::listeners
