/*
 * Checks the GUID text helpers. mvr::Guid turns braced text into a constant at compile time.
 * ParseGuid reads braced or bare text in either letter case and gives an empty optional for
 * malformed text. FormatGuid and FormatGuidW write the braced upper-case form, which ParseGuid
 * reads back.
 */
#include "platform/base/guid.h"

#include <gtest/gtest.h>

namespace {

// Because the sample is constexpr, the static_assert below checks it field by field while
// compiling.
constexpr GUID kSample = mvr::Guid("{1B684152-2968-11D3-9A25-0040C72DEFFE}");

TEST(Guid, ParsesBracedAndBareTextInAnyCase) {
    static_assert(kSample.Data1 == 0x1B684152 && kSample.Data2 == 0x2968 &&
                  kSample.Data3 == 0x11D3 && kSample.Data4[0] == 0x9A && kSample.Data4[7] == 0xFE);
    for (const char* text :
         {"{1B684152-2968-11D3-9A25-0040C72DEFFE}", "1b684152-2968-11d3-9a25-0040c72deffe",
          "{1b684152-2968-11D3-9a25-0040C72DEFFE}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(mvr::ParseGuid(text), kSample);
    }
}

TEST(Guid, RejectsMalformedText) {
    for (const char* text :
         {"", "{}", "garbage", "{1B684152-2968-11D3-9A25-0040C72DEFFE",
          "1B684152-2968-11D3-9A25-0040C72DEFFE}", "{1B684152-2968-11D3-9A25-0040C72DEFFG}",
          "{1B684152x2968-11D3-9A25-0040C72DEFFE}", "{1B684152-2968-11D3-9A250-040C72DEFFE}",
          "{1B684152-2968-11D3-9A25-0040C72DEFFE}x",
          // hyphens out of place, keeping the digit pairs aligned
          "{1B684152-2968-11D3-9A25-00-ABCDEF-12}", "{1B684152-2968-11D3-9A25-0040C7-DE-FF}",
          "{1B684152-2968-11D3-9A25--0040C72DEFF}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(mvr::ParseGuid(text).has_value());
    }
}

TEST(Guid, FormatsBracedUpperCaseAndRoundTrips) {
    EXPECT_EQ(mvr::FormatGuid(kSample), "{1B684152-2968-11D3-9A25-0040C72DEFFE}");
    EXPECT_EQ(mvr::FormatGuidW(kSample), u"{1B684152-2968-11D3-9A25-0040C72DEFFE}");
    EXPECT_EQ(mvr::FormatGuid(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
    // Each field holds a small, different value, so the round trip fails if a field loses its
    // leading zeros or two fields trade places.
    const GUID odd = mvr::Guid("{0000000A-000B-000C-0D0E-0F1011121314}");
    EXPECT_EQ(mvr::ParseGuid(mvr::FormatGuid(odd)), odd);
}

} // namespace
