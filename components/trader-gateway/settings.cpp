/*
 * Fills a Settings from the trader's configuration in a fixed order. The order is the Parcel class
 * id, the flags, Timeout and the numbers that depend on it, the accounts, the server, the
 * connection id, the identities, the sequence numbers, the filters, the log, the codec and finally
 * TraderName. Tables of member pointers drive the loops, so each table row pairs a setting name
 * with the field it fills. A required read that fails stops ReadSettings at once: Fail records its
 * code and text in `failure`. Optional reads are not checked at all, and the interplay rules are
 * applied only after both of their inputs have been read.
 */
#include "components/trader-gateway/settings.h"

#include "components/configlog/section_reader.h"
#include "components/trader-gateway/trader_class.h"
#include "platform/com/activation.h"

#include <algorithm>
#include <optional>

namespace mvr::trader {
namespace {

// DataLogSize bounds in megabytes: ClampDataLogSize turns 50 into 100 and 800 into 500.
constexpr ULONG kMinDataLogMb = 100;
constexpr ULONG kMaxDataLogMb = 500;

using Reader = SectionReader;

// Writes the code and text into `failure` and returns the code, so each error path is a single
// `return Fail(...)`.
HRESULT Fail(SettingsFailure& failure, HRESULT code, std::u16string_view text) {
    failure = {code, std::u16string(text)};
    return code;
}

// Settings whose absence is no error, in the order they are read after Timeout.
struct OptionalNumber {
    std::u16string_view name;
    ULONG Settings::*field;
};
// Read only after Timeout, because AdjustDisconnectionTime needs both values and the
// DropCopyConnection override needs UseAdmin already read.
constexpr OptionalNumber kAfterTimeout[] = {
    {u"MaxMVR5DisconnectionTime", &Settings::max_disconnection_ms},
    {u"UseAdmin", &Settings::use_admin},
    {u"DropCopyConnection", &Settings::drop_copy},
    {u"WaitSecondMessageToSynchronize", &Settings::wait_second_message},
    {u"SendResendOnLogon", &Settings::send_resend_on_logon},
};

struct OptionalFlag {
    std::u16string_view name;
    bool Settings::*field;
};
constexpr OptionalFlag kFlags[] = {
    {u"AutoConnect", &Settings::auto_connect},
    {u"SendTimeInForce4SessionRejects", &Settings::time_in_force_session_rejects},
    {u"SendTimeInForce4CancelRejects", &Settings::time_in_force_cancel_rejects},
    {u"ZeroLeavesQtyOnCancel", &Settings::zero_leaves_qty_on_cancel},
};

struct OptionalText {
    std::u16string_view name;
    std::u16string Settings::*field;
};
// The account settings; ReadSettings ignores the result of each of these reads.
constexpr OptionalText kAccounts[] = {
    {u"UserName", &Settings::user_name},           {u"UserPassword", &Settings::user_password},
    {u"UserDomain", &Settings::user_domain},       {u"AdminName", &Settings::admin_name},
    {u"AdminPassword", &Settings::admin_password}, {u"AdminDomain", &Settings::admin_domain},
};

struct RequiredText {
    std::u16string_view name;
    std::u16string Settings::*field;
    std::u16string_view report;
};
// Each identity is required, and the first one that fails ends ReadSettings with its own report
// text.
constexpr RequiredText kIdentities[] = {
    {u"CompID", &Settings::comp_id,
     u"IConfigAndReport::GetConfigString(TRADER_COMP_ID_WSTR) error."},
    {u"SubID", &Settings::sub_id, u"IConfigAndReport::GetConfigString(TRADER_SUB_ID_WSTR) error."},
    {u"RemoteCompID", &Settings::remote_comp_id,
     u"IConfigAndReport::GetConfigString(TRADER_REMOTE_COMP_ID_WSTR) error."},
    {u"RemoteSubID", &Settings::remote_sub_id,
     u"IConfigAndReport::GetConfigString(TRADER_REMOTE_SUB_ID_WSTR) error."},
};

constexpr OptionalNumber kSequence[] = {
    {u"LastSecondaryOrderID", &Settings::last_secondary_order_id},
    {u"InputOffset", &Settings::input_offset},
    {u"OutputOffset", &Settings::output_offset},
};

// FilterIn and FilterOut are read only when FilterActive is set; otherwise `out.filter` is left as
// it was. Both expressions go through ParseFilterIn and differ only in their report texts.
HRESULT ReadFilters(Reader& reader, Settings& out, SettingsFailure& failure) {
    reader.Flag(u"FilterActive", out.filter_active);
    if (!out.filter_active)
        return S_OK;
    reader.Text(u"FilterIn", out.filter_in);
    reader.Text(u"FilterOut", out.filter_out);
    // The tables are parsed into locals and moved into `out.filter` only when both parse, so a bad
    // FilterOut leaves the filter untouched.
    FilterTable in, excluded;
    if (const HRESULT hr = ParseFilterIn(out.filter_in, in); FAILED(hr))
        return Fail(failure, hr, u"KOV5_Trader::ParseFilterIn(FilterIn) error.");
    if (const HRESULT hr = ParseFilterIn(out.filter_out, excluded); FAILED(hr))
        return Fail(failure, hr, u"KOV5_Trader::ParseFilterOut(FilterOut) error.");
    out.filter = MessageFilter(std::move(in), std::move(excluded));
    return S_OK;
}

// LogDirectory is required, while DataLogSize is optional. The size is clamped whether it was read
// or left at its preset value.
HRESULT ReadLog(Reader& reader, Settings& out, SettingsFailure& failure) {
    std::u16string directory;
    if (const HRESULT hr = reader.Text(u"LogDirectory", directory); FAILED(hr))
        return Fail(failure, hr,
                    u"IConfigAndReport::GetConfigString(TRADER_LOG_DIRECTORY_WSTR) error.");
    const auto completed = CompleteLogDirectory(directory);
    if (!completed)
        return Fail(failure, E_INVALIDARG,
                    u"LogDirectory is longer than 510 characters; the trader log cannot be "
                    u"named.");
    out.log_directory = *completed;
    reader.Number(u"DataLogSize", out.data_log_mb);
    out.data_log_mb = ClampDataLogSize(out.data_log_mb);
    return S_OK;
}

// A two-step lookup: Protocol names a subsection, and the CLSID in it is parsed into codec_class.
// For example, scheduler "S1" with protocol "P" reads CLSID from "Schedulers\S1\Protocols\P".
HRESULT ReadCodec(Reader& reader, std::u16string_view scheduler, Settings& out,
                  SettingsFailure& failure) {
    constexpr std::u16string_view kReport =
        u"IConfigAndReport::GetConfigString(PROTOCOL_CLSID_WSTR) error.";
    if (const HRESULT hr = reader.Text(u"Protocol", out.protocol); FAILED(hr))
        return Fail(failure, hr, kReport);
    std::u16string text;
    const std::u16string section =
        u"Schedulers\\" + std::u16string(scheduler) + u"\\Protocols\\" + out.protocol;
    if (const HRESULT hr = reader.String(section, u"CLSID", text); FAILED(hr))
        return Fail(failure, hr, kReport);
    if (const HRESULT hr = CLSIDFromString(text.c_str(), &out.codec_class); FAILED(hr))
        return Fail(failure, hr, u"CLSIDFromString(PROTOCOL_CLSID_WSTR) error.");
    return S_OK;
}

} // namespace

ULONG ClampDataLogSize(ULONG megabytes) {
    return std::clamp(megabytes, kMinDataLogMb, kMaxDataLogMb);
}

// A nonzero maximum below the timeout is raised to twice the timeout; zero and any value at or
// above the timeout pass unchanged. For example, max 3000 with timeout 5000 gives 10000. When
// doubling would overflow, the result is the largest ULONG.
ULONG AdjustDisconnectionTime(ULONG max_disconnection_ms, ULONG timeout_ms) {
    if (max_disconnection_ms != 0 && max_disconnection_ms < timeout_ms)
        return timeout_ms > ULONG(-1) / 2 ? ULONG(-1) : 2 * timeout_ms;
    return max_disconnection_ms;
}

std::optional<std::u16string> CompleteLogDirectory(std::u16string_view configured) {
    // Exactly kMaxLogDirectory characters is still taken, and after the separator is appended the
    // result can be one character longer. For example, "C:\logs" becomes "C:/logs/".
    if (configured.size() > kMaxLogDirectory)
        return std::nullopt;
    std::u16string directory(configured);
    std::replace(directory.begin(), directory.end(), u'\\', u'/');
    if (!directory.empty() && directory.back() != u'/')
        directory.push_back(u'/');
    return directory;
}

HRESULT ReadSettings(IConfigAndReport* config, std::u16string_view scheduler, Settings& out,
                     SettingsFailure& failure, const SettingsNotice& notice) {
    // Both section paths are built here: the scheduler's Trader section and the one keyed by the
    // trader's class id text.
    Reader reader{config, u"Schedulers\\" + std::u16string(scheduler) + u"\\Trader",
                  u"Traders\\" + std::u16string(kClsidText)};
    std::u16string text;
    if (const HRESULT hr = reader.String(u"", u"Parcel", text); FAILED(hr))
        return Fail(failure, hr, u"IConfigAndReport::GetConfigString(PARCEL_CLSID_WSTR) error.");
    if (const HRESULT hr = CLSIDFromString(text.c_str(), &out.message_class); FAILED(hr))
        return Fail(failure, hr, u"CLSIDFromString(PARCEL_CLSID_WSTR) error.");
    // The flags are read before Timeout, and their results are not checked.
    for (const auto& flag : kFlags)
        reader.Flag(flag.name, out.*flag.field);
    if (const HRESULT hr = reader.Number(u"Timeout", out.timeout_ms); FAILED(hr))
        return Fail(failure, hr, u"IConfigAndReport::GetConfigNumber(TRADER_TIMEOUT_WSTR) error.");
    for (const auto& number : kAfterTimeout)
        reader.Number(number.name, out.*number.field);
    // Applied only once both Timeout and MaxMVR5DisconnectionTime have been read.
    out.max_disconnection_ms = AdjustDisconnectionTime(out.max_disconnection_ms, out.timeout_ms);
    // Any nonzero DropCopyConnection forces use_admin to 1, whatever UseAdmin said.
    if (out.drop_copy != 0)
        out.use_admin = 1;
    for (const auto& account : kAccounts)
        reader.Text(account.name, out.*account.field);
    if (const HRESULT hr = reader.Text(u"KOV_Server", out.server); FAILED(hr))
        return Fail(failure, hr,
                    u"IConfigAndReport::GetConfigString(TRADER_KOV_SERVER_WSTR) error.");
    // This failure is not fatal: the id is reset to 0 and reported through `notice`, which
    // therefore must hold a callable target.
    if (const HRESULT hr = reader.Number(u"DefaultMVR5ConnectionID", out.connection_id);
        FAILED(hr)) {
        out.connection_id = 0;
        notice(hr, u"IConfigAndReport::GetConfigString(TRADER_DEF_MVR5_CON_ID_WSTR) error.");
    }
    for (const auto& identity : kIdentities)
        if (const HRESULT hr = reader.Text(identity.name, out.*identity.field); FAILED(hr))
            return Fail(failure, hr, identity.report);
    for (const auto& number : kSequence)
        reader.Number(number.name, out.*number.field);
    // Each sub-reader has already filled in `failure`, so its code is passed back unchanged.
    if (const HRESULT hr = ReadFilters(reader, out, failure); FAILED(hr))
        return hr;
    if (const HRESULT hr = ReadLog(reader, out, failure); FAILED(hr))
        return hr;
    if (const HRESULT hr = ReadCodec(reader, scheduler, out, failure); FAILED(hr))
        return hr;
    if (const HRESULT hr = reader.Text(u"TraderName", out.trader_name); FAILED(hr))
        return Fail(failure, hr, u"IConfigAndReport::GetConfigString(TRADER_NAME_WSTR) error.");
    return S_OK;
}

} // namespace mvr::trader
