/*
 * Plays the exchange's end of the gateway's sessions through two database tables. Serve loops,
 * waiting on a stop descriptor and reconnecting after failures. Each Pass takes up to 100 inbox
 * rows in one transaction, hands each to Take for the control or data handlers, and inserts the
 * answers into the outbox. Sessions are kept per connection id in sessions_, created on first
 * sight and kept across logins. Each session numbers its control messages from 1 to 9999 and its
 * data frames from 1 upward, and keeps every payload it sent for resends. Log lines wait in
 * pending_ and are printed only after a commit, so a rolled-back pass prints nothing and puts each
 * session's marks back.
 */
#include "tests/peers/exchange-db/db_exchange.h"

#include "db/pg_client.h"
#include "tests/peers/exchange-db/exchange_relay.h"
#include "tests/peers/exchange/exchange_texts.h"
#include "tests/peers/exchange/order_replies.h"
#include "tests/peers/exchange/status_texts.h"

#include <poll.h>

#include <cerrno>
#include <exception>
#include <filesystem>

namespace exchange_db {
namespace {

using mvr::peers::Decimal;
using mvr::peers::Digits;
using mvr::peers::Printable;

// A data frame's sequence number has eight digits.
constexpr std::uint32_t kLastDataNumber = 99999999;
// After the database line is lost, the next try comes this much later.
constexpr int kReconnectPauseMs = 1000;

constexpr int kRetransmit = 405;
constexpr int kLastReceivedRequest = 406;
constexpr int kLogin = 407;
constexpr int kLogout = 490;
constexpr int kLastReceived = 508;
constexpr int kRetransmitRequest = 509;
constexpr int kLoginAccepted = 510;
constexpr int kLoginRejected = 511;
constexpr int kLoggedOut = 590;

// The login password: the eight characters after the header, without their filler.
std::string PasswordOf(std::string_view login) {
    // The password field is the 8 characters at offsets 11 to 18; OnLogin calls this only after
    // checking for at least 19 characters, so the substr never runs short.
    std::string password(login.substr(11, 8));
    // Trailing spaces and NUL bytes are both filler, e.g. "pw1" padded with five spaces gives
    // "pw1"; an all-filler field finds npos and is erased from 0.
    const auto end = password.find_last_not_of(std::string_view(" \0", 2));
    password.erase(end == std::string::npos ? 0 : end + 1);
    return password;
}

// Whether `fd` became readable within `wait_ms`.
bool Readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        // A wait of 0 only checks without blocking; an interrupted wait is simply retried.
        const int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        // Any other poll error (rc < 0) also counts as readable, so Serve's loop ends instead of
        // retrying a failing descriptor.
        return rc != 0;
    }
}

} // namespace

std::uint32_t DbExchange::FirmOf(const Session& s) const {
    // A firm learned from a login wins; before any login s.firm is 0 and the configured --firm is
    // used, which may itself be 0.
    return static_cast<std::uint32_t>(s.firm != 0 ? s.firm : options_.firm);
}

DbExchange::DbExchange(const DbExchangeOptions& options, std::FILE* out)
    : options_(options), out_(out) {}

void DbExchange::Say(int cid, const std::string& line) {
    // Buffered rather than printed, so Pass can drop the lines of a pass that is rolled back.
    pending_.push_back("cid=" + std::to_string(cid) + " " + line);
}

// Called only after a commit, so the output never shows answers the database did not keep.
void DbExchange::Flush() {
    for (const auto& line : pending_) {
        std::fputs(line.c_str(), out_);
        std::fputc('\n', out_);
    }
    pending_.clear();
    std::fflush(out_);
}

void DbExchange::Serve(int stop_fd) {
    mvr::db::ConnectParams params;
    params.service = options_.service;
    params.user = options_.user;
    params.application_name = "mvr-fake-exchange-db";
    mvr::db::PgClient client;
    std::string last_failure;
    std::fprintf(out_, "SERVING service=%s\n", options_.service.c_str());
    std::fflush(out_);
    // The first look at stop_fd does not wait, so the first pass starts at once.
    int pause_ms = 0;
    while (!Readable(stop_fd, pause_ms)) {
        // The usual pause is the poll interval; a pass that took rows sets it to 0, and a failure
        // raises it to kReconnectPauseMs.
        pause_ms = options_.poll_ms;
        try {
            if (!client.IsConnected())
                client.Connect(params);
            if (Pass(client))
                pause_ms = 0; // more may be waiting
            // Any successful pass clears the remembered failure, so the same error after a
            // recovery is printed again.
            last_failure.clear();
        } catch (const std::exception& e) {
            // Pass has already restored the sessions before rethrowing; here the transaction is
            // ended and the line dropped, so the next try reconnects.
            client.Rollback();
            client.Disconnect();
            pause_ms = kReconnectPauseMs;
            // One line per kind of failure, not one per try.
            if (last_failure != e.what()) {
                last_failure = e.what();
                std::fprintf(out_, "DATABASE %s\n", e.what());
                std::fflush(out_);
            }
        }
    }
    std::fputs("STOPPED\n", out_);
    std::fflush(out_);
}

