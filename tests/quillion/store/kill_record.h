#pragma once
// The records of the kill test, rebuilt by the test from what the writer acknowledged. The
// text length varies over several pages, so that a record's copy often waits on the first
// touch of a page, which is when a kill is most likely to catch it half-written.
#include "quillion/store/message.h"

#include <string>

namespace kill_test {

inline mvr4::server::version_2_0::Message RecordOf(int round, int thread, std::uint32_t index) {
    std::string text = "TB" + std::to_string(round) + ":" + std::to_string(thread) + ":" +
                       std::to_string(index) + ":";
    const auto check = static_cast<char>('a' + (round * 5 + thread * 7 + index) % 26);
    text.append((index * 37 + static_cast<std::uint32_t>(thread) * 101) % 6000, check);
    return {
        static_cast<std::uint8_t>('0' + thread), static_cast<std::uint8_t>(round % 3), text, index,
        static_cast<std::uint64_t>(round),       static_cast<std::uint64_t>(index)};
}

} // namespace kill_test
