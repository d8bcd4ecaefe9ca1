/*
 * Stands in for the gateway's service while tests watch what it is asked to do. RecordingService
 * owns the service registry key, and each Start builds a RecordingBook of client slots from
 * ValidClients plus a connection table sharing that book. The table is a RecordingTable unless a
 * TableMaker is given. Many calls append a line to the Recorder, which also writes it to a file
 * that tests read. Behaviour follows service-key values such as ScriptedRegisterRefused,
 * ScriptedCallbackFailed, ScriptedExchangeDown, ExchangeReplies and ScriptedReplay, and also fixed
 * query days and text prefixes. Order replies and replayed messages reach registered brokers
 * through RecordingBook::Deliver.
 */
#include "tests/gateway/service/broker/recording_service.h"
#include "tests/peers/exchange/order_replies.h"
#include "tests/peers/exchange/status_texts.h"
#include "tests/support/fix_text.h"

#include "gateway/service/broker/caller_identity.h"
#include "gateway/service/clients/query_turns.h"
#include "interfaces/gateway_errors.h"
#include "platform/text/convert.h"

#include <fstream>
#include <span>

namespace mvr4::server::test {
namespace {

std::string Utf8(std::u16string_view text) {
    return mvr::text::ToUtf8(text);
}

// Gives an empty string when the query fails or returns nothing; the returned count includes the
// terminating null, which is dropped.
std::u16string ReadString(HKEY key, const char16_t* name) {
    std::vector<char16_t> buffer(4096);
    ULONG chars = static_cast<ULONG>(buffer.size());
    if (mvr::registry::QueryStringValue(key, name, buffer.data(), &chars) != ERROR_SUCCESS ||
        chars == 0)
        return {};
    return std::u16string(buffer.data(), chars - 1);
}

// Builds a zero-based, one-dimensional SAFEARRAY of `vt`, copying each element in. The values are
// taken by value so braced lists can be passed; the array goes to the caller through an out
// parameter.
template <class T> SAFEARRAY* Vector(VARTYPE vt, std::vector<T> values) {
    SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
        SafeArrayPutElement(sa, &i, &values[static_cast<std::size_t>(i)]);
    return sa;
}

// A FIX 4.4 execution report from the gateway's CompID to the trader tests' client, with
// `name` as its Text.
std::u16string FixReport(std::string_view name) {
    // Fields are written with '|' between them and the result is passed through mvr::test::Fix.
    return mvr::text::FromUtf8(mvr::test::Fix(
        "35=8|49=GATEWAY|56=CLIENT1|34=1|52=20260101-00:00:00.000|58=" + std::string(name) + "|"));
}

// SafeArrayPutElement copies a BSTR, so each temporary Bstr can be freed once it has been put.
SAFEARRAY* Texts(std::span<const std::u16string> texts) {
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    LONG i = 0;
    for (const auto& text : texts) {
        const mvr::Bstr b(std::u16string_view{text});
        SafeArrayPutElement(sa, &i, b.Get());
        ++i;
    }
    return sa;
}
// Lets callers pass a braced list of texts directly.
SAFEARRAY* Texts(std::initializer_list<std::u16string> texts) {
    return Texts(std::span<const std::u16string>(texts.begin(), texts.size()));
}

// What the gateway's own queries of a day answer when the server is busy with other queries
// (20000202) and when the end of its run ended them (20000303); none for any other day.
HRESULT QueryFailureOf(BSTR date) {
    // Callers only act on a FAILED result; S_OK means the query goes ahead.
    const auto day = mvr::BstrView(date);
    if (day == u"20000202")
        return QueryTurns::kBusy;
    if (day == u"20000303")
        return QueryTurns::kEnded;
    return S_OK;
}
} // namespace

void Recorder::Add(const std::string& line) {
    // The mutex keeps lines_ and the file in one order when calls come from several threads.
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    // The file is opened, appended and closed for each line, so a reader in the test process sees
    // each complete line at once.
    if (!file_.empty())
        std::ofstream(file_, std::ios::app) << line << '\n';
}

std::vector<std::string> Recorder::Lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return lines_;
}

