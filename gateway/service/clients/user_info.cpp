/*
 * Implements the slot's lock-guarded members. The names and the three interface pointers are read
 * and swapped under mutex_, and each getter returns its own reference. The Exchange methods hand
 * back the replaced sink so the caller can release it after the lock is gone. ReleaseCallback
 * raises the role's callback error before dropping the sink, so the role stops qualifying for
 * delivery first. CreateAlgoClient marks the slot active and algorithmic, creates the COM object
 * its CLSID names, and passes it an IAlgoBroker made for this slot.
 */
#include "gateway/service/clients/user_info.h"

#include "interfaces/gateway_errors.h"
#include "platform/com/activation.h"

namespace mvr4::server {
namespace {

// Lets a sink go; a fault of its Release is reported, never passed on.
template <class Interface>
void ReleaseSink(mvr::ComPtr<Interface> sink, mvr4::CKOVModule& module) noexcept {
    try {
        sink.Reset();
    } catch (...) {
        (void)sink.Detach(); // what threw cannot be released again
        module.Error(KOV_E_EXCEPTION, u"Release<Interface>(Exception error)");
    }
}

} // namespace

std::u16string UserInfo::Account() const {
    std::lock_guard lock(mutex_);
    return account_;
}

std::u16string UserInfo::DeclaredUser() const {
    std::lock_guard lock(mutex_);
    return declared_user_;
}

void UserInfo::SetNames(std::u16string account, std::u16string declared_user) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
    declared_user_ = std::move(declared_user);
}

mvr::ComPtr<IReport> UserInfo::ReportSink() const {
    std::lock_guard lock(mutex_);
    return report_;
}

mvr::ComPtr<IMonitor> UserInfo::MonitorSink() const {
    std::lock_guard lock(mutex_);
    return monitor_;
}

mvr::ComPtr<IReport> UserInfo::ExchangeReportSink(mvr::ComPtr<IReport> sink) {
    std::lock_guard lock(mutex_);
    // The swap leaves the previous pointer in the parameter, which is returned, so nothing is
    // released while the lock is held.
    std::swap(report_, sink);
    return sink;
}

mvr::ComPtr<IMonitor> UserInfo::ExchangeMonitorSink(mvr::ComPtr<IMonitor> sink) {
    std::lock_guard lock(mutex_);
    std::swap(monitor_, sink);
    return sink;
}

mvr::ComPtr<IAlgoClient> UserInfo::AlgoClient() const {
    std::lock_guard lock(mutex_);
    return algo_client_;
}

void UserInfo::ReleaseCallback(bool admin, mvr4::CKOVModule& module) {
    if (admin) {
        admin_callback_error.store(true);
        ReleaseSink(ExchangeMonitorSink(nullptr), module);
    } else {
        broker_callback_error.store(true);
        ReleaseSink(ExchangeReportSink(nullptr), module);
    }
}

HRESULT UserInfo::CreateAlgoClient(std::u16string_view clsid_text, std::u16string_view key_path,
                                   const AlgoBrokerFactory& make_broker) {
    // Both flags are set before any step can fail, so a slot whose client was never created still
    // counts as active and algorithmic.
    active.store(true);
    algorithmic.store(true);
    CLSID clsid{};
    const std::u16string clsid_string(clsid_text);
    HRESULT hr = CLSIDFromString(clsid_string.c_str(), &clsid);
    if (FAILED(hr)) {
        return hr;
    }
    mvr::ComPtr<IAlgoClient> client;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IAlgoClient::iid, client.PutVoid());
    if (FAILED(hr)) {
        return hr;
    }
    if (!client) {
        return E_NOINTERFACE;
    }
    {
        std::lock_guard lock(mutex_);
        // The client is stored before the broker is made. A failure of the factory or of
        // Initialize therefore leaves it in place, where Terminate can reach it.
        algo_client_ = client;
    }
    mvr::ComPtr<IAlgoBroker> broker;
    hr = make_broker ? make_broker(user_id_, machine_, broker) : E_NOTIMPL;
    if (FAILED(hr)) {
        return hr;
    }
    const mvr::Bstr path(key_path);
    return client->Initialize(path.Get(), broker.Get());
}

} // namespace mvr4::server
