/*
 * Carries stored messages between a primary gateway and its standby over a TCP link. Initialize
 * loads the day's data log into list_, notes the damaged stretches, and starts a queue thread that
 * waits on a stop event, the start_ event and the queue_ready_ semaphore. On the primary,
 * LoggedMessage lists new records and Resume or SetPosition sets next_; the thread then claims
 * indices from next_ and offers each entry to the server. On the standby, ReceivedMessage checks
 * each frame's place against the list's end and appends it, and the thread writes entries from
 * next_ on into the data log. list_, next_, handed_end_ and lost_handed_ are shared by the link's
 * callbacks and the queue thread.
 */
#include "gateway/standby/kov_backup.h"
#include "gateway/standby/link_errors.h"

#include "gateway/standby/private_values.h"
#include "interfaces/gateway_errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace mvr4::server::backup {
namespace {

// Copies the record's fields and the entry's place in the primary's log into a frame header;
// `index` is the entry's position in the list.
FrameHeader HeaderOf(std::uint32_t index, const ListEntry& entry) {
    const StoredMessage& message = entry.message;
    FrameHeader header;
    header.user_id = message.UserId();
    header.connection_id = message.ConnectionId();
    header.index = index;
    header.reference = message.Reference();
    header.creation_time = message.CreationTime();
    header.transmission_time = message.TransmissionTime();
    header.offset = entry.offset;
    header.size = entry.size;
    header.origin = static_cast<std::uint8_t>(message.Origin());
    return header;
}

// A filler's content: the record a damaged stretch or an unfinished record became.
std::uint64_t FillerFingerprint() {
    // Computed once, on first use, from a default-constructed record; entries with this
    // fingerprint are counted as fillers, not as held records.
    static const std::uint64_t fingerprint = Fingerprint(StoredMessage());
    return fingerprint;
}

} // namespace

// report_ is kept as a reference, so the report object must outlive this one.
KOV_Backup::KOV_Backup(BackupMode mode, std::shared_ptr<BackupDataLog> data_log,
                       BackupReport& report)
    : mode_(mode), data_log_(std::move(data_log)), report_(report) {}

// Stops the queue thread, which uses list_, the link and report_, before any member is destroyed.
KOV_Backup::~KOV_Backup() {
    Terminate();
}

