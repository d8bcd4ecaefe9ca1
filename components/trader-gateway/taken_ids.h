#pragma once
// Which of one connection's gateway ids were taken, id by id. A message is dropped as one seen
// before only when its own id was taken, never for lying below a higher one: the gateway
// stores a frame it had lost, asked for again, under its own lower number after higher ones,
// and a broker hears only some of a connection's numbers, so the gaps say nothing.
//
// Ids are kept a bit each, in pages of kPageIds, so a day's ids take a few hundred KiB. Past
// kMostPages the lowest page is let go and every id up to its end counts as taken: only ids
// spread over more than kMostPages * kPageIds numbers come so far.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>

namespace mvr::trader {

class TakenIds {
public:
    static constexpr std::uint32_t kPageIds = 4096;
    static constexpr std::size_t kMostPages = 16384; // 8 MiB of pages, 67 million ids

    // Takes `id`; false when it was taken already.
    bool Take(std::uint32_t id);
    bool Has(std::uint32_t id) const;
    // Forgets the ids above `id`.
    void ForgetAbove(std::uint32_t id);
    // The highest id taken (0 when none).
    std::uint32_t Highest() const { return highest_; }

private:
    using Page = std::bitset<kPageIds>;
    std::map<std::uint32_t, Page> pages_; // by id / kPageIds
    // Pages below this one were let go: their ids count as taken.
    std::uint32_t first_kept_page_ = 0;
    std::uint32_t highest_ = 0;
};

} // namespace mvr::trader
