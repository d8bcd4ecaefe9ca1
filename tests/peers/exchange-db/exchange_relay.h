#pragma once
// The exchange's session played on the procedures' tables: rows the gateway put are taken
// from ctci_inbox and answered in ctci_outbox. A LOGIN (407) is answered with 510 and 508
// (the last data number received on that connection); each data frame is checked (its
// length in base 10, or base 32 on connection 2, and its ETX) and answered with a reply
// frame of the exchange's own numbering carrying "RP" and the order's text after its code.
#include "db/client.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace exchange_db {

struct ReceivedFrame {
    std::uint32_t sequence = 0;
    char flag = ' ';
    std::string payload;
};

struct RelayConnection {
    std::vector<std::string> control_codes; // codes of the control messages received
    std::vector<ReceivedFrame> frames;
    std::vector<std::string> bad_rows; // rows the relay could not read
    std::uint32_t heartbeats = 0;
    std::uint32_t next_control = 1; // the exchange's own numbers
    std::uint32_t next_data = 1;
    std::uint32_t last_received = 0;
};

class ExchangeRelay {
public:
    ExchangeRelay(mvr::db::ConnectParams params, std::uint32_t firm_id);
    ~ExchangeRelay();
    ExchangeRelay(const ExchangeRelay&) = delete;
    ExchangeRelay& operator=(const ExchangeRelay&) = delete;

    RelayConnection Connection(int cid) const;
    // Waits (bounded) until `pred` holds for a connection's state.
    bool WaitFor(int cid, const std::function<bool(const RelayConnection&)>& pred,
                 std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    std::string LastError() const;

private:
    void Run();
    void Pass(mvr::db::Client& client);
    void Handle(int cid, const std::string& row, std::vector<std::pair<int, std::string>>& out);

    mvr::db::ConnectParams params_;
    const std::uint32_t firm_id_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<int, RelayConnection> connections_;
    std::string last_error_;
    bool stop_ = false;
    std::thread thread_;
};

// A frame as the exchange writes it on connection `cid`; `resent` flags it 'Y'.
std::string ExchangeFrame(int cid, std::uint32_t sequence, std::uint32_t firm_id,
                          const std::string& payload, bool resent = false);
// A frame the gateway wrote on connection `cid` (SOH, length, flag, sequence, FirmID,
// payload, ETX); none when it is out of shape.
std::optional<ReceivedFrame> ReadFrame(int cid, std::string_view frame);
// A 31-character control message of the exchange.
std::string ExchangeControl(std::uint32_t sequence, int code, std::uint32_t firm_id,
                            const std::string& data = {});

} // namespace exchange_db
