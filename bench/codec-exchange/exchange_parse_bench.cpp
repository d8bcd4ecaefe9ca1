// Parsing the exchange's order reports, a TB (order accepted) and a TC (order
// cancelled), per message, against the floor: the same text cut at the layout's
// positions into views, with no conversion. Two figures each: the text core (choosing the
// layout and walking it with its converters into a flat field list, no message object)
// and the whole Parse of the codec created by class id (a Parcel message made, filled,
// then ended and released).
#include "components/codec-exchange/layout_engine.h"
#include "components/codec-exchange/message_choice.h"
#include "components/codec-exchange/text_view.h"

#include "bench/codec-exchange/codec_session.h"
#include "bench/common/ratio_report.h"

#include <benchmark/benchmark.h>

#include <array>

namespace {

using mvr::bench::End;
using mvr::bench::TheCodec;

// Blanks of `length` with values put at their positions.
std::u16string Text(std::string_view code, std::size_t length,
                    std::initializer_list<std::pair<std::size_t, std::string_view>> values) {
    std::u16string text(length, u' ');
    text.replace(0, 2, std::u16string(code.begin(), code.end()));
    for (const auto& [at, value] : values) {
        for (std::size_t i = 0; i < value.size() && at + i < length; ++i)
            text[at + i] = static_cast<char16_t>(value[i]);
    }
    return text;
}

const std::u16string kTB = Text("TB", 327,
                                {{7, "M001"},
                                 {11, "TRD01"},
                                 {16, "000042"},
                                 {22, "XATH"},
                                 {26, "N"},
                                 {27, "M"},
                                 {28, "B"},
                                 {29, "ACC1"},
                                 {41, "N"},
                                 {42, "N"},
                                 {43, "ALPHA"},
                                 {58, "8"},
                                 {59, "EUR"},
                                 {62, "000125000"},
                                 {71, "000000001500"},
                                 {83, "000000001500"},
                                 {95, "000000000000"},
                                 {107, "000000001500"},
                                 {119, "000000000"},
                                 {140, "DNL"},
                                 {175, "ORD-0001"},
                                 {191, "first order"},
                                 {223, "0000000199991231"},
                                 {239, "O "},
                                 {261, "0"},
                                 {262, "0000012345"},
                                 {272, "N"},
                                 {273, "0000000000"},
                                 {283, "X"},
                                 {284, "0000000000"},
                                 {294, "X"},
                                 {295, "0000000000"},
                                 {305, "1"},
                                 {306, "1"},
                                 {307, "20260315093000123456"}});

const std::u16string kTC = Text("TC", 217,
                                {{7, "M001"},
                                 {11, "TRD01"},
                                 {16, "000042"},
                                 {22, "XATH"},
                                 {26, "M"},
                                 {27, "ORD-0001"},
                                 {43, "ORD-0002"},
                                 {59, "ACC1"},
                                 {71, "ALPHA"},
                                 {86, "8"},
                                 {87, "EUR"},
                                 {90, "0000000199991231"},
                                 {114, "000000000000"},
                                 {126, "000125000"},
                                 {135, "X "},
                                 {137, "M"},
                                 {139, "C"},
                                 {197, "20260315093000123456"}});

// A message as a flat list of fields, enough for the converters: what the text core
// costs without a message component behind it. Reset between runs keeps its storage.
class FlatMessage : public mvr::ComObject<FlatMessage, ISMessage> {
public:
    void Reset() { size_ = 0; }
    std::size_t Size() const { return size_; }

