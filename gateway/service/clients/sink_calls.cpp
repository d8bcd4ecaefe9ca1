/*
 * Wraps each sink call in Invoke, which turns any exception into a module error report with
 * KOV_E_EXCEPTION, and writes a debug line per call: the report sink's calls log after the call
 * with its HRESULT, the monitor's data and CCM calls log before it, and NewUser and NewKOVError
 * log nothing here.
 */
#include "gateway/service/clients/sink_calls.h"

#include "interfaces/gateway_errors.h"
#include "quillion/log/factory.h"

namespace mvr4::server {
namespace {

template <class Call>
HRESULT Invoke(Call&& call, std::u16string_view fault_text, mvr4::CKOVModule& module) {
    try {
        return call();
    } catch (...) {
        // The caller receives what module.Error returns for KOV_E_EXCEPTION, so a thrown call is
        // handled as a failed one.
        return module.Error(KOV_E_EXCEPTION, u"%s", fault_text);
    }
}

const char16_t* SendText(std::int32_t flag) {
    // Only the low 16 bits count: 0x10000 prints false, 0x10001 prints true.
    return (flag & 0xFFFF) != 0 ? u"true" : u"false";
}

} // namespace

HRESULT InvokeNewCTCIMessage(IReport& sink, const Callback& record, BSTR text,
                             mvr4::CKOVModule& module) {
    // The record's number goes to the sink, and into the log, as an unsigned 32-bit reference.
    const auto reference = static_cast<std::uint32_t>(record.number);
    const HRESULT hr = Invoke(
        [&] {
            return sink.NewCTCIMessage(record.connection_id, text, reference, record.first_time,
                                       record.second_time);
        },
        u"NewCTCIMessage(Exception error)", module);
    quillion::GetLogger()->debug(u"NewCTCIMessage(hr=%x, CID=%d, [Ref=%lu, DATA=%s])", hr,
                                 int{record.connection_id}, reference, record.text);
    return hr;
}

HRESULT InvokeNewKOVMessage(IReport& sink, BSTR text, mvr4::CKOVModule& module) {
    const HRESULT hr =
        Invoke([&] { return sink.NewKOVMessage(text); }, u"NewKOVMessage(Exception error)", module);
    quillion::GetLogger()->debug(u"NewKOVMessage(hr=%x, DATA=%s])", hr, mvr::BstrView(text));
    return hr;
}

HRESULT InvokeNewCCMMessage(IMonitor& sink, const Callback& record, BSTR text,
                            mvr4::CKOVModule& module) {
    // The number is shown as the send flag and passed as the third argument, with second_time as
    // the last.
    quillion::GetLogger()->debug(u"IMonitor::NewCCMMessage(cid=%d, CCM=%s, send=%s)",
                                 int{record.connection_id}, record.text, SendText(record.number));
    return Invoke(
        [&] {
            return sink.NewCCMMessage(record.connection_id, text, record.number,
                                      record.second_time);
        },
        u"NewCCMMessage(Exception error)", module);
}

HRESULT InvokeNewDataMessage(IMonitor& sink, const Callback& record, BSTR text,
                             mvr4::CKOVModule& module) {
    // Here the send flag shown is short_flag, the same value passed as the fourth argument.
    quillion::GetLogger()->debug(u"IMonitor::NewDataMessage(cid=%d, DATA=%s, send=%s)",
                                 int{record.connection_id}, record.text,
                                 SendText(record.short_flag));
    // The clients take the creation time from the last argument; the one before is 0.
    return Invoke(
        [&] {
            return sink.NewDataMessage(record.connection_id, text,
                                       static_cast<ULONG>(record.number), record.short_flag, 0,
                                       record.first_time);
        },
        u"NewDataMessage(Exception error)", module);
}

HRESULT InvokeNewUser(IMonitor& sink, const Callback& record, BSTR text, mvr4::CKOVModule& module) {
    // Only the text and the number reach the sink; the record's other fields are unused here.
    return Invoke([&] { return sink.NewUser(text, record.number); }, u"NewUser(Exception error)",
                  module);
}

HRESULT InvokeNewKOVError(IMonitor& sink, const Callback& record, BSTR text,
                          mvr4::CKOVModule& module) {
    return Invoke([&] { return sink.NewKOVError(text, record.number); },
                  u"NewKOVError(Exception error)", module);
}

} // namespace mvr4::server
