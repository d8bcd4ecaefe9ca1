#include "components/codec-exchange/field_layout.h"

namespace mvr::xc {

HRESULT ConverterChain::ParseChain(ParseCall& call) const {
    HRESULT result = S_OK;
    for (const Converter& slot : slots) {
        if (!slot.parse && !slot.format)
            break;
        if (!slot.parse)
            continue;       // a converter that only formats has nothing to do here
        if (call.lasting) { // the next converter works on the value in the scratch text
            call.scratch.assign(*call.lasting);
            call.lasting.reset();
        }
        result = slot.parse(call);
        if (FAILED(result))
            return result;
    }
    return result;
}

HRESULT ConverterChain::Format(FormatCall& call) const {
    HRESULT result = S_OK;
    for (const Converter& slot : slots) {
        if (!slot.parse && !slot.format)
            break;
        if (!slot.format)
            continue;
        result = slot.format(call);
        if (FAILED(result))
            return result;
    }
    return result;
}

} // namespace mvr::xc
