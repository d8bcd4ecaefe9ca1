/*
 * Keeps one bit per id in pages of kPageIds, held in a map ordered by page number. Take sets bits
 * and lets the lowest page go past kMostPages, Has reads them, and ForgetAbove clears the bits
 * above an id and finds highest_ again.
 */
#include "components/trader-gateway/taken_ids.h"

namespace mvr::trader {

bool TakenIds::Has(std::uint32_t id) const {
    const std::uint32_t page = id / kPageIds;
    if (page < first_kept_page_)
        return true;
    const auto found = pages_.find(page);
    return found != pages_.end() && found->second.test(id % kPageIds);
}

bool TakenIds::Take(std::uint32_t id) {
    const std::uint32_t page = id / kPageIds;
    if (page < first_kept_page_)
        return false;
    auto& bits = pages_[page];
    if (bits.test(id % kPageIds))
        return false;
    bits.set(id % kPageIds);
    if (id > highest_)
        highest_ = id;
    // Only the page just made can push the count past kMostPages. If the lowest page is 5,
    // first_kept_page_ becomes 6, so Has returns true for ids below 24576.
    if (pages_.size() > kMostPages) {
        first_kept_page_ = pages_.begin()->first + 1;
        pages_.erase(pages_.begin());
    }
    return true;
}

void TakenIds::ForgetAbove(std::uint32_t id) {
    // Nothing above highest_ is set, so an id at or above it leaves everything as is.
    if (id >= highest_)
        return;
    const std::uint32_t page = id / kPageIds;
    // Pages above id's page go whole; in its own page only the bits above it are cleared: id 5000
    // is page 1, bit 904, so bits 905 on.
    pages_.erase(pages_.upper_bound(page), pages_.end());
    if (const auto last = pages_.find(page); last != pages_.end()) {
        for (std::uint32_t bit = id % kPageIds + 1; bit < kPageIds; ++bit)
            last->second.reset(bit);
    }
    // Scans pages from the highest down, and each page's bits from its top, for the new highest_.
    for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
        for (std::uint32_t bit = kPageIds; bit-- > 0;) {
            if (it->second.test(bit)) {
                highest_ = it->first * kPageIds + bit;
                return;
            }
        }
    }
    // With no bit left, highest_ is the last id of the let-go pages: first_kept_page_ 6 gives
    // 24575.
    highest_ = first_kept_page_ == 0 ? 0 : first_kept_page_ * kPageIds - 1;
}

} // namespace mvr::trader
