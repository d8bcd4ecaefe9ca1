// libFuzzer target for the FIX codec component, loaded by class id as in the tests.
// Each input is taken as 8-bit text (one character per byte) and given to
// GetMessageLength, GetMessageType and Parse; a text Parse accepts is formatted and
// parsed again, and must come back with the same fields (header fields moved to the
// front, fields the codec does not write left out). Any other outcome than a clean
// result or a refusal aborts.
#include "components/codec-fix/fix_data_fields.h"
#include "config_double.h"
#include "interfaces/classes.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"
#include "tests/support/temp_dir.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using mvr::fix::testing::ConfigDouble;
using Fields = std::vector<std::pair<LONG, std::u16string>>;

constexpr LONG kMaxValidTagId = 6002;

bool IsHeaderTag(LONG tag) {
    constexpr LONG kHeader[] = {34,  43,  49,  50,  52,  56,  57,  90,  91,  97,  115, 116,
                                122, 128, 129, 142, 143, 144, 145, 212, 213, 347, 369, 370};
    return std::find(std::begin(kHeader), std::end(kHeader), tag) != std::end(kHeader);
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fix_codec_fuzz: %s\n", what);
    std::abort();
}

struct Harness {
    mvr::test::TempDir dir{"fix-codec-fuzz", mvr::test::TempEnv::RegistryAndEventLog};
    mvr::ComPtr<ConfigDouble> config = ConfigDouble::Create();
    mvr::ComPtr<IProtocol> codec;

    Harness() {
        const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        for (const char* name : {"libParcel.so", "libTagWire.so"}) {
            void* library = dlopen((bin / name).c_str(), RTLD_NOW);
            auto reg =
                library ? reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllRegisterServer"))
                        : nullptr;
            if (!reg || FAILED(reg()))
                Fail("cannot register a component");
        }
        config->SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        config->SetString(u"Protocols\\{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}", u"Version",
                          u"FIX.4.4");
        if (FAILED(CoCreateInstance(mvr::classes::kFIX_Protocol.clsid, nullptr, CLSCTX_ALL,
                                    IProtocol::iid, codec.PutVoid())))
            Fail("cannot create the codec");
        const mvr::Bstr scheduler(u"Fuzz");
        if (FAILED(codec->Initialize(config.Get(), scheduler.Get())))
            Fail("cannot initialise the codec");
    }
};

Harness& TheHarness() {
    static Harness harness;
    return harness;
}

Fields FieldsOf(ISMessage* message) {
    Fields out;
    LONG count = 0;
    if (message->get_Count(&count) != S_OK)
        Fail("Count failed");
    for (LONG pos = 0; pos < count; ++pos) {
        FieldID id{};
        mvr::Variant value;
        if (message->GetValueByPosition(pos, &id, &value) == S_OK)
            out.emplace_back(id, std::u16string(mvr::BstrView(value.bstrVal)));
    }
    return out;
}

// A length field's value as the length of the data field after it; -1 when it is
// no plain decimal number.
long Declared(const std::u16string& value) {
    if (value.empty() || value.size() > 9)
        return -1;
    long n = 0;
    for (const char16_t c : value) {
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c - u'0');
    }
    return n;
}

// Format leaves out a data field that lands right after its length field when that
// length is not its own (fields in between moved to the header or left out).
Fields WithoutMismeasuredData(const Fields& part) {
    Fields out;
    for (const auto& field : part) {
        const int length_tag = mvr::fix::LengthTagOf(field.first);
        if (length_tag != 0 && !out.empty() && out.back().first == length_tag &&
            Declared(out.back().second) != static_cast<long>(field.second.size()))
            continue;
        out.push_back(field);
    }
    return out;
}

// What Format then Parse gives back for a parsed message's fields: MsgType first,
// header fields next, then the rest.
Fields Reordered(const Fields& parsed) {
    Fields header{parsed.front()};
    Fields body;
    for (std::size_t i = 1; i < parsed.size(); ++i) {
        const auto& field = parsed[i];
        if (field.first >= kMaxValidTagId)
            continue;
        (IsHeaderTag(field.first) ? header : body).push_back(field);
    }
    Fields out = WithoutMismeasuredData(header);
    body = WithoutMismeasuredData(body);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void Release(ISMessage* message) {
    message->Terminate();
    message->Release();
}

void CheckRoundTrip(IProtocol* codec, ISMessage* message) {
    const Fields fields = FieldsOf(message);
    mvr::Bstr formatted;
    const HRESULT hr = codec->Format(message, CLIENT_SIDE, formatted.Put());
    if (hr == E_INVALIDARG)
        return; // more than the work areas hold: refused, not cut
    if (hr != S_OK)
        Fail("Format failed on a parsed message");
    ISMessage* again = nullptr;
    if (codec->Parse(formatted.Get(), SERVER_SIDE, &again) != S_OK)
        Fail("Parse refused what Format wrote");
    const bool same = FieldsOf(again) == Reordered(fields);
    Release(again);
    if (!same)
        Fail("fields changed on the way through Format and Parse");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& harness = TheHarness();
    IProtocol* codec = harness.codec.Get();
    std::u16string text(data, data + size);
    const mvr::Bstr bstr(text);

    INT length = -1;
    if (codec->GetMessageLength(bstr.Get(), &length) == S_OK && (length < 4 || 17 + length > 32767))
        Fail("GetMessageLength out of bounds");
    MessageType kind{};
    codec->GetMessageType(bstr.Get(), &kind);

    ISMessage* message = nullptr;
    const HRESULT hr = codec->Parse(bstr.Get(), SERVER_SIDE, &message);
    if (SUCCEEDED(hr) != (message != nullptr))
        Fail("Parse result and message disagree");
    if (message) {
        CheckRoundTrip(codec, message);
        Release(message);
    }
    harness.config->ClearReports();
    return 0;
}
