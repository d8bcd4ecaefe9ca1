/*
 * Counts the bytes the server holds per connection, per caller and in all, and turns those counts
 * into refusals and read pauses. Each CallerAccount moves its own count together with its budget's
 * total and the budget's count of callers holding anything. Passes compares these counts with a
 * pair of bounds. ConnectionUse passes its connection's holds on to the account, and Charge ties a
 * charge to its own lifetime.
 */
#include "platform/rpc/memory_budget.h"

#include <algorithm>
#include <string_view>

namespace mvr::rpc::detail {
namespace {

constexpr std::size_t kKib = 1024;
constexpr std::size_t kMib = kKib * kKib;

struct Unit {
    std::size_t bytes;
    std::string_view name;
};
// Where two sizes read the same in the units SizeText chose, the finer units tried in turn.
constexpr Unit kFinerUnits[] = {{kKib, " KiB"}, {1, " bytes"}};

// `bytes` in `unit`, to the nearest.
std::string InUnit(std::size_t bytes, Unit unit) {
    // Half a unit is added before dividing, so the result rounds to the nearest unit: 1,572,864
    // bytes gives (1,572,864 + 524,288) / 1,048,576 = 2 MiB.
    return std::to_string((bytes + unit.bytes / 2) / unit.bytes) + std::string(unit.name);
}

// Room beyond a bound before reading stops: refused calls still cost their messages until
// the client lets go of their answers.
std::size_t WithRoom(std::size_t bound) {
    // A quarter more, by integer division: a bound of 8 MiB gives 10 MiB.
    return bound + bound / 4;
}

} // namespace

std::string SizeText(std::size_t bytes) {
    if (bytes >= kMib)
        return InUnit(bytes, {kMib, " MiB"});
    if (bytes >= kKib)
        return std::to_string(bytes / kKib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

ComparedSizes CompareSizes(std::size_t size, std::size_t bound) {
    ComparedSizes texts{SizeText(size), SizeText(bound)};
    for (const Unit unit : kFinerUnits) {
        // The loop stops when the sizes are equal or already read differently; otherwise each pass
        // tries the next finer unit. For 1,048,676 against 1,048,576, both read 1 MiB, then both
        // read 1024 KiB, so the result is 1048676 bytes against 1048576 bytes.
        if (size == bound || texts.size != texts.bound)
            break;
        texts = {InUnit(size, unit), InUnit(bound, unit)};
    }
    return texts;
}

std::shared_ptr<CallerAccount> MemoryBudget::Account(const std::string& key) {
    // For a new key, operator[] leaves an empty weak entry, so lock fails and a fresh account
    // fills the slot. shared_from_this requires this budget to be owned by a shared_ptr.
    auto& slot = accounts_[key];
    if (auto live = slot.lock())
        return live;
    auto made = std::make_shared<CallerAccount>(shared_from_this(), key);
    slot = made;
    return made;
}

CallerAccount::CallerAccount(std::shared_ptr<MemoryBudget> budget, std::string key)
    : budget_(std::move(budget)), key_(std::move(key)) {}

CallerAccount::~CallerAccount() {
    Credit(held_);
    // The entry is erased only while it holds an expired account, so a live account under the same
    // key keeps its entry.
    if (auto it = budget_->accounts_.find(key_);
        it != budget_->accounts_.end() && it->second.expired())
        budget_->accounts_.erase(it);
}

void CallerAccount::Charge(std::size_t bytes) {
    // Zero bytes return early, so a caller is never counted as holding anything while it holds
    // nothing.
    if (bytes == 0)
        return;
    if (held_ == 0)
        ++budget_->holding_;
    held_ += bytes;
    budget_->held_ += bytes;
}

void CallerAccount::Credit(std::size_t bytes) {
    // Clamped to the balance, so crediting more than was charged leaves every count at zero or
    // above.
    bytes = std::min(bytes, held_);
    if (bytes == 0)
        return;
    held_ -= bytes;
    budget_->held_ -= bytes;
    if (held_ == 0)
        --budget_->holding_;
}

CallerAccount::Beyond CallerAccount::Passes(std::size_t adding, std::size_t caller_bound,
                                            std::size_t server_bound) const {
    if (held_ + adding > caller_bound)
        return Beyond::caller;
    // The server bound alone refuses nothing; the caller must also be over its share. With a total
    // of 100 MiB and 4 callers holding, the share is 25 MiB. If the server holds 110 MiB, a caller
    // at 30 MiB is refused and one at 20 MiB is served on.
    if (budget_->held_ + adding > server_bound && held_ + adding > budget_->Share())
        return Beyond::server;
    return Beyond::none;
}

std::optional<std::string> CallerAccount::Refusal() const {
    const auto& limits = budget_->limits_;
    // Adding nothing asks whether the caller is already beyond a bound as things stand; holding
    // exactly a bound passes.
    const Beyond beyond = Passes(0, limits.per_caller, limits.total);
    if (beyond == Beyond::caller) {
        const auto sizes = CompareSizes(held_, limits.per_caller);
        return "refused: the server holds " + sizes.size + " for " + key_ + ", beyond the " +
               sizes.bound + " it holds for one caller (CallerMemory)";
    }
    if (beyond == Beyond::server) {
        const auto sizes = CompareSizes(budget_->held_, limits.total);
        return "refused: the server holds " + sizes.size + ", beyond its bound of " + sizes.bound +
               " (ServerMemory), and " + SizeText(held_) + " of it for " + key_ +
               ", more than its share";
    }
    return std::nullopt;
}

std::optional<std::string> CallerAccount::RefusalOf(std::size_t adding,
                                                    std::size_t answer_bytes) const {
    const auto& limits = budget_->limits_;
    const Beyond beyond = Passes(adding, limits.per_caller, limits.total);
    if (beyond == Beyond::none)
        return std::nullopt;
    const std::string answer = "its answer of " + SizeText(answer_bytes);
    if (beyond == Beyond::caller) {
        const auto sizes = CompareSizes(held_ + adding, limits.per_caller);
        return "refused: " + answer + " would take what the server holds for " + key_ + " to " +
               sizes.size + ", beyond the " + sizes.bound +
               " it holds for one caller (CallerMemory)";
    }
    const auto sizes = CompareSizes(budget_->held_ + adding, limits.total);
    return "refused: " + answer + " would take what the server holds to " + sizes.size +
           ", beyond its bound of " + sizes.bound + " (ServerMemory), and " +
           SizeText(held_ + adding) + " of it for " + key_ + ", more than its share";
}

bool CallerAccount::Paused(std::size_t adding) const {
    const auto& limits = budget_->limits_;
    // The bounds here are a quarter wider than the ones refusals use, so a caller's new work is
    // refused before its reading pauses.
    return Passes(adding, WithRoom(limits.per_caller), WithRoom(limits.total)) != Beyond::none;
}

void ConnectionUse::Hold(std::size_t bytes) {
    held += bytes;
    if (account)
        account->Charge(bytes);
}

void ConnectionUse::Release(std::size_t bytes) {
    // Clamped to what the connection holds, and only the clamped amount is credited to the
    // account.
    bytes = std::min(bytes, held);
    held -= bytes;
    if (account)
        account->Credit(bytes);
}

std::string ConnectionUse::Who() const {
    return account ? account->Key() : std::string("a client");
}

std::string ConnectionUse::OverBoundText() const {
    const auto sizes = CompareSizes(held, limit);
    return "refused: the server holds " + sizes.size + " for this connection, beyond " +
           sizes.bound + " (ConnectionMemory)";
}

std::optional<std::string> ConnectionUse::AnswerRefusal(std::size_t adding, std::size_t answer,
                                                        std::size_t own) const {
    // The answer's own bytes are left out: with a limit of 4 MiB, 5 MiB held and 2 MiB of it the
    // answer's own, 3 MiB remain, and the decision passes to the account.
    if (held - std::min(own, held) > limit)
        return OverBoundText();
    return account ? account->RefusalOf(adding, answer) : std::nullopt;
}

Charge::Charge(std::shared_ptr<CallerAccount> account, std::size_t bytes)
    : account_(std::move(account)), bytes_(bytes) {
    if (account_)
        account_->Charge(bytes_);
}

Charge::~Charge() {
    if (account_)
        account_->Credit(bytes_);
}

} // namespace mvr::rpc::detail
