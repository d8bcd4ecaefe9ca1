/*
 * Answers the clients' data-log queries: per-day totals, an administrator's listing of a day, a
 * broker's listing of one connection after a message id, and a broker's re-delivery of today's
 * records through its notification queue. Each query first takes a turn from QueryTurns, walks the
 * log through WalkFrom with a selection test, and reserves room in the remote answer for each
 * selected record. Only then does it allocate the arrays and re-read each selected record by
 * offset to fill them. End() ends the turns, so running queries stop at their next step and report
 * the end instead of a partial answer. Broker queries share a ReferenceIndex over today's log,
 * extended while the query holds its turn, to skip records at or below the asked id.
 */
#include "gateway/service/clients/log_queries.h"

#include "gateway/service/clients/log_date.h"
#include "gateway/service/clients/user_book.h"
#include "interfaces/gateway_errors.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"
#include "quillion/log/factory.h"
#include "quillion/store/message_kinds.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

namespace mvr4::server {
namespace {

using version_2_0::Message;

// Set in an administrator answer's message id for request kinds: a request with reference 5 is
// returned as 0x80000005, which reads as negative when taken as a LONG.
constexpr std::uint32_t kSentBit = 0x80000000U;
// Marks "no position" for the readers, the index and the recovery; passed as the end, it bounds
// the walk of a closed day file only by this value.
constexpr std::uint32_t kNoRecord = quillion::kNoRecord;

// How long a query waits for its turn while nothing moves, and how long the end of a run
// waits for its queries to be answered (each stops at its next record).
constexpr auto kQueryWait = std::chrono::seconds(60);
constexpr auto kEndWait = std::chrono::seconds(10);

// Calls `visit(offset, record)` for every record of the store from `from` on, in file
// order, up to the record that starts at or after `end`, or until `visit` returns false.
template <class Store, class Visit>
void WalkFrom(Store& store, typename Store::Iterator from, Visit visit, std::uint64_t end) {
    for (auto it = from; it != store.end(); ++it) {
        // A record starting at or past end was written after the query fixed its end, so later
        // writes stay out of the answer; with end 4096, a record at offset 4096 ends the walk.
        if (it.Position() >= end) {
            return;
        }
        const Message record = *it;
        // Filler records are skipped without calling visit, so they never stop the walk and never
        // count as a step.
        if (!IsFillerRecord(record) && !visit(it.Position(), record)) {
            return;
        }
    }
}

// The same over the whole store, visiting every record while the query's `turn` lets it go on.
template <class Store, class Visit>
void Walk(Store& store, QueryTurns::Turn& turn, Visit visit, std::uint64_t end) {
    // The visitor's own result is ignored here; only the turn decides whether the walk goes on.
    WalkFrom(
        store, store.begin(),
        [&](std::uint32_t offset, const Message& record) {
            visit(offset, record);
            return turn.Step();
        },
        end);
}

// The sets give distinct counts: many records of one user or connection add just one to the
// matching total.
struct Totals {
    std::set<std::uint8_t> connections;
    std::set<std::uint8_t> users;
    ULONG incoming = 0;
    ULONG outgoing = 0;