// A std::exception anywhere below is turned into DISP_E_EXCEPTION, so no exception escapes.
HRESULT KOV_Backup::Initialize(HKEY service_key) {
    try {
        report_.Debug("KOV_Backup::Initialize(Start ...)");
        service_key_ = service_key;
        // With no mode there is no list, no thread and no link, and Terminate then stops nothing.
        if (mode_ == BackupMode::none) {
            report_.Debug("KOV_Backup::Initialize(End)");
            return S_OK;
        }
        const PrivateKey key(service_key);
        if (key.OpenResult() != ERROR_SUCCESS) {
            const HRESULT hr = HRESULT_FROM_WIN32(key.OpenResult());
            report_.Error(hr, fmt::format("CMCTService::Initialize: Registry Open Error for "
                                          "Private section <{}>",
                                          Hex(hr)));
            return hr;
        }
        // Reset to the default when the value cannot be read, since the failed read may have
        // changed timeout_.
        timeout_ = kDefaultTimeout;
        if (key.Dword(u"BackupTimeout", &timeout_) != ERROR_SUCCESS) {
            timeout_ = kDefaultTimeout;
            report_.Warning(KOV_E_NOTFOUND,
                            "CMCTService::Initialize: Illegal or Missing <BackupTimeout>");
        }
        // Clamped from below only: for example 500 ms becomes 1000 ms, while 60000 ms is kept.
        if (timeout_ < kMinTimeout) {
            report_.Warning(E_INVALIDARG,
                            fmt::format("CMCTService::Initialize: <BackupTimeout> of {} ms is "
                                        "below {} ms; {} ms is used",
                                        timeout_, kMinTimeout, kMinTimeout));
            timeout_ = kMinTimeout;
        }

        // Stops a thread left by an earlier Initialize before the list it reads is cleared and
        // reloaded.
        thread_.Stop(report_, "KOV_Backup::Terminate(Waiting thread to stop...)");
        list_.Clear();
        // Each record is listed at its offset in the log and with the size the log reports for it.
        data_log_->ForEach([this](const StoredMessage& record, std::uint32_t offset,
                                  std::uint32_t size) { list_.Append(record, offset, size); });
        // These snapshots of the log at start let CheckCount and ResumeIndex tell records lost
        // here from records stored since.
        loaded_count_ = list_.Size();
        loaded_end_ = list_.End();
        // A standby writes only entries appended after the load, which are the ones the log lacks;
        // a primary waits at kNoIndex until a standby announces its position.
        next_ = mode_ == BackupMode::standby ? list_.Size() : kNoIndex;
        // Must follow the load, because each stretch is given the index of the first listed entry
        // at or after it.
        LoadLostStretches();

        DWORD error = 0;
        // The semaphore is created only once the event exists, so `error` holds the Win32 code of
        // whichever creation failed.
        start_ = mvr::sync::Event::Create(mvr::sync::ResetMode::automatic, false, &error);
        if (start_)
            queue_ready_ = mvr::sync::Semaphore::Create(0, kMaxSignals, &error);
        HRESULT hr = start_ && queue_ready_ ? S_OK : HRESULT_FROM_WIN32(error);
        if (SUCCEEDED(hr))
            hr = thread_.Start([this] { ListenProcess(); });
        if (FAILED(hr)) {
            report_.Error(hr, "KOV_Backup::Initialize(_beginthreadex)");
            return hr;
        }
        // Set after the thread is running, so its first wake starts the link.
        start_->Set();
        report_.Debug("KOV_Backup::Initialize(End)");
        return S_OK;
    } catch (const std::exception&) {
        report_.Error(DISP_E_EXCEPTION, "KOV_Backup::Terminate(Exception error)");
        return DISP_E_EXCEPTION;
    }
}

// In a mode other than primary, 0 is returned with only a warning, and the record is not listed.
LONG KOV_Backup::LoggedMessage(StoredMessage record, bool wake, std::uint32_t offset) {
    if (mode_ != BackupMode::primary) {
        report_.ReportMessage(kWrongModeWarning, "KOV_Backup::LoggedMessage(Illegal state. This "
                                                 "function must be called only for ACTIVE_MVR)");
        return 0;
    }
    if (!Carries(record)) {
        // The store asks first and keeps no such record: nothing to list.
        report_.Error(KOV_E_BAD_ARGUMENT,
                      fmt::format("KOV_Backup::LoggedMessage(Text of {} bytes is too long for "
                                  "the standby link; not listed)",
                                  record.Text().size()));
        return KOV_E_BAD_ARGUMENT;
    }
    report_.Debug(
        fmt::format("KOV_Backup::LoggedMessage(cMessages={}, UID={}, CID={}, Message=\"{}\")",
                    list_.Size(), record.UserId(), record.ConnectionId(), record.Text()));
    // The entry's size is derived from the record itself, not taken from the log.
    const std::uint32_t size = RecordSize(record);
    list_.Append(std::move(record), offset, size);
    // Callers that list several records can pass false and call Wake once afterwards.
    if (wake)
        Wake();
    return 0;
}

