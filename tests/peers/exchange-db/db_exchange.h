#pragma once
// The exchange's side of connections 1 and 2 as a program runs it: it takes the rows the
// gateway put through the procedures, plays the exchange's session on each connection
// (login, both data streams kept in sequence, resends) and answers every order with the
// exchange's report, as the exchange does over TCP. One line per event goes to the output,
// each starting with the connection ("cid=1 ORDER seq=...").
#include "db/client.h"
#include "tests/peers/exchange-db/db_exchange_options.h"
#include "tests/peers/exchange/order_book.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace exchange_db {

class DbExchange {
public:
    // The rows to write back: connection and row text ("C..." or "D...").
    using Rows = std::vector<std::pair<int, std::string>>;

    explicit DbExchange(const DbExchangeOptions& options, std::FILE* out = stdout);

    // Serves until `stop_fd` becomes readable; a lost database line is taken up again.
    void Serve(int stop_fd);

    // One row the gateway put on connection `cid`; the answers are appended to `out`.
    void Take(int cid, const std::string& row, Rows& out);

    // One transaction: takes the waiting rows and writes the answers; whether rows came. A
    // pass that fails leaves the sessions as they were, so the rows, back in the table,
    // are answered once when they are taken again.
    bool Pass(mvr::db::Client& client);

private:
    // The exchange's state of one connection; it outlives a session, as over TCP.
    struct Session {
        int control_sequence = 0;                  // the last control number sent
        std::uint32_t last_received = 0;           // the last gateway frame taken in order
        std::uint32_t next_out = 1;                // the number of our next data frame
        std::map<std::uint32_t, std::string> sent; // our payloads by data number
        bool logged_in = false;
        int firm = 0;
        bool announce_waiting = false; // the venue's statuses wait (--announce-after)
    };
    // The small part of a session a failed pass puts back; the payloads sent in it go by
    // their numbers.
    struct Marks {
        int control_sequence = 0;
        std::uint32_t last_received = 0;
        std::uint32_t next_out = 1;
        bool logged_in = false;
        int firm = 0;
        bool announce_waiting = false;
    };

    void Say(int cid, const std::string& line);
    void Flush();
    void OnControl(int cid, Session& s, std::string_view text, Rows& out);
    void OnLogin(int cid, Session& s, std::string_view text, Rows& out);
    void OnData(int cid, Session& s, std::string_view frame, Rows& out);
    void OnOrder(int cid, Session& s, std::uint32_t sequence, std::string_view payload, Rows& out);
    void AnnounceVenue(int cid, Session& s, Rows& out);
    // The statuses that waited, once the file they wait for exists.
    void AnnounceWaiting(Rows& out);
    void Control(int cid, Session& s, int code, std::string_view data, Rows& out);
    void Frame(int cid, const Session& s, std::uint32_t number, bool resent, Rows& out);
    void ResendFrom(int cid, const Session& s, std::uint32_t from, Rows& out);
    std::uint32_t FirmOf(const Session& s) const;

    DbExchangeOptions options_;
    std::FILE* out_;
    std::map<int, Session> sessions_;
    // The member's orders, whichever connection brought them, for the cancels of them. A
    // failed pass need not put it back: its orders are taken again and answered alike.
    mvr::peers::OrderBook book_;
    std::vector<std::string> pending_; // output lines of the pass in progress
};

} // namespace exchange_db