RecordingBook::RecordingBook(HKEY key, bool loaded, Recorder& recorder)
    : key_(key), recorder_(recorder) {
    // With BackupServerMode 2 no slot is filled, so no machine is valid and every registration
    // gets KOV_E_NOTFOUND.
    if (!loaded)
        return;
    const std::u16string list = ReadString(key, u"ValidClients");
    std::size_t start = 0;
    // At the last entry find gives npos, which min turns into list.size(). The <= therefore
    // handles that entry, and the loop ends when start reaches size + 1. An empty list yields one
    // empty entry, which is skipped.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(u';', start), list.size());
        const std::u16string_view entry = std::u16string_view(list).substr(start, end - start);
        // The entry must be at least one name character, ':' and a slot character; e.g. "host:1"
        // puts "host" in slot 1 with id '1'.
        if (entry.size() > 2 && entry[entry.size() - 2] == u':') {
            const auto id = static_cast<std::uint8_t>(entry.back());
            // Slot characters outside '0' up to kClientSlots - 1 are ignored.
            if (id >= '0' && id - '0' < static_cast<int>(kClientSlots)) {
                // The id kept is the character itself, not its numeric value.
                slots_[id - '0'].machine = entry.substr(0, entry.size() - 2);
                slots_[id - '0'].id = id;
            }
        }
        start = end + 1;
    }
    admin_group_ = ReadString(key, u"AdminGroup");
    broker_group_ = ReadString(key, u"BrokerGroup");
}

bool RecordingBook::InGroup(const CallerIdentity& identity, const std::u16string& group) const {
    // Only an exact match with one of the caller's group names counts.
    for (const auto& name : identity.GroupNames())
        if (name == group)
            return true;
    return false;
}

bool RecordingBook::IsUserInBrokerGroup(const CallerIdentity& identity) {
    return InGroup(identity, broker_group_);
}

bool RecordingBook::IsUserInAdminGroup(const CallerIdentity& identity) {
    return InGroup(identity, admin_group_);
}

bool RecordingBook::IsValidClientMachine(std::u16string_view machine) {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_)
        if (!slot.machine.empty() && slot.machine == machine)
            return true;
    return false;
}

RecordingBook::Entry* RecordingBook::Find(std::uint8_t user_id) {
    // A user id is a slot character, e.g. '3' gives slot 3; the slot must also have been filled
    // from ValidClients.
    const int index = user_id - '0';
    if (index < 0 || index >= static_cast<int>(kClientSlots) || slots_[index].id == kNoUserId)
        return nullptr;
    return &slots_[index];
}

HRESULT RecordingBook::Register(const CallerIdentity* identity, std::u16string_view machine,
                                bool admin, IReport* report, IMonitor* monitor,
                                std::uint8_t& user_id) {
    std::lock_guard lock(mutex_);
    if (Scripted(u"ScriptedRegisterRefused")) {
        recorder_.Add("refuse register " + Utf8(machine));
        return KOV_E_ILLEGAL_STATE;
    }
    // The first slot for the machine serves both roles, with separate flags and callbacks for
    // broker and admin. An unknown machine gets KOV_E_NOTFOUND.
    for (auto& slot : slots_) {
        if (slot.machine != machine || slot.machine.empty())
            continue;
        user_id = slot.id;
        slot.active = true;
        if (admin) {
            slot.monitor = mvr::ComPtr<IMonitor>(monitor);
            slot.admin = true;
            // A registration without a callback is marked as failing, so IsConnectionOK then
            // reports KOV_E_CALLBACK_ERROR for it.
            slot.admin_error = !monitor;
        } else {
            slot.report = mvr::ComPtr<IReport>(report);
            slot.broker = true;
            slot.broker_error = !report;
        }
        // Recorded as e.g. "register broker host 1 account[domain] Real User[REALDOM]"; a call
        // without an identity is recorded with "AlgoBroker".
        recorder_.Add("register " + std::string(admin ? "admin " : "broker ") + Utf8(machine) +
                      " " + static_cast<char>(slot.id) + " " +
                      (identity
                           ? Utf8(identity->AccountName()) + "[" + Utf8(identity->AccountDomain()) +
                                 "] " + Utf8(identity->RealUser()) + "[" +
                                 Utf8(identity->RealDomain()) + "]"
                           : std::string("AlgoBroker")));
        return S_OK;
    }
    return KOV_E_NOTFOUND;
}

