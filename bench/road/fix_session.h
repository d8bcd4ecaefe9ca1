#pragma once
// A bare FIX 4.4 initiator over one loopback socket, enough to time orders: logs on, sends
// new orders and reads until each one's execution report. Nothing is validated beyond
// framing; the road's tests use QuickFIX for that.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::bench {

class FixSession {
public:
    FixSession(std::uint16_t port, std::string sender, std::string target);
    ~FixSession();
    FixSession(const FixSession&) = delete;
    FixSession& operator=(const FixSession&) = delete;

    // Sends a Logon and waits (bounded) for the answering one; throws when none comes.
    void LogOn();
    // One new order and its execution report; throws when no report comes within the bound.
    void OrderRoundTrip(std::string_view cl_ord_id);
    // Sends a new order without waiting for its answer.
    void SendOrder(std::string_view cl_ord_id);
    // Reads until the execution report of `cl_ord_id` with ExecType `exec_type`, answering
    // the trader's TestRequests meanwhile; false when none came by `until` or the trader
    // ended the session.
    bool AwaitReport(std::string_view cl_ord_id, std::string_view exec_type,
                     std::chrono::steady_clock::time_point until);

private:
    std::string Frame(std::string_view type, std::string_view body);
    std::string Order(std::string_view cl_ord_id);
    void Send(const std::string& text);
    // The next whole message, read within the bound.
    std::string Next();
    // The next whole message, or none by `until`; throws when the connection ends.
    std::optional<std::string> NextBy(std::chrono::steady_clock::time_point until);

    int fd_ = -1;
    std::string sender_, target_;
    std::uint32_t sequence_ = 1;
    std::string buffer_;
};

} // namespace mvr::bench