    void Add(const Message& record) {
        const auto kind = record.Type();
        if (IsUserKind(kind)) {
            users.insert(record.UserId());
        }
        // Reply kinds count as incoming and request kinds as outgoing; any other kind adds to
        // neither.
        if (IsReplyKind(kind)) {
            ++incoming;
        } else if (IsRequestKind(kind)) {
            ++outgoing;
        }
        // A record on a connection id above 2 still adds to incoming or outgoing, only not to the
        // connection count.
        if (record.ConnectionId() <= 2) {
            connections.insert(record.ConnectionId());
        }
    }
};

// The log of a day a client names; nullopt for a date that names no file.
std::string FileOfDate(const std::string& directory, std::u16string_view date) {
    // A date that fails the check yields an empty name, so no path is ever built from unchecked
    // text.
    if (!IsValidLogDate(date)) {
        return {};
    }
    return DataLogFileName(directory, mvr::text::Narrow(date));
}

bool LooksEmpty(const std::string& text) {
    // Used only to pick records for a debug line. The size test comes first, so an empty text
    // never reaches front(); "  OK" and "12345" both count, "ABCDEF" does not.
    return text.size() <= 5 || std::isspace(static_cast<unsigned char>(text.front()));
}

// The arrays of an answer, filled one record at a time.
class Answer {
public:
    // Makes one vector per type, each of count elements. A failed creation clears created_, but
    // the remaining arrays are still attempted; a count of 0 gives empty arrays.
    Answer(std::size_t count, std::span<const VARTYPE> types) {
        for (const VARTYPE vt : types) {
            arrays_.emplace_back(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(count)));
            if (!arrays_.back().Get()) {
                created_ = false;
            }
        }
    }
    ~Answer() { Unlock(); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    bool Created() const { return created_; }
    // data_ is filled in the arrays' order, so Data(i) points into arrays_[i]; on a failure, the
    // arrays already accessed are released again before the error returns.
    HRESULT Lock() {
        for (auto& array : arrays_) {
            void* data = nullptr;
            const HRESULT hr = SafeArrayAccessData(array.Get(), &data);
            if (FAILED(hr)) {
                Unlock();
                return hr;
            }
            data_.push_back(data);
        }
        return S_OK;
    }
    template <class T> T* Data(std::size_t array) { return static_cast<T*>(data_[array]); }
    // Clearing data_ turns the destructor's call after an explicit Unlock into a no-op, and arrays
    // that were never accessed are left alone.
    void Unlock() {
        for (std::size_t i = 0; i < data_.size(); ++i) {
            SafeArrayUnaccessData(arrays_[i].Get());
        }
        data_.clear();
    }
    // Detaching hands the array over to the caller; the callers unlock the answer before releasing
    // any array.
    SAFEARRAY* Release(std::size_t array) { return arrays_[array].Detach(); }

private:
    std::vector<mvr::SafeArray> arrays_;
    std::vector<void*> data_;
    bool created_ = true;
};

// What a record adds to an answer beside its text: its numbers (`Fields` of them, of the
// arrays' element types).
template <class... Fields> constexpr std::size_t kFieldBytes = (sizeof(Fields) + ...);

// Takes the room a record of `text_units` needs in the answer of the remote call being
// served, before the answer is made; false once the answer would pass its caller's memory
// bounds.
bool RoomFor(std::size_t text_units, std::size_t field_bytes) {
    // Each record's text and numbers are charged against the answer before any array is made, so
    // an oversized answer is refused instead of built.
    return SUCCEEDED(mvr::rpc::TakeAnswerRoom(mvr::rpc::AnswerTextBytes(text_units) + field_bytes));
}
bool RoomFor(const Message& record, std::size_t field_bytes) {
    return RoomFor(record.Text().size(), field_bytes);
}

// The records of lowest reference offered, at most `most` of them: a max-heap, so the one to
// give up for a lower one is at hand. Of two records with one reference, the earlier in the
// log ranks first.
class LowestReferences {
public:
    struct Kept {
        std::uint32_t reference;
        std::uint32_t offset;
        std::size_t text_units;

        // Orders by reference, then by log offset, so the heap's front holds the highest reference
        // and, among equal references, the record latest in the log.
        bool operator<(const Kept& other) const {
            return reference != other.reference ? reference < other.reference
                                                : offset < other.offset;
        }
    };

    explicit LowestReferences(std::size_t most) : most_(most) {}

    // Once the heap is full, a record that does not rank below the front is dropped; otherwise the
    // front leaves. With most 2 and references 3 and 7 kept, offering 5 evicts 7, and offering 9
    // afterwards is dropped.
    void Offer(const Message& record, std::uint32_t offset) {
        const Kept kept{record.Reference(), offset, record.Text().size()};
        if (kept_.size() == most_) {
            if (!(kept < kept_.front())) {
                return;
            }
            std::pop_heap(kept_.begin(), kept_.end());
            kept_.pop_back();
        }
        kept_.push_back(kept);
        std::push_heap(kept_.begin(), kept_.end());
    }
    // True when no record met from now on (later in the log) with references of `lowest` or
    // more could be kept.
    bool Excludes(std::uint32_t lowest) const {
        // Later records carry higher offsets, so one whose reference equals the front's also ranks
        // above it and would be turned away.
        return kept_.size() == most_ && lowest >= kept_.front().reference;
    }
    std::vector<Kept> InOrder() && {
        // sort_heap leaves ascending order, lowest reference first; the && qualifier means the
        // keeper is used up by this call.
        std::sort_heap(kept_.begin(), kept_.end());
        return std::move(kept_);
    }

private:
    const std::size_t most_;
    std::vector<Kept> kept_;
};

// An allocation failure is thrown, so the callers' catch-all turns it into KOV_E_EXCEPTION.
BSTR TextOf(const Message& record) {
    const std::u16string wide = mvr::text::Widen(record.Text());
    BSTR text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (!text) {
        throw std::bad_alloc();
    }
    return text;
}

// Re-delivers today's records that a broker's query selects, one at a time as its
// notification queue drains, up to where the log ended when the broker asked.
class LogRecovery final : public RecoverySource {
public:
    // Reads from the record after `skip_through` (ReferenceIndex::SkipThrough) up to `end`.
    LogRecovery(std::shared_ptr<const DataLog> log, std::uint32_t skip_through, std::uint64_t end,
                std::uint8_t connection_id, std::uint8_t user_id, std::uint32_t message_id)
        : log_(std::move(log)), end_(end), connection_id_(connection_id), user_id_(user_id),
          message_id_(message_id), started_(skip_through != kNoRecord), position_(skip_through) {}

