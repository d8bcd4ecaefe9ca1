#pragma once
// The table-driven halves of Parse and Format: a layout walked record by record.
#include "components/codec-exchange/field_layout.h"
#include "components/codec-exchange/parse_plan.h"
#include "components/codec-exchange/reporter.h"

#include <map>
#include <string>
#include <string_view>

namespace mvr::xc {

// Default texts by field, from the codec's configuration.
using DefaultValues = std::map<LONG, std::u16string>;

// Fills a message from `text` by `layout`, then stores the whole text as
// ZarixOriginalMessage. A text shorter than its layout gives its missing fields as
// absent; nothing beyond the text is read.
//
// Over a field sink the fields are collected there and refer to `text`, which must
// outlive the sink's use. Over a message object they are collected in a sink of the
// call's own and handed to the message at the end, those before a failure included.
HRESULT ParseMessage(const ParsePlan& plan, const MessageFields& message, std::u16string_view text,
                     const Reporter& reports);
// The same by a layout compiled for this call alone.
HRESULT ParseMessage(MessageLayout layout, const MessageFields& message, std::u16string_view text,
                     const Reporter& reports);

// Writes the message by `layout` into `out`.
HRESULT FormatMessage(MessageLayout layout, const MessageFields& message,
                      const DefaultValues& defaults, const Reporter& reports, TextWriter& out);

} // namespace mvr::xc
