/*
 * Runs the exchange side for one gateway at a time. Serve waits on the listener and the stop
 * descriptor, and each accepted control connection becomes a session in RunSession. A session
 * connects back to the gateway's data port, takes the login, then handles control messages and
 * data frames as they arrive until it ends. Each incoming data frame is checked for shape and
 * sequence, and an in-order one is answered by a reply plan, by the answer to a cancel of a
 * planned order, or by the order book. Every data payload the exchange sends is first stored in
 * sent_ under its number, so a later 406 or 405 can resend it. Sequence numbers, sent payloads and
 * planned orders outlive a session, while the drop counters start again with each one.
 */
#include "tests/peers/exchange/exchange_server.h"

#include "tests/peers/exchange/exchange_texts.h"
#include "tests/peers/exchange/order_replies.h"
#include "tests/peers/exchange/reply_kinds.h"
#include "tests/peers/exchange/status_texts.h"
#include "tests/peers/exchange/text_layouts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace mvr::peers {
namespace {

// How long one quiet wait lasts before the loop looks again; the stop descriptor ends it
// at once.
constexpr int kIdleSliceMs = 1000;
// A data frame's sequence number has eight digits.
constexpr std::uint32_t kLastDataNumber = 99999999;

// Control codes used only here: 405 and 490 come from the gateway, and 509 and 590 go to it.
constexpr int kRetransmitRequest = 405;
constexpr int kLogout = 490;
constexpr int kRetransmit = 509;
constexpr int kLoggedOut = 590;

// Formats the connected peer as address:port for the accept line, or gives "?" when getpeername
// fails.
std::string PeerOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return "?";
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(a.sin_port));
}

// The login password: the eight characters after the header, without their filler.
std::string PasswordOf(std::string_view login) {
    // Characters 11 to 18 follow the 4-digit sequence, the 3-digit code and the 4-digit FirmID.
    // Trailing blanks and NULs are stripped, so "ab" plus six blanks gives "ab", and a field of
    // filler only gives an empty password.
    std::string password(login.substr(11, 8));
    const auto end = password.find_last_not_of(std::string_view(" \0", 2));
    password.erase(end == std::string::npos ? 0 : end + 1);
    return password;
}

} // namespace

// firm_ holds the configured FirmID until a login sets the gateway's own.
ExchangeServer::ExchangeServer(const ExchangeOptions& options, std::FILE* out)
    : options_(options), out_(out), exchange_(options.control_port), firm_(options.firm) {}

