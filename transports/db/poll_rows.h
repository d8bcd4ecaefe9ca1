#pragma once
// What one poll of the exchange's procedure brought, sorted: the rows the transport can
// take, in their order, and those it sets aside, each named, so that one bad row never holds
// up the good ones behind it nor comes back at every poll. A row is set aside when it is
// NULL, longer than a row may be, or beyond the rows one poll may take; the poll itself is
// committed, so the exchange's side sees a refused row gone rather than taken again.
#include "db/client.h"

#include <cstddef>
#include <string>
#include <vector>

namespace mvr4::server::orcl {

enum class RefusedWhy { null, too_long, beyond_poll };

struct RefusedRow {
    std::size_t position = 0; // in the poll, from 1
    RefusedWhy why = RefusedWhy::null;
    std::size_t length = 0;
    std::string head; // its first bytes, control bytes and bytes above 0x7E written \xNN
};

struct SortedPoll {
    std::vector<std::string> rows;
    std::vector<RefusedRow> refused;
    std::size_t taken = 0; // rows the procedure returned
};

SortedPoll SortPoll(std::vector<mvr::db::Value> taken);

// One line naming the refused rows of a poll of `cid` (the first few of them, and how many
// more); empty when none was refused.
std::u16string RefusedRowsText(int cid, const SortedPoll& poll);

} // namespace mvr4::server::orcl
