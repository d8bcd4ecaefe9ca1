#include "gateway/session/log_replay.h"

#include "gateway/session/data_frame.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "quillion/store/message_kinds.h"

#include <algorithm>

namespace mvr4::server {

namespace {

constexpr HRESULT kInitializeReport = MakeHresult(0x20000003);

class Replay {
public:
    Replay(std::uint8_t connection_id, std::uint32_t firm_id, SequenceCounters& counters,
           ResendCache& cache, ISessionReporter& reporter)
        : cid_(connection_id), firm_id_(firm_id), counters_(counters), cache_(cache),
          reporter_(reporter) {}

    void Take(const version_2_0::Message& record) {
        const std::int32_t kind = record.Type();
        if (IsRequestKind(kind)) {
            TakeOrder(record);
        } else if (IsReplyKind(kind)) {
            ++counters_.expected_in_data;
        } else if (kind == EXCHANGE_KIND_RI) {
            ++counters_.expected_in_control;
        } else if (kind == EXCHANGE_KIND_RO) {
            ++counters_.last_out_control;
        }
    }

    void ReportHoles() const {
        if (in_order_) {
            return;
        }
        const auto runs = cache_.EmptyRuns(1, counters_.next_out_data, kHoleRunsReported + 1);
        for (std::size_t i = 0; i < runs.size() && i < kHoleRunsReported; ++i) {
            const auto& run = runs[i];
            std::u16string where = mvr::text::FormatW(u"%lu", run.first);
            if (run.last != run.first) {
                mvr::text::FormatTo(where, u" to %lu", run.last);
            }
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
    void TakeOrder(const version_2_0::Message& record) {
        const std::uint32_t r = record.Reference();
        const auto frame =
            frame::Compose(cid_, mvr::text::Widen(record.Text()), r, frame::kRebuilt, firm_id_);
        // A number the cache cannot hold is far outside the day's range: taking it would
        // move every later number there.
        const bool plausible = r <= counters_.next_out_data + ResendCache::kMaxEntries;
        if (!plausible || !frame || !cache_.Put(r, *frame)) {
            reporter_.Error(kInitializeReport,
                            mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [Order with "
                                               u"reference %lu in the log cannot be taken up; "
                                               u"it is left out])",
                                               int{cid_}, r));
            return;
        }
        if (r == counters_.next_out_data) {
            ++counters_.next_out_data;
            return;
        }
        counters_.next_out_data = std::max(counters_.next_out_data, r + 1);
        in_order_ = false;
    }

    std::uint8_t cid_;
    std::uint32_t firm_id_;
    SequenceCounters& counters_;
    ResendCache& cache_;
    ISessionReporter& reporter_;
    bool in_order_ = true;
};

} // namespace

void ReplayDataLog(const DataLog& log, std::uint8_t connection_id, std::uint32_t firm_id,
                   SequenceCounters& counters, ResendCache& cache, ISessionReporter& reporter) {
    Replay replay(connection_id, firm_id, counters, cache, reporter);
    for (auto it = log.begin(); it != log.end(); ++it) {
        const version_2_0::Message record = *it;
        if (record.ConnectionId() == connection_id) {
            replay.Take(record);
        }
    }
    replay.ReportHoles();
}

} // namespace mvr4::server
