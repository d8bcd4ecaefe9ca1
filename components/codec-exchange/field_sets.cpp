#include "components/codec-exchange/field_sets.h"

namespace mvr::xc {

HRESULT FieldSet::SetAll(const MessageFields& message) const {
    for (const auto& field : fields_) {
        if (const HRESULT hr = message.Set(field.id, field.value, field.name, kGroupPosition);
            FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT FieldSet::SetEach(const MessageFields& message) const {
    HRESULT result = S_OK;
    for (const auto& field : fields_)
        result = message.Set(field.id, field.value, field.name, kGroupPosition);
    return result;
}

} // namespace mvr::xc
