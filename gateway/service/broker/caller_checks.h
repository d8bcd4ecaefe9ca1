#pragma once
// The checks a registration makes of its caller before the client enters the client book:
// an encrypted call, membership of the configured group, and a client machine that is
// configured and is the machine the call comes from. Failed group and machine tests raise
// the security alert.
#include "gateway/service/broker/caller_identity.h"
#include "gateway/service/broker/client_object.h"

#include <string_view>

namespace mvr4::server {

// The caller check of a Register (or of CAdmin::Connect) for the object's class: the
// broker class tests BrokerGroup, the administrator class AdminGroup. S_OK, or a failure
// with the object's error information set.
HRESULT ValidateCall(const ClientObject& object, CallerIdentity& identity);

// The machine check of the Register methods: `machine` must be configured in the client
// book, and the part of it before the first '_' (a gateway trader names itself
// "machine_scheduler") must be the machine the call comes from. A failure raises the
// alert "Unauthorized machine." and answers KOV_E_MACHINE_NOT_VALID.
HRESULT CheckClientMachine(const ClientObject& object, IUserBookView& book,
                           CallerIdentity& identity, std::u16string_view machine);

// The administrator alert "THE SYSTEM IS UNDER ATTACK (reason)- Hacker: [domain/account]"
// to syslog (authpriv.alert), and the same text reported as an error (event log, trace,
// administrators). Identical reports are limited in rate, so a caller that keeps
// knocking cannot flood the administrators' callbacks; the alert itself is always raised.
bool RaiseSecurityAlert(CKOVModule& module, const CallerIdentity& identity,
                        std::u16string_view reason);

// The machine part of a client label: the text before the first '_'.
std::u16string_view MachineOfLabel(std::u16string_view label);

} // namespace mvr4::server