    HRESULT Initialize(IConfigAndReport*, BSTR, MessageType type, MessageSide, BSTR, LONG,
                       BSTR) override {
        type_ = type;
        return S_OK;
    }
    HRESULT Terminate() override { return S_OK; }
    HRESULT SetField(BSTR, FieldID id, FieldType, LONG, LONG, VARIANT* value) override {
        if (!value || value->vt != VT_BSTR)
            return E_INVALIDARG;
        if (size_ == fields_.size())
            fields_.emplace_back();
        fields_[size_].first = id;
        fields_[size_].second.assign(mvr::BstrView(value->bstrVal));
        ++size_;
        return S_OK;
    }
    HRESULT ClearFieldByID(FieldID id) override {
        const std::size_t at = Find(id);
        if (at == size_)
            return S_FALSE;
        fields_[at].first = FieldID{};
        return S_OK;
    }
    HRESULT ClearFieldByName(BSTR) override { return E_NOTIMPL; }
    HRESULT ClearFieldByPosition(LONG) override { return E_NOTIMPL; }
    HRESULT GetFieldByName(BSTR, FieldID*, FieldType*, LONG*, LONG*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetFieldByID(FieldID id, BSTR* name, FieldType* type, LONG* pos, LONG* length,
                         VARIANT* value) override {
        const std::size_t at = Find(id);
        if (at == size_)
            return S_FALSE;
        if (name)
            *name = nullptr;
        if (type)
            *type = STRING_FIELD_TYPE;
        if (pos)
            *pos = static_cast<LONG>(at);
        if (length)
            *length = static_cast<LONG>(fields_[at].second.size());
        return Value(at, value);
    }
    HRESULT GetFieldByPosition(LONG, FieldID*, BSTR*, FieldType*, LONG*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetValueByName(BSTR, FieldID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT GetValueByID(FieldID id, VARIANT* value) override {
        const std::size_t at = Find(id);
        return at == size_ ? S_FALSE : Value(at, value);
    }
    HRESULT GetValueByPosition(LONG pos, FieldID* id, VARIANT* value) override {
        if (pos < 0 || static_cast<std::size_t>(pos) >= size_)
            return E_INVALIDARG;
        const auto at = static_cast<std::size_t>(pos);
        if (fields_[at].first == FieldID{})
            return S_FALSE;
        if (id)
            *id = fields_[at].first;
        return Value(at, value);
    }
    HRESULT get_Creator(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Side(MessageSide*) override { return E_NOTIMPL; }
    HRESULT get_Type(MessageType* type) override {
        *type = type_;
        return S_OK;
    }
    HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Count(LONG* count) override {
        *count = static_cast<LONG>(size_);
        return S_OK;
    }
    HRESULT get_Item(LONG, VARIANT*) override { return E_NOTIMPL; }
    HRESULT get__NewEnum(IUnknown**) override { return E_NOTIMPL; }

private:
    std::size_t Find(FieldID id) const {
        for (std::size_t i = 0; i < size_; ++i) {
            if (fields_[i].first == id)
                return i;
        }
        return size_;
    }
    HRESULT Value(std::size_t at, VARIANT* value) const {
        if (!value)
            return E_POINTER;
        const std::u16string& text = fields_[at].second;
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return S_OK;
    }

    MessageType type_{};
    std::vector<std::pair<FieldID, std::u16string>> fields_;
    std::size_t size_ = 0;
};

// The text core: the layout chosen and walked into the flat message.
bool ParseCore(std::u16string_view text, FlatMessage& message) {
    using namespace mvr::xc;
    static const ExportFilter exports;
    static const Reporter reports;
    message.Reset();
    const auto choice = ChooseParse(text, exports, false);
    if (!choice)
        return false;
    return ParseMessage(LayoutOf(choice->layout), MessageFields(&message), text, reports) == S_OK;
}

void Core(benchmark::State& state, const std::u16string& text) {
    auto message = FlatMessage::Create();
    if (!ParseCore(text, *message.Get()) || message->Size() < 20) {
        state.SkipWithError("the text core did not parse the text");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseCore(text, *message.Get()));
        benchmark::ClobberMemory();
    }
}

void Full(benchmark::State& state, const std::u16string& text) {
    const mvr::Bstr bstr(text);
    IProtocol* codec = TheCodec().Get();
    for (auto _ : state) {
        ISMessage* message = nullptr;
        if (codec->Parse(bstr.Get(), SERVER_SIDE, &message) != S_OK) {
            state.SkipWithError("Parse failed");
            break;
        }
        benchmark::DoNotOptimize(message);
        End(message);
    }
}

// The floor: each record's characters as a view, by the same layout, nothing converted.
void Floor(benchmark::State& state, const std::u16string& text) {
    const auto choice = mvr::xc::ChooseParse(text, {}, false);
    const mvr::xc::MessageLayout layout = mvr::xc::LayoutOf(choice->layout);
    std::array<std::u16string_view, 64> views{};
    if (layout.size() > views.size()) {
        state.SkipWithError("layout longer than the floor's room");
        return;
    }
    for (auto _ : state) {
        std::u16string_view rest = text;
        std::size_t n = 0;
        for (const auto& record : layout) {
            if (record.width <= 0)
                continue;
            views[n++] = mvr::xc::Field(rest, record.width);
            rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>(record.width)));
        }
        benchmark::DoNotOptimize(views.data());
        benchmark::ClobberMemory();
    }
}

void CoreTB(benchmark::State& state) {
    Core(state, kTB);
}
void FullTB(benchmark::State& state) {
    Full(state, kTB);
}
void FloorTB(benchmark::State& state) {
    Floor(state, kTB);
}
void CoreTC(benchmark::State& state) {
    Core(state, kTC);
}
void FullTC(benchmark::State& state) {
    Full(state, kTC);
}
void FloorTC(benchmark::State& state) {
    Floor(state, kTC);
}

BENCHMARK(CoreTB);
BENCHMARK(FullTB);
BENCHMARK(FloorTB);
BENCHMARK(CoreTC);
BENCHMARK(FullTC);
BENCHMARK(FloorTC);

constexpr mvr::bench::RatioPair kRatios[] = {
    {"CoreTB", "FloorTB"},
    {"FullTB", "FloorTB"},
    {"CoreTC", "FloorTC"},
    {"FullTC", "FloorTC"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
