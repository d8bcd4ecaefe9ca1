#pragma once
// The time the loop ran, by which every bound on a client is measured (a callback's answer,
// the bytes it takes, a message it began, a connection held back). Time in which the loop did
// not turn for longer than kPauseGrace (the process stopped, or held up in a long job of its
// own) is the server's, not its clients': it counts as kPauseGrace. Whatever is timed is looked
// at every kStep at most, so a gap longer than kPauseGrace between two looks is such a pause.
// Loop thread only.
#include <kj/async.h>
#include <kj/time.h>

#include <functional>

namespace mvr::rpc::detail {

inline constexpr kj::Duration kPauseGrace = 1 * kj::SECONDS;
// The longest a timed wait sleeps between two looks.
inline constexpr kj::Duration kStep = 250 * kj::MILLISECONDS;

// The loop's running time now.
kj::TimePoint RunningNow();

// Resolves once `span` of running time has passed; `each` runs at every look (at most every
// kStep) until then.
kj::Promise<void> AfterRunning(kj::Duration span, std::function<void()> each = {});

} // namespace mvr::rpc::detail
