#pragma once
// Loads the exchange codec the way its users do: libParcel.so and libMVR5_Protocol.so
// registered into this test's own registry file, the codec created by class id and
// initialised with a config-and-log double. Messages are real Parcel objects.
#include "components/codec-exchange/message_fields.h"
#include "interfaces/classes.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"
#include "tests/components/codec-fix/codec_fixture.h"
#include "tests/components/codec-fix/config_double.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvr::xc::testing {

using mvr::fix::testing::ConfigDouble;

inline constexpr std::u16string_view kScheduler = u"Orders";
inline constexpr std::u16string_view kOwnSection = u"Schedulers\\Orders\\Protocols\\MVR5 Protocol";
inline constexpr std::u16string_view kFallbackSection =
    u"Protocols\\{F39BB396-2B27-411E-BFE2-32B49F2C3D56}";
inline constexpr std::u16string_view kParcelClsid = u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}";

inline std::u16string U(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}
inline std::string A(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text)
        out.push_back(static_cast<char>(c));
    return out;
}

// Every slot of the fields as "id=value", "cleared" for a cleared one.
inline std::vector<std::string> Slots(const MessageFields& fields) {
    std::vector<std::string> out;
    for (LONG pos = 0; pos < fields.Count(); ++pos) {
        FieldID id{};
        std::u16string value;
        const HRESULT hr = fields.At(pos, id, value);
        out.push_back(hr == S_OK ? std::to_string(id) + "=" + A(value) : "cleared");
    }
    return out;
}

using mvr::fix::testing::Fields;
using mvr::fix::testing::FieldsOf;
using mvr::fix::testing::Library;

// A message its holder consumes: ended and released when it goes.
class Consumed : public mvr::fix::testing::Consumed {
public:
    MessageFields Fields() const { return MessageFields(Get()); }

    // The value of a field, "<absent>" when there is none.
    std::string Value(FieldID id) const {
        std::u16string value;
        return MessageFields(Get()).Get(id, value) == S_OK ? A(value) : "<absent>";
    }
};

// Real message objects in a test's own registry.
class MessageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("xcodec", mvr::test::TempEnv::RegistryAndEventLog);
        dir_ = temp_->Path();
        ASSERT_EQ(parcel_.Register(), S_OK);
        config_ = ConfigDouble::Create();
    }

    void TearDown() override {
        // Every message a test was given has been consumed by now.
        EXPECT_EQ(parcel_.CanUnloadNow(), S_OK);
        temp_.reset();
    }

    // An initialised message holding `fields`.
    Consumed Build(const Fields& fields, MessageType type = APPLICATION_MESSAGE_TYPE) {
        Consumed message;
        EXPECT_EQ(CoCreateInstance(classes::kParcel.clsid, nullptr, CLSCTX_ALL, ISMessage::iid,
                                   reinterpret_cast<void**>(message.Put())),
                  S_OK);
        const Bstr empty(u"");
        EXPECT_EQ(message->Initialize(config_.Get(), empty.Get(), type, CLIENT_SIDE, empty.Get(), 0,
                                      empty.Get()),
                  S_OK);
        for (const auto& [id, value] : fields)
            EXPECT_EQ(message.Fields().Set(static_cast<FieldID>(id), U(value)), S_OK);
        return message;
    }

    std::optional<mvr::test::TempDir> temp_;
    std::filesystem::path dir_;
    Library parcel_{"libParcel.so"};
    ComPtr<ConfigDouble> config_;
};

// The codec component, created by class id and initialised.
class CodecFixture : public MessageFixture {
protected:
    void SetUp() override {
        MessageFixture::SetUp();
        ASSERT_EQ(codec_library_.Register(), S_OK);
        config_->SetString(u"", u"Parcel", std::u16string(kParcelClsid));
        config_->SetString(std::u16string(kOwnSection), u"DefaultValues", u"");
        Configure(*config_);
        codec_ = NewCodec();
        ASSERT_TRUE(codec_);
        ASSERT_EQ(Initialize(codec_.Get()), S_OK);
    }

    void TearDown() override {
        codec_.Reset();
        EXPECT_EQ(codec_library_.CanUnloadNow(), S_OK);
        MessageFixture::TearDown();
    }

    // Settings beyond the defaults, before the codec is initialised.
    virtual void Configure(ConfigDouble&) {}

    HRESULT Initialize(IProtocol* codec) {
        const Bstr scheduler(kScheduler);
        return codec->Initialize(config_.Get(), scheduler.Get());
    }

    static ComPtr<IProtocol> NewCodec() {
        ComPtr<IProtocol> codec;
        EXPECT_EQ(CoCreateInstance(classes::kCTCI3_Protocol.clsid, nullptr, CLSCTX_ALL,
                                   IProtocol::iid, codec.PutVoid()),
                  S_OK);
        return codec;
    }

    HRESULT Parse(std::u16string_view text, Consumed& out) {
        const Bstr bstr(text);
        return codec_->Parse(bstr.Get(), SERVER_SIDE, out.Put());
    }

    std::pair<HRESULT, std::string> Format(ISMessage* message) {
        Bstr text;
        const HRESULT hr = codec_->Format(message, CLIENT_SIDE, text.Put());
        return {hr, A(text.View())};
    }

    // The texts reported so far, oldest first.
    std::vector<std::string> Reported() const {
        std::vector<std::string> out;
        for (const auto& d : config_->Descriptions())
            out.push_back(A(d));
        return out;
    }

    Library codec_library_{"libMVR5_Protocol.so"};
    ComPtr<IProtocol> codec_;
};

} // namespace mvr::xc::testing
