/*
 * Runs the socket thread of one transport line and the sender side that hands frames to it. Run
 * wraps Process, which alternates ConnectLoop (paused, counted connect attempts) with MainRound.
 * Each round waits on the stop event, the wake semaphore and whichever socket event selections are
 * registered, then dispatches to a step. A sender queues its frame in a SendSlot under the slot's
 * fill lock; a data frame may be written by the sender itself under wire_mutex_. Otherwise the
 * wake semaphore rouses the socket thread while the sender waits on the slot's done signal or on
 * done_.
 */
#include "transports/tcp/link.h"

#include "gateway/module/line_causes.h"
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "platform/com/activation.h"
#include "platform/debug/output.h"
#include "platform/text/convert.h"

#include <algorithm>
#include <array>

namespace mvr4::server::rare {
namespace {

// Steady-clock milliseconds, used only to measure how long a phase has lasted, so changes to the
// wall clock never skew it.
std::chrono::steady_clock::rep NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a code means, without the full stop the message texts end with.
std::u16string Meaning(HRESULT hr) {
    // Trailing dots, spaces and line breaks are cut, so a text "Access is denied.\r\n" becomes
    // "Access is denied". A code with no text falls back to its hex form.
    std::u16string text = FormatMessageText(hr);
    while (!text.empty() && (text.back() == u'.' || text.back() == u' ' || text.back() == u'\n' ||
                             text.back() == u'\r'))
        text.pop_back();
    return text.empty() ? mvr::text::FormatW(u"error 0x%08X", static_cast<unsigned>(hr)) : text;
}

} // namespace

// The value arrives as 64 bits so a caller's large value is clamped rather than wrapped first: 0
// becomes 101 and 2^40 becomes INFINITE - 1.
DWORD UsableTimeout(std::uint64_t ms) {
    return static_cast<DWORD>(std::clamp<std::uint64_t>(ms, 101, INFINITE - 1));
}

Link::Link(BYTE cid, mvr::ComPtr<IMCTService> sink, DWORD timeout_ms, DWORD connect_pause_ms)
    : cid_(cid), connect_pause_ms_(connect_pause_ms), timeout_ms_(UsableTimeout(timeout_ms)),
      sink_(std::move(sink)) {}

// The selection is reset before the socket. Setting selected to -1 forces the next Register on a
// fresh socket to register, even when the interest is unchanged.
void Link::SocketSide::Close() {
    events.reset();
    socket.reset();
    interest = 0;
    selected = -1;
}

// The caller gets its own copy, taken under the lock, so a DropSink running meanwhile cannot clear
// the pointer in the middle of the caller's sink call.
mvr::ComPtr<IMCTService> Link::Sink() const {
    std::lock_guard lock(sink_mutex_);
    return sink_;
}

void Link::DropSink() {
    // Declared before the lock, so the old pointer is destroyed only after the lock is released;
    // other threads calling Sink() do not wait on that release.
    mvr::ComPtr<IMCTService> old;
    std::lock_guard lock(sink_mutex_);
    old = std::exchange(sink_, nullptr);
}

void Link::TraceText(const std::u16string& text) {
    mvr::debug::Output(text);
    if (const auto sink = Sink()) {
        const mvr::Bstr line(text);
        // S_OK marks the line as a plain trace. Without a sink, the line reaches only the debugger
        // output.
        sink->NetTrace(cid_, S_OK, line.Get());
    }
}

// The member pointer lets one helper serve each sink call taking (cid, hr), such as NetConnect.
// Nothing is called once the sink is dropped.
void Link::Report(HRESULT (IMCTService::*call)(BYTE, HRESULT), HRESULT hr) {
    if (const auto sink = Sink())
        ((*sink).*call)(cid_, hr);
}

void Link::ReportCause(HRESULT hr, std::string_view cause, const std::u16string& text) {
    mvr::debug::Output(text);
    const auto sink = Sink();
    if (!sink)
        return;
    std::u16string line = text;
    // The throttle key joins the cid and the cause, e.g. "MCT 3 connecting". When AdmitLineCause
    // refuses, the line still goes out, but with S_OK, as a plain trace.
    const std::string key = "MCT " + std::to_string(cid_) + " " + std::string(cause);
    const HRESULT shown = AdmitLineCause(key, line) ? hr : S_OK;
    sink->NetTrace(cid_, shown, mvr::Bstr(std::u16string_view(line)).Get());
}

void Link::EnterPhase(Phase phase) {
    // The count restarts on each entry into ready, so ReportUnfinished judges only frames received
    // since this line came up.
    if (phase == Phase::ready)
        control_frames_in_.store(0);
    phase_since_.store(NowMs());
    phase_.store(phase);
}

void Link::ReportUnfinished() {
    // For example, a phase entered at 5000 ms and closed at 35000 ms reports 30000 ms.
    const auto waited = static_cast<unsigned long long>(NowMs() - phase_since_.load());
    switch (phase_.load()) {
    case Phase::connecting:
        ReportCause(mvr::HresultFromSystemError(WSAETIMEDOUT), "connecting",
                    mvr::text::FormatW(u"MCT::CloseConnection(CID=%d, [The exchange did not take "
                                       u"the control line in %llu ms])",
                                       Cid(), waited));
        return;
    case Phase::awaiting_data:
        ReportCause(mvr::HresultFromSystemError(WSAETIMEDOUT), "no data line",
                    mvr::text::FormatW(u"MCT::CloseConnection(CID=%d, [The exchange did not "
                                       u"connect the data line in the %llu ms since the control "
                                       u"line was up])",
                                       Cid(), waited));
        return;
    case Phase::ready:
        // A ready line on which the exchange has spoken reports nothing here; only silence since
        // it came up is worth a cause.
        if (control_frames_in_.load() == 0)
            ReportCause(mvr::HresultFromSystemError(WSAETIMEDOUT), "no answer",
                        mvr::text::FormatW(u"MCT::CloseConnection(CID=%d, [The exchange sent "
                                           u"nothing on the control line in the %llu ms since "
                                           u"the line was up])",
                                           Cid(), waited));
        return;
    case Phase::idle:
        return;
    }
}

void Link::ReportError(HRESULT hr, std::u16string_view text) {
    // The narrowed text itself serves as the cause, so each distinct error text is throttled on
    // its own. NetError then gets the bare text.
    ReportCause(hr, mvr::text::Narrow(text),
                mvr::text::FormatW(u"MCT::NetProcess(CID=%d, [%s <0x%08X %s>])", Cid(), text,
                                   static_cast<unsigned>(hr), Meaning(hr)));
    if (const auto sink = Sink()) {
        const mvr::Bstr line(text);
        sink->NetError(cid_, hr, line.Get());
    }
}

void Link::Run() {
    // Recorded first, so Hand can recognise a send made from inside this thread's own sink calls.
    socket_thread_.store(std::this_thread::get_id());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
        Process();
    } catch (...) {
        // An escaped exception leaves the line in ERROR_STATE.
        state_.store(ERROR_STATE);
        Trace(u"MCT::NetProcess(CID=%d, [***exception***])", Cid());
    }
    try {
        // The sockets are closed whether or not Process threw. done_ is set only afterwards, so a
        // WaitDone that succeeds sees a thread that has finished with the sockets.
        CloseSockets();
    } catch (...) {
    }
    done_.Set();
    CoUninitialize();
}

