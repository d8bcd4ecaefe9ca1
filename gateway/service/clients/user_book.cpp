// The client book's life: loading the slots, the groups and the algorithmic clients from
// the registry, and terminating them.
#include "gateway/service/clients/user_book.h"

#include "gateway/service/clients/valid_clients.h"
#include "interfaces/gateway_errors.h"
#include "quillion/log/factory.h"

#include <array>

namespace mvr4::server {
namespace {

// Reads the service key to build the book. ValidClients supplies the entries that LoadClients
// turns into a fresh slot array, installed under the slots mutex. The two group names are taken
// when present, and each entry whose private\Algo subkey is active gets an algorithmic client in
// its machine's slot. Initialize needs this order: LoadAlgoClients finds slots by machine name, so
// the array from LoadClients must already be installed. Readers take the current array through
// Slots and keep it alive while they iterate. Terminate asks the algorithmic clients to stop, then
// stops the notification pool.
constexpr ULONG kValueLimit = 2048; // characters of ValidClients and the group names
// Capacity, in characters, of the array that receives an algorithmic client's CLSID string.
constexpr ULONG kClsidLimit = 64;

// The value read into a buffer of `limit` characters, up to its terminating NUL(s).
LSTATUS ReadText(HKEY key, const char16_t* name, bool multi, std::u16string& text) {
    // One element more than the count handed to the query, so a value that fills kValueLimit
    // characters still has room after it.
    std::vector<char16_t> buffer(kValueLimit + 1);
    // Goes in as the capacity and comes back as the number of characters written, which
    // text.assign then uses as the length.
    ULONG chars = kValueLimit;
    const LSTATUS status =
        multi ? mvr::registry::QueryMultiStringValue(key, name, buffer.data(), &chars)
              : mvr::registry::QueryStringValue(key, name, buffer.data(), &chars);
    if (status != 0) {
        return status;
    }
    text.assign(buffer.data(), chars);
    // A string value ends in one NUL and a multi-string in two, with single NULs between its
    // entries. Only trailing NULs are stripped, so the inner separators stay for
    // ParseValidClients.
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    return 0;
}

// Builds the full path kServiceKeyPath\private\Algo\<entry> that is handed to the algorithmic
// client. LoadAlgoClients opens a path relative to the service key instead.
std::u16string AlgoKeyPath(std::u16string_view entry) {
    std::u16string path(kServiceKeyPath);
    path.append(u"\\private\\Algo\\").append(entry);
    return path;
}

} // namespace

// Every slot starts as a default UserInfo, so Slots never yields a null array or a null element,
// even before Initialize. pool_ is built from options_.notification, which is valid because
// options_ is declared, and so initialised, before pool_.
UserBook::UserBook(mvr4::CKOVModule& module, HKEY service_key, UserBookOptions options)
    : module_(module), service_key_(service_key), options_(std::move(options)),
      pool_(module, options_.notification) {
    auto empty = std::make_shared<SlotArray>();
    for (auto& slot : *empty) {
        slot = std::make_shared<UserInfo>();
    }
    slots_ = std::move(empty);
}

// Copies the shared pointer under the mutex; the caller then reads the array without the lock.
// LoadClients only replaces slots_, so an array already taken stays valid.
std::shared_ptr<const UserBook::SlotArray> UserBook::Slots() const {
    std::lock_guard lock(slots_mutex_);
    return slots_;
}

UserBook::~UserBook() = default;

// Tries the value as a multi-string first. The multi flag records which form was read, so
// ParseValidClients splits the text accordingly.
HRESULT UserBook::ReadValidClients(std::vector<std::u16string>& entries) {
    std::u16string value;
    bool multi = true;
    LSTATUS status = ReadText(service_key_, u"ValidClients", true, value);
    if (status == 13) { // ERROR_INVALID_DATA: a plain string
        multi = false;
        status = ReadText(service_key_, u"ValidClients", false, value);
    }
    // Any other read failure, including an absent value, is reported as its Win32 code wrapped in
    // an HRESULT.
    if (status != 0) {
        const HRESULT hr = HRESULT_FROM_WIN32(status);
        return module_.Error(hr, u"UserBook::Initialize(): Registry Open Error <0x%x>", hr);
    }
    // A value that held only NULs is empty once ReadText trims it, and it is refused like a
    // missing one.
    if (value.empty()) {
        return module_.Error(KOV_E_CONFIGURATION,
                             u"UserBook::Initialize(Empty or missing [ValidClients] Registry "
                             u"value.)");
    }
    std::u16string error;
    if (FAILED(ParseValidClients(value, multi, entries, error))) {
        return module_.Error(KOV_E_CONFIGURATION,
                             u"UserBook::Initialize(): Problem with [ValidClients] Registry "
                             u"value. %s)",
                             error);
    }
    return S_OK;
}

// A group whose value cannot be read keeps its previous name, which is empty in a fresh book.
// InGroup then admits nobody to that role.
void UserBook::ReadGroups() {
    std::u16string group;
    if (ReadText(service_key_, u"AdminGroup", false, group) == 0) {
        admin_group_ = group;
    }
    if (ReadText(service_key_, u"BrokerGroup", false, group) == 0) {
        broker_group_ = group;
    }
}

// A failure skips only its own entry, so one bad algorithmic client never fails Initialize. Of
// these failures, only a failed CLSID read is reported, and the result of InitializeAlgoService is
// discarded.
void UserBook::LoadAlgoClients(std::span<const std::u16string> entries) {
    for (const auto& entry : entries) {
        if (entry.empty()) {
            continue;
        }
        const std::u16string subkey = u"private\\Algo\\" + entry;
        HKEY raw = nullptr;
        if (RegOpenKeyExW(service_key_, subkey.c_str(), 0, KEY_READ, &raw) != 0) {
            continue;
        }
        // Closes the subkey at the end of the iteration, whichever later continue is taken.
        const mvr::registry::UniqueKey key(raw);
        DWORD active = 0;
        // A missing or unreadable Active value is treated like zero, and the entry is skipped.
        if (mvr::registry::QueryDWORDValue(key.get(), u"Active", active) != 0 || active == 0) {
            continue;
        }
        std::array<char16_t, kClsidLimit> clsid{};
        ULONG chars = kClsidLimit;
        if (mvr::registry::QueryStringValue(key.get(), u"CLSID", clsid.data(), &chars) != 0) {
            module_.Error(KOV_E_CONFIGURATION,
                          u"UserBook::Initialize(): Problem with Algo Client [%s]. No CLSID "
                          u"exists in registry)",
                          entry);
            continue;
        }
        // The machine is the entry up to its first colon, or the whole entry when it has none:
        // find returns npos and substr takes everything. For example, "HOST:x" gives "HOST" and
        // "HOST" stays "HOST".
        const auto machine = std::u16string_view(entry).substr(0, entry.find(u':'));
        (void)InitializeAlgoService(clsid.data(), machine, AlgoKeyPath(entry));
    }
}

// Stops at the first failure of ValidClients or LoadClients, and the group names and algorithmic
// clients are then left unread. Problems with single algorithmic entries never fail it.
HRESULT UserBook::Initialize() {
    quillion::GetLogger()->debug(u"UserBook::Initialize(Start...)");
    std::vector<std::u16string> entries;
    if (const HRESULT hr = ReadValidClients(entries); FAILED(hr)) {
        return hr;
    }
    if (FAILED(LoadClients(entries))) {
        return module_.Error(KOV_E_CONFIGURATION,
                             u"UserBook::Initialize(): Illegal <%s> format. Error: %s",
                             u"ValidClients", u"");
    }
    ReadGroups();
    LoadAlgoClients(entries);
    quillion::GetLogger()->debug(u"UserBook::Initialize(End)");
    return S_OK;
}

// CheckClientEntries turns every entry into a client before any slot is built, so a failure
// returns with slots_ untouched. The new array is assembled without the lock and installed in a
// single assignment.
HRESULT UserBook::LoadClients(std::span<const std::u16string> entries) {
    std::vector<ClientEntry> clients;
    std::u16string error;
    if (const HRESULT hr = CheckClientEntries(entries, clients, error); FAILED(hr)) {
        return module_.Error(hr, u"UserBook::Initialize(): %s", error);
    }
    auto fresh = std::make_shared<SlotArray>();
    for (auto& slot : *fresh) {
        slot = std::make_shared<UserInfo>();
    }
    // Each accepted client replaces the default UserInfo at its user id's index. Should two
    // clients map to the same index, the later one in the list stays.
    for (auto& client : clients) {
        (*fresh)[*SlotIndexOf(client.user_id)] =
            std::make_shared<UserInfo>(client.user_id, std::move(client.machine));
    }
    std::lock_guard lock(slots_mutex_);
    slots_ = std::move(fresh);
    return S_OK;
}

// The client goes into the first configured slot whose machine name matches exactly. A machine
// with no slot yields KOV_E_NOTFOUND, and nothing is created.
HRESULT UserBook::InitializeAlgoService(std::u16string_view clsid, std::u16string_view machine,
                                        std::u16string_view key_path) {
    quillion::GetLogger()->debug(u"UserBook::InitializeAlgoService(AlgoClient=%s)", machine);
    const auto slot = SlotOfMachine(machine);
    if (!slot) {
        return KOV_E_NOTFOUND;
    }
    return slot->CreateAlgoClient(clsid, key_path, options_.algo_broker);
}

HRESULT UserBook::Terminate() {
    quillion::GetLogger()->debug(u"UserBook::Terminate(Start...)");
    const auto slots = Slots(); // held for the loop
    for (const auto& slot : *slots) {
        // Only slots flagged algorithmic are visited, and a failed Terminate is reported while the
        // loop goes on to the remaining slots.
        if (!slot->algorithmic.load()) {
            continue;
        }
        // CreateAlgoClient sets the algorithmic flag before it creates anything. A slot whose
        // creation failed can therefore have the flag but no client, and it is skipped here.
        if (const auto client = slot->AlgoClient()) {
            if (FAILED(client->Terminate(0))) {
                module_.Error(KOV_E_FAILURE,
                              u"UserBook::Terminate(Error terminating Algorithimic client: %s)",
                              slot->Machine());
            }
        }
    }
    pool_.Stop();
    quillion::GetLogger()->debug(u"UserBook::Terminate(End)");
    return S_OK;
}

// Returns the slot only when the id maps to an index and LoadClients configured that slot. An
// unmapped id or a default slot gives null.
std::shared_ptr<UserInfo> UserBook::SlotOf(std::uint8_t user_id) const {
    const auto index = SlotIndexOf(user_id);
    if (!index) {
        return nullptr;
    }
    auto slot = (*Slots())[*index];
    return slot->Configured() ? slot : nullptr;
}

// An empty name returns at once. The scan skips unconfigured slots, so their empty machine name
// never matches, and the first match wins.
std::shared_ptr<UserInfo> UserBook::SlotOfMachine(std::u16string_view machine) const {
    if (machine.empty()) {
        return nullptr;
    }
    const auto slots = Slots(); // held for the loop
    for (const auto& slot : *slots) {
        if (slot->Configured() && slot->Machine() == machine) {
            return slot;
        }
    }
    return nullptr;
}

// An index outside the array gives the defaults, whose user id is kUnconfigured. Each field is
// read separately, so a slot that changes meanwhile can yield a mix of old and new values.
SlotSnapshot UserBook::Snapshot(std::size_t index) const {
    SlotSnapshot snapshot;
    if (index >= kSlotCount) {
        return snapshot;
    }
    const auto slots = Slots();
    const auto& slot = *(*slots)[index];
    snapshot.user_id = slot.UserId();
    snapshot.machine = slot.Machine();
    snapshot.account = slot.Account();
    snapshot.declared_user = slot.DeclaredUser();
    snapshot.broker_registered = slot.broker_registered.load();
    snapshot.admin_registered = slot.admin_registered.load();
    snapshot.broker_callback_error = slot.broker_callback_error.load();
    snapshot.admin_callback_error = slot.admin_callback_error.load();
    snapshot.active = slot.active.load();
    snapshot.algorithmic = slot.algorithmic.load();
    snapshot.logout_time = slot.logout_time.load();
    return snapshot;
}

} // namespace mvr4::server
