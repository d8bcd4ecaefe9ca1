// One codec object serves several threads at once: each parses and formats its own
// messages and gets exactly its own results back.
#include "codec_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace mvr::fix::testing {
namespace {

class ConcurrencyTest : public CodecFixture {};

TEST_F(ConcurrencyTest, ThreadsShareOneCodec) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                const std::u16string text = Message("35=D|49=B" + id + "|11=" + id + "|");
                Consumed parsed;
                if (Parse(text, parsed) != S_OK) {
                    ++mismatches;
                    continue;
                }
                Bstr formatted;
                if (codec_->Format(parsed.Get(), CLIENT_SIDE, formatted.Put()) != S_OK ||
                    formatted.View() != text)
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(config_->Reports().empty());
}

} // namespace
} // namespace mvr::fix::testing
