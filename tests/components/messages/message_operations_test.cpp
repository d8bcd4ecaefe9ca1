// The message object's operations and results, as tables of steps run against the
// component created by class id.
#include "interfaces/field_id.h"
#include "tests/components/messages/parcel_fixture.h"

#include "interfaces/field.h"
#include "platform/com/enumvariant.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::parcel::testing {
namespace {

using namespace std::literals;

// Each operation maps to one ISMessage call made by StepRunner::Run; which Step fields it reads
// depends on the operation.
enum class Op {
    Append, // SetField at position -1
    SetAt,  // SetField at an explicit position
    ClearId,
    ClearName,
    ClearPos,
    ValueById,
    ValueByName,
    ValueByPos,
    FieldById,
    FieldByName,
    FieldByPos,
    Count,     // pos = expected count
    Item,      // pos = slot
    Enumerate, // layout = expected ids, kClearedSlot for VT_EMPTY
};

// -1 marks a cleared slot in an expected layout; the table shows -1 is refused as a field id, so
// no live field can report it.
constexpr LONG kClearedSlot = -1;

// One call and its expected outcome. The defaults describe a successful string-field step at id 0
// and position 0 with a null name and an empty value, so a row names only what differs.
struct Step {
    Op op;
    LONG id = 0;
    LONG pos = 0;
    std::u16string_view name = {}; // empty: a null BSTR
    std::u16string_view value = {};
    HRESULT hr = S_OK;
    LONG type = STRING_FIELD_TYPE;
    std::vector<LONG> layout = {};
};

struct Case {
    const char* title;
    std::vector<Step> steps;
};

// Lets gtest print a case by its title rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.title;
}

// Out-argument contents that a call must leave alone when it answers S_FALSE.
constexpr LONG kUntouched = 4242;

// An empty view always becomes a null BSTR, so a step cannot pass an empty non-null name.
Bstr NameArg(std::u16string_view name) {
    return name.empty() ? Bstr() : Bstr(name);
}

// A value of any other type yields a marker text, so a comparison against the expected text fails
// with a readable message.
std::u16string_view BstrText(const VARIANT& v) {
    return v.vt == VT_BSTR ? BstrView(v.bstrVal) : u"<not a BSTR>"sv;
}

// A VT_I4 holding kUntouched: any value a call writes, a BSTR or an emptied variant, no longer
// matches IsSentinel.
Variant Sentinel() {
    return Variant(kUntouched);
}

bool IsSentinel(const VARIANT& v) {
    return v.vt == VT_I4 && v.lVal == kUntouched;
}

// Runs steps against one message it borrows; the test's ComPtr owns the message and outlives the
// runner. An ASSERT failure inside a helper ends only that helper, so later steps still run.
class StepRunner {
public:
    explicit StepRunner(ISMessage* message) : m_(message) {}

    void Run(const Step& s) {
        switch (s.op) {
        case Op::Append:
        case Op::SetAt:
            return Set(s);
        case Op::ClearId:
            return Expect(s, m_->ClearFieldByID(FieldID(s.id)));
        case Op::ClearName:
            return Expect(s, m_->ClearFieldByName(NameArg(s.name).Get()));
        case Op::ClearPos:
            return Expect(s, m_->ClearFieldByPosition(s.pos));
        case Op::ValueById:
            return ValueById(s);
        case Op::ValueByName:
            return ValueByName(s);
        case Op::ValueByPos:
            return ValueByPos(s);
        case Op::FieldById:
            return FieldById(s);
        case Op::FieldByName:
            return FieldByName(s);
        case Op::FieldByPos:
            return FieldByPos(s);
        case Op::Count:
            return Count(s);
        case Op::Item:
            return Item(s);
        case Op::Enumerate:
            return Enumerate(s);
        }
    }

private:
    void Expect(const Step& s, HRESULT hr) { EXPECT_EQ(hr, s.hr); }

    // Append always passes -1, whatever pos holds; SetAt passes pos unchanged, so the table can
    // also send -1 or 512 explicitly. The length is the view's size, embedded NULs included:
    // u"ab\0cd"sv gives 5, yet the NUL case expects the message to keep only ab.
    void Set(const Step& s) {
        Variant value(s.value);
        const LONG pos = s.op == Op::Append ? -1 : s.pos;
        Expect(s, m_->SetField(NameArg(s.name).Get(), FieldID(s.id), FieldType(s.type), pos,
                               LONG(s.value.size()), &value));
    }

