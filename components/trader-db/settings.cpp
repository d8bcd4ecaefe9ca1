/*
 * Fills Settings from the scheduler's Trader configuration and stops at the first required setting
 * that cannot be read or converted, recording its code and report text in failure. Required are
 * the message class, the timeout, the ten text settings, the codec's section and class, and the
 * trader name. The fetch and statement time-outs are optional.
 */
#include "components/trader-db/settings.h"

#include "components/configlog/section_reader.h"
#include "components/trader-db/trader_class.h"
#include "platform/com/activation.h"
#include "platform/text/convert.h"

#include <tuple>

namespace mvr::dbtrader {
namespace {

using Reader = SectionReader;

// Records the failure and returns its code, so each check ends ReadSettings with one return.
HRESULT Fail(SettingsFailure& failure, HRESULT code, std::u16string_view text) {
    failure = {code, std::u16string(text)};
    return code;
}

struct TextSetting {
    std::u16string_view name;
    std::u16string_view report;
    // Points to the Settings member that the value is written into.
    std::string Settings::*field;
};

constexpr TextSetting kTexts[] = {
    {u"OraUserName", u"IConfigAndReport::GetConfigString(ORA_USER_NAME_WSTR) error.",
     &Settings::user},
    {u"OraPassword", u"IConfigAndReport::GetConfigString(ORA_USER_PASSWORD_WSTR) error.",
     &Settings::password},
    {u"OraTNS", u"IConfigAndReport::GetConfigString(ORA_TNS_WSTR) error.", &Settings::service},
    {u"CompID", u"IConfigAndReport::GetConfigString(TRADER_COMP_ID_WSTR) error.",
     &Settings::comp_id},
    {u"SubID", u"IConfigAndReport::GetConfigString(TRADER_SUB_ID_WSTR) error.", &Settings::sub_id},
    {u"OraInitialize", u"IConfigAndReport::GetConfigString(ORA_INITIALIZE_WSTR) error.",
     &Settings::initialize},
    {u"OraGetMessage", u"IConfigAndReport::GetConfigString(ORA_GET_MESSAGE_WSTR) error.",
     &Settings::get_message},
    {u"OraPutMessage", u"IConfigAndReport::GetConfigString(ORA_PUT_MESSAGE_WSTR) error.",
     &Settings::put_message},
    {u"OraKeepAlive", u"IConfigAndReport::GetConfigString(ORA_KEEP_ALIVE_WSTR) error.",
     &Settings::keep_alive},
    {u"OraTerminate", u"IConfigAndReport::GetConfigString(ORA_TERMINATE_WSTR) error.",
     &Settings::terminate},
};

} // namespace

HRESULT ReadSettings(IConfigAndReport* config, std::u16string_view scheduler, Settings& out,
                     SettingsFailure& failure) {
    // The reader is given the scheduler's own Trader section and the Trader\<class id> section.
    Reader reader{config, u"Schedulers\\" + std::u16string(scheduler) + u"\\Trader",
                  u"Trader\\" + std::u16string(kDbTraderClsidText)};
    std::u16string text;
    if (const HRESULT hr = reader.String(u"", u"Parcel", text); FAILED(hr))
        return Fail(failure, hr, u"IConfigAndReport::GetConfigString(PARCEL_CLSID_WSTR) error.");
    if (const HRESULT hr = CLSIDFromString(text.c_str(), &out.message_class); FAILED(hr))
        return Fail(failure, hr, u"CLSIDFromString(PARCEL_CLSID_WSTR) error.");
    if (const HRESULT hr = reader.Number(u"Timeout", out.timeout_ms); FAILED(hr))
        return Fail(failure, hr, u"IConfigAndReport::GetConfigNumber(TRADER_TIMEOUT_WSTR) error.");
    // Read in table order. On a failure, the members read before it stay filled in out.
    for (const auto& setting : kTexts)
        if (const HRESULT hr = reader.Narrow(setting.name, out.*setting.field); FAILED(hr))
            return Fail(failure, hr, setting.report);
    std::u16string protocol;
    if (const HRESULT hr = reader.Text(u"Protocol", protocol); FAILED(hr))
        return Fail(failure, hr, u"IConfigAndReport::GetConfigString(PROTOCOL_NAME_WSTR) error.");
    // For example, scheduler S1 with protocol P gives Schedulers\S1\Protocols\P, where the codec's
    // CLSID is read next.
    out.codec_section = u"Schedulers\\" + std::u16string(scheduler) + u"\\Protocols\\" + protocol;
    if (const HRESULT hr = reader.String(out.codec_section, u"CLSID", text); FAILED(hr))
        return Fail(failure, hr, u"IConfigAndReport::GetConfigString(PROTOCOL_CLSID_WSTR) error.");
    if (const HRESULT hr = CLSIDFromString(text.c_str(), &out.codec_class); FAILED(hr))
        return Fail(failure, hr, u"CLSIDFromString(PROTOCOL_CLSID_WSTR) error.");
    if (const HRESULT hr = reader.Text(u"TraderName", out.trader_name); FAILED(hr))
        return Fail(failure, hr, u"IConfigAndReport::GetConfigString(TRADER_NAME_WSTR) error.");
    for (const auto& [name, field, fallback] :
         {std::tuple{u"FetchTimeout", &Settings::fetch_timeout_ms, kDefaultFetchTimeoutMs},
          std::tuple{u"StatementTimeout", &Settings::statement_timeout_ms,
                     kDefaultStatementTimeoutMs}}) {
        ULONG ms = 0;
        // The read's result is ignored. A failed read leaves ms at 0, and 0 selects the default,
        // so these two settings never fail ReadSettings.
        reader.Number(name, ms);
        out.*field = ms != 0 ? ms : fallback;
    }
    return S_OK;
}

} // namespace mvr::dbtrader
