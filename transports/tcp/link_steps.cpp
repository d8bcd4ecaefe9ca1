// The socket thread's steps after a wait: network events on either socket, writes of the
// pending frames, the time-out and the stop.
#include "interfaces/mct_results.h"
#include "interfaces/mct_text.h"
#include "platform/debug/output.h"
#include "transports/tcp/link.h"
#include "transports/tcp/login_mask.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sched.h>

namespace mvr4::server::rare {
namespace {

void NoDelay(SOCKET s) {
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

// data_wire_ is the copy of the data socket that senders read under wire_mutex_; AcceptData calls
// this after the accepted connection has replaced the listener.
void Link::PublishWire() {
    std::lock_guard wire(wire_mutex_);
    data_wire_ = data_.socket.get();
}

// Resets all state of one line so a new attempt starts clean. The wire becomes INVALID_SOCKET
// under wire_mutex_ before the sockets close, and the lock is held to the end, so no reader of
// data_wire_ under the mutex sees a closed socket. Partial control input and the data reader are
// dropped so the next line starts on a frame boundary.
void Link::CloseSockets() {
    EnterPhase(Phase::idle);
    control_open_.store(false);
    data_open_.store(false);
    std::lock_guard wire(wire_mutex_);
    data_wire_ = INVALID_SOCKET;
    control_.Close();
    data_.Close();
    data_listening_ = false;
    control_received_ = 0;
    reader_ = DataReader{};
    // Whatever was queued or half written will not go out on a new line.
    control_out_.Abandon(MCT_E_NOT_READY);
    data_out_.Abandon(MCT_E_NOT_READY);
}

// Records the error and the state only; the sockets stay open until a close or a new attempt.
void Link::EnterError(HRESULT error) {
    last_error_ = error;
    state_.store(ERROR_STATE);
}

// Closes both sockets and returns to INIT_STATE, so a later Connect starts from scratch.
void Link::StopPath() {
    Trace(u"MCT::NetProcess(CID=%d, [Force to die!!,INIT_STATE])", Cid());
    CloseSockets();
    state_.store(INIT_STATE);
}

// On a wait time-out an earlier error is reported and the run ends; otherwise the time-out doubles
// as a retry of pending frames, which WriteFrames sends only in READY_STATE.
Link::Next Link::TimeoutStep() {
    if (state_.load() == ERROR_STATE) {
        Trace(u"MCT::NetProcess(CID=%d, [WAIT_TIMEOUT (ERROR_STATE), INIT_STATE])", Cid());
        ReportError(last_error_, u"WAIT_TIMEOUT (m_state == ERROR_STATE)");
        return Next::end;
    }
    WriteFrames();
    return Next::go_on;
}

// A failed wait ends the run: the system error is kept in last_error_, reported, and ERROR_STATE
// set.
Link::Next Link::WaitFailedStep(DWORD error) {
    last_error_ = mvr::HresultFromSystemError(static_cast<long>(error));
    Trace(u"MCT::NetProcess(CID=%d, [WaitForMultipleObjects returns WAIT_FAILED, NumWaits=%lu, "
          u"error=0x%lx])",
          Cid(), 4ul, static_cast<unsigned long>(last_error_));
    ReportError(last_error_, u"WAIT_FAILED error");
    state_.store(ERROR_STATE);
    Trace(u"MCT::NetProcess(CID=%d, [***exception***])", Cid());
    return Next::end;
}

void Link::WriteFrames() {
    Trace(u"MCT::NetworkEvent(CID=%d, [State=%d])", Cid(), static_cast<int>(state_.load()));
    if (state_.load() != READY_STATE)
        return;
    WriteFrame(data_out_, data_, true);
    WriteFrame(control_out_, control_, false);
    Trace(u"MCT::NetworkEvent(End)");
}

// Sends what is left of one frame without blocking. Take, under wire_mutex_, yields false when
// there is nothing for this thread to write; a full buffer keeps FD_WRITE wanted, an error
// finishes the slot with it, and a partial send advances written. For a frame of length 100 whose
// first send takes 60, written becomes 60 and FD_WRITE stays wanted; once a later send brings
// written to 100, FD_WRITE is dropped and Finish(S_OK) releases the sender.
template <std::size_t N> void Link::WriteFrame(SendSlot<N>& slot, SocketSide& side, bool data) {
    if (state_.load() != READY_STATE || !side.socket)
        return;
    {
        // A sender may be writing this frame itself; what it leaves on the wire is ours.
        std::lock_guard wire(wire_mutex_);
        if (!slot.Take())
            return;
    }
    const std::string_view rest = slot.Rest();
    // Data frames are traced as they are; a control frame is quoted whole, up to its length,
    // through MaskLogin.
    if (data)
        Trace(u"MCT::NetworkEvent(CID=%d, [DATA=<%S>])", Cid(), rest);
    else
        Trace(u"MCT::NetworkEvent(CID=%d, [CONTROL=<%S>])", Cid(),
              MaskLogin(std::string_view(slot.bytes.data(), slot.length)));
    const auto sent =
        mvr::sync::Send(side.socket.get(), rest.data(), static_cast<int>(rest.size()));
    // WSAENOBUFS is treated like a full send buffer: the frame stays taken and is tried again on
    // FD_WRITE.
    if (sent.error == WSAEWOULDBLOCK || sent.error == WSAENOBUFS) {
        side.interest |= FD_WRITE; // FD_WRITE comes back when there is room
        sched_yield();
        return;
    }
    if (!sent.ok()) {
        EnterError(mvr::HresultFromSystemError(sent.error));
        if (data)
            Trace(u"MCT::NetworkEvent(CID=%d, [send (data), ERROR_STATE, Error <%d>])", Cid(),
                  sent.error);
        else
            Trace(u"MCT::NetworkEvent(CID=%d, [send (control), ERROR_STATE, Error <%d>])", Cid(),
                  sent.error);
        slot.Finish(last_error_); // the sender hears of the failure at once
        return;
    }
    slot.written += static_cast<std::size_t>(sent.value);
    if (slot.written < slot.length) {
        side.interest |= FD_WRITE;
        return;
    }
    side.interest &= ~FD_WRITE;
    if (data)
        Trace(u"MCT::NetworkEvent(CID=%d, [Data Send][DataEvents = FD_READ | FD_CLOSE])", Cid());
    slot.Finish(S_OK);
}

// Handles the control socket's events in the order connect, write, read, close. Close comes last,
// so a reply that arrived with it is still read and handed on before the line is torn down.
Link::Next Link::ControlStep() {
    int enum_error = 0;
    const auto events = control_.events->Enum(&enum_error);
    // A successful connect moves to CONNECT_STATE and starts listening on the data port; a failed
    // connect or listen returns reconnect with ERROR_STATE set and that side's interest set to 0.
    if (events.Has(FD_CONNECT)) {
        if (const int err = events.Error(FD_CONNECT_BIT); err == 0) {
            // The phase first: whoever reads the trace may rely on it.
            state_.store(CONNECT_STATE);
            EnterPhase(Phase::awaiting_data);
            Trace(u"MCT::NetProcess(CID=%d, [FD_CONNECT (control), CONNECT_STATE],[CntrlEvents = "
                  u"FD_READ | FD_CLOSE],[DataEvents = FD_ACCEPT | FD_CLOSE])",
                  Cid());
            control_.interest = FD_READ | FD_CLOSE;
            data_.interest = FD_ACCEPT | FD_CLOSE;
            NoDelay(control_.socket.get());
            if (!StartListening()) {
                state_.store(ERROR_STATE);
                data_.interest = 0;
                Trace(u"MCT::NetProcess(CID=%d, [listen (data), ERROR_STATE, Error: %d][DataEvents "
                      u"= 0])",
                      Cid(), static_cast<int>(last_error_ & 0xFFFF));
                return Next::reconnect;
            }
        } else {
            EnterError(mvr::HresultFromSystemError(err));
            connect_error_.store(last_error_);
            control_.interest = 0;
            Trace(u"MCT::NetProcess(CID=%d, [FD_CONNECT (control), ERROR_STATE, Error: "
                  u"%d][DataEvents = 0])",
                  Cid(), err);
            return Next::reconnect;
        }
    }
    if (events.Has(FD_WRITE)) {
        // A write error abandons the queued control frame with that error so its sender returns;
        // the run goes on in ERROR_STATE.
        if (const int err = events.Error(FD_WRITE_BIT); err != 0) {
            Trace(u"MCT::NetProcess(CID=%d, [FD_WRITE (control), ERROR_STATE, Error %d])", Cid(),
                  err);
            EnterError(mvr::HresultFromSystemError(err));
            control_.interest = 0;
            control_out_.Abandon(last_error_);
            return Next::go_on;
        }
        Trace(u"MCT::NetProcess(CID=%d, [FD_WRITE control])", Cid());
        WriteFrame(control_out_, control_, false);
    }
    if (events.Has(FD_READ)) {
        if (const int err = events.Error(FD_READ_BIT); err != 0) {
            Trace(u"MCT::NetProcess(CID=%d, [FD_READ, (control), ERROR_STATE, Error %d])", Cid(),
                  err);
            EnterError(mvr::HresultFromSystemError(err));
            control_.interest = 0;
            ReportError(last_error_, u"Read (control) error");
            return Next::go_on;
        }
        ReadControl();
    }
    if (events.Has(FD_CLOSE))
        return CloseStep(true, events.Error(FD_CLOSE_BIT));
    return Next::go_on;
}

void Link::ReadControl() {
    Trace(u"MCT::NetProcess(CID=%d, [FD_READ (control)])", Cid());
    for (int reads = 0; reads < kReadsPerRound; ++reads) {
        if (!ReadControlOnce())
            return;
    }
}

// Control frames have the fixed size kControlFrameSize and may arrive in pieces: each recv asks
// only for what the current frame lacks, and control_received_ carries the count across reads and
// rounds. Were the size 80, reads of 50 and 30 make one frame, passed whole to NetControlReply; a
// failure there is only traced.
bool Link::ReadControlOnce() {
    const auto got = mvr::sync::Recv(control_.socket.get(), control_in_.data() + control_received_,
                                     static_cast<int>(kControlFrameSize - control_received_));
    if (got.error == WSAEWOULDBLOCK) {
        return false;
    }
    if (!got.ok()) {
        EnterError(mvr::HresultFromSystemError(got.error));
        control_.interest = 0;
        Trace(u"MCT::NetProcess(CID=%d, [FD_READ (control), ERROR_STATE, Error <%d>])", Cid(),
              got.error);
        ReportError(last_error_, u"recv (control) error");
        return false;
    }
    if (got.value == 0)
        return false; // the peer has closed; FD_CLOSE follows
    control_received_ += static_cast<std::size_t>(got.value);
    if (control_received_ < kControlFrameSize)
        return true;
    control_received_ = 0;
    control_frames_in_.fetch_add(1);
    const mvr::Bstr text =
        mvr::WidenFromLine(std::string_view(control_in_.data(), control_in_.size()));
    if (const auto sink = Sink()) {
        if (const HRESULT hr = sink->NetControlReply(cid_, text.Get()); FAILED(hr))
            Trace(u"MCT::NetProcess(CID=%d, [FD_READ (NetControlReply) Error 0x%lx])", Cid(),
                  static_cast<unsigned long>(hr));
    }
    // True after a whole frame, so ReadControl tries the next one within its read budget.
    return true;
}

// Only the family and the IPv4 address are compared, not the port, against the address the control
// line was connected to.
bool Link::IsExchange(const sockaddr_in& peer) const {
    return peer.sin_family == AF_INET && peer.sin_addr.s_addr == remote_.sin_addr.s_addr;
}

// Accepts one connection on the listening data socket. A connection from any other address is
// closed and reported through NetTrace with WSAEACCES while listening goes on; the exchange's
// connection replaces the listener and brings the link to READY_STATE.
void Link::AcceptData() {
    Trace(u"MCT::NetProcess(CID=%d, [FD_ACCEPT (data)])", Cid());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const auto accepted =
        mvr::sync::Accept(data_.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted.error == WSAEWOULDBLOCK)
        return;
    // An accept error sets ERROR_STATE and tells the gateway through NetConnect; the listener is
    // kept.
    if (!accepted.ok()) {
        Trace(u"MCT::NetProcess(CID=%d, [FD_ACCEPT (data), ERROR_STATE, Error <%d>])", Cid(),
              accepted.error);
        EnterError(mvr::HresultFromSystemError(accepted.error));
        Report(&IMCTService::NetConnect, last_error_);
        return;
    }
    mvr::sync::UniqueSocket connection(accepted.value);
    if (!IsExchange(peer)) {
        // Only the exchange we connected to may open the data line; the port stays open
        // for it.
        char text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        connection.reset();
        const std::u16string line =
            mvr::text::FormatW(u"MCT::NetProcess(CID=%d, [FD_ACCEPT (data), connection from "
                               u"<%S> refused: not the exchange])",
                               Cid(), text);
        mvr::debug::Output(line);
        if (const auto sink = Sink()) {
            const mvr::Bstr bstr(line);
            sink->NetTrace(cid_, mvr::HresultFromSystemError(WSAEACCES), bstr.Get());
        }
        return;
    }
    Trace(u"MCT::NetProcess(CID=%d, [FD_ACCEPT (data), READY_STATE][DataEvents = FD_READ | "
          u"FD_WRITE | FD_CLOS])",
          Cid());
    data_.events.reset();
    data_.selected = -1;
    int err = 0;
    data_.events = mvr::sync::SocketEvents::Create(&err);
    // If the new event object cannot be made, the accepted connection is still held by connection
    // and closes on return, while data_.socket keeps the listener.
    if (!data_.events) {
        EnterError(mvr::HresultFromSystemError(err));
        Report(&IMCTService::NetConnect, last_error_);
        return;
    }
    data_.socket = std::move(connection); // closes the listening socket
    data_listening_ = false;
    NoDelay(data_.socket.get());
    data_.interest = FD_READ | FD_WRITE | FD_CLOSE;
    reader_ = DataReader{};
    // A line that came up resets the attempt count and both error records for the next Connect.
    attempts_ = 0;
    last_error_ = S_OK;
    connect_error_.store(S_OK);
    EnterPhase(Phase::ready);
    // READY_STATE is set before the wire is published and NetConnect is reported, so a sender
    // reacting to the report finds the line ready.
    state_.store(READY_STATE);
    PublishWire();
    Report(&IMCTService::NetConnect, S_OK);
    WriteFrames(); // frames handed over while the line was still being set up
}

// Same order as ControlStep. An accept event is acted on only while the data socket listens; one
// without an error that arrives after the listener was replaced is ignored.
Link::Next Link::DataStep() {
    int enum_error = 0;
    const auto events = data_.events->Enum(&enum_error);
    if (events.Has(FD_ACCEPT)) {
        if (const int err = events.Error(FD_ACCEPT_BIT); err == 0 && data_listening_) {
            AcceptData();
        } else if (err != 0) {
            EnterError(mvr::HresultFromSystemError(err));
            data_.interest = 0;
            Trace(u"MCT::NetProcess(CID=%d, [FD_ACCEPT (data), ERROR_STATE, Error <%d>][DataEvents "
                  u"= 0])",
                  Cid(), err);
            Report(&IMCTService::NetConnect, last_error_);
        }
    }
    if (events.Has(FD_WRITE)) {
        if (const int err = events.Error(FD_WRITE_BIT); err != 0) {
            Trace(u"MCT::NetProcess(CID=%d, [FD_WRITE, ERROR_STATE, Error <%d>][DataEvents = 0])",
                  Cid(), err);
            EnterError(mvr::HresultFromSystemError(err));
            data_.interest = 0;
            data_out_.Abandon(last_error_);
            return Next::go_on;
        }
        WriteFrame(data_out_, data_, true);
    }
    if (events.Has(FD_READ)) {
        if (const int err = events.Error(FD_READ_BIT); err != 0) {
            Trace(u"MCT::NetProcess(CID=%d, [FD_READ, ERROR_STATE, Error <%d>][DataEvents = 0])",
                  Cid(), err);
            EnterError(mvr::HresultFromSystemError(err));
            data_.interest = 0;
            ReportError(last_error_, u"Read error");
            return Next::go_on;
        }
        ReadData();
    }
    if (events.Has(FD_CLOSE))
        return CloseStep(false, events.Error(FD_CLOSE_BIT));
    return Next::go_on;
}

void Link::ReadData() {
    Trace(u"MCT::NetProcess(CID=%d, [FD_READ])", Cid());
    // Header and body, and frames behind them, are read while they are there, a bounded
    // number of reads per round so that sends and a stop are not held up.
    for (int reads = 0; reads < kReadsPerRound; ++reads) {
        if (!ReadDataOnce())
            return;
    }
}

// Reads into the space DataReader asks for; an empty request ends the round. After one recv,
// Received and then Next report each complete frame in turn until need_more, so several frames
// from one read are all handed on.
bool Link::ReadDataOnce() {
    const auto want = reader_.Want();
    if (want.empty())
        return false;
    const auto got =
        mvr::sync::Recv(data_.socket.get(), want.data(), static_cast<int>(want.size()));
    if (got.error == WSAEWOULDBLOCK) {
        return false;
    }
    if (!got.ok()) {
        EnterError(mvr::HresultFromSystemError(got.error));
        data_.interest = 0;
        Trace(u"MCT::NetProcess(CID=%d, [FD_READ, ERROR_STATE, Error <%d>][DataEvents = 0])", Cid(),
              got.error);
        ReportError(last_error_, u"recv error (data)");
        return false;
    }
    if (got.value == 0)
        return false; // the peer has closed; FD_CLOSE follows
    // One read may bring several frames: each is handed on before the next read.
    for (auto status = reader_.Received(static_cast<std::size_t>(got.value));;
         status = reader_.Next()) {
        switch (status) {
        case DataReader::Status::need_more:
            return true;
        case DataReader::Status::bad_header:
            // The stream position is lost: nothing more is read from this line.
            Trace(u"MCT::NetProcess(CID=%d, [FD_READ (data) Illegal message format])", Cid());
            EnterError(MCT_E_BAD_LENGTH);
            data_.interest = 0;
            ReportError(MCT_E_BAD_LENGTH, u"recv error (header length)");
            return false;
        case DataReader::Status::frame:
            // A sink that refused the frame has already set ERROR_STATE; reading stops for this
            // round.
            if (!HandOnFrame())
                return false;
            break;
        }
    }
}

// Widens the frame taken from the reader and passes it to NetDataReply; with no sink the frame is
// dropped. Returns false only when the sink reports a failure.
bool Link::HandOnFrame() {
    const mvr::Bstr text = mvr::WidenFromLine(reader_.Frame());
    Trace(u"MCT::NetProcess(FD_READ: (data) <%s>)", text.View());
    if (const auto sink = Sink()) {
        if (const HRESULT hr = sink->NetDataReply(cid_, text.Get()); FAILED(hr)) {
            // The state first: a sender writes its own frame only while the line is ready.
            EnterError(hr);
            Trace(u"MCT::NetProcess(CID=%d, [FD_READ NewNetReply, ERROR_STATE, Error <0x%lx>])",
                  Cid(), static_cast<unsigned long>(hr));
            return false;
        }
    }
    return true;
}

// Handles a close of either socket. The state is read before CloseSockets frees both sides: in
// CONNECT_STATE or INIT_STATE the run ends with NetConnect told of MCT_E_PEER_CLOSED; in
// READY_STATE the link goes to ERROR_STATE and reports the error; in any other state nothing is
// reported.
Link::Next Link::CloseStep(bool control_side, int error) {
    if (control_side && error != 0)
        Trace(u"MCT::NetProcess(CID=%d, [FD_CLOSE, (control), ERROR_STATE, Error %d])", Cid(),
              error);
    if (control_side)
        Trace(u"MCT::NetProcess(CID=%d, [FD_CLOSE (control)][DataEvents = 0])", Cid());
    else
        Trace(u"MCT::NetProcess(CID=%d, [FD_CLOSE (data)][DataEvents = 0])", Cid());
    const MctState state = state_.load();
    CloseSockets();
    // last_error_ is what TimeoutStep reports if the run goes on in ERROR_STATE.
    last_error_ = MCT_E_PEER_CLOSED;
    switch (state) {
    case CONNECT_STATE:
    case INIT_STATE:
        // The exchange went away before the line was ready: the gateway hears of it now,
        // rather than only from its own connect time-out.
        if (control_side)
            Trace(u"MCT::NetProcess(CID=%d, [FD_CLOSE, INIT_STATE])", Cid());
        else
            Trace(u"MCT::NetProcess(CID=%d, [FD_CLOSE (data), INIT_STATE])", Cid());
        state_.store(INIT_STATE);
        ReportCause(MCT_E_PEER_CLOSED, "closed early",
                    mvr::text::FormatW(u"MCT::NetProcess(CID=%d, [The exchange closed the "
                                       u"line before the data line was up])",
                                       Cid()));
        Report(&IMCTService::NetConnect, MCT_E_PEER_CLOSED);
        return Next::end;
    case READY_STATE:
        state_.store(ERROR_STATE);
        if (control_side)
            Trace(u"MCT::NetProcess(CID=%d, [FD_CLOSE, ERROR_STATE, Error <%d>])", Cid(), error);
        else
            Trace(u"MCT::NetProcess(CID=%d, [READY_STATE, ERROR_STATE, Error <m_state == "
                  u"READY_STATE>])",
                  Cid());
        ReportError(MCT_E_PEER_CLOSED, u"The connection (control) is closed.");
        return Next::go_on;
    default:
        return Next::go_on;
    }
}

} // namespace mvr4::server::rare
