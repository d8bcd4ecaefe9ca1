#pragma once
// Loads the FIX codec the way its users do: libParcel.so and libTagWire.so registered
// into this test's own registry file, the codec created by class id and initialised
// with a config-and-log double. Texts in the tests write SOH as '|'.
#include "config_double.h"
#include "interfaces/classes.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvr::fix::testing {

inline constexpr std::u16string_view kScheduler = u"Orders";
inline constexpr std::u16string_view kOwnSection = u"Schedulers\\Orders\\Protocols\\FIX Protocol";
inline constexpr std::u16string_view kFallbackSection =
    u"Protocols\\{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}";

// '|' stands for SOH.
inline std::u16string Wire(std::string_view text) {
    std::u16string out;
    for (const char c : text)
        out.push_back(c == '|' ? u'\x01' : static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

inline std::string Readable(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text)
        out.push_back(c == u'\x01' ? '|' : static_cast<char>(c));
    return out;
}

inline unsigned CheckSumOf(std::u16string_view text) {
    unsigned sum = 0;
    for (const char16_t c : text)
        sum += c;
    return sum % 256;
}

inline std::string ThreeDigits(unsigned n) {
    std::string s = std::to_string(n);
    return std::string(3 - s.size(), '0') + s;
}

// `text` followed by its correct CheckSum field.
inline std::u16string WithCheckSum(std::string_view text) {
    const std::u16string wire = Wire(text);
    return wire + Wire("10=" + ThreeDigits(CheckSumOf(wire)) + "|");
}

// A whole message around `body` (from field 35 on): BeginString, the right BodyLength
// and the right CheckSum.
inline std::u16string Message(std::string_view body, std::string_view version = "FIX.4.4") {
    return WithCheckSum("8=" + std::string(version) + "|9=" + std::to_string(body.size()) + "|" +
                        std::string(body));
}

using Fields = std::vector<std::pair<int, std::string>>;

// The live fields of a message, in slot order.
inline Fields FieldsOf(ISMessage* message) {
    Fields out;
    LONG count = 0;
    EXPECT_EQ(message->get_Count(&count), S_OK);
    for (LONG pos = 0; pos < count; ++pos) {
        FieldID id{};
        Variant value;
        if (message->GetValueByPosition(pos, &id, &value) == S_OK)
            out.emplace_back(id, Readable(BstrView(value.bstrVal)));
    }
    return out;
}

// A message that its holder consumes: ended and released when it goes.
class Consumed {
public:
    Consumed() = default;
    explicit Consumed(ISMessage* p) : p_(p) {}
    Consumed(Consumed&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Consumed& operator=(Consumed&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Consumed() {
        if (p_) {
            p_->Terminate();
            p_->Release();
        }
    }
    ISMessage* Get() const { return p_; }
    ISMessage* operator->() const { return p_; }
    ISMessage** Put() { return &p_; }

private:
    ISMessage* p_ = nullptr;
};

class Library {
public:
    explicit Library(const char* name) {
        const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
        handle_ = dlopen(path.c_str(), RTLD_NOW);
        EXPECT_NE(handle_, nullptr) << dlerror();
    }
    ~Library() {
        if (handle_)
            dlclose(handle_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template <class Fn> Fn Entry(const char* name) const {
        return handle_ ? reinterpret_cast<Fn>(dlsym(handle_, name)) : nullptr;
    }
    HRESULT Register() const {
        auto fn = Entry<DllRegisterServerFn>("DllRegisterServer");
        return fn ? fn() : E_FAIL;
    }
    HRESULT CanUnloadNow() const {
        auto fn = Entry<DllCanUnloadNowFn>("DllCanUnloadNow");
        return fn ? fn() : E_FAIL;
    }

private:
    void* handle_ = nullptr;
};

class CodecFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace("fixcodec", test::TempEnv::RegistryAndEventLog);
        ASSERT_EQ(parcel_.Register(), S_OK);
        ASSERT_EQ(codec_library_.Register(), S_OK);

        config_ = ConfigDouble::Create();
        config_->SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        config_->SetString(std::u16string(kOwnSection), u"Version", u"FIX.4.4");
        Configure(*config_);
        codec_ = NewCodec();
        ASSERT_TRUE(codec_);
        const Bstr scheduler(kScheduler);
        ASSERT_EQ(codec_->Initialize(config_.Get(), scheduler.Get()), S_OK);
    }

    void TearDown() override {
        codec_.Reset();
        // Every message a test was given has been consumed by now, and every one the
        // codec gave up on was ended by it: nothing of the message component is left.
        EXPECT_EQ(parcel_.CanUnloadNow(), S_OK);
        EXPECT_EQ(codec_library_.CanUnloadNow(), S_OK);
        ::unsetenv("MVR_EVENT_LOG");
        dir_.reset();
    }

    // Settings beyond the defaults, before the codec is initialised.
    virtual void Configure(ConfigDouble&) {}

    static ComPtr<IProtocol> NewCodec() {
        ComPtr<IProtocol> codec;
        EXPECT_EQ(CoCreateInstance(classes::kFIX_Protocol.clsid, nullptr, CLSCTX_ALL,
                                   IProtocol::iid, codec.PutVoid()),
                  S_OK);
        return codec;
    }

    HRESULT Parse(std::u16string_view text, Consumed& out) {
        const Bstr bstr(text);
        return codec_->Parse(bstr.Get(), SERVER_SIDE, out.Put());
    }

    // A message built from fields, with one reference owned by the result.
    Consumed Build(MessageType type, const Fields& fields) {
        Consumed message;
        EXPECT_EQ(CoCreateInstance(classes::kParcel.clsid, nullptr, CLSCTX_ALL, ISMessage::iid,
                                   reinterpret_cast<void**>(message.Put())),
                  S_OK);
        const Bstr empty(u"");
        EXPECT_EQ(message->Initialize(config_.Get(), empty.Get(), type, CLIENT_SIDE, empty.Get(), 0,
                                      empty.Get()),
                  S_OK);
        for (const auto& [id, value] : fields) {
            Variant v(Wire(value));
            EXPECT_EQ(
                message->SetField(nullptr, static_cast<FieldID>(id), STRING_FIELD_TYPE, -1, 0, &v),
                S_OK);
        }
        return message;
    }

    std::pair<HRESULT, std::string> Format(ISMessage* message) {
        Bstr text;
        const HRESULT hr = codec_->Format(message, CLIENT_SIDE, text.Put());
        return {hr, Readable(text.View())};
    }

    std::optional<test::TempDir> dir_;
    Library parcel_{"libParcel.so"};
    Library codec_library_{"libTagWire.so"};
    ComPtr<ConfigDouble> config_;
    ComPtr<IProtocol> codec_;
};

} // namespace mvr::fix::testing
