/*
 * Counts the stored messages of one window and measures request-to-reply latency. Each kind is
 * sorted through the kClasses table. A request waits in pending_ under its RequestKey with its
 * time stamp, and a matching reply or reject removes it and feeds AddLatency. Callers feed
 * NewLoggedRecord, call Line, then Reset; pending_ survives Reset, so a request can be answered in
 * a later window.
 */
#include "tools/logsift/statistics.h"

#include "interfaces/exchange_kind.h"
#include "platform/text/format.h"
#include "quillion/store/message_kinds.h"
#include "tools/logsift/output.h"

#include <array>
#include <cstdio>

namespace logsift {

namespace {

enum class Class : std::uint8_t { illegal, ignored, request, reply, reject, information };

// Built once by an immediately invoked lambda: every kind starts as ignored and only the listed
// kinds are overridden, so any kind up to kHighestExchangeKind that is not listed is ignored.
constexpr std::array<Class, kHighestExchangeKind + 1> kClasses = [] {
    std::array<Class, kHighestExchangeKind + 1> table{};
    for (auto& c : table) {
        c = Class::ignored;
    }
    for (int k : {5, 15, 22, 23, 38}) {
        table[static_cast<std::size_t>(k)] = Class::illegal;
    }
    for (int k : {1, 2, 3, 4, 6, 7, 24, 28, 29, 31}) {
        table[static_cast<std::size_t>(k)] = Class::request;
    }
    for (int k : {8, 9, 10, 11, 12, 13}) {
        table[static_cast<std::size_t>(k)] = Class::reply;
    }
    table[14] = Class::reject;
    for (int k = 16; k <= 21; ++k) {
        table[static_cast<std::size_t>(k)] = Class::information;
    }
    return table;
}();

// Kinds outside 0 to kHighestExchangeKind cannot index the table and are treated as illegal.
Class ClassOf(std::int32_t kind) {
    if (kind < 0 || kind > kHighestExchangeKind) {
        return Class::illegal;
    }
    return kClasses[static_cast<std::size_t>(kind)];
}

// The latency buckets' upper bounds in milliseconds; the last takes the rest.
constexpr std::array<std::uint32_t, 5> kBucketLimits{50, 100, 200, 500, 1000};

// Writes raw bytes to the standard output, apart from the statistics Output.
void ToStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

std::uint32_t RequestKey(std::string_view text) {
    // Texts of 16 characters or fewer have no key field and give 0.
    if (text.size() <= 16) {
        return 0;
    }
    // At most six characters from position 16; for example "  +123" skips two blanks and the sign
    // and yields 123.
    const std::string_view field = text.substr(16, 6);
    std::size_t at = 0;
    while (at < field.size() && field[at] == ' ') {
        ++at;
    }
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) {
        negative = field[at] == '-';
        ++at;
    }
    std::uint32_t value = 0;
    // Digits are read up to the first non-digit, so "12a456" gives 12.
    for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
        value = value * 10 + static_cast<std::uint32_t>(field[at] - '0');
    }
    // A minus sign wraps in unsigned arithmetic: "-5" gives 4294967291.
    return negative ? 0u - value : value;
}

Statistics::Statistics(std::string firm_id, std::string ip_address)
    : firm_id_(std::move(firm_id)), ip_address_(std::move(ip_address)) {
    Reset();
}

void Statistics::Reset() {
    info_ = requests_ = replies_ = matched_ = 0;
    min_latency_ = 0xFFFFFFFFu;
    max_latency_ = 0;
    latency_sum_ = 0;
    for (auto& b : buckets_) {
        b = 0;
    }
}

