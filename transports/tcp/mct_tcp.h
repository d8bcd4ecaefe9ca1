#pragma once
// CMCT: the exchange transport of connection 0 over two TCP sockets. A control
// connection to the exchange carries 31-byte control frames; the exchange connects back
// to a listening data port for the data frames. One socket thread per open line (Link)
// does all socket work; senders hand it their frame and wait until it is written.
#include "interfaces/mct.h"
#include "interfaces/mct_service.h"
#include "platform/text/format.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace mvr4::server::rare {

class Link;

inline constexpr LONG kDefaultTimeoutMs = 30000;
inline constexpr DWORD kCloseWaitMs = 10000;

class CMCT : public mvr::ComObject<CMCT, IMCT> {
public:
    CMCT();
    ~CMCT() override;

    HRESULT get_Timeout(LONG* pVal) override;
    HRESULT put_Timeout(LONG newVal) override;
    HRESULT OpenConnection(LONG cid, IUnknown* pINetNotify, ULONG uldTimeout) override;
    HRESULT CloseConnection() override;
    HRESULT SendControlMessage(BSTR bsMessage) override;
    HRESULT SendDataMessage(BSTR bsMessage) override;

private:
    std::shared_ptr<Link> CurrentLink() const;
    // Stops the socket thread within `bound_ms`; one that does not stop in time is left
    // to end on its own (it keeps its Link alive), never killed.
    void StopThread(DWORD bound_ms);
    template <class... Args>
    void Trace(mvr::text::WFormatString<Args...> fmt, const Args&... args) {
        TraceText(mvr::text::FormatW(fmt, args...));
    }
    void TraceText(const std::u16string& text) const;

    std::atomic<LONG> timeout_ms_{kDefaultTimeoutMs};
    std::atomic<int> cid_{0};
    // Serialises OpenConnection and CloseConnection.
    std::mutex open_close_lock_;
    mutable std::mutex link_mutex_;
    std::shared_ptr<Link> link_;
    std::thread thread_;
};

} // namespace mvr4::server::rare