bool DbExchange::Pass(mvr::db::Client& client) {
    // A failed pass is rolled back in the database, so its changes here are put back too.
    std::map<int, Marks> before;
    // Sessions first seen in this pass have no entry here and are removed if the pass fails.
    for (const auto& [cid, s] : sessions_)
        before[cid] = Marks{s.control_sequence, s.last_received, s.next_out,
                            s.logged_in,        s.firm,          s.announce_waiting};
    try {
        client.Begin();
        // DELETE ... RETURNING takes the 100 lowest ids and removes them in the same statement, so
        // a rollback puts them back; the outer ORDER BY id hands them to Take in arrival order.
        const auto rows = client.Execute(
            "WITH taken AS (DELETE FROM ctci_inbox WHERE id IN "
            "(SELECT id FROM ctci_inbox ORDER BY id LIMIT 100) RETURNING id, cid, msg) "
            "SELECT cid, msg FROM taken ORDER BY id",
            {});
        Rows out;
        for (const auto& row : rows)
            Take(mvr::db::DecodeInt32(row.at(0)), row.at(1).value_or(""), out);
        // Runs on every pass, even with no rows, so statuses waiting for the --announce-after file
        // go out as soon as it exists, without new gateway traffic.
        AnnounceWaiting(out);
        for (const auto& [cid, msg] : out) {
            const mvr::db::Param params[] = {std::int32_t{cid}, mvr::db::Bytea{msg}};
            client.Execute("INSERT INTO ctci_outbox (cid, msg) VALUES ($1, $2)", params);
        }
        client.Commit();
        // Flush comes after the commit, so log lines appear only for work the database kept.
        Flush();
        // True only when inbox rows were taken; Serve then looks again without pausing.
        return !rows.empty();
    } catch (...) {
        pending_.clear();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const auto was = before.find(it->first);
            if (was == before.end()) {
                it = sessions_.erase(it);
                continue;
            }
            Session& s = it->second;
            // Payloads numbered at or above the old next_out were stored during this pass; e.g.
            // old next_out 3 with frames 3 and 4 sent means both are erased, and 3 is reused when
            // the rows come again.
            s.sent.erase(s.sent.lower_bound(was->second.next_out), s.sent.end());
            s.control_sequence = was->second.control_sequence;
            s.last_received = was->second.last_received;
            s.next_out = was->second.next_out;
            s.logged_in = was->second.logged_in;
            s.firm = was->second.firm;
            s.announce_waiting = was->second.announce_waiting;
            ++it;
        }
        // Rethrown so Serve rolls back the database side and reconnects.
        throw;
    }
}

void DbExchange::Take(int cid, const std::string& row, Rows& out) {
    // An unseen cid gets a fresh default session here, even if the row is then ignored.
    Session& s = sessions_[cid];
    // The first character selects the kind and the rest is handed on; substr(1) on an empty view
    // would throw std::out_of_range, hence 0.
    const std::string_view text = std::string_view(row).substr(row.empty() ? 0 : 1);
    if (row == "XOWV" || row.empty())
        return; // the gateway's heartbeat on an idle line
    if (row[0] == 'C')
        return OnControl(cid, s, text, out);
    if (row[0] == 'D')
        return OnData(cid, s, text, out);
    Say(cid, "REFUSED a row that is neither control nor data: \"" + Printable(row) + "\"");
}