void Statistics::AddLatency(std::int64_t request_ms, std::int64_t reply_ms) {
    // A reply not after its request gives latency 0; the cap 0xFFFFFFFE keeps every matched
    // latency below the start value of min_latency_.
    const std::int64_t span = reply_ms > request_ms ? reply_ms - request_ms : 0;
    const auto latency = static_cast<std::uint32_t>(std::min<std::int64_t>(span, 0xFFFFFFFE));
    ++matched_;
    min_latency_ = std::min(min_latency_, latency);
    max_latency_ = std::max(max_latency_, latency);
    latency_sum_ += latency;
    std::size_t bucket = 0;
    // Limits are inclusive: 50 ms goes to bucket 0, 120 ms passes 50 and 100 and lands in bucket
    // 2, and anything above 1000 ms falls through to bucket 5.
    while (bucket < kBucketLimits.size() && latency > kBucketLimits[bucket]) {
        ++bucket;
    }
    ++buckets_[bucket];
}

bool Statistics::Match(std::uint32_t key, std::int64_t time_ms) {
    // A key is erased once matched, so a second reply with the same key is not found.
    const auto it = pending_.find(key);
    if (it == pending_.end()) {
        return false;
    }
    AddLatency(it->second, time_ms);
    pending_.erase(it);
    return true;
}

bool Statistics::NewLoggedRecord(std::int64_t time_ms, std::int32_t kind, std::string_view text) {
    switch (ClassOf(kind)) {
    case Class::illegal:
        Diagnose("Statistics::NewLoggedRecord(Illegal Message type)");
        return false;
    case Class::ignored:
        return true;
    case Class::information:
        ++info_;
        return true;
    case Class::request: {
        const auto key = RequestKey(text);
        // A duplicate key keeps the first request's time stamp; the request is still counted.
        if (!pending_.emplace(key, time_ms).second) {
            Diagnose(
                mvr::text::Format("Statistics::NewLoggedRecord(Cannot insert message %d)", key));
        }
        ++requests_;
        return true;
    }
    case Class::reply: {
        ++replies_;
        // The reply completes its order only when it carries the origin mark.
        if (kind == EXCHANGE_KIND_TF || kind == EXCHANGE_KIND_TH ||
            mvr4::server::OriginMark(text) != 'C') {
            return true;
        }
        const auto key = RequestKey(text);
        // An unmatched reply is printed to the standard output with its key and text.
        if (!Match(key, time_ms)) {
            ToStdout(mvr::text::Format("NewLoggedRecord(Message <%d:%s> not found)\n", key,
                                       std::string(text)));
        }
        return true;
    }
    case Class::reject: {
        ++replies_;
        // A reject skips the origin test; an empty queue is reported and the lookup still runs,
        // printing its own message as well.
        if (pending_.empty()) {
            Diagnose("Statistics::NewLoggedRecord(Illegal state. Empty message queue)");
        }
        if (!Match(RequestKey(text), time_ms)) {
            ToStdout("Statistics::NewLoggedRecord(Invalid state. Message cannot be found in "
                     "message queue)\n");
        }
        return true;
    }
    }
    return true;
}

std::string Statistics::Line(std::time_t window_end) const {
    std::tm local{};
    int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1;
    // If the conversion fails the date prints as zeros and the time fields as -1.
    if (localtime_r(&window_end, &local) != nullptr) {
        year = local.tm_year + 1900;
        month = local.tm_mon + 1;
        day = local.tm_mday;
        hour = local.tm_hour;
        minute = local.tm_min;
        second = local.tm_sec;
    }
    // Truncating integer average; 0 when nothing was matched in the window.
    const std::uint32_t average =
        matched_ == 0 ? 0 : static_cast<std::uint32_t>(latency_sum_ / std::uint64_t(matched_));
    // A fixed 0 fills the millisecond place after the seconds, followed by a fixed 'C' column; the
    // six bucket counts close the line.
    return mvr::text::Format(
        "%s\t%s\t%4d%02d%02d\t%02d%02d\t%02d%03d\t%c\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%"
        "d\t%d\n",
        firm_id_, ip_address_, year, month, day, hour, minute, second, 0, 'C', info_, requests_,
        replies_, matched_, min_latency_, max_latency_, average, buckets_[0], buckets_[1],
        buckets_[2], buckets_[3], buckets_[4], buckets_[5]);
}

} // namespace logsift