void Link::Process() {
    // A round ending in reconnect falls back here to connect again; end, or a failed ConnectLoop,
    // ends the thread.
    while (ConnectLoop()) {
        Next next = Next::go_on;
        while (next == Next::go_on)
            next = MainRound();
        if (next == Next::end)
            return;
    }
}

// Up to three attempts, each after the connect pause (twice that apart); the fourth call
// reports that they are used up.
bool Link::ConnectLoop() {
    for (;;) {
        // The pause before each attempt doubles as the stop check: a stop set during it ends the
        // loop at once.
        if (stop_.Wait(connect_pause_ms_) == WAIT_OBJECT_0) {
            StopPath();
            return false;
        }
        HRESULT hr = KOV_E_EXCEPTION;
        try {
            hr = Connect();
        } catch (...) {
            // A throwing Connect counts as a failed attempt with DISP_E_EXCEPTION.
            hr = DISP_E_EXCEPTION;
        }
        if (SUCCEEDED(hr))
            return true;
        Trace(u"MCT::NetProcess(CID=%d, [Trying to connect. TryNo: %d, Error 0x%lx])", Cid(),
              attempts_, static_cast<unsigned long>(hr));
        // When a stop is set with attempts left, this branch is skipped. Since attempts_ is not
        // above the limit, the loop then returns false without a NetConnect report.
        if (attempts_ <= kMaxConnectAttempts && !stop_.IsSet()) {
            last_error_ = S_OK;
            if (stop_.Wait(connect_pause_ms_) == WAIT_OBJECT_0) {
                StopPath();
                return false;
            }
            continue;
        }
        if (attempts_ > kMaxConnectAttempts) {
            // The cause reports connect_error_, the last failed connect, while NetConnect receives
            // this attempt's hr.
            if (const HRESULT failed = connect_error_.load(); FAILED(failed))
                ReportCause(failed, "connect",
                            mvr::text::FormatW(u"MCT::Connect(CID=%d, [No control line to the "
                                               u"exchange after %d attempts: %s])",
                                               Cid(), static_cast<int>(kMaxConnectAttempts),
                                               Meaning(failed)));
            Report(&IMCTService::NetConnect, hr);
        }
        last_error_ = hr;
        return false;
    }
}

