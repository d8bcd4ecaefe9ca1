/*
 * Checks CutFields, which splits SOH-separated tag=value text into fields and reports whether it
 * reached the end cleanly. It runs a table of inputs and probes the value length limit. Wire turns
 * readable '|' text into wire text, and Tags prints the cut fields for comparison.
 */
#include "components/trader-db/field_cutter.h"

#include "platform/text/convert.h"

#include <gtest/gtest.h>

namespace mvr::dbtrader {
namespace {

// '|' stands for SOH.
std::u16string Wire(std::string_view text) {
    // Widens first, then swaps each '|' for U+0001 in place.
    std::u16string out = text::Widen(text);
    for (char16_t& c : out)
        if (c == u'|')
            c = u'\x01';
    return out;
}

// Each field prints as "tag=value;", so a result with no fields prints as "".
std::string Tags(const CutResult& r) {
    std::string out;
    for (const auto& f : r.fields)
        out += std::to_string(f.tag) + "=" + text::Narrow(f.value) + ";";
    return out;
}

struct CutCase {
    const char* text;
    const char* fields;
    bool complete;
};

// When a field is malformed (tag 0, six digits, a non-numeric tag, no '='), the fields before it
// are kept and complete is false. Tag 30001 also stops the cut, but complete stays true. The
// framing tags 8, 9 and 10 never appear in the output.
const CutCase kCutCases[] = {
    {"35=D|11=A|", "35=D;11=A;", true},
    {"8=FIX.4.4|9=12|35=D|11=A|10=123|", "35=D;11=A;", true}, // framing is the codec's
    {"35=D|11=A", "35=D;", false},                            // last field lacks its SOH
    {"35=D|30001=x|11=A|", "35=D;", true},                    // 30001 ends the text
    {"35=D|0=x|11=A|", "35=D;", false},
    {"35=D|123456=x|11=A|", "35=D;", false}, // six digits
    {"35=D|x=1|", "35=D;", false},
    {"35=D|11|", "35=D;", false},
    {"35=D|58=|", "35=D;58=;", true}, // an empty value is a value
    {"", "", true},
};

TEST(FieldCutter, CutsFieldsAndStopsAtTheFirstMalformedOne) {
    for (const auto& c : kCutCases) {
        const CutResult r = CutFields(Wire(c.text));
        // Streaming the input names the failing row.
        EXPECT_EQ(Tags(r), c.fields) << c.text;
        EXPECT_EQ(r.complete, c.complete) << c.text;
    }
}

TEST(FieldCutter, RefusesAValueLongerThanTheLimit) {
    // A value of exactly kMaxFieldValue characters passes; one more character fails.
    EXPECT_TRUE(CutFields(Wire("58=" + std::string(kMaxFieldValue, 'v') + "|")).complete);
    EXPECT_FALSE(CutFields(Wire("58=" + std::string(kMaxFieldValue + 1, 'v') + "|")).complete);
}

} // namespace
} // namespace mvr::dbtrader