// Standby only; frames are checked against the end of the list, so a gap or a repeat within one
// connection is never appended.
void KOV_Backup::ReceivedMessage(const FrameHeader& header, std::string_view text) {
    report_.Debug(fmt::format(
        "KOV_Backup::ReceivedMessage(ProtSeqNo={}, UID={}, CID={}, MsgSeqNo: {}, Message=\"{}\")",
        header.index, header.user_id, header.connection_id, header.reference, text));
    if (mode_ != BackupMode::standby) {
        report_.ReportMessage(KOV_E_FAILURE, "KOV_Backup::ReceivedMessage(Illegal state. This "
                                             "function must be called only for WAITING_MVR)");
        return;
    }
    StoredMessage message(header.user_id, header.connection_id, text, header.reference,
                          header.creation_time, header.transmission_time);
    // Reads and clears the flag in one step, so only one frame after each Announce is treated as a
    // connection's first.
    const bool first = first_frame_.exchange(false);
    // A frame without a place comes from a primary of an earlier kind and is matched by list index
    // instead.
    if (!header.placed) {
        ReceivedByIndex(header, std::move(message));
        return;
    }
    message.SetOrigin(version_2_0::OriginFromByte(header.origin));
    // The offset at which the next record must start for this log to keep the primary's layout.
    const std::uint64_t expected = list_.End();
    // A gap: for example, expected 400 and received 520. The frame is dropped and start_ is set so
    // the queue thread runs StartLink again.
    if (header.offset > expected && !first) {
        report_.Debug(fmt::format("KOV_Backup::ReceivedMessage(Out of order message received. "
                                  "Next record expected at offset {}, received at {}",
                                  expected, header.offset));
        start_->Set();
        return;
    }
    // A place already held here means a repeat, and it is dropped.
    if (header.offset < expected && !first) {
        report_.ReportMessage(KOV_E_FAILURE, "KOV_Backup::ReceivedMessage(Illegal state. Message "
                                             "sequence number already received.)");
        return;
    }
    // Offsets are comparable only when the frame starts at this log's end, or when it does not
    // claim to follow this log's last record.
    if (first && header.lost_from != kNoPlace)
        ReportHeldHere(header, header.offset == expected || !header.follows);
    // The first frame of a connection tells whether it follows the last record held here;
    // one that follows it may lie elsewhere in a primary's log laid out otherwise.
    if (header.offset != expected && !(first && header.follows))
        Realign(expected, header);
    // Because of the returns above, only a connection's first frame can reach here with an offset
    // other than `expected`. The primary's offset and size are kept, and Wake lets the queue
    // thread write the entry to the data log.
    list_.Append(std::move(message), header.offset, header.size);
    Wake();
}

// Same rules as for placed frames, by count: with 10 entries, index 10 is appended, 12 restarts
// the link and 8 is dropped.
void KOV_Backup::ReceivedByIndex(const FrameHeader& header, StoredMessage message) {
    const std::uint32_t size = list_.Size();
    if (header.index == size) {
        list_.AppendAt(size, std::move(message));
        Wake();
    } else if (header.index > size) {
        report_.Debug(fmt::format("KOV_Backup::ReceivedMessage(Out of order message received. "
                                  "Num of Messages received: {}, ProtSeqNo={}",
                                  size, header.index));
        start_->Set();
    } else {
        report_.ReportMessage(KOV_E_FAILURE, "KOV_Backup::ReceivedMessage(Illegal state. Message "
                                             "sequence number already received.)");
    }
}

// Called for a connection's first frame that does not start at this log's end.
void KOV_Backup::Realign(std::uint64_t expected, const FrameHeader& header) {
    const std::uint64_t at = header.offset;
    const std::uint32_t filler = RecordSize(StoredMessage());
    // A forward gap at least one filler long is filled: with expected 1000, at 1200 and a filler
    // size of 40, a 200-byte filler is placed at 1000. A shorter gap, or a primary behind this
    // log, is only reported, and the caller still appends at the primary's offset.
    if (at > expected && at - expected >= filler) {
        // Lost on both sides: filled, so that the records after it keep their ids here too.
        list_.Append(StoredMessage(), static_cast<std::uint32_t>(expected),
                     static_cast<std::uint32_t>(at - expected));
        report_.Error(KOV_E_FAILURE,
                      fmt::format("KOV_Backup::ReceivedMessage(The primary's records from offset "
                                  "{} to {} are no longer in its data log and never reached this "
                                  "standby; the stretch is filled with an empty record, and the "
                                  "records after it keep their ids)",
                                  expected, at));
        return;
    }
    report_.Error(KOV_E_FAILURE,
                  fmt::format("KOV_Backup::ReceivedMessage(The primary goes on at offset {} of "
                              "its data log, while this standby holds records up to offset {}: "
                              "its data log lost records this standby keeps. The records it "
                              "stores from now on are kept after them, and the two data logs "
                              "can no longer be made equal)",
                              at, expected));
}

