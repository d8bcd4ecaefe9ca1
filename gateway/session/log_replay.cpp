/*
 * Replays one connection's records of the data log into the session's counters and resend cache.
 * ReplayDataLog feeds each record to Replay::Take in log order, which collects orders and received
 * numbers and counts control messages. FillCache, ReportHoles, TakeUnstored and SettleReceived
 * must then run in that order, since each uses what the earlier steps left in the counters and
 * members. Replay changes the counters and the cache in place through the references it holds.
 */
#include "gateway/session/log_replay.h"

#include "gateway/session/data_frame.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "quillion/store/record_role.h"
#include "quillion/store/unstored_numbers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace mvr4::server {

namespace {

// Every report of the replay goes out under this code.
constexpr HRESULT kInitializeReport = MakeHresult(0x20000003);

// An order of the log: where its record lies, and in which order the walk met it.
struct LoggedOrder {
    std::uint32_t number;
    // The log position handed to Take, read back by FrameOf for the newest orders.
    std::uint32_t record;
    // Lets FirstInMemory estimate frame sizes without reading the record.
    std::uint32_t text_length;
    std::uint32_t met;
};

class Replay {
public:
    Replay(const DataLog& log, std::uint8_t connection_id, std::uint32_t firm_id,
           SequenceCounters& counters, ResendCache& cache, ISessionReporter& reporter)
        : log_(log), cid_(connection_id), firm_id_(firm_id), counters_(counters), cache_(cache),
          reporter_(reporter) {}

    void Take(const version_2_0::Message& record, std::uint32_t offset) {
        switch (RoleOf(record)) {
        case RecordRole::order:
            TakeOrder(record, offset);
            break;
        case RecordRole::received:
            TakeReceived(record);
            break;
        case RecordRole::control_received:
            ++counters_.expected_in_control;
            break;
        case RecordRole::control_sent:
            ++counters_.last_out_control;
            break;
        case RecordRole::other:
            break;
        }
    }

    // Hands the orders to the cache by number, so that the newest keep their frames in
    // memory and the cache never reorders.
    void FillCache() {
        // stable_sort keeps walk order among equal numbers, so the loop below keeps the one met
        // last: 5a, 3, 5b sorts to 3, 5a, 5b and 5b stands.
        std::stable_sort(
            orders_.begin(), orders_.end(),
            [](const LoggedOrder& a, const LoggedOrder& b) { return a.number < b.number; });
        // Of orders kept twice under one number, the later one stands.
        std::vector<LoggedOrder> unique;
        unique.reserve(orders_.size());
        for (const LoggedOrder& order : orders_) {
            if (!unique.empty() && unique.back().number == order.number) {
                unique.back() = order;
            } else {
                unique.push_back(order);
            }
        }
        // The raw list is freed before the cache starts holding frames.
        orders_.clear();
        orders_.shrink_to_fit();
        const std::size_t first_in_memory = FirstInMemory(unique);
        for (std::size_t i = 0; i < unique.size(); ++i) {
            std::u16string frame;
            // Older orders go in with an empty frame and only their record position.
            if (i >= first_in_memory) {
                frame = FrameOf(unique[i]);
            }
            cache_.Put(unique[i].number, std::move(frame), unique[i].record);
        }
    }

    // The numbers used while the log was full, kept beside it: the numbering goes on after
    // them, and the frames received then are not asked for again (the log could not keep
    // them again). Said once.
    void TakeUnstored(const UnstoredNumbers& unstored, const std::string& where) {
        if (!unstored.Any()) {
            return;
        }
        std::u16string said;
        // Each step appends its part to said, so the single report names them all.
        TakeUnstoredOrders(unstored.highest_sent, said);
        TakeUnstoredFrames(unstored.lowest_received, unstored.highest_received, said);
        // The side's control counts are simply added to the counters.
        counters_.last_out_control += unstored.control_sent;
        counters_.expected_in_control += unstored.control_received;
        mvr::text::FormatTo(said, u"control messages: %lu sent, %lu received",
                            unstored.control_sent, unstored.control_received);
        reporter_.Error(kInitializeReport,
                        mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [The data log "
                                           u"was full: the numbering goes on after what it "
                                           u"could not keep, as %S says: %s. Orders sent then "
                                           u"cannot be sent again; frames received then are not "
                                           u"asked for again])",
                                           int{cid_}, where, said));
    }

