#pragma once
// What the two walks over a layout share: the state of a walk over one text, where a walk
// stopped, and the handling of a record's value once its converters have run.
#include "components/codec-exchange/field_layout.h"
#include "components/codec-exchange/field_sink.h"
#include "components/codec-exchange/reporter.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace mvr::xc {

class ParsePlan;
struct ParseStep;

struct WalkState {
    WalkState(const ParsePlan& plan_in, const MessageFields& message, std::u16string_view text_in,
              const Reporter& reports_in)
        : plan(plan_in), sink(*message.Sink()), text(text_in), reports(reports_in),
          scratch(sink.Scratch()), call{EndOfFields, {}, {}, scratch, width, message} {}
    WalkState(const WalkState&) = delete;
    WalkState& operator=(const WalkState&) = delete;

    const ParsePlan& plan;
    FieldSink& sink;
    const std::u16string_view text;
    const Reporter& reports;
    std::u16string& scratch;
    int width = 0; // the record's width, as its converters leave it
    ParseCall call;

    // Sets the call up for a record at `at` (clamped to the text) and empties the scratch
    // text: no converter ever sees the previous record's text.
    void Begin(FieldID id, std::u16string_view name, int record_width, std::size_t at) {
        BeginWithin(id, name, record_width, std::min(at, text.size()));
    }
    // Begin for a record known to start within the text.
    void BeginWithin(FieldID id, std::u16string_view name, int record_width, std::size_t at) {
        if (!scratch.empty()) // mostly empty: the common converters give lasting values
            scratch.clear();
        call.id = id;
        call.name = name;
        call.input = {text.data() + at, text.size() - at};
        call.lasting.reset();
        width = record_width;
    }
};

// Where a walk stopped: at a failure (already reported), or at the step the table-driven
// walk goes on from and where that step's record starts.
struct WalkPoint {
    HRESULT hr = S_OK;
    std::size_t step = 0;
    std::size_t at = 0;
};

// A compiled walk of one layout (see compiled_walk.h).
using CompiledWalk = WalkPoint (*)(WalkState&);

// The reports of a failed record; both give back `hr`.
[[gnu::cold]] HRESULT ConverterFailed(HRESULT hr, std::u16string_view name,
                                      const Reporter& reports);
[[gnu::cold]] HRESULT RefusedValue(HRESULT hr, FieldID id, std::u16string_view name,
                                   std::u16string_view value, const Reporter& reports);

// A step with converters after they ran with the result `parsed`: their failure is
// reported; else the value they left is trimmed and appended, unless the width came to 0
// or nothing is left.
HRESULT KeepConverted(const ParseStep& step, WalkState& walk, HRESULT parsed);

} // namespace mvr::xc
