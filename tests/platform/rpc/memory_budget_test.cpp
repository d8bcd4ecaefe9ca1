// What the memory bounds' refusals say: each figure beside the bound it passed, in units
// fine enough that the two never read the same.
#include "platform/rpc/memory_budget.h"

#include <gtest/gtest.h>

namespace mvr::rpc::detail {
namespace {

constexpr std::size_t kKib = std::size_t{1} << 10;
constexpr std::size_t kMib = std::size_t{1} << 20;

// Each case sets up a charge and checks that the refusal text contains a fragment. In the first
// case, 194 MiB + 318 MiB 300 KiB = 524588 KiB, against a bound of 524288 KiB; both are 512 MiB
// when rounded down, so the text must use KiB.
TEST(MemoryBudgetTest, ARefusalTellsTheFigureAndTheBoundApart) {
    enum class Asked { answer, call, connection };
    const struct {
        const char* what;
        Asked asked;
        std::size_t others; // what two other callers hold, each
        std::size_t holds;  // what this caller (its connection) holds
        std::size_t adding; // an answer's room
        // A fragment that the refusal must contain.
        const char* text;
    } cases[] = {
        {"an answer a fraction of a MiB beyond", Asked::answer, 0, 194 * kMib,
         318 * kMib + 300 * kKib,
         "its answer of 318 MiB would take what the server holds for uid 0 to 524588 KiB, "
         "beyond the 524288 KiB it holds for one caller (CallerMemory)"},
        {"an answer bytes beyond", Asked::answer, 0, 0, 512 * kMib + 100,
         "to 536871012 bytes, beyond the 536870912 bytes it holds for one caller"},
        {"an answer MiBs beyond", Asked::answer, 0, 0, 600 * kMib,
         "to 600 MiB, beyond the 512 MiB it holds for one caller"},
        {"the server's bound", Asked::answer, 300 * kMib, 400 * kMib, 24 * kMib + 10 * kKib,
         "its answer of 24 MiB would take what the server holds to 1048586 KiB, beyond its "
         "bound of 1048576 KiB (ServerMemory), and 424 MiB of it for uid 0, more than its "
         "share"},
        {"a call a byte beyond", Asked::call, 0, 512 * kMib + 1, 0,
         "refused: the server holds 536870913 bytes for uid 0, beyond the 536870912 bytes it "
         "holds for one caller (CallerMemory)"},
        {"a connection KiBs beyond", Asked::connection, 0, 32 * kMib + 2 * kKib, 0,
         "refused: the server holds 32770 KiB for this connection, beyond 32768 KiB "
         "(ConnectionMemory)"},
        {"a connection below a MiB", Asked::connection, 0, 300 * kKib, 0,
         "holds 300 KiB for this connection, beyond 292 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh budget for each case: 1 GiB in all and 512 MiB per caller. In "the server's
        // bound", 300 + 300 + 400 MiB + 24 MiB 10 KiB = 1048586 KiB, just past 1048576 KiB.
        auto budget = std::make_shared<MemoryBudget>(
            MemoryBudget::Limits{.total = 1024 * kMib, .per_caller = 512 * kMib});
        const Charge others[] = {{budget->Account("uid 1"), c.others},
                                 {budget->Account("uid 2"), c.others}};
        // Cases below a MiB get a bound of 300000 bytes, about 292.97 KiB, shown as 292 KiB. 300
        // KiB (307200 bytes) is beyond it, yet would read the same in MiB.
        const std::size_t connection_bound = c.holds < kMib ? 300000 : 32 * kMib;
        ConnectionUse use(budget->Account("uid 0"), connection_bound);
        use.Hold(c.holds);
        std::optional<std::string> text;
        switch (c.asked) {
        case Asked::answer:
            text = use.account->RefusalOf(c.adding, c.adding);
            break;
        case Asked::call:
            text = use.account->Refusal();
            break;
        case Asked::connection:
            text = use.OverBoundText();
            break;
        }
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(c.text), std::string::npos) << *text;
        // Gives back what the case held.
        use.Release(c.holds);
    }
}

} // namespace
} // namespace mvr::rpc::detail
