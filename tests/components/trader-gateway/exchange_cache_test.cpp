// The exchange cache filled by the status handlers: status texts parsed by the real
// exchange codec where it parses them, built messages for the rest and for faulty ones.
#include "components/trader-gateway/exchange_cache.h"
#include "components/trader-gateway/status_handlers.h"
#include "tests/components/codec-exchange/codec_fixture.h"
#include "tests/components/codec-exchange/text_builder.h"

#include <string>
#include <vector>

namespace mvr::trader::test {
namespace exchange_cache_cases {

using xc::testing::CodecFixture;
using xc::testing::Consumed;
using xc::testing::TextBuilder;

// Builds a CA status text with each value at a fixed offset after the two-letter code. 79 is where
// the last field ends, at 59 plus its 20 characters. The offsets leave the venue 4 characters, the
// symbol 15 and the code 12.
std::u16string SecurityStatusText(std::string_view venue, std::string_view symbol,
                                  std::string_view code, std::string_view status) {
    return TextBuilder("CA", 79)
        .Put(2, venue)
        .Put(6, symbol)
        .Put(21, code)
        .Put(33, status)
        .Put(34, "C")
        .Put(35, "000125000")
        .Put(58, "M")
        .Put(59, "20260315093000123456");
}

// A CD text with one instrument's prices, under the same fixed code that the tests give
// SecurityStatusText. 74 is where the last field ends, at 60 plus 14.
std::u16string SecurityPricesText(std::string_view venue, std::string_view symbol) {
    return TextBuilder("CD", 74)
        .Put(2, venue)
        .Put(6, symbol)
        .Put(21, "GRS000000001")
        .Put(33, "000125000")
        .Put(42, "000100000")
        .Put(51, "000150000")
        .Put(60, "00000000000000");
}

// A CC text of 9 characters: the venue at 2, a two-character board at 6, and the one-character
// status at 8, the last place.
std::u16string MarketStatusText(std::string_view venue, std::string_view board,
                                std::string_view status) {
    return TextBuilder("CC", 9).Put(2, venue).Put(6, board).Put(8, status);
}

// Feeds status messages to the handlers against one cache_, which each test starts empty and
// builds up call by call.
class StatusHandlerTest : public CodecFixture {
protected:
    // The text parsed by the codec and handed to the handler its code names.
    Correction Handle(const std::u16string& text) {
        Consumed message;
        EXPECT_EQ(Parse(text, message), S_OK) << xc::testing::A(text);
        // The handler is picked from the text itself, not from the parsed message, so a text whose
        // letters name no handler fails here even when the codec took it.
        const auto status = StatusHandlerFor(text);
        EXPECT_TRUE(status);
        // Returning a failed Correction here, instead of calling a null handler or using a null
        // message, lets the test go on and report the expectations that failed above.
        if (!status || !message.Get())
            return {E_FAIL, u"not handled"};
        return status->handler(cache_, message.Get());
    }
    // Skips the codec: the message is built straight from tag and value pairs, so a field can be
    // left out, and the caller chooses the handler.
    Correction HandleBuilt(StatusHandler handler, const xc::testing::Fields& fields) {
        Consumed message = Build(fields);
        return handler(cache_, message.Get());
    }
    ExchangeCache cache_;
};

TEST_F(StatusHandlerTest, ASecurityStatusEntersTheInstrumentUnderItsSymbolAndCode) {
    const Correction done = Handle(SecurityStatusText("XATH", "ALPHA", "GRS000000001", "H"));
    EXPECT_EQ(done.result, S_OK);
    EXPECT_TRUE(done.report.empty()) << xc::testing::A(done.report);
    const auto by_symbol = cache_.FindInstrument(u"XATH", u"ALPHA");
    ASSERT_TRUE(by_symbol);
    EXPECT_EQ(by_symbol->symbol, u"ALPHA");
    EXPECT_EQ(by_symbol->status, u'H');
    // The phase is only checked to be set, not for a given value.
    EXPECT_NE(by_symbol->phase, u'\0');
    EXPECT_FALSE(by_symbol->bond);
    // The code is a second key to the one instrument, and it gives back the same symbol.
    const auto by_code = cache_.FindInstrument(u"XATH", u"GRS000000001");
    ASSERT_TRUE(by_code);
    EXPECT_EQ(by_code->symbol, u"ALPHA");
    // Keys are looked up within a venue: another symbol at XATH is not found, and neither is ALPHA
    // at another venue.
    EXPECT_FALSE(cache_.FindInstrument(u"XATH", u"BETA"));
    EXPECT_FALSE(cache_.FindInstrument(u"XPAR", u"ALPHA"));
}

// A later status of the same instrument changes the one entry, found by either key.
TEST_F(StatusHandlerTest, LaterStatusesUpdateTheSameInstrument) {
    ASSERT_EQ(Handle(SecurityStatusText("XATH", "ALPHA", "GRS000000001", "H")).result, S_OK);
    ASSERT_EQ(Handle(SecurityStatusText("XATH", "ALPHA", "GRS000000001", "T")).result, S_OK);
    ASSERT_EQ(Handle(SecurityPricesText("XATH", "ALPHA")).result, S_OK);
    const auto instrument = cache_.FindInstrument(u"XATH", u"GRS000000001");
    ASSERT_TRUE(instrument);
    EXPECT_EQ(instrument->status, u'T');
    EXPECT_FALSE(instrument->price.empty());
    // One entry in all: neither the second status nor the prices made another.
    EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(StatusHandlerTest, MarketStatusesAreKeptInArrivalOrder) {
    ASSERT_EQ(Handle(MarketStatusText("XATH", "MM", "C")).result, S_OK);
    ASSERT_EQ(Handle(MarketStatusText("XATH", "MM", "S")).result, S_OK);
    const auto venue = cache_.FindVenue(u"XATH");
    ASSERT_TRUE(venue);
    // The codec gives the market's first character; the session follows it.
    EXPECT_EQ(venue->market_statuses, (std::vector<std::u16string>{u"MC", u"MS"}));
    // The venue exists once a market status has named it; a venue that no message named does not.
    EXPECT_TRUE(cache_.HasVenue(u"XATH"));
    EXPECT_FALSE(cache_.HasVenue(u"XPAR"));
}

// One handler call on a built message: the fields to build it from, and the result and report text
// it must give.
struct BuiltStatusRow {
    const char* name;
    StatusHandler handler;
    xc::testing::Fields fields;
    HRESULT result;
    std::string report;
};

// Statuses with a field missing are reported and leave the cache as it was.
const BuiltStatusRow kFaultyStatuses[] = {
    {"SecurityStatusNoVenue",
     &MVRSecurityStatus,
     {{10038, "A"}, {5522, "H"}, {5511, "C"}},
     S_FALSE,
     "ISMessage::GetValueByID(SecurityExchange) error."},
    {"SecurityStatusNoSymbol",
     &MVRSecurityStatus,
     {{10015, "V"}, {5522, "H"}, {5511, "C"}},
     S_FALSE,
     "ISMessage::GetValueByID(ZarixSecuritySymbol) error."},
    {"SecurityStatusNoStatus",
     &MVRSecurityStatus,
     {{10015, "V"}, {10038, "A"}, {5511, "C"}},
     S_FALSE,
     "ISMessage::GetValueByID(SecurityStatus) error."},
    {"SecurityStatusNoPhase",
     &MVRSecurityStatus,
     {{10015, "V"}, {10038, "A"}, {5522, "H"}},
     S_FALSE,
     "ISMessage::GetValueByID(PhaseId) error."},
    {"SystemStatusNoStatus",
     &MVRSystemStatus,
     {{10015, "V"}},
     S_FALSE,
     "ISMessage::GetValueByID(MVRSystemStatus) error."},
    {"MarketStatusNoSession",
     &MVRMarketStatus,
     {{207, "V"}, {5502, "MM"}},
     S_FALSE,
     "ISMessage::GetValueByID(MVRMarketStatus) error."},
    {"PricesNoPrice",
     &MVRSecurityPrices,
     {{10015, "V"}, {10038, "A"}},
     S_FALSE,
     "ISMessage::GetValueByID(SecurityPrice) error."},
    {"BondsNoVenue",
     &MVRBondsInfo,
     {{10038, "A"}},
     S_FALSE,
     "ISMessage::GetValueByID(ZarixVenueID) error."},
    {"InfoNoVenue",
     &MVRSecurityInfo,
     {{10038, "A"}},
     E_FAIL,
     "ISMessage::GetValueByID(ZarixVenueID & SecurityExchange) error."},
    {"InfoBlankSymbol",
     &MVRSecurityInfo,
     {{10015, "V"}, {10038, "  \t"}},
     S_FALSE,
     "ISMessage::GetValueByID(SecurityID) error."},
};

// cache_ is not cleared between rows, so the size check after each row also proves that no earlier
// row left anything behind.
TEST_F(StatusHandlerTest, AStatusWithoutAFieldItNeedsChangesNothing) {
    for (const auto& row : kFaultyStatuses) {
        SCOPED_TRACE(row.name);
        const Correction done = HandleBuilt(row.handler, row.fields);
        // Most rows expect S_FALSE; only InfoNoVenue, which lacks both venue fields, expects
        // E_FAIL.
        EXPECT_EQ(done.result, row.result);
        EXPECT_EQ(xc::testing::A(done.report), row.report);
        EXPECT_EQ(cache_.size(), 0u);
    }
}

TEST_F(StatusHandlerTest, SystemStatusAndBondsInfoMarkVenueAndInstrument) {
    EXPECT_EQ(HandleBuilt(&MVRSystemStatus, {{10015, "XATH"}, {5504, "O"}}).result, S_OK);
    EXPECT_EQ(cache_.FindVenue(u"XATH")->system_status, u'O');
    // The venue of a bond message is SecurityExchange before ZarixVenueID.
    EXPECT_EQ(HandleBuilt(&MVRBondsInfo,
                          {{207, "XATH"}, {10015, "OTHR"}, {10038, "BOND1"}, {10021, "GRB1"}})
                  .result,
              S_OK);
    // The bond is keyed at XATH, the 207 venue, under its 10021 value; 10015's OTHR makes no
    // venue.
    const auto bond = cache_.FindInstrument(u"XATH", u"GRB1");
    ASSERT_TRUE(bond);
    EXPECT_TRUE(bond->bond);
    EXPECT_FALSE(cache_.HasVenue(u"OTHR"));
    // A security status says the instrument trades as a share again.
    ASSERT_EQ(Handle(SecurityStatusText("XATH", "BOND1", "", "H")).result, S_OK);
    // BOND1 is found by the symbol that the bond message gave in 10038, and the CA text, with its
    // empty code, has cleared the bond mark.
    EXPECT_FALSE(cache_.FindInstrument(u"XATH", u"BOND1")->bond);
}

struct SecurityInfoRow {
    const char* name;
    xc::testing::Fields fields;
    char16_t market;
};

// A 5502 of X1 gives its first letter X, EQ gives ?, and no 5502 gives M. MarketGiven's symbol
// carries trailing blanks and a tab, and NoMarket names its venue by 207 instead of 10015.
const SecurityInfoRow kSecurityInfoRows[] = {
    {"MarketGiven", {{10015, "XATH"}, {10038, "ALPHA \t "}, {5502, "X1"}}, u'X'},
    {"OwnMarket", {{10015, "XATH"}, {10038, "ALPHA"}, {5502, "EQ"}}, u'?'},
    {"NoMarket", {{207, "XATH"}, {10038, "ALPHA"}}, u'M'},
};

TEST_F(StatusHandlerTest, ASecurityInfoSetsTheStopMarketOfTheInstrument) {
    for (const auto& row : kSecurityInfoRows) {
        SCOPED_TRACE(row.name);
        // Each row enters ALPHA afresh, so the cache is emptied first.
        cache_.Clear();
        ASSERT_EQ(HandleBuilt(&MVRSecurityInfo, row.fields).result, S_OK);
        const auto instrument = cache_.FindInstrument(u"XATH", u"ALPHA");
        ASSERT_TRUE(instrument) << "the symbol is kept without its trailing blanks";
        EXPECT_EQ(instrument->market, row.market);
        EXPECT_FALSE(instrument->bond);
    }
}

TEST_F(StatusHandlerTest, ASecurityInfoAddsTheIsinAndUnderlyingButNeverRepointsAKey) {
    ASSERT_EQ(
        HandleBuilt(&MVRSecurityInfo, {{10015, "XATH"}, {10038, "ALPHA"}, {10021, "C1"}}).result,
        S_OK);
    // BETA names ALPHA's code as its own: the code keeps finding ALPHA.
    ASSERT_EQ(HandleBuilt(&MVRSecurityInfo, {{10015, "XATH"},
                                             {10038, "BETA"},
                                             {10021, "C1"},
                                             {10028, "GR0000000002"},
                                             {10034, "UND"},
                                             {10035, "UC"}})
                  .result,
              S_OK);
    // The code stays with the instrument that had it first. BETA is found by its 10028 value
    // instead, keeps no code of its own, and takes both underlying values.
    EXPECT_EQ(cache_.FindInstrument(u"XATH", u"C1")->symbol, u"ALPHA");
    const auto beta = cache_.FindInstrument(u"XATH", u"GR0000000002");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->symbol, u"BETA");
    EXPECT_TRUE(beta->code.empty());
    EXPECT_EQ(beta->underlying_symbol, u"UND");
    EXPECT_EQ(beta->underlying_code, u"UC");
}

// In these rows the first character must be C and the second, A to F, names the handler. Trailing
// text is ignored, while G, a lone C, or T first give none.
TEST(StatusHandlerChoice, TheSecondLetterOfAStatusTextPicksItsHandler) {
    struct {
        std::u16string_view text;
        std::u16string_view name;
    } const rows[] = {
        {u"CA...", u"MVRSecurityStatus"},
        {u"CB", u"MVRSystemStatus"},
        {u"CC", u"MVRMarketStatus"},
        {u"CD", u"MVRSecurityPrices"},
        {u"CE", u"MVRBondsInfo"},
        {u"CF", u"MVRSecurityInfo"},
        {u"CG", u""},
        {u"C", u""},
        {u"TA", u""},
    };
    for (const auto& row : rows) {
        const auto found = StatusHandlerFor(row.text);
        // An empty name stands for no handler.
        EXPECT_EQ(found ? found->name : u"", row.name) << xc::testing::A(row.text);
    }
}

} // namespace exchange_cache_cases
} // namespace mvr::trader::test
