#include "platform/rpc/freed_memory.h"

#include "platform/rpc/loop.h"
#include "platform/rpc/worker_pool.h"

#include <kj/debug.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace mvr::rpc::detail {
namespace {

// From this size a segment is a mapping of its own: the segments of an answer of a few MiB
// (a catch-up piece) come from the allocator, which keeps them for the next at no cost;
// those of larger answers never make it keep more.
constexpr std::size_t kMappedFrom = std::size_t{4} << 20;
// Cap'n Proto's suggested first segment, and the most words one segment may hold.
constexpr std::size_t kFirstSegmentWords = capnp::SUGGESTED_FIRST_SEGMENT_WORDS;
constexpr std::size_t kMaxSegmentWords = (std::size_t{1} << 29) - 1;

std::size_t PageBytes() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// How soon a trim follows what smaller answers freed: at most one a while, however many
// answers go (a trim gives back pages the next answers take again, at a fault each).
constexpr auto kTrimDelay = 1 * kj::SECONDS;
// An answer whose room reached this (one of kMappedFrom or more on the wire, as made and as
// its message) is followed by a trim at once. What it freed lies in its worker's arena
// behind blocks made after it (a refusal's text, the hand-over to the loop), where only a
// trim gives it back; a while later those are gone and the arena has taken it into its free
// top, which glibc's trim leaves to a thread's arena. Left for a second, each worker's
// arena would keep an answer's worth, and answers refused one after the other pile up.
constexpr std::size_t kTrimAtOnceFrom = 2 * kMappedFrom;

// The trims' state; loop thread only.
struct Trims {
    std::size_t freed = 0; // by answers since the last trim began
    bool trimming = false; // one is queued or running
    bool timed = false;    // one is due after kTrimDelay
    bool at_once = false;  // a large answer freed since the last trim began
};

Trims& TheTrims() {
    static Trims trims; // plain data: no order to keep at the process's end
    return trims;
}

void Trim(std::weak_ptr<WorkerPool> pool);

void TrimLater(std::weak_ptr<WorkerPool> pool) {
    auto& trims = TheTrims();
    if (trims.timed || trims.trimming)
        return;
    trims.timed = true;
    Loop::Get().Detach(Loop::Get().Timer().afterDelay(kTrimDelay).then([pool] {
        TheTrims().timed = false;
        Trim(pool);
    }));
}

// Once a trim has run, or its job was refused or dropped unrun (the pool stopped): the next
// comes at once when a large answer freed memory meanwhile, else a while later when smaller
// ones did.
struct TrimOver {
    explicit TrimOver(std::weak_ptr<WorkerPool> p) : pool(std::move(p)) {}
    ~TrimOver() {
        if (Loop::Gone())
            return;
        Loop::Get().Post([pool = std::move(pool)] {
            auto& trims = TheTrims();
            trims.trimming = false;
            if (trims.at_once)
                Trim(pool);
            else if (trims.freed > 0)
                TrimLater(pool);
        });
    }
    TrimOver(const TrimOver&) = delete;
    TrimOver& operator=(const TrimOver&) = delete;
    std::weak_ptr<WorkerPool> pool;
};

// Gives back what answers freed, on a worker (a trim locks each arena in turn while it
// walks it: never on the loop, which every connection waits on).
void Trim(std::weak_ptr<WorkerPool> pool) {
    auto& trims = TheTrims();
    if (trims.trimming || trims.freed == 0)
        return;
    const auto workers = pool.lock();
    if (!workers)
        return;
    trims.trimming = true;
    trims.at_once = false;
    const std::size_t freed = std::exchange(trims.freed, 0);
    auto over = std::make_shared<TrimOver>(pool);
    if (!workers->Submit([over] { malloc_trim(0); }))
        trims.freed += freed; // no thread for it now: tried again later
}

} // namespace

void ReturnFreedMemory(std::size_t bytes, const std::weak_ptr<WorkerPool>& pool) {
    if (bytes == 0)
        return;
    auto& trims = TheTrims();
    trims.freed += bytes;
    if (bytes < kTrimAtOnceFrom)
        return TrimLater(pool);
    trims.at_once = true;
    Trim(pool);
}

MappedMessageBuilder::MappedMessageBuilder(unsigned first_segment_words)
    : next_words_(first_segment_words == 0 ? kFirstSegmentWords : first_segment_words) {}

MappedMessageBuilder::~MappedMessageBuilder() noexcept(false) {
    for (const auto& segment : segments_) {
        if (segment.mapped)
            munmap(segment.at, segment.bytes);
        else
            std::free(segment.at);
    }
}

kj::ArrayPtr<capnp::word> MappedMessageBuilder::allocateSegment(unsigned minimum_words) {
    KJ_REQUIRE(minimum_words <= kMaxSegmentWords, "a segment beyond what a message may carry",
               minimum_words);
    std::size_t words = std::max<std::size_t>(minimum_words, next_words_);
    std::size_t bytes = words * sizeof(capnp::word);
    segments_.reserve(segments_.size() + 1); // a segment made is always recorded
    Segment segment{nullptr, bytes, bytes >= kMappedFrom};
    if (segment.mapped) {
        // A mapping is zeroed, and only the pages written take memory.
        bytes = (bytes + PageBytes() - 1) / PageBytes() * PageBytes();
        words = std::min(bytes / sizeof(capnp::word), kMaxSegmentWords);
        segment.bytes = bytes;
        segment.at =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (segment.at == MAP_FAILED)
            KJ_FAIL_SYSCALL("mmap", errno, bytes);
    } else {
        segment.at = std::calloc(words, sizeof(capnp::word));
        if (!segment.at)
            KJ_FAIL_SYSCALL("calloc", ENOMEM, bytes);
    }
    segments_.push_back(segment);
    // The next is as large as all so far.
    next_words_ = std::min(next_words_ + words, kMaxSegmentWords);
    return kj::arrayPtr(static_cast<capnp::word*>(segment.at), words);
}

} // namespace mvr::rpc::detail
