// The checks of every client message (CompIDs and sequence numbers), the answers to the
// client's Heartbeats, TestRequests and ResendRequests, and the periodic session tasks.
#include "components/codec-fix/fix_writer.h"
#include "components/trader-gateway/field_values.h"
#include "components/trader-gateway/fix_text.h"
#include "components/trader-gateway/log_text.h"
#include "components/trader-gateway/session_timing.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"

#include <algorithm>
#include <vector>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kValidate = u"ValidateFixInputMessage";
constexpr HRESULT kDealtWith = 1;
constexpr HRESULT kInvalidCompId = HRESULT_FROM_WIN32(1169); // 0x80070491
constexpr std::uint64_t kSilenceGrace = 10 * kTicksPerSecond;
// SessionRejectReason of a tag sent without a value, and of a wrong SenderCompID or
// TargetCompID.
constexpr std::uint32_t kTagWithoutValue = 4;
constexpr std::uint32_t kCompIdProblem = 9;
// The longest TestReqID a Heartbeat carries back: the FIX writer takes the fields after the
// header (here "112=", the value and its SOH) up to its body limit.
constexpr std::size_t kMaxEchoedTestReqId =
    fix::kMaxBodyPart - std::u16string_view(u"112=").size() - 1;

HRESULT ReadText(ISMessage* message, FieldID id, std::u16string& out) {
    Variant v;
    const HRESULT hr = message ? message->GetValueByID(id, &v) : S_FALSE;
    if (hr == S_OK) {
        const auto view = v.vt == VT_BSTR ? BstrView(v.bstrVal) : std::u16string_view();
        out.assign(view.substr(0, view.find(u'\0')));
    }
    return hr;
}

// A builder's answer as the checks return it: its failure, or "dealt with".
HRESULT Answered(HRESULT built) {
    return FAILED(built) ? built : kDealtWith;
}

// A gap fill numbered below the expected number whose NewSeqNo lies above it: the numbers it
// covers from the expected one on are skipped as the client says. The client's engine numbers
// a gap fill at the first of the session messages it covers, which may be one the trader took.
bool ReachesPast(const Record& record, std::uint32_t expected) {
    return record.type == SEQUENCE_RESET_MESSAGE_TYPE && record.gap_fill && record.seq < expected &&
           record.value > expected;
}

} // namespace

HRESULT CKOV5_Trader::CheckCompIds(Record& record) {
    struct Check {
        FieldID id;
        const std::u16string& expected;
        std::u16string_view missing, wrong;
    };
    const Check checks[] = {
        {SenderCompID, settings_.remote_comp_id, u"SenderCompID is missing.",
         u"SenderCompID is wrong"},
        {TargetCompID, settings_.comp_id, u"TargetCompID is missing.", u"TargetCompID is wrong"},
    };
    for (const auto& check : checks) {
        std::u16string value;
        if (const HRESULT hr = ReadText(record.message.Get(), check.id, value); hr != S_OK)
            return RejectToClient(hr, kValidate, check.missing, record,
                                  static_cast<std::uint32_t>(check.id), kDealtWith);
        if (value == check.expected)
            continue;
        ClientReport(ERROR_SEVERITY, kInvalidCompId, kValidate,
                     check.id == SenderCompID ? u"Invalid value in <SenderCompID>."
                                              : u"Invalid value in <TargetCompID>.",
                     "compid");
        if (record.type == LOGON_MESSAGE_TYPE) {
            // A Logon from someone else is not answered: the session starts over.
            PushControl(INIT_MESSAGE_TYPE);
            return kDealtWith;
        }
        TakeRefusedNumber(record);
        record.value = static_cast<std::uint32_t>(check.id);
        record.reject_reason = kCompIdProblem;
        record.SetRejectText(check.wrong);
        const HRESULT rejected = FixReject(record);
        // Someone else on the client's line: the session ends, with a Logout saying why.
        if (check.id == SenderCompID && SUCCEEDED(rejected))
            MVRUnregister(record, true, false);
        return Answered(rejected);
    }
    return S_OK;
}

