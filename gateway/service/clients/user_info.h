#pragma once
// UserInfo: one slot of the client book, owned by one client machine. A broker and an
// administrator of that machine share it: each role has its own registered flag, sink and
// callback-error flag; the user id, the names and the active flag are common.
//
// The notification thread of the slot reads the flags and calls the sinks while client
// calls register and unregister on other threads: every flag is atomic, and a sink is
// handed out as a new reference taken under the slot's short lock, so it stays alive for
// the whole of a call made on it whatever happens to the slot meanwhile.
#include "gateway/module/kov_module.h"
#include "interfaces/algo_broker.h"
#include "interfaces/algo_client.h"
#include "interfaces/monitor.h"
#include "interfaces/report.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace mvr4::server {

// Makes the in-process IAlgoBroker an algorithmic client is given, bound to its slot.
using AlgoBrokerFactory = std::function<HRESULT(std::uint8_t user_id, std::u16string_view machine,
                                                mvr::ComPtr<IAlgoBroker>& broker)>;

class UserInfo {
public:
    static constexpr std::uint8_t kUnconfigured = ' ';

    UserInfo() = default; // an unconfigured slot
    UserInfo(std::uint8_t user_id, std::u16string machine)
        : user_id_(user_id), machine_(std::move(machine)) {}
    virtual ~UserInfo() = default;
    UserInfo(const UserInfo&) = delete;
    UserInfo& operator=(const UserInfo&) = delete;

    std::uint8_t UserId() const { return user_id_; }
    const std::u16string& Machine() const { return machine_; }
    bool Configured() const { return user_id_ != kUnconfigured; }

    // "account[domain]" and "real user[real domain]", or "AlgoBroker" for both.
    std::u16string Account() const;
    std::u16string DeclaredUser() const;
    void SetNames(std::u16string account, std::u16string declared_user);

    mvr::ComPtr<IReport> ReportSink() const;
    mvr::ComPtr<IMonitor> MonitorSink() const;
    // Stores the sink (one reference) and returns the one it replaces, for the caller to
    // release outside the lock.
    mvr::ComPtr<IReport> ExchangeReportSink(mvr::ComPtr<IReport> sink);
    mvr::ComPtr<IMonitor> ExchangeMonitorSink(mvr::ComPtr<IMonitor> sink);
    mvr::ComPtr<IAlgoClient> AlgoClient() const;

    // Sets that role's callback error, then lets its sink go; a fault of the release is
    // reported, never passed on.
    void ReleaseCallback(bool admin, mvr4::CKOVModule& module);

    // Creates the configured algorithmic client and hands it an IAlgoBroker for this slot.
    HRESULT CreateAlgoClient(std::u16string_view clsid, std::u16string_view key_path,
                             const AlgoBrokerFactory& make_broker);

    std::atomic<bool> broker_registered{false};
    std::atomic<bool> admin_registered{false};
    // Set in a fresh slot: nothing is called until the role registers with a sink.
    std::atomic<bool> broker_callback_error{true};
    std::atomic<bool> admin_callback_error{true};
    std::atomic<bool> active{false};
    std::atomic<bool> algorithmic{false};
    std::atomic<std::int64_t> logout_time{0}; // steady clock, nanoseconds

private:
    const std::uint8_t user_id_ = kUnconfigured;
    const std::u16string machine_;
    mutable std::mutex mutex_; // the names and the three interface pointers
    std::u16string account_;
    std::u16string declared_user_;
    mvr::ComPtr<IReport> report_;
    mvr::ComPtr<IMonitor> monitor_;
    mvr::ComPtr<IAlgoClient> algo_client_;
};

} // namespace mvr4::server