    bool Next(Callback& callback) override {
        for (;;) {
            // Before the first read, started_ decides whether to resume after skip_through or to
            // open at the log's first record; afterwards each call moves one record on from
            // position_.
            position_ = started_ ? log_->NextRecord(position_) : log_->begin().Position();
            started_ = true;
            // Reaching the log's end, or a record written after the broker asked, finishes the
            // recovery, and position_ is set to kNoRecord.
            if (position_ == kNoRecord || position_ >= end_) {
                position_ = kNoRecord;
                return false;
            }
            Message record;
            // A record that cannot be read also finishes the recovery.
            if (log_->ReadRecord(position_, record) == 0) {
                return false;
            }
            if (!BrokerSelects(record, connection_id_, user_id_, message_id_)) {
                continue;
            }
            // The callback carries the record's reference as number, its creation time first and
            // its transmission time second, and is addressed to the asking broker's user id.
            callback = Callback{CallType::ctci_message,
                                user_id_,
                                record.ConnectionId(),
                                mvr::text::Widen(record.Text()),
                                record.CreationTime(),
                                record.TransmissionTime(),
                                static_cast<std::int32_t>(record.Reference()),
                                0};
            return true;
        }
    }

private:
    const std::shared_ptr<const DataLog> log_;
    const std::uint64_t end_;
    const std::uint8_t connection_id_;
    const std::uint8_t user_id_;
    const std::uint32_t message_id_;
    // False only when no skip point was given, so the first Next starts at the log's beginning.
    bool started_;
    std::uint32_t position_;
};

} // namespace

bool BrokerSelects(const Message& record, std::uint8_t connection_id, std::uint8_t user_id,
                   std::uint32_t message_id) {
    // The reference must be strictly above message_id: with message_id 10, reference 10 is left
    // out and 11 is taken. Empty texts and other connections never qualify.
    if (record.Text().empty() || record.ConnectionId() != connection_id ||
        record.Reference() <= message_id) {
        return false;
    }
    const auto kind = record.Type();
    // Of the remaining records, replies count only for this user, while broadcast kinds and
    // records addressed to all brokers go to every broker.
    return (IsReplyKind(kind) && record.UserId() == user_id) || IsBroadcastKind(kind) ||
           record.UserId() == Message::kAllBrokers;
}

bool AdminSelects(const Message& record, std::uint8_t user_id) {
    if (record.Text().empty()) {
        return false;
    }
    // User 0 takes every record that has text.
    if (user_id == 0) {
        return true;
    }
    // kAllBrokers takes every kind except the stored control kinds, and takes those only when they
    // are addressed to all brokers.
    if (user_id == Message::kAllBrokers) {
        return !IsStoredControlKind(record.Type()) || record.UserId() == Message::kAllBrokers;
    }
    // Any other user gets its own records and the broadcast kinds.
    return record.UserId() == user_id || IsBroadcastKind(record.Type());
}

// A caller may pass a shared turn keeper; without one, the queries get their own, which waits
// kQueryWait.
MessageLogQueries::MessageLogQueries(mvr4::CKOVModule& module, std::string directory,
                                     std::shared_ptr<const DataLog> today,
                                     std::shared_ptr<QueryTurns> turns)
    : module_(module), directory_(std::move(directory)), today_(std::move(today)),
      turns_(turns ? std::move(turns) : std::make_shared<QueryTurns>(kQueryWait)) {}

// Ends the turns, then waits at most kEndWait for running queries, which notice the end at their
// next step.
void MessageLogQueries::End() {
    turns_->End(kEndWait);
}

std::uint32_t MessageLogQueries::BrokerSkip(std::uint8_t connection_id, std::uint32_t message_id) {
    // The index is shared across queries and extended only by records written since the last call;
    // every caller holds its turn while this runs.
    references_.Extend(*today_);
    return references_.SkipThrough(connection_id, message_id);
}

std::vector<std::uint32_t> MessageLogQueries::AllSelected(std::uint8_t connection,
                                                          std::uint8_t user_id,
                                                          std::uint32_t message_id,
                                                          std::uint64_t end, QueryTurns::Turn& turn,
                                                          bool& fits) {
    std::vector<std::uint32_t> selected;
    // Starts just past the index's skip point rather than at the log's beginning.
    WalkFrom(
        *today_, ReferenceIndex::After(*today_, BrokerSkip(connection, message_id)),
        [&](std::uint32_t offset, const Message& record) {
            if (BrokerSelects(record, connection, user_id, message_id)) {
                // Besides its text, each record here takes 4 + 8 + 8 = 20 field bytes.
                fits = RoomFor(record, kFieldBytes<LONG, ULONGLONG, ULONGLONG>);
                if (fits) {
                    selected.push_back(offset);
                }
            }
            // Once a record does not fit, the walk stops, and fits stays false so the caller
            // refuses the answer.
            return fits && turn.Step();
        },
        end);
    return selected;
}

std::vector<std::uint32_t> MessageLogQueries::LowestSelected(std::uint8_t connection,
                                                             std::uint8_t user_id,
                                                             std::uint32_t message_id,
                                                             std::size_t most, std::uint64_t end,
                                                             QueryTurns::Turn& turn, bool& fits) {
    references_.Extend(*today_);
    // Collects at most `most` candidates by lowest reference before any room is taken.
    LowestReferences lowest(most);
    const auto offer = [&](std::uint32_t offset, const Message& record) {
        if (BrokerSelects(record, connection, user_id, message_id)) {
            lowest.Offer(record, offset);
        }
        return turn.Step();
    };
    // A record stored late (a frame the log had lost, asked for again) lies after higher
    // references, so every block may hold one; the index tells those that cannot.
    for (std::size_t b = references_.FirstBlock(connection, message_id);
         b < references_.Blocks() && !turns_->Ended(); ++b) {
        // A block whose highest reference is not above message_id, or whose lowest reference
        // cannot displace a kept record, is passed over without reading.
        const ReferenceIndex::Block block = references_.BlockOf(connection, b);
        if (block.highest <= message_id || lowest.Excludes(block.lowest)) {
            continue;
        }
        // The walk runs from just after the block's skip point through its last record; the +1
        // makes the exclusive end include the record starting at block.last, and end still caps
        // it.
        WalkFrom(*today_, ReferenceIndex::After(*today_, block.skip_through), offer,
                 std::min<std::uint64_t>(end, std::uint64_t{block.last} + 1));
    }
    // Records the index has not yet covered are walked up to end.
    WalkFrom(*today_, ReferenceIndex::After(*today_, references_.LastRead()), offer, end);
    // An ended run gives nothing back; the caller reports the end.
    if (turns_->Ended()) {
        return {};
    }

    std::vector<std::uint32_t> selected;
    // Room is taken lowest reference first; the first record that does not fit stops the loop with
    // fits false.
    for (const auto& kept : std::move(lowest).InOrder()) {
        fits = RoomFor(kept.text_units, kFieldBytes<LONG, ULONGLONG, ULONGLONG>);
        if (!fits) {
            break;
        }
        selected.push_back(kept.offset);
    }
    return selected;
}

HRESULT MessageLogQueries::CheckMessageDate(BSTR date, ULONG* connections, ULONG* incoming,
                                            ULONG* outgoing, ULONG* users) {
    // All four outputs are checked before any is written, and they are zeroed so that every
    // failure leaves zeros.
    if (!connections || !incoming || !outgoing || !users) {
        return E_POINTER;
    }
    *connections = *incoming = *outgoing = *users = 0;
    try {
        auto turn = turns_->Take();
        // A failed turn is reported under this query's name through the turn keeper.
        if (FAILED(turn.Why())) {
            return turns_->Report(module_, turn.Why(), u"CheckMessageDate");
        }
        Totals totals;
        const auto add = [&](std::uint32_t, const Message& record) { totals.Add(record); };
        // An empty or null date means today's open log; with no today log, the totals stay zero
        // and S_OK is returned.
        if (mvr::BstrView(date).empty()) {
            if (today_) {
                Walk(*today_, turn, add, today_->WriteOffset());
            }
        } else {
            // A past day's file is walked to its end; a day file that cannot be opened is refused
            // with E_INVALIDARG.
            DataLogStreamReader day(FileOfDate(directory_, mvr::BstrView(date)));
            if (!day.IsOpen()) {
                return module_.Error(E_INVALIDARG,
                                     u"KOV_ServiceModule::CheckMessageDate(Log file does not "
                                     u"exist.)");
            }
            Walk(day, turn, add, kNoRecord);
        }
        // An ended run is reported rather than answered with totals from a partial walk.
        if (turns_->Ended()) {
            return turns_->Report(module_, QueryTurns::kEnded, u"CheckMessageDate");
        }
        *incoming = totals.incoming;
        *outgoing = totals.outgoing;
        *connections = static_cast<ULONG>(totals.connections.size());
        *users = static_cast<ULONG>(totals.users.size());
        return S_OK;
    } catch (...) {
        *connections = *incoming = *outgoing = *users = 0;
        return module_.Error(KOV_E_EXCEPTION,
                             u"KOV_ServiceModule::CheckMessageDate: Exception error.");
    }
}

HRESULT MessageLogQueries::LogGetMessages(BSTR date, SHORT user_id, SAFEARRAY** texts,
                                          SAFEARRAY** connection_ids, SAFEARRAY** message_ids,
                                          SAFEARRAY** creation_times,
                                          SAFEARRAY** transmission_times, SAFEARRAY** user_ids) {
    const std::array outputs{texts,          connection_ids,     message_ids,
                             creation_times, transmission_times, user_ids};
    // Every output is checked and nulled before any work starts, so any failure returns nulls.
    for (auto* out : outputs) {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
    }
    auto& log = *quillion::GetLogger();
    try {
        log.debug(u"KOV_ServiceModule::LogGetMessages(Start... user)");
        auto turn = turns_->Take();
        if (FAILED(turn.Why())) {
            return turns_->Report(module_, turn.Why(), u"LogGetMessages(user)");
        }
        // Only the low 8 bits of user_id count: 0x0141 is read as 0x41, and -1 as 255.
        const auto user = static_cast<std::uint8_t>(user_id);
        std::vector<std::uint32_t> selected;
        bool fits = true;
        // Stops at the first record the answer has no room for.
        const auto gather = [&](std::uint32_t offset, const Message& record) {
            if (AdminSelects(record, user)) {
                // Besides its text, each record here takes 2 + 4 + 8 + 8 + 2 = 24 field bytes.
                fits = RoomFor(record, kFieldBytes<SHORT, LONG, ULONGLONG, ULONGLONG, SHORT>);
                if (fits) {
                    selected.push_back(offset);
                }
            }
            return fits && turn.Step();
        };
        // The records are read again by offset to fill the arrays, so only one copy of
        // the day's answer is held at a time.
        std::optional<DataLogStreamReader> day;
        const bool today = mvr::BstrView(date).empty();
        if (today) {
            if (today_) {
                WalkFrom(*today_, today_->begin(), gather, today_->WriteOffset());
            }
        } else {
            // The reader of a past day stays open in `day` until the arrays are filled, because
            // the second pass reads the file again by offset.
            day.emplace(FileOfDate(directory_, mvr::BstrView(date)));
            WalkFrom(*day, day->begin(), gather, kNoRecord);
        }
        if (turns_->Ended()) {
            return turns_->Report(module_, QueryTurns::kEnded, u"LogGetMessages(user)");
        }
        // The element types follow the order of the outputs, so array i goes to outputs[i].
        constexpr std::array<VARTYPE, 6> kTypes{VT_BSTR, VT_I2, VT_I4, VT_UI8, VT_UI8, VT_I2};
        // An answer beyond its caller's bounds is refused as one that cannot be made.
        Answer answer(fits ? selected.size() : 0, kTypes);
        // No record is copied until every array exists and the answer fits.
        if (!fits || !answer.Created()) {
            return module_.Error(E_OUTOFMEMORY,
                                 u"KOV_ServiceModule::LogGetMessages: Cannot allocate memory for "
                                 u"message's data: 0x%x",
                                 E_OUTOFMEMORY);
        }
        if (const HRESULT hr = answer.Lock(); FAILED(hr)) {
            return module_.Error(hr,
                                 u"KOV_ServiceModule::LogGetMessages: Cannot access memory for "
                                 u"message's data: 0x%x",
                                 hr);
        }
        for (std::size_t i = 0; i < selected.size(); ++i) {
            // The fill pass steps the turn too, so an end that comes during filling stops it
            // before a partial answer is returned.
            if (!turn.Step()) {
                return turns_->Report(module_, QueryTurns::kEnded, u"LogGetMessages(user)");
            }
            Message record;
            if (today) {
                today_->ReadRecord(selected[i], record);
            } else {
                day->ReadRecord(selected[i], record);
            }
            // Short or blank-led texts are still returned; they are only logged.
            if (LooksEmpty(record.Text())) {
                log.debug(u"KOV_ServiceModule::LogGetMessages([Admin] Empty message: uid=%d, "
                          u"cid=%d, mtype=%d, msg_len=%d, msg=%S)",
                          int{record.UserId()}, int{record.ConnectionId()}, record.Type(),
                          static_cast<int>(record.Text().size()), record.Text());
            }
            const bool sent = IsRequestKind(record.Type());
            answer.Data<BSTR>(0)[i] = TextOf(record);
            answer.Data<SHORT>(1)[i] = record.ConnectionId();
            // Requests get the sent bit in the id, while replies and other kinds keep the bare
            // reference.
            answer.Data<LONG>(2)[i] =
                static_cast<LONG>(record.Reference() | (sent ? kSentBit : 0U));
            answer.Data<ULONGLONG>(3)[i] = record.CreationTime();
            answer.Data<ULONGLONG>(4)[i] = record.TransmissionTime();
            answer.Data<SHORT>(5)[i] = record.UserId();
        }
        // The data must be unaccessed before the arrays are handed out; after that, the Answer's
        // destructor finds nothing left to unlock.
        answer.Unlock();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            *outputs[i] = answer.Release(i);
        }
        log.debug(u"KOV_ServiceModule::LogGetMessages(End...user):  End. [HRESULT=0x%x]", S_OK);
        return S_OK;
    } catch (...) {
        return module_.Error(KOV_E_EXCEPTION,
                             u"KOV_ServiceModule::LogGetMessages(user): Exception error.");
    }
}

