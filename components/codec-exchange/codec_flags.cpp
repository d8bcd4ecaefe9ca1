/*
 * Hands every caller the same static CodecFlags, built on the first call.
 */
#include "components/codec-exchange/codec_flags.h"

namespace mvr::xc {

CodecFlags& ProcessFlags() {
    static CodecFlags flags;
    return flags;
}

} // namespace mvr::xc
