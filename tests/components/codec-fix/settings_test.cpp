// Initialize: Version and MaxValidTagId from the scheduler's section or the codec's
// own, the message class from the root value Parcel.
#include "codec_fixture.h"

#include <gmock/gmock.h>

namespace mvr::fix::testing {
namespace {

// Each test builds its own configuration and hands it to a second codec kept in other_, leaving
// the fixture's codec untouched.
class SettingsTest : public CodecFixture {
protected:
    // A second codec with its own configuration.
    HRESULT InitializeWith(const ComPtr<ConfigDouble>& config) {
        // A fresh codec is made on every call, so the codec being initialized has never seen an
        // earlier configuration; the scheduler name passed with it is what lets kOwnSection take
        // precedence over kFallbackSection, as the next tests show.
        other_ = NewCodec();
        const Bstr scheduler(kScheduler);
        return other_->Initialize(config.Get(), scheduler.Get());
    }

    // Only the root-level Parcel value (empty section name) is set; Version is left for each test
    // to add, and without it Initialize fails with file-not-found.
    static ComPtr<ConfigDouble> WithParcel() {
        auto config = ConfigDouble::Create();
        config->SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        return config;
    }

    // The second codec is released before the fixture's own tear-down runs.
    void TearDown() override {
        other_.Reset();
        CodecFixture::TearDown();
    }

    ComPtr<IProtocol> other_;
};

TEST_F(SettingsTest, VersionFromTheCodecWideSectionWhenTheSchedulerHasNone) {
    auto config = WithParcel();
    // Version exists only in the fallback section, so a FIXT.1.1 message parsing with S_OK shows
    // the fallback was read.
    config->SetString(std::u16string(kFallbackSection), u"Version", u"FIXT.1.1");
    ASSERT_EQ(InitializeWith(config), S_OK);
    Consumed message;
    const Bstr text(Message("35=0|", "FIXT.1.1"));
    EXPECT_EQ(other_->Parse(text.Get(), CLIENT_SIDE, message.Put()), S_OK);
}

TEST_F(SettingsTest, TheSchedulersSectionWinsOverTheCodecWideOne) {
    auto config = WithParcel();
    config->SetString(std::u16string(kOwnSection), u"Version", u"FIX.4.4");
    config->SetString(std::u16string(kFallbackSection), u"Version", u"FIXT.1.1");
    // Own section says 100, fallback says 50: tag 58 surviving Format rules out 50, and tag 100
    // being left out shows the limit of 100 drops tag 100 itself.
    config->SetNumber(std::u16string(kOwnSection), u"MaxValidTagId", 100);
    config->SetNumber(std::u16string(kFallbackSection), u"MaxValidTagId", 50);
    ASSERT_EQ(InitializeWith(config), S_OK);
    Consumed message = Build(HEARTBEAT_MESSAGE_TYPE, {{49, "in"}, {58, "in"}, {100, "out"}});
    Bstr text;
    ASSERT_EQ(other_->Format(message.Get(), CLIENT_SIDE, text.Put()), S_OK);
    EXPECT_EQ(Readable(text.View()), Readable(Message("35=0|49=in|58=in|")));
}

TEST_F(SettingsTest, MissingVersionIsReturnedWithoutAReport) {
    // Neither section has a Version, so Initialize returns the file-not-found code.
    EXPECT_EQ(InitializeWith(WithParcel()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(SettingsTest, OverlongVersionIsRefused) {
    auto config = WithParcel();
    // A 512-character Version is refused with E_INVALIDARG rather than cut short.
    config->SetString(std::u16string(kOwnSection), u"Version", std::u16string(512, u'V'));
    EXPECT_EQ(InitializeWith(config), E_INVALIDARG);
}

TEST_F(SettingsTest, MissingOrMalformedParcelIsReturned) {
    auto missing = ConfigDouble::Create();
    missing->SetString(std::u16string(kOwnSection), u"Version", u"FIX.4.4");
    // A missing Parcel gives file-not-found, while text that is not a class string gives
    // CO_E_CLASSSTRING.
    EXPECT_EQ(InitializeWith(missing), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    auto malformed = ConfigDouble::Create();
    malformed->SetString(std::u16string(kOwnSection), u"Version", u"FIX.4.4");
    malformed->SetString(u"", u"Parcel", u"{not-a-class}");
    EXPECT_EQ(InitializeWith(malformed), CO_E_CLASSSTRING);
}

TEST_F(SettingsTest, UnregisteredMessageClassFailsEachParseWithAReport) {
    auto config = ConfigDouble::Create();
    config->SetString(std::u16string(kOwnSection), u"Version", u"FIX.4.4");
    config->SetString(u"", u"Parcel", u"{11111111-2222-3333-4444-555555555555}");
    // A well-formed but unregistered class still initializes; the failure appears only at Parse,
    // as REGDB_E_CLASSNOTREG plus exactly one description on the config.
    ASSERT_EQ(InitializeWith(config), S_OK);
    Consumed message;
    const Bstr text(Message("35=0|"));
    EXPECT_EQ(other_->Parse(text.Get(), CLIENT_SIDE, message.Put()), REGDB_E_CLASSNOTREG);
    EXPECT_THAT(config->Descriptions(),
                ::testing::ElementsAre(u"ISMessage::CoCreateInstance error."));
}

TEST_F(SettingsTest, NullConfigIsRefused) {
    other_ = NewCodec();
    // Both arguments are null here and the result is E_POINTER.
    EXPECT_EQ(other_->Initialize(nullptr, nullptr), E_POINTER);
}

} // namespace
} // namespace mvr::fix::testing