void DbExchange::OnControl(int cid, Session& s, std::string_view text, Rows& out) {
    // The code sits at offsets 4 to 6; text shorter than 7 characters, or for which Decimal gives
    // no value, is refused, e.g. "Cshort" leaves "short" with 5 characters.
    const auto code = text.size() >= 7 ? Decimal(text.substr(4, 3)) : std::nullopt;
    if (!code) {
        Say(cid, "REFUSED not a control message: \"" + Printable(text) + "\"");
        return;
    }
    // The two 8-digit numbers at offsets 11 and 19 are each absent when the text is too short; the
    // cases that need them check for that before using from or to.
    const auto first = text.size() >= 19 ? Decimal(text.substr(11, 8)) : std::nullopt;
    const auto second = text.size() >= 27 ? Decimal(text.substr(19, 8)) : std::nullopt;
    const std::uint32_t from = first.value_or(0);
    const std::uint32_t to = second.value_or(0);
    switch (static_cast<int>(*code)) {
    case kLogin:
        return OnLogin(cid, s, text, out);
    case kLastReceivedRequest:
        if (!first)
            break;
        Say(cid, "RECEIVED 406 gateway-last=" + Digits(from, 8) +
                     " exchange-last=" + Digits(s.next_out - 1, 8));
        // The gateway reports the last data number it saw; e.g. next_out 3 and gateway-last 1
        // resends frame 2, while gateway-last 5 moves next_out to 6.
        if (from + 1 < s.next_out)
            ResendFrom(cid, s, from + 1, out);
        else
            s.next_out = from + 1; // numbers the gateway has seen are never used again
        // With --announce-after set, the statuses are deferred instead of sent straight after the
        // 406.
        if (!options_.announce_after.empty()) {
            s.announce_waiting = true;
            Say(cid, "ANNOUNCE once " + options_.announce_after + " exists");
            // Announces at once if the file already exists, and then does so for every waiting
            // session, not only this one.
            return AnnounceWaiting(out);
        }
        return AnnounceVenue(cid, s, out);
    case kRetransmit:
        if (!first || !second)
            break;
        Say(cid, "RECEIVED 405 from=" + Digits(from, 8) + " to=" + Digits(to, 8));
        // Only `from` is used: every kept frame from it onward is resent; `to` is just logged.
        return ResendFrom(cid, s, from, out);
    case kLogout:
        Say(cid, "RECEIVED 490 logout");
        // Only the login flag drops; numbers and kept payloads stay for the next login.
        s.logged_in = false;
        Control(cid, s, kLoggedOut, {}, out);
        Say(cid, "SENT 590 logged out");
        return;
    default:
        // Codes not handled above are logged and get no answer.
        Say(cid, "RECEIVED " + std::to_string(*code) + " \"" + Printable(text) + "\"");
        return;
    }
    // Reached only by the breaks of 406 and 405 when their numbers are missing.
    Say(cid, "REFUSED control message " + std::to_string(*code) + " without its numbers: \"" +
                 Printable(text) + "\"");
}

void DbExchange::OnLogin(int cid, Session& s, std::string_view text, Rows& out) {
    // The FirmID is at offsets 7 to 10; the check for 19 characters also covers PasswordOf's
    // field.
    const auto firm = text.size() >= 19 ? Decimal(text.substr(7, 4)) : std::nullopt;
    if (!firm) {
        Say(cid, "REFUSED a login without a FirmID: \"" + Printable(text) + "\"");
        return;
    }
    // Stored even when the login is then refused, so the 511 and later messages carry the firm the
    // member gave.
    s.firm = static_cast<int>(*firm);
    if (options_.firm != 0 && static_cast<int>(*firm) != options_.firm) {
        Control(cid, s, kLoginRejected, "UNKNOWN FIRM", out);
        Say(cid, "REFUSED login of firm " + Digits(*firm, 4) + ": this exchange serves " +
                     std::to_string(options_.firm) + " (511 sent)");
        return;
    }
    // Only the first 8 characters of the configured password are compared, since the login's field
    // holds 8.
    if (options_.password && PasswordOf(text) != options_.password->substr(0, 8)) {
        Control(cid, s, kLoginRejected, "INVALID PASSWORD", out);
        Say(cid, "REFUSED login of firm " + Digits(*firm, 4) + ": wrong password (511 sent)");
        return;
    }
    s.logged_in = true;
    Say(cid, "LOGIN seq=" + std::string(text.substr(0, 4)) + " firm=" + Digits(*firm, 4) +
                 " password=" + (options_.password ? "checked" : "unchecked"));
    Control(cid, s, kLoginAccepted, {}, out);
    // last_received survives logins, so a repeated login tells the gateway where to continue; it
    // is 0 on the first.
    Control(cid, s, kLastReceived, Digits(s.last_received, 8), out);
    Say(cid, "SENT 510 login accepted");
    Say(cid, "SENT 508 last=" + Digits(s.last_received, 8));
}