HRESULT MessageLogQueries::LogGetMessages(SHORT connection_id, std::uint8_t user_id,
                                          ULONG message_id, LONG count, SAFEARRAY** texts,
                                          SAFEARRAY** message_ids, SAFEARRAY** creation_times,
                                          SAFEARRAY** transmission_times) {
    const std::array outputs{texts, message_ids, creation_times, transmission_times};
    for (auto* out : outputs) {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
    }
    auto& log = *quillion::GetLogger();
    try {
        log.debug(u"KOV_ServiceModule::LogGetMessages(Start... cid=%d, uid=%c, MsgID: %ld)",
                  int{connection_id}, static_cast<char16_t>(user_id),
                  static_cast<long>(message_id));
        auto turn = turns_->Take();
        if (FAILED(turn.Why())) {
            return turns_->Report(module_, turn.Why(), u"LogGetMessages(cid)");
        }
        std::vector<std::uint32_t> selected;
        bool fits = true;
        // A missing today log, or a connection id outside 0 to 255, gives four empty arrays with
        // S_OK.
        if (today_ && connection_id >= 0 && connection_id <= 0xFF) {
            const auto connection = static_cast<std::uint8_t>(connection_id);
            // The end is fixed before selecting, so records written while the query runs are left
            // out.
            const std::uint64_t end = today_->WriteOffset();
            // 0 (every caller's until now) and a negative count ask for all.
            selected = count > 0 ? LowestSelected(connection, user_id, message_id,
                                                  static_cast<std::size_t>(count), end, turn, fits)
                                 : AllSelected(connection, user_id, message_id, end, turn, fits);
        }
        if (turns_->Ended()) {
            return turns_->Report(module_, QueryTurns::kEnded, u"LogGetMessages(cid)");
        }
        constexpr std::array<VARTYPE, 4> kTypes{VT_BSTR, VT_I4, VT_UI8, VT_UI8};
        // An answer beyond its caller's bounds is refused as one that cannot be made.
        Answer answer(fits ? selected.size() : 0, kTypes);
        if (!fits || !answer.Created()) {
            return module_.Error(E_OUTOFMEMORY,
                                 u"KOV_ServiceModule::LogGetMessages(cid): Cannot allocate memory "
                                 u"for message's data: 0x%x",
                                 E_OUTOFMEMORY);
        }
        if (const HRESULT hr = answer.Lock(); FAILED(hr)) {
            return module_.Error(hr,
                                 u"KOV_ServiceModule::LogGetMessages(cid): Cannot access memory "
                                 u"for message's data: 0x%x",
                                 hr);
        }
        for (std::size_t i = 0; i < selected.size(); ++i) {
            if (!turn.Step()) {
                return turns_->Report(module_, QueryTurns::kEnded, u"LogGetMessages(cid)");
            }
            Message record;
            // Only today's log is read here; broker listings never cover past days.
            today_->ReadRecord(selected[i], record);
            if (LooksEmpty(record.Text())) {
                log.debug(u"KOV_ServiceModule::LogGetMessages([Broker] Empty message: uid=%d, "
                          u"cid=%d, mtype=%d, msg_len=%d, msg=%S)",
                          int{record.UserId()}, int{record.ConnectionId()}, record.Type(),
                          static_cast<int>(record.Text().size()), record.Text());
            }
            answer.Data<BSTR>(0)[i] = TextOf(record);
            // Broker answers carry the bare reference, with no sent bit.
            answer.Data<LONG>(1)[i] = static_cast<LONG>(record.Reference());
            answer.Data<ULONGLONG>(2)[i] = record.CreationTime();
            answer.Data<ULONGLONG>(3)[i] = record.TransmissionTime();
        }
        answer.Unlock();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            *outputs[i] = answer.Release(i);
        }
        log.debug(u"KOV_ServiceModule::LogGetMessages(End...cid):  End. [HRESULT=0x%x]", S_OK);
        return S_OK;
    } catch (...) {
        return module_.Error(KOV_E_EXCEPTION,
                             u"KOV_ServiceModule::LogGetMessages(cid): Exception error.");
    }
}

