#pragma once
// A set of data sequence numbers kept as runs [first, last], for the numbers a session is
// missing: frames of the exchange that the day's log lost, frames of its own that it can no
// longer send again. A damaged log loses numbers in runs, so the set stays small whatever
// the day's numbers. Its own short lock makes every call safe from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mvr4::server {

struct NumberRun {
    std::uint32_t first;
    std::uint32_t last;
    friend bool operator==(const NumberRun&, const NumberRun&) = default;
};

// "3", or "3 to 4", for reports.
std::u16string RunText(NumberRun run);

class NumberRuns {
public:
    // Replaces the set by these runs (in any order; overlaps are joined).
    void Reset(const std::vector<NumberRun>& runs);
    // Adds [first, last].
    void Add(NumberRun run);
    // Whether any number of [first, last] is in the set.
    bool Meets(NumberRun run) const;
    // Takes n out of the set; false when it was not in it.
    bool Take(std::uint32_t n);
    bool Empty() const;
    // The runs, lowest first, at most `limit` of them.
    std::vector<NumberRun> Runs(std::size_t limit) const;

private:
    void AddLocked(NumberRun run);

    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::uint32_t> runs_; // first -> last, apart and not touching
};

// The runs of numbers in [from, to] that `present` (sorted, any duplicates) does not hold.
std::vector<NumberRun> MissingRuns(const std::vector<std::uint32_t>& present, std::uint32_t from,
                                   std::uint32_t to);

} // namespace mvr4::server
