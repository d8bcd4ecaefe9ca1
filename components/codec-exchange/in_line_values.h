#pragma once
// The common ways of the converters the compiled walk takes itself, without the converter's
// call (see InLine): each gives the value its converter would leave for a record of the
// layout's width, over a sink of the walk's.
#include "components/codec-exchange/field_sink.h"

#include <cstddef>
#include <string_view>

namespace mvr::xc::in_line {

// A value the sink keeps (or a constant), none at all (begin == end), or Other when the
// converter has to take its other ways. Two words, given back in registers.
struct SinkValue {
    const char16_t* begin = nullptr; // null: the other ways
    const char16_t* end = nullptr;

    bool Other() const { return begin == nullptr; }
    std::u16string_view Value() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// The price converter over a record nine characters wide (units of 10^-4), and over one of
// any other width (hundredths).
SinkValue Price(FieldSink& sink, std::u16string_view field);
SinkValue Hundredths(FieldSink& sink, std::u16string_view field);
// The volume converter.
SinkValue Volume(FieldSink& sink, std::u16string_view field);
// The exchange time's converter over a record of the time's whole width; its value may
// need trimming, as the converter's would.
SinkValue Timestamp(FieldSink& sink, std::u16string_view field);

} // namespace mvr::xc::in_line
