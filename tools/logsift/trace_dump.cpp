/*
 * Copies the text of a mapped trace ring to an output. DumpTraceLog takes the start offset from
 * the requested save point, and Reader walks the ring from there in chunks up to the writer's
 * position, read from save point 0. Each chunk goes to the output and the debug output and is
 * flushed. Any std::exception, including those from TraceRing and Reader::Writer, is reported and
 * fails the job.
 */
#include "tools/logsift/trace_dump.h"

#include "platform/debug/output.h"
#include "platform/text/format.h"
#include "tools/logsift/output.h"
#include "tools/logsift/trace_ring.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace logsift {

namespace {

namespace tl = quillion::tracelog;
constexpr std::size_t kChunk = 1024;
// How often a follower looks at the writer's position once it has caught up.
constexpr auto kFollowPoll = std::chrono::milliseconds(50);

class Reader {
public:
    Reader(const TraceRing& ring, std::int64_t position) : ring_(ring), position_(position) {}

    // Up to kChunk characters, ending after a line feed or at the writer's position.
    // Empty at the writer's position unless following, which waits for more text.
    std::string Chunk(bool follow) {
        std::int64_t writer = Writer();
        while (position_ == writer) {
            if (!follow) {
                return {};
            }
            std::this_thread::sleep_for(kFollowPoll);
            writer = Writer();
        }
        std::string chunk;
        // Positions are file offsets; the ring index is the offset minus the header size and wraps
        // to 0 at kRingSize.
        auto p = static_cast<std::uint64_t>(position_ - tl::kHeaderSize);
        const auto w = static_cast<std::uint64_t>(writer - tl::kHeaderSize);
        // The writer position is read once per chunk, so text added meanwhile waits for the next
        // call; at least one character is always taken, so only the caught-up case returns empty.
        while (chunk.size() < kChunk) {
            const auto c = static_cast<char>(ring_.At(p));
            chunk.push_back(c);
            if (++p == tl::kRingSize) {
                p = 0;
            }
            if (c == '\n' || p == w) {
                break;
            }
        }
        // Example: starting one byte before the ring's end, that byte is read, the index wraps to
        // 0 and the stored position becomes kHeaderSize.
        position_ = static_cast<std::int64_t>(p + tl::kHeaderSize);
        return chunk;
    }

private:
    std::int64_t Writer() const {
        const auto offset = ring_.SavePoint(0).offset;
        // The throw ends the dump through DumpTraceLog's catch.
        if (!TraceRing::InRing(offset)) {
            throw std::runtime_error(
                mvr::text::Format("The writer's position %d lies outside the ring", offset));
        }
        return offset;
    }

    const TraceRing& ring_;
    std::int64_t position_;
};

void Fail(const std::string& why) {
    Diagnose("DumpTraceLogFile(" + why + ")");
}

} // namespace

bool DumpTraceLog(const TraceDumpOptions& options) {
    try {
        const TraceRing ring(options.input);
        // Indexes outside 0 to 9 fall back to 0, the writer's position, which dumps nothing unless
        // following.
        const int index = options.save_point < 0 || options.save_point > 9 ? 0 : options.save_point;
        const auto start = ring.SavePoint(static_cast<std::size_t>(index)).offset;
        if (!TraceRing::InRing(start)) {
            Fail(
                mvr::text::Format("Save point %d holds offset %d, outside the ring", index, start));
            return false;
        }
        auto out = Output::Open(options.output, false);
        if (!out) {
            Fail("Cannot create the output file: " + *options.output);
            return false;
        }
        Reader reader(ring, start);
        for (;;) {
            const std::string chunk = reader.Chunk(options.follow);
            if (chunk.empty()) {
                break;
            }
            out->Write(chunk);
            mvr::debug::Output(std::string_view(chunk));
            // Flushing each chunk gets the text out before the next call may wait for the writer.
            if (!out->Flush()) {
                Fail("Cannot write the output");
                return false;
            }
        }
        return true;
    } catch (const std::exception& error) {
        Fail(error.what());
        return false;
    }
}

} // namespace logsift
