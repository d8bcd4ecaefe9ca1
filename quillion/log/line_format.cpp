#include "quillion/log/line_format.h"

#include <array>
#include <atomic>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillion {

namespace {

// Builds the head in a fixed buffer; every field has a bounded width.
class HeadBuffer {
public:
    // `value` in decimal with at least `width` digits (zeros in front), as %0Nd does;
    // a negative value (never given by the clock) keeps its sign in front of the zeros.
    void Number(long long value, int width) {
        std::array<char16_t, 24> digits{};
        int n = 0;
        const bool negative = value < 0;
        unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
        do {
            digits[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative)
            Put(u'-');
        for (int pad = width - n - (negative ? 1 : 0); pad > 0; --pad)
            Put(u'0');
        while (n > 0)
            Put(digits[--n]);
    }
    void Put(char16_t c) { text_[size_++] = c; }
    void Text(std::u16string_view text) {
        for (const char16_t c : text)
            Put(c);
    }
    void PadTo(std::size_t width) {
        while (size_ < width)
            Put(u' ');
    }
    std::u16string_view View() const { return {text_.data(), size_}; }

private:
    std::array<char16_t, 160> text_{};
    std::size_t size_ = 0;
};

HeadBuffer BuildHead(std::uint32_t threadId, Severity level, const LocalTime& time) {
    HeadBuffer head;
    // "%-10lu ": the id left-aligned in ten columns, then a blank.
    head.Number(threadId, 1);
    head.PadTo(10);
    head.Put(u' ');
    head.Text(SeverityLabel(level));
    // "[%04d/%02d/%02d %02d:%02d:%02d.%03d]= "
    head.Put(u'[');
    head.Number(time.year, 4);
    head.Put(u'/');
    head.Number(time.month, 2);
    head.Put(u'/');
    head.Number(time.day, 2);
    head.Put(u' ');
    head.Number(time.hour, 2);
    head.Put(u':');
    head.Number(time.minute, 2);
    head.Put(u':');
    head.Number(time.second, 2);
    head.Put(u'.');
    head.Number(time.millisecond, 3);
    head.Text(u"]= ");
    return head;
}

// Raised in the child of every fork: the ids kept by threads were the parent's.
std::atomic<std::uint32_t> g_forkGeneration{0};

void CountFork() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const bool g_forkCounted = [] {
    return ::pthread_atfork(nullptr, nullptr, &CountFork) == 0;
}();

bool SameTime(const LocalTime& a, const LocalTime& b) {
    return a.millisecond == b.millisecond && a.second == b.second && a.minute == b.minute &&
           a.hour == b.hour && a.day == b.day && a.month == b.month && a.year == b.year;
}

} // namespace

void AppendLineHeader(std::u16string& out, std::uint32_t threadId, Severity level,
                      const LocalTime& time) {
    out.append(BuildHead(threadId, level, time).View());
}

// A thread writes many lines within one millisecond: their heads are the same text.
void AppendCurrentLineHeader(std::u16string& out, Severity level) {
    struct LastHead {
        bool valid = false;
        std::uint32_t threadId = 0;
        Severity level = Severity::Unknown;
        LocalTime time;
        HeadBuffer head;
    };
    thread_local LastHead last;
    const LocalTime now = CurrentLocalTime();
    const std::uint32_t threadId = CurrentThreadId();
    if (!last.valid || last.threadId != threadId || last.level != level ||
        !SameTime(last.time, now)) {
        last.head = BuildHead(threadId, level, now);
        last.threadId = threadId;
        last.level = level;
        last.time = now;
        last.valid = true;
    }
    out.append(last.head.View());
}

// Kept per thread, and asked again in a forked child, whose one thread has an id of
// its own.
std::uint32_t CurrentThreadId() {
    struct Kept {
        std::uint32_t id = 0;
        std::uint32_t generation = 0;
        bool valid = false;
    };
    thread_local Kept kept;
    const std::uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (!kept.valid || kept.generation != generation) {
        kept.id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        kept.generation = generation;
        kept.valid = true;
    }
    return kept.id;
}

} // namespace quillion
