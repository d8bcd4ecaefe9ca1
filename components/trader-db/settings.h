#pragma once
// The trader's settings: each read from Schedulers\<scheduler>\Trader and, when missing
// there, from Trader\<the trader's class id>.
#include "interfaces/config_and_report.h"

#include <string>

namespace mvr::dbtrader {

// How long a statement may run: the fetch may wait in the database until messages come.
inline constexpr ULONG kDefaultFetchTimeoutMs = 300'000;
inline constexpr ULONG kDefaultStatementTimeoutMs = 30'000;

struct Settings {
    CLSID message_class{};
    ULONG timeout_ms = 0;
    // Optional, unlike the others: FetchTimeout bounds the fetch statement, StatementTimeout
    // every other statement; 0 or missing means the default.
    ULONG fetch_timeout_ms = kDefaultFetchTimeoutMs;
    ULONG statement_timeout_ms = kDefaultStatementTimeoutMs;
    std::string user, password, service;
    std::string comp_id, sub_id;
    std::string initialize, get_message, put_message, keep_alive, terminate;
    CLSID codec_class{};
    std::u16string codec_section;
    std::u16string trader_name;
};

struct SettingsFailure {
    HRESULT code = S_OK;
    std::u16string text;
};

HRESULT ReadSettings(IConfigAndReport* config, std::u16string_view scheduler, Settings& out,
                     SettingsFailure& failure);

} // namespace mvr::dbtrader
