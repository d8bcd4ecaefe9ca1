/*
 * Implements the gateway's IAdmin methods on CAdmin, each a thin layer over core_. Most methods
 * trace their entry, then run their body inside core_.Shielded with a fatal text. Inside, the
 * checks fill a LiveRun with the user book and connectivity that the following step calls into,
 * and ServingChecks groups the module, registration and link checks that most methods need. Any
 * failure leaves through core_.Fail with a text for the caller. Register hands the caller's
 * monitor object to the book and keeps the id it gets back in core_, which Unregister later uses.
 */
#include "gateway/service/broker/admin.h"

#include "gateway/service/broker/admin_commands.h"
#include "gateway/service/broker/caller_checks.h"
#include "gateway/service/broker/client_classes.h"
#include "gateway/service/broker/text_limits.h"
#include "gateway/service/clients/query_turns.h"
#include "interfaces/monitor.h"
#include "quillion/log/factory.h"

#include <array>
#include <utility>

namespace mvr4::server {
namespace {

// Register and Unregister answer an exception without a full stop, the others with one.
constexpr std::u16string_view kFatalShort = u"*S* Fatal Error";
constexpr std::u16string_view kFatal = u"*S* Fatal Error.";
constexpr std::u16string_view kNotValidated =
    u"*S* Client Machine cannot be Validated in MVR Gateway.";
constexpr std::u16string_view kBadDate =
    u"*S* Illegal parameter (date does not have the correct format).";
// The BackupServerMode value for which Disconnect refuses to act.
constexpr DWORD kStandbyMode = 2;
// GetLostMessages substitutes this for a user id of zero or below; as '?' it lies inside the '0'
// to 'z' range that the id check accepts.
constexpr SHORT kAllUsers = u'?';

// Connectivity takes an 8-bit connection: only the low byte is kept, so 0x0105 becomes 5 and -1
// becomes 255.
std::uint8_t Low8(SHORT connection) {
    return static_cast<std::uint8_t>(connection & 0xFF);
}

// A null date is traced as the text null rather than as an empty string.
std::u16string_view DateForTrace(BSTR date) {
    return date ? mvr::BstrView(date) : std::u16string_view(u"null");
}

// The first missing output among `outputs`, with its text.
template <std::size_t N>
HRESULT CheckOutputs(const ClientObject& object,
                     const std::array<std::pair<const void*, std::u16string_view>, N>& outputs) {
    // Checked in array order, so only the first null pointer is reported, with its own text.
    for (const auto& [pointer, text] : outputs)
        if (!pointer)
            return object.Fail(E_POINTER, text);
    return S_OK;
}

} // namespace

CAdmin::CAdmin(std::shared_ptr<IServiceModuleView> module) : core_(std::move(module), kAdminClass) {
    quillion::GetLogger()->debug(u"CAdmin::FinalConstruct()");
}

CAdmin::~CAdmin() {
    quillion::GetLogger()->debug(u"CAdmin::FinalRelease()");
}

HRESULT CAdmin::ValidateCall(const ClientObject& object, CallerIdentity& identity) {
    return server::ValidateCall(object, identity);
}

// Runs the module, registration and link checks in that order, stopping at the first failure.
// ModuleCheck fills live, whose book the other two need, so it must come first.
HRESULT CAdmin::ServingChecks(bool both, std::u16string_view down_text, LiveRun& live) const {
    if (const HRESULT hr = core_.ModuleCheck(both, down_text, live); FAILED(hr))
        return hr;
    if (const HRESULT hr = core_.RegistrationCheck(*live.book); FAILED(hr))
        return hr;
    return core_.LinkCheck(*live.book);
}

// An empty date passes unchecked; any other text must be a valid log date, or the call fails with
// E_POINTER and kBadDate.
HRESULT CAdmin::DateCheck(BSTR date) const {
    const std::u16string_view text = mvr::BstrView(date);
    if (!text.empty() && !core_.Service().IsValidLogDate(text))
        return core_.Fail(E_POINTER, kBadDate);
    return S_OK;
}

HRESULT CAdmin::Connect(SHORT dConnection, LONG ldTimeout, BSTR* pRejectedText) {
    const auto log = quillion::GetLogger();
    log->debug(u"CAdmin::Connect(CID=%d,Timeout=%ld)", dConnection, ldTimeout);
    // Connect validates the caller first, before any serving check.
    return core_.Shielded(kFatal, [&] {
        CallerIdentity identity;
        if (const HRESULT hr = ValidateCall(core_, identity); FAILED(hr))
            return core_.Fail(hr, kNotValidated);
        LiveRun live;
        if (const HRESULT hr = ServingChecks(true, kBothDownAndOr, live); FAILED(hr))
            return hr;
        std::u16string rejected;
        // A timeout of zero or below becomes -1, e.g. 0 and -5 both go as -1 while 3000 stays
        // 3000.
        const HRESULT hr = live.connectivity->Connect(Low8(dConnection),
                                                      ldTimeout > 0 ? ldTimeout : -1, &rejected);
        // On failure, the connectivity's rejection text becomes the error and, when pRejectedText
        // is given, is also returned through it. Without text, the error is Unknown Error and
        // pRejectedText is left untouched.
        if (FAILED(hr)) {
            if (rejected.empty())
                return core_.Fail(hr, u"Unknown Error");
            if (pRejectedText)
                *pRejectedText = mvr::Bstr(rejected).Detach();
            return core_.Fail(hr, rejected);
        }
        log->debug(u"CAdmin::Connect(End)");
        return hr;
    });
}

HRESULT CAdmin::SetMonitorLevel(SHORT dConnection, INT dLevel) {
    const auto log = quillion::GetLogger();
    log->debug(u"CAdmin::SetMonitorLevel(CID=%d,MonitorLevel=%d)", dConnection, dLevel);
    return core_.Shielded(kFatal, [&] {
        LiveRun live;
        if (const HRESULT hr = ServingChecks(true, kBothDownAndOr, live); FAILED(hr))
            return hr;
        // The level is cast to unsigned, so -1 arrives as 4294967295.
        if (const HRESULT hr = live.connectivity->MonitorLevel(Low8(dConnection),
                                                               static_cast<std::uint32_t>(dLevel));
            FAILED(hr))
            return core_.Fail(hr, u"*S* Can NOT set Monitor Level");
        log->debug(u"CAdmin::SetMonitorLevel(End)");
        return S_OK;
    });
}

HRESULT CAdmin::NewCommand(BSTR bsCommand, VARIANT* pvResult) {
    const auto log = quillion::GetLogger();
    log->debug(u"CAdmin::NewCommand(Command=%s)", mvr::BstrView(bsCommand));
    // pvResult is emptied before any check, so the caller holds an initialized VARIANT even when
    // the call fails early.
    if (pvResult)
        VariantInit(pvResult);
    return core_.Shielded(kFatal, [&] {
        LiveRun live;
        // Called with false and kBookDown: the same module check that Register and Unregister
        // make, followed by the registration and link checks.
        if (const HRESULT hr = ServingChecks(false, kBookDown, live); FAILED(hr))
            return hr;
        if (const HRESULT hr = ExecuteAdminCommand(core_, bsCommand, pvResult); FAILED(hr))
            return core_.Fail(hr, u"*S* Can NOT send command");
        log->debug(u"CAdmin::NewCommand(End)");
        return S_OK;
    });
}

HRESULT CAdmin::Disconnect(SHORT dConnection, VARIANT_BOOL fForce) {
    const auto log = quillion::GetLogger();
    log->debug(u"CAdmin::Disconnect(CID=%d,Force=%s)", dConnection, fForce ? u"true" : u"false");
    return core_.Shielded(kFatal, [&] {
        LiveRun live;
        if (const HRESULT hr = core_.ModuleCheck(true, kBothDownAndOr, live); FAILED(hr))
            return hr;
        // The standby refusal sits between the module check and the registration check, so
        // ServingChecks cannot be used here.
        if (core_.Service().BackupServerMode() == kStandbyMode)
            return core_.Fail(KOV_E_ILLEGAL_STATE,
                              u"*S* Can NOT Disconnect. Server is in BACKUP WAITING STATE.");
        if (const HRESULT hr = core_.RegistrationCheck(*live.book); FAILED(hr))
            return hr;
        if (const HRESULT hr = core_.LinkCheck(*live.book); FAILED(hr))
            return hr;
        // Any non-zero fForce counts as forced.
        if (const HRESULT hr = live.connectivity->Disconnect(Low8(dConnection), fForce != 0);
            FAILED(hr))
            return core_.Fail(hr, u"*S* Can NOT Disconnect");
        log->debug(u"CAdmin::Disconnect(End)");
        return S_OK;
    });
}

HRESULT CAdmin::Register(BSTR bsRealUsr, BSTR bsRealDmn, BSTR bsMchn, IUnknown* pMonitor,
                         SHORT* pdUserId) {
    const auto machine = mvr::BstrView(bsMchn);
    // Each traced name is cut to kDescriptionChars; the checks below use the full machine name.
    quillion::GetLogger()->debug(u"CAdmin::Register(RealUsr=%s,RealDomain=%s,Machine=%s)",
                                 CutTo(mvr::BstrView(bsRealUsr), kDescriptionChars),
                                 CutTo(mvr::BstrView(bsRealDmn), kDescriptionChars),
                                 CutTo(machine, kDescriptionChars));
    return core_.Shielded(kFatalShort, [&] {
        // The identity is built from the given user and domain before validation, so ValidateCall
        // works on these names.
        CallerIdentity identity(mvr::BstrView(bsRealUsr), mvr::BstrView(bsRealDmn));
        LiveRun live;
        // The module check, caller validation and machine check must all pass before anything is
        // registered.
        if (const HRESULT hr = core_.ModuleCheck(false, kBookDown, live); FAILED(hr))
            return hr;
        if (const HRESULT hr = ValidateCall(core_, identity); FAILED(hr))
            return core_.Fail(hr, kNotValidated);
        if (const HRESULT hr = CheckClientMachine(core_, *live.book, identity, machine); FAILED(hr))
            return hr;
        return RegisterMonitor(*live.book, identity, machine, pMonitor, pdUserId);
    });
}

// A non-null sink must answer IMonitor or the call fails with kNoCallbackText; a null sink
// registers with no monitor. The id passed in starts as core_'s current one and may be changed by
// the book. It is stored in core_ and handed out only on success.
HRESULT CAdmin::RegisterMonitor(IUserBookView& book, CallerIdentity& identity,
                                std::u16string_view machine, IUnknown* sink, SHORT* user_id) {
    mvr::ComPtr<IMonitor> monitor;
    if (sink) {
        if (const HRESULT hr = sink->QueryInterface(IMonitor::iid, monitor.PutVoid()); FAILED(hr))
            return core_.Fail(hr, kNoCallbackText);
    }
    std::uint8_t id = core_.UserId();
    const HRESULT hr = book.Register(&identity, machine, true, nullptr, monitor.Get(), id);
    // Released before the failure check, so both outcomes drop this reference.
    monitor.Reset();
    if (FAILED(hr))
        return core_.Fail(hr, u"*S* Can NOT Register");
    core_.SetUserId(id);
    if (user_id)
        *user_id = static_cast<SHORT>(id);
    quillion::GetLogger()->debug(u"CAdmin::Register(End)");
    return hr;
}

// Unregisters the id that core_ stored in RegisterMonitor, after only the module and registration
// checks.
HRESULT CAdmin::Unregister() {
    const auto log = quillion::GetLogger();
    log->debug(u"CAdmin::Unregister()");
    return core_.Shielded(kFatalShort, [&] {
        LiveRun live;
        if (const HRESULT hr = core_.ModuleCheck(false, kBookDown, live); FAILED(hr))
            return hr;
        if (const HRESULT hr = core_.RegistrationCheck(*live.book); FAILED(hr))
            return hr;
        if (const HRESULT hr = live.book->Unregister(core_.UserId(), true); FAILED(hr))
            return core_.Fail(hr, u"*S* Can NOT Unregister");
        log->debug(u"CAdmin::Unregister(End)");
        return S_OK;
    });
}

HRESULT CAdmin::CheckMessageDate(BSTR bsDate, ULONG* pdwNumOfConnections, ULONG* pdwNumOfInMsgs,
                                 ULONG* pdwNumOfOutMsgs, ULONG* pdwNumUsers) {
    const auto log = quillion::GetLogger();
    log->debug(u"CAdmin::CheckMessageDate(Date=%s)", DateForTrace(bsDate));
    // The date and output checks run before Shielded; for example, a null pdwNumOfInMsgs with a
    // valid date fails with the #in msgs text.
    if (const HRESULT hr = DateCheck(bsDate); FAILED(hr))
        return hr;
    const std::array<std::pair<const void*, std::u16string_view>, 4> outputs{{
        {pdwNumOfConnections, u"*S* Illegal parameter (#connection ids)."},
        {pdwNumOfInMsgs, u"*S* Illegal parameter (#in msgs)."},
        {pdwNumOfOutMsgs, u"*S* Illegal parameter (#out msg ids)."},
        {pdwNumUsers, u"*S* Illegal parameter (#users)."},
    }};
    if (const HRESULT hr = CheckOutputs(core_, outputs); FAILED(hr))
        return hr;
    return core_.Shielded(kFatal, [&] {
        LiveRun live;
        if (const HRESULT hr = ServingChecks(true, kBothDownAndOr, live); FAILED(hr))
            return hr;
        // The error text comes from QueryFailureText, given hr and the wrong-date text.
        if (const HRESULT hr = core_.Service().CheckMessageDate(
                bsDate, pdwNumOfConnections, pdwNumOfInMsgs, pdwNumOfOutMsgs, pdwNumUsers);
            FAILED(hr))
            return core_.Fail(
                hr,
                QueryFailureText(hr, u"*S* Wrong Date. No file exists for the specified date."));
        log->debug(u"CAdmin::CheckMessageDate(End)");
        return S_OK;
    });
}

HRESULT CAdmin::GetLostMessages(BSTR bsDate, SHORT userId, SAFEARRAY** pbsMsgs,
                                SAFEARRAY** pdwConnections, SAFEARRAY** pdwMsgIds,
                                SAFEARRAY** pqwTmCreate, SAFEARRAY** pqwTmTrnsmt,
                                SAFEARRAY** pdwMsgUserIds) {
    const auto log = quillion::GetLogger();
    // A user id of zero or below means all users, sent as '?'. Any other id must lie between '0'
    // and 'z' as a character, so 65 ('A') passes and 200 fails with E_INVALIDARG. The id then goes
    // to LogGetMessages cut to 8 bits.
    const SHORT user = userId <= 0 ? kAllUsers : userId;
    log->debug(u"CAdmin::GetLostMessages(Date=%s, UserId=%c)", DateForTrace(bsDate),
               static_cast<char16_t>(user));
    if (user < u'0' || user > u'z')
        return core_.Fail(E_INVALIDARG, u"*S* Illegal parameter (wrong value for user id).");
    if (const HRESULT hr = DateCheck(bsDate); FAILED(hr))
        return hr;
    const std::array<std::pair<const void*, std::u16string_view>, 6> outputs{{
        {pbsMsgs, u"*S* Illegal parameter (msgs)."},
        {pdwConnections, u"*S* Illegal parameter (connection ids)."},
        {pdwMsgIds, u"*S* Illegal parameter (msg ids)."},
        {pqwTmCreate, u"*S* Illegal parameter (create times)."},
        {pqwTmTrnsmt, u"*S* Illegal parameter (transmit times)."},
        {pdwMsgUserIds, u"*S* Illegal parameter (user ids)."},
    }};
    if (const HRESULT hr = CheckOutputs(core_, outputs); FAILED(hr))
        return hr;
    return core_.Shielded(kFatal, [&] {
        LiveRun live;
        if (const HRESULT hr = ServingChecks(true, kBothDownAndOr, live); FAILED(hr))
            return hr;
        if (const HRESULT hr = core_.Service().LogGetMessages(
                bsDate, static_cast<std::uint8_t>(user), pbsMsgs, pdwConnections, pdwMsgIds,
                pqwTmCreate, pqwTmTrnsmt, pdwMsgUserIds);
            FAILED(hr))
            return core_.Fail(hr, QueryFailureText(hr, u"*S* Can NOT Get Lost Messages"));
        log->debug(u"CAdmin::GetLostMessages(End)");
        return S_OK;
    });
}

// The whole check, fatal text included, is left to core_.ConnectionState.
HRESULT CAdmin::IsConnectionOK(SHORT dConnection) {
    return core_.ConnectionState(dConnection, kFatal);
}

// Only IAdmin reports rich error info; any other iid gets S_FALSE.
HRESULT CAdmin::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IAdmin::iid ? S_OK : S_FALSE;
}

} // namespace mvr4::server
