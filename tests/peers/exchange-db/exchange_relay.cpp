/*
 * Plays the exchange's end of the session tables. A background thread, started by the constructor,
 * polls every 20 ms. In one transaction per pass it takes up to 100 of the oldest ctci_inbox rows,
 * updates the per-connection state in connections_ and writes answers into ctci_outbox.
 * ExchangeFrame, ReadFrame and ExchangeControl build and check the wire texts that Handle reads
 * and writes. Connection, WaitFor and LastError read the shared state under the same mutex;
 * WaitFor is woken after each commit, and the destructor stops and joins the thread.
 */
#include "tests/peers/exchange-db/exchange_relay.h"

#include "db/pg_client.h"
#include "platform/text/format.h"

#include <charconv>

namespace exchange_db {
namespace {

// Digits of both bases: ParseLength searches only the first 10 for base 10 and all 32 for base 32.
constexpr char kDigits32[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::chrono::milliseconds kPollPause{20};

// Example: a two-character payload gives length 15, written "015" on most connections and "00F" on
// connection 2 (0·1024 + 0·32 + 15).
std::string LengthText(int cid, std::size_t length) {
    if (cid == 2)
        return {kDigits32[(length / 1024) % 32], kDigits32[(length / 32) % 32],
                kDigits32[length % 32]};
    return mvr::text::Format("%03u", static_cast<unsigned>(length));
}

// The value of a length field, or -1 when it is not digits of the connection's base.
long ParseLength(int cid, std::string_view text) {
    long value = 0;
    for (const char c : text) {
        const char* at = std::char_traits<char>::find(kDigits32, cid == 2 ? 32 : 10, c);
        if (!at)
            return -1;
        // A digit's value is its position in kDigits32, so 'A' counts 10 in base 32 and is refused
        // in base 10.
        value = value * (cid == 2 ? 32 : 10) + (at - kDigits32);
    }
    return value;
}

// Leaves 0 when the text starts with no digit, since from_chars then stores nothing.
std::uint32_t Number(std::string_view digits) {
    std::uint32_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

} // namespace

std::string ExchangeFrame(int cid, std::uint32_t sequence, std::uint32_t firm_id,
                          const std::string& payload, bool resent) {
    // The length counts everything between the length field and ETX: flag (1), sequence (8),
    // FirmID (4) and payload, hence payload size plus 13.
    std::string frame = "\x01" + LengthText(cid, payload.size() + 13) + (resent ? "Y" : " ");
    frame += mvr::text::Format("%08u%04u", sequence, firm_id);
    frame += payload;
    frame.push_back('\x03');
    return frame;
}

std::optional<ReceivedFrame> ReadFrame(int cid, std::string_view frame) {
    // 18 is the size of a frame with an empty payload; the length field must equal the size less
    // SOH, its own three characters and ETX. The FirmID at offsets 13 to 16 is not checked.
    if (frame.size() < 18 || frame.front() != '\x01' || frame.back() != '\x03' ||
        ParseLength(cid, frame.substr(1, 3)) != static_cast<long>(frame.size() - 5))
        return std::nullopt;
    return ReceivedFrame{Number(frame.substr(5, 8)), frame[4],
                         std::string(frame.substr(17, frame.size() - 18))};
}

std::string ExchangeControl(std::uint32_t sequence, int code, std::uint32_t firm_id,
                            const std::string& data) {
    // Eleven characters of sequence, code and FirmID, then at most 20 of `data`, padded with
    // spaces to 31.
    std::string text = mvr::text::Format("%04u%03d%04u", sequence, code, firm_id);
    text.append(data.substr(0, 20));
    text.resize(31, ' ');
    return text;
}

// thread_ is the last member, so every other member is initialized before Run starts on it.
ExchangeRelay::ExchangeRelay(mvr::db::ConnectParams params, std::uint32_t firm_id)
    : params_(std::move(params)), firm_id_(firm_id), thread_([this] { Run(); }) {}

ExchangeRelay::~ExchangeRelay() {
    {
        std::lock_guard lock(mutex_);
        // stop_ is set under the lock so Run's wait sees it, and the notify below wakes that wait
        // at once rather than after the poll pause.
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

RelayConnection ExchangeRelay::Connection(int cid) const {
    std::lock_guard lock(mutex_);
    const auto it = connections_.find(cid);
    return it == connections_.end() ? RelayConnection{} : it->second;
}

std::string ExchangeRelay::LastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

bool ExchangeRelay::WaitFor(int cid, const std::function<bool(const RelayConnection&)>& pred,
                            std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // Rechecked at each notify from Pass; a connection not yet seen is judged as a default
    // RelayConnection. At the bound it returns the predicate's last value.
    return changed_.wait_for(lock, bound, [&] {
        const auto it = connections_.find(cid);
        return pred(it == connections_.end() ? RelayConnection{} : it->second);
    });
}

void ExchangeRelay::Run() {
    mvr::db::PgClient client;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, kPollPause, [&] { return stop_; }))
                return;
        }
        // A failed pass rolls back, so the taken inbox rows come back and are read again next
        // pass; the connection is reopened only when the client reports it lost.
        try {
            if (!client.IsConnected())
                client.Connect(params_);
            Pass(client);
        } catch (const std::exception& e) {
            client.Rollback();
            std::lock_guard lock(mutex_);
            last_error_ = e.what();
        }
    }
}

void ExchangeRelay::Pass(mvr::db::Client& client) {
    client.Begin();
    // Taking and deleting in one statement inside the transaction means each inbox row is handled
    // once, oldest first, at most 100 per pass.
    const auto rows =
        client.Execute("WITH taken AS (DELETE FROM ctci_inbox WHERE id IN "
                       "(SELECT id FROM ctci_inbox ORDER BY id LIMIT 100) RETURNING id, cid, msg) "
                       "SELECT cid, msg FROM taken ORDER BY id",
                       {});
    std::vector<std::pair<int, std::string>> out;
    {
        // State changes happen under the mutex, while the database writes below stay outside it.
        std::lock_guard lock(mutex_);
        for (const auto& row : rows)
            Handle(mvr::db::DecodeInt32(row.at(0)), row.at(1).value_or(""), out);
    }
    for (const auto& [cid, msg] : out) {
        const mvr::db::Param params[] = {std::int32_t{cid}, mvr::db::Bytea{msg}};
        client.Execute("INSERT INTO ctci_outbox (cid, msg) VALUES ($1, $2)", params);
    }
    client.Commit();
    // Waiters are woken only after the replies are committed.
    changed_.notify_all();
}

void ExchangeRelay::Handle(int cid, const std::string& row,
                           std::vector<std::pair<int, std::string>>& out) {
    // The entry is created on first sight, even for a row that turns out bad.
    auto& c = connections_[cid];
    if (row == "XOWV") {
        ++c.heartbeats;
        return;
    }
    // A control row is "C" then the message, whose first four characters are the sequence, so the
    // code sits at offsets 5 to 7.
    if (row.size() >= 8 && row[0] == 'C') {
        const std::string code = row.substr(5, 3);
        c.control_codes.push_back(code);
        if (code == "407") {
            // A LOGIN gets 510 then 508 carrying the highest data sequence received so far, both
            // numbered from this connection's own control counter.
            out.emplace_back(cid, "C" + ExchangeControl(c.next_control++, 510, firm_id_));
            out.emplace_back(cid,
                             "C" + ExchangeControl(c.next_control++, 508, firm_id_,
                                                   mvr::text::Format("%08u", c.last_received)));
        }
        return;
    }
    // "D", SOH, length (3), flag, sequence (8), FirmID (4), payload, ETX.
    auto read = row.empty() || row[0] != 'D' ? std::nullopt
                                             : ReadFrame(cid, std::string_view(row).substr(1));
    if (!read) {
        c.bad_rows.push_back(row);
        return;
    }
    ReceivedFrame received = std::move(*read);
    c.last_received = std::max(c.last_received, received.sequence);
    // Example: payload "AB123" gives reply "RP123"; a payload under two characters gives just
    // "RP".
    const std::string reply =
        "RP" + received.payload.substr(std::min<std::size_t>(2, received.payload.size()));
    out.emplace_back(cid, "D" + ExchangeFrame(cid, c.next_data++, firm_id_, reply));
    c.frames.push_back(std::move(received));
}

} // namespace exchange_db
