/*
 * SortPoll splits the rows of one poll, in order, into rows to deliver and refused rows that keep
 * their 1-based position, their length and a printable head. RefusedRowsText turns the refused
 * rows into one trace line that names at most kNamedRows of them and counts the rest.
 */
#include "transports/db/poll_rows.h"

#include "platform/text/format.h"
#include "transports/db/line_rows.h"

namespace mvr4::server::orcl {
namespace {

// Enough of a row to tell it: its kind, and a data frame's length and sequence number.
constexpr std::size_t kHeadBytes = 24;
// Rows named in one report; a peer that returns thousands gets a count of the rest.
constexpr std::size_t kNamedRows = 8;

// Printable ASCII is kept and every other byte is written as \xHH, so a byte 0x0A becomes "\x0A";
// "..." marks a row longer than kHeadBytes.
std::string Head(const std::string& row) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : std::string_view(row).substr(0, kHeadBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
            continue;
        }
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    if (row.size() > kHeadBytes)
        out += "...";
    return out;
}

std::u16string Described(const RefusedRow& row) {
    switch (row.why) {
    case RefusedWhy::null:
        return mvr::text::FormatW(u"row %u is NULL", static_cast<unsigned>(row.position));
    case RefusedWhy::too_long:
        return mvr::text::FormatW(u"row %u holds %u bytes, over the %u a row may hold <%S>",
                                  static_cast<unsigned>(row.position),
                                  static_cast<unsigned>(row.length),
                                  static_cast<unsigned>(kMaxRowBytes), row.head);
    case RefusedWhy::beyond_poll:
        break;
    }
    return mvr::text::FormatW(u"row %u is beyond the %u rows a poll may take <%S>",
                              static_cast<unsigned>(row.position),
                              static_cast<unsigned>(kMaxPollRows), row.head);
}

} // namespace

SortedPoll SortPoll(std::vector<mvr::db::Value> taken) {
    SortedPoll out;
    out.taken = taken.size();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        auto& row = taken[i];
        RefusedRow refused{i + 1, RefusedWhy::null, 0, {}};
        // The checks run in order: a NULL row first, then a position past kMaxPollRows, then the
        // length, so a row that is both too far and too long is refused as beyond the poll.
        if (!row) {
            // a NULL has nothing more to name
        } else if (i >= kMaxPollRows) {
            refused = {i + 1, RefusedWhy::beyond_poll, row->size(), Head(*row)};
        } else if (row->size() > kMaxRowBytes) {
            refused = {i + 1, RefusedWhy::too_long, row->size(), Head(*row)};
        } else {
            out.rows.push_back(std::move(*row));
            continue;
        }
        out.refused.push_back(std::move(refused));
    }
    return out;
}

std::u16string RefusedRowsText(int cid, const SortedPoll& poll) {
    if (poll.refused.empty())
        return {};
    std::u16string text = mvr::text::FormatW(
        u"OMCT::OraGetMessages(CID=%d, [%u of %u rows set aside, not delivered: ", cid,
        static_cast<unsigned>(poll.refused.size()), static_cast<unsigned>(poll.taken));
    // With 10 refused rows, 8 are described and the line ends "; and 2 more".
    const std::size_t named = std::min(poll.refused.size(), kNamedRows);
    for (std::size_t i = 0; i < named; ++i) {
        if (i != 0)
            text += u"; ";
        text += Described(poll.refused[i]);
    }
    if (named < poll.refused.size())
        mvr::text::FormatTo(text, u"; and %u more",
                            static_cast<unsigned>(poll.refused.size() - named));
    text += u"])";
    return text;
}

} // namespace mvr4::server::orcl
