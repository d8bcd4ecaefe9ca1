#pragma once
// The settings of one OpenConnection, asked from the sink by name: TPZID (optional),
// OracleTNS, Heartbeat (optional, "XOWV" when absent), OracleUser, OraclePswrd,
// OraclePrefix; CredentialKeyFile only when a credential has to be converted. Values are
// narrowed texts of at most 63 characters; a stored credential form may be longer.
#include "platform/base/hresult.h"
#include "transports/db/procedure_names.h"

#include <functional>
#include <string>
#include <string_view>

namespace mvr4::server::orcl {

inline constexpr std::string_view kDefaultHeartbeat = "XOWV";
inline constexpr std::size_t kMaxSetting = 63;
// What get_property can return at most; the longest stored credential form.
inline constexpr std::size_t kMaxStoredSetting = 127;

struct OmctSettings {
    std::string tpzid; // empty: not set
    std::string tns;
    std::string heartbeat;
    std::string user;
    std::string password;
    std::string prefix;
    Statements statements;
};

struct SettingsFailure {
    HRESULT hr = S_OK;
    std::u16string name; // the setting that failed
    std::u16string why;  // for the trace; never holds a credential
};

using PropertyReader = std::function<HRESULT(std::u16string_view name, std::u16string& value)>;

// S_OK and `out` filled, or a failure with the setting's name.
HRESULT ReadOmctSettings(const PropertyReader& read, OmctSettings& out, SettingsFailure& failure);

} // namespace mvr4::server::orcl
