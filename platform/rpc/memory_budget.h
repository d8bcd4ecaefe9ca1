#pragma once
// What the server holds in memory for its callers, against two bounds: one for the whole
// server and one for each caller (every connection of one uid, one certificate or one
// address together). Calls and activations of a caller beyond its bound are refused with
// a text that says so; while the server is beyond its bound, so are those of a caller
// holding more than its share of it (the bound over the callers holding anything), and
// the callers within their share are served on. A quarter beyond a bound, the connections
// of the callers it stops are read no further until what they hold goes down.
// Loop thread only.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace mvr::rpc::detail {

class CallerAccount;

// A size as a refusal tells it: in MiB, or in KiB or bytes where MiB would say 0.
std::string SizeText(std::size_t bytes);
// A size beside the bound it is held against, as a refusal compares them: each as SizeText
// tells it, or both in KiB, or in bytes, where a coarser unit would make two that differ
// read the same.
struct ComparedSizes {
    std::string size;
    std::string bound;
};
ComparedSizes CompareSizes(std::size_t size, std::size_t bound);

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
public:
    struct Limits {
        std::size_t total;
        std::size_t per_caller;
    };
    explicit MemoryBudget(Limits limits) : limits_(limits) {}

    // The account of the caller `key` ("uid 1000", ...): one for all its connections.
    std::shared_ptr<CallerAccount> Account(const std::string& key);
    std::size_t Held() const { return held_; }

private:
    friend class CallerAccount;
    // What one caller may hold while the server is beyond its bound.
    std::size_t Share() const { return limits_.total / (holding_ > 0 ? holding_ : 1); }

    const Limits limits_;
    std::size_t held_ = 0;
    std::size_t holding_ = 0; // callers holding anything
    std::unordered_map<std::string, std::weak_ptr<CallerAccount>> accounts_;
};

class CallerAccount {
public:
    CallerAccount(std::shared_ptr<MemoryBudget> budget, std::string key);
    ~CallerAccount();
    CallerAccount(const CallerAccount&) = delete;
    CallerAccount& operator=(const CallerAccount&) = delete;

    void Charge(std::size_t bytes);
    void Credit(std::size_t bytes);
    std::size_t Held() const { return held_; }
    const std::string& Key() const { return key_; }

    // Why a new call or object of this caller is refused now; none when it is not.
    std::optional<std::string> Refusal() const;
    // Why `adding` bytes more of an answer that takes `answer` bytes in all are refused:
    // they would take this caller beyond its bound, or the server beyond its own with this
    // caller beyond its share.
    std::optional<std::string> RefusalOf(std::size_t adding, std::size_t answer) const;
    // True while this caller's connections must not read a message of `adding` bytes: it
    // would take the caller (or the server, with the caller beyond its share) more than a
    // quarter beyond its bound.
    bool Paused(std::size_t adding) const;

private:
    enum class Beyond { none, caller, server };
    // Which bound `adding` bytes more would take past `caller_bound` or `server_bound`: the
    // caller's own, or the server's with this caller beyond its share.
    Beyond Passes(std::size_t adding, std::size_t caller_bound, std::size_t server_bound) const;

    std::shared_ptr<MemoryBudget> budget_;
    std::string key_;
    std::size_t held_ = 0;
};

// What one connection holds against its own bound, charged to its caller's account too;
// shared by the connection, the calls that run on it, whose answers take their room before
// they are made, and the messages it sends.
struct ConnectionUse {
    ConnectionUse(std::shared_ptr<CallerAccount> a, std::size_t bound)
        : account(std::move(a)), limit(bound) {}
    void Hold(std::size_t bytes);
    void Release(std::size_t bytes);
    // The caller, as reports name it.
    std::string Who() const;
    // The refusal of a connection that holds more than its bound.
    std::string OverBoundText() const;
    // Why `adding` bytes more of an answer that takes `answer` bytes in all, `own` of
    // which the connection holds already, are refused: the connection holds more than its
    // bound besides the answer, or they would take its caller or the server beyond theirs.
    std::optional<std::string> AnswerRefusal(std::size_t adding, std::size_t answer,
                                             std::size_t own) const;

    const std::shared_ptr<CallerAccount> account; // null outside a server
    const std::size_t limit;
    std::size_t held = 0;
    // The room of the answer being written into its message: the message made now (the
    // answer's) keeps it until it is sent, when the message's own charge takes its place.
    std::shared_ptr<void> answer_room;
};

// Bytes held on a connection for as long as it lives.
class ConnectionHold {
public:
    ConnectionHold(std::shared_ptr<ConnectionUse> use, std::size_t bytes)
        : use_(std::move(use)), bytes_(bytes) {
        use_->Hold(bytes_);
    }
    ~ConnectionHold() { use_->Release(bytes_); }
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;

private:
    std::shared_ptr<ConnectionUse> use_;
    std::size_t bytes_;
};

// A charge on an account for as long as it lives.
class Charge {
public:
    Charge(std::shared_ptr<CallerAccount> account, std::size_t bytes);
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

private:
    std::shared_ptr<CallerAccount> account_;
    std::size_t bytes_;
};

} // namespace mvr::rpc::detail
