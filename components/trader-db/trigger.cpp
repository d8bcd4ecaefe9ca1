// NewMessageTrigger: lets an outside process wake a scheduler's PUT thread at once.
#include "components/trader-db/db_trader.h"
#include "platform/debug/output.h"

#include <cstring>

// Exported C entry that returns 1 after releasing the named semaphore by one, and 0 when the name
// is absent or longer than kMaxSchedulerName, when no semaphore of that name exists yet, or when
// the release reports non-zero.
extern "C" __attribute__((visibility("default"))) int NewMessageTrigger(const char* scheduler) {
    using namespace mvr;
    if (!scheduler || std::strlen(scheduler) > dbtrader::kMaxSchedulerName) {
        ::OutputDebugStringA("NewMessageTrigger: the scheduler name is missing or too long.");
        return 0;
    }
    const std::string name = dbtrader::SemaphoreName(scheduler);
    ::OutputDebugStringA(name.c_str());
    DWORD error = 0;
    // The semaphore is only opened, never created, so the trigger cannot make one of its own.
    auto semaphore = sync::NamedSemaphore::Open(name, &error);
    if (!semaphore) {
        ::OutputDebugStringA("Cannot open the semaphore object. Semaphore was not created yet.");
        return 0;
    }
    ::OutputDebugStringA("Semaphore object was successfully opened.");
    if (semaphore->Release(1) != 0) {
        ::OutputDebugStringA("Cannot release semaphore object.");
        return 0;
    }
    ::OutputDebugStringA("Semaphore object was successfully Released.");
    return 1;
}