    // S_OK: the value; otherwise the out-arguments as they were.
    void CheckValue(const Step& s, HRESULT hr, const VARIANT& v) {
        Expect(s, hr);
        if (hr == S_OK)
            EXPECT_EQ(BstrText(v), s.value);
        else
            EXPECT_TRUE(IsSentinel(v)) << "value written on " << hr;
    }

    void ValueById(const Step& s) {
        Variant v = Sentinel();
        CheckValue(s, m_->GetValueByID(FieldID(s.id), &v), v);
    }

    // The id out-argument obeys the same rule as the value, S_FALSE included: it holds the field's
    // id on S_OK and stays kUntouched otherwise.
    void ValueByName(const Step& s) {
        Variant v = Sentinel();
        auto id = FieldID(kUntouched);
        const HRESULT hr = m_->GetValueByName(NameArg(s.name).Get(), &id, &v);
        CheckValue(s, hr, v);
        EXPECT_EQ(id, hr == S_OK ? FieldID(s.id) : FieldID(kUntouched));
    }

    void ValueByPos(const Step& s) {
        Variant v = Sentinel();
        auto id = FieldID(kUntouched);
        const HRESULT hr = m_->GetValueByPosition(s.pos, &id, &v);
        CheckValue(s, hr, v);
        EXPECT_EQ(id, hr == S_OK ? FieldID(s.id) : FieldID(kUntouched));
    }

    // On success every out-argument must describe the slot: the step's name (empty for an unnamed
    // field), the string type, the slot and the value's length, e.g. 1 and 6 for Sender=BROKER in
    // the three-field order. On failure none may be written, and the name stays null.
    void FieldById(const Step& s) {
        Variant v = Sentinel();
        Bstr name;
        auto type = FieldType(kUntouched);
        LONG pos = kUntouched, len = kUntouched;
        const HRESULT hr = m_->GetFieldByID(FieldID(s.id), name.Put(), &type, &pos, &len, &v);
        CheckValue(s, hr, v);
        if (hr == S_OK) {
            EXPECT_EQ(name.View(), s.name);
            EXPECT_EQ(type, STRING_FIELD_TYPE);
            EXPECT_EQ(pos, s.pos);
            EXPECT_EQ(len, LONG(s.value.size()));
        } else {
            EXPECT_TRUE(name.IsNull());
            EXPECT_EQ(type, FieldType(kUntouched));
            EXPECT_EQ(pos, kUntouched);
            EXPECT_EQ(len, kUntouched);
        }
    }

    // Checks id and position on both outcomes and length only on success; the type written here is
    // not compared.
    void FieldByName(const Step& s) {
        Variant v = Sentinel();
        auto id = FieldID(kUntouched);
        auto type = FieldType(kUntouched);
        LONG pos = kUntouched, len = kUntouched;
        const HRESULT hr = m_->GetFieldByName(NameArg(s.name).Get(), &id, &type, &pos, &len, &v);
        CheckValue(s, hr, v);
        if (hr == S_OK) {
            EXPECT_EQ(id, FieldID(s.id));
            EXPECT_EQ(pos, s.pos);
            EXPECT_EQ(len, LONG(s.value.size()));
        } else {
            EXPECT_EQ(id, FieldID(kUntouched));
            EXPECT_EQ(pos, kUntouched);
        }
    }

    // The position is the key here, so there is no position out-argument to check.
    void FieldByPos(const Step& s) {
        Variant v = Sentinel();
        auto id = FieldID(kUntouched);
        Bstr name;
        auto type = FieldType(kUntouched);
        LONG len = kUntouched;
        const HRESULT hr = m_->GetFieldByPosition(s.pos, &id, name.Put(), &type, &len, &v);
        CheckValue(s, hr, v);
        if (hr == S_OK) {
            EXPECT_EQ(id, FieldID(s.id));
            EXPECT_EQ(name.View(), s.name);
            EXPECT_EQ(type, STRING_FIELD_TYPE);
            EXPECT_EQ(len, LONG(s.value.size()));
        } else {
            EXPECT_EQ(id, FieldID(kUntouched));
            EXPECT_TRUE(name.IsNull());
        }
    }