// The caller passes same_layout true when this log's end matches the primary's offset, or when the
// frame does not follow this log's last record.
void KOV_Backup::ReportHeldHere(const FrameHeader& header, bool same_layout) {
    if (!same_layout) {
        // The stretch is told in the primary's offsets, which are not this log's.
        report_.Error(KOV_E_FAILURE,
                      fmt::format("KOV_Backup::ReceivedMessage(The primary's data log lost the "
                                  "records from offset {} to {} of its own (a damaged stretch), "
                                  "and this standby's records, laid out otherwise, reach past "
                                  "them: it keeps what it holds there and takes every record "
                                  "stored after them, and the two data logs can no longer be "
                                  "made equal)",
                                  header.lost_from, header.lost_to));
        return;
    }
    // Entries in the stretch whose fingerprint is a filler's do not count as held, since the
    // primary holds a filler there too.
    const std::uint32_t held =
        list_.CountOtherThan(header.lost_from, header.lost_to, FillerFingerprint());
    if (held == 0) {
        // Lost on both sides: nothing here that the primary lacks.
        report_.Debug(fmt::format("KOV_Backup::ReceivedMessage(The primary's data log lost the "
                                  "records from offset {} to {}; this standby holds none of "
                                  "them)",
                                  header.lost_from, header.lost_to));
        return;
    }
    report_.Error(KOV_E_FAILURE,
                  fmt::format("KOV_Backup::ReceivedMessage(The primary's data log lost the "
                              "records from offset {} to {} (a damaged stretch), and this standby "
                              "holds {} of them: it keeps them and takes every record stored "
                              "after them, and the two data logs can no longer be made equal)",
                              header.lost_from, header.lost_to, held));
}

// Resets first_frame_ so that the next frame received is judged as a connection's first. With an
// empty list, `last` keeps its default place.
Announcement KOV_Backup::Announce() {
    first_frame_ = true;
    Announcement announcement;
    announcement.count = list_.Size();
    announcement.placed = true;
    if (const std::optional<ListEntry> last = list_.Last())
        announcement.last = last->Place();
    return announcement;
}

// Serves a standby that sends only a count. CheckCount reports where the two numberings may
// differ, and the count is then used as it stands.
void KOV_Backup::SetPosition(std::uint32_t count) {
    if (mode_ != BackupMode::primary) {
        report_.ReportMessage(kWrongModeWarning, "KOV_Backup::SetPosition(Illegal state. This "
                                                 "function must be called only for ACTIVE_MVR)");
        return;
    }
    report_.Debug(fmt::format("KOV_Backup::SetPosition({}, idx={}, #msgs={})", count, next_.load(),
                              list_.Size()));
    CheckCount(count);
    next_ = count;
    Wake();
}

// Only a primary collects stretches; on a standby lost_ and lost_handed_ stay empty.
void KOV_Backup::LoadLostStretches() {
    lost_.clear();
    if (mode_ == BackupMode::primary) {
        for (const LogStretch& stretch : data_log_->Damaged())
            lost_.push_back({stretch.offset, stretch.end, list_.FirstFrom(stretch.offset)});
        // Sorted by offset, which also orders them by first index. NoteLost and CheckCount stop at
        // the first stretch past their bound, and NoteHanded searches by index.
        std::sort(lost_.begin(), lost_.end(),
                  [](const LostStretch& a, const LostStretch& b) { return a.offset < b.offset; });
    }
    // Built anew because atomics cannot be copied; every flag starts false.
    lost_handed_ = std::vector<std::atomic<bool>>(lost_.size());
    handed_end_ = 0;
}

