// Building a 30-field order and reading every field by id: the message component
// (created by class id, as the codecs do) against a plain vector of id/text pairs,
// the floor no message store can beat. Prints the ratio of the two.
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "interfaces/message.h"
#include "platform/com/activation.h"

#include "bench/common/ratio_report.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct OrderField {
    FieldID id;
    std::u16string_view text;
};

// A new order single as the FIX codec would hand it on.
constexpr std::array<OrderField, 30> kOrder{{
    {BeginString, u"FIX.4.4"},
    {BodyLength, u"312"},
    {msgType, u"D"},
    {SenderCompID, u"BROKER01"},
    {TargetCompID, u"GATEWAY"},
    {MsgSeqNum, u"10442"},
    {SendingTime, u"20261213-13:45:01.123"},
    {ClOrdID, u"ORD-000000123456"},
    {HandlInst, u"1"},
    {Symbol, u"ALPHA"},
    {Side, u"1"},
    {OrderQty, u"1500"},
    {OrdType, u"2"},
    {Price, u"12.345"},
    {TimeInForce, u"0"},
    {TransactTime, u"20261213-13:45:01.100"},
    {Account, u"ACC-778812"},
    {SecurityExchange, u"XATH"},
    {Currency, u"EUR"},
    {ExDestination, u"VQLM"},
    {ExecInst, u"G"},
    {MinQty, u"100"},
    {MaxFloor, u"500"},
    {ExpireTime, u"20261213-17:00:00"},
    {Text, u"bench order"},
    {TradingSessionID, u"1"},
    {OrderCapacity, u"A"},
    {OrderRestrictions, u"5"},
    {OrderOrigination, u"5"},
    {ZarixMemberId, u"MBR01"},
}};

// Registers the component into a throw-away registry and keeps its class object.
class Component {
public:
    Component() {
        std::string dir = (std::filesystem::temp_directory_path() / "parcel-bench-XXXXXX");
        if (!mkdtemp(dir.data()))
            throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        setenv("MVR_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        const auto library =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libParcel.so";
        void* handle = dlopen(library.c_str(), RTLD_NOW);
        if (!handle)
            throw std::runtime_error(dlerror());
        auto reg = reinterpret_cast<DllRegisterServerFn>(dlsym(handle, "DllRegisterServer"));
        if (!reg || reg() != S_OK)
            throw std::runtime_error("DllRegisterServer failed");
        if (CoGetClassObject(mvr::classes::kParcel.clsid, CLSCTX_ALL, nullptr, IClassFactory::iid,
                             factory_.PutVoid()) != S_OK)
            throw std::runtime_error("no class object");
    }
    ~Component() {
        factory_.Reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    mvr::ComPtr<ISMessage> NewMessage() const {
        mvr::ComPtr<ISMessage> message;
        factory_->CreateInstance(nullptr, ISMessage::iid, message.PutVoid());
        return message;
    }

private:
    std::filesystem::path dir_;
    mvr::ComPtr<IClassFactory> factory_;
};

const Component& TheComponent() {
    static const Component component;
    return component;
}

// The order's texts as the BSTR VARIANTs a codec holds before setting them.
std::vector<mvr::Variant> OrderValues() {
    std::vector<mvr::Variant> values;
    for (const auto& field : kOrder)
        values.emplace_back(field.text);
    return values;
}

void FillAndRead(ISMessage* message, std::vector<mvr::Variant>& values, benchmark::State& state) {
    message->Initialize(nullptr, nullptr, APPLICATION_MESSAGE_TYPE, CLIENT_SIDE, nullptr, 30,
                        nullptr);
    for (std::size_t i = 0; i < kOrder.size(); ++i)
        message->SetField(nullptr, kOrder[i].id, STRING_FIELD_TYPE, -1, LONG(kOrder[i].text.size()),
                          &values[i]);
    mvr::Variant out;
    for (const auto& field : kOrder) {
        if (message->GetValueByID(field.id, &out) != S_OK)
            state.SkipWithError("field not found");
        benchmark::DoNotOptimize(out.bstrVal);
    }
}

// A new message per order, made through the class object, ended as its consumer does.
void BM_ParcelNewMessage(benchmark::State& state) {
    const Component& component = TheComponent();
    auto values = OrderValues();
    for (auto _ : state) {
        ISMessage* message = component.NewMessage().Detach();
        FillAndRead(message, values, state);
        message->Terminate();
        message->Release();
    }
}
BENCHMARK(BM_ParcelNewMessage);

// One message initialised again for every order.
void BM_ParcelReusedMessage(benchmark::State& state) {
    auto values = OrderValues();
    mvr::ComPtr<ISMessage> message = TheComponent().NewMessage();
    for (auto _ : state)
        FillAndRead(message.Get(), values, state);
    message->Terminate();
}
BENCHMARK(BM_ParcelReusedMessage);

// The floor: append copies to a vector of pairs, find each by a linear search from the
// newest, copy it out.
void BM_VectorOfPairs(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::pair<FieldID, std::u16string>> fields;
        for (const auto& field : kOrder)
            fields.emplace_back(field.id, field.text);
        for (const auto& field : kOrder) {
            const auto it = std::find_if(fields.rbegin(), fields.rend(),
                                         [&](const auto& f) { return f.first == field.id; });
            if (it == fields.rend())
                state.SkipWithError("field not found");
            // Each read hands the caller a copy of its own, as the message does.
            std::u16string out = it->second;
            benchmark::DoNotOptimize(out.data());
        }
    }
}
BENCHMARK(BM_VectorOfPairs);

// Remembers the time per iteration of every run to print the ratios at the end.
constexpr mvr::bench::RatioPair kRatios[] = {
    {"BM_ParcelNewMessage", "BM_VectorOfPairs"},
    {"BM_ParcelReusedMessage", "BM_VectorOfPairs"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