    void Count(const Step& s) {
        LONG count = -1;
        // Count includes cleared slots: after ClearId 49 in the three-field order it stays 3.
        ASSERT_EQ(m_->get_Count(&count), S_OK);
        EXPECT_EQ(count, s.pos);
    }

    // On failure the variant must stay VT_EMPTY; on success it must hold an ISField snapshot of
    // the slot at pos.
    void Item(const Step& s) {
        Variant item;
        Expect(s, m_->get_Item(s.pos, &item));
        if (s.hr != S_OK) {
            EXPECT_EQ(item.vt, VT_EMPTY);
            return;
        }
        ASSERT_EQ(item.vt, VT_UNKNOWN);
        CheckSnapshot(item.punkVal, s.id, s.name, s.value, s.pos);
    }

    // Fetches one item at a time until Next stops answering S_OK with one item. A cleared slot
    // arrives as VT_EMPTY and is recorded as kClearedSlot. It still occupies a position, so each
    // live snapshot's position must equal its index: in {35, kClearedSlot, 56} the 56 reports
    // position 2.
    void Enumerate(const Step& s) {
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(m_->get__NewEnum(unknown.Put()), S_OK);
        ComPtr<IEnumVARIANT> items;
        ASSERT_EQ(unknown.As(items), S_OK);
        std::vector<LONG> layout;
        for (;;) {
            Variant item;
            ULONG fetched = 0;
            if (items->Next(1, &item, &fetched) != S_OK || fetched != 1)
                break;
            if (item.vt == VT_EMPTY) {
                layout.push_back(kClearedSlot);
                continue;
            }
            ASSERT_EQ(item.vt, VT_UNKNOWN);
            ComPtr<ISField> field;
            ASSERT_EQ(ComPtr<IUnknown>(item.punkVal).As(field), S_OK);
            FieldID id{};
            ASSERT_EQ(field->get_ID(&id), S_OK);
            LONG pos = -1;
            ASSERT_EQ(field->get_position(&pos), S_OK);
            EXPECT_EQ(pos, LONG(layout.size()));
            layout.push_back(id);
        }
        EXPECT_EQ(layout, s.layout);
    }

    // A snapshot answers every getter with S_OK and reports its length as -1, while the
    // GetFieldBy* reads report the value's length.
    static void CheckSnapshot(IUnknown* unknown, LONG id, std::u16string_view name,
                              std::u16string_view value, LONG pos) {
        ComPtr<ISField> field;
        ASSERT_EQ(ComPtr<IUnknown>(unknown).As(field), S_OK);
        FieldID got_id{};
        Bstr got_name;
        FieldType type{};
        Variant got_value;
        LONG got_pos = 0, len = 0;
        EXPECT_EQ(field->get_ID(&got_id), S_OK);
        EXPECT_EQ(field->get_Name(got_name.Put()), S_OK);
        EXPECT_EQ(field->get_Type(&type), S_OK);
        EXPECT_EQ(field->get_Value(&got_value), S_OK);
        EXPECT_EQ(field->get_position(&got_pos), S_OK);
        EXPECT_EQ(field->get_length(&len), S_OK);
        EXPECT_EQ(got_id, FieldID(id));
        EXPECT_EQ(got_name.View(), name);
        EXPECT_EQ(type, STRING_FIELD_TYPE);
        EXPECT_EQ(BstrText(got_value), value);
        EXPECT_EQ(got_pos, pos);
        EXPECT_EQ(len, -1);
    }

    ISMessage* m_;
};