// Raises handed_end_ to index + 1 and never lowers it. On failure the CAS reloads `end`, so racing
// callers keep the highest value: from 5, index 7 gives 8, while index 3 leaves 5.
void KOV_Backup::NoteHanded(std::uint32_t index) {
    std::uint32_t end = handed_end_.load();
    while (end < index + 1 && !handed_end_.compare_exchange_weak(end, index + 1)) {
    }
    auto it = std::lower_bound(lost_.begin(), lost_.end(), index,
                               [](const LostStretch& s, std::uint32_t i) { return s.index < i; });
    // Several stretches can share a first entry when no record lies between them, so each of them
    // is marked.
    for (; it != lost_.end() && it->index == index; ++it)
        lost_handed_[static_cast<std::size_t>(it - lost_.begin())] = true;
}

// Reports one range, from the first unhanded stretch before `end` to the end of the last one,
// clipped to `end`. With stretches [100,200) and [500,600) and end 550, it reports 100 to 550.
bool KOV_Backup::NoteLost(ResumePoint& point, std::uint64_t end) const {
    for (std::size_t i = 0; i < lost_.size() && lost_[i].offset < end; ++i) {
        if (lost_handed_[i].load())
            continue;
        if (point.lost_from == kNoPlace)
            point.lost_from = static_cast<std::uint32_t>(lost_[i].offset);
        point.lost_to = static_cast<std::uint32_t>(std::min(end, lost_[i].end));
    }
    return point.lost_from != kNoPlace;
}

// Reports one problem at most: returns after the first stretch that changes the numbering below
// `count`.
void KOV_Backup::CheckCount(std::uint32_t count) {
    // What to do about it, for both cases below.
    constexpr std::string_view kRemedy =
        "To make the two data logs equal, stop the standby, remove its data log of the day and "
        "start it again (it then takes this whole data log), or run it at this gateway's "
        "version, which tells where its last record lies";
    // A stretch whose first entry was handed in this run was seen by the standby as it is here, so
    // it changes nothing.
    for (std::size_t i = 0; i < lost_.size() && lost_[i].index < count; ++i) {
        if (lost_handed_[i].load())
            continue;
        report_.Error(KOV_E_FAILURE,
                      fmt::format("KOV_Backup::SetPosition(The standby announced only a count, {} "
                                  "messages, as a standby of an earlier version does. This data "
                                  "log lost the records from offset {} to {} when the gateway "
                                  "started (a damaged stretch), before the standby's count, so "
                                  "the two number their messages otherwise from there: the "
                                  "standby, served by its count, may lack messages stored here or "
                                  "hold them twice. {})",
                                  count, lost_[i].offset, lost_[i].end, kRemedy));
        return;
    }
    // Beyond what the log held at the start and what went to a standby since: the log lost
    // messages at its end that the standby holds.
    if (const std::uint32_t known = std::max(loaded_count_, handed_end_.load()); count > known)
        report_.Error(KOV_E_FAILURE,
                      fmt::format("KOV_Backup::SetPosition(The standby announced only a count, {} "
                                  "messages, as a standby of an earlier version does, but this "
                                  "gateway knows of only {} (its data log held {} when it "
                                  "started): its data log lost messages the standby holds. Served "
                                  "by its count, the standby lacks the first {} messages stored "
                                  "here after those {}. {})",
                                  count, known, loaded_count_, count - known, known, kRemedy));
}

// Outside primary mode, the announced count is returned and next_ is left as it was.
ResumePoint KOV_Backup::Resume(const Announcement& announcement) {
    if (mode_ != BackupMode::primary) {
        report_.ReportMessage(kWrongModeWarning, "KOV_Backup::SetPosition(Illegal state. This "
                                                 "function must be called only for ACTIVE_MVR)");
        return {announcement.count, false};
    }
    const ResumePoint point = ResumeIndex(announcement);
    report_.Debug(fmt::format("KOV_Backup::SetPosition({}, offset={}, idx={}, #msgs={}, from={})",
                              announcement.count, announcement.last.offset, next_.load(),
                              list_.Size(), point.from));
    next_ = point.from;
    Wake();
    return point;
}

