#include "platform/rpc/answer_room.h"

#include "platform/rpc/call.h"
#include "platform/rpc/diagnostics.h"
#include "platform/rpc/freed_memory.h"
#include "platform/rpc/loop.h"
#include "platform/rpc/rpc.h"

#include <algorithm>

namespace mvr::rpc {
namespace detail {
namespace {

// The room a worker asks the loop for at a time (each time it asks, it waits for the loop):
// a day's answer of a few hundred MiB asks a few hundred times. Near a bound it asks for
// just what it needs.
constexpr std::size_t kRoomStep = std::size_t{1} << 20;

thread_local AnswerRoom* t_room = nullptr;

// The room of a call whose loop has ended (the process ends): its answer never goes.
constexpr std::string_view kEnding = "refused: the server is ending";

} // namespace

AnswerRoom::AnswerRoom(std::shared_ptr<ConnectionUse> use, std::weak_ptr<WorkerPool> pool)
    : use_(std::move(use)), pool_(std::move(pool)) {}

AnswerRoom::~AnswerRoom() {
    if (Loop::Gone() || !Loop::Get().OnLoopThread())
        return;
    use_->Release(reserved_);
    // The room goes once the answer as made has gone (and its message is charged, or
    // unsent): what the answer freed goes back to the system.
    ReturnFreedMemory(std::max(reserved_, taken_), pool_);
}

std::optional<std::string> AnswerRoom::Reserve(std::size_t more, std::size_t answer) {
    if (auto refusal = use_->AnswerRefusal(more, answer, reserved_))
        return refusal;
    use_->Hold(more);
    reserved_ += more;
    return std::nullopt;
}

void AnswerRoom::Refuse(const std::string& refusal) {
    // A refused answer is never made: its room goes at once, so that another answer of
    // the caller being gathered beside it may have it.
    use_->Release(reserved_);
    reserved_ = 0;
    const std::string who = use_->Who();
    LogRpcEvent(RpcEvent::memory_refused, "call of " + who + " " + refusal, who);
    refusal_ = "call " + refusal;
}

HRESULT AnswerRoom::Take(std::size_t bytes) {
    if (!refusal_) {
        taken_ += kAnswerCopies * bytes;
        if (taken_ <= reserved_)
            return S_OK;
        const std::size_t shortfall = taken_ - reserved_;
        const bool ran = Loop::Get().Run([&] {
            auto refusal = Reserve(std::max(shortfall, kRoomStep), taken_);
            if (refusal && shortfall < kRoomStep)
                refusal = Reserve(shortfall, taken_);
            if (refusal)
                Refuse(*refusal);
        });
        if (!ran)
            refusal_ = std::string(kEnding);
        if (!refusal_)
            return S_OK;
    }
    PutErrorInfo(LayerError(*refusal_));
    return E_OUTOFMEMORY;
}

std::optional<ErrorRecord> AnswerRoom::Settle(std::size_t bytes) {
    if (!refusal_) {
        const std::size_t needed = kAnswerCopies * bytes;
        if (needed > reserved_) {
            if (auto refusal = Reserve(needed - reserved_, needed))
                Refuse(*refusal);
        } else {
            use_->Release(reserved_ - needed);
            reserved_ = needed;
        }
    }
    if (refusal_)
        return LayerError(*refusal_);
    return std::nullopt;
}

ScopedAnswerRoom::ScopedAnswerRoom(AnswerRoom* room) : previous_(t_room) {
    t_room = room;
}

ScopedAnswerRoom::~ScopedAnswerRoom() {
    t_room = previous_;
}

ScopedAnswerMessage::ScopedAnswerMessage(const std::shared_ptr<ConnectionUse>& use,
                                         std::shared_ptr<void> room)
    : use_(use) {
    if (use_)
        use_->answer_room = std::move(room);
}

ScopedAnswerMessage::~ScopedAnswerMessage() {
    if (use_)
        use_->answer_room.reset();
}

} // namespace detail

HRESULT TakeAnswerRoom(std::size_t bytes) {
    return detail::t_room ? detail::t_room->Take(bytes) : S_OK;
}

std::size_t AnswerTextBytes(std::size_t units) {
    return detail::WireTextBytes(units);
}

} // namespace mvr::rpc
