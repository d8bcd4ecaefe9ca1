/*
 * Dispatches administrator command texts by matching their first two characters against a fixed
 * table and running that command's function on the rest of the text. The commands read and write
 * the BackupServerMode and ValidClients values under the service's registry key, list the client
 * book's slots, or broadcast through the book. Each command puts its answer into the caller's
 * VARIANT as a BSTR through Answer. ExecuteAdminCommand runs every command inside Guarded, so an
 * exception thrown by a command comes back as an HRESULT.
 */
#include "gateway/service/broker/admin_commands.h"

#include "gateway/module/kov_module.h"
#include "gateway/service/broker/client_list.h"
#include "gateway/service/broker/text_limits.h"
#include "platform/registry/registry.h"

#include <array>
#include <string>
#include <vector>

namespace mvr4::server {
namespace {

using Argument = std::u16string_view; // the text after the command word

constexpr char16_t kBackupServerMode[] = u"BackupServerMode";
constexpr char16_t kValidClients[] = u"ValidClients";
constexpr DWORD kHighestMode = 2;

// Does nothing and returns E_POINTER on a null VARIANT. Otherwise VariantClear releases whatever
// the VARIANT held before the new BSTR is stored.
HRESULT Answer(VARIANT* result, std::u16string_view text) {
    if (!result)
        return E_POINTER;
    VariantClear(result);
    result->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    result->vt = VT_BSTR;
    return S_OK;
}

// Makes one character from the mode, so mode 2 gives u"2".
std::u16string ModeDigit(DWORD mode) {
    return std::u16string(1, static_cast<char16_t>(u'0' + mode));
}

// The character at `index` of the argument, or NUL past its end.
char16_t At(Argument arg, std::size_t index) {
    return index < arg.size() ? arg[index] : u'\0';
}

// Reads BackupServerMode as a REG_DWORD: S_OK, the system's error, or 0x8007000D for a
// value of another type.
HRESULT ReadStoredMode(HKEY key, DWORD& mode) {
    // The first query passes no data buffer, so it only returns the type and the size. This lets
    // the type be checked before the DWORD is read. A missing value comes back as
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
    DWORD type = 0;
    DWORD size = 0;
    if (const LSTATUS rc = RegQueryValueExW(key, kBackupServerMode, nullptr, &type, nullptr, &size);
        rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    if (type != REG_DWORD)
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    const LSTATUS rc = mvr::registry::QueryDWORDValue(key, kBackupServerMode, mode);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

// The stored mode; a value above 2 is written back as 0 and taken as 0.
HRESULT StoredMode(HKEY key, DWORD& mode) {
    if (const HRESULT hr = ReadStoredMode(key, mode); FAILED(hr))
        return hr;
    if (mode > kHighestMode) {
        (void)mvr::registry::SetDWORDValue(key, kBackupServerMode, 0);
        mode = 0;
    }
    return S_OK;
}

// Built anew for each ExecuteAdminCommand call. The references it holds are only used while that
// call runs.
struct Site {
    const ClientObject& admin;
    IServiceModuleView& module;
    VARIANT* result;
};

HRESULT Broadcast(const Site& site, Argument text) {
    LiveRun live;
    // The first argument is false, and kBookDown is the error text used if the check fails. On
    // success, live holds the run's book.
    if (const HRESULT hr = site.admin.ModuleCheck(false, kBookDown, live); FAILED(hr))
        return hr;
    const HRESULT hr =
        mvr::Guarded([&] { return live.book->BroadcastKOVMessage(text); }, KOV_E_EXCEPTION);
    // Only an exception is reported. Any other code returned by BroadcastKOVMessage is dropped,
    // the call returns S_OK, and nothing is written to the result.
    if (hr == KOV_E_EXCEPTION)
        return site.module.Module().Error(hr, u"CMCTService::NewMessage(Exception error)");
    return S_OK;
}

HRESULT GetServerMode(const Site& site, Argument arg) {
    // At gives NUL for an empty argument, so a bare "GM" falls through to the illegal-argument
    // answer. "GM0" answers the mode the running module reports. "GM1" answers the stored mode: a
    // stored 5, for example, is rewritten as 0 and the answer is "0".
    switch (At(arg, 0)) {
    case u'0':
        return Answer(site.result, ModeDigit(site.module.BackupServerMode()));
    case u'1': {
        DWORD mode = 0;
        if (const HRESULT hr = StoredMode(site.module.ServiceKey(), mode); FAILED(hr))
            return site.module.Module().Error(
                hr, u"KOV_ServiceModule::GetServerModeCommand(): Illegal or Missing "
                    u"<BackupServerMode>");
        return Answer(site.result, ModeDigit(mode));
    }
    default:
        Answer(site.result, kIllegalArgument);
        return KOV_E_BAD_ARGUMENT;
    }
}

// "machine:C" for each of the book's slots, joined by ';'.
HRESULT ListSlots(const Site& site) {
    // The book is only a weak reference. When the lock comes back empty, the run's book is gone.
    const auto book = site.module.GetUserBook().lock();
    if (!book) {
        site.module.Module().LogEvent(KOV_EVENT_ERROR, u"%s", kBookDown);
        return KOV_E_ILLEGAL_STATE;
    }
    std::u16string text;
    // Every slot index from 0 to kClientSlots - 1 is listed, so the text always has kClientSlots
    // entries.
    for (std::size_t i = 0; i < kClientSlots; ++i) {
        const ClientSlot slot = book->Snapshot(i);
        if (i > 0)
            text += u';';
        text += slot.machine;
        text += u':';
        // The user id is added as a single UTF-16 code unit, not as decimal digits. A slot with
        // user id 3 therefore ends in the character U+0003.
        text += static_cast<char16_t>(slot.user_id);
    }
    return Answer(site.result, text);
}

HRESULT ReadValidClients(const Site& site) {
    CKOVModule& module = site.module.Module();
    const HKEY key = site.module.ServiceKey();
    DWORD type = 0;
    DWORD size = 0;
    const LSTATUS rc = RegQueryValueExW(key, kValidClients, nullptr, &type, nullptr, &size);
    // The value counts as a configuration error when it is missing, is not a string type, or is
    // too small to hold more than one character. Any other failure of the size query is passed on
    // as `read` and reported below.
    if (rc == ERROR_FILE_NOT_FOUND ||
        (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) ||
        (rc == ERROR_SUCCESS && size <= sizeof(char16_t)))
        return module.Error(KOV_E_CONFIGURATION,
                            u"KOV_ServiceModule::GetValidClientsCommand(): Empty or missing "
                            u"[ValidClients] Registry value.");
    // The buffer has one more character than the stored size, leaving room for a terminator.
    std::vector<char16_t> buffer(size / sizeof(char16_t) + 1);
    ULONG chars = static_cast<ULONG>(buffer.size());
    const LSTATUS read =
        rc == ERROR_SUCCESS
            ? mvr::registry::QueryStringValue(key, kValidClients, buffer.data(), &chars)
            : rc;
    if (read != ERROR_SUCCESS) {
        const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(read));
        return module.Error(
            hr,
            u"KOV_ServiceModule::GetValidClientsCommand(): Registry QueryStringValue Error <0x%x>",
            hr);
    }
    // The character count is treated as including the terminator, so one character is dropped from
    // the answer.
    return Answer(site.result, std::u16string_view(buffer.data(), chars > 0 ? chars - 1 : 0));
}

HRESULT GetValidClients(const Site& site, Argument arg) {
    // Here an empty argument means the same as '1', the stored list. GM, by contrast, rejects an
    // empty argument.
    if (arg.empty() || arg[0] == u'1')
        return ReadValidClients(site);
    if (arg[0] == u'0')
        return ListSlots(site);
    Answer(site.result, kIllegalArgument);
    return KOV_E_BAD_ARGUMENT;
}

HRESULT SetServerMode(const Site& site, Argument arg) {
    // Old mode, new mode and restart flag, one character each.
    if (arg.size() < 3) {
        Answer(site.result, kIllegalArgument);
        return KOV_E_BAD_ARGUMENT;
    }
    CKOVModule& module = site.module.Module();
    const HKEY key = site.module.ServiceKey();
    DWORD stored = 0;
    if (const HRESULT hr = StoredMode(key, stored); FAILED(hr))
        return module.Error(
            hr,
            u"KOV_ServiceModule::SetServerModeCommand(): Illegal or Missing <BackupServerMode>");
    const DWORD old_mode = static_cast<DWORD>(arg[0] - u'0');
    DWORD new_mode = static_cast<DWORD>(arg[1] - u'0');
    // A new mode below '0' or above 2 is stored as 0. For example, "SM130" stores 0.
    if (arg[1] < u'0' || new_mode > kHighestMode)
        new_mode = 0;
    // Any character other than '0' asks for a restart.
    const bool restart = arg[2] != u'0';
    // The old mode must match the stored mode exactly. If it does not, the registry is left
    // unchanged.
    if (arg[0] < u'0' || stored != old_mode)
        return module.Error(KOV_E_ILLEGAL_STATE,
                            u"KOV_ServiceModule::SetServerModeCommand(): Wrong OldMode specified");
    // A mode that did not reach the registry must not be answered or restarted into.
    if (const LSTATUS rc = mvr::registry::SetDWORDValue(key, kBackupServerMode, new_mode);
        rc != ERROR_SUCCESS) {
        const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
        return module.Error(
            hr, u"KOV_ServiceModule::SetServerModeCommand(): Registry SetDWORDValue Error <0x%x>",
            hr);
    }
    // The answer is written before the restart request, so the answer already exists when Restart
    // runs.
    const HRESULT answered = Answer(site.result, ModeDigit(new_mode));
    if (restart)
        site.module.Restart(true);
    return answered;
}

// The list is the whole text after "SU", without trimming. On success the same text is stored as
// REG_SZ, replacing the previous value, and is sent back as the answer.
HRESULT SetValidClients(const Site& site, Argument list) {
    CKOVModule& module = site.module.Module();
    if (const ClientListCheck check = CheckClientList(list); FAILED(check.hr)) {
        // The refusal is the command's answer; the command itself succeeds.
        module.Error(check.hr, u"KOV_ServiceModule::SetValidClientsCommand(): %s", check.text);
        return Answer(site.result, check.text);
    }
    if (const LSTATUS rc =
            mvr::registry::SetStringValue(site.module.ServiceKey(), kValidClients, list, REG_SZ);
        rc != ERROR_SUCCESS) {
        const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
        return module.Error(
            hr,
            u"KOV_ServiceModule::SetValidClientsCommand(): Registry SetStringValue Error <0x%x>",
            hr);
    }
    return Answer(site.result, list);
}

// Each command's body, and the text its exception is reported with (none: the caller's).
struct Command {
    std::u16string_view word;
    HRESULT (*run)(const Site&, Argument);
    std::u16string_view exception_text;
};

// The first word that prefixes the text wins. All five words are distinct two-character strings,
// so at most one of them can match.
constexpr std::array kCommands{
    Command{u"BR", &Broadcast, u"CMCTService::NewMessage(Exception error)"},
    Command{u"GM", &GetServerMode, u""},
    Command{u"GU", &GetValidClients,
            u"KOV_ServiceModule::GetValidClientsCommand(): Exception error."},
    Command{u"SM", &SetServerMode, u""},
    Command{u"SU", &SetValidClients,
            u"KOV_ServiceModule::SetValidClientsCommand(): Exception error."},
};

} // namespace

HRESULT ExecuteAdminCommand(const ClientObject& admin, BSTR command, VARIANT* result) {
    const std::u16string_view text = mvr::BstrView(command);
    const Site site{admin, admin.Service(), result};
    for (const Command& c : kCommands) {
        if (!text.starts_with(c.word))
            continue;
        // threw only becomes false once the command has returned. This separates an exception
        // turned into KOV_E_EXCEPTION by Guarded from a command that returns that code itself.
        bool threw = true;
        const HRESULT hr = mvr::Guarded(
            [&] {
                const HRESULT r = c.run(site, text.substr(c.word.size()));
                threw = false;
                return r;
            },
            KOV_E_EXCEPTION);
        // GM and SM have no exception text. For them, the KOV_E_EXCEPTION from Guarded is returned
        // without calling module.Error.
        if (threw && !c.exception_text.empty())
            return site.module.Module().Error(KOV_E_EXCEPTION, u"%s", c.exception_text);
        return hr;
    }
    // Reached when no word matches, including for an empty or null command. The call then returns
    // Answer's result, which is S_OK unless result is null.
    return Answer(result, kUnknownCommand);
}

} // namespace mvr4::server
