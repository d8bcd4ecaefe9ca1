#pragma once
// Lines a writer of the trace log dropped because another writer held the file too long:
// counted, and told in one line of their own as soon as a line can be written again, so
// that a reader sees that and when the log has a gap.
#include "quillion/log/local_time.h"

#include <cstdint>
#include <string>

namespace quillion {

class DroppedLines {
public:
    // One line dropped now.
    void count();
    bool any() const { return count_ != 0; }
    // The whole notice line (head, text, CR LF), as written now by the calling thread.
    std::u16string notice() const;
    void clear() { count_ = 0; }

private:
    std::uint64_t count_ = 0;
    LocalTime first_;
    LocalTime last_;
};

} // namespace quillion
