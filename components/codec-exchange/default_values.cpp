/*
 * Takes apart the DefaultValues text and export lists. NextPair reads one "digits=value" pair
 * ended by SOH or "|" and moves a shared index past it. ParseDefaultValues clears the store, loops
 * NextPair until it reports the end or a malformed pair, turns two tags into flags and stores
 * every pair. ParseExportKey is separate: it cuts a list at commas and blanks into a set.
 */
#include "components/codec-exchange/default_values.h"

#include "components/codec-exchange/decimal.h"

namespace mvr::xc {

namespace {

// Reading stops after six digits, so a longer tag fails the five-digit check and the LONG cannot
// overflow.
constexpr std::size_t kMaxTagDigits = 5;
// A tag that reads 30001 comes back as this marker, so it ends parsing as true exactly as the end
// of the text does.
constexpr LONG kEndMarker = 30001; // MaxFieldValue
constexpr LONG kSummerTimeTag = 5575;
constexpr LONG kVolumeAsIntTag = 5587;

constexpr bool IsSeparator(char16_t c) {
    return c == u'\x01' || c == u'|';
}

struct Pair {
    // A tag of all zeros, such as "0=x", also reads 0 and is rejected as malformed.
    LONG tag = 0; // 0: malformed; kEndMarker: the end
    std::u16string_view value;
};

// The next pair from `at`, which moves past it.
Pair NextPair(std::u16string_view text, std::size_t& at) {
    // An empty text reaches this at once, so it yields true with an empty store.
    if (at >= text.size())
        return {kEndMarker, {}};
    std::size_t i = at;
    LONG tag = 0;
    while (i < text.size() && i - at < kMaxTagDigits + 1 && text[i] >= u'0' && text[i] <= u'9')
        tag = tag * 10 + (text[i++] - u'0');
    const std::size_t digits = i - at;
    if (digits == 0 || digits > kMaxTagDigits || i >= text.size() || text[i] != u'=')
        return {};
    const std::size_t value_at = ++i;
    // The scan stops after 32768 characters; a value of exactly that length with a separator next
    // is accepted, and a longer one fails below.
    while (i < text.size() && !IsSeparator(text[i]) && i - value_at < kMaxDefaultValueLength)
        ++i;
    // The last pair needs its own separator too: "1=a" alone is malformed.
    if (i >= text.size() || !IsSeparator(text[i]))
        return {};
    at = i + 1;
    return {tag, text.substr(value_at, i - value_at)};
}

} // namespace

bool ParseDefaultValues(std::u16string_view text, DefaultValues& store, CodecFlags& flags) {
    // The store is cleared first, so on failure it holds only the pairs read before the bad one.
    store.clear();
    std::size_t at = 0;
    for (;;) {
        const Pair pair = NextPair(text, at);
        if (pair.tag == 0)
            return false;
        if (pair.tag == kEndMarker)
            return true;
        // A nonzero whole part switches the flag on: "1", "2.5" and "-1" turn it on, while "0", ""
        // and "abc" leave it off.
        const bool on = WholePart(pair.value).value_or(0) != 0;
        // A repeated tag updates its flag again, so the flag follows the last pair while the store
        // keeps the first.
        if (pair.tag == kSummerTimeTag)
            flags.summer_time.store(on);
        else if (pair.tag == kVolumeAsIntTag)
            flags.volume_as_int.store(on);
        store.emplace(pair.tag, pair.value);
    }
}

std::set<std::u16string> ParseExportKey(std::u16string_view text) {
    std::set<std::u16string> out;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // Commas and blanks both cut, and the set removes duplicates: "a, b,,a" gives {a, b}.
        if (i == text.size() || text[i] == u',' || text[i] == u' ') {
            if (i > begin)
                out.emplace(text.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    return out;
}

} // namespace mvr::xc
