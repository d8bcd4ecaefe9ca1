// ISMessageView: the copy-free reads give what the public Get operations give, point
// into the message itself, and follow the message's own reference rule; the bulk
// append leaves the message as SetField one field at a time does.
#include "tests/components/messages/parcel_fixture.h"

#include "interfaces/field_id.h"
#include "interfaces/message_view.h"
#include "platform/com/errorinfo.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace mvr::parcel::testing {
namespace {

using namespace std::literals;

// Each test gets a freshly initialized message on the server side with a field count hint of 0,
// plus the view queried from that same object. TearDown drops the view, then terminates the
// message, and expects can_unload_ to report S_OK.
class MessageView : public ParcelFixture {
protected:
    void SetUp() override {
        ParcelFixture::SetUp();
        message_ = NewMessage();
        ASSERT_TRUE(message_);
        ASSERT_EQ(message_->Initialize(nullptr, nullptr, APPLICATION_MESSAGE_TYPE, SERVER_SIDE,
                                       nullptr, 0, nullptr),
                  S_OK);
        ASSERT_EQ(message_.As(view_), S_OK);
        ASSERT_TRUE(view_);
    }
    void TearDown() override {
        // The view holds a reference on the message object itself, so it is released first,
        // leaving only message_ when Terminate and the unload check run.
        view_.Reset();
        if (message_) {
            message_->Terminate();
            message_.Reset();
        }
        EXPECT_EQ(can_unload_(), S_OK);
        ParcelFixture::TearDown();
    }

    // Appends through the public SetField at position -1 with the value's full length, so any cut
    // at a NUL happens inside the message. An empty name is passed as nullptr, and a non-empty one
    // as a temporary Bstr that lives until the end of the full expression, which covers the whole
    // call.
    HRESULT Append(FieldID id, std::u16string_view value, std::u16string_view name = {}) {
        Variant v(value);
        return message_->SetField(name.empty() ? nullptr : Bstr(name).Get(), id, STRING_FIELD_TYPE,
                                  -1, LONG(value.size()), &v);
    }

    // The view's text of slot `pos`, or a marker for S_FALSE and failures.
    std::u16string ViewAt(LONG pos, FieldID* id = nullptr) {
        const OLECHAR* text = nullptr;
        LONG len = -1;
        const HRESULT hr = view_->GetFieldView(pos, id, &text, &len);
        if (hr != S_OK)
            return hr == S_FALSE ? u"<cleared>" : u"<error>";
        // The length is read only on S_OK. Copying into an owned string lets tests compare slots
        // after the message changes.
        return std::u16string(text, static_cast<std::size_t>(len));
    }

