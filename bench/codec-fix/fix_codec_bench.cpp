// Parsing and formatting a NewOrderSingle and an ExecutionReport: the FIX codec
// component (created by class id; messages from the message component, ended as their
// consumer does) against QuickFIX's FIX::Message parse (BodyLength and CheckSum
// validated) and toString of the same texts. Prints the ratio of each pair.
#include "bench/codec-fix/quickfix_side.h"
#include "interfaces/classes.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"

#include "bench/common/ratio_report.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace {

// FIX texts with '|' for SOH, BodyLength and CheckSum filled in by Complete.
constexpr std::string_view kOrderBody =
    "35=D|34=10442|49=BROKER01|52=20261213-13:45:01.123|56=GATEWAY|1=ACC-778812|"
    "11=ORD-000000123456|21=1|38=1500|40=2|44=12.345|54=1|55=ALPHA|59=0|"
    "60=20261213-13:45:01.100|207=XATH|453=1|448=MEMBER01|447=D|452=1|528=A|"
    "58=first order of the day|";
constexpr std::string_view kReportBody =
    "35=8|34=20881|49=GATEWAY|52=20261213-13:45:01.450|56=BROKER01|6=12.345|"
    "11=ORD-000000123456|14=500|17=EXE-0000991|31=12.345|32=500|37=MVR-000000881|38=1500|"
    "39=1|40=2|44=12.345|54=1|55=ALPHA|60=20261213-13:45:01.440|150=F|151=1000|"
    "198=2147483911|207=XATH|58=partially filled|";

std::string Complete(std::string_view body) {
    std::string text = "8=FIX.4.4|9=" + std::to_string(body.size()) + "|" + std::string(body);
    for (char& c : text)
        if (c == '|')
            c = '\x01';
    unsigned sum = 0;
    for (const char c : text)
        sum += static_cast<unsigned char>(c);
    char trailer[8];
    std::snprintf(trailer, sizeof trailer, "10=%03u\x01", sum % 256);
    return text + trailer;
}

std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Config-and-log for the codec: the few values it reads, and no reports expected.
class Config : public mvr::ComObject<Config, IConfigAndReport> {
public:
    HRESULT Initialize(BSTR, BSTR) override { return S_OK; }
    HRESULT Terminate() override { return S_OK; }
    HRESULT Report(Severity, LONG, BSTR, BSTR, BSTR, BSTR) override {
        ++reports;
        return S_OK;
    }
    HRESULT GetConfigString(BSTR, BSTR field, BSTR* value) override {
        const std::u16string_view name = mvr::BstrView(field);
        if (name == u"Version")
            *value = mvr::Bstr(u"FIX.4.4").Detach();
        else if (name == u"Parcel")
            *value = mvr::Bstr(u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}").Detach();
        else
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return S_OK;
    }
    HRESULT GetConfigNumber(BSTR, BSTR, ULONG*) override {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT GetConfigEnumKeys(BSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetConfigEnumValues(BSTR, IUnknown**) override { return E_NOTIMPL; }
    int reports = 0;
};

// The two components registered into a registry file of this run, and one codec.
class Codec {
public:
    Codec() {
        char pattern[] = "/tmp/fix-codec-bench-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("no temporary directory");
        dir_ = pattern;
        setenv("MVR_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        for (const char* name : {"libParcel.so", "libTagWire.so"}) {
            void* library = dlopen((bin / name).c_str(), RTLD_NOW);
            auto reg =
                library ? reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllRegisterServer"))
                        : nullptr;
            if (!reg || FAILED(reg()))
                throw std::runtime_error(std::string("cannot register ") + name);
        }
        if (FAILED(CoCreateInstance(mvr::classes::kFIX_Protocol.clsid, nullptr, CLSCTX_ALL,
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

private:
    std::filesystem::path dir_;
    mvr::ComPtr<Config> config_ = Config::Create();
    mvr::ComPtr<IProtocol> codec_;
};

const Codec& TheCodec() {
    static const Codec codec;
    return codec;
}

void TagWireParse(benchmark::State& state, std::string_view body) {
    IProtocol* codec = TheCodec().Get();
    const mvr::Bstr text(Widen(Complete(body)));
    for (auto _ : state) {
        ISMessage* message = nullptr;
        if (codec->Parse(text.Get(), SERVER_SIDE, &message) != S_OK) {
            state.SkipWithError("Parse failed");
            break;
        }
        message->Terminate();
        message->Release();
    }
}

void TagWireFormat(benchmark::State& state, std::string_view body) {
    IProtocol* codec = TheCodec().Get();
    const mvr::Bstr text(Widen(Complete(body)));
    ISMessage* message = nullptr;
    if (codec->Parse(text.Get(), SERVER_SIDE, &message) != S_OK) {
        state.SkipWithError("Parse failed");
        return;
    }
    for (auto _ : state) {
        BSTR out = nullptr;
        if (codec->Format(message, CLIENT_SIDE, &out) != S_OK) {
            state.SkipWithError("Format failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        SysFreeString(out);
    }
    message->Terminate();
    message->Release();
}

void QuickFixParse(benchmark::State& state, std::string_view body) {
    const std::string text = Complete(body);
    for (auto _ : state)
        if (!fixbench::QuickFixParse(text)) {
            state.SkipWithError("QuickFIX parse failed");
            break;
        }
}

void QuickFixToString(benchmark::State& state, std::string_view body) {
    const fixbench::QuickFixMessage message(Complete(body));
    for (auto _ : state) {
        std::string out = message.ToString();
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK_CAPTURE(TagWireParse, NewOrderSingle, kOrderBody);
BENCHMARK_CAPTURE(QuickFixParse, NewOrderSingle, kOrderBody);
BENCHMARK_CAPTURE(TagWireParse, ExecutionReport, kReportBody);
BENCHMARK_CAPTURE(QuickFixParse, ExecutionReport, kReportBody);
BENCHMARK_CAPTURE(TagWireFormat, NewOrderSingle, kOrderBody);
BENCHMARK_CAPTURE(QuickFixToString, NewOrderSingle, kOrderBody);
BENCHMARK_CAPTURE(TagWireFormat, ExecutionReport, kReportBody);
BENCHMARK_CAPTURE(QuickFixToString, ExecutionReport, kReportBody);

// Remembers the time per iteration of every run to print the ratios at the end.
constexpr mvr::bench::RatioPair kRatios[] = {
    {"TagWireParse/NewOrderSingle", "QuickFixParse/NewOrderSingle"},
    {"TagWireParse/ExecutionReport", "QuickFixParse/ExecutionReport"},
    {"TagWireFormat/NewOrderSingle", "QuickFixToString/NewOrderSingle"},
    {"TagWireFormat/ExecutionReport", "QuickFixToString/ExecutionReport"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
