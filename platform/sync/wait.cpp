/*
 * Implements the wait-any as a loop. Each pass first calls TryAcquire on every object in index
 * order, so the lowest signalled index wins and only that object's signal is taken. Otherwise it
 * gathers up to two pollfd entries per object into one array, polls once, and hands each object
 * back exactly the slice it filled. A poll interrupted by a signal just starts another pass. Any
 * other poll failure, or a descriptor the kernel calls invalid, ends the wait with WAIT_FAILED.
 */
#include "platform/sync/wait.h"

#include "platform/base/hresult.h"
#include "platform/sync/detail.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

namespace mvr::sync {
namespace {

using Clock = std::chrono::steady_clock;

DWORD Fail(DWORD* error, DWORD code) {
    if (error)
        *error = code;
    return WAIT_FAILED;
}

// Milliseconds left until the deadline, rounded up so that a wait never ends early;
// -1 without a deadline.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline)
        return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounding up turns 0.3 ms left into 1, so poll never wakes before the deadline; the clamp
    // keeps a very long deadline within poll's int argument.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool Invalid(std::span<Waitable* const> objects) {
    for (const auto* object : objects) {
        if (object == nullptr)
            return true;
    }
    return false;
}

// Objects whose signal only a poll can show are looked at once even by a wait of 0.
bool AnyAsksKernel(std::span<Waitable* const> objects) {
    for (const auto* object : objects) {
        if (object->AsksKernel())
            return true;
    }
    return false;
}

} // namespace

DWORD WaitForMultiple(std::span<Waitable* const> objects, DWORD timeout_ms, DWORD* error) {
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS)
        return Fail(error, ERROR_INVALID_PARAMETER);
    if (Invalid(objects))
        return Fail(error, ERROR_INVALID_HANDLE);

    std::optional<Clock::time_point> deadline;
    if (timeout_ms != INFINITE)
        deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

    // At most two entries per object, so 128 entries hold any allowed count; `filled` records each
    // object's slice so Polled gets back the same entries.
    std::array<pollfd, 2 * MAXIMUM_WAIT_OBJECTS> fds{};
    std::array<std::uint8_t, MAXIMUM_WAIT_OBJECTS> filled{};
    // With a socket among the objects and a time-out of 0, the first pass still polls with 0 ms;
    // `looked` then turns true, and the next pass returns WAIT_TIMEOUT.
    bool looked = !AnyAsksKernel(objects);
    for (;;) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->TryAcquire())
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
        const int wait_ms = PollTimeout(deadline);
        if (wait_ms == 0 && looked)
            return WAIT_TIMEOUT;
        std::size_t count = 0;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            filled[i] = static_cast<std::uint8_t>(
                objects[i]->PollSet(std::span<pollfd, 2>(fds.data() + count, 2)));
            count += filled[i];
        }
        const int ready = ::poll(fds.data(), count, wait_ms);
        // errno is kept at once, before the Polled callbacks run and may change it.
        const int poll_error = errno;
        looked = true;
        std::size_t at = 0;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            // Every object hears what the poll found, even a failed poll, before the error checks
            // can end the wait.
            objects[i]->Polled(std::span<const pollfd>(fds.data() + at, filled[i]));
            at += filled[i];
        }
        if (ready < 0 && poll_error != EINTR)
            return Fail(error, Win32ErrorFromErrno(poll_error));
        // POLLNVAL is looked for only when poll reported ready entries; a closed descriptor then
        // fails the wait instead of making it loop.
        for (std::size_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents & POLLNVAL)
                return Fail(error, ERROR_INVALID_HANDLE);
        }
    }
}

DWORD WaitForSingle(Waitable& object, DWORD timeout_ms, DWORD* error) {
    Waitable* const objects[] = {&object};
    return WaitForMultiple(objects, timeout_ms, error);
}

} // namespace mvr::sync
