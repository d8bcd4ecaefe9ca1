#pragma once
// Waiting on several objects at once: events, semaphores, named semaphores and socket
// event objects, with the results WaitForMultipleObjects gives (wait-any only).
//
// Every wait in the system has a bound: a finite time-out, or INFINITE only when a stop
// event that another thread sets is among the objects waited on.
#include "platform/base/types.h"

#include <cstddef>
#include <poll.h>
#include <span>

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace mvr::sync {

// Something a thread can wait for. Each object exposes descriptors that poll readable (or
// as the object says) when its state may have changed, and a non-blocking attempt to take
// its signal. A wait asks the kernel once per wake-up, with one poll over every object's
// descriptors, and tells each object what that poll found.
class Waitable {
public:
    virtual ~Waitable() = default;

    // Takes the signal when it is there and reports whether it was: one count of a
    // semaphore, the signalled state of an auto-reset event. A manual-reset event and a
    // socket event object stay signalled (the latter until EnumNetworkEvents).
    virtual bool TryAcquire() = 0;

    // The descriptors to poll while the object is not signalled; returns how many entries
    // of `out` it filled (0 to 2). Called after TryAcquire failed; Polled follows.
    virtual std::size_t PollSet(std::span<pollfd, 2> out) = 0;

    // After every poll: the entries PollSet filled, with what the kernel said of them.
    virtual void Polled(std::span<const pollfd> /*entries*/) {}

    // Whether only the kernel can tell that the object is signalled (a socket's events),
    // so that a wait of 0 still looks at it once.
    virtual bool AsksKernel() const { return false; }
};

// Waits until one of `objects` is signalled and takes that one's signal only.
// Returns WAIT_OBJECT_0 + the lowest index signalled, WAIT_TIMEOUT, or WAIT_FAILED with
// the Win32 error in *error (ERROR_INVALID_PARAMETER for none or more than
// MAXIMUM_WAIT_OBJECTS objects, ERROR_INVALID_HANDLE for a null entry or a closed
// descriptor). A time-out of 0 only tests the objects.
DWORD WaitForMultiple(std::span<Waitable* const> objects, DWORD timeout_ms, DWORD* error = nullptr);

// The same for one object.
DWORD WaitForSingle(Waitable& object, DWORD timeout_ms, DWORD* error = nullptr);

} // namespace mvr::sync