// An index past the list gives no entry and so false; offset, size and fingerprint must all match.
bool KOV_Backup::Holds(std::uint32_t index, const RecordPlace& place) const {
    const std::optional<ListEntry> entry = list_.At(index);
    return entry && entry->offset == place.offset && entry->size == place.size &&
           Fingerprint(entry->message) == place.fingerprint;
}

// Tries, in order: an exact match at the announced place, a match by fingerprint elsewhere, a
// place inside the log as loaded, and finally the log's end at start.
ResumePoint KOV_Backup::ResumeIndex(const Announcement& announcement) {
    const RecordPlace& last = announcement.last;
    if (last.offset == kNoPlace)
        return {0, true}; // it holds nothing
    // FirstFrom gives the first entry at or after the offset, and Holds confirms it is the same
    // record.
    if (const std::uint32_t at = list_.FirstFrom(last.offset); Holds(at, last))
        return After(at);
    // Not where the standby has it: a standby log laid out otherwise (kept by a standby of
    // an earlier kind, or after the two logs parted) may still hold it elsewhere. A filler
    // is like every other and says nothing.
    if (last.fingerprint != FillerFingerprint()) {
        std::optional<std::uint32_t> found;
        // The entry at count - 1 is tried first, because with the same numbering it is the
        // standby's last record; FindLast searches the rest.
        if (const auto by_count =
                announcement.count > 0 ? list_.At(announcement.count - 1) : std::nullopt;
            by_count && Fingerprint(by_count->message) == last.fingerprint)
            found = announcement.count - 1;
        else
            found = list_.FindLast(last.fingerprint);
        if (found) {
            report_.Warning(KOV_E_FAILURE,
                            fmt::format("KOV_Backup::SetPosition(The standby's last record, at "
                                        "offset {} of its data log, is at offset {} here: the "
                                        "two data logs are laid out otherwise; the standby goes "
                                        "on after it)",
                                        last.offset, list_.At(*found)->offset));
            return After(*found);
        }
    }
    // The standby's last record ends inside the log as loaded but is not there, so it lay in a
    // stretch lost here.
    const std::uint64_t end = last.End();
    if (end <= loaded_end_) {
        const std::uint32_t from = list_.FirstFrom(end);
        const std::optional<ListEntry> next = list_.At(from);
        // With no entry after `end`, the standby goes on at `end` itself. With end 800 and the
        // next entry at 900, bytes 800 to 900 are on neither side.
        const std::uint64_t goes_on = next ? next->offset : end;
        ResumePoint point{from, false};
        const bool lost = NoteLost(point, end);
        report_.Error(
            KOV_E_FAILURE,
            fmt::format("KOV_Backup::SetPosition(The standby's last record, at offset "
                        "{}, is not in this data log: it was lost here (a damaged "
                        "stretch). The standby keeps it and goes on at offset {}{}{})",
                        last.offset, goes_on,
                        goes_on > end ? fmt::format("; what lay from offset {} to {} "
                                                    "is on neither side",
                                                    end, goes_on)
                                      : std::string(),
                        lost ? ", and the two data logs can no longer be made equal" : ""));
        return point;
    }
    // The standby reaches past the log's end at start, so it gets every record stored since, from
    // loaded_count_.
    report_.Error(KOV_E_FAILURE,
                  fmt::format("KOV_Backup::SetPosition(The standby holds records up to offset {}, "
                              "but this data log ended at offset {} when the gateway started: "
                              "records the standby keeps were lost here. The standby takes every "
                              "record stored since the start after them, and the two data logs "
                              "can no longer be made equal)",
                              end, loaded_end_));
    return {loaded_count_, false};
}

