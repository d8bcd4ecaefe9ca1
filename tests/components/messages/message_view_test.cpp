// ISMessageView: the copy-free reads give what the public Get operations give, point
// into the message itself, and follow the message's own reference rule.
#include "tests/components/messages/parcel_fixture.h"

#include "interfaces/field_id.h"
#include "interfaces/message_view.h"
#include "platform/com/errorinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace mvr::parcel::testing {
namespace {

using namespace std::literals;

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
        view_.Reset();
        if (message_) {
            message_->Terminate();
            message_.Reset();
        }
        EXPECT_EQ(can_unload_(), S_OK);
        ParcelFixture::TearDown();
    }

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
        return std::u16string(text, static_cast<std::size_t>(len));
    }

    ComPtr<ISMessage> message_;
    ComPtr<ISMessageView> view_;
};

TEST_F(MessageView, AgreesWithThePublicReadsSlotBySlot) {
    ASSERT_EQ(Append(SenderCompID, u"BRK"), S_OK);
    ASSERT_EQ(Append(Price, u""), S_OK);
    ASSERT_EQ(Append(Text, u"a\0b"sv), S_OK); // kept up to the NUL
    ASSERT_EQ(Append(OrderQty, u"10", u"Qty"), S_OK);
    ASSERT_EQ(Append(Symbol, u"gone"), S_OK);
    ASSERT_EQ(message_->ClearFieldByID(Symbol), S_OK);
    // Overwritten in place, then written again at the end under the same id.
    Variant v(u"20"sv);
    ASSERT_EQ(message_->SetField(nullptr, OrderQty, STRING_FIELD_TYPE, 3, 2, &v), S_OK);

    LONG count = -1, public_count = -1;
    ASSERT_EQ(view_->Count(&count), S_OK);
    ASSERT_EQ(message_->get_Count(&public_count), S_OK);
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
    EXPECT_EQ(ViewAt(2), u"a");
    EXPECT_EQ(ViewAt(3), u"20");
}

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
    view_.Reset();
    EXPECT_EQ(message_->AddRef(), 1001u);
    EXPECT_EQ(message_->Release(), 1000u);
    // The view is the same object: it leads back to the message interface.
    ASSERT_EQ(message_.As(view_), S_OK);
    ComPtr<ISMessage> back;
    ASSERT_EQ(view_.As(back), S_OK);
    EXPECT_EQ(back.Get(), message_.Get());
}

TEST_F(MessageView, ErrorInfoStaysWithThePublicInterface) {
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(message_.As(support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISMessage::iid), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(ISMessageView::iid), S_FALSE);
}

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

} // namespace
} // namespace mvr::parcel::testing