    // The numbers received, with those missing below the highest.
    void SettleReceived() {
        // Example: day start 1, received 1, 2 and 5, and expected 6 leave 3-4 missing; if the full
        // log refused 3-4, Without removes that run and nothing is asked for.
        std::sort(received_.begin(), received_.end());
        counters_.missing_received =
            Without(MissingRuns(received_, received_from_, counters_.expected_in_data - 1),
                    unstored_received_);
        received_.clear();
        received_.shrink_to_fit();
        const auto& runs = counters_.missing_received;
        // At most kHoleRunsReported runs are named; beyond that, one summary gives where the last
        // named run ends.
        for (std::size_t i = 0; i < runs.size() && i < kHoleRunsReported; ++i) {
            reporter_.Error(kInitializeReport,
                            mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [Frames %s "
                                               u"received from the exchange are not in the "
                                               u"log; they are asked for again])",
                                               int{cid_}, RunText(runs[i])));
        }
        if (runs.size() > kHoleRunsReported) {
            reporter_.Error(kInitializeReport,
                            mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [More frames "
                                               u"received after %lu are not in the log])",
                                               int{cid_}, runs[kHoleRunsReported - 1].last));
        }
    }

    void ReportHoles() const {
        // When every accepted order took the next number in turn, the walk left no gap between
        // them and the cache is not asked.
        if (in_order_) {
            return;
        }
        // One run more than is listed is asked for, so its presence shows there are more.
        const auto runs = cache_.EmptyRuns(1, counters_.next_out_data, kHoleRunsReported + 1);
        for (std::size_t i = 0; i < runs.size() && i < kHoleRunsReported; ++i) {
            const std::u16string where = RunText(runs[i]);
            reporter_.Error(
                kInitializeReport,
                mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [There are holes "
                                   u"<missing messages in log> Hole at: %s. Problem "
                                   u"may arise in synchronization!!])",
                                   int{cid_}, where));
        }
        if (runs.size() > kHoleRunsReported) {
            reporter_.Error(kInitializeReport,
                            mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [More holes "
                                               u"after %lu are not listed])",
                                               int{cid_}, runs[kHoleRunsReported - 1].last));
        }
    }

private:
    // `runs` (in order, apart) without the numbers of `out`.
    static std::vector<NumberRun> Without(const std::vector<NumberRun>& runs,
                                          std::optional<NumberRun> out) {
        // A run whose first exceeds its last is empty and removes nothing. Example: run 3-10
        // without 5-6 gives 3-4 and 7-10.
        if (!out || out->first > out->last) {
            return runs;
        }
        std::vector<NumberRun> rest;
        for (const NumberRun& run : runs) {
            if (run.last < out->first || run.first > out->last) {
                rest.push_back(run);
                continue;
            }
            if (run.first < out->first) {
                rest.push_back({run.first, out->first - 1});
            }
            if (run.last > out->last) {
                rest.push_back({out->last + 1, run.last});
            }
        }
        return rest;
    }

    void ReportLeftOut(std::u16string_view what, std::uint32_t number) const {
        reporter_.Error(kInitializeReport,
                        mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [%s %lu in the log "
                                           u"cannot be taken up; it is left out])",
                                           int{cid_}, what, number));
    }

    void TakeUnstoredOrders(std::uint32_t highest, std::u16string& said) {
        // 0 means no order was sent while the log was full.
        if (highest == 0) {
            return;
        }
        mvr::text::FormatTo(said, u"orders up to %lu were sent, ", highest);
        if (highest < counters_.next_out_data) {
            return; // the log holds later ones
        }
        // Example: next 100 and highest 150 move next to 151 when the cache can grow to cover it;
        // otherwise the number is reported and left out.
        if (highest <= frame::kHighestSequence &&
            highest <= counters_.next_out_data + ResendCache::kMaxJump &&
            cache_.GrowTo(highest + 1)) {
            counters_.next_out_data = highest + 1;
        } else {
            ReportLeftOut(u"Order with reference", highest);
        }
    }

    void TakeUnstoredFrames(std::uint32_t lowest, std::uint32_t highest, std::u16string& said) {
        if (highest == 0) {
            return;
        }
        // Numbers before the day's start value are never asked for, so the run starts no lower.
        lowest = std::max(lowest, received_from_);
        mvr::text::FormatTo(said, u"frames %lu to %lu were received, ", lowest, highest);
        // Recorded even when the counter stays, so SettleReceived still drops the run from the
        // missing ones.
        unstored_received_ = NumberRun{lowest, highest};
        if (highest < counters_.expected_in_data) {
            return; // the log holds later ones
        }
        if (highest <= frame::kHighestSequence &&
            highest <= counters_.expected_in_data + ResendCache::kMaxJump) {
            counters_.expected_in_data = highest + 1;
        } else {
            ReportLeftOut(u"Received frame with number", highest);
        }
    }

