#pragma once
// One call into a client's sink per kind of callback record. A fault raised inside the
// call is reported and answered with KOV_E_EXCEPTION, so it counts as a failed call.
#include "gateway/module/kov_module.h"
#include "gateway/service/clients/callback.h"
#include "interfaces/monitor.h"
#include "interfaces/report.h"

namespace mvr4::server {

HRESULT InvokeNewCTCIMessage(IReport& sink, const Callback& record, BSTR text,
                             mvr4::CKOVModule& module);
HRESULT InvokeNewKOVMessage(IReport& sink, BSTR text, mvr4::CKOVModule& module);
HRESULT InvokeNewCCMMessage(IMonitor& sink, const Callback& record, BSTR text,
                            mvr4::CKOVModule& module);
HRESULT InvokeNewDataMessage(IMonitor& sink, const Callback& record, BSTR text,
                             mvr4::CKOVModule& module);
HRESULT InvokeNewUser(IMonitor& sink, const Callback& record, BSTR text, mvr4::CKOVModule& module);
HRESULT InvokeNewKOVError(IMonitor& sink, const Callback& record, BSTR text,
                          mvr4::CKOVModule& module);

} // namespace mvr4::server