HRESULT RecordingBook::Unregister(std::uint8_t user_id, bool admin) {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so unknown ids still appear in the log; unknown or inactive
    // slots then return S_OK.
    recorder_.Add(std::string("unregister ") + (admin ? "admin " : "broker ") +
                  static_cast<char>(user_id));
    Entry* slot = Find(user_id);
    if (!slot || !slot->active)
        return S_OK;
    if (admin) {
        slot->admin = false;
        slot->admin_error = true;
        slot->monitor.Reset();
    } else {
        slot->broker = false;
        slot->broker_error = true;
        slot->report.Reset();
    }
    // The slot stays active while its other role is still registered.
    slot->active = slot->admin || slot->broker;
    return S_OK;
}

DWORD RecordingBook::ScriptedValue(const char16_t* name) const {
    DWORD value = 0;
    // An absent value reads as 0.
    return mvr::registry::QueryDWORDValue(key_, name, value) == ERROR_SUCCESS ? value : 0;
}

HRESULT RecordingBook::IsUserRegistered(std::uint8_t user_id, bool admin) {
    std::lock_guard lock(mutex_);
    const Entry* slot = Find(user_id);
    if (!slot)
        return KOV_E_NOTFOUND;
    if (!slot->active)
        return KOV_E_NOTACTIVE;
    // A missing admin role gives KOV_E_NOTFOUND, while a missing broker role gives
    // KOV_E_CALLBACK_ERROR.
    if (admin)
        return slot->admin ? S_OK : KOV_E_NOTFOUND;
    return slot->broker ? S_OK : KOV_E_CALLBACK_ERROR;
}

HRESULT RecordingBook::IsConnectionOK(std::uint8_t user_id, bool admin) {
    std::lock_guard lock(mutex_);
    Entry* slot = Find(user_id);
    if (!slot)
        return KOV_E_NOTFOUND;
    if (!slot->active)
        return KOV_E_NOTACTIVE;
    // As when the last callback to the client failed; a registration after it succeeds.
    if (!Scripted(u"ScriptedCallbackFailed")) {
        // scripted_failure latches, so the error flags are set only once for each stretch of the
        // script being on. With the script on, the first check fails with KOV_E_CALLBACK_ERROR. If
        // the client then registers again with a callback, its flag is cleared, the latch blocks a
        // second setting and the check returns S_OK.
        slot->scripted_failure = false;
    } else if (!slot->scripted_failure) {
        slot->scripted_failure = true;
        slot->broker_error = slot->admin_error = true;
    }
    if (admin) {
        if (!slot->admin)
            return KOV_E_NOTFOUND;
        if (slot->admin_error)
            return KOV_E_CALLBACK_ERROR;
        return slot->monitor ? S_OK : KOV_E_ERR_INTRF_POINTER;
    }
    if (slot->broker_error)
        return KOV_E_CALLBACK_ERROR;
    return slot->report ? S_OK : KOV_E_ERR_INTRF_POINTER;
}

HRESULT RecordingBook::BroadcastKOVMessage(std::u16string_view text) {
    recorder_.Add("broadcast [" + Utf8(text) + "]");
    // Recorded even when no broker gets the message.
    std::vector<mvr::ComPtr<IReport>> reports;
    {
        std::lock_guard lock(mutex_);
        // Only active brokers with a callback and no error flag are sent the message.
        for (const auto& slot : slots_)
            if (slot.active && slot.broker && !slot.broker_error && slot.report)
                reports.push_back(slot.report);
    }
    const mvr::Bstr b(text);
    // Callbacks are made after the lock is released, so a slow or re-entering client call never
    // holds mutex_.
    for (const auto& report : reports)
        report->NewKOVMessage(b.Get());
    return S_OK;
}

// `index` must be below kClientSlots.
ClientSlot RecordingBook::Snapshot(std::size_t index) {
    std::lock_guard lock(mutex_);
    return ClientSlot{slots_[index].machine, slots_[index].id};
}

