/*
 * Keeps a set of numbers as a map from each run's first number to its last, with runs kept apart
 * and not touching, so that adding, testing and taking a number each cost one map search. Every
 * member takes the set's own mutex. Reset and Add share AddLocked, which joins the new run with
 * every neighbour it overlaps or touches. MissingRuns and RunText use no set: the first turns a
 * sorted list of present numbers into the gaps of a range, and the second formats one run.
 */
#include "gateway/session/number_runs.h"

#include "platform/text/format.h"

#include <algorithm>
#include <iterator>

namespace mvr4::server {

std::u16string RunText(NumberRun run) {
    std::u16string text = mvr::text::FormatW(u"%lu", run.first);
    if (run.last != run.first) {
        mvr::text::FormatTo(text, u" to %lu", run.last);
    }
    return text;
}

void NumberRuns::Reset(const std::vector<NumberRun>& runs) {
    const std::lock_guard lock(mutex_);
    // Clearing and refilling under one lock means no other call sees the set half rebuilt.
    runs_.clear();
    for (const NumberRun& run : runs) {
        AddLocked(run);
    }
}

void NumberRuns::Add(NumberRun run) {
    const std::lock_guard lock(mutex_);
    AddLocked(run);
}

void NumberRuns::AddLocked(NumberRun run) {
    // An inverted run adds nothing and leaves the set unchanged.
    if (run.last < run.first) {
        return;
    }
    // Joins every run that overlaps or touches the new one.
    auto it = runs_.upper_bound(run.first);
    // The run just below run.first is joined when it reaches or touches run.first. For example,
    // with {5-9, 11-14}, adding {10,10}: upper_bound gives 11-14, and the run before it ends at 9
    // with 9 + 1 == 10, so the walk starts at 5-9.
    if (it != runs_.begin()) {
        const auto before = std::prev(it);
        if (before->second >= run.first || before->second + 1 == run.first) {
            it = before;
        }
    }
    // The run.last == UINT32_MAX test keeps run.last + 1 from wrapping to 0; in that case every
    // later run touches and is joined. Continuing the example, 5-9 widens the run to {5,10}, then
    // 11 <= 11 joins 11-14, leaving the single run 5-14.
    while (it != runs_.end() && (run.last == UINT32_MAX || it->first <= run.last + 1)) {
        run.first = std::min(run.first, it->first);
        run.last = std::max(run.last, it->second);
        it = runs_.erase(it);
    }
    runs_.emplace(run.first, run.last);
}

bool NumberRuns::Meets(NumberRun run) const {
    const std::lock_guard lock(mutex_);
    // Since runs are apart, only the run starting at or before run.last can overlap. For example,
    // {5-9} with Meets{8,20} finds 5-9, and 9 >= 8 gives true.
    auto it = runs_.upper_bound(run.last);
    if (it == runs_.begin()) {
        return false;
    }
    --it; // the last run starting at or before run.last
    return it->second >= run.first;
}

bool NumberRuns::Take(std::uint32_t n) {
    const std::lock_guard lock(mutex_);
    auto it = runs_.upper_bound(n);
    if (it == runs_.begin()) {
        return false;
    }
    --it;
    const std::uint32_t first = it->first;
    const std::uint32_t last = it->second;
    if (n > last) {
        return false;
    }
    // Taking a number from inside a run splits it: taking 7 from 5-9 leaves 5-6 and 8-9. Taking an
    // end only shortens the run, and taking a run of one number removes it.
    runs_.erase(it);
    if (first < n) {
        runs_.emplace(first, n - 1);
    }
    if (n < last) {
        runs_.emplace(n + 1, last);
    }
    return true;
}

bool NumberRuns::Empty() const {
    const std::lock_guard lock(mutex_);
    return runs_.empty();
}

std::vector<NumberRun> NumberRuns::Runs(std::size_t limit) const {
    const std::lock_guard lock(mutex_);
    std::vector<NumberRun> out;
    for (auto it = runs_.begin(); it != runs_.end() && out.size() < limit; ++it) {
        out.push_back({it->first, it->second});
    }
    return out;
}

std::vector<NumberRun> MissingRuns(const std::vector<std::uint32_t>& present, std::uint32_t from,
                                   std::uint32_t to) {
    std::vector<NumberRun> missing;
    if (to < from) {
        return missing;
    }
    std::uint64_t next = from; // the lowest number not yet known to be there or missing
    // present is searched from `from` with lower_bound, so it must be sorted.
    for (auto it = std::lower_bound(present.begin(), present.end(), from);
         it != present.end() && *it <= to; ++it) {
        if (*it > next) {
            missing.push_back({static_cast<std::uint32_t>(next), *it - 1});
        }
        // The 64-bit next keeps *it + 1 from wrapping when *it is UINT32_MAX. The max keeps
        // duplicates from moving next back. For example, present {2,2,5} with from 1 and to 6
        // gives {1,1}, then {3,4}, then the tail {6,6}.
        next = std::max<std::uint64_t>(next, std::uint64_t{*it} + 1);
    }
    // When `to` is present, next ends past it and no tail run is added.
    if (next <= to) {
        missing.push_back({static_cast<std::uint32_t>(next), to});
    }
    return missing;
}

} // namespace mvr4::server