    ComPtr<ISMessage> message_;
    ComPtr<ISMessageView> view_;
};

// Slots after the appends are 0 SenderCompID "BRK", 1 Price "", 2 Text "a", 3 OrderQty "10" named
// Qty, and 4 Symbol cleared. Every slot is compared with GetValueByPosition: id and text for live
// ones, and the cleared marker where the public read gives S_FALSE.
TEST_F(MessageView, AgreesWithThePublicReadsSlotBySlot) {
    ASSERT_EQ(Append(SenderCompID, u"BRK"), S_OK);
    ASSERT_EQ(Append(Price, u""), S_OK);
    ASSERT_EQ(Append(Text, u"a\0b"sv), S_OK); // kept up to the NUL
    ASSERT_EQ(Append(OrderQty, u"10", u"Qty"), S_OK);
    ASSERT_EQ(Append(Symbol, u"gone"), S_OK);
    ASSERT_EQ(message_->ClearFieldByID(Symbol), S_OK);
    // Overwritten in place, then written again at the end under the same id.
    Variant v(u"20"sv);
    // Position 3 and length 2 target the OrderQty slot, with "20" replacing "10".
    ASSERT_EQ(message_->SetField(nullptr, OrderQty, STRING_FIELD_TYPE, 3, 2, &v), S_OK);

    LONG count = -1, public_count = -1;
    ASSERT_EQ(view_->Count(&count), S_OK);
    ASSERT_EQ(message_->get_Count(&public_count), S_OK);
    // Five slots: clearing Symbol leaves its slot counted, and the overwrite at position 3 adds
    // none.
    ASSERT_EQ(count, 5);
    EXPECT_EQ(count, public_count);
    for (LONG pos = 0; pos < count; ++pos) {
        FieldID id{}, public_id{};
        Variant value;
        const std::u16string text = ViewAt(pos, &id);
        const HRESULT hr = message_->GetValueByPosition(pos, &public_id, &value);
        if (hr == S_FALSE) {
            EXPECT_EQ(text, u"<cleared>") << pos;
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(id, public_id) << pos;
        EXPECT_EQ(text, BstrView(value.bstrVal)) << pos;
    }
    // The stored Text ends at the NUL, so the view gives "a", not three characters.
    EXPECT_EQ(ViewAt(2), u"a");
    EXPECT_EQ(ViewAt(3), u"20");
}

// With one slot, -1, 1 (one past the end) and 512 are all out of range. Each must return
// E_INVALIDARG without touching id, text or len. A cleared slot is in range but gives S_FALSE, and
// len keeps 77 there too.
TEST_F(MessageView, PositionsThatAreNoSlotFailAndLeaveTheOutputs) {
    ASSERT_EQ(Append(SenderCompID, u"BRK"), S_OK);
    const OLECHAR* text = u"untouched";
    LONG len = 77;
    FieldID id = Price;
    for (const LONG pos : {-1L, 1L, 512L}) {
        EXPECT_EQ(view_->GetFieldView(pos, &id, &text, &len), E_INVALIDARG) << pos;
        EXPECT_EQ(len, 77);
        EXPECT_EQ(id, Price);
        EXPECT_EQ(text, std::u16string_view(u"untouched"));
    }
    ASSERT_EQ(message_->ClearFieldByPosition(0), S_OK);
    EXPECT_EQ(view_->GetFieldView(0, &id, &text, &len), S_FALSE);
    EXPECT_EQ(len, 77);
}

// An empty value is still live: Price gives S_OK with length 0. A cleared id (Symbol) and one
// never set (OrderQty) both give S_FALSE, and the preset len of 5 stays.
TEST_F(MessageView, ValueByIdSeesOnlyLiveFields) {
    ASSERT_EQ(Append(SenderCompID, u"BRK"), S_OK);
    ASSERT_EQ(Append(Price, u""), S_OK);
    ASSERT_EQ(Append(Symbol, u"S"), S_OK);
    ASSERT_EQ(message_->ClearFieldByID(Symbol), S_OK);

    const OLECHAR* text = nullptr;
    LONG len = -1;
    ASSERT_EQ(view_->GetValueViewByID(SenderCompID, &text, &len), S_OK);
    EXPECT_EQ(std::u16string_view(text, static_cast<std::size_t>(len)), u"BRK");
    ASSERT_EQ(view_->GetValueViewByID(Price, &text, &len), S_OK);
    EXPECT_EQ(len, 0);
    len = 5;
    EXPECT_EQ(view_->GetValueViewByID(Symbol, &text, &len), S_FALSE);
    EXPECT_EQ(view_->GetValueViewByID(OrderQty, &text, &len), S_FALSE);
    EXPECT_EQ(len, 5);
}

// The positional read and the read by id return the same address, so neither copies the text per
// call.
TEST_F(MessageView, TextsPointIntoTheMessage) {
    ASSERT_EQ(Append(SenderCompID, u"BRK"), S_OK);
    const OLECHAR* first = nullptr;
    const OLECHAR* again = nullptr;
    LONG len = 0;
    ASSERT_EQ(view_->GetFieldView(0, nullptr, &first, &len), S_OK);
    ASSERT_EQ(view_->GetValueViewByID(SenderCompID, &again, &len), S_OK);
    EXPECT_EQ(first, again);
}

TEST_F(MessageView, FollowsTheMessageReferenceRule) {
    // The message counts 1000 from Initialize; the view taken in SetUp added one.
    EXPECT_EQ(view_->AddRef(), 1002u);
    EXPECT_EQ(view_->Release(), 1001u);
    // Dropping the view's reference brings the shared count back to 1000, which the next AddRef on
    // the message shows as 1001.
    view_.Reset();
    EXPECT_EQ(message_->AddRef(), 1001u);
    EXPECT_EQ(message_->Release(), 1000u);
    // The view is the same object: it leads back to the message interface.
    ASSERT_EQ(message_.As(view_), S_OK);
    ComPtr<ISMessage> back;
    ASSERT_EQ(view_.As(back), S_OK);
    EXPECT_EQ(back.Get(), message_.Get());
}

// Rich error info is declared for ISMessage only: the view interface answers S_FALSE, so callers
// of the view get bare HRESULTs.
TEST_F(MessageView, ErrorInfoStaysWithThePublicInterface) {
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(message_.As(support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISMessage::iid), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISMessageView::iid), S_FALSE);
}

// Initializing again empties the same object, and the view taken before sees the new, empty state.
// A null count pointer is refused with E_POINTER.
TEST_F(MessageView, CountFollowsInitialize) {
    ASSERT_EQ(Append(SenderCompID, u"BRK"), S_OK);
    ASSERT_EQ(message_->Initialize(nullptr, nullptr, LOGON_MESSAGE_TYPE, CLIENT_SIDE, nullptr, 0,
                                   nullptr),
              S_OK);
    LONG count = -1;
    ASSERT_EQ(view_->Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(view_->Count(nullptr), E_POINTER);
}

// Seventy fields with ids 100 to 169. Field i has length i % 5 filled with 'a' + i % 26, so i = 7
// gives "hh". Id 103 is cleared inside the message and 169 as its last slot. Every block is
// checked against single-slot reads.
TEST_F(MessageView, BlockReadsAgreeWithSlotReadsFromAnyStart) {
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(Append(static_cast<FieldID>(100 + i), std::u16string(i % 5, u'a' + i % 26)),
                  S_OK);
    ASSERT_EQ(message_->ClearFieldByID(static_cast<FieldID>(103)), S_OK);
    ASSERT_EQ(message_->ClearFieldByID(static_cast<FieldID>(169)), S_OK);

    for (const LONG capacity : {1L, 3L, 64L, 100L}) {
        // Starts step by the capacity up to 70, and got must be min(capacity, 70 - first).
        // Capacity 64 reads 64 then 6. Capacity 100 reads all 70 at once. Capacity 1 also starts
        // at 70, the end, and gets 0.
        for (LONG first = 0; first <= 70; first += capacity) {
            std::vector<MessageFieldView> views(static_cast<std::size_t>(capacity));
            LONG got = -1;
            ASSERT_EQ(view_->GetFieldViews(first, capacity, views.data(), &got), S_OK);
            ASSERT_EQ(got, std::min(capacity, 70 - first));
            for (LONG i = 0; i < got; ++i) {
                SCOPED_TRACE(first + i);
                const MessageFieldView& v = views[static_cast<std::size_t>(i)];
                FieldID id{};
                const std::u16string one = ViewAt(first + i, &id);
                if (one == u"<cleared>") {
                    // A cleared slot in a block read is length -1 with a null text.
                    EXPECT_EQ(v.length, -1);
                    EXPECT_EQ(v.text, nullptr);
                    continue;
                }
                EXPECT_EQ(v.id, id);
                ASSERT_GE(v.length, 0);
                EXPECT_EQ(std::u16string_view(v.text, static_cast<std::size_t>(v.length)), one);
            }
        }
    }
}

// With one field: start -1, start 2 (past the end) and a negative capacity give E_INVALIDARG. A
// null array or a null count pointer gives E_POINTER. got keeps 9 through all of these failures.
TEST_F(MessageView, BlockReadsRefuseBadArguments) {
    ASSERT_EQ(Append(SenderCompID, u"BRK"), S_OK);
    MessageFieldView views[2]{};
    LONG got = 9;
    EXPECT_EQ(view_->GetFieldViews(-1, 2, views, &got), E_INVALIDARG);
    EXPECT_EQ(view_->GetFieldViews(2, 2, views, &got), E_INVALIDARG);
    EXPECT_EQ(view_->GetFieldViews(0, -1, views, &got), E_INVALIDARG);
    EXPECT_EQ(view_->GetFieldViews(0, 2, nullptr, &got), E_POINTER);
    EXPECT_EQ(view_->GetFieldViews(0, 2, views, nullptr), E_POINTER);
    EXPECT_EQ(got, 9);
    // The end of the message is a valid start with nothing to give.
    EXPECT_EQ(view_->GetFieldViews(1, 2, views, &got), S_OK);
    EXPECT_EQ(got, 0);
}

// One parameter set: name becomes the test's name suffix, and fields holds the tag and value of
// each field, in append order.
struct BulkCase {
    const char* name;
    std::vector<std::pair<int, std::u16string>> fields;
};

// The fixture's message_ receives the one-by-one appends. Each test builds a second message for
// the bulk append, and the two are compared through public reads only.
class BulkAppend : public MessageView, public ::testing::WithParamInterface<BulkCase> {
protected:
    // std::to_string gives only ASCII digits and a minus sign, so widening each char keeps the
    // text exact.
    static std::u16string Num(long n) {
        const std::string digits = std::to_string(n);
        return std::u16string(digits.begin(), digits.end());
    }
    // Every public read of the message, as one comparable text.
    std::u16string Dump(ISMessage* message) {
        LONG count = 0;
        EXPECT_EQ(message->get_Count(&count), S_OK);
        std::u16string out;
        for (LONG pos = 0; pos < count; ++pos) {
            FieldID id{};
            Variant value;
            const HRESULT hr = message->GetValueByPosition(pos, &id, &value);
            // Recording the HRESULT of every slot makes cleared or failed slots part of the
            // comparison, not just the values.
            out += u"[" + Num(hr) + u":" + Num(id) + u"=" +
                   std::u16string(BstrView(value.bstrVal)) + u"]";
        }
        // Looking up every tag of the case, including ones never appended after a stop, captures
        // which slot each id resolves to. For a repeated id, that is the last slot in
        // RepeatedIdLeadsToTheLast.
        for (const auto& [tag, text] : GetParam().fields) {
            LONG pos = -1, len = -1;
            Variant value;
            const HRESULT hr = message->GetFieldByID(static_cast<FieldID>(tag), nullptr, nullptr,
                                                     &pos, &len, &value);
            out += u"{" + Num(hr) + u":" + Num(pos) + u"/" + Num(len) + u"=" +
                   std::u16string(BstrView(value.bstrVal)) + u"}";
        }
        return out;
    }
};

// Appends one by one until the first failure, keeping that HRESULT and the success count. The bulk
// call must return the same HRESULT, report the same count, and leave identical public reads. In
// StopsAtAnIdOutOfRange, "kept" lands, -3 fails, and both paths report 1.
TEST_P(BulkAppend, LeavesTheMessageAsOneSetFieldPerFieldDoes) {
    const auto& fields = GetParam().fields;
    HRESULT one_by_one = S_OK;
    LONG appended = 0;
    for (const auto& [tag, text] : fields) {
        one_by_one = Append(static_cast<FieldID>(tag), text);
        if (FAILED(one_by_one))
            break;
        ++appended;
    }

    ComPtr<ISMessage> bulk = NewMessage();
    ASSERT_EQ(bulk->Initialize(nullptr, nullptr, APPLICATION_MESSAGE_TYPE, SERVER_SIDE, nullptr, 4,
                               nullptr),
              S_OK);
    ComPtr<ISMessageView> bulk_view;
    ASSERT_EQ(bulk.As(bulk_view), S_OK);
    std::vector<MessageFieldView> views;
    for (const auto& [tag, text] : fields)
        views.push_back({static_cast<FieldID>(tag), static_cast<LONG>(text.size()), text.data()});
    LONG done = -1;
    EXPECT_EQ(bulk_view->AppendFieldViews(views.data(), static_cast<LONG>(views.size()), &done),
              one_by_one);
    EXPECT_EQ(done, appended);
    EXPECT_EQ(Dump(bulk.Get()), Dump(message_.Get()));
    // Same order as TearDown: the view's reference goes before Terminate.
    bulk_view.Reset();
    bulk->Terminate();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BulkAppend,
    ::testing::Values(
        BulkCase{"Empty", {}},
        BulkCase{"Plain", {{35, u"D"}, {49, u"BRK"}, {44, u""}, {58, u"free text"}}},
        BulkCase{"CutAtNul", {{58, u"a\0b"s}, {148, u"\0"s}}},
        // A NUL at every place of values up to ten characters long.
        BulkCase{"CutAtNulWhereverItStands",
                 [] {
                     std::vector<std::pair<int, std::u16string>> cut;
                     for (std::size_t size = 1; size <= 10; ++size)
                         for (std::size_t nul = 0; nul < size; ++nul) {
                             std::u16string value(size, u'v');
                             value[nul] = u'\0';
                             cut.emplace_back(1000 + static_cast<int>(cut.size()), value);
                         }
                     return cut;
                 }()},
        BulkCase{"RepeatedIdLeadsToTheLast", {{58, u"one"}, {55, u"S"}, {58, u"two"}}},
        BulkCase{"StopsAtAnIdOutOfRange", {{58, u"kept"}, {-3, u"x"}, {55, u"not reached"}}},
        BulkCase{"StopsAtATooLargeId", {{58, u"kept"}, {99999, u"x"}}},
        // More than the hint and the first table size: the tables grow on the way.
        BulkCase{"ManyFields",
                 [] {
                     std::vector<std::pair<int, std::u16string>> many;
                     for (int i = 0; i < 300; ++i)
                         many.emplace_back(1000 + i * 7, std::u16string(i % 40, u'v'));
                     return many;
                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

// The second entry has the cleared form of a block read (length -1, null text). Append refuses it
// with E_INVALIDARG after the first entry has landed, so done is 1. A positive length with a null
// text gives E_POINTER with done 0. A null array with count 1 gives E_POINTER, and a negative
// count gives E_INVALIDARG. An empty call may pass nulls for both array and done. The final count
// of 1 shows only "x" was added.
TEST_F(MessageView, BulkAppendRefusesBadArguments) {
    const std::u16string text = u"x";
    const MessageFieldView cleared[] = {{Text, 1, text.data()}, {Symbol, -1, nullptr}};
    LONG done = -1;
    EXPECT_EQ(view_->AppendFieldViews(cleared, 2, &done), E_INVALIDARG);
    EXPECT_EQ(done, 1);
    const MessageFieldView no_text[] = {{Text, 3, nullptr}};
    EXPECT_EQ(view_->AppendFieldViews(no_text, 1, &done), E_POINTER);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(view_->AppendFieldViews(nullptr, 1, &done), E_POINTER);
    EXPECT_EQ(view_->AppendFieldViews(cleared, -1, &done), E_INVALIDARG);
    EXPECT_EQ(view_->AppendFieldViews(nullptr, 0, nullptr), S_OK);
    LONG count = -1;
    ASSERT_EQ(view_->Count(&count), S_OK);
    EXPECT_EQ(count, 1);
}

TEST_F(MessageView, NamedBulkAppendKeepsTheNamesAndRefusesBadOnes) {
    const std::u16string price = u"12.5";
    const std::u16string side = u"1";
    const std::u16string name = u"Price";
    // Each entry is id, value length, value, name length, name. "12.5" is 4 long and "Price" 5,
    // while a zero length with a null name appends an unnamed field.
    const NamedFieldView fields[] = {{Price, 4, price.data(), 5, name.data()},
                                     {Side, 1, side.data(), 0, nullptr}};
    LONG done = -1;
    ASSERT_EQ(view_->AppendNamedFieldViews(fields, 2, &done), S_OK);
    EXPECT_EQ(done, 2);
    FieldID id{};
    Variant value;
    ASSERT_EQ(message_->GetFieldByName(Bstr(name).Get(), &id, nullptr, nullptr, nullptr, &value),
              S_OK);
    EXPECT_EQ(id, Price);
    EXPECT_EQ(BstrView(value.bstrVal), price);

    // A negative name length, or a positive one with no text, gives E_INVALIDARG before anything
    // lands: done is 0 and the count stays 2.
    const NamedFieldView bad_names[] = {{Text, 1, side.data(), -1, nullptr},
                                        {Text, 1, side.data(), 2, nullptr}};
    for (const NamedFieldView& bad : bad_names) {
        EXPECT_EQ(view_->AppendNamedFieldViews(&bad, 1, &done), E_INVALIDARG);
        EXPECT_EQ(done, 0);
    }
    LONG count = -1;
    ASSERT_EQ(view_->Count(&count), S_OK);
    EXPECT_EQ(count, 2);
}

// texts[n] has length n, starting at 'a' + n, so texts[3] is "def". Field i, with id 1000 + i,
// takes texts[i - 1] as its value (lengths 0 to 19) and texts[i] as its name (lengths 1 to 20).
// Each name and value is then read back by id.
TEST_F(MessageView, NamedBulkAppendKeepsNamesAndValuesOfAnyLength) {
    std::vector<std::u16string> texts;
    for (std::size_t size = 0; size <= 20; ++size) {
        std::u16string text;
        for (std::size_t i = 0; i < size; ++i)
            text += static_cast<char16_t>(u'a' + (size + i) % 26);
        texts.push_back(text);
    }
    std::vector<NamedFieldView> fields;
    for (std::size_t i = 1; i < texts.size(); ++i) // a name is never empty here
        fields.push_back({static_cast<FieldID>(1000 + i), static_cast<LONG>(texts[i - 1].size()),
                          texts[i - 1].data(), static_cast<LONG>(texts[i].size()),
                          texts[i].data()});
    LONG done = -1;
    ASSERT_EQ(view_->AppendNamedFieldViews(fields.data(), static_cast<LONG>(fields.size()), &done),
              S_OK);
    EXPECT_EQ(done, static_cast<LONG>(fields.size()));
    for (std::size_t i = 1; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        Bstr name;
        Variant value;
        ASSERT_EQ(message_->GetFieldByID(static_cast<FieldID>(1000 + i), name.Put(), nullptr,
                                         nullptr, nullptr, &value),
                  S_OK);
        EXPECT_EQ(name.View(), texts[i]);
        EXPECT_EQ(BstrView(value.bstrVal), texts[i - 1]);
    }
}

// Negative, zero, small, large and INT_MAX hints must all be accepted. Each round initializes the
// same message again, which empties it. It then appends 200 fields with ids 1 to 200 and values
// "v" followed by i % 9 'w's, and reads each one back by id.
TEST_F(MessageView, AnyFieldCountHintHoldsAnyNumberOfFields) {
    for (const LONG hint : {LONG{-7}, LONG{0}, LONG{3}, LONG{5000}, LONG{INT_MAX}}) {
        SCOPED_TRACE(hint);
        ASSERT_EQ(message_->Initialize(nullptr, nullptr, APPLICATION_MESSAGE_TYPE, SERVER_SIDE,
                                       nullptr, hint, nullptr),
                  S_OK);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(Append(static_cast<FieldID>(1 + i), u"v" + std::u16string(i % 9, u'w')),
                      S_OK);
        for (int i = 0; i < 200; ++i) {
            Variant value;
            ASSERT_EQ(message_->GetValueByID(static_cast<FieldID>(1 + i), &value), S_OK);
            EXPECT_EQ(BstrView(value.bstrVal), u"v" + std::u16string(i % 9, u'w'));
        }
    }
}

} // namespace
} // namespace mvr::parcel::testing