// Flushes after every line, so a test reading the output sees each event as soon as it happens.
void ExchangeServer::Say(const std::string& line) {
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

// The stop descriptor is checked first, so a stop wins over pending input. When both sockets are
// readable, the control socket is served first. Any poll failure other than EINTR counts as a
// stop, and a timeout gives Idle.
ExchangeServer::Wake ExchangeServer::WaitForInput(int wait_ms) {
    std::array<pollfd, 3> p{{{stop_fd_, POLLIN, 0},
                             {exchange_.Control().Fd(), POLLIN, 0},
                             {exchange_.Data().Fd(), POLLIN, 0}}};
    for (;;) {
        const int rc = ::poll(p.data(), p.size(), wait_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || p[0].revents != 0)
            return Wake::Stop;
        if (rc == 0)
            return Wake::Idle;
        return p[1].revents != 0 ? Wake::Control : Wake::Data;
    }
}

// The stop descriptor is kept for WaitForInput inside sessions. Sessions run one at a time on this
// thread, so another gateway is not accepted until the current session returns.
void ExchangeServer::Serve(int stop_fd) {
    stop_fd_ = stop_fd;
    Say("LISTENING " + std::to_string(ControlPort()));
    while (!stopping_) {
        std::array<pollfd, 2> p{{{stop_fd_, POLLIN, 0}, {exchange_.ListenerFd(), POLLIN, 0}}};
        const int rc = ::poll(p.data(), p.size(), kIdleSliceMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || p[0].revents != 0)
            break;
        // AcceptControl gets a zero wait because poll has already found the listener readable; a
        // failed accept just goes round the loop again.
        if (p[1].revents != 0 && exchange_.AcceptControl(0))
            RunSession();
    }
    Say("STOPPED");
}

void ExchangeServer::RunSession() {
    // The drop counters are per session, so --drop-after or --drop-at fires again after each
    // reconnect.
    orders_this_session_ = 0;
    frames_this_session_ = 0;
    Say("CONTROL accepted from " + PeerOf(exchange_.Control().Fd()));
    // Either step ends the session itself when it fails, so returning is all that is left to do
    // here.
    if (!ConnectBack() || !TakeLogin())
        return;
    for (;;) {
        const Wake wake = WaitForInput(kIdleSliceMs);
        if (wake == Wake::Stop) {
            // stopping_ makes Serve's loop end once this returns, instead of accepting another
            // gateway.
            stopping_ = true;
            EndSession("CLOSED the exchange stops");
            return;
        }
        if (wake == Wake::Idle)
            continue;
        // An End outcome means the handler has already closed or reset both lines.
        const Outcome outcome = wake == Wake::Control ? OnControl() : OnData();
        if (outcome == Outcome::End)
            return;
    }
}

// The data line goes from here to the gateway's data port on loopback, waiting up to wait_ms. It
// replaces whatever data socket the last session left.
bool ExchangeServer::ConnectBack() {
    auto data = PeerSocket::ConnectTo(options_.data_port, "127.0.0.1", options_.wait_ms);
    if (!data) {
        EndSession("REFUSED the gateway's data port " + std::to_string(options_.data_port) +
                   " took no connection within " + std::to_string(options_.wait_ms) + " ms");
        return false;
    }
    exchange_.Data() = std::move(*data);
    Say("DATA connected to 127.0.0.1:" + std::to_string(options_.data_port));
    return true;
}

bool ExchangeServer::TakeLogin() {
    // Only a control message may come first: a timeout, a data frame or a stop ends the session
    // before any login.
    switch (WaitForInput(options_.wait_ms)) {
    case Wake::Stop:
        stopping_ = true;
        EndSession("CLOSED the exchange stops");
        return false;
    case Wake::Idle:
        EndSession("REFUSED no login within " + std::to_string(options_.wait_ms) + " ms");
        return false;
    case Wake::Data:
        EndSession("REFUSED a data frame before the login");
        return false;
    case Wake::Control:
        break;
    }
    // A login is one whole 31-byte control message.
    const auto login = exchange_.ReadControl(options_.wait_ms);
    if (!login) {
        EndSession("REFUSED no whole login within " + std::to_string(options_.wait_ms) +
                   " ms, or the line ended");
        return false;
    }
    return AnswerLogin(*login);
}

// Also used when a 407 arrives mid-session. The FirmID is characters 7 to 10. With a configured
// firm of 0, any firm is accepted; otherwise a mismatch, like a wrong password, sends 511 and
// closes. On success, 510 is sent and then 508 carrying last_received_, e.g. 00000007 after seven
// frames taken.
bool ExchangeServer::AnswerLogin(const std::string& login) {
    if (ControlCode(login) != kLogin) {
        EndSession("REFUSED expected a login (407), got \"" + Printable(login) + "\"");
        return false;
    }
    const auto firm = Decimal(login.substr(7, 4));
    if (!firm) {
        EndSession("REFUSED a login without a FirmID: \"" + Printable(login) + "\"");
        return false;
    }
    firm_ = static_cast<int>(*firm);
    if (options_.firm != 0 && firm_ != options_.firm) {
        SendControl(kLoginRejected, "UNKNOWN FIRM");
        EndSession("REFUSED login of firm " + std::to_string(firm_) + ": this exchange serves " +
                   std::to_string(options_.firm) + " (511 sent)");
        return false;
    }
    // The password field holds eight characters, so only the first eight of the configured
    // password are compared.
    if (options_.password && PasswordOf(login) != options_.password->substr(0, 8)) {
        SendControl(kLoginRejected, "INVALID PASSWORD");
        EndSession("REFUSED login of firm " + std::to_string(firm_) +
                   ": wrong password (511 sent)");
        return false;
    }
    Say("LOGIN seq=" + login.substr(0, 4) + " firm=" + Digits(*firm, 4) +
        " password=" + (options_.password ? "checked" : "unchecked"));
    if (!SendControl(kLoginAccepted) || !SendControl(kLastReceived, Digits(last_received_, 8))) {
        EndSession("CLOSED the gateway took no answer to its login");
        return false;
    }
    Say("SENT 510 login accepted");
    Say("SENT 508 last=" + Digits(last_received_, 8));
    return true;
}

// Both numeric fields are read up front, from characters 11 to 18 and 19 to 26. A case that needs
// them breaks out to the refusal at the end when they are not digits.
ExchangeServer::Outcome ExchangeServer::OnControl() {
    const auto frame = exchange_.ReadControl(options_.wait_ms);
    if (!frame) {
        EndSession("CLOSED the gateway ended the control line");
        return Outcome::End;
    }
    const int code = ControlCode(*frame);
    const auto first = Decimal(frame->substr(11, 8));
    const auto second = Decimal(frame->substr(19, 8));
    switch (code) {
    case kLogin:
        return AnswerLogin(*frame) ? Outcome::Continue : Outcome::End;
    case kLastReceivedRequest: {
        if (!first)
            break;
        Say("RECEIVED 406 gateway-last=" + Digits(*first, 8) +
            " exchange-last=" + Digits(next_out_ - 1, 8));
        // When the gateway missed some of ours, e.g. next_out_ 6 with gateway-last 3, frames 4 and
        // 5 are resent. Otherwise numbering jumps ahead, e.g. gateway-last 10 with next_out_ 6
        // makes next_out_ 11.
        if (*first + 1 < next_out_) {
            if (!ResendFrom(*first + 1))
                return Outcome::End;
        } else {
            // Numbers the gateway has seen from an earlier run of ours are never used again.
            next_out_ = *first + 1;
        }
        // The venue's status texts follow every 406, after the resend or the jump.
        return AnnounceVenue() ? Outcome::Continue : Outcome::End;
    }
    case kRetransmitRequest:
        if (!first || !second)
            break;
        Say("RECEIVED 405 from=" + Digits(*first, 8) + " to=" + Digits(*second, 8));
        // Resends every kept frame from `first` on; `second` only appears in the log line.
        return ResendFrom(*first) ? Outcome::Continue : Outcome::End;
    case kLogout:
        Say("RECEIVED 490 logout");
        // The session stays open after 590 and ends only when the gateway closes its line.
        SendControl(kLoggedOut);
        Say("SENT 590 logged out");
        return Outcome::Continue;
    // ControlCode gives -1 when characters 5 to 7 are not digits.
    case -1:
        EndSession("REFUSED not a control message: \"" + Printable(*frame) + "\"");
        return Outcome::End;
    default:
        // Any other well-formed code is logged and otherwise ignored.
        Say("RECEIVED " + std::to_string(code) + " \"" + Printable(*frame) + "\"");
        return Outcome::Continue;
    }
    EndSession("REFUSED control message " + std::to_string(code) + " without its numbers: \"" +
               Printable(*frame) + "\"");
    return Outcome::End;
}

// Reads a 4-byte header (SOH and three length digits), then length + 1 body bytes. A body of flag,
// 8 sequence digits, 4 FirmID digits, payload and ETX needs at least 14 bytes. The payload lies in
// between, e.g. a 20-byte body carries 6 payload bytes from offset 13.
ExchangeServer::Outcome ExchangeServer::OnData() {
    const auto header = exchange_.Data().ReadExactly(4, options_.wait_ms);
    if (!header) {
        EndSession("CLOSED the gateway ended the data line");
        return Outcome::End;
    }
    const auto length = Decimal(header->substr(1));
    if ((*header)[0] != '\x01' || !length) {
        EndSession("REFUSED not a data frame header: \"" + Printable(*header) + "\"");
        return Outcome::End;
    }
    const auto body = exchange_.Data().ReadExactly(*length + 1, options_.wait_ms);
    if (!body) {
        EndSession("CLOSED the data line ended inside a frame");
        return Outcome::End;
    }
    // Flag, sequence number, FirmID, the payload and ETX.
    const auto sequence = body->size() >= 14 ? Decimal(body->substr(1, 8)) : std::nullopt;
    if (!sequence || !Decimal(body->substr(9, 4)) || body->back() != '\x03') {
        EndSession("REFUSED a data frame out of shape: \"" + Printable(*header + *body) + "\"");
        return Outcome::End;
    }
    // A frame ahead of the expected one is not taken. With last_received_ 4 and seq 7, 509 asks
    // for 5 to 7 and last_received_ stays 4, so the retransmitted frames are taken in order.
    const std::uint32_t expected = last_received_ + 1;
    if (*sequence > expected) {
        Say("GAP expected=" + Digits(expected, 8) + " got=" + Digits(*sequence, 8));
        if (!SendControl(kRetransmit, Digits(expected, 8) + Digits(*sequence, 8)))
            return Outcome::End;
        Say("SENT 509 from=" + Digits(expected, 8) + " to=" + Digits(*sequence, 8));
        return Outcome::Continue;
    }
    // Numbers already taken are logged and skipped without any answer.
    if (*sequence < expected) {
        Say("DUPLICATE seq=" + Digits(*sequence, 8) + " flag=" + (*body)[0] + " ignored");
        return Outcome::Continue;
    }
    // The counter moves only when --drop-at is set, and it counts the dropped frame too. With
    // --drop-at 2, the first in-order frame is taken and the second is dropped without updating
    // last_received_, so the gateway must send it again after reconnecting.
    if (options_.drop_at > 0 && ++frames_this_session_ >= static_cast<unsigned>(options_.drop_at)) {
        Say("DROP at seq=" + Digits(*sequence, 8) + " unread");
        return Drop();
    }
    last_received_ = *sequence;
    OnOrder(*sequence, std::string_view(*body).substr(13, body->size() - 14));
    // Unlike --drop-at, this drops after the order was taken and answered: with --drop-after 3,
    // the third order gets its reply before both lines go.
    if (options_.drop_after > 0 &&
        ++orders_this_session_ >= static_cast<unsigned>(options_.drop_after)) {
        Say("DROP after " + std::to_string(orders_this_session_) + " orders");
        return Drop();
    }
    return Outcome::Continue;
}

// Resets rather than closes. Returning End sends RunSession back to Serve for the next connection.
ExchangeServer::Outcome ExchangeServer::Drop() {
    exchange_.Control().Reset();
    exchange_.Data().Reset();
    return Outcome::End;
}

// Plans come first, then cancels of planned orders; only texts neither of them takes reach the
// book.
void ExchangeServer::OnOrder(std::uint32_t sequence, std::string_view payload) {
    if (AnswerByPlan(sequence, payload) || AnswerCancelOfPlanned(sequence, payload))
        return;
    // The order's line before its reply: a test that has the client's report reads the
    // exchange's lines for it, so the line must already be there.
    Say("ORDER seq=" + Digits(sequence, 8) + " text=" + Printable(payload));
    // Data numbers have eight digits, so after 99999999 no more replies are numbered or sent.
    if (next_out_ > kLastDataNumber) {
        Say("NO REPLY seq=" + Digits(sequence, 8) + ": the exchange's data numbers are used up");
        return;
    }
    const std::uint32_t number = next_out_;
    std::string reply = book_.Answer(payload, ReplyStamp{number, ReportTimestamp()});
    // An empty answer leaves next_out_ untouched, so no number is used up.
    if (reply.empty()) {
        Say("NO REPLY seq=" + Digits(sequence, 8) +
            ": the text is too short to carry the member's header");
        return;
    }
    ++next_out_;
    // The payload is kept before sending, so a frame whose send fails can still be resent after a
    // later 406 or 405.
    const std::string& text = sent_[number] = std::move(reply);
    if (!PutFrame(number, false)) {
        SayNotSent(number);
        return;
    }
    Say("REPLY seq=" + Digits(number, 8) + " to=" + Digits(sequence, 8) +
        " text=" + Printable(text));
}

bool ExchangeServer::AnswerByPlan(std::uint32_t sequence, std::string_view payload) {
    // TakeRequest runs with next_out_ as the order number before the plan is checked. When there
    // is no plan or no request, false hands the order on to the other answers.
    const auto plan = options_.replies.find(RequestId(payload));
    // The order number is the number of the first answer, as for any other order.
    auto request = TakeRequest(payload, next_out_, ReportTimestamp());
    if (plan == options_.replies.end() || !request)
        return false;
    Say("ORDER seq=" + Digits(sequence, 8) + " text=" + Printable(payload));
    // insert_or_assign replaces an earlier order under the same client order id, so only the
    // latest one can be cancelled through AnswerCancelOfPlanned.
    LiveOrder& order = planned_.insert_or_assign(plan->first, std::move(*request)).first->second;
    // Each kind in the plan gives one reply, in the plan's order. A kind that gives empty text
    // here is skipped. A failed send stops the remaining kinds, but the order still counts as
    // handled.
    for (const auto& kind : plan->second) {
        std::string text = ReplyText(kind, order, next_trade_, ReportTimestamp());
        if (text.empty()) {
            Say("NO REPLY seq=" + Digits(sequence, 8) + " kind=" + kind +
                ": it answers a new order only");
            continue;
        }
        if (!SendAnswer(sequence, kind, std::move(text)))
            return true;
    }
    return true;
}

// The cancelled order's client order id is the 16 characters at offset 62 of an MC text, trimmed
// before lookup. An unknown id or an empty answer returns false, so the book can answer the text
// instead.
bool ExchangeServer::AnswerCancelOfPlanned(std::uint32_t sequence, std::string_view payload) {
    constexpr std::size_t kCancelledIdAt = 62;
    constexpr std::size_t kIdWidth = 16;
    if (payload.substr(0, 2) != "MC")
        return false;
    const auto order = planned_.find(std::string(Trimmed(payload, kCancelledIdAt, kIdWidth)));
    if (order == planned_.end())
        return false;
    std::string text = MemberCancelText(payload, order->second, ReportTimestamp());
    if (text.empty())
        return false;
    Say("ORDER seq=" + Digits(sequence, 8) + " text=" + Printable(payload));
    // The send's result is not needed: SendAnswer logs its own failure, and the text counts as
    // handled either way.
    SendAnswer(sequence, "TC", std::move(text));
    return true;
}

bool ExchangeServer::SendAnswer(std::uint32_t sequence, std::string_view kind, std::string text) {
    // Returning false here stops a plan's remaining replies.
    if (next_out_ > kLastDataNumber) {
        Say("NO REPLY seq=" + Digits(sequence, 8) + ": the exchange's data numbers are used up");
        return false;
    }
    // The number is taken before sending and the text kept in sent_, so a frame whose send fails
    // can still be resent later.
    const std::uint32_t number = next_out_++;
    const std::string& sent = sent_[number] = std::move(text);
    if (!PutFrame(number, false)) {
        SayNotSent(number);
        return false;
    }
    Say("REPLY seq=" + Digits(number, 8) + " to=" + Digits(sequence, 8) +
        " kind=" + std::string(kind) + " text=" + Printable(sent));
    return true;
}

// Without a venue there is nothing to announce. A failed send has already been logged by
// SendFrame, so the session closes without another line.
bool ExchangeServer::AnnounceVenue() {
    if (options_.venue.empty())
        return true;
    for (auto& text : VenueStatusTexts(options_.venue, options_.instruments, ReportTimestamp())) {
        if (!SendNew(std::move(text))) {
            EndSession("");
            return false;
        }
    }
    return true;
}

bool ExchangeServer::SendNew(std::string text) {
    // Unlike a reply, a status text past the last number is skipped, and the session goes on.
    if (next_out_ > kLastDataNumber) {
        Say("NOT SENT: the exchange's data numbers are used up");
        return true;
    }
    const std::uint32_t number = next_out_++;
    const std::string& stored = sent_[number] = std::move(text);
    if (!SendFrame(number, false))
        return false;
    Say("STATUS seq=" + Digits(number, 8) + " text=" + Printable(stored));
    return true;
}

bool ExchangeServer::SendControl(int code, std::string_view data) {
    // Control numbers run from 1 to 9999 and then wrap, so 9999 is followed by 0001. The counter
    // is kept across sessions.
    control_sequence_ = control_sequence_ >= 9999 ? 1 : control_sequence_ + 1;
    return exchange_.SendControl(ExchangeControl(control_sequence_, code, firm_, data));
}

bool ExchangeServer::PutFrame(std::uint32_t sequence, bool resent) {
    // sent_.at throws for a number never stored; every caller stores the payload first.
    return exchange_.SendData(SessionFrame(sequence, firm_, sent_.at(sequence), resent));
}

void ExchangeServer::SayNotSent(std::uint32_t sequence) {
    Say("SEND FAILED seq=" + Digits(sequence, 8) + ": the gateway takes no data");
}

bool ExchangeServer::SendFrame(std::uint32_t sequence, bool resent) {
    if (PutFrame(sequence, resent))
        return true;
    SayNotSent(sequence);
    return false;
}

// Sends every kept payload from `from` to the newest, flagged 'Y' as resent. A failed send closes
// the session without a line, because SendFrame has already logged it.
bool ExchangeServer::ResendFrom(std::uint32_t from) {
    for (auto it = sent_.lower_bound(from); it != sent_.end(); ++it) {
        if (!SendFrame(it->first, true)) {
            EndSession("");
            return false;
        }
        Say("RESENT seq=" + Digits(it->first, 8));
    }
    return true;
}

// An empty reason closes without a line, for failures that were already logged.
void ExchangeServer::EndSession(std::string_view why) {
    if (!why.empty())
        Say(std::string(why));
    exchange_.Control().Close();
    exchange_.Data().Close();
}

} // namespace mvr::peers
