/*
 * Implements the FIX session declared in its header: the constructor connects to a loopback port,
 * every outgoing message is built by Frame and written whole by Send, and incoming bytes pile up
 * in buffer_ across calls until NextBy can cut a whole message off its front. Next, LogOn,
 * AwaitReport and OrderRoundTrip all read through NextBy. Each Frame call takes the next sequence
 * number, so messages are numbered in the order they are built. The destructor sends a Logout
 * before closing the socket.
 */
#include "bench/road/fix_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace mvr::bench {
namespace {

// Bounds both the connection retries and each read in Next: 30 s.
constexpr int kReadBoundMs = 30000;
constexpr char kSoh = '\x01';

// UTC to the second with the milliseconds fixed at .000; Order keeps only its first 17 characters,
// "YYYYMMDD-HH:MM:SS".
std::string SendingTime() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H:%M:%S.000", &utc);
    return text;
}

std::string Field(int tag, std::string_view value) {
    return std::to_string(tag) + "=" + std::string(value) + kSoh;
}

// The value of `tag` in a message, empty when absent.
std::string ValueOf(std::string_view message, std::string_view tag) {
    // The key starts with SOH so that tag "35" cannot match inside "135=", which also means the
    // first field of a message (8=) is never found; a value with no SOH after it runs to the end
    // of the message.
    const std::string key = std::string(1, kSoh) + std::string(tag) + "=";
    const auto at = message.find(key);
    if (at == std::string_view::npos)
        return "";
    const auto start = at + key.size();
    return std::string(message.substr(start, message.find(kSoh, start) - start));
}

} // namespace

FixSession::FixSession(std::uint16_t port, std::string sender, std::string target)
    : sender_(std::move(sender)), target_(std::move(target)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener opens its port once its trader has started, a moment after the host.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
    for (;;) {
        // A new socket on every attempt, retried every 50 ms, since a socket whose connect failed
        // is not reused.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            break;
        if (fd_ >= 0)
            ::close(fd_);
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("no FIX connection to port " + std::to_string(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Without TCP_NODELAY, small FIX messages could wait in the kernel for more data before being
    // sent.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

FixSession::~FixSession() {
    try {
        // A Logout with no body; any failure is swallowed because a destructor must not throw.
        Send(Frame("5", ""));
    } catch (const std::exception&) {
        // The session ends with the socket all the same.
    }
    ::close(fd_);
}

std::string FixSession::Frame(std::string_view type, std::string_view body) {
    // The post-increment gives the first message 34=1. BodyLength counts from the byte after the
    // 9= field up to and including the SOH before 10=.
    const std::string inner = Field(35, type) + Field(34, std::to_string(sequence_++)) +
                              Field(49, sender_) + Field(52, SendingTime()) + Field(56, target_) +
                              std::string(body);
    std::string text = Field(8, "FIX.4.4") + Field(9, std::to_string(inner.size())) + inner;
    // The checksum is the sum of every byte before the 10= field, modulo 256, written as three
    // digits: a sum of 1290 gives 1290 % 256 = 10, so "10=010".
    unsigned sum = 0;
    for (const unsigned char c : text)
        sum += c;
    char tail[16];
    std::snprintf(tail, sizeof tail, "10=%03u%c", sum % 256, kSoh);
    return text + tail;
}

std::string FixSession::Order(std::string_view cl_ord_id) {
    // Field 453=2 announces two repeating-group entries, each written as 448, 447 and 452 in that
    // order.
    return Frame("D", Field(1, "ACC") + Field(11, cl_ord_id) + Field(22, "8") + Field(38, "100") +
                          Field(40, "7") + Field(44, "12.5") + Field(48, "ALPHA") + Field(54, "1") +
                          Field(55, "ALPHA") + Field(60, SendingTime().substr(0, 17)) +
                          Field(207, "ABCD") + Field(453, "2") + Field(448, "M001") +
                          Field(447, "D") + Field(452, "1") + Field(448, "TRD01") +
                          Field(447, "D") + Field(452, "36"));
}

void FixSession::Send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE; a write
        // of zero bytes counts as broken too.
        const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("the FIX connection broke");
        done += static_cast<std::size_t>(n);
    }
}

std::string FixSession::Next() {
    auto message =
        NextBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs));
    if (!message)
        throw std::runtime_error("no FIX message within 30 s");
    return std::move(*message);
}

std::optional<std::string> FixSession::NextBy(std::chrono::steady_clock::time_point until) {
    for (;;) {
        // A whole message ends with its checksum field.
        const auto checksum = buffer_.find(std::string(1, kSoh) + "10=");
        // The checksum tag can already be buffered while its closing SOH is not; then more is
        // read.
        if (checksum != std::string::npos) {
            const auto end = buffer_.find(kSoh, checksum + 1);
            if (end != std::string::npos) {
                std::string message = buffer_.substr(0, end + 1);
                buffer_.erase(0, end + 1);
                return message;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // The duration_cast truncates, so less than 1 ms left counts as timed out; a poll error is
        // also reported as none by `until`.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero from recv means the peer closed, which throws rather than returning none, unlike a
        // timeout.
        if (n <= 0)
            throw std::runtime_error("the FIX connection ended");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void FixSession::LogOn() {
    Send(Frame("A", Field(98, "0") + Field(108, "30")));
    // Every message before the answering Logon is discarded; each wait is bounded by Next and
    // throws after 30 s.
    while (ValueOf(Next(), "35") != "A") {
    }
}

void FixSession::SendOrder(std::string_view cl_ord_id) {
    Send(Order(cl_ord_id));
}

bool FixSession::AwaitReport(std::string_view cl_ord_id, std::string_view exec_type,
                             std::chrono::steady_clock::time_point until) {
    while (const auto message = NextBy(until)) {
        const std::string type = ValueOf(*message, "35");
        // A TestRequest is answered with a Heartbeat echoing its TestReqID (112); every message
        // that matches no case, including reports of other orders, is dropped.
        if (type == "1")
            Send(Frame("0", Field(112, ValueOf(*message, "112"))));
        else if (type == "5")
            return false;
        else if (type == "8" && ValueOf(*message, "11") == cl_ord_id &&
                 ValueOf(*message, "150") == exec_type)
            return true;
    }
    return false;
}

void FixSession::OrderRoundTrip(std::string_view cl_ord_id) {
    Send(Order(cl_ord_id));
    for (;;) {
        const std::string message = Next();
        // Any ExecType ends the wait; a session-level Reject (35=3) throws whatever message it
        // refers to.
        if (ValueOf(message, "35") == "8" && ValueOf(message, "11") == cl_ord_id)
            return;
        if (ValueOf(message, "35") == "3")
            throw std::runtime_error("the order was refused: " + message);
    }
}

} // namespace mvr::bench
