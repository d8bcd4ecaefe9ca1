#pragma once
// The frames sent on a connection, indexed by their sequence number, so that any of them
// can be sent again when the exchange asks. Entry n holds the frame sent with number n or
// is empty. Numbers below the first one used are held implicitly (no memory for them), and
// the span of held entries has a bound, so a number from the outside can never make it
// allocate without limit. Its own short lock makes every call safe from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvr4::server {

class ResendCache {
public:
    // Entries a cache holds at most: far more frames than one connection sends in a day.
    static constexpr std::uint32_t kMaxEntries = 1'000'000;

    // Empties the cache; its size becomes `size` (all entries empty).
    void Reset(std::uint32_t size);
    // One past the highest entry.
    std::uint32_t Size() const;
    // Whether entry n could be held within the bound.
    bool CanHold(std::uint32_t n) const;
    // Grows the size to at least `size`; false (and nothing changed) beyond the bound.
    bool GrowTo(std::uint32_t size);
    // Puts a frame into entry n, growing as needed; false beyond the bound.
    bool Put(std::uint32_t n, std::u16string frame);
    // A copy of entry n; empty when there is none.
    std::u16string Get(std::uint32_t n) const;
    // Marks entry n as resent (position 4 becomes 'Y') and returns a copy of it; nullopt,
    // with the entry untouched, when it is too short to be a frame.
    std::optional<std::u16string> MarkResent(std::uint32_t n);

    // The first number from `from` on whose entry holds a frame; Size() when none does.
    std::uint32_t NextFrame(std::uint32_t from) const;
    // The runs [first, last] of numbers in [from, to) whose entries hold fewer than 2
    // characters, at most `limit` of them.
    struct Run {
        std::uint32_t first;
        std::uint32_t last;
    };
    std::vector<Run> EmptyRuns(std::uint32_t from, std::uint32_t to, std::size_t limit) const;

private:
    bool CanHoldLocked(std::uint32_t n) const;

    mutable std::mutex mutex_;
    std::uint32_t base_ = 0; // the number of entries[0]
    std::vector<std::u16string> entries_;
};

} // namespace mvr4::server
