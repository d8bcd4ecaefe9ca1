// A broker's catch-up on a day's log through the gateway's query, a piece at a time, each
// piece the lowest ids after the last one taken, against the reference measured in the same
// run: the same messages as one answer. The day holds a million broadcasts of connection 0
// among the member's orders, and one frame the log lost and stored again at the day's end,
// which every piece may have to find. Each reports its time per message; the pieces' ratio to
// the whole answer stays near 1 when the catch-up reads the log about once, and grows with
// the number of pieces when each piece walks on to the log's end.
#include "bench/common/ratio_report.h"
#include "gateway/module/kov_module.h"
#include "gateway/service/clients/log_queries.h"
#include "platform/com/variant.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using mvr4::server::DataLog;
using mvr4::server::MessageLogQueries;
using mvr4::server::version_2_0::Message;

constexpr std::uint32_t kBroadcasts = 1'000'000;
constexpr std::uint32_t kLate = kBroadcasts / 2;
constexpr std::uint32_t kLogBytes = 512u << 20;
constexpr std::uint8_t kBroker = 'A';

std::filesystem::path FreshDirectory() {
    auto directory =
        std::filesystem::temp_directory_path() / ("log-pieces-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    return directory;
}

// The day's log and the gateway's queries of it, made once for every benchmark.
struct Day {
    Day()
        : directory(FreshDirectory()),
          log(std::make_shared<DataLog>((directory / "MVR__20261213.log").string(), kLogBytes)),
          queries(module, directory.string() + "/", log) {
        const std::string text(40, 'x');
        for (std::uint32_t id = 1; id <= kBroadcasts; ++id) {
            if (id % 3 == 0)
                log->Put(Message(kBroker, 0, "MB order " + text, id / 3, id, id));
            if (id != kLate)
                log->Put(Message('?', 0, "CA broadcast " + text, id, id, id));
        }
        log->Put(Message('?', 0, "CA broadcast " + text, kLate, kLate, kLate));
    }
    ~Day() { std::filesystem::remove_all(directory); }

    // How many messages one query after `after` answers, at most `count` (0: all).
    std::size_t Query(std::uint32_t after, LONG count) {
        SAFEARRAY* out[4] = {};
        if (FAILED(queries.LogGetMessages(0, kBroker, after, count, &out[0], &out[1], &out[2],
                                          &out[3])))
            throw std::runtime_error("the query failed");
        std::vector<mvr::SafeArray> arrays;
        for (auto* array : out)
            arrays.emplace_back(array);
        LONG upper = -1;
        SafeArrayGetUBound(arrays[1].Get(), 1, &upper);
        if (upper >= 0) {
            LONG last = 0;
            SafeArrayGetElement(arrays[1].Get(), &upper, &last);
            last_id = static_cast<std::uint32_t>(last);
        }
        return static_cast<std::size_t>(upper + 1);
    }

    std::filesystem::path directory;
    mvr4::CKOVModule module{u"KOV_Service"};
    std::shared_ptr<DataLog> log;
    MessageLogQueries queries;
    std::uint32_t last_id = 0; // of the last answer
};

Day& TheDay() {
    static Day day;
    return day;
}

void Report(benchmark::State& state, std::chrono::steady_clock::duration took,
            std::size_t messages) {
    if (messages != kBroadcasts)
        state.SkipWithError("the catch-up did not bring every message");
    state.SetIterationTime(std::chrono::duration<double>(took).count() /
                           static_cast<double>(messages));
    state.counters["seconds"] = std::chrono::duration<double>(took).count();
}

void BM_WholeAnswer(benchmark::State& state) {
    Day& day = TheDay();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t messages = day.Query(0, 0);
        Report(state, std::chrono::steady_clock::now() - start, messages);
    }
}

// args: the messages a piece asks for.
void BM_Pieces(benchmark::State& state) {
    Day& day = TheDay();
    const auto piece = static_cast<LONG>(state.range(0));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t messages = 0;
        for (std::uint32_t after = 0;;) {
            const std::size_t taken = day.Query(after, piece);
            messages += taken;
            if (taken < static_cast<std::size_t>(piece))
                break;
            after = day.last_id;
        }
        Report(state, std::chrono::steady_clock::now() - start, messages);
    }
}

void Once(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
}

BENCHMARK(BM_WholeAnswer)->Apply(Once);
BENCHMARK(BM_Pieces)->Apply(Once)->Arg(4000)->Arg(1000);

constexpr mvr::bench::RatioPair kRatios[] = {
    {"BM_Pieces/4000/iterations:1/manual_time", "BM_WholeAnswer/iterations:1/manual_time"},
    {"BM_Pieces/1000/iterations:1/manual_time", "BM_WholeAnswer/iterations:1/manual_time"},
};

} // namespace

int main(int argc, char** argv) {
    return mvr::bench::RunWithRatios(argc, argv, kRatios);
}