// The callback is taken under the lock and called outside it. It is skipped when the slot is
// unknown, has its broker error set or has no callback. The created and transmitted times are
// fixed at 1 and 2.
void RecordingBook::Deliver(std::uint8_t user_id, std::uint8_t connection, std::u16string_view text,
                            ULONG reference) {
    mvr::ComPtr<IReport> report;
    {
        std::lock_guard lock(mutex_);
        if (Entry* slot = Find(user_id); slot && !slot->broker_error)
            report = slot->report;
    }
    if (report) {
        const mvr::Bstr b(text);
        report->NewCTCIMessage(connection, b.Get(), reference, 1, 2);
    }
}

HRESULT RecordingBook::NotifyBrokersCTCI(std::uint8_t user_id, std::uint8_t connection_id,
                                         std::u16string_view text, std::uint32_t reference,
                                         std::uint64_t, std::uint64_t) {
    // Recorded as "reply <user id character> <text>"; both timestamps are ignored.
    recorder_.Add("reply " + std::string(1, static_cast<char>(user_id)) + " " + Utf8(text));
    Deliver(user_id, connection_id, text, reference);
    return S_OK;
}

namespace {

HRESULT Route(long connection) {
    // Only connections 0 and 2 exist in this table.
    if (connection == 0 || connection == 2)
        return S_OK;
    return KOV_E_BAD_ARGUMENT;
}

} // namespace

HRESULT RecordingTable::Connect(long connection, long timeout_ms, std::u16string*) {
    recorder_.Add("connect " + std::to_string(connection) + " " + std::to_string(timeout_ms));
    return Route(connection);
}

HRESULT RecordingTable::Disconnect(long connection, bool force) {
    recorder_.Add("disconnect " + std::to_string(connection) + (force ? " force" : " soft"));
    return Route(connection);
}

HRESULT RecordingTable::IsConnectionOK(long connection) {
    // Ids above 3 are rejected before the script is consulted. With ScriptedExchangeDown set,
    // every other id reports S_FALSE and is recorded as "down <id>".
    if (connection > 3)
        return KOV_E_BAD_ARGUMENT;
    if (book_->Scripted(u"ScriptedExchangeDown")) {
        recorder_.Add("down " + std::to_string(connection));
        return S_FALSE;
    }
    return connection == 0 || connection == 2 ? S_OK : S_FALSE;
}

HRESULT RecordingTable::MonitorLevel(long connection, std::uint32_t level) {
    recorder_.Add("monitor " + std::to_string(connection) + " " + std::to_string(level));
    // Any id up to 3 accepts a level, including ids that Route rejects.
    return connection > 3 ? KOV_E_BAD_ARGUMENT : S_OK;
}

HRESULT RecordingTable::SendCTCIMessage(long connection, std::uint8_t user_id, std::u16string& text,
                                        std::uint64_t created, std::uint32_t& message_id,
                                        std::uint32_t& sequence, std::uint64_t& transmitted) {
    // Recorded before routing, so sends to rejected ids still appear in the log.
    recorder_.Add("send " + std::to_string(connection) + " " + static_cast<char>(user_id) + " " +
                  Utf8(text));
    if (Route(connection) != S_OK)
        return KOV_E_BAD_ARGUMENT;
    {
        std::lock_guard lock(mutex_);
        // The id is taken before the FAIL check, so a failed send still uses up an id.
        message_id = next_id_++;
    }
    // A text starting with "FAIL" gives KOV_E_SEND_TIMEOUT, and no reply is delivered.
    if (text.starts_with(u"FAIL"))
        return KOV_E_SEND_TIMEOUT;
    // E.g. message id 5 gives sequence 1005, and transmitted is always created + 1.
    sequence = message_id + 1000;
    transmitted = created + 1;
    // The exchange answers each order with a reply for its broker: with ExchangeReplies set,
    // the fake exchange's own report of the order; otherwise its text under a TB code.
    std::u16string reply = u"TB" + text.substr(std::min<std::size_t>(2, text.size()));
    if (book_->Scripted(u"ExchangeReplies")) {
        const std::string report = mvr::peers::OrderReply(
            Utf8(text), mvr::peers::ReplyStamp{message_id, mvr::peers::ReportTimestamp()});
        // Each byte of the report is widened to one char16_t.
        reply.assign(report.begin(), report.end());
    }
    // The reply goes back through the book as if the exchange had answered on this connection,
    // tagged with the message id.
    book_->Deliver(user_id, static_cast<std::uint8_t>(connection), reply, message_id);
    return S_OK;
}

