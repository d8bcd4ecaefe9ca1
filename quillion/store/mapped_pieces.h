#pragma once
// The mappings of a record file that grows. The file is mapped as it is at open, and each time
// it grows, one more piece is mapped: from the page of the record that passed the old end (the
// piece's first record) to the new end. Only what the file holds takes address space, and a
// record stays where it was mapped until the file is closed.
//
// A record is reached through the last piece whose first record is at or below it: the piece
// its writer claimed it in, which holds it whole. Pieces are added under the file's growth lock
// and published with release ordering; readers find them without a lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace quillion {

class MappedPieces {
public:
    // Room for `capacity` pieces, the first included.
    explicit MappedPieces(std::size_t capacity);
    ~MappedPieces(); // unmaps every piece
    MappedPieces(const MappedPieces&) = delete;
    MappedPieces& operator=(const MappedPieces&) = delete;

    // Maps [the page of `first`, `end`) of `fd` as the piece whose first record is at `first`.
    // False, errno set, when it cannot be mapped (or no room is left: ENOMEM).
    bool Map(int fd, int protection, std::uint64_t first, std::uint64_t end);

    // The mapped bytes from `offset` to the end of the piece of the record at `offset`; empty
    // when no piece published so far reaches past `offset`.
    std::span<std::uint8_t> From(std::uint64_t offset) const;

    // Calls `each(bytes)` for every piece published.
    template <class Each> void ForEach(Each each) const {
        const std::size_t count = count_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < count; ++i)
            each(std::span<std::uint8_t>(pieces_[i].base, pieces_[i].end - pieces_[i].from));
    }

private:
    struct Piece {
        std::uint64_t first; // the first record claimed in it
        std::uint64_t from;  // the file offset it maps from: the page of `first`
        std::uint64_t end;
        std::uint8_t* base; // the mapping of `from`
    };

    std::unique_ptr<Piece[]> pieces_;
    std::size_t capacity_;
    std::atomic<std::size_t> count_{0};
};

} // namespace quillion