void CKOV5_Trader::TakeRefusedNumber(const Record& record) {
    if (std::uint64_t{record.seq} == std::uint64_t{last_in_} + 1) {
        RaiseLastIn(record.seq);
        TakeHeldBeyondGap();
    }
}

HRESULT CKOV5_Trader::CheckValuesPresent(Record& record) {
    std::vector<MessageField> fields;
    if (FAILED(ReadAllFields(record.message.Get(), fields)))
        return S_OK; // read again, and reported, where it matters
    const auto empty =
        std::ranges::find_if(fields, [](const MessageField& f) { return f.value.empty(); });
    if (empty == fields.end())
        return S_OK;
    record.value = static_cast<std::uint32_t>(empty->tag);
    record.reject_reason = kTagWithoutValue;
    record.SetRejectText(u"Tag specified without a value");
    Trace(kValidate, text::FormatW(u"Tag <%d> has no value; the message is refused.",
                                   static_cast<int>(empty->tag)));
    if (record.type == LOGON_MESSAGE_TYPE)
        return Answered(FixLogout(record));
    TakeRefusedNumber(record);
    return Answered(FixReject(record));
}

HRESULT CKOV5_Trader::CheckSequenceBound(Record& record) {
    // Refused before anything is logged, so no cache grows for a number that runs away.
    const std::int64_t lowest = input_offset_;
    const std::int64_t highest = std::int64_t{last_in_} + 1 + kMaxSequenceAdvance;
    const bool reset = record.type == SEQUENCE_RESET_MESSAGE_TYPE;
    std::uint32_t tag = 0;
    std::int64_t claimed = 0;
    if (record.claimed_seq < 0 || record.claimed_seq > highest ||
        (record.claimed_seq < lowest && !reset)) {
        tag = MsgSeqNum;
        claimed = record.claimed_seq;
    } else if (reset && (record.claimed_new_seq <= lowest || record.claimed_new_seq > highest)) {
        tag = NewSeqNo;
        claimed = record.claimed_new_seq;
    }
    if (tag == 0)
        return S_OK;
    record.value = tag;
    record.SetRejectText(
        text::FormatW(u"Sequence number out of range. Received: %I64d, Accepted: %I64d to %I64d.",
                      claimed, lowest + 1, highest));
    ClientReport(ERROR_SEVERITY, E_INVALIDARG, kValidate, record.reject_text, "sequence-range");
    return Answered(record.type == LOGON_MESSAGE_TYPE ? FixLogout(record) : FixReject(record));
}

HRESULT CKOV5_Trader::ValidateFixInputMessage(Record& record) {
    Trace(kValidate, u"ValidateFixInputMessage Start ...");
    last_received_ = Now();
    if (const HRESULT hr = CheckValuesPresent(record); hr != S_OK)
        return hr;
    if (const HRESULT hr = CheckCompIds(record); hr != S_OK)
        return hr;
    if (const HRESULT hr = CheckSequenceBound(record); hr != S_OK)
        return hr;
    if (IgnoredDuplicate(record))
        return kDealtWith;
    if (record.type == SEQUENCE_RESET_MESSAGE_TYPE) {
        if (record.value < last_in_) {
            record.value = NewSeqNo;
            record.SetRejectText(u"Wrong NewSeqNo value. Value must be bigger than the last one.");
            const HRESULT hr = FixReject(record);
            Trace(kValidate, u"ValidateFixInputMessage End ...");
            return Answered(hr);
        }
        if (!record.gap_fill) {
            Trace(kValidate, u"ValidateFixInputMessage End ...");
            return S_OK;
        }
    }
    record.validation = IsInOrder(record);
    HRESULT result = S_OK;
    if (record.validation == kSequenceGap &&
        (record.type == LOGON_MESSAGE_TYPE || record.type == RESEND_REQUEST_MESSAGE_TYPE)) {
        result = S_OK; // the dispatch asks for the gap
    } else if (record.validation != S_OK) {
        const std::uint32_t expected = last_in_ + 1;
        if (expected < record.seq) {
            Trace(kValidate,
                  text::FormatW(u"Message with bigger seq num! InputOffset: %lu, LastIn: %lu, "
                                u"MsgSeqNo: %lu, From: %d",
                                static_cast<unsigned long>(input_offset_),
                                static_cast<unsigned long>(expected - 1),
                                static_cast<unsigned long>(record.seq),
                                static_cast<int>(expected)));
            result = AskForGap(expected);
        } else {
            result =
                Answered(record.type == LOGON_MESSAGE_TYPE ? FixLogout(record) : FixReject(record));
        }
    }
    Trace(kValidate, u"ValidateFixInputMessage End ...");
    return result;
}