// Registers a side's interest when it changed; the selection records events between
// rounds, so registering the same set again would only cost a wake-up.
int Link::Register(SocketSide& side) {
    if (side.selected == side.interest)
        return 0;
    const int err = side.events->Select(side.socket.get(), side.interest);
    // A failed registration leaves selected at -1, so the next round tries again even if the
    // interest has not changed.
    side.selected = err == 0 ? side.interest : -1;
    return err;
}

Link::Next Link::MainRound() {
    Trace(u"MCT::NetProcess([CID=%d],[DataEvents=%ld],[CntrlNetEvent=%ld]", Cid(), data_.interest,
          control_.interest);
    // Stop always sits at index 0 and wake at index 1; control and data follow only when
    // registered. Their indexes otherwise stay at list.size(), which no wait result can match, so
    // an unregistered side is never dispatched.
    std::array<mvr::sync::Waitable*, 4> list{};
    std::size_t count = 0;
    list[count++] = &stop_;
    const std::size_t wake_index = count;
    list[count++] = &wake_;
    std::size_t control_index = list.size();
    std::size_t data_index = list.size();
    if (control_.socket && control_.events) {
        if (const int err = Register(control_); err != 0) {
            last_error_ = mvr::HresultFromSystemError(err);
            Trace(u"MCT::NetProcess(CID=%d, [WSAEventSelect (control), ERROR_STATE, Error %d])",
                  Cid(), err);
            // Outside CONNECT_STATE a failed registration only leaves the control side out of this
            // wait; it is retried next round.
            if (state_.load() == CONNECT_STATE) {
                Report(&IMCTService::NetConnect, last_error_);
                state_.store(ERROR_STATE);
                return Next::end;
            }
        } else {
            control_index = count;
            list[count++] = control_.events.get();
        }
    }
    // The data side joins the wait only once it has an interest, which a side with nothing to
    // watch does not have.
    if (data_.interest != 0 && data_.socket && data_.events) {
        if (const int err = Register(data_); err != 0) {
            last_error_ = mvr::HresultFromSystemError(err);
            Trace(u"MCT::NetProcess(CID=%d, [WSAEventSelect (data), ERROR_STATE, Error "
                  u"%d][DataEvents = %ld]",
                  Cid(), err, data_.interest);
            if (state_.load() == CONNECT_STATE) {
                Report(&IMCTService::NetConnect, last_error_);
                state_.store(ERROR_STATE);
                return Next::end;
            }
        } else {
            data_index = count;
            list[count++] = data_.events.get();
        }
    }

    DWORD error = 0;
    const DWORD woke =
        mvr::sync::WaitForMultiple(std::span(list.data(), count), timeout_ms_.load(), &error);
    // Stop is checked after every wake, whatever woke the wait, so it wins over events that
    // arrived together with it.
    if (stop_.IsSet()) {
        StopPath();
        return Next::end;
    }
    if (woke == WAIT_TIMEOUT)
        return TimeoutStep();
    if (woke == WAIT_FAILED)
        return WaitFailedStep(error);
    const std::size_t index = woke - WAIT_OBJECT_0;
    // A release by Hand: queued frames are written and the round repeats.
    if (index == wake_index) {
        Trace(u"MCT::NetProcess(CID=%d, [NetworkEvent])", Cid());
        WriteFrames();
        return Next::go_on;
    }
    if (index == control_index)
        return ControlStep();
    if (index == data_index)
        return DataStep();
    return Next::go_on;
}

