// Registering and unregistering clients, and the checks the client objects make.
#include "gateway/service/clients/user_book.h"

#include "interfaces/gateway_errors.h"
#include "quillion/log/factory.h"

#include <array>
#include <chrono>

namespace mvr4::server {
namespace {

// Registers broker and administrator roles into a client machine's slot, removes them, and answers
// the checks made before a registered client is served. Register and Unregister change a slot's
// names, sinks and flags under register_mutex_. A replaced sink is released only after that lock
// is left, and then a user event is queued for the administrators. The two checks walk a table of
// steps in order and return the code of the first step that fails, with its text passed through
// the shared report throttle. Group membership compares the caller's groups with the names read at
// initialisation.
constexpr std::u16string_view kAlgoBroker = u"AlgoBroker";

// Formats a name and its domain as "name[domain]"; an empty domain still gives "name[]".
std::u16string Bracketed(std::u16string_view name, std::u16string_view domain) {
    std::u16string text(name);
    text.append(u"[").append(domain).append(u"]");
    return text;
}

// One step of a check: the first step whose test fails decides the answer.
enum class Test { slot_missing, not_active, role_unregistered, callback_failed, no_sink };

// The code is returned whether or not the throttle lets the text be reported.
struct CheckStep {
    Test test;
    bool admin; // the role the step applies to
    HRESULT code;
    std::u16string_view text;
};

// The last two steps name different roles, so each call runs only one of them. An unregistered
// admin gets KOV_E_NOTFOUND, and an unregistered broker gets KOV_E_CALLBACK_ERROR.
constexpr std::array<CheckStep, 4> kRegisteredSteps{{
    {Test::slot_missing, false, KOV_E_NOTFOUND, u"UserBook::IsUserRegistered(KOV_E_NOTFOUND)"},
    {Test::not_active, false, KOV_E_NOTACTIVE, u"UserBook::IsUserRegistered(KOV_E_NOTACTIVE)"},
    {Test::role_unregistered, true, KOV_E_NOTFOUND,
     u"UserBook::IsUserRegistered(Admin: KOV_E_NOTFOUND)"},
    {Test::role_unregistered, false, KOV_E_CALLBACK_ERROR,
     u"UserBook::IsUserRegistered(Broker: KOV_E_CALLBACK_ERROR)"},
}};

// The broker side does not test its registered flag: an unregistered broker has its
// callback error set.
constexpr std::array<CheckStep, 7> kConnectionSteps{{
    {Test::slot_missing, false, KOV_E_NOTFOUND, u"UserBook::IsConnectionOK(KOV_E_NOTFOUND)"},
    {Test::not_active, false, KOV_E_NOTACTIVE, u"UserBook::IsConnectionOK(KOV_E_NOTACTIVE)"},
    {Test::role_unregistered, true, KOV_E_NOTFOUND,
     u"UserBook::IsConnectionOK(Admin: KOV_E_NOTFOUND)"},
    {Test::callback_failed, true, KOV_E_CALLBACK_ERROR,
     u"UserBook::IsConnectionOK(Admin: KOV_E_CALLBACK_ERROR)"},
    {Test::no_sink, true, KOV_E_ERR_INTRF_POINTER,
     u"UserBook::IsConnectionOK(Admin: KOV_E_ERR_INTRF_POINTER)"},
    {Test::callback_failed, false, KOV_E_CALLBACK_ERROR,
     u"UserBook::IsConnectionOK(Broker: KOV_E_CALLBACK_ERROR)"},
    {Test::no_sink, false, KOV_E_ERR_INTRF_POINTER,
     u"UserBook::IsConnectionOK(Broker: KOV_E_ERR_INTRF_POINTER)"},
}};

// Only slot_missing handles a null slot; every other test dereferences it. Each table must
// therefore keep slot_missing as its first step.
bool Fails(Test test, const UserInfo* slot, bool admin) {
    switch (test) {
    case Test::slot_missing:
        return slot == nullptr;
    case Test::not_active:
        return !slot->active.load();
    case Test::role_unregistered:
        return !(admin ? slot->admin_registered : slot->broker_registered).load();
    case Test::callback_failed:
        return (admin ? slot->admin_callback_error : slot->broker_callback_error).load();
    case Test::no_sink:
        // The sink is fetched as a new reference only to test it for null, and it is dropped at
        // once.
        return admin ? !slot->MonitorSink() : !slot->ReportSink();
    }
    // Reached only for a value outside the enumerators, which counts as passing.
    return false;
}

// The answer of the first failing step (each step for both roles, or for its own role).
// Any caller can provoke these refusals, so their reports are limited.
template <std::size_t N>
HRESULT RunChecks(const std::array<CheckStep, N>& steps, const UserInfo* slot, bool admin,
                  mvr4::CKOVModule& module, mvr::eventlog::ReportThrottle& reports) {
    for (const auto& step : steps) {
        // slot_missing and not_active apply to both roles whatever their admin field. Other steps
        // apply only when their role matches the caller's. Example: an admin registered with a
        // null monitor, checked by IsConnectionOK, passes steps 1 to 3. It then fails
        // callback_failed, because Register set its callback error, so it gets
        // KOV_E_CALLBACK_ERROR and never reaches no_sink.
        const bool applies =
            step.test == Test::slot_missing || step.test == Test::not_active || step.admin == admin;
        if (applies && Fails(step.test, slot, admin)) {
            const auto report = reports.TextToReport(step.text);
            // When the throttle declines, the same code is returned with no report.
            return report ? module.Error(step.code, u"%s", *report) : step.code;
        }
    }
    return S_OK;
}

// Compares each of the caller's group names exactly with the configured name; the first match
// returns true.
bool InGroup(const CallerNames& identity, const std::u16string& group, std::u16string_view name) {
    auto& log = *quillion::GetLogger();
    log.debug(u"UserBook::%s(%s)", name, group);
    if (group.empty()) {
        return false; // nobody, not even a caller with a nameless group
    }
    for (const auto& caller_group : identity.groups) {
        log.debug(u"UserBook::%s(-->%s)", name, caller_group);
        if (caller_group == group) {
            return true;
        }
    }
    log.debug(u"UserBook::%s(End)", name);
    return false;
}

// Nanoseconds since the steady clock's epoch, the unit logout_time holds. These values are
// comparable only with other steady-clock readings.
std::int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

HRESULT UserBook::Register(const CallerNames* identity, std::u16string_view machine, bool admin,
                           IReport* report, IMonitor* monitor, std::uint8_t& user_id) {
    quillion::GetLogger()->debug(u"UserBook::Register(Machine=%s)", machine);
    // The slot is looked up before the lock, so an unknown machine fails without waiting. Every
    // registration of either role marks the slot active and overwrites its names, so the latest
    // registrant's names stay.
    const auto slot = SlotOfMachine(machine);
    if (!slot) {
        return KOV_E_MACHINE_NOT_VALID;
    }
    // Sinks let go of only after the lock: releasing a remote one is a call.
    mvr::ComPtr<IReport> old_report;
    mvr::ComPtr<IMonitor> old_monitor;
    {
        std::lock_guard lock(register_mutex_);
        user_id = slot->UserId();
        slot->active.store(true);
        if (identity) {
            slot->SetNames(Bracketed(identity->account, identity->domain),
                           Bracketed(identity->real_user, identity->real_domain));
        } else {
            slot->SetNames(std::u16string(kAlgoBroker), std::u16string(kAlgoBroker));
        }
        // The sink goes in before the flags say it may be called.
        if (admin) {
            // Re-registering replaces the earlier monitor. The old one is held in old_monitor and
            // released when the function returns, outside the lock.
            old_monitor = slot->ExchangeMonitorSink(mvr::ComPtr<IMonitor>(monitor));
            slot->admin_registered.store(true);
            // A null monitor leaves the role registered with its callback error set. EveryAdmin
            // then skips it, and IsConnectionOK refuses it with KOV_E_CALLBACK_ERROR.
            slot->admin_callback_error.store(monitor == nullptr);
        } else {
            old_report = slot->ExchangeReportSink(mvr::ComPtr<IReport>(report));
            slot->broker_registered.store(true);
            slot->broker_callback_error.store(report == nullptr);
        }
        // Called under the lock on every registration, including a second role of the same slot.
        pool_.Register(slot);
    }
    // Administrators get the machine with state -1 here and 0 from Unregister. This slot's own
    // admin is among them when it is registered with a sink.
    NotifyAdminsUser(slot->Machine(), -1);
    quillion::GetLogger()->debug(u"UserBook::Register(End)");
    return S_OK;
}

HRESULT UserBook::Unregister(std::uint8_t user_id, bool admin) {
    try {
        quillion::GetLogger()->debug(u"UserBook::Unregister(UID=%d)", int{user_id});
        const auto slot = SlotOf(user_id);
        // An unknown id or an inactive slot returns S_OK without notifying, so unregistering again
        // changes nothing.
        if (!slot || !slot->active.load()) {
            return S_OK;
        }
        mvr::ComPtr<IReport> old_report;
        mvr::ComPtr<IMonitor> old_monitor;
        {
            std::lock_guard lock(register_mutex_);
            // A role that is not registered changes no flag, yet the administrators are still sent
            // state 0 below.
            if (admin && slot->admin_registered.load()) {
                slot->admin_registered.store(false);
                slot->admin_callback_error.store(true);
                old_monitor = slot->ExchangeMonitorSink(nullptr);
            } else if (!admin && slot->broker_registered.load()) {
                slot->broker_callback_error.store(true);
                slot->broker_registered.store(false);
                old_report = slot->ExchangeReportSink(nullptr);
            }
            // The slot goes inactive and records its logout time only once both roles are gone.
            // While one role remains, the slot stays active.
            if (!slot->admin_registered.load() && !slot->broker_registered.load()) {
                slot->active.store(false);
                slot->logout_time.store(SteadyNow());
            }
        }
        NotifyAdminsUser(slot->Machine(), 0);
        quillion::GetLogger()->debug(u"UserBook::Unregister(End)");
        return S_OK;
    } catch (...) {
        return module_.Error(KOV_E_EXCEPTION, u"UserBook::Unregister(Exception error)");
    }
}

HRESULT UserBook::IsUserRegistered(std::uint8_t user_id, bool admin) {
    try {
        // The id is logged as a character, the signature character that names the slot.
        quillion::GetLogger()->debug(u"UserBook::IsUserRegistered(UID=%c)",
                                     static_cast<char16_t>(user_id));
        const auto slot = SlotOf(user_id);
        const HRESULT hr =
            RunChecks(kRegisteredSteps, slot.get(), admin, module_, refusal_reports_);
        if (SUCCEEDED(hr)) {
            quillion::GetLogger()->debug(u"UserBook::IsUserRegistered(End)");
        }
        return hr;
    } catch (...) {
        return module_.Error(KOV_E_EXCEPTION, u"UserBook::IsUserRegistered(Exception error)");
    }
}

HRESULT UserBook::IsConnectionOK(std::uint8_t user_id, bool admin) {
    try {
        quillion::GetLogger()->debug(u"UserBook::IsConnectionOK(UID=%c)",
                                     static_cast<char16_t>(user_id));
        const auto slot = SlotOf(user_id);
        // Unlike IsUserRegistered, this also refuses a role whose callback has failed or whose
        // sink is gone.
        const HRESULT hr =
            RunChecks(kConnectionSteps, slot.get(), admin, module_, refusal_reports_);
        if (SUCCEEDED(hr)) {
            quillion::GetLogger()->debug(u"UserBook::IsConnectionOK(End)");
        }
        return hr;
    } catch (...) {
        return module_.Error(KOV_E_EXCEPTION, u"UserBook::IsConnectionOK(Exception error)");
    }
}

bool UserBook::IsUserInAdminGroup(const CallerNames& identity) const {
    return InGroup(identity, admin_group_, u"IsUserInAdminGroup");
}

bool UserBook::IsUserInBrokerGroup(const CallerNames& identity) const {
    return InGroup(identity, broker_group_, u"IsUserInBrokerGroup");
}

// True exactly when some configured slot has this machine name, the same lookup Register uses.
bool UserBook::IsValidClientMachine(std::u16string_view machine) const {
    quillion::GetLogger()->debug(u"UserBook::IsValidClientMachine(%s)", machine);
    return SlotOfMachine(machine) != nullptr;
}

} // namespace mvr4::server