RecordingService::RecordingService(Recorder& recorder, TableMaker make_table)
    : recorder_(recorder), make_table_(std::move(make_table)) {
    // The key is created if missing, so the Start that follows can read BackupServerMode from it.
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                    nullptr);
    module_.Initialize();
    Start();
}

RecordingService::~RecordingService() {
    if (key_)
        RegCloseKey(key_);
}

void RecordingService::Start() {
    DWORD mode = 0;
    if (mvr::registry::QueryDWORDValue(key_, u"BackupServerMode", mode) != ERROR_SUCCESS)
        mode = 0;
    // The new book and table are built outside the lock and swapped in under it. weak_ptrs handed
    // out before a restart expire once nothing else holds the old objects.
    auto book = std::make_shared<RecordingBook>(key_, mode != 2, recorder_);
    std::shared_ptr<IConnectionTableView> table =
        make_table_ ? make_table_(*this, book) : std::make_shared<RecordingTable>(book, recorder_);
    std::lock_guard lock(mutex_);
    mode_ = mode;
    book_ = std::move(book);
    table_ = std::move(table);
}

std::weak_ptr<IUserBookView> RecordingService::GetUserBook() {
    std::lock_guard lock(mutex_);
    return book_;
}

std::weak_ptr<IConnectionTableView> RecordingService::GetConnectivity() {
    std::lock_guard lock(mutex_);
    return table_;
}

DWORD RecordingService::BackupServerMode() {
    std::lock_guard lock(mutex_);
    return mode_;
}

void RecordingService::Restart(bool restart) {
    // Only a restart rebuilds the book and table; a stop is just recorded.
    recorder_.Add(restart ? "restart" : "stop");
    if (restart)
        Start();
}