// Resumes at the entry after `index`, and reports stretches lost here that the standby's last
// record reaches past.
ResumePoint KOV_Backup::After(std::uint32_t index) {
    ResumePoint point{index + 1, true};
    const std::optional<ListEntry> last = list_.At(index);
    if (last && NoteLost(point, last->End()))
        report_.Error(KOV_E_FAILURE,
                      fmt::format("KOV_Backup::SetPosition(This data log lost the records from "
                                  "offset {} to {} when the gateway started (a damaged stretch), "
                                  "and the standby's records reach past them: what it holds "
                                  "there is kept only by the standby, and the two data logs can "
                                  "no longer be made equal. The standby goes on after its last "
                                  "record, at offset {})",
                                  point.lost_from, point.lost_to, last->End()));
    return point;
}

// Offer puts back an entry the server could not take; this wake has it offered again.
void KOV_Backup::LinkHasRoom() {
    Wake();
}

void KOV_Backup::Wake() {
    // A primary that no standby has told its position has nothing to hand on: SetPosition
    // wakes the thread itself once one does, and that wake covers every entry listed
    // before it.
    if (mode_ == BackupMode::primary && next_.load() == kNoIndex)
        return;
    // The queue thread handles every pending entry per wake, so a release refused at the
    // maximum loses nothing.
    if (queue_ready_ && queue_ready_->Count() == 0)
        queue_ready_->Release();
}

// Also called by the destructor; a call in no mode stops nothing.
HRESULT KOV_Backup::Terminate() {
    report_.Debug("KOV_Backup::Terminate(Start ...)");
    if (mode_ != BackupMode::none)
        thread_.Stop(report_, "KOV_Backup::Terminate(Waiting thread to stop...)");
    report_.Debug("KOV_Backup::Terminate(End)");
    return S_OK;
}

void KOV_Backup::ListenProcess() {
    try {
        while (true) {
            // The array's order gives the wait results their meaning: 0 is stop, 1 is start and 2
            // is queued work.
            std::array<mvr::sync::Waitable*, 3> objects{&thread_.StopEvent(), start_.get(),
                                                        queue_ready_.get()};
            const DWORD woke = mvr::sync::WaitForMultiple(objects, timeout_);
            // On stop, a primary first tries to hand on what is pending, then tears down the link
            // on this thread, where it was made.
            if (woke == WAIT_OBJECT_0) {
                FlushBeforeStop();
                StopLink();
                thread_.Stopped();
                report_.ReportMessage(0, "KOV_Backup::ListenProcess(WAIT_OBJECT_0)");
                return;
            }
            // The time-out also runs ProcessPending, so entries put back by Offer are retried even
            // without a wake.
            if (woke == WAIT_OBJECT_0 + 1)
                StartLink();
            else if (woke == WAIT_OBJECT_0 + 2 || woke == WAIT_TIMEOUT)
                ProcessPending();
        }
    } catch (const std::exception&) {
        // After an exception the link is torn down and the thread ends; nothing more is processed
        // until Initialize runs again.
        report_.ReportMessage(DISP_E_EXCEPTION, "KOV_Backup::ListenProcess(Exception error)");
        StopLink();
        thread_.Stopped();
    }
}

// The server or client is made once and initialized at every start signal, including the restarts
// set after a gap in frames.
void KOV_Backup::StartLink() {
    if (mode_ == BackupMode::primary) {
        if (!server_)
            server_ = std::make_unique<CTCP_Server>(*this, report_);
        server_->Initialize(service_key_);
    } else {
        if (!client_)
            client_ = std::make_unique<CTCP_Client>(*this, report_);
        client_->Initialize(service_key_);
    }
}

void KOV_Backup::StopLink() {
    if (server_) {
        server_->Terminate();
        server_.reset();
    }
    if (client_) {
        client_->Terminate();
        client_.reset();
    }
}

