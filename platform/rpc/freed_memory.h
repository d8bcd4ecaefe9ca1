#pragma once
// What the server frees goes back to the system, without slowing anyone down. A large answer
// is held twice: as the method made it (on a worker thread, from that thread's arena of the
// allocator) and as its message (on the loop thread), which lives until the client has taken
// it. Left to itself, glibc keeps what is freed at the top of each arena up to a threshold
// that it raises to twice the largest block it has mapped and unmapped (up to 64 MiB), and
// in the middle of an arena wherever a small block made beside the answer pins it; with many
// threads each arena would keep an answer's worth. Fixing its thresholds low for the whole
// process instead makes every large block of every caller a mapping of its own, and every
// arena give back at once what it takes again next: many times the page faults, for all.
//
// So a message takes its segments of 4 MiB or more (those of a large answer) as mappings of
// its own, unmapped as it goes, and glibc never raises its thresholds beyond the smaller
// ones, which it keeps and hands out again at no cost. What answers free in the arenas goes
// back by a trim of every arena, made on a worker thread, never on the loop: at once after
// an answer of 4 MiB or more on the wire (later, a thread's arena would keep it for good),
// and a second after smaller ones, at most one a second: a trim gives back pages that the
// answers that follow take again, at a page fault each.
#include <capnp/message.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace mvr::rpc::detail {

class WorkerPool;

// Loop thread: an answer whose room was `bytes` has been let go of (made and sent, or
// refused). What answers freed is given back by a trim on a thread of `pool`: at once (or
// once the trim under way ends) for a room of 8 MiB or more, else a second later.
void ReturnFreedMemory(std::size_t bytes, const std::weak_ptr<WorkerPool>& pool);

// A message whose segments of 4 MiB or more are mapped on their own and unmapped with it;
// the smaller ones come from the allocator. Each segment after the first is as large as
// all before it (Cap'n Proto's own builder grows its segments so), so a message of n bytes
// takes a few segments, and up to twice n bytes of address space of which it touches n.
class MappedMessageBuilder final : public capnp::MessageBuilder {
public:
    // 0: Cap'n Proto's suggested first segment.
    explicit MappedMessageBuilder(unsigned first_segment_words);
    ~MappedMessageBuilder() noexcept(false) override;
    MappedMessageBuilder(const MappedMessageBuilder&) = delete;
    MappedMessageBuilder& operator=(const MappedMessageBuilder&) = delete;

    kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum_words) override;

private:
    struct Segment {
        void* at;
        std::size_t bytes;
        bool mapped;
    };
    std::size_t next_words_;
    std::vector<Segment> segments_;
};

} // namespace mvr::rpc::detail