void DbExchange::OnData(int cid, Session& s, std::string_view frame, Rows& out) {
    const auto received = ReadFrame(cid, frame);
    if (!received) {
        Say(cid, "REFUSED a data frame out of shape: \"" + Printable(frame) + "\"");
        return;
    }
    if (!s.logged_in) {
        Say(cid, "REFUSED a data frame before the login: seq=" + Digits(received->sequence, 8));
        return;
    }
    const std::uint32_t expected = s.last_received + 1;
    // Too far ahead: 509 asks for expected through the received number, and this frame is dropped
    // without advancing, e.g. last 1 and got 3 asks for 2 to 3.
    if (received->sequence > expected) {
        Say(cid, "GAP expected=" + Digits(expected, 8) + " got=" + Digits(received->sequence, 8));
        Control(cid, s, kRetransmitRequest, Digits(expected, 8) + Digits(received->sequence, 8),
                out);
        Say(cid, "SENT 509 from=" + Digits(expected, 8) + " to=" + Digits(received->sequence, 8));
        return;
    }
    // Behind: ignored whether or not it is flagged resent, so each order is answered once.
    if (received->sequence < expected) {
        Say(cid, "DUPLICATE seq=" + Digits(received->sequence, 8) + " flag=" + received->flag +
                     " ignored");
        return;
    }
    // Advanced before answering, so a later duplicate is ignored even when no reply was made.
    s.last_received = received->sequence;
    OnOrder(cid, s, received->sequence, received->payload, out);
}

void DbExchange::OnOrder(int cid, Session& s, std::uint32_t sequence, std::string_view payload,
                         Rows& out) {
    Say(cid, "ORDER seq=" + Digits(sequence, 8) + " text=" + Printable(payload));
    // Data numbers end at 99999999; past that the order is logged but gets no reply, though
    // last_received has already moved.
    if (s.next_out > kLastDataNumber) {
        Say(cid,
            "NO REPLY seq=" + Digits(sequence, 8) + ": the exchange's data numbers are used up");
        return;
    }
    const std::uint32_t number = s.next_out;
    // The number is handed to the book first; next_out advances only if a reply comes back.
    std::string reply =
        book_.Answer(payload, mvr::peers::ReplyStamp{number, mvr::peers::ReportTimestamp()});
    if (reply.empty()) {
        Say(cid, "NO REPLY seq=" + Digits(sequence, 8) +
                     ": the text is too short to carry the member's header");
        return;
    }
    ++s.next_out;
    // Kept for resends; Frame reads the payload from here.
    s.sent[number] = std::move(reply);
    Frame(cid, s, number, false, out);
    Say(cid, "REPLY seq=" + Digits(number, 8) + " to=" + Digits(sequence, 8) +
                 " text=" + Printable(s.sent[number]));
}

void DbExchange::AnnounceVenue(int cid, Session& s, Rows& out) {
    // With no venue configured, nothing is announced.
    if (options_.venue.empty())
        return;
    for (auto& text : mvr::peers::VenueStatusTexts(options_.venue, options_.instruments,
                                                   mvr::peers::ReportTimestamp())) {
        // Stops partway once numbers run out; the statuses already framed stay sent.
        if (s.next_out > kLastDataNumber) {
            Say(cid, "NOT SENT: the exchange's data numbers are used up");
            return;
        }
        const std::uint32_t number = s.next_out++;
        s.sent[number] = std::move(text);
        Frame(cid, s, number, false, out);
        Say(cid, "STATUS seq=" + Digits(number, 8) + " text=" + Printable(s.sent[number]));
    }
}

void DbExchange::AnnounceWaiting(Rows& out) {
    // Using the error_code overload, a failed check counts as the file not existing instead of
    // throwing.
    std::error_code ignored;
    if (options_.announce_after.empty() ||
        !std::filesystem::exists(options_.announce_after, ignored))
        return;
    for (auto& [cid, s] : sessions_) {
        if (s.announce_waiting) {
            // Cleared before announcing, so each waiting session is announced once.
            s.announce_waiting = false;
            AnnounceVenue(cid, s, out);
        }
    }
}

void DbExchange::Control(int cid, Session& s, int code, std::string_view data, Rows& out) {
    // Runs 1, 2, ... 9999, then 1 again; the first control of a session is 1 and 0 is never sent.
    s.control_sequence = s.control_sequence >= 9999 ? 1 : s.control_sequence + 1;
    out.emplace_back(cid, "C" + ExchangeControl(static_cast<std::uint32_t>(s.control_sequence),
                                                code, FirmOf(s), std::string(data)));
}

void DbExchange::Frame(int cid, const Session& s, std::uint32_t number, bool resent, Rows& out) {
    // `number` must already be in s.sent; at() throws otherwise.
    out.emplace_back(cid, "D" + ExchangeFrame(cid, number, FirmOf(s), s.sent.at(number), resent));
}

void DbExchange::ResendFrom(int cid, const Session& s, std::uint32_t from, Rows& out) {
    // lower_bound starts at the first kept number not below `from`; a `from` past the last kept
    // number resends nothing.
    for (auto it = s.sent.lower_bound(from); it != s.sent.end(); ++it) {
        Frame(cid, s, it->first, true, out);
        Say(cid, "RESENT seq=" + Digits(it->first, 8));
    }
}

} // namespace exchange_db
