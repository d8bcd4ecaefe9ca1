// The codec's settings: DefaultValues, the export lists and filter, and Initialize with
// its two sections.
#include "codec_fixture.h"
#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/default_values.h"
#include "components/codec-exchange/message_choice.h"
#include "components/codec-exchange/protocol_settings.h"

namespace mvr::xc::testing {
namespace {

using Store = std::map<LONG, std::string>;

// Gathers the parsed pairs into an ordered map from tag to value so that a whole store can be
// compared with EXPECT_EQ; if a tag were seen twice, emplace would keep the first entry.
Store StoreOf(const DefaultValues& values) {
    Store out;
    for (const auto& [tag, value] : values)
        out.emplace(tag, A(value));
    return out;
}

// Parsing keeps every pair read before the first error and returns false at that error. A trailing
// pair without its separator fails but keeps what came before, as does "44=100|59=0". Either '|'
// or SOH ends a pair. A repeated tag keeps its first value. The pair with tag 30001 ends parsing
// with success, and whatever follows it, even "x", is left unread.
TEST(DefaultValuesText, PairsUpToTheFirstError) {
    struct D {
        std::string_view text;
        bool ok;
        Store store;
    };
    // Each case gives the text, the expected result and the store expected afterwards. The
    // six-digit tag, the leading blank, a lone "44" and the non-numeric tag "x" all fail.
    const D cases[] = {
        {"44=100|59=0|", true, {{44, "100"}, {59, "0"}}},
        {"44=100\x01"
         "59=0\x01",
         true,
         {{44, "100"}, {59, "0"}}},
        {"44=100|59=0", false, {{44, "100"}}},
        {"123456=1|", false, {}},
        {" 44=1|", false, {}},
        {"44=|", true, {{44, ""}}},
        {"44=1|44=2|", true, {{44, "1"}}},
        {"30001=1|44=2|", true, {}},
        {"44=1|30001=|x", true, {{44, "1"}}},
        {"", true, {}},
        {"44", false, {}},
        {"44=1|x=2|", false, {{44, "1"}}},
    };
    for (const auto& c : cases) {
        // The store starts with a stale entry for tag 1, and no expected store contains it. This
        // shows that parsing empties the store first, whether or not it succeeds.
        DefaultValues store{{1, u"stale"}};
        CodecFlags flags;
        EXPECT_EQ(ParseDefaultValues(U(c.text), store, flags), c.ok) << c.text;
        EXPECT_EQ(StoreOf(store), c.store) << c.text;
    }
}

// Each occurrence of 5587 or 5575 sets its flag, so the last one decides. Here 5587=0 then 5587=1
// leaves volume_as_int on, and 5575=1 then 5575=0 leaves summer_time off.
TEST(DefaultValuesText, FlagsFollowTheLastOccurrence) {
    DefaultValues store;
    CodecFlags flags;
    ASSERT_TRUE(ParseDefaultValues(u"5587=0|5587=1|5575=1|5575=0|", store, flags));
    EXPECT_TRUE(flags.volume_as_int);
    EXPECT_FALSE(flags.summer_time);
    // The store keeps the first value of the repeated tag, even though the flag followed the last
    // one.
    EXPECT_EQ(A(store.at(5587)), "0");
}

// The bound is inclusive: a value of exactly kMaxDefaultValueLength characters parses, and one
// more makes the parse fail.
TEST(DefaultValuesText, AValueHasABoundedLength) {
    DefaultValues store;
    CodecFlags flags;
    const std::u16string longest = u"58=" + std::u16string(kMaxDefaultValueLength, u'x') + u"|";
    EXPECT_TRUE(ParseDefaultValues(longest, store, flags));
    const std::u16string too_long =
        u"58=" + std::u16string(kMaxDefaultValueLength + 1, u'x') + u"|";
    EXPECT_FALSE(ParseDefaultValues(too_long, store, flags));
}

// Commas and runs of blanks both separate entries, and empty pieces are dropped. Because the
// result is a set, the repeated "CA" appears once.
TEST(ExportLists, CutAtCommasAndBlanks) {
    const auto set = ParseExportKey(u"CA, TL,,CA  XATH");
    EXPECT_EQ(set, (std::set<std::u16string>{u"CA", u"TL", u"XATH"}));
    EXPECT_TRUE(ParseExportKey(u"").empty());
    EXPECT_TRUE(ParseExportKey(u" , ").empty());
}

// An inactive filter keeps everything, even with "*" listed. An active filter with nothing listed
// also keeps everything. With "*" as a code, every text is dropped, even the four-character
// "CAXA", while the listed filter keeps that same text.
TEST(ExportFilterRule, KeepsWhatIsNotExported) {
    ExportFilter inactive;
    inactive.codes = {u"*"};
    ExportFilter nothing_listed;
    nothing_listed.active = true;
    ExportFilter listed;
    listed.active = true;
    listed.codes = {u"CA", u"TL"};
    listed.venues = {u"XATH"};
    ExportFilter all;
    all.active = true;
    all.codes = {u"*"};

    // The texts put a two-letter code first and, in ca_v, ca_w and cc_v, a venue in the next four
    // characters, padded with blanks to 79, 79, 9, 39 and 93 characters. Under the listed filter,
    // CA is dropped only with venue XATH, TL is dropped with blanks where a venue would be, and
    // the unlisted CC and TO are kept.
    const std::u16string ca_v = u"CAXATH" + std::u16string(73, u' ');
    const std::u16string ca_w = u"CAXOTH" + std::u16string(73, u' ');
    const std::u16string cc_v = u"CCXATHMMC";
    const std::u16string tl = u"TL" + std::u16string(37, u' ');
    const std::u16string to = u"TO" + std::u16string(91, u' ');
    struct K {
        const ExportFilter* filter;
        std::u16string_view text;
        bool kept;
    };
    const K cases[] = {
        {&inactive, ca_v, true}, {&nothing_listed, ca_v, true}, {&nothing_listed, tl, true},
        {&listed, ca_v, false},  {&listed, ca_w, true},         {&listed, cc_v, true},
        {&listed, tl, false},    {&listed, to, true},           {&all, ca_w, false},
        {&all, u"CAXA", false},  {&listed, u"CAXA", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.filter->KeepsAsExchangeMessage(c.text), c.kept) << A(c.text.substr(0, 6));
}

// ReadSettings only ever turns the process-wide flags on, so TearDown turns them off. Otherwise a
// flag set by one test would still be on in later tests in the same process.
class Settings : public CodecFixture {
protected:
    void TearDown() override {
        ProcessFlags().volume_as_int = false;
        ProcessFlags().summer_time = false;
        CodecFixture::TearDown();
    }
};

// Each block passes its own fresh ConfigDouble, so any reports go there and not to the fixture's
// config_.
TEST_F(Settings, InitializeFailsWithoutParcelOrDefaultValues) {
    {
        auto config = ConfigDouble::Create();
        // Only an empty DefaultValues is set here, with no Parcel entry, and Initialize returns
        // ERROR_FILE_NOT_FOUND.
        config->SetString(std::u16string(kOwnSection), u"DefaultValues", u"");
        const ComPtr<IProtocol> codec = NewCodec();
        const Bstr scheduler(kScheduler);
        EXPECT_EQ(codec->Initialize(config.Get(), scheduler.Get()),
                  HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    {
        auto config = ConfigDouble::Create();
        config->SetString(u"", u"Parcel", u"not a class id");
        config->SetString(std::u16string(kOwnSection), u"DefaultValues", u"");
        const ComPtr<IProtocol> codec = NewCodec();
        const Bstr scheduler(kScheduler);
        EXPECT_TRUE(FAILED(codec->Initialize(config.Get(), scheduler.Get())));
    }
    {
        auto config = ConfigDouble::Create();
        config->SetString(u"", u"Parcel", std::u16string(kParcelClsid));
        // Parcel is set but DefaultValues is absent from both sections, which gives
        // ERROR_FILE_NOT_FOUND. The same codec object is then initialised again and succeeds, so a
        // failed Initialize can be repeated.
        const ComPtr<IProtocol> codec = NewCodec();
        const Bstr scheduler(kScheduler);
        EXPECT_EQ(codec->Initialize(config.Get(), scheduler.Get()),
                  HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        // The codec's own section stands in for the scheduler's.
        config->SetString(std::u16string(kFallbackSection), u"DefaultValues", u"44=1|");
        EXPECT_EQ(codec->Initialize(config.Get(), scheduler.Get()), S_OK);
    }
    // This checks only that the fixture's own initialisation reported nothing.
    EXPECT_TRUE(config_->Reports().empty());
}

// The parse fails after keeping 44, since "59" has no '=' or separator. The failure becomes
// exactly one report with code 0, and Initialize still returns S_OK.
TEST_F(Settings, AMalformedDefaultValuesIsReportedAndInitializeGoesOn) {
    config_->SetString(std::u16string(kOwnSection), u"DefaultValues", u"44=1|59");
    EXPECT_EQ(Initialize(codec_.Get()), S_OK);
    const auto reports = config_->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(A(reports[0].description), "Error trying to parse default values");
    EXPECT_EQ(A(reports[0].function), "ParseDefaultValues");
    EXPECT_EQ(A(reports[0].module), "CTCI3_Protocol");
    EXPECT_EQ(reports[0].code, 0);
}

// UseInt4Volume is read from the fallback section and SummerTime from the codec's own section.
// Setting UseInt4Volume back to 0 does not turn volume_as_int off again.
TEST_F(Settings, SwitchesAreOnlyEverTurnedOnBySettings) {
    ProtocolSettings settings;
    config_->SetNumber(std::u16string(kFallbackSection), u"UseInt4Volume", 1);
    ASSERT_EQ(ReadSettings(config_.Get(), kScheduler, settings), S_OK);
    EXPECT_TRUE(ProcessFlags().volume_as_int);
    EXPECT_FALSE(ProcessFlags().summer_time);
    config_->SetNumber(std::u16string(kFallbackSection), u"UseInt4Volume", 0);
    config_->SetNumber(std::u16string(kOwnSection), u"SummerTime", 1);
    ASSERT_EQ(ReadSettings(config_.Get(), kScheduler, settings), S_OK);
    EXPECT_TRUE(ProcessFlags().volume_as_int);
    EXPECT_TRUE(ProcessFlags().summer_time);
}

// The same ProtocolSettings object is reused across reads. ExportedCX is ignored until ExportCX is
// 1. Venues become "*" both when ExportedVenues is unset and when its list parses to nothing, as
// with " , ".
TEST_F(Settings, ExportListsAreReadOnlyWhenExportIsOn) {
    ProtocolSettings settings;
    config_->SetString(std::u16string(kOwnSection), u"ExportedCX", u"CA,TL");
    ASSERT_EQ(ReadSettings(config_.Get(), kScheduler, settings), S_OK);
    EXPECT_FALSE(settings.exports.active);
    EXPECT_TRUE(settings.exports.codes.empty());

    config_->SetNumber(std::u16string(kOwnSection), u"ExportCX", 1);
    ASSERT_EQ(ReadSettings(config_.Get(), kScheduler, settings), S_OK);
    EXPECT_TRUE(settings.exports.active);
    EXPECT_EQ(settings.exports.codes, (std::set<std::u16string>{u"CA", u"TL"}));
    EXPECT_EQ(settings.exports.venues, (std::set<std::u16string>{u"*"}));
    config_->SetString(std::u16string(kFallbackSection), u"ExportedVenues", u" , ");
    ASSERT_EQ(ReadSettings(config_.Get(), kScheduler, settings), S_OK);
    EXPECT_EQ(settings.exports.venues, (std::set<std::u16string>{u"*"}));
}

} // namespace
} // namespace mvr::xc::testing