bool RecordingService::IsValidLogDate(std::u16string_view date) {
    // Exactly eight digits, starting with "20", with a month of 1–12; the day is checked only
    // against 1–31, whatever the month.
    if (date.size() != 8)
        return false;
    for (const char16_t c : date)
        if (c < u'0' || c > u'9')
            return false;
    const int month = (date[4] - u'0') * 10 + (date[5] - u'0');
    const int day = (date[6] - u'0') * 10 + (date[7] - u'0');
    return date.starts_with(u"20") && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

HRESULT RecordingService::LogGetMessages(std::uint8_t connection, std::uint8_t user_id,
                                         ULONG message_id, LONG count, SAFEARRAY** texts,
                                         SAFEARRAY** message_ids, SAFEARRAY** created,
                                         SAFEARRAY** transmitted) {
    // Recorded as "lost <connection> <user id character> <message id> <count>".
    recorder_.Add("lost " + std::to_string(connection) + " " + static_cast<char>(user_id) + " " +
                  std::to_string(message_id) + " " + std::to_string(count));
    std::shared_ptr<RecordingBook> book;
    {
        std::lock_guard lock(mutex_);
        // The book is copied under the lock so a concurrent restart cannot swap it out during the
        // call.
        book = book_;
    }
    // ScriptedReplay: bit 0, a small log as the gateway keeps one: a query after its last id
    // stores three messages and calls back two of them while it is answered, one that its
    // answer carries too and one stored after it read the log, which the next query brings;
    // bit 1, the texts are FIX execution reports named by their Text (for a trader whose codec
    // reads FIX) instead of short test texts.
    const DWORD script = book ? book->ScriptedValue(u"ScriptedReplay") : 0;
    const auto text = [fix = (script & 2) != 0](std::string_view name) {
        return fix ? FixReport(name) : u"TB" + mvr::text::FromUtf8(name);
    };
    if (script & 1) {
        std::vector<std::u16string> answer;
        std::vector<ULONG> ids;
        // Takes logged ids after message_id in order, up to `count`; a count of zero or less means
        // no limit.
        const auto read = [&] {
            std::lock_guard lock(mutex_);
            for (auto it = replay_log_.upper_bound(message_id);
                 it != replay_log_.end() && (count <= 0 || ids.size() < static_cast<ULONG>(count));
                 ++it) {
                ids.push_back(it->first);
                answer.push_back(it->second);
            }
        };
        const auto store = [&](ULONG id, std::u16string stored) {
            std::lock_guard lock(mutex_);
            replay_log_[id] = std::move(stored);
        };
        read();
        // Only an empty answer starts the scripted sequence. With message_id 10, the answer
        // carries 11 ("lost") and 12 ("both"), and the callbacks bring 12 and 13 ("live"). A later
        // query after 12 then returns 13 from the log without adding anything.
        if (ids.empty()) {
            store(message_id + 1, text("lost"));
            store(message_id + 2, text("both"));
            book->Deliver(user_id, connection, text("both"), message_id + 2);
            read();
            store(message_id + 3, text("live"));
            book->Deliver(user_id, connection, text("live"), message_id + 3);
        }
        *texts = Texts(answer);
        *message_ids = Vector<ULONG>(VT_UI4, ids);
        *created = Vector<ULONGLONG>(VT_UI8, std::vector<ULONGLONG>(ids.size(), 1));
        *transmitted = Vector<ULONGLONG>(VT_UI8, std::vector<ULONGLONG>(ids.size(), 2));
        return S_OK;
    }
    // Status texts get consecutive ids from message_id + 1, and all their times are 1.
    if (book && book->Scripted(u"ExchangeReplies")) {
        // What the exchange announced before the client registered: its venue and
        // instrument, which a trader's order checks need.
        std::vector<std::u16string> statuses;
        std::vector<ULONG> ids;
        std::vector<ULONGLONG> times;
        for (const std::string& status :
             mvr::peers::VenueStatusTexts("ABCD", {"ALPHA"}, mvr::peers::ReportTimestamp())) {
            statuses.emplace_back(status.begin(), status.end());
            ids.push_back(message_id + 1 + static_cast<ULONG>(ids.size()));
            times.push_back(1);
        }
        *texts = Texts(statuses);
        *message_ids = Vector<ULONG>(VT_UI4, ids);
        *created = Vector<ULONGLONG>(VT_UI8, times);
        *transmitted = Vector<ULONGLONG>(VT_UI8, times);
        return S_OK;
    }
    *texts = Texts({text("lost")});
    *message_ids = Vector<ULONG>(VT_UI4, {message_id + 1});
    *created = Vector<ULONGLONG>(VT_UI8, {1});
    *transmitted = Vector<ULONGLONG>(VT_UI8, {2});
    return S_OK;
}

HRESULT RecordingService::LogGetMessages(BSTR date, std::uint8_t user_id, SAFEARRAY** texts,
                                         SAFEARRAY** connections, SAFEARRAY** message_ids,
                                         SAFEARRAY** created, SAFEARRAY** transmitted,
                                         SAFEARRAY** user_ids) {
    recorder_.Add("daylog [" + Utf8(mvr::BstrView(date)) + "] " + static_cast<char>(user_id));
    // The busy and ended days fail here before any array is written.
    if (const HRESULT hr = QueryFailureOf(date); FAILED(hr))
        return hr;
    *texts = Texts({u"MBday"});
    *connections = Vector<SHORT>(VT_I2, {0});
    *message_ids = Vector<ULONG>(VT_UI4, {0x80000001u});
    *created = Vector<ULONGLONG>(VT_UI8, {1});
    *transmitted = Vector<ULONGLONG>(VT_UI8, {2});
    *user_ids = Vector<SHORT>(VT_I2, {static_cast<SHORT>(user_id)});
    return S_OK;
}

HRESULT RecordingService::LogSendMessages(std::uint8_t connection, std::uint8_t user_id,
                                          ULONG message_id) {
    // Resends are only recorded; nothing is delivered.
    recorder_.Add("resend " + std::to_string(connection) + " " + static_cast<char>(user_id) + " " +
                  std::to_string(message_id));
    return S_OK;
}

HRESULT RecordingService::CheckMessageDate(BSTR date, ULONG* connections, ULONG* incoming,
                                           ULONG* outgoing, ULONG* users) {
    recorder_.Add("totals [" + Utf8(mvr::BstrView(date)) + "]");
    // The busy and ended days fail before the totals are written.
    if (const HRESULT hr = QueryFailureOf(date); FAILED(hr))
        return hr;
    *connections = 1;
    *incoming = 3;
    *outgoing = 2;
    *users = 2;
    // A day without a log file.
    return mvr::BstrView(date) == u"20000101" ? E_INVALIDARG : S_OK;
}

} // namespace mvr4::server::test
