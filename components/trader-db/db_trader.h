#pragma once
// The database trader: a GET thread fetches message texts through the configured fetch
// statement and hands them to the host; a PUT thread stores the messages the host routes
// here and keeps its session alive. Each thread has its own connection.
#include "components/trader-db/listener_start.h"
#include "components/trader-db/settings.h"
#include "components/trader-db/store_entry.h"
#include "db/client.h"
#include "interfaces/protocol.h"
#include "interfaces/trader.h"
#include "platform/sync/event.h"
#include "platform/sync/named_semaphore.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace mvr::dbtrader {

using ClientFactory = std::function<std::unique_ptr<db::Client>()>;

// The longest scheduler name that may name the trader's semaphore.
inline constexpr std::size_t kMaxSchedulerName = 127;
// The shortest pause of an idle loop, so a Timeout of 0 never makes a thread spin.
inline constexpr DWORD kMinPauseMs = 50;
inline constexpr std::size_t kMaxFetchRows = 256;

std::string SemaphoreName(std::string_view scheduler);

class CDbTrader final : public ComObject<CDbTrader, ITrader> {
public:
    explicit CDbTrader(ClientFactory factory);
    CDbTrader();
    ~CDbTrader() override;

    HRESULT Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler, ILRHook* pTraderHook,
                       BSTR* bsCompID, BSTR* bsUbID) override;
    HRESULT Terminate(VARIANT_BOOL fKeepLogEntries) override;
    HRESULT NewMessages(LONG cMessages, ISMessage** pvMessages) override;
    HRESULT Pause() override;
    HRESULT Continue() override;
    HRESULT get_CompID(BSTR* pVal) override;
    HRESULT get_SubID(BSTR* pVal) override;
    HRESULT get_Name(BSTR* pVal) override;
    HRESULT get_StateId(LONG* pVal) override;

private:
    enum Side { kGet = 1, kPut = 2 };
    struct Statements {
        std::string initialize, terminate, get_message, put_message, keep_alive;
    };

    HRESULT Start();
    void StartListeners();
    void GetThread();
    void PutThread();
    HRESULT SessionStart(Side side);
    void SessionEnd(Side side);
    HRESULT FetchMessages(bool& had_rows);
    HRESULT DeliverRow(const std::string& row);
    HRESULT Store(const StoreEntry* entry);
    // Which time-out bounds a statement: the fetch's own, or that of every other one.
    enum class Bound { statement, fetch };
    // One statement in a transaction of its own, within its bound.
    std::vector<db::Row> Run(db::Client& client, const std::string& sql,
                             std::span<const db::Param> params, Bound bound = Bound::statement);
    HRESULT Resume(Side side);
    void Fail(HRESULT code, std::u16string_view text);
    void Report(HRESULT code, std::u16string_view function, std::u16string_view text,
                std::u16string_view module = u"DbTrader", Severity severity = ERROR_SEVERITY);
    void Trace(std::u16string_view function, std::u16string_view text);
    db::Client& ClientOf(Side side) { return side == kGet ? *get_client_ : *put_client_; }
    DWORD Pause_ms() const;
    static std::int64_t NowMs();
    void WaitOutLastActivity();

    ClientFactory factory_;
    ComPtr<IConfigAndReport> config_;
    ComPtr<ILRHook> hook_;
    ComPtr<IProtocol> codec_;
    std::u16string scheduler_;
    std::string scheduler8_;
    Settings settings_;
    Statements statements_;
    std::atomic<LONG> state_{1};
    // Milliseconds of the steady clock at the last successful statement; 0 for none.
    std::atomic<std::int64_t> last_activity_ms_{0};
    LONG saved_state_ = 1;

    std::mutex queue_mutex_;
    std::deque<StoreEntry> queue_;

    // The host routes a trader's messages only once Initialize has given it the trader's
    // CompID; its first read of StateId comes after that. Then the trader starts its
    // listeners and the GET thread starts fetching: a message handed over earlier would
    // be dropped. The INIT messages are kept until Terminate.
    std::atomic<bool> awaiting_host_{false};
    std::unique_ptr<sync::Event> host_ready_; // guarded by control_mutex_ outside the threads
    std::vector<std::u16string> listener_ids_;
    std::mutex control_mutex_;
    std::vector<std::unique_ptr<ControlMessage>> started_;

    std::unique_ptr<sync::Event> stop_;
    std::unique_ptr<sync::NamedSemaphore> semaphore_;
    db::ConnectParams connect_;
    std::mutex interrupt_mutex_; // Terminate's interrupts against a session end's reset
    std::unique_ptr<db::Client> get_client_, put_client_;
    std::thread get_thread_, put_thread_;
};

} // namespace mvr::dbtrader
