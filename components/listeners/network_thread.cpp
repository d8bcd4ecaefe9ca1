#include "components/listeners/network_thread.h"

namespace mvr::listeners {

HRESULT JoinWithin(std::thread& thread, sync::Event& done, DWORD bound_ms,
                   const Reporter& reports) {
    if (!thread.joinable())
        return S_OK;
    if (done.Wait(bound_ms) == WAIT_OBJECT_0) {
        thread.join();
        return S_OK;
    }
    reports.Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"Terminate",
                  u"Problem terminating the running thread.");
    thread.detach();
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

} // namespace mvr::listeners
