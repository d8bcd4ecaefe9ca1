#pragma once
// A codec component as its users get it, for the benchmarks: the message component and
// the codec registered into a registry file of this run, one codec created by class id
// and initialised with a configuration of fixed values.
#include "interfaces/config_and_report.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mvr::bench {

struct ConfigValue {
    std::u16string_view name;
    std::u16string_view value;
};

// The configuration values a codec reads, from a table; any other is not found. Reports
// are counted, as a benchmark expects none.
class FixedConfig : public mvr::ComObject<FixedConfig, IConfigAndReport> {
public:
    explicit FixedConfig(std::span<const ConfigValue> values) : values_(values) {}

    HRESULT Initialize(BSTR, BSTR) override { return S_OK; }
    HRESULT Terminate() override { return S_OK; }
    HRESULT Report(Severity, LONG, BSTR, BSTR, BSTR, BSTR) override {
        ++reports;
        return S_OK;
    }
    HRESULT GetConfigString(BSTR, BSTR field, BSTR* value) override {
        const std::u16string_view name = mvr::BstrView(field);
        for (const ConfigValue& entry : values_) {
            if (entry.name == name) {
                *value = mvr::Bstr(entry.value).Detach();
                return S_OK;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT GetConfigNumber(BSTR, BSTR, ULONG*) override {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT GetConfigEnumKeys(BSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetConfigEnumValues(BSTR, IUnknown**) override { return E_NOTIMPL; }

    int reports = 0;

private:
    std::span<const ConfigValue> values_;
};

// The libraries (next to the benchmark) registered into a registry file of this run, and
// one codec of `clsid` initialised with `values`.
class RegisteredCodec {
public:
    RegisteredCodec(std::initializer_list<const char*> libraries, const CLSID& clsid,
                    std::span<const ConfigValue> values)
        : config_(FixedConfig::Create(values)) {
        char pattern[] = "/tmp/codec-bench-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("no temporary directory");
        dir_ = pattern;
        setenv("MVR_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        for (const char* name : libraries) {
            void* library = dlopen((bin / name).c_str(), RTLD_NOW);
            auto reg =
                library ? reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllRegisterServer"))
                        : nullptr;
            if (!reg || FAILED(reg()))
                throw std::runtime_error(std::string("cannot register ") + name);
        }
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IProtocol::iid, codec_.PutVoid())))
            throw std::runtime_error("cannot create the codec");
        const mvr::Bstr scheduler(u"Bench");
        if (FAILED(codec_->Initialize(config_.Get(), scheduler.Get())))
            throw std::runtime_error("cannot initialise the codec");
    }
    RegisteredCodec(const RegisteredCodec&) = delete;
    RegisteredCodec& operator=(const RegisteredCodec&) = delete;
    ~RegisteredCodec() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    IProtocol* Get() const { return codec_.Get(); }
    IConfigAndReport* Config() const { return config_.Get(); }

private:
    std::filesystem::path dir_;
    mvr::ComPtr<FixedConfig> config_;
    mvr::ComPtr<IProtocol> codec_;
};

} // namespace mvr::bench
