#pragma once
// The trader's settings: each read from Schedulers\<scheduler>\Trader and, when missing
// there, from Trader\<the trader's class id>.
#include "interfaces/config_and_report.h"

#include <string>

namespace mvr::dbtrader {

struct Settings {
    CLSID message_class{};
    ULONG timeout_ms = 0;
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
