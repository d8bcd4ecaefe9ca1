/*
 * Implements the checks every client object shares. The object keeps the service module strongly
 * and the client book and connection table weakly. Each call locks them into a LiveRun with
 * ModuleCheck, so a method never holds them past its call. Registration and link checks ask the
 * book for the object's role, or answer KOV_E_NOTFOUND at once for an object without a user id.
 * ConnectionState combines these checks into IsConnectionOK.
 */
#include "gateway/service/broker/client_object.h"

#include "gateway/module/kov_module.h"
#include "gateway/service/broker/text_limits.h"
#include "gateway/service/clients/caller_refusals.h"
#include "interfaces/gateway_errors.h"
#include "platform/com/errorinfo.h"
#include "quillion/log/factory.h"

#include <array>

namespace mvr4::server {

// book_ and connectivity_ are read from module_ after the move; this works because module_ is
// declared before them.
ClientObject::ClientObject(std::shared_ptr<IServiceModuleView> module, const ClientClass& cls)
    : module_(std::move(module)), cls_(cls), book_(module_->GetUserBook()),
      connectivity_(module_->GetConnectivity()) {}

HRESULT ClientObject::Fail(HRESULT hr, std::u16string_view description) const {
    return mvr::SetErrorInfoText(cls_.progid, CutTo(description, kDescriptionChars), *cls_.iid, hr);
}

HRESULT ClientObject::ModuleCheck(bool both, std::u16string_view down_text, LiveRun& live) const {
    // Without `both`, the connection table is not locked, and live.connectivity stays empty for a
    // fresh LiveRun.
    live.book = book_.lock();
    if (both)
        live.connectivity = connectivity_.lock();
    if (live.book && (!both || live.connectivity))
        return S_OK;
    // On failure both references are dropped, so the caller never holds only one of the pair.
    live = {};
    // An object from before a restart may be called without end.
    if (const auto report = CallerRefusals().TextToReport(down_text))
        module_->Module().LogEvent(KOV_EVENT_ERROR, u"%s", *report);
    return Fail(KOV_E_ILLEGAL_STATE, kModuleDownText);
}

namespace {

// The short name of a connection in traces: "KOV", "ORA", "TPZ", "MVR" or "IGN".
std::u16string_view ConnectionName(std::uint8_t connection) {
    static constexpr std::array<std::u16string_view, 4> kNames{u"KOV", u"ORA", u"TPZ", u"MVR"};
    // Codes 0 to 3 have names; 4 and above, for example 5, trace as "IGN".
    return connection < kNames.size() ? kNames[connection] : u"IGN";
}

} // namespace

HRESULT ClientObject::UnknownClient(std::u16string_view report) const {
    // Refusals of objects that never registered: anyone who reaches the endpoint can
    // cause them.
    if (const auto text = CallerRefusals().TextToReport(report))
        module_->Module().Error(KOV_E_NOTFOUND, u"%s", *text);
    return KOV_E_NOTFOUND;
}

HRESULT ClientObject::IsUserRegistered(IUserBookView& book) const {
    return UserId() == kNoUserId ? UnknownClient(u"UserBook::IsUserRegistered(KOV_E_NOTFOUND)")
                                 : book.IsUserRegistered(UserId(), cls_.admin);
}

HRESULT ClientObject::IsClientLinkOK(IUserBookView& book) const {
    return UserId() == kNoUserId ? UnknownClient(u"UserBook::IsConnectionOK(KOV_E_NOTFOUND)")
                                 : book.IsConnectionOK(UserId(), cls_.admin);
}

HRESULT ClientObject::RegistrationCheck(IUserBookView& book) const {
    const HRESULT hr = IsUserRegistered(book);
    if (hr == S_OK)
        return S_OK;
    // Only S_OK passes. A success code such as S_FALSE becomes KOV_E_ILLEGAL_STATE, a failure
    // keeps its own code, and both get the not-registered text.
    return Fail(FAILED(hr) ? hr : KOV_E_ILLEGAL_STATE, kNotRegisteredText);
}

HRESULT ClientObject::LinkCheck(IUserBookView& book) const {
    const HRESULT hr = IsClientLinkOK(book);
    return FAILED(hr) ? Fail(hr, kClientLinkText) : S_OK;
}

HRESULT ClientObject::ConnectionState(SHORT connection, std::u16string_view fatal_text) const {
    return Shielded(fatal_text, [&] {
        const auto log = quillion::GetLogger();
        log->debug(u"%s::IsConnectionOK(CID=%d)", Class().name, connection);
        LiveRun live;
        if (const HRESULT hr = ModuleCheck(true, kBothDownAndOr, live); FAILED(hr))
            return hr;
        // Only the low byte names and selects the connection: 0x0102 traces as "TPZ" and asks the
        // table about connection 2.
        const std::u16string_view name =
            ConnectionName(static_cast<std::uint8_t>(connection & 0xFF));
        // Any answer but S_OK refuses, and the book's own code is returned.
        if (const HRESULT hr = IsClientLinkOK(*live.book); hr != S_OK) {
            log->debug(u"%s::IsConnectionOK(%s) ==> Communication problem [0x%x] (MVR -> Client).",
                       Class().name, name, hr);
            return Fail(hr, kClientLinkText);
        }
        // The table's own code is not kept: any answer but S_OK becomes KOV_E_CONNECTION.
        if (live.connectivity->IsConnectionOK(static_cast<std::uint8_t>(connection & 0xFF)) !=
            S_OK) {
            log->debug(u"%s::IsConnectionOK(%s) ==> Communication problem [0x%x](MVR -> COMMS).",
                       Class().name, name, KOV_E_CONNECTION);
            return Fail(KOV_E_CONNECTION, kCommsLinkText);
        }
        // The administrator's end line has no blank before its parenthesis.
        if (Class().admin)
            log->debug(u"%s::IsConnectionOK(End...) [hr=0x%x]", Class().name, S_OK);
        else
            log->debug(u"%s::IsConnectionOK(End... ) [hr=0x%x]", Class().name, S_OK);
        return S_OK;
    });
}

} // namespace mvr4::server