// Claims next_ only while it is below the list size, so kNoIndex never yields an index. A failed
// CAS reloads `next` and tries again.
bool KOV_Backup::TakeIndex(std::uint32_t* index) {
    std::uint32_t next = next_.load();
    while (next < list_.Size()) {
        if (next_.compare_exchange_weak(next, next + 1)) {
            *index = next;
            return true;
        }
    }
    return false;
}

// Waits at most min(timeout_, 5000) ms, for example 1000 ms with the minimum timeout.
void KOV_Backup::FlushBeforeStop() {
    if (mode_ != BackupMode::primary || !server_ || !server_->Ready())
        return;
    // The records logged last (the sessions' closing pair) were stored and acknowledged;
    // a clean stop must not leave them only on this side.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::min<DWORD>(timeout_, kMaxStopFlushMs));
    while (std::chrono::steady_clock::now() < until && server_->Ready()) {
        // Passes stopping = true, because the stop event is already set and would otherwise end
        // the loop at once.
        ProcessPending(true);
        if (next_.load() >= list_.Size() && server_->Drained())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    report_.ReportMessage(KOV_E_FAILURE, "KOV_Backup::Terminate(The standby did not take every "
                                         "record before the stop)");
}

// Each claimed index is consumed. Only Offer puts one back, and a standby's refused Put is
// reported but not retried.
void KOV_Backup::ProcessPending(bool stopping) {
    std::uint32_t index = 0;
    while ((stopping || !thread_.StopEvent().IsSet()) && TakeIndex(&index)) {
        std::optional<ListEntry> entry = list_.At(index);
        if (!entry)
            return;
        try {
            const StoredMessage& message = entry->message;
            report_.Debug(fmt::format(
                "KOV_Backup::ListenProcess(Processing Message[idx={},uid={},cid={},msg={}])", index,
                message.UserId(), message.ConnectionId(), message.Text()));
            if (mode_ == BackupMode::primary) {
                // Ends the pass when an entry is put back, so it is not claimed again straight
                // away in a busy loop.
                if (!Offer(index, *entry))
                    return; // offered again at the next wake or time-out
            } else if (!data_log_->Put(message, entry->size)) {
                report_.Error(KOV_E_FAILURE,
                              fmt::format("KOV_Backup::ListenProcess(The data log refused "
                                          "replicated message {})",
                                          index));
            }
        } catch (const std::exception&) {
            report_.ReportMessage(KOV_E_EXCEPTION, "KOV_Backup::ListenProcess(WAIT_OBJECT_0+2: "
                                                   "Exception error)");
        }
    }
}

bool KOV_Backup::Offer(std::uint32_t index, const ListEntry& entry) {
    // Returning true with no ready server consumes the index: the next connection's Resume or
    // SetPosition sets next_ again.
    if (!server_ || !server_->Ready())
        return true; // passed over: sent after the standby's next connection
    std::string_view text = entry.message.Text();
    if (text.size() > kMaxFrameText) {
        // Only a record that reached the data log some other way (another program's file);
        // an empty frame keeps the standby's count (and, placed, its layout) in step.
        report_.Error(KOV_E_BAD_ARGUMENT,
                      fmt::format("KOV_Backup::ListenProcess(Message {} of {} bytes is too long "
                                  "for the standby link; sent empty)",
                                  index, text.size()));
        text = {};
    }
    const LONG result = server_->NewMessage(HeaderOf(index, entry), text);
    if (result == 0) {
        NoteHanded(index);
        return true;
    }
    // Puts the index back only if next_ is still index + 1, so a position set by Resume in the
    // meantime is kept.
    std::uint32_t advanced = index + 1;
    next_.compare_exchange_strong(advanced, index);
    // A positive result is not reported, and LinkHasRoom later wakes the thread to retry.
    if (result < 0)
        report_.ReportMessage(result, fmt::format("KOV_Backup::ListenProcess(The standby link "
                                                  "refused message {}: {})",
                                                  index, Hex(result)));
    return false;
}

} // namespace mvr4::server::backup