    // The exchange numbers its frames itself: the next one expected is the one after the
    // highest received, whatever the log lost below it.
    void TakeReceived(const version_2_0::Message& record) {
        const std::uint32_t r = record.Reference();
        if (r < received_from_) {
            return; // before the day's numbering
        }
        // Such a number is reported and dropped, so it moves neither the list nor the expected
        // number.
        if (r > frame::kHighestSequence || r > counters_.expected_in_data + ResendCache::kMaxJump) {
            ReportLeftOut(u"Received frame with number", r);
            return;
        }
        received_.push_back(r);
        // max keeps an earlier, higher number from being lowered by a later, lower one.
        counters_.expected_in_data = std::max(counters_.expected_in_data, r + 1);
    }

    void TakeOrder(const version_2_0::Message& record, std::uint32_t offset) {
        const std::uint32_t r = record.Reference();
        const auto length = static_cast<std::uint32_t>(record.Text().size());
        // A number far outside the day's range would move every later number there, and a
        // text too long for the frame could not be sent again.
        const bool plausible = r <= frame::kHighestSequence &&
                               r <= counters_.next_out_data + ResendCache::kMaxJump &&
                               length + frame::kOverhead <= frame::LongestLength(cid_);
        if (!plausible) {
            ReportLeftOut(u"Order with reference", r);
            return;
        }
        // met is the count of orders accepted before this one.
        orders_.push_back(
            LoggedOrder{r, offset, length, static_cast<std::uint32_t>(orders_.size())});
        // Any other number, higher, lower or repeated, marks the walk out of order; a lower one
        // leaves next unchanged, so next 5 and order 3 keep 5.
        if (r == counters_.next_out_data) {
            ++counters_.next_out_data;
            return;
        }
        counters_.next_out_data = std::max(counters_.next_out_data, r + 1);
        in_order_ = false;
    }

    // The index of the oldest order whose frame the cache keeps in memory, counted from the
    // newest back as the cache counts.
    std::size_t FirstInMemory(const std::vector<LoggedOrder>& orders) const {
        std::size_t bytes = 0;
        std::size_t first = orders.size();
        // Walks from the newest back, adding each frame's cost until the next would pass
        // MemoryBound; the newest is always kept. Example: bound 100 and cost 40 each keep the
        // newest two, since a third would make 120.
        while (first > 0) {
            const std::size_t frame_bytes = ResendCache::CostOfFrame(orders[first - 1].text_length +
                                                                     frame::kPayloadPosition + 1);
            if (first < orders.size() && bytes + frame_bytes > cache_.MemoryBound()) {
                break;
            }
            bytes += frame_bytes;
            --first;
        }
        return first;
    }

    std::u16string FrameOf(const LoggedOrder& order) const {
        version_2_0::Message record;
        // An unreadable record, or a text Compose refuses, leaves an empty frame in the cache.
        if (log_.ReadRecord(order.record, record) == 0) {
            return {};
        }
        // Rebuilt frames carry the kRebuilt flag and their logged number.
        return frame::Compose(cid_, mvr::text::Widen(record.Text()), order.number, frame::kRebuilt,
                              firm_id_)
            .value_or(std::u16string());
    }

    const DataLog& log_;
    std::uint8_t cid_;
    std::uint32_t firm_id_;
    SequenceCounters& counters_;
    ResendCache& cache_;
    ISessionReporter& reporter_;
    std::vector<LoggedOrder> orders_;
    bool in_order_ = true;
    // Declared after counters_, so counters_ is bound when this copies the start value; it stays
    // fixed while expected_in_data moves.
    const std::uint32_t received_from_ = counters_.expected_in_data;
    std::vector<std::uint32_t> received_;
    std::optional<NumberRun> unstored_received_;
};

} // namespace

void ReplayDataLog(const DataLog& log, std::uint8_t connection_id, std::uint32_t firm_id,
                   SequenceCounters& counters, ResendCache& cache, ISessionReporter& reporter) {
    Replay replay(log, connection_id, firm_id, counters, cache, reporter);
    for (auto it = log.begin(); it != log.end(); ++it) {
        const version_2_0::Message record = *it;
        // Records of other connections are skipped; the iterator's position is passed for later
        // reading.
        if (record.ConnectionId() == connection_id) {
            replay.Take(record, it.Position());
        }
    }
    replay.FillCache();
    // ReportHoles runs before TakeUnstored, so numbers skipped by TakeUnstoredOrders are not
    // reported as holes.
    replay.ReportHoles();
    // With no side counters there are no unstored numbers to take.
    if (const quillion::SideCounters* side = log.Side()) {
        replay.TakeUnstored(UnstoredOf(*side, connection_id), side->Path());
    }
    // Last, because TakeUnstored may raise expected_in_data and sets the run that SettleReceived
    // removes.
    replay.SettleReceived();
}

} // namespace mvr4::server
