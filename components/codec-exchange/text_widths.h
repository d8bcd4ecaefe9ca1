#pragma once
// The widths the layouts give the values Format writes as text. Such a value is written
// left-justified in its width, and a longer one is cut (the next field writes over the rest),
// so that the exchange would get another value than the one given: a caller that must not
// let that happen refuses the value first.
#include "interfaces/field_id.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace mvr::xc {

struct TextWidth {
    FieldID id;
    std::size_t width;
    // Fields that, present with a value that is not blank, are written in this one's place
    // (EndOfFields: none).
    std::array<FieldID, 2> unless{EndOfFields, EndOfFields};
};

// The PartyID (448) of a party of `role` goes into a field `width` wide.
struct PartyWidth {
    long role;
    std::size_t width;
};

struct TextWidths {
    std::vector<TextWidth> fields;
    std::vector<PartyWidth> parties;
};

// What Format writes as text for a message of FIX MsgType `msg_type` (ExecInst is read for
// "G"), taken from the layout it writes the message with; empty for a message it does not
// write.
const TextWidths& TextWidthsOf(std::u16string_view msg_type,
                               std::optional<std::u16string_view> exec_inst);

} // namespace mvr::xc
