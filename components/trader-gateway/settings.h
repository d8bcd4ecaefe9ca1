#pragma once
// The trader's settings: each read from Schedulers\<scheduler>\Trader and, when missing
// there, from Traders\<the trader's class id>; the defaults are preset values that a failed
// read leaves in place.
#include "components/trader-gateway/message_filter.h"
#include "interfaces/config_and_report.h"

#include <functional>
#include <string>

namespace mvr::trader {

// The longest LogDirectory taken: the day's file name must fit beside it.
inline constexpr std::size_t kMaxLogDirectory = 510;
inline constexpr std::u16string_view kAccountPlaceholder = u"^^^^^^^^";

struct Settings {
    CLSID message_class{};
    bool auto_connect = false;
    bool time_in_force_session_rejects = false;
    bool time_in_force_cancel_rejects = false;
    bool zero_leaves_qty_on_cancel = false;
    ULONG timeout_ms = 0;
    ULONG max_disconnection_ms = 0;
    ULONG use_admin = 0;
    ULONG drop_copy = 0;
    ULONG wait_second_message = 0;
    ULONG send_resend_on_logon = 0;
    std::u16string user_name{kAccountPlaceholder}, user_password{kAccountPlaceholder},
        user_domain{kAccountPlaceholder};
    std::u16string admin_name{kAccountPlaceholder}, admin_password{kAccountPlaceholder},
        admin_domain{kAccountPlaceholder};
    std::u16string server;
    ULONG connection_id = 0;
    std::u16string comp_id, sub_id, remote_comp_id, remote_sub_id;
    ULONG last_secondary_order_id = 0;
    ULONG input_offset = 0;
    ULONG output_offset = 0;
    bool filter_active = false;
    std::u16string filter_in, filter_out;
    MessageFilter filter;         // built from the two expressions when filter_active
    std::u16string log_directory; // ends in a separator unless empty
    ULONG data_log_mb = 100;
    std::u16string protocol;
    CLSID codec_class{};
    std::u16string trader_name;
};

struct SettingsFailure {
    HRESULT code = S_OK;
    std::u16string text;
};

// Reports a setting that is missing but not needed (DefaultMVR5ConnectionID).
using SettingsNotice = std::function<void(HRESULT, std::u16string_view)>;

HRESULT ReadSettings(IConfigAndReport* config, std::u16string_view scheduler, Settings& out,
                     SettingsFailure& failure, const SettingsNotice& notice);

// The interplay rules, on their own so the tables test them.
ULONG ClampDataLogSize(ULONG megabytes);
ULONG AdjustDisconnectionTime(ULONG max_disconnection_ms, ULONG timeout_ms);
// Reads "\" as "/" and appends "/" unless empty or ending in one; nullopt when too long.
std::optional<std::u16string> CompleteLogDirectory(std::u16string_view configured);

} // namespace mvr::trader
