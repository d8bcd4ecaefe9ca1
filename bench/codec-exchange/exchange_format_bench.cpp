// Formatting a NewOrderSingle into the exchange's 253-character MB text: the exchange
// codec component (created by class id; the order a Parcel message) against one
// snprintf that writes the same 253 characters, the floor. Prints the ratio of each.
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"

#include "bench/codec-exchange/codec_session.h"
#include "bench/common/ratio_report.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using mvr::bench::End;
using mvr::bench::Fields;
using mvr::bench::TheCodec;

// The order, with its parties as the exchange's own fields.
const Fields kOrder{
    {msgType, "D"},
    {ClOrdID, "ORD-0001"},
    {Side, "1"},
    {SecurityID, "ALPHA"},
    {Currency, "EUR"},
    {Price, "12.5"},
    {OrderQty, "1500"},
    {OrdType, "7"},
    {TimeInForce, "0"},
    {Account, "ACC1"},
    {Text, "first order"},
    {ZarixMemberId, "M001"},
    {ZarixTraderID, "TRD01"},
    {ZarixClientId, "12345"},
    {ZarixClientIdQualifier, "N"},
    {LiquidityProvision, "1"},
};

// The same order with its parties and liquidity flag in FIX groups, which the codec
// turns into those fields (and appends to the message) while it formats.
const Fields kOrderWithGroups{
    {msgType, "D"},
    {ClOrdID, "ORD-0001"},
    {Side, "1"},
    {SecurityID, "ALPHA"},
    {Currency, "EUR"},
    {Price, "12.5"},
    {OrderQty, "1500"},
    {OrdType, "7"},
    {TimeInForce, "0"},
    {Account, "ACC1"},
    {Text, "first order"},
    {NoPartyIDs, "3"},
    {PartyID, "M001"},
    {PartyIDSource, "D"},
    {PartyRole, "1"},
    {PartyID, "TRD01"},
    {PartyIDSource, "D"},
    {PartyRole, "36"},
    {PartyID, "12345"},
    {PartyIDSource, "P"},
    {PartyRole, "3"},
    {PartyRoleQualifier, "24"},
    {NoOrderAttributes, "1"},
    {OrderAttributeType, "2"},
    {OrderAttributeValue, "Y"},
};

// The floor: the whole text in one snprintf from values already in exchange form.
int WriteFloor(char* out, std::size_t size) {
    return std::snprintf(out, size,
                         "%-2s%-4s%-1s%-4s%-5s%06d%-4s%-1s%-1s%-1s%-12s%-1s%-1s%-15s%-1s%-3s"
                         "%09lld%012lld%012lld%012lld%012lld%-3s%-15s%09lld%-8s%-16s%-25s%-6s%-4s"
                         "%-1s%-1s%-1s%010lld%-1s%010lld%-1s%010lld%-1s%010lld%-1s%-1s",
                         "MB", " 2", "C", "M001", "TRD01", 0, "VQLM", "M", "N", "B", "ACC1", "N",
                         "N", "ALPHA", "8", "EUR", 125000LL, 1500LL, 1500LL, 1500LL, 0LL, "DNL", "",
                         0LL, "", "ORD-0001", "first order", "", "", "O", "0", "0", 12345LL, "N",
                         0LL, "X", 0LL, "X", 0LL, "0", "1");
}

// The codec's text, or empty when Format failed.
std::string FormatOnce(ISMessage* message) {
    BSTR out = nullptr;
    if (TheCodec().Get()->Format(message, CLIENT_SIDE, &out) != S_OK)
        return {};
    const std::u16string_view text = mvr::BstrView(out);
    std::string narrow(text.begin(), text.end());
    SysFreeString(out);
    return narrow;
}

// Both sides must write the same text, or the comparison means nothing.
bool SameTextAsFloor(const Fields& fields) {
    ISMessage* message = TheCodec().NewOrder(fields);
    if (!message)
        return false;
    const std::string codec_text = FormatOnce(message);
    End(message);
    char floor[260];
    const int n = WriteFloor(floor, sizeof floor);
    return n == 253 && codec_text == std::string(floor, static_cast<std::size_t>(n));
}

void CodecFormatMB(benchmark::State& state) {
    if (!SameTextAsFloor(kOrder)) {
        state.SkipWithError("the codec's text differs from the floor's");
        return;
    }
    ISMessage* message = TheCodec().NewOrder(kOrder);
    IProtocol* codec = TheCodec().Get();
    for (auto _ : state) {
        BSTR out = nullptr;
        if (codec->Format(message, CLIENT_SIDE, &out) != S_OK) {
            state.SkipWithError("Format failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        SysFreeString(out);
    }
    End(message);
}

// The codec appends the fields it takes from the groups, so each run gets an order of
// its own. Orders are made and ended in batches outside the timing, so that pausing the
// clock costs little per order.
void CodecFormatMBFromGroups(benchmark::State& state) {
    if (!SameTextAsFloor(kOrderWithGroups)) {
        state.SkipWithError("the codec's text differs from the floor's");
        return;
    }
    constexpr std::size_t kBatch = 512;
    IProtocol* codec = TheCodec().Get();
    std::vector<ISMessage*> batch;
    std::size_t next = 0;
    const auto refill = [&] {
        for (ISMessage* message : batch)
            End(message);
        batch.clear();
        for (std::size_t i = 0; i < kBatch; ++i)
            batch.push_back(TheCodec().NewOrder(kOrderWithGroups));
        next = 0;
    };
    refill();
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        BSTR out = nullptr;
        if (codec->Format(batch[next++], CLIENT_SIDE, &out) != S_OK) {
            state.SkipWithError("Format failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        SysFreeString(out);
    }
    for (ISMessage* message : batch)
        End(message);
}

void SnprintfFloor(benchmark::State& state) {
    char text[260];
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteFloor(text, sizeof text));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(CodecFormatMB);
BENCHMARK(CodecFormatMBFromGroups);
BENCHMARK(SnprintfFloor);

constexpr mvr::bench::RatioPair kRatios[] = {
    {"CodecFormatMB", "SnprintfFloor"},
    {"CodecFormatMBFromGroups", "SnprintfFloor"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