HRESULT Link::WaitWritten(mvr::sync::Event& signal, DWORD wait_ms) {
    // The slot's signal is index 0 and done_ is index 1; Hand reads WAIT_OBJECT_0 + 1 as the
    // thread having ended.
    std::array<mvr::sync::Waitable*, 2> list{&signal, &done_};
    return mvr::sync::WaitForMultiple(list, wait_ms);
}

// The sender's own write of the frame it has just queued, when the line is ready and the
// socket thread is not at it. A frame the socket cannot take whole now is left on the wire
// for the socket thread; one the socket refuses (the line is gone) is taken back unwritten,
// so that the socket thread meets the end of the line as a close, not as a failed write.
template <std::size_t N> Link::OwnWrite Link::WriteOwnFrame(SendSlot<N>& slot, int& error) {
    // Only a try-lock, so a sender never blocks behind the socket thread; a busy lock hands the
    // frame on.
    std::unique_lock wire(wire_mutex_, std::try_to_lock);
    if (!wire.owns_lock())
        return OwnWrite::handed_on;
    const SOCKET s = data_wire_;
    if (s == INVALID_SOCKET || state_.load() != READY_STATE || !slot.TakeQueued())
        return OwnWrite::handed_on;
    const std::string_view rest = slot.Rest();
    const auto sent = mvr::sync::Send(s, rest.data(), static_cast<int>(rest.size()));
    // Nothing was written, so the whole frame is left for the socket thread.
    if (sent.error == WSAEWOULDBLOCK || sent.error == WSAENOBUFS)
        return OwnWrite::handed_on;
    if (!sent.ok()) {
        error = sent.error;
        slot.TakeBack();
        return OwnWrite::refused;
    }
    // A partial send, say 300 of 500 bytes, advances written; the rest goes out through the socket
    // thread.
    slot.written += static_cast<std::size_t>(sent.value);
    if (slot.written < slot.length)
        return OwnWrite::handed_on;
    slot.FinishOwn();
    return OwnWrite::done;
}

