/*
 * Keeps a fixed array of file mappings that Map appends to and From searches, keyed by each
 * piece's first record offset. Map fills the next slot before it stores the count with release
 * ordering, and readers load the count with acquire ordering, so a reader sees only pieces that
 * are fully written. The binary search in From needs pieces added in increasing `first` order.
 */
#include "quillion/store/mapped_pieces.h"

#include <algorithm>
#include <cerrno>

#include <sys/mman.h>
#include <unistd.h>

namespace quillion {

MappedPieces::MappedPieces(std::size_t capacity)
    : pieces_(std::make_unique<Piece[]>(capacity)), capacity_(capacity) {}

MappedPieces::~MappedPieces() {
    const std::size_t count = count_.load(std::memory_order_acquire);
    // Each piece was mapped with length end - from, so it is unmapped with that same length.
    for (std::size_t i = 0; i < count; ++i)
        ::munmap(pieces_[i].base, pieces_[i].end - pieces_[i].from);
}

bool MappedPieces::Map(int fd, int protection, std::uint64_t first, std::uint64_t end) {
    const std::size_t count = count_.load(std::memory_order_relaxed);
    if (count == capacity_) {
        errno = ENOMEM;
        return false;
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned file offset. With 4096-byte pages and first = 10000, from = 8192.
    const std::uint64_t from = first / page * page;
    void* base = ::mmap(nullptr, end - from, protection, MAP_SHARED, fd, static_cast<off_t>(from));
    if (base == MAP_FAILED)
        return false;
    // The slot is written before the count is raised, so a concurrent reader never reaches it
    // half-filled.
    pieces_[count] = Piece{first, from, end, static_cast<std::uint8_t*>(base)};
    count_.store(count + 1, std::memory_order_release);
    return true;
}

std::span<std::uint8_t> MappedPieces::From(std::uint64_t offset) const {
    const std::size_t count = count_.load(std::memory_order_acquire);
    const Piece* begin = pieces_.get();
    const Piece* after =
        std::upper_bound(begin, begin + count, offset,
                         [](std::uint64_t at, const Piece& piece) { return at < piece.first; });
    if (after == begin)
        return {};
    const Piece& piece = after[-1];
    if (offset >= piece.end)
        return {};
    // From offset 10000 in a piece with from = 8192, the span starts at base + 1808 and runs end -
    // 10000 bytes.
    return {piece.base + (offset - piece.from), piece.end - offset};
}

} // namespace quillion
