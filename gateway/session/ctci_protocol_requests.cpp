// CTCI_Protocol: the exchange's requests that the connection's worker answers. A request
// that arrives while one of its kind waits joins it, so a flood of them queues one task.
#include "gateway/session/ctci_protocol.h"

namespace mvr4::server {

// Add returns true only when no sync is waiting, and only then is a task posted; otherwise the
// request merges into the one already queued.
void CTCI_Protocol::RequestSync(std::optional<std::uint32_t> resend_from, bool answer) {
    if (pending_sync_.Add(resend_from, answer)) {
        Post([this] { return RunSync(); });
    }
}

HRESULT CTCI_Protocol::RunSync() {
    // Take clears the waiting work, so a request arriving after this point posts a new task.
    const PendingSync::Work work = pending_sync_.Take();
    if (work.joined > 0) {
        FloodWarning(Flooded::joined, S_OK,
                     mvr::text::FormatW(u"CTCI_Protocol::SendDATA_LOSTMSGS(CID=%d, [%lu requests "
                                        u"of the exchange joined one that waited])",
                                        int{cid_}, work.joined));
    }
    // The resend goes before the answer, so the exchange has every frame when it hears
    // the last number received.
    HRESULT result = S_OK;
    if (work.resend_from) {
        result = SendDATA_LOSTMSGS(*work.resend_from);
    }
    if (work.answer) {
        // expected_in_data_ - 1 is the last number received in order. Missing numbers are asked
        // for only after this answer succeeds.
        const HRESULT answered = SendCTRL_LASTRECVD(expected_in_data_ - 1);
        if (SUCCEEDED(result)) {
            result = answered;
        }
        if (SUCCEEDED(answered)) {
            AskForMissing();
        }
    }
    return result;
}

HRESULT CTCI_Protocol::AskForMissing() {
    // Does nothing when no received number is missing, or when the missing numbers were already
    // asked for.
    if (missing_received_.Empty() || missing_asked_.exchange(true)) {
        return S_OK;
    }
    // Run by run, the last request reaching to the last number missing.
    std::vector<NumberRun> runs = missing_received_.Runs(SIZE_MAX);
    // The number of requests is capped. With a cap of 3 and runs 2–3, 5, 8–9 and 12, the third
    // request becomes 8–12, so numbers already held are asked for again rather than leaving 12
    // out.
    if (runs.size() > kMissingRunsAsked) {
        runs[kMissingRunsAsked - 1].last = runs.back().last;
        runs.resize(kMissingRunsAsked);
    }
    HRESULT result = S_OK;
    for (const NumberRun& run : runs) {
        if (const HRESULT hr = SendCTRL_RETRANSMIT(run.first, run.last); FAILED(hr)) {
            result = hr;
            break;
        }
    }
    return result;
}

void CTCI_Protocol::RequestRetransmit(std::uint32_t from, std::uint32_t to) {
    // Same joining as RequestSync: only the first gap while none waits posts a task.
    if (pending_retransmit_.Add(from, to)) {
        Post([this] { return RunRetransmit(); });
    }
}

HRESULT CTCI_Protocol::RunRetransmit() {
    const PendingRetransmit::Work work = pending_retransmit_.Take();
    if (work.joined > 0) {
        FloodWarning(Flooded::joined, S_OK,
                     mvr::text::FormatW(u"CTCI_Protocol::SendCTRL_RETRANSMIT(CID=%d, [%lu gaps "
                                        u"joined one retransmission from %lu to %lu])",
                                        int{cid_}, work.joined, work.from, work.to));
    }
    return SendCTRL_RETRANSMIT(work.from, work.to);
}

void CTCI_Protocol::RequestFrame(std::uint32_t sequence) {
    // A number joins the queued task, starts a new one, or is dropped once kMaxWaiting numbers
    // wait.
    switch (pending_frames_.Add(sequence)) {
    case PendingFrames::Added::post:
        Post([this] { return RunFrames(); });
        break;
    case PendingFrames::Added::joined:
        break;
    case PendingFrames::Added::dropped:
        FloodError(Flooded::code_540, KOV_E_BAD_ARGUMENT,
                   mvr::text::FormatW(u"CTCI_Protocol::ProcessCTRL_INVALIDDATA(CID=%d, [Frame "
                                      u"%lu is not sent again: %u frames wait already])",
                                      int{cid_}, sequence,
                                      static_cast<std::uint32_t>(PendingFrames::kMaxWaiting)));
        break;
    }
}

HRESULT CTCI_Protocol::RunFrames() {
    // Numbers are taken before the lock, so ones that arrive while it is awaited post a new task.
    // A failure does not stop the loop, and the last failure is returned.
    const std::vector<std::uint32_t> numbers = pending_frames_.Take();
    return Guarded(u"CTCI_Protocol::SendDATA_BADMSG", [&]() -> HRESULT {
        ProtocolLock lock;
        if (const HRESULT held = LockTransport(u"CTCI_Protocol::SendDATA_BADMSG", lock);
            FAILED(held)) {
            return held;
        }
        HRESULT result = S_OK;
        for (const std::uint32_t n : numbers) {
            if (const HRESULT hr = SendFrameLocked(n); FAILED(hr)) {
                result = hr;
            }
        }
        return result;
    });
}

} // namespace mvr4::server
