/*
 * Walks the text field by field: up to five tag digits, an '=', then a value ended by SOH. Tag
 * 30001 ends the cut at once, with complete left true. A missing '=', a zero or longer tag, or a
 * value without SOH or over kMaxFieldValue stops it with complete false.
 */
#include "components/trader-db/field_cutter.h"

namespace mvr::dbtrader {
namespace {

constexpr char16_t kSoh = u'\x01';
constexpr std::size_t kMaxTagDigits = 5;

bool Framing(int tag) {
    return tag == 8 || tag == 9 || tag == 10;
}

} // namespace

CutResult CutFields(std::u16string_view text) {
    CutResult out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t p = pos;
        int tag = 0;
        while (p < text.size() && p - pos < kMaxTagDigits && text[p] >= u'0' && text[p] <= u'9')
            tag = tag * 10 + (text[p++] - u'0');
        // For example, "123456=x" fails: five digits are read, and the sixth character is not '='.
        if (p == pos || p == text.size() || text[p] != u'=' || tag == 0) {
            out.complete = false;
            return out;
        }
        if (tag == kEndTag)
            return out;
        const std::size_t begin = p + 1;
        const std::size_t soh = text.find(kSoh, begin);
        if (soh == std::u16string_view::npos || soh - begin > kMaxFieldValue) {
            out.complete = false;
            return out;
        }
        if (!Framing(tag))
            out.fields.push_back({tag, std::u16string(text.substr(begin, soh - begin))});
        pos = soh + 1;
    }
    return out;
}

} // namespace mvr::dbtrader
