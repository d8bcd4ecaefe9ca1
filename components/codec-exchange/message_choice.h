#pragma once
// Which message a text becomes (Parse) and which layout a message is written with
// (Format). Pure functions over bounded texts: a rule that looks at a character the text
// does not have reads it as absent.
#include "components/codec-exchange/layouts.h"
#include "interfaces/exchange_kind.h"
#include "interfaces/message_enums.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mvr::xc {

// The export filter: which market messages leave the codec with their application type
// rather than as the exchange's own message.
struct ExportFilter {
    bool active = false;                   // ExportCX
    std::set<std::u16string> codes;        // ExportedCX; "*" = all
    std::set<std::u16string> venues{u"*"}; // ExportedVenues; "*" = all

    // Whether a TL, CA, CD, CC or TO text stays the exchange's own message.
    bool KeepsAsExchangeMessage(std::u16string_view text) const;
};

struct ParseChoice {
    MessageType type;
    std::u16string_view name;     // the message's name
    std::u16string_view msg_type; // empty: no MsgType
    LayoutId layout;
    std::u16string_view init_error; // reported when the message cannot be initialised
};

// nullopt for a code Parse does not take.
std::optional<ParseChoice> ChooseParse(std::u16string_view text, const ExportFilter& exports,
                                       bool use94_reject_on_md);

// The kind Format writes for a message's MsgType (ExecInst is read for "G"); 0 for none.
ExchangeMessageKind KindOfMsgType(std::u16string_view msg_type,
                                  std::optional<std::u16string_view> exec_inst);

// The layout Format writes a kind with; None for a kind it does not write.
LayoutId FormatLayoutOf(ExchangeMessageKind kind);

} // namespace mvr::xc
