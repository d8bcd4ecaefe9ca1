#pragma once
// The tag=value text of a message as the trader log keeps it: every field in order as
// "tag=value" and SOH, no framing fields added, one byte per character (the low byte), and
// the values of the fields that carry secrets (passwords, secure and raw data) masked.
// Reading it back takes a data field by the length its length field gives, so a value
// holding SOH comes back whole.
#include "interfaces/message.h"

#include <string>
#include <string_view>
#include <vector>

namespace mvr::trader {

struct LogField {
    LONG tag = 0;
    std::string value;
};

// The text of `message`; fails with the message's failure, or E_FAIL when it holds no field.
HRESULT FormatLogText(ISMessage* message, std::string& out);

// The fields of a log text; false (with `out` holding the fields read so far) when the
// text breaks the form: a tag of 1 to 5 digits (not 0), "=", a value ending at SOH.
bool ParseLogText(std::string_view text, std::vector<LogField>& out);

// The value of the first field `tag`, or nullptr.
const std::string* FindLogField(const std::vector<LogField>& fields, LONG tag);

} // namespace mvr::trader
