#include "components/codec-exchange/layouts.h"

namespace mvr::xc {

MessageLayout LayoutOf(LayoutId id) {
    return StatusLayout(id);
}

} // namespace mvr::xc
