#pragma once
// The exchange codec as its users get it, for the benchmarks: Parcel and the codec
// registered into a registry file of this run, one codec created by class id.
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mvr::bench {

using Fields = std::vector<std::pair<FieldID, std::string>>;

class Config : public mvr::ComObject<Config, IConfigAndReport> {
public:
    HRESULT Initialize(BSTR, BSTR) override { return S_OK; }
    HRESULT Terminate() override { return S_OK; }
    HRESULT Report(Severity, LONG, BSTR, BSTR, BSTR, BSTR) override { return S_OK; }
    HRESULT GetConfigString(BSTR, BSTR field, BSTR* value) override {
        const std::u16string_view name = mvr::BstrView(field);
        if (name == u"Parcel")
            *value = mvr::Bstr(u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}").Detach();
        else if (name == u"DefaultValues")
            *value = mvr::Bstr(u"").Detach();
        else
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return S_OK;
    }
    HRESULT GetConfigNumber(BSTR, BSTR, ULONG*) override {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT GetConfigEnumKeys(BSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetConfigEnumValues(BSTR, IUnknown**) override { return E_NOTIMPL; }
};

// Parcel and the codec registered into a registry file of this run, and one codec.
class Codec {
public:
    Codec() {
        char pattern[] = "/tmp/exchange-codec-bench-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("no temporary directory");
        dir_ = pattern;
        setenv("MVR_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        for (const char* name : {"libParcel.so", "libMVR5_Protocol.so"}) {
            void* library = dlopen((bin / name).c_str(), RTLD_NOW);
            auto reg =
                library ? reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllRegisterServer"))
                        : nullptr;
            if (!reg || FAILED(reg()))
                throw std::runtime_error(std::string("cannot register ") + name);
        }
        if (FAILED(CoCreateInstance(mvr::classes::kCTCI3_Protocol.clsid, nullptr, CLSCTX_ALL,
                                    IProtocol::iid, codec_.PutVoid())))
            throw std::runtime_error("cannot create the codec");
        const mvr::Bstr scheduler(u"Bench");
        if (FAILED(codec_->Initialize(config_.Get(), scheduler.Get())))
            throw std::runtime_error("cannot initialise the codec");
    }
    ~Codec() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    IProtocol* Get() const { return codec_.Get(); }

    // A new order message, ended and released by its caller.
    ISMessage* NewOrder(const Fields& fields) const {
        ISMessage* message = nullptr;
        if (FAILED(CoCreateInstance(mvr::classes::kParcel.clsid, nullptr, CLSCTX_ALL,
                                    ISMessage::iid, reinterpret_cast<void**>(&message))))
            return nullptr;
        const mvr::Bstr empty(u"");
        message->Initialize(config_.Get(), empty.Get(), APPLICATION_MESSAGE_TYPE, CLIENT_SIDE,
                            empty.Get(), 0, empty.Get());
        for (const auto& [id, value] : fields) {
            mvr::Variant v(std::u16string(value.begin(), value.end()));
            message->SetField(nullptr, id, STRING_FIELD_TYPE, -1, static_cast<LONG>(value.size()),
                              &v);
        }
        return message;
    }

private:
    std::filesystem::path dir_;
    mvr::ComPtr<Config> config_ = Config::Create();
    mvr::ComPtr<IProtocol> codec_;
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