template <std::size_t N>
HRESULT Link::Hand(SendSlot<N>& slot, std::string_view frame, const std::atomic<bool>& socket_open,
                   DWORD wait_ms, bool data) {
    // Checked again after queueing, because the socket thread may end the line between the two
    // checks.
    const auto usable = [&] {
        const MctState state = state_.load();
        return state != ERROR_STATE && state != CLOSING_STATE && socket_open.load() &&
               !done_.IsSet();
    };
    {
        std::lock_guard lock(slot.fill);
        if (!usable())
            return MCT_E_NOT_READY;
        // Each slot holds one frame at a time; a second sender is turned away at once instead of
        // waiting.
        if (slot.phase.load() != SlotPhase::idle)
            return KOV_E_TOO_MANY_PENDING; // the earlier frame is still going out
        slot.Queue(frame);
        // The socket thread may have lost the line while the frame was queued.
        if (!usable() && slot.Withdraw())
            return MCT_E_NOT_READY;
        if (socket_thread_.load() == std::this_thread::get_id()) {
            // A sink sending from inside one of our reports: this thread cannot wait for
            // itself, so it writes now; what does not fit goes out later, whole.
            WriteFrames();
            return slot.done_signal.Wait(0) == WAIT_OBJECT_0 ? slot.result.load()
                                                             : KOV_E_SEND_TIMEOUT;
        }
        // Orders wait for no thread but their own; control frames (few, and none on an
        // order's way) keep going through the socket thread.
        int error = 0;
        // Control frames never take the own-write path.
        switch (data ? WriteOwnFrame(slot, error) : OwnWrite::handed_on) {
        case OwnWrite::done:
            Trace(u"MCT::NetworkEvent(CID=%d, [DATA=<%S>])", Cid(), frame);
            Trace(u"MCT::NetworkEvent(CID=%d, [Data Send][DataEvents = FD_READ | FD_CLOSE])",
                  Cid());
            return slot.result.load();
        case OwnWrite::refused:
            Trace(u"MCT::SendDataMessage(CID=%d, [send (data) refused, Error <%d>])", Cid(), error);
            return MCT_E_NOT_READY;
        case OwnWrite::handed_on:
            break;
        }
        // When the wake cannot be released, Withdraw succeeds only for a frame not yet taken, and
        // that frame is reported refused.
        if (const DWORD err = wake_.Release(1); err != ERROR_SUCCESS) {
            if (slot.Withdraw()) {
                if (data)
                    Trace(u"MCT::SendDataMessage(CID=%d, [ReleaseSemaphore error: 0x%lx])", Cid(),
                          static_cast<unsigned long>(err));
                else
                    Trace(u"MCT::SendControlMessage(CID=%d, [ReleaseSemaphore error: 0x%lx])",
                          Cid(), static_cast<unsigned long>(err));
                return MCT_E_WAKEUP_REFUSED;
            }
            // Already taken onto the wire: the thread is awake; wait for it as usual.
        }
    }
    if (data)
        Trace(u"MCT::SendDataMessage(CID=%d, [Waiting data to be send])", Cid());
    // The wait happens outside the fill lock, so a concurrent sender gets KOV_E_TOO_MANY_PENDING
    // at once rather than blocking for this whole wait.
    const DWORD woke = WaitWritten(slot.done_signal, wait_ms);
    if (woke == WAIT_OBJECT_0)
        return slot.result.load();
    if (woke == WAIT_OBJECT_0 + 1) {
        // The thread ended; a frame it never started is taken back, one it finished or
        // gave up on has its result.
        if (slot.Withdraw())
            return MCT_E_NOT_READY;
        if (slot.done_signal.Wait(0) == WAIT_OBJECT_0)
            return slot.result.load();
        return MCT_E_NOT_READY;
    }
    if (data)
        Trace(u"MCT::SendDataMessage(CID=%d, [Timeout while waiting for message to be send])",
              Cid());
    else
        Trace(u"MCT::SendControlMessage(CID=%d, [Timeout while waiting for control message to be "
              u"send])",
              Cid());
    return KOV_E_SEND_TIMEOUT; // still pending: it goes out whole later, or is abandoned
}

HRESULT Link::SendControl(std::string_view text, DWORD wait_ms) {
    // Always a full frame of kControlFrameSize bytes. A longer text is cut, and a 5-byte text goes
    // out as those 5 bytes followed by 26 zero bytes.
    std::array<char, kControlFrameSize> frame{};
    text.copy(frame.data(), std::min(text.size(), frame.size()));
    return Hand(control_out_, std::string_view(frame.data(), frame.size()), control_open_, wait_ms,
                false);
}

HRESULT Link::SendData(std::string_view text) {
    // Data sends always wait the fixed kDataSendWaitMs (two minutes) and depend on data_open_, not
    // on a caller's bound.
    return Hand(data_out_, text, data_open_, kDataSendWaitMs, true);
}

} // namespace mvr4::server::rare