HRESULT MessageLogQueries::LogSendMessages(SHORT connection_id, std::uint8_t user_id,
                                           ULONG message_id, UserBook& book) {
    auto& log = *quillion::GetLogger();
    HRESULT hr = S_OK;
    try {
        log.debug(u"KOV_ServiceModule::LogSendMessages(Start)");
        // hr starts at S_OK, so a connection id out of range, or no open log, returns success with
        // nothing queued.
        if (today_ && connection_id >= 0 && connection_id <= 0xFF) {
            const auto connection = static_cast<std::uint8_t>(connection_id);
            std::uint64_t end = 0;
            std::uint32_t skip = kNoRecord;
            {
                // The turn is held only while the end and the skip point are fixed; it goes out of
                // scope before the recovery is queued, and the records are read later as the
                // broker's queue drains.
                const auto turn = turns_->Take();
                if (FAILED(turn.Why())) {
                    hr = turns_->Report(module_, turn.Why(), u"LogSendMessages()");
                    log.debug(u"KOV_ServiceModule::LogSendMessages(End):  End. [HRESULT=0x%x]", hr);
                    return hr;
                }
                // Up to where the log ended when the broker asked.
                end = today_->WriteOffset();
                skip = BrokerSkip(connection, message_id);
            }
            // The recovery holds its own share of today's log, which keeps the log alive until the
            // re-delivery finishes.
            hr = book.QueueRecovery(
                user_id,
                std::make_unique<LogRecovery>(today_, skip, end, connection, user_id, message_id));
            // A failure to queue is reported to the module and also returned.
            if (FAILED(hr)) {
                module_.Error(hr,
                              u"KOV_ServiceModule::LogSendMessages(Error <0x%x> calling "
                              u"NewCTCIMessage.)",
                              hr);
            }
        }
    } catch (...) {
        // Any exception becomes KOV_E_EXCEPTION, and the end line below still logs it.
        hr = module_.Error(KOV_E_EXCEPTION,
                           u"KOV_ServiceModule::LogSendMessages(): Exception error.");
    }
    log.debug(u"KOV_ServiceModule::LogSendMessages(End):  End. [HRESULT=0x%x]", hr);
    return hr;
}

} // namespace mvr4::server
