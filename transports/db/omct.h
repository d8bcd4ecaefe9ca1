#pragma once
// COMCT: the exchange transport of connections 1 and 2 through four database procedures.
// OpenConnection reads the settings, logs on twice (a PUT and a GET connection) and starts
// a session, all on the caller's thread and within kLogonBound; then the PUT thread writes
// the queued texts in batches (or a heartbeat row when idle) and the GET thread polls for
// the exchange's rows and hands them to the sink.
#include "db/client.h"
#include "interfaces/mct.h"
#include "interfaces/mct_service.h"
#include "platform/text/format.h"
#include "transports/db/omct_link.h"
#include "transports/db/omct_settings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace mvr4::server::orcl {

using ClientFactory = std::function<std::unique_ptr<mvr::db::Client>()>;

class COMCT : public mvr::ComObject<COMCT, IMCT> {
public:
    static constexpr LONG kDefaultTimeoutMs = 5000;
    static constexpr int kLogonAttempts = 10;
    // The whole logon: the caller holds the session's protocol mutex meanwhile.
    static constexpr std::chrono::milliseconds kLogonBound{30'000};
    // The pause after an unexpected failure of a logon attempt.
    static constexpr std::chrono::milliseconds kRetryPause{5'000};
    // Each procedure call.
    static constexpr std::chrono::milliseconds kCallBound{30'000};

    COMCT(); // database clients over libpq
    explicit COMCT(ClientFactory factory);
    ~COMCT() override;

    HRESULT get_Timeout(LONG* pVal) override;
    HRESULT put_Timeout(LONG newVal) override;
    HRESULT OpenConnection(LONG cid, IUnknown* pINetNotify, ULONG uldTimeout) override;
    HRESULT CloseConnection() override;
    HRESULT SendControlMessage(BSTR bsMessage) override;
    HRESULT SendDataMessage(BSTR bsMessage) override;

    std::int32_t State() const { return shared_->state.load(); }

private:
    HRESULT Open(BYTE cid, IUnknown* notify);
    HRESULT ReadSettings(IMCTService& sink, OmctSettings& settings);
    HRESULT OraConnect(IMCTService& sink, const OmctSettings& settings,
                       std::unique_ptr<mvr::db::Client>& put,
                       std::unique_ptr<mvr::db::Client>& get);
    HRESULT Send(BSTR message, bool control);
    std::shared_ptr<OmctLink> CurrentLink() const;

    // Trace lines go to the sink while one is held, else to the component's report.
    void TraceText(const std::u16string& text, IMCTService* sink = nullptr);
    template <class... Args>
    void Trace(mvr::text::WFormatString<Args...> fmt, const Args&... args) {
        TraceText(mvr::text::FormatW(fmt, args...));
    }

    ClientFactory factory_;
    std::shared_ptr<OmctShared> shared_ = std::make_shared<OmctShared>();
    std::atomic<int> cid_{0};
    // Serialises OpenConnection and CloseConnection; sends never wait for it.
    std::recursive_mutex open_close_lock_;
    mutable std::mutex link_mutex_;
    std::shared_ptr<OmctLink> link_;
};

} // namespace mvr4::server::orcl
