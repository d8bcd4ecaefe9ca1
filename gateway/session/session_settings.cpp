/*
 * Reads a connection's settings from the registry. The connection id picks a section name from a
 * table. The section and its "private" subkey are opened, and the values are read into a local
 * SessionSettings, which reaches the caller only when both keys opened. The open section key is
 * handed to the caller through `section`. Absent values give the defaults: 1 for three start
 * counters, 0 for the control out start, and flags left false.
 */
#include "gateway/session/session_settings.h"

#include <array>
#include <optional>

namespace mvr4::server {

namespace {

constexpr std::array<std::u16string_view, 3> kSections{u"CTCI", u"VORN", u"TPZ"};
constexpr std::array<std::u16string_view, 4> kDisplayNames{u"KOV", u"ORA", u"TPZ", u"MVR"};

constexpr REGSAM kSectionAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

std::optional<DWORD> Dword(HKEY key, const char16_t* name) {
    DWORD value = 0;
    // Any result other than ERROR_SUCCESS counts as no value.
    if (mvr::registry::QueryDWORDValue(key, name, value) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

// A start value read from `name`, or from `fallback` when `name` is absent; absent or 0
// gives 1.
std::uint32_t StartValue(HKEY key, const char16_t* name, const char16_t* fallback) {
    std::optional<DWORD> value = Dword(key, name);
    if (!value && fallback != nullptr) {
        value = Dword(key, fallback);
    }
    // The fallback is read only when `name` is absent. A stored 0 under `name` does not fall back;
    // it gives 1, like an absent pair.
    return value && *value != 0 ? *value : 1;
}

std::u16string Password(HKEY section) {
    std::array<char16_t, kPasswordValueLimit> buffer{};
    // chars goes in as the buffer size and comes back as the count the query reports. A count of 0
    // gives an empty view; otherwise chars - 1 leaves out the last counted character.
    ULONG chars = static_cast<ULONG>(buffer.size());
    if (mvr::registry::QueryStringValue(section, u"CommsLoginPassword", buffer.data(), &chars) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::u16string_view text(buffer.data(), chars > 0 ? chars - 1 : 0);
    // The text is cut at any earlier null, and only the first kPasswordKept characters are kept.
    text = text.substr(0, text.find(u'\0'));
    return std::u16string(text.substr(0, kPasswordKept));
}

} // namespace

std::u16string_view SectionName(std::uint8_t connection_id) {
    // Id 3 has no section, though DisplayName gives it "MVR".
    return connection_id < kSections.size() ? kSections[connection_id] : std::u16string_view();
}

std::u16string_view DisplayName(std::uint8_t connection_id) {
    return connection_id < kDisplayNames.size() ? kDisplayNames[connection_id]
                                                : std::u16string_view(u"IGN");
}

HRESULT ReadSessionSettings(HKEY root, std::uint8_t connection_id, SessionSettings& settings,
                            mvr::registry::UniqueKey& section) {
    const std::u16string name(SectionName(connection_id));
    if (name.empty()) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HKEY opened = nullptr;
    LSTATUS error = RegOpenKeyExW(root, name.c_str(), 0, kSectionAccess, &opened);
    if (error != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    }
    mvr::registry::UniqueKey section_key(opened);
    error = RegOpenKeyExW(section_key.get(), u"private", 0, kSectionAccess, &opened);
    if (error != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    }
    const mvr::registry::UniqueKey private_key(opened);
    HKEY priv = private_key.get();

    SessionSettings read;
    // The older value names are read only when the offset names are absent.
    read.data_in_start = StartValue(priv, u"DataInSeqNumberOffset", u"InitSeqNumberValue");
    read.data_out_start = StartValue(priv, u"DataOutSeqNumberOffset", u"InitOutSeqNumberValue");
    read.control_in_start = StartValue(priv, u"ControlInSeqNumberOffset", nullptr);
    // Unlike the other three counters, this one has no fallback name and defaults to 0, not 1.
    read.control_out_start = Dword(priv, u"ControlOutSeqNumberOffset").value_or(0);
    // FirmID and ServerID are read from root, not from the connection's section.
    if (const auto firm = Dword(root, u"FirmID")) {
        read.firm_id = *firm;
        read.firm_id_present = true;
    }
    // A ServerID of 7 becomes u'7'. A value of 10 or more leaves u'0' with server_id_valid false.
    if (const auto server = Dword(root, u"ServerID"); server && *server <= 9) {
        read.server_id = static_cast<char16_t>(u'0' + *server);
        read.server_id_valid = true;
    }
    read.store_control_messages =
        Dword(section_key.get(), u"StoreControlMessages").value_or(0) != 0;
    read.password = Password(section_key.get());

    // Both outputs are written only here, so an early return leaves them untouched.
    settings = std::move(read);
    section = std::move(section_key);
    return S_OK;
}

} // namespace mvr4::server