// A message sent again (PossDupFlag Y) that the session has already taken is not taken
// twice, nor refused: it is dropped with a trace. A gap fill sent again is such a message
// too, unless it reaches past the expected number: applied a second time, it would skip what
// came after it. A Logon is no resend, and a reset ignores its own number.
bool CKOV5_Trader::IgnoredDuplicate(const Record& record) {
    const std::uint32_t expected = last_in_ + 1;
    if (!record.poss_dup || record.seq >= expected || record.type == LOGON_MESSAGE_TYPE ||
        (record.type == SEQUENCE_RESET_MESSAGE_TYPE && !record.gap_fill) ||
        ReachesPast(record, expected))
        return false;
    Trace(kValidate,
          text::FormatW(u"A message sent again (PossDupFlag Y) below the expected number is "
                        u"ignored. Received: %u, Expected: %u.",
                        record.seq, expected));
    return true;
}

// One ResendRequest at a time for a gap: a client answers it with everything from `from` on,
// so each message above the gap meanwhile is no reason to ask again (each request would have
// the client send it all again). Asked again once the gap was filled and another opened, in a
// new session (the request went on a line that is gone), or once the client has left it
// unanswered for its heartbeat interval. A refused Logon's session asks for nothing: it ends
// after the client's next word, before an answer could come, and the session the trader takes
// asks for the gap.
HRESULT CKOV5_Trader::AskForGap(std::uint32_t from) {
    const std::uint64_t now = Now();
    std::u16string_view not_asked;
    {
        const std::lock_guard lock(state_mutex_);
        if (!logon_answered_)
            not_asked = u"no session is open";
        else if (refusing_)
            not_asked = u"the session's Logon was refused";
        else if (asked_.from == from && asked_.session == sessions_opened_ && now >= asked_.at &&
                 now - asked_.at < heartbeat_ticks_)
            not_asked = u"a ResendRequest for them is outstanding";
        else
            asked_ = {from, sessions_opened_, now};
    }
    if (not_asked.empty())
        return FixResend(from, 0);
    Trace(u"FixResend", text::FormatW(u"Messages from %u are not asked for: %s.", from,
                                      std::u16string(not_asked)));
    return kDealtWith;
}

HRESULT CKOV5_Trader::IsInOrder(Record& record) {
    Trace(u"IsInOrder", u"IsInOrder Start ...");
    const std::uint32_t expected = last_in_ + 1;
    // A reset is in order whatever its number. A gap fill is numbered as any message: one
    // above the expected number shows a gap before it, which is asked for first (the
    // messages it would skip were sent); one below it comes too late, unless it reaches past
    // the expected number.
    if ((record.type == SEQUENCE_RESET_MESSAGE_TYPE && !record.gap_fill) ||
        ReachesPast(record, expected))
        return S_OK;
    if (record.seq == expected) {
        Trace(u"IsInOrder", u"IsInOrder End ...");
        return S_OK;
    }
    if (record.seq > expected) {
        record.SetRejectText(text::FormatW(
            u"Message's MsgSeqNo is bigger than expected. Received: %u, Expected: %u>.", record.seq,
            expected));
        ClientReport(ERROR_SEVERITY, 0, u"IsInOrder", record.reject_text, "sequence-high");
        return kSequenceGap;
    }
    ClientReport(
        ERROR_SEVERITY, 0, u"IsInOrder",
        text::FormatW(u"Message's MsgSeqNo is less than expected. Received: %u, Expected: %u>.",
                      record.seq, expected),
        "sequence-low");
    record.SetRejectText(
        text::FormatW(u"Wrong sequence number! Too small to recover. Received: %u, Expected: %u>.",
                      record.seq, expected));
    record.value = MsgSeqNum;
    return DISP_E_OVERFLOW;
}

