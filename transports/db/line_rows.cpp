/*
 * Converts between gateway texts and the 8-bit exchange rows marked 'C' or 'D'. Byte 161/162
 * mapping applies only to data rows. KindOf sorts incoming rows by their first byte, and
 * MaskedControl hides a login's data in traces.
 */
#include "transports/db/line_rows.h"

#include "interfaces/mct_text.h"

namespace mvr4::server::orcl {
namespace {

// Sequence (4), code (3) and FirmID (4) come before a control message's data.
constexpr std::size_t kControlHeader = 11;
constexpr std::string_view kLoginCode = "407";

} // namespace

std::string ControlRow(std::u16string_view text) {
    return "C" + mvr::NarrowForLine(text);
}

std::string DataRow(std::u16string_view text) {
    std::u16string mapped(text);
    for (auto& unit : mapped) {
        if (unit == 161)
            unit = 181;
        else if (unit == 162)
            unit = 182;
    }
    return "D" + mvr::NarrowForLine(mapped);
}

RowKind KindOf(std::string_view row) {
    if (row.empty())
        return RowKind::illegal;
    if (row.front() == 'C')
        return RowKind::control;
    if (row.front() == 'D')
        return RowKind::data;
    return RowKind::illegal;
}

mvr::Bstr DeliveredText(std::string_view row) {
    // An empty row yields an empty text instead of failing on substr(1).
    std::string text(row.substr(row.empty() ? 0 : 1));
    for (auto& byte : text) {
        if (static_cast<unsigned char>(byte) == 182)
            byte = static_cast<char>(162);
    }
    return mvr::WidenFromLine(text);
}

// A text longer than 11 characters whose characters 4 to 6 read 407 keeps its 11-character header.
// Everything after is replaced by exactly eight stars, which hides the password's length too:
// "0001407ABCDsecret" becomes "0001407ABCD********".
std::string MaskedControl(std::string_view text) {
    std::string out(text);
    if (out.size() > kControlHeader && out.compare(4, 3, kLoginCode) == 0)
        out.replace(kControlHeader, std::string::npos, "********");
    return out;
}

} // namespace mvr4::server::orcl
