/*
 * Records each reply a link hands to the trader as one text line, under a mutex so link threads
 * can append while the test thread reads. Reply appends a line. Seen returns a copy of the lines.
 * AwaitLine polls through test::WaitFor until an exact line appears. All joins every line with ";
 * " for failure messages.
 */
#pragma once
// What reached the trader through a link, one line per message:
// "<id> <connection> <send flag> <text>".
#include "components/trader-gateway/gateway_link.h"
#include "platform/text/convert.h"
#include "tests/support/binaries.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace mvr::trader {

class RecordingReplies final : public LinkReplies {
public:
    HRESULT Reply(std::int16_t connection, std::u16string_view text, std::uint32_t id,
                  VARIANT_BOOL sent, std::uint64_t, std::uint64_t) override {
        const std::lock_guard lock(mutex_);
        // The send flag is written as the VARIANT_BOOL's number: 0 when false, and -1 for
        // VARIANT_TRUE.
        seen_.push_back(std::to_string(id) + " " + std::to_string(connection) + " " +
                        std::to_string(sent) + " " + text::ToUtf8(text));
        return S_OK;
    }
    std::vector<std::string> Seen() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    bool AwaitLine(const std::string& line) const {
        return mvr::test::WaitFor([&] {
            const std::lock_guard lock(mutex_);
            return std::find(seen_.begin(), seen_.end(), line) != seen_.end();
        });
    }
    std::string All() const {
        std::string all;
        // All reads through Seen, so it holds the lock only while copying, not while joining.
        for (const auto& line : Seen())
            all += line + "; ";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

} // namespace mvr::trader
