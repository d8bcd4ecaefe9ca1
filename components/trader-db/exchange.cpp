// The GET and PUT threads and the five statements they run.
#include "components/trader-db/db_trader.h"
#include "components/trader-db/field_cutter.h"
#include "components/trader-db/trader_class.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <algorithm>

namespace mvr::dbtrader {
namespace {

// The value the GET thread stores in state_ when its session cannot start.
constexpr LONG kError = 5;
// Bounds on the length of the widened text, in UTF-16 units, outside which a fetched row is
// skipped before any parsing. For example, a 4-unit row is reported and dropped.
constexpr std::size_t kMinText = 5, kMaxText = 32767;
// The connect bound used only when a session end has to reconnect. Every other connect uses
// connect_ unchanged.
constexpr std::chrono::milliseconds kSessionEndConnect{5000};
// A fetch that ran out of its time: a success, the fetch is taken again.
constexpr HRESULT kFetchTimedOut = S_FALSE;

// Reads the first column of the first row as a 32-bit status. An empty result or a short row
// throws DbError, so the caller's catch reports a failure instead of reading a status of 0.
std::int32_t Status(const std::vector<db::Row>& rows, std::size_t column = 0) {
    if (rows.empty() || rows.front().size() <= column)
        throw db::DbError("the statement returned no status");
    return db::DecodeInt32(rows.front()[column]);
}

// Decodes the column as a text array and, if that throws DbError, as a byte array. A failure of
// the second decode leaves this function and fails the fetch.
std::vector<std::string> Texts(const db::Value& value) {
    try {
        return db::DecodeTextArray(value);
    } catch (const db::DbError&) {
        return db::DecodeByteaArray(value);
    }
}

} // namespace

// Runs the statement in its own transaction. The call bound is the statement time-out for Begin,
// Commit and Rollback, so only Execute gets the fetch time-out under Bound::fetch.
// last_activity_ms_ moves only after a successful commit.
std::vector<db::Row> CDbTrader::Run(db::Client& client, const std::string& sql,
                                    std::span<const db::Param> params, Bound bound) {
    const std::chrono::milliseconds statement{settings_.statement_timeout_ms};
    client.SetCallTimeout(statement);
    client.Begin();
    try {
        client.SetCallTimeout(bound == Bound::fetch
                                  ? std::chrono::milliseconds(settings_.fetch_timeout_ms)
                                  : statement);
        auto rows = client.Execute(sql, params);
        client.SetCallTimeout(statement);
        client.Commit();
        last_activity_ms_ = NowMs();
        return rows;
    } catch (...) {
        client.SetCallTimeout(statement);
        client.Rollback();
        throw;
    }
}

// Passes the scheduler name and the side number (1 for GET, 2 for PUT). A nonzero status gives
// E_FAIL and an exception gives DISP_E_EXCEPTION. Both are reported here, and nothing is thrown.
HRESULT CDbTrader::SessionStart(Side side) {
    Trace(u"ORAInitialize", u"DbTrader::ORAInitialize Start ...");
    HRESULT result = S_OK;
    try {
        const db::Param params[] = {scheduler8_, static_cast<std::int32_t>(side)};
        if (Status(Run(ClientOf(side), statements_.initialize, params)) != 0) {
            result = E_FAIL;
            Report(result, u"ORAInitialize", u"Error return status from Oracle connection.",
                   u"MO_Listener");
        }
    } catch (const std::exception& e) {
        result = DISP_E_EXCEPTION;
        Report(result, u"ORAInitialize", text::Widen(e.what()));
    }
    Trace(u"ORAInitialize", u"DbTrader::ORAInitialize End ...");
    return result;
}

void CDbTrader::SessionEnd(Side side) {
    Trace(u"ORATerminate", u"DbTrader::ORATerminate Start ...");
    db::Client& client = ClientOf(side);
    {
        // The session end runs even while stopping: its own call bound limits it.
        const std::lock_guard lock(interrupt_mutex_);
        // The lock keeps this reset and an interrupt from Terminate from interleaving.
        client.ClearInterrupt();
    }
    try {
        // A statement that Terminate cut short takes its line with it; the session end
        // still has to reach the database, within the time the host gives a stop.
        if (!client.IsConnected()) {
            // A copy, so the 5000 ms connect bound applies to this reconnect only.
            db::ConnectParams again = connect_;
            again.connect_timeout = kSessionEndConnect;
            client.Connect(again);
        }
        const db::Param params[] = {scheduler8_, static_cast<std::int32_t>(side)};
        if (Status(Run(client, statements_.terminate, params)) != 0)
            Report(DISP_E_EXCEPTION, u"ORATerminate", u"Error return status from Oracle.");
    } catch (const std::exception& e) {
        Report(DISP_E_EXCEPTION, u"ORATerminate", text::Widen(e.what()));
    }
    // Disconnects whether the terminate statement succeeded, returned a bad status or threw.
    client.Disconnect();
    Trace(u"ORATerminate", u"DbTrader::ORATerminate End ...");
}

void CDbTrader::GetThread() {
    if (const HRESULT hr = SessionStart(kGet); FAILED(hr)) {
        // Terminate cut the session start short (its transaction rolled back): no failure.
        if (stop_->IsSet())
            return;
        // Only this start failure marks state_ as failed. The PUT thread's start failure leaves
        // state_ as it is.
        state_ = kError;
        Report(DISP_E_EXCEPTION, u"DBGetThread", u"Cannot connect to DB.");
        Fail(hr, u"DbTrader Cannot connect to DB.");
        return;
    }
    // Until the host routes this trader's messages, a fetched row could reach no one.
    sync::Waitable* until_routed[] = {stop_.get(), host_ready_.get()};
    // Either stop_ or host_ready_ ends the wait, and a time-out only repeats it. The loop below
    // checks stop_ itself.
    while (sync::WaitForMultiple(until_routed, Pause_ms()) == WAIT_TIMEOUT) {
    }
    while (!stop_->IsSet()) {
        Trace(u"DBGetThread", u"DbTrader::DBGetThread(WAIT_TIMEOUT)");
        bool had_rows = false;
        HRESULT hr = FetchMessages(had_rows);
        // Resume starts a new session only if the connection was lost. Otherwise it gives S_OK,
        // and because had_rows stays false the loop pauses and fetches again.
        if (hr == kFetchTimedOut)
            hr = Resume(kGet);
        if (FAILED(hr)) {
            if (stop_->IsSet())
                break; // the fetch was cancelled by Terminate
            // A failure seen while stop_ is clear ends the thread after one report and a
            // best-effort session end. After a stop, the session end below runs instead.
            Fail(hr, u"DbTrader cannot get messages from MO");
            SessionEnd(kGet);
            return;
        }
        // An empty fetch pauses the loop, so a fetch that returns at once never spins.
        if (!had_rows)
            stop_->Wait(Pause_ms());
    }
    SessionEnd(kGet);
}

// After a statement that ran out of time the line may have been dropped with it (its cancel
// did not land): the connection and its session are made again.
HRESULT CDbTrader::Resume(Side side) {
    // A connected client gives S_OK with no new session start. After a fresh connect, the session
    // start's result is returned.
    db::Client& client = ClientOf(side);
    if (client.IsConnected())
        return S_OK;
    try {
        client.Connect(connect_);
    } catch (const std::exception& e) {
        Report(DISP_E_EXCEPTION, u"ORAGetMessages", text::Widen(e.what()));
        return DISP_E_EXCEPTION;
    }
    return SessionStart(side);
}

// Column 0 of the first row carries the count and column 1 the texts, which are read only when the
// count is 1 or more. had_rows is set only when at least one text will be delivered.
HRESULT CDbTrader::FetchMessages(bool& had_rows) {
    Trace(u"ORAGetMessages", u"DbTrader::ORAGetMessages Start ...");
    std::vector<std::string> texts;
    std::int32_t count = 0;
    try {
        const db::Param params[] = {scheduler8_};
        const auto rows = Run(*get_client_, statements_.get_message, params, Bound::fetch);
        count = Status(rows);
        if (count >= 1) {
            if (rows.front().size() < 2)
                throw db::DbError("the fetch returned a count without texts");
            texts = Texts(rows.front()[1]);
        }
    } catch (const db::DbTimeout&) {
        // A fetch may wait in the database for messages; one that waited too long is taken
        // again, and the thread goes on.
        Report(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"ORAGetMessages",
               text::FormatW(u"The fetch did not end within %u ms (FetchTimeout); it is taken "
                             u"again.",
                             static_cast<unsigned>(settings_.fetch_timeout_ms)),
               u"DbTrader", WARNING_SEVERITY);
        return kFetchTimedOut;
    } catch (const std::exception& e) {
        Report(DISP_E_EXCEPTION, u"ORAGetMessages", text::Widen(e.what()));
        return DISP_E_EXCEPTION;
    }
    // The count is trusted only as far as the rows actually returned.
    const std::size_t n =
        std::min({static_cast<std::size_t>(std::max(count, 0)), texts.size(), kMaxFetchRows});
    if (n == 0) {
        Trace(u"ORAGetMessages", u"DbTrader::ORAGetMessages End ...");
        return S_OK;
    }
    had_rows = true;
    Trace(u"ORAGetMessages",
          text::FormatW(u"DbTrader::ORAGetMessages got from Oracle <%d> messages.",
                        static_cast<int>(n)));
    // A stop ends delivery between rows with S_OK. The first refused hand-over returns its code,
    // and the later rows are not delivered.
    for (std::size_t i = 0; i < n && !stop_->IsSet(); ++i)
        if (const HRESULT hr = DeliverRow(texts[i]); FAILED(hr))
            return hr;
    Trace(u"ORAGetMessages", u"DbTrader::ORAGetMessages End ...");
    return S_OK;
}

// A row that does not make a message is reported and skipped; only a refused hand-over
// fails the thread.
HRESULT CDbTrader::DeliverRow(const std::string& row) {
    const std::u16string text = text::Widen(row);
    Trace(u"ORAGetMessages", text::FormatW(u"DbTrader::ORAGetMessages process message: %s", text));
    // Reports a row that cannot become a message and returns S_OK, so the fetch goes on with the
    // next row.
    auto skip = [&](HRESULT hr, std::u16string why) {
        Report(hr, u"ParseOraMessage", why);
        Report(hr, u"ORAGetMessages", u"Error parsing ORA message.");
        return S_OK;
    };
    if (text.size() < kMinText || text.size() > kMaxText)
        return skip(E_INVALIDARG, text::FormatW(u"Invalid message. Message is :%s", text));
    const CutResult cut = CutFields(text);
    if (!cut.complete)
        return skip(E_INVALIDARG, text::FormatW(u"Error trying to parse FIX Message: %s", text));
    MessageType type{};
    // The type is taken from the whole text by the codec, not from the cut fields.
    if (const HRESULT hr = codec_->GetMessageType(Bstr(text).Get(), &type); FAILED(hr))
        return skip(hr, u"IProtocol::GetMessageType error.");
    ComPtr<ISMessage> message;
    if (const HRESULT hr = CoCreateInstance(settings_.message_class, nullptr, CLSCTX_ALL,
                                            ISMessage::iid, message.PutVoid());
        FAILED(hr))
        return skip(hr, u"ISMessage::CoCreateInstance error.");
    if (const HRESULT hr =
            message->Initialize(config_.Get(), Bstr(scheduler_).Get(), type, NEUTRAL_SIDE,
                                Bstr(u"").Get(), 32, Bstr(kDbTraderClsidText).Get());
        FAILED(hr))
        return skip(hr, u"ISMessage::Initialize error.");
    for (const auto& field : cut.fields) {
        Variant value(field.value);
        if (const HRESULT hr = message->SetField(nullptr, static_cast<FieldID>(field.tag),
                                                 STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                                                 static_cast<LONG>(field.value.size()), &value);
            FAILED(hr)) {
            // The message has not been handed over yet, so it is ended here. The ComPtr still
            // releases its reference.
            message->Terminate();
            return skip(hr, text::FormatW(u"ISMessage::SetField(%s) error.", field.value));
        }
    }
    // Ownership passes with the call, refused or not: the host ends what it cannot route,
    // so ending it here as well would end it twice.
    ISMessage* raw = message.Detach();
    if (const HRESULT hr = hook_->NewMessages(1, &raw); FAILED(hr)) {
        Report(hr, u"ORAGetMessages", u"IListenerHook::NewMessage error");
        return hr;
    }
    return S_OK;
}

// Each wake-up either takes one queued entry or times out after Pause_ms(). Both paths then run
// the keep-alive statement, so a keep-alive follows every store as well as every idle pause.
void CDbTrader::PutThread() {
    if (const HRESULT hr = SessionStart(kPut); FAILED(hr)) {
        if (stop_->IsSet())
            return;
        Report(DISP_E_EXCEPTION, u"DBPutThread", u"Cannot connect to DB.");
        Fail(hr, u"DbTrader cannot connect to DB");
        return;
    }
    for (;;) {
        sync::Waitable* objects[] = {stop_.get(), semaphore_.get()};
        const DWORD wait = sync::WaitForMultiple(objects, Pause_ms());
        // stop_ is checked even when the semaphore won the wait, so a pending entry never delays a
        // stop.
        if (wait == WAIT_OBJECT_0 || stop_->IsSet())
            break;
        if (wait == WAIT_OBJECT_0 + 1) {
            std::optional<StoreEntry> entry;
            {
                // The lock covers only the pop, not the database call.
                const std::lock_guard lock(queue_mutex_);
                if (!queue_.empty()) {
                    entry = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            if (entry)
                if (const HRESULT hr = Store(&*entry); FAILED(hr)) {
                    if (stop_->IsSet())
                        break;
                    Fail(hr, u"DbTrader error processing message in PUT thread.");
                    SessionEnd(kPut);
                    return;
                }
        } else if (wait != WAIT_TIMEOUT) {
            // Any other wait result goes back to waiting without a keep-alive.
            continue;
        }
        Trace(u"DBPutThread", u"DbTrader::DBPutThread keep alive");
        if (const HRESULT hr = Store(nullptr); FAILED(hr)) {
            if (stop_->IsSet())
                break;
            Fail(hr, u"DbTrader error processing keep_alive message in PUT thread.");
            SessionEnd(kPut);
            return;
        }
    }
    SessionEnd(kPut);
}

// A null entry runs the keep-alive statement with two empty arrays. An entry runs the put
// statement with its ids and values. A nonzero status gives E_FAIL and an exception gives
// DISP_E_EXCEPTION, both reported here.
HRESULT CDbTrader::Store(const StoreEntry* entry) {
    Trace(u"ORANewMessage", text::FormatW(u"DbTrader::ORANewMessage(keep_alive=%s) Start ...",
                                          entry ? u"false" : u"true"));
    try {
        const db::Param params[] = {
            scheduler8_, db::Int32Array{entry ? entry->ids : std::vector<std::int32_t>{}},
            db::TextArray{entry ? entry->values : std::vector<std::string>{}}};
        const auto rows =
            Run(*put_client_, entry ? statements_.put_message : statements_.keep_alive, params);
        if (Status(rows) != 0) {
            Report(E_FAIL, u"ORANewMessage", u"Database illegal return status.");
            return E_FAIL;
        }
    } catch (const std::exception& e) {
        Report(DISP_E_EXCEPTION, u"ORANewMessage", text::Widen(e.what()));
        return DISP_E_EXCEPTION;
    }
    if (entry)
        Trace(u"ORANewMessage",
              text::FormatW(u"DbTrader::ORANewMessage(Message delivered to Oracle: 35=%s, 34=%s) ",
                            text::Widen(entry->msg_type), text::Widen(entry->seq_num)));
    Trace(u"ORANewMessage", u"DbTrader::ORANewMessage End ...");
    return S_OK;
}

} // namespace mvr::dbtrader