HRESULT CKOV5_Trader::MVRHeartbeat(Record& record) {
    Trace(u"MVRHeartbeat", u"Start ...");
    HRESULT result = S_OK;
    if (!record.poss_dup) {
        std::u16string id;
        record.has_reject_text = false;
        if (ReadText(record.message.Get(), TestReqID, id) == S_OK)
            record.SetRejectText(id);
        if (id.size() > kMaxEchoedTestReqId) {
            record.value = TestReqID;
            record.reject_reason = kValueOutOfRange;
            record.SetRejectText(u"TestReqID is too long to be sent back");
            result = FixReject(record);
        } else {
            result = FixHeartbeat(record);
        }
    }
    Trace(u"MVRHeartbeat", u"End ...");
    return result;
}

// An application message is sent again unless the client has it from the gateway already
// (its gateway id is not above the one the client's Logon named); one of the trader's own
// (gateway id 0: the refusal of a kind it does not take) always is. Of the session's messages
// only a Reject is: it may be the one answer to an order, refused while the client was away
// (FIX 4.4 gap-fills the other administrative messages).
bool CKOV5_Trader::Resendable(const std::optional<CacheEntry>& entry) const {
    if (!entry)
        return false;
    if (entry->type == REJECT_MESSAGE_TYPE)
        return true;
    return IsApplicationMessageType(entry->type) &&
           (entry->value == 0 || entry->value > last_secondary_order_id_);
}

HRESULT CKOV5_Trader::ResendOne(std::uint32_t seq, const CacheEntry& entry) {
    Record resend;
    resend.kind = RecordKind::output;
    resend.type = entry.type;
    resend.seq = seq;
    resend.value = entry.value;
    resend.connection = entry.connection;
    resend.no_relog = true;
    resend.stamped = true;
    if (FAILED(ParseLoggedMessage(entry.type, entry.log_text, resend.message)))
        return S_OK; // skipped: the gap stays for the client to notice
    // The client checks SendingTime against its clock: a resend carries a fresh one and
    // keeps the first in OrigSendingTime.
    if (FAILED(MarkSentAgain(resend.message.Get(), UtcStamp(Now()))))
        Error(E_FAIL, u"MVRResend", u"ISMessage::SetField(PossDupFlag) error.");
    PushSession(std::move(resend));
    return S_OK;
}