// Three fields most cases start from: ids 35, 49, 56 at positions 0, 1, 2.
std::vector<Step> Order(std::vector<Step> more) {
    std::vector<Step> steps{
        {.op = Op::Append, .id = 35, .value = u"D"},
        {.op = Op::Append, .id = 49, .name = u"Sender", .value = u"BROKER"},
        {.op = Op::Append, .id = 56, .value = u"EXCH"},
    };
    // The extra steps come after the three appends, so rows can rely on 35, 49 and 56 holding
    // slots 0, 1 and 2.
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// Built once on first call and kept for the process, so the reference handed to ValuesIn stays
// valid; each case still runs on its own fresh message. The first rows fix the id and type rules:
// ids 0 and 30000 are stored, while 30001 and -1 are refused with E_INVALIDARG yet read as
// S_FALSE. Any field type other than STRING_FIELD_TYPE is refused, leaving the count at 0.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases{
        {"field ids 0 and 30000 are accepted, 30001 and -1 refused",
         {{.op = Op::Append, .id = 0, .value = u"zero"},
          {.op = Op::Append, .id = ZarixNotUsedTagId, .value = u"filler"},
          {.op = Op::Append, .id = MaxFieldValue, .value = u"x", .hr = E_INVALIDARG},
          {.op = Op::Append, .id = -1, .value = u"x", .hr = E_INVALIDARG},
          {.op = Op::Count, .pos = 2},
          {.op = Op::ValueById, .id = 30000, .value = u"filler"},
          {.op = Op::ValueById, .id = 30001, .hr = S_FALSE}}},
        {"only string fields are accepted",
         {{.op = Op::Append, .id = 35, .value = u"D", .hr = E_INVALIDARG, .type = INT_FIELD_TYPE},
          {.op = Op::Append,
           .id = 35,
           .value = u"D",
           .hr = E_INVALIDARG,
           .type = MVSTRING_FIELD_TYPE},
          {.op = Op::Append, .id = 35, .value = u"D", .hr = E_INVALIDARG, .type = -1},
          {.op = Op::SetAt,
           .id = 35,
           .pos = 0,
           .value = u"D",
           .hr = E_INVALIDARG,
           .type = CHAR_FIELD_TYPE},
          {.op = Op::Count, .pos = 0}}},
        {"appends take positions in order and reads find them",
         Order({{.op = Op::Count, .pos = 3},
                {.op = Op::ValueById, .id = 56, .value = u"EXCH"},
                {.op = Op::ValueById, .id = 57, .hr = S_FALSE},
                {.op = Op::FieldById, .id = 49, .pos = 1, .name = u"Sender", .value = u"BROKER"},
                {.op = Op::FieldByPos, .id = 56, .pos = 2, .value = u"EXCH"},
                {.op = Op::ValueByPos, .id = 35, .pos = 0, .value = u"D"},
                {.op = Op::ValueByName, .id = 49, .name = u"Sender", .value = u"BROKER"},
                {.op = Op::FieldByName, .id = 49, .pos = 1, .name = u"Sender", .value = u"BROKER"},
                {.op = Op::ValueByName, .name = u"sender", .hr = S_FALSE},
                {.op = Op::Item, .id = 49, .pos = 1, .name = u"Sender", .value = u"BROKER"},
                {.op = Op::Enumerate, .layout = {35, 49, 56}}})},
        {"positions -1 and 512 both append",
         {{.op = Op::SetAt, .id = 11, .pos = -1, .value = u"a"},
          {.op = Op::SetAt, .id = 11, .pos = 512, .value = u"b"},
          {.op = Op::Count, .pos = 2},
          {.op = Op::FieldById, .id = 11, .pos = 1, .value = u"b"}}},
        {"a repeated id gets a second slot and reads by id find the newest",
         {{.op = Op::Append, .id = 49, .value = u"first"},
          {.op = Op::Append, .id = 49, .value = u"second"},
          {.op = Op::Count, .pos = 2},
          {.op = Op::ValueById, .id = 49, .value = u"second"},
          {.op = Op::ValueByPos, .id = 49, .pos = 0, .value = u"first"},
          {.op = Op::Enumerate, .layout = {49, 49}}}},
        {"reads outside the slots are refused",
         Order({{.op = Op::ValueByPos, .pos = -1, .hr = E_INVALIDARG},
                {.op = Op::ValueByPos, .pos = 3, .hr = E_INVALIDARG},
                {.op = Op::ValueByPos, .pos = 512, .hr = E_INVALIDARG},
                {.op = Op::FieldByPos, .pos = -1, .hr = E_INVALIDARG},
                {.op = Op::FieldByPos, .pos = 512, .hr = E_INVALIDARG},
                {.op = Op::Item, .pos = -1, .hr = DISP_E_BADINDEX},
                {.op = Op::Item, .pos = 3, .hr = DISP_E_BADINDEX},
                {.op = Op::Item, .pos = 512, .hr = DISP_E_BADINDEX},
                {.op = Op::ValueById, .id = -1, .hr = S_FALSE},
                {.op = Op::ValueById, .id = 30001, .hr = S_FALSE}})},
        {"clear by id, then every read sees the slot cleared",
         Order({{.op = Op::ClearId, .id = 49},
                {.op = Op::Count, .pos = 3},
                {.op = Op::ValueById, .id = 49, .hr = S_FALSE},
                {.op = Op::FieldById, .id = 49, .hr = S_FALSE},
                {.op = Op::ValueByName, .name = u"Sender", .hr = S_FALSE},
                {.op = Op::ValueByPos, .pos = 1, .hr = S_FALSE},
                {.op = Op::FieldByPos, .pos = 1, .hr = S_FALSE},
                {.op = Op::Item, .pos = 1, .hr = DISP_E_BADINDEX},
                {.op = Op::Enumerate, .layout = {35, kClearedSlot, 56}},
                {.op = Op::ValueById, .id = 56, .value = u"EXCH"},
                {.op = Op::ClearPos, .pos = 1}})},
        {"clear by name drops the id as well",
         Order({{.op = Op::ClearName, .name = u"Sender"},
                {.op = Op::ValueById, .id = 49, .hr = S_FALSE},
                {.op = Op::Enumerate, .layout = {35, kClearedSlot, 56}}})},
        {"clear by position", Order({{.op = Op::ClearPos, .pos = 2},
                                     {.op = Op::ValueById, .id = 56, .hr = S_FALSE},
                                     {.op = Op::ClearPos, .pos = 2},
                                     {.op = Op::Enumerate, .layout = {35, 49, kClearedSlot}}})},
        {"clearing what is not there", Order({{.op = Op::ClearId, .id = 77},
                                              {.op = Op::ClearId, .id = 0},
                                              {.op = Op::ClearId, .id = 30000},
                                              {.op = Op::ClearId, .id = 30001, .hr = E_INVALIDARG},
                                              {.op = Op::ClearId, .id = -1, .hr = E_INVALIDARG},
                                              {.op = Op::ClearName, .name = u"Nobody"},
                                              {.op = Op::ClearName},
                                              {.op = Op::ClearPos, .pos = -1, .hr = E_INVALIDARG},
                                              {.op = Op::ClearPos, .pos = 3, .hr = E_INVALIDARG},
                                              {.op = Op::ClearPos, .pos = 512, .hr = E_INVALIDARG},
                                              {.op = Op::Enumerate, .layout = {35, 49, 56}}})},
        {"an explicit position overwrites its slot and revives it",
         {{.op = Op::Append, .id = 35, .value = u"D"},
          {.op = Op::ClearId, .id = 35},
          {.op = Op::SetAt, .id = 35, .pos = 0, .value = u"G"},
          {.op = Op::ValueById, .id = 35, .value = u"G"},
          {.op = Op::Count, .pos = 1},
          {.op = Op::SetAt, .id = 35, .pos = 1, .value = u"F", .hr = DISP_E_BADINDEX},
          {.op = Op::SetAt, .id = 35, .pos = -2, .value = u"F", .hr = DISP_E_BADINDEX},
          {.op = Op::Count, .pos = 1}}},
        {"an explicit position must agree with the id and name keys",
         Order({{.op = Op::SetAt, .id = 56, .pos = 0, .value = u"x", .hr = DISP_E_BADINDEX},
                {.op = Op::SetAt,
                 .id = 35,
                 .pos = 0,
                 .name = u"Sender",
                 .value = u"x",
                 .hr = DISP_E_BADINDEX},
                {.op = Op::SetAt, .id = 49, .pos = 1, .name = u"Sender", .value = u"OTHER"},
                {.op = Op::FieldById, .id = 49, .pos = 1, .name = u"Sender", .value = u"OTHER"},
                {.op = Op::ValueById, .id = 35, .value = u"D"}})},
        {"an overwritten slot keeps the keys of the field it held",
         Order({{.op = Op::SetAt, .id = 11, .pos = 0, .value = u"ORD1"},
                {.op = Op::ValueById, .id = 11, .value = u"ORD1"},
                {.op = Op::ValueById, .id = 35, .value = u"ORD1"},
                {.op = Op::ClearId, .id = 11},
                {.op = Op::ValueById, .id = 35, .hr = S_FALSE}})},
        {"clearing a position drops its keys wherever they lead",
         {{.op = Op::Append, .id = 49, .name = u"A", .value = u"one"},
          {.op = Op::Append, .id = 49, .name = u"B", .value = u"two"},
          {.op = Op::ClearPos, .pos = 0},
          {.op = Op::ValueById, .id = 49, .hr = S_FALSE},
          {.op = Op::ValueByName, .name = u"A", .hr = S_FALSE},
          {.op = Op::ValueByName, .id = 49, .name = u"B", .value = u"two"},
          {.op = Op::ValueByPos, .id = 49, .pos = 1, .value = u"two"}}},
        {"clearing by id drops the name key wherever it leads",
         {{.op = Op::Append, .id = 35, .name = u"N", .value = u"x"},
          {.op = Op::Append, .id = 36, .name = u"N", .value = u"y"},
          {.op = Op::ClearId, .id = 35},
          {.op = Op::ValueByName, .name = u"N", .hr = S_FALSE},
          {.op = Op::FieldById, .id = 36, .pos = 1, .name = u"N", .value = u"y"},
          {.op = Op::Enumerate, .layout = {kClearedSlot, 36}}}},
        {"clearing by name drops the id key wherever it leads",
         {{.op = Op::Append, .id = 40, .name = u"P", .value = u"x"},
          {.op = Op::Append, .id = 40, .name = u"Q", .value = u"y"},
          {.op = Op::ClearName, .name = u"P"},
          {.op = Op::ValueById, .id = 40, .hr = S_FALSE},
          {.op = Op::FieldByName, .id = 40, .pos = 1, .name = u"Q", .value = u"y"},
          {.op = Op::FieldByPos, .id = 40, .pos = 1, .name = u"Q", .value = u"y"}}},
        {"names appended between searches and clears get their keys in order",
         {{.op = Op::Append, .id = 35, .name = u"N", .value = u"x"},
          {.op = Op::ValueByName, .id = 35, .name = u"N", .value = u"x"},
          {.op = Op::Append, .id = 36, .name = u"N", .value = u"y"},
          {.op = Op::Append, .id = 37, .name = u"M", .value = u"m"},
          {.op = Op::ValueByName, .id = 36, .name = u"N", .value = u"y"},
          {.op = Op::ClearId, .id = 36},
          {.op = Op::Append, .id = 38, .name = u"N", .value = u"z"},
          {.op = Op::ClearId, .id = 37},
          {.op = Op::ValueByName, .name = u"M", .hr = S_FALSE},
          {.op = Op::FieldByName, .id = 38, .pos = 3, .name = u"N", .value = u"z"},
          {.op = Op::SetAt, .id = 38, .pos = 3, .name = u"N", .value = u"w"},
          {.op = Op::ValueByName, .id = 38, .name = u"N", .value = u"w"}}},
        // Keys are set when first needed; a clear of the newest slot before that must
        // still drop them where it stands, ids and names alike.
        {"clearing the newest slot before any search drops both its keys",
         {{.op = Op::Append, .id = 35, .name = u"N", .value = u"x"},
          {.op = Op::Append, .id = 35, .name = u"N", .value = u"y"},
          {.op = Op::ClearPos, .pos = 1},
          {.op = Op::Append, .id = 36, .name = u"M", .value = u"z"},
          {.op = Op::ValueById, .id = 35, .hr = S_FALSE},
          {.op = Op::ValueByName, .name = u"N", .hr = S_FALSE},
          {.op = Op::FieldByName, .id = 36, .pos = 2, .name = u"M", .value = u"z"},
          {.op = Op::Append, .id = 35, .name = u"N", .value = u"w"},
          {.op = Op::FieldById, .id = 35, .pos = 3, .name = u"N", .value = u"w"},
          {.op = Op::Enumerate, .layout = {35, kClearedSlot, 36, 35}}}},
        {"clearing the newest slot after a search by id drops the waiting name key",
         {{.op = Op::Append, .id = 35, .name = u"N", .value = u"x"},
          {.op = Op::ValueById, .id = 35, .value = u"x"},
          {.op = Op::Append, .id = 36, .name = u"N", .value = u"y"},
          {.op = Op::ClearPos, .pos = 1},
          {.op = Op::ValueById, .id = 36, .hr = S_FALSE},
          {.op = Op::ValueByName, .name = u"N", .hr = S_FALSE},
          {.op = Op::ValueById, .id = 35, .value = u"x"}}},
        {"clearing the newest slot after a search by name drops the waiting id key",
         {{.op = Op::Append, .id = 35, .name = u"N", .value = u"x"},
          {.op = Op::ValueByName, .id = 35, .name = u"N", .value = u"x"},
          {.op = Op::Append, .id = 35, .name = u"M", .value = u"y"},
          {.op = Op::ClearPos, .pos = 1},
          {.op = Op::ValueById, .id = 35, .hr = S_FALSE},
          {.op = Op::ValueByName, .name = u"M", .hr = S_FALSE},
          {.op = Op::ValueByName, .id = 35, .name = u"N", .value = u"x"}}},
        {"values and names end at their first NUL",
         {{.op = Op::Append, .id = 58, .name = u"Te\0xt"sv, .value = u"ab\0cd"sv},
          {.op = Op::FieldById, .id = 58, .pos = 0, .name = u"Te", .value = u"ab"},
          {.op = Op::ValueByName, .id = 58, .name = u"Te", .value = u"ab"}}},
        {"an empty value is a value",
         {{.op = Op::Append, .id = 58},
          {.op = Op::FieldById, .id = 58, .pos = 0},
          {.op = Op::ValueByName, .hr = S_FALSE}}},
    };
    // The rows also fix these rules. Reads outside the slots give E_INVALIDARG from the Value and
    // Field reads but DISP_E_BADINDEX from Item. Clearing what is absent, including an already
    // cleared slot or a null name, answers S_OK, while an id or position out of range answers
    // E_INVALIDARG. A repeated id takes a new slot, and reads by id find the newest, second over
    // first.
    return cases;
}

