/*
 * Implements a registration's caller checks and the security alert they raise. ValidateCall picks
 * the broker or administrator texts by the object's class. It then tests, in order, the call
 * context, the caller's token, packet-privacy encryption, a live client book and group membership,
 * stopping at the first failure. CheckClientMachine tests the machine label against the book and
 * against the calling machine. Group and machine failures both go through RaiseSecurityAlert. It
 * sends an "ADMIN" alert and, when CallerRefusals yields a report, passes the same text to the
 * module.
 */
#include "gateway/service/broker/caller_checks.h"

#include "gateway/module/kov_module.h"
#include "gateway/service/broker/text_limits.h"
#include "gateway/service/clients/caller_refusals.h"
#include "platform/rpc/rpc.h"
#include "platform/security/alert.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "quillion/log/factory.h"

#include <cstring>
#include <filesystem>
#include <vector>

namespace mvr4::server {
namespace {

// What differs between the broker's and the administrator's caller check.
struct CheckTexts {
    bool trace;
    bool sid_on_down; // the module-down event names the caller
    std::u16string_view down_event;
    std::u16string_view alert_reason;
    std::u16string_view not_in_group; // format: domain, account
};

// The broker check traces its entry and names the caller's SID in its down event; the
// administrator check does neither and uses kBookDown.
constexpr CheckTexts kBrokerCheck{true, true, u"UserBook expired. Module is (going) down.",
                                  u"User is not in broker group",
                                  u"*S* [Security violation] (%s/%s) is not on the Brokers group."};
constexpr CheckTexts kAdminCheck{
    false, false, kBookDown, u"User is not in admin group",
    u"*S* [Security violation] (%s/%s) is not on the Administrators group."};

// Any lower authentication level, even one that signs packets, is refused as unencrypted.
constexpr DWORD kPacketPrivacy = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;

// The file name of this executable without directory and extension.
std::u16string ServiceName() {
    // read_symlink reports through ec instead of throwing; on failure the name falls back to
    // "KOV_Service".
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return mvr::text::FromUtf8(ec ? std::string("KOV_Service") : exe.stem().string());
}

// The variable part of an "ADMIN" alert: code 3299, nine strings, eight of them empty.
std::vector<BYTE> AdminAlertInfo(std::u16string_view text) {
    constexpr std::size_t kEmptyStrings = 8;
    // The header's count covers the eight empty strings and the text. Every byte of info starts at
    // zero, so the empty strings and the text's terminator need no writing. A five-character text
    // gives sizeof header + 16 + 12 bytes, of which only ten are copied from the text.
    const ADMIN_OTHER_INFO header{ALERT_ADMIN_EVENT_ERRCODE, kEmptyStrings + 1};
    std::vector<BYTE> info(sizeof header + kEmptyStrings * sizeof(char16_t) +
                           (text.size() + 1) * sizeof(char16_t));
    std::memcpy(info.data(), &header, sizeof header);
    std::memcpy(info.data() + sizeof header + kEmptyStrings * sizeof(char16_t), text.data(),
                text.size() * sizeof(char16_t));
    return info;
}

} // namespace

std::u16string_view MachineOfLabel(std::u16string_view label) {
    // find yields npos when there is no '_', and substr then keeps the whole label: "host_sched"
    // gives "host", and "host" stays "host".
    return label.substr(0, label.find(u'_'));
}

bool RaiseSecurityAlert(CKOVModule& module, const CallerIdentity& identity,
                        std::u16string_view reason) {
    // The text is cut to kAlertTextChars once and used for both the alert and the report, so the
    // two carry the same words.
    const std::u16string text =
        CutTo(mvr::text::FormatW(u"THE SYSTEM IS UNDER ATTACK (%s)- Hacker: [%s/%s]", reason,
                                 identity.AccountDomain(), identity.AccountName()),
              kAlertTextChars);
    const auto info = AdminAlertInfo(text);
    const std::u16string service = ServiceName();
    (void)NetAlertRaiseEx(u"ADMIN", info.data(), static_cast<DWORD>(info.size()), service.c_str());
    if (const auto report = CallerRefusals().TextToReport(kSecurityAlerts, text))
        module.Error(KOV_E_FAILURE, u"%s", *report);
    return true;
}

HRESULT ValidateCall(const ClientObject& object, CallerIdentity& identity) {
    const CheckTexts& texts = object.Class().admin ? kAdminCheck : kBrokerCheck;
    if (texts.trace)
        quillion::GetLogger()->debug(u"%s::ValidateCall()", object.Class().name);
    // Tested first: outside a remote call the answer is RPC_E_CALL_COMPLETE with the
    // authentication text.
    if (!mvr::security::CurrentCallContext())
        return object.Fail(RPC_E_CALL_COMPLETE, u"*S* User Authentication Problem.");
    if (const HRESULT hr = identity.OpenToken(); FAILED(hr))
        return object.Fail(hr, u"*S* Can NOT determine system wide user permissions.");
    CKOVModule& module = object.Service().Module();
    if (identity.AuthenticationLevel() != kPacketPrivacy) {
        constexpr std::u16string_view kNotEncrypted =
            u"Security error! A remote invocation was NOT encrypted.";
        if (const auto report = CallerRefusals().TextToReport(kNotEncrypted))
            module.LogError(identity.AccountSid(), *report);
        return object.Fail(KOV_E_NOT_ENCRYPTED, u"*S* Function Call is NOT encrypted.");
    }
    // The book is held only for the membership test; when it is gone, the down event is written
    // only if CallerRefusals yields a report for it.
    const auto book = object.LockBook();
    if (!book) {
        if (const auto report = CallerRefusals().TextToReport(texts.down_event)) {
            if (texts.sid_on_down)
                module.LogError(identity.AccountSid(), *report);
            else
                module.LogEvent(KOV_EVENT_ERROR, u"%s", *report);
        }
        return object.Fail(KOV_E_ILLEGAL_STATE, kModuleDownText);
    }
    const bool member = object.Class().admin ? book->IsUserInAdminGroup(identity)
                                             : book->IsUserInBrokerGroup(identity);
    if (!member) {
        RaiseSecurityAlert(module, identity, texts.alert_reason);
        // not_in_group is used as a format string that takes the domain and then the account.
        return object.Fail(
            KOV_E_NOT_IN_GROUP,
            mvr::text::FormatW(
                mvr::text::WFormatString<std::u16string, std::u16string>(texts.not_in_group),
                identity.AccountDomain(), identity.AccountName()));
    }
    return S_OK;
}

HRESULT CheckClientMachine(const ClientObject& object, IUserBookView& book,
                           CallerIdentity& identity, std::u16string_view machine) {
    // Both tests must pass: a configured label whose machine part is not the calling machine is
    // refused like an unknown one.
    if (book.IsValidClientMachine(machine) && mvr::rpc::CallComesFrom(MachineOfLabel(machine)))
        return S_OK;
    RaiseSecurityAlert(object.Service().Module(), identity, u"Unauthorized machine.");
    return object.Fail(
        KOV_E_MACHINE_NOT_VALID,
        mvr::text::FormatW(
            u"*S* [Security Violation] (%s/%s/%s) does NOT belong in valid machines group.",
            identity.AccountDomain(), identity.AccountName(), CutTo(machine, kDescriptionChars)));
}

} // namespace mvr4::server
