/*
 * Tests the per-thread error-info slot through mvr::SetErrorInfoText and the GetErrorInfo,
 * SetErrorInfo and CreateErrorInfo calls. SetErrorInfoText stores an error object holding a
 * source, a description and an interface GUID, then returns the HRESULT to report. GetErrorInfo
 * hands that object out and empties the slot, so each read here sees only what the latest set
 * left. TakeErrorInfo and Description wrap retrieval and turn a returned BSTR into an owned
 * u16string.
 */
#include "platform/com/errorinfo.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

// A fixed GUID passed as the interface id and read back from the error object.
constexpr IID kIid = mvr::Guid("{11111111-2222-3333-4444-555555555555}");

mvr::ComPtr<IErrorInfo> TakeErrorInfo() {
    mvr::ComPtr<IErrorInfo> info;
    // The result code is ignored; an empty slot leaves info empty, which callers test as false.
    GetErrorInfo(0, info.Put());
    return info;
}

std::u16string Description(IErrorInfo* info) {
    BSTR text = nullptr;
    EXPECT_EQ(info->GetDescription(&text), S_OK);
    // Adopt owns the returned BSTR, so it is freed once Str has copied the text.
    return mvr::Bstr::Adopt(text).Str();
}

TEST(ErrorInfo, SetTextFillsEveryField) {
    EXPECT_EQ(mvr::SetErrorInfoText(u"Source.Name", u"went wrong", kIid, E_INVALIDARG),
              E_INVALIDARG);
    auto info = TakeErrorInfo();
    ASSERT_TRUE(info);
    GUID guid{};
    ASSERT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, kIid);
    BSTR source = nullptr;
    ASSERT_EQ(info->GetSource(&source), S_OK);
    EXPECT_EQ(mvr::Bstr::Adopt(source).View(), u"Source.Name");
    EXPECT_EQ(Description(info.Get()), u"went wrong");
}

TEST(ErrorInfo, SuccessCodeBecomesDispException) {
    // S_OK is replaced by DISP_E_EXCEPTION, while S_FALSE comes back unchanged.
    EXPECT_EQ(mvr::SetErrorInfoText(u"s", u"d", kIid, S_OK), DISP_E_EXCEPTION);
    EXPECT_EQ(mvr::SetErrorInfoText(u"s", u"d", kIid, S_FALSE), S_FALSE);
}

TEST(ErrorInfo, GetClearsTheSlot) {
    mvr::SetErrorInfoText(u"s", u"first", kIid, E_FAIL);
    IErrorInfo* raw = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &raw), S_OK);
    ASSERT_NE(raw, nullptr);
    raw->Release();
    // The first read emptied the slot, so this one gives S_FALSE and a null pointer.
    EXPECT_EQ(GetErrorInfo(0, &raw), S_FALSE);
    EXPECT_EQ(raw, nullptr);
    // A null output address is rejected.
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, SetReplacesAndNullClears) {
    mvr::SetErrorInfoText(u"s", u"first", kIid, E_FAIL);
    // A second set replaces the first.
    mvr::SetErrorInfoText(u"s", u"second", kIid, E_FAIL);
    auto info = TakeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(Description(info.Get()), u"second");

    mvr::SetErrorInfoText(u"s", u"third", kIid, E_FAIL);
    // Setting null empties the slot.
    EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);
    EXPECT_FALSE(TakeErrorInfo());
}

TEST(ErrorInfo, EachThreadHasItsOwnSlot) {
    mvr::SetErrorInfoText(u"s", u"main thread", kIid, E_FAIL);
    std::promise<bool> seen_empty;
    std::promise<std::u16string> own;
    std::thread other([&] {
        // The new thread starts with an empty slot even though the main thread set one.
        seen_empty.set_value(!TakeErrorInfo());
        mvr::SetErrorInfoText(u"s", u"other thread", kIid, E_FAIL);
        auto info = TakeErrorInfo();
        own.set_value(info ? Description(info.Get()) : u"");
        // Left set at thread exit: released with the thread.
        mvr::SetErrorInfoText(u"s", u"left behind", kIid, E_FAIL);
    });
    // Joining first guarantees both promises are set before their futures are read.
    other.join();
    EXPECT_TRUE(seen_empty.get_future().get());
    EXPECT_EQ(own.get_future().get(), u"other thread");
    auto info = TakeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(Description(info.Get()), u"main thread");
}

TEST(ErrorInfo, CreateErrorInfoObjectAnswersBothInterfaces) {
    mvr::ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.Put()), S_OK);
    EXPECT_EQ(create->SetDescription(nullptr), S_OK);
    EXPECT_EQ(create->SetHelpContext(7), S_OK);
    mvr::ComPtr<IErrorInfo> info;
    ASSERT_EQ(create.As(info), S_OK);
    // Preloaded with a non-null pointer so the test can tell GetDescription writes null rather
    // than leaving the value alone.
    OLECHAR stale[] = u"stale";
    BSTR text = stale;
    ASSERT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(text, nullptr); // a null description stays null
    DWORD context = 0;
    ASSERT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 7u);
    // A first argument other than 0 is rejected.
    EXPECT_EQ(SetErrorInfo(1, info.Get()), E_INVALIDARG);
}

} // namespace