HRESULT CKOV5_Trader::MVRResend(Record& record) {
    Trace(u"MVRResend", u"MVRResend Start ...");
    if (record.poss_dup) {
        Trace(u"MVRResend", u"MVRResend End ...");
        return S_OK;
    }
    std::u16string begin_text, end_text;
    HRESULT hr = ReadText(record.message.Get(), BeginSeqNo, begin_text);
    if (hr != S_OK) {
        ClientReport(ERROR_SEVERITY, hr, u"MVRResend",
                     u"ISMessage::GetValueByID(BeginSeqNo) error.", "resend");
        record.value = BeginSeqNo;
        record.SetRejectText(u"BeginSeqNo is missing");
        return Answered(FixReject(record));
    }
    // No EndSeqNo asks for everything after BeginSeqNo, as EndSeqNo 0 does.
    if (FAILED(hr = ReadText(record.message.Get(), EndSeqNo, end_text))) {
        ClientReport(ERROR_SEVERITY, hr, u"MVRResend", u"ISMessage::GetValueByID(EndSeqNo) error.",
                     "resend");
        record.value = EndSeqNo;
        record.SetRejectText(u"EndSeqNo is missing");
        return Answered(FixReject(record));
    }
    const std::int64_t begin_claimed = LeadingNumber(begin_text);
    const std::int64_t end_claimed = hr == S_OK ? LeadingNumber(end_text) : 0;
    const std::uint64_t offset = output_offset_;
    const std::uint64_t last_out = offset + last_out_;
    std::uint64_t begin = begin_claimed < 0 ? 0 : static_cast<std::uint64_t>(begin_claimed);
    HRESULT result = S_OK;
    if (begin <= offset) {
        if (FAILED(result = FixFillGap(static_cast<std::uint32_t>(begin),
                                       static_cast<std::uint32_t>(offset + 1), true)))
            return result;
        begin = offset + 1;
    }
    std::uint64_t last = end_claimed <= 0 ? last_out : static_cast<std::uint64_t>(end_claimed);
    if (last > last_out)
        last = last_out;
    Trace(u"MVRResend",
          text::FormatW(u"MVRResend (Trying to resend [%I64u,%I64u) Offset: %I64u, Queue Size: %u",
                        begin, last + 1, offset, static_cast<unsigned>(output_cache_.Size())));
    for (std::uint64_t n = begin; n <= last;) {
        const auto entry = output_cache_.Get(static_cast<std::size_t>(n - offset));
        if (Resendable(entry)) {
            ResendOne(static_cast<std::uint32_t>(n), *entry);
            ++n;
            continue;
        }
        std::uint64_t m = n + 1;
        while (m <= last && !Resendable(output_cache_.Get(static_cast<std::size_t>(m - offset))))
            ++m;
        Trace(u"MVRResend", text::FormatW(u"Filling the gap [%I64u,%I64u]", n, m));
        result = FixFillGap(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m), true);
        if (FAILED(result))
            return result;
        n = m;
    }
    Trace(u"MVRResend", u"MVRResend End ...");
    return result;
}

// The session's half of the idle-time tasks, on the worker; the gateway thread checks the
// link on its own, so the worker never waits for the gateway.
HRESULT CKOV5_Trader::MVRTimeoutTasks() {
    try {
        const std::uint64_t now = Now();
        HRESULT result = S_OK;
        if (!IsLive(State())) {
            // A refused Logon's client that says nothing after the answer hears its Logout
            // once its heartbeat interval has passed.
            const auto quiet = [&] {
                const std::uint64_t heard = std::max<std::uint64_t>(last_sent_, last_received_);
                return now > heard && now - heard >= heartbeat_ticks_;
            };
            EndWithLogout([&](bool refusing) { return refusing && quiet(); }, {});
            return S_OK;
        }
        const std::uint64_t interval = heartbeat_ticks_;
        const std::uint64_t sent = last_sent_;
        const auto silent_for = [&] {
            const std::uint64_t heard = last_received_;
            return heard != 0 && now > heard ? now - heard : 0;
        };
        const std::uint64_t silent = silent_for();
        const std::uint64_t limit = 3 * interval + kSilenceGrace;
        if (sent != 0 && now > sent && now - sent >= interval) {
            Trace(u"MVRTimeoutTasks", u"MVRTimeoutTasks Send Heartbeat ...");
            Record fresh;
            result = FixHeartbeat(fresh);
        } else if (silent >= limit) {
            Trace(u"MVRTimeoutTasks",
                  u"No response from Fix Client. Terminate Fix/MVR connection.");
            // Ended once, without a word; the gateway registration stays. The silence is read
            // again under the state lock: a client heard from meanwhile (a new session's Logon
            // among it) is not ended for the silence before.
            if (EndOpen([&](bool refusing) { return !refusing && silent_for() >= limit; }).ended)
                PushControl(INIT_MESSAGE_TYPE);
        } else if (silent >= interval + kSilenceGrace) {
            Trace(u"MVRTimeoutTasks", u"MVRTimeoutTasks Send a Test Request");
            result = FixTestRequest();
        }
        return FAILED(result) ? result : S_OK;
    } catch (...) {
        Error(DISP_E_EXCEPTION, u"MVRTimeoutTasks", u"Exception error");
        return DISP_E_EXCEPTION;
    }
}

} // namespace mvr::trader
