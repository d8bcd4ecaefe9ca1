#pragma once
// The room a call's answer takes against its connection's, its caller's and the server's
// memory bounds, taken before the answer is made. A method that gathers a large answer takes
// room for each piece before it makes it (TakeAnswerRoom, on the worker that runs the call);
// once the answer is made the room is settled on its size, and the answer's message takes
// it over when it is sent. However many such calls run at once, and however long each
// waits for the loop, what their answers hold is counted before it exists.
#include "platform/rpc/marshal.h"
#include "platform/rpc/memory_budget.h"
#include "platform/rpc/worker_pool.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace mvr::rpc::detail {

// An answer is held twice while it is written into its message: as the callee made it,
// and as the message. Its room is twice what it takes on the wire.
inline constexpr std::size_t kAnswerCopies = 2;

class AnswerRoom {
public:
    // Loop thread. What the answer frees is given back to the system on a thread of `pool`.
    AnswerRoom(std::shared_ptr<ConnectionUse> use, std::weak_ptr<WorkerPool> pool);
    // Loop thread (off it only once the loop has ended, when nothing is given back).
    ~AnswerRoom();
    AnswerRoom(const AnswerRoom&) = delete;
    AnswerRoom& operator=(const AnswerRoom&) = delete;

    // On the worker running the call: room for `bytes` more of the answer (what they take
    // on the wire). S_OK, or E_OUTOFMEMORY once the answer would pass a bound: the refusal
    // is logged and kept, and every later take is refused too.
    HRESULT Take(std::size_t bytes);
    // On the loop, once the answer is made and takes `bytes` on the wire: the room becomes
    // exactly what it needs (taken or given back). The refusal when that cannot be had, or
    // when a take was refused.
    std::optional<ErrorRecord> Settle(std::size_t bytes);

private:
    // Loop thread: `more` of an answer whose room is `answer` in all, charged; or its
    // refusal (not yet logged).
    std::optional<std::string> Reserve(std::size_t more, std::size_t answer);
    void Refuse(const std::string& refusal);

    const std::shared_ptr<ConnectionUse> use_;
    const std::weak_ptr<WorkerPool> pool_;
    std::size_t reserved_ = 0; // charged on the connection; changed on the loop thread
    std::size_t taken_ = 0;    // what the worker's pieces need
    std::optional<std::string> refusal_;
};

// Makes `room` the room of the call this thread runs, for its lifetime.
class ScopedAnswerRoom {
public:
    explicit ScopedAnswerRoom(AnswerRoom* room);
    ~ScopedAnswerRoom();
    ScopedAnswerRoom(const ScopedAnswerRoom&) = delete;
    ScopedAnswerRoom& operator=(const ScopedAnswerRoom&) = delete;

private:
    AnswerRoom* previous_;
};

// While it lives, the next message made on the connection of `use` (the answer being
// written) keeps `room` until it is sent.
class ScopedAnswerMessage {
public:
    ScopedAnswerMessage(const std::shared_ptr<ConnectionUse>& use, std::shared_ptr<void> room);
    ~ScopedAnswerMessage();
    ScopedAnswerMessage(const ScopedAnswerMessage&) = delete;
    ScopedAnswerMessage& operator=(const ScopedAnswerMessage&) = delete;

private:
    const std::shared_ptr<ConnectionUse>& use_;
};

} // namespace mvr::rpc::detail