class MessageOperations : public ParcelFixture, public ::testing::WithParamInterface<Case> {};

// The key rows expect a clear by position, id or name to drop both keys of the cleared field, even
// where a key leads to another slot. With id 49 named A at 0 and B at 1, clearing position 0
// leaves id 49 reading as absent, while name B still finds position 1.
TEST_P(MessageOperations, Table) {
    ComPtr<ISMessage> message = NewMessage();
    ASSERT_TRUE(message);
    // A fresh client-side application message with a null name and creator, so no case sees
    // another's slots or keys.
    ASSERT_EQ(message->Initialize(nullptr, nullptr, APPLICATION_MESSAGE_TYPE, CLIENT_SIDE, nullptr,
                                  0, nullptr),
              S_OK);
    StepRunner runner(message.Get());
    // The explicit-position rows expect a held slot to be overwritten and a cleared one revived.
    // With one slot, positions 1 and -2 give DISP_E_BADINDEX, while -1 and 512 append. An id or
    // name already leading to another slot is refused, so id 56 at position 0 fails, while id 11,
    // held nowhere, takes slot 0 and both 11 and 35 then find it.
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Adds the step's index, counted from 0 in the row, to every failure inside it.
        SCOPED_TRACE("step " + std::to_string(i));
        runner.Run(steps[i]);
    }
    // Terminate must still succeed after the steps, whatever state they left; the ComPtr then
    // drops the last reference.
    EXPECT_EQ(message->Terminate(), S_OK);
}

// Titles become test names with every character other than a letter or digit turned to '_', e.g.
// "clear by position" to clear_by_position; titles must stay distinct after that change.
INSTANTIATE_TEST_SUITE_P(Parcel, MessageOperations, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                             std::string name = info.param.title;
                             // isalnum is given an unsigned char value, because passing it a
                             // negative char is undefined.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
} // namespace mvr::parcel::testing
