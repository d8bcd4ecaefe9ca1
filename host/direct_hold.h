#pragma once
// Direct routing before the components are published. A component may hand a message in
// from its Initialize (or a thread it starts there) while the scheduler is still creating
// the components: routed then, it would find no trader and no listener. Such messages are
// held, up to a bound, and the publisher routes them in arrival order before direct
// routing opens, so none is lost and none overtakes another.
#include "interfaces/message.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace mvr::host {

class DirectHold {
public:
    // Components hand in a few messages while they are created (a start message for each
    // listener); more than this means a flood, which is refused rather than stored.
    static constexpr std::size_t kMaximum = 256;
    enum class Admission { route, held, full };

    // Holds from construction: the components do not exist yet.
    explicit DirectHold(std::chrono::milliseconds flush_wait = std::chrono::seconds(10))
        : flush_wait_(flush_wait) {}

    // `route`: the caller routes the messages itself. `held`: they wait for Open. `full`:
    // the bound is reached and nothing was taken; the caller still owns them. While Open
    // routes what was held, another thread waits for it to finish (at most the flush wait,
    // then it routes its own), so it neither overtakes those messages nor prolongs the flush.
    Admission Admit(std::span<ISMessage* const> messages);
    // Routes what is held, in arrival order, then stops holding. What the deliveries hand in
    // on this thread meanwhile is routed after them.
    void Open(const std::function<void(ISMessage*)>& route);
    // Holds again: the components are being re-created.
    void Hold();
    // Stops holding and hands back what was held, for the caller to drop.
    std::vector<ISMessage*> Close();

private:
    enum class State { holding, flushing, open };

    const std::chrono::milliseconds flush_wait_;
    std::mutex mutex_;
    std::condition_variable flushed_;
    State state_ = State::holding;
    std::thread::id flusher_;
    std::vector<ISMessage*> held_;
};

} // namespace mvr::host
