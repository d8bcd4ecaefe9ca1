// The other process of the named-semaphore tests (the semaphore directory comes from
// MVR_SEM_DIR): each mode does one thing to the semaphore of that name. Exit code 0 when
// it was done.
#include "platform/base/win32_error.h"
#include "platform/sync/named_semaphore.h"

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    using mvr::sync::NamedSemaphore;
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc < 4)
        return 100;
    const std::string_view name = argv[2];
    const long number = std::atol(argv[3]);
    DWORD error = 0;
    if (mode == "release") {
        auto other = NamedSemaphore::Open(name, &error);
        return other && other->Release(static_cast<LONG>(number)) == ERROR_SUCCESS ? 0 : 1;
    }
    if (mode == "wait") {
        auto other = NamedSemaphore::Open(name, &error);
        return other && other->Wait(static_cast<DWORD>(number)) == WAIT_OBJECT_0 ? 0 : 1;
    }
    if (mode == "die-holding") {
        auto held = NamedSemaphore::Create(name, 0, static_cast<LONG>(number), &error);
        if (!held)
            return 1;
        std::_Exit(0); // no destructor runs: the semaphore is left as a crash leaves it
    }
    return 100;
}
