// Parsing and formatting a NewOrderSingle and an ExecutionReport: the FIX codec
// component (created by class id; messages from the message component, ended as their
// consumer does) against QuickFIX's FIX::Message parse (BodyLength and CheckSum
// validated) and toString of the same texts. Prints the ratio of each pair.
#include "bench/codec-fix/quickfix_side.h"
#include "interfaces/classes.h"

#include "bench/common/ratio_report.h"
#include "bench/common/registered_codec.h"

#include <benchmark/benchmark.h>

#include <cstdio>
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

// BodyLength is body.size() because it counts the characters after its own delimiter up to the
// CheckSum field, and the body already ends with its delimiter.
std::string Complete(std::string_view body) {
    std::string text = "8=FIX.4.4|9=" + std::to_string(body.size()) + "|" + std::string(body);
    // '|' becomes SOH before summing, since CheckSum covers the bytes as sent.
    for (char& c : text)
        if (c == '|')
            c = '\x01';
    // Every byte from 8= through the last delimiter is summed, then taken modulo 256 and written
    // as three digits. For example, a sum of 5000 gives 5000 % 256 = 136, so the trailer is
    // 10=136.
    unsigned sum = 0;
    for (const char c : text)
        sum += static_cast<unsigned char>(c);
    // Eight bytes hold 10=, three digits, SOH and the terminating NUL.
    char trailer[8];
    std::snprintf(trailer, sizeof trailer, "10=%03u\x01", sum % 256);
    return text + trailer;
}

// Widens each byte to one UTF-16 unit, which matches these ASCII texts.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Only these two names are found. FixedConfig answers any other name with not found.
constexpr mvr::bench::ConfigValue kConfig[] = {
    {u"Version", u"FIX.4.4"}, {u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}"}};

// Created on first call and shared by every TagWire benchmark. A registration or creation failure
// throws from that first call.
const mvr::bench::RegisteredCodec& TheCodec() {
    static const mvr::bench::RegisteredCodec codec({"libParcel.so", "libTagWire.so"},
                                                   mvr::classes::kFIX_Protocol.clsid, kConfig);
    return codec;
}

void TagWireParse(benchmark::State& state, std::string_view body) {
    IProtocol* codec = TheCodec().Get();
    // Completed and widened once, outside the timing. Each iteration times Parse plus the
    // Terminate and Release of the new message.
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
    // Parsed once, untimed, so the loop times only Format of the same message. Each output string
    // is freed inside the loop.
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
    // Narrow text, as QuickFIX reads it. Each iteration builds, validates and discards a new
    // FIX::Message.
    const std::string text = Complete(body);
    for (auto _ : state)
        if (!fixbench::QuickFixParse(text)) {
            state.SkipWithError("QuickFIX parse failed");
            break;
        }
}

void QuickFixToString(benchmark::State& state, std::string_view body) {
    // Parsed and validated once in the constructor, so only toString and the resulting string are
    // timed.
    const fixbench::QuickFixMessage message(Complete(body));
    for (auto _ : state) {
        std::string out = message.ToString();
        benchmark::DoNotOptimize(out.data());
    }
}

// BENCHMARK_CAPTURE names each run Function/Capture, the form kRatios uses.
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
