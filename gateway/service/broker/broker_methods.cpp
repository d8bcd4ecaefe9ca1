/*
 * Implements the broker calls that the broker classes share: sending an order text, fetching or
 * resending lost messages, asking for a connection's state, unregistering, and the common tail of
 * a registration. Each call locks the client book, and where needed the connection table, into a
 * LiveRun for its own length. It then runs ClientObject's module, registration and link checks
 * before it asks the book, the service log or the connection table. Failures carry error
 * information for the object's class through Fail, and Shielded turns an exception in a body into
 * KOV_E_EXCEPTION with the fatal text.
 */
#include "gateway/service/broker/broker_methods.h"

#include "gateway/service/clients/query_turns.h"
#include "interfaces/report.h"
#include "quillion/log/factory.h"

namespace mvr4::server {
namespace {

// Connections are addressed by their low byte only; 0x0302, for example, becomes 2.
std::uint8_t Low8(SHORT connection) {
    return static_cast<std::uint8_t>(connection & 0xFF);
}

// An order text for the depository service, which only connection 2 carries.
bool IsDepositoryText(BSTR text) {
    return mvr::BstrView(text).starts_with(u"MS");
}

} // namespace

// All three output pointers must be present before anything is sent; the first null one ends the
// check with E_POINTER and its own text.
HRESULT BrokerMethods::OutputCheck(ULONG* msg_id, ULONG* ref_num, ULONGLONG* transmitted) const {
    if (!msg_id)
        return Fail(E_POINTER, u"*S* Incorrect parameter (msgid).");
    if (!ref_num)
        return Fail(E_POINTER, u"*S* Incorrect parameter (refnum).");
    if (!transmitted)
        return Fail(E_POINTER, u"*S* Incorrect parameter (date).");
    return S_OK;
}

void BrokerMethods::TraceNewMessage(SHORT connection, BSTR text) const {
    quillion::GetLogger()->debug(u"%s::NewMessage(CID=%d,Message=%s)", Class().name, connection,
                                 mvr::BstrView(text));
}

// Sending needs both the client book and the connection table live, since the table carries the
// message, and then a registered client.
HRESULT BrokerMethods::SendChecks(LiveRun& live) const {
    if (const HRESULT hr = ModuleCheck(true, kBothDownAndOr, live); FAILED(hr))
        return hr;
    return RegistrationCheck(*live.book);
}

HRESULT BrokerMethods::Send(IConnectionTableView& connectivity, SHORT connection, BSTR text,
                            ULONGLONG created, ULONG* msg_id, ULONG* ref_num,
                            ULONGLONG* transmitted) const {
    const auto log = quillion::GetLogger();
    // A depository text on any connection whose low byte is not 2 is refused before anything
    // reaches the connection table.
    if (IsDepositoryText(text) && Low8(connection) != 2)
        return Fail(E_POINTER, u"*S* Incorrect parameter (TPZ message on non TPZ connection).");
    std::u16string order(mvr::BstrView(text));
    // The in-values of msg_id and ref_num go to the table, which may change them. They are written
    // back before the result is tested, so the caller sees the table's values even when the send
    // failed.
    std::uint32_t id = *msg_id;
    std::uint32_t sequence = *ref_num;
    std::uint64_t sent_at = 0;
    HRESULT hr = connectivity.SendCTCIMessage(Low8(connection), UserId(), order, created, id,
                                              sequence, sent_at);
    *msg_id = id;
    *ref_num = sequence;
    if (FAILED(hr))
        hr = Fail(hr, u"*S* Cannot send message.");
    *transmitted = sent_at;
    *msg_id |= 0x80000000u;
    log->debug(u"%s::NewMessage(End...)", Class().name);
    return hr;
}

HRESULT BrokerMethods::IsConnectionOK(SHORT connection) const {
    return ConnectionState(connection, kFatal);
}

// The log queries need both module parts, a registered client and a working callback to the
// client, tested in that order.
HRESULT BrokerMethods::QueryChecks(LiveRun& live) const {
    if (const HRESULT hr = ModuleCheck(true, kBothDownOrAnd, live); FAILED(hr))
        return hr;
    if (const HRESULT hr = RegistrationCheck(*live.book); FAILED(hr))
        return hr;
    return LinkCheck(*live.book);
}

HRESULT BrokerMethods::GetLostMessages(SHORT connection, ULONG msg_id, LONG count,
                                       SAFEARRAY** texts, SAFEARRAY** ids, SAFEARRAY** created,
                                       SAFEARRAY** transmitted) const {
    quillion::GetLogger()->debug(u"%s::GetLostMessages(Connection=%d, MessageId=%ld)", Class().name,
                                 connection, msg_id);
    // These pointer checks run before Shielded, so a null output fails with E_POINTER without the
    // module being looked at.
    if (!texts)
        return Fail(E_POINTER, u"*S* Illegal parameter (msgs).");
    if (!ids)
        return Fail(E_POINTER, u"*S* Illegal parameter (msg ids).");
    if (!created)
        return Fail(E_POINTER, u"*S* Illegal parameter (create dates)");
    if (!transmitted)
        return Fail(E_POINTER, u"*S* Illegal parameter (transmit dates)");
    return Shielded(kFatal, [&] {
        LiveRun live;
        if (const HRESULT hr = QueryChecks(live); FAILED(hr))
            return hr;
        // The service log fills the four arrays; a failure keeps the log's code and takes its text
        // from QueryFailureText.
        if (const HRESULT hr = Service().LogGetMessages(Low8(connection), UserId(), msg_id, count,
                                                        texts, ids, created, transmitted);
            FAILED(hr))
            return Fail(hr, QueryFailureText(hr, u"*S* Can NOT Get Lost Messages"));
        quillion::GetLogger()->debug(u"%s::GetLostMessages(End...)", Class().name);
        return S_OK;
    });
}

HRESULT BrokerMethods::SendLostMessages(SHORT connection, ULONG msg_id) const {
    return Shielded(kFatal, [&] {
        const auto log = quillion::GetLogger();
        log->debug(u"%s::SendLostMessages(Connection=%d, MessageId=%ld)", Class().name, connection,
                   msg_id);
        LiveRun live;
        if (const HRESULT hr = QueryChecks(live); FAILED(hr))
            return hr;
        if (const HRESULT hr = Service().LogSendMessages(Low8(connection), UserId(), msg_id);
            FAILED(hr))
            return Fail(hr, QueryFailureText(hr, u"*S* Can NOT Send Lost Messages"));
        log->debug(u"%s::SendLostMessages(End...)", Class().name);
        return S_OK;
    });
}

HRESULT BrokerMethods::Unregister() const {
    return Shielded(kFatal, [&] {
        const auto log = quillion::GetLogger();
        log->debug(u"%s::Unregister()", Class().name);
        LiveRun live;
        // Unregistering needs only the client book, so it still runs when the connection table is
        // gone.
        if (const HRESULT hr = ModuleCheck(false, kBookDown, live); FAILED(hr))
            return hr;
        if (const HRESULT hr = RegistrationCheck(*live.book); FAILED(hr))
            return hr;
        if (const HRESULT hr = live.book->Unregister(UserId(), false); FAILED(hr))
            return Fail(hr, u"*S* Can NOT Unregister");
        log->debug(u"%s::Unregister(End...)", Class().name);
        return S_OK;
    });
}

HRESULT BrokerMethods::RegisterChecked(IUserBookView& book, const CallerIdentity* identity,
                                       std::u16string_view machine, IUnknown* sink,
                                       SHORT* user_id) {
    const auto log = quillion::GetLogger();
    mvr::ComPtr<IReport> report;
    if (sink) {
        // With no sink, the book is given a null report interface; a sink that lacks IReport fails
        // the whole registration before the book is asked.
        if (const HRESULT hr = sink->QueryInterface(IReport::iid, report.PutVoid()); FAILED(hr)) {
            log->debug(u"Error: 0x%x, Message: %s", hr, kNoCallbackText);
            return Fail(hr, kNoCallbackText);
        }
    }
    // The current user id goes in and the book may replace it; the object stores it only after the
    // book succeeded.
    std::uint8_t id = UserId();
    const HRESULT hr = book.Register(identity, machine, false, report.Get(), nullptr, id);
    if (report) {
        // The reference taken by QueryInterface is released here whether or not Register
        // succeeded. Detach hands the pointer over so the ComPtr does not release it a second
        // time; the count left is only traced.
        const ULONG left = report.Detach()->Release();
        log->debug(u"%s::Register(pIReport->Release() == %d)", Class().name, left);
    }
    if (FAILED(hr))
        return Fail(hr, u"*S* Can NOT Register");
    SetUserId(id);
    if (user_id)
        *user_id = static_cast<SHORT>(id);
    log->debug(u"%s::Register(End...)", Class().name);
    return hr;
}

} // namespace mvr4::server
