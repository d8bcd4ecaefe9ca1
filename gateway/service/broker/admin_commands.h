#pragma once
// The administrator's command words (IAdmin::NewCommand): BR broadcasts a text to every
// broker, GM and SM read and set the primary/standby mode, GU and SU read and set the list
// of valid client machines. The word is the first two characters, case-sensitive.
#include "gateway/service/broker/client_object.h"

namespace mvr4::server {

// Runs `command` (null is taken as empty) for the administrator object `admin`; the answer
// text goes into `result` as VT_BSTR (a command that answers with no VARIANT given does
// its work and returns E_POINTER).
HRESULT ExecuteAdminCommand(const ClientObject& admin, BSTR command, VARIANT* result);

inline constexpr std::u16string_view kUnknownCommand = u"Unknown command!";
inline constexpr std::u16string_view kIllegalArgument =
    u"Illegal command argument. '0' or '1' is the allowable values";

} // namespace mvr4::server
