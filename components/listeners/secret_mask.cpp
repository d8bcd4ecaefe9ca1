#include "components/listeners/secret_mask.h"

#include <array>
#include <charconv>
#include <optional>

namespace mvr::listeners {

namespace {

constexpr char kSoh = '\x01';

// A secret field, and the field before it that gives its length (0: runs to the SOH).
struct Secret {
    int tag;
    int length_tag;
};
constexpr std::array kSecrets{Secret{91, 90}, Secret{96, 95}, Secret{553, 0}, Secret{554, 0},
                              Secret{925, 0}};

std::optional<Secret> SecretOf(int tag) {
    for (const auto& s : kSecrets)
        if (s.tag == tag)
            return s;
    return std::nullopt;
}

// The tag of the field at `pos` and where its value starts, or nullopt.
std::optional<std::pair<int, std::size_t>> TagAt(std::string_view text, std::size_t pos) {
    const std::size_t eq = text.find('=', pos);
    if (eq == std::string_view::npos || eq == pos || eq - pos > 5)
        return std::nullopt;
    int tag = 0;
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + eq, tag);
    if (ec != std::errc() || end != text.data() + eq)
        return std::nullopt;
    return std::pair{tag, eq + 1};
}

} // namespace

std::string MaskSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    long lengths[2] = {-1, -1}; // the last SecureDataLen and RawDataLength seen
    while (pos < text.size()) {
        const auto field = TagAt(text, pos);
        std::size_t end = text.find(kSoh, pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (!field) {
            out.append(text.substr(pos, end - pos));
        } else {
            const auto [tag, value_at] = *field;
            const std::string_view value = text.substr(value_at, end - value_at);
            if (tag == 90 || tag == 95) {
                long n = -1;
                std::from_chars(value.data(), value.data() + value.size(), n);
                lengths[tag == 90 ? 0 : 1] = n;
            }
            if (const auto secret = SecretOf(tag)) {
                if (secret->length_tag != 0) {
                    const long n = lengths[secret->length_tag == 90 ? 0 : 1];
                    // A value of known length may hold SOHs: skip exactly that much.
                    if (n >= 0 && value_at + static_cast<std::size_t>(n) <= text.size())
                        end = value_at + static_cast<std::size_t>(n);
                }
                out.append(text.substr(pos, value_at - pos));
                out.append(kMaskedValue);
            } else {
                out.append(text.substr(pos, end - pos));
            }
        }
        if (end < text.size())
            out.push_back(kSoh);
        pos = end + 1;
    }
    return out;
}

} // namespace mvr::listeners
