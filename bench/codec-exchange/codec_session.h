#pragma once
// The exchange codec as its users get it, for the benchmarks: Parcel and the codec
// registered into a registry file of this run, one codec created by class id.
#include "bench/common/registered_codec.h"
#include "interfaces/classes.h"
#include "interfaces/field_id.h"

#include <string>
#include <utility>
#include <vector>

namespace mvr::bench {

using Fields = std::vector<std::pair<FieldID, std::string>>;

constexpr ConfigValue kConfig[] = {{u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}"},
                                   {u"DefaultValues", u""}};

// Parcel and the exchange codec registered, and one codec.
class Codec : public RegisteredCodec {
public:
    Codec()
        : RegisteredCodec({"libParcel.so", "libMVR5_Protocol.so"},
                          mvr::classes::kCTCI3_Protocol.clsid, kConfig) {}

    // A new order message, ended and released by its caller.
    ISMessage* NewOrder(const Fields& fields) const {
        ISMessage* message = nullptr;
        if (FAILED(CoCreateInstance(mvr::classes::kParcel.clsid, nullptr, CLSCTX_ALL,
                                    ISMessage::iid, reinterpret_cast<void**>(&message))))
            return nullptr;
        const mvr::Bstr empty(u"");
        message->Initialize(Config(), empty.Get(), APPLICATION_MESSAGE_TYPE, CLIENT_SIDE,
                            empty.Get(), 0, empty.Get());
        for (const auto& [id, value] : fields) {
            mvr::Variant v(std::u16string(value.begin(), value.end()));
            message->SetField(nullptr, id, STRING_FIELD_TYPE, -1, static_cast<LONG>(value.size()),
                              &v);
        }
        return message;
    }
};

inline const Codec& TheCodec() {
    static const Codec codec;
    return codec;
}

inline void End(ISMessage* message) {
    message->Terminate();
    message->Release();
}

} // namespace mvr::bench
