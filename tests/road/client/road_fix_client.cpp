// The road's FIX client on QuickFIX: logs on, sends new orders one after the other, each
// waiting for its execution report, can send the first order's ClOrdID again as a new order
// (the trader must refuse it), and logs out. A file store carries its sequence numbers from
// one run to the next.
//
//   road_fix_client <port> <sender> <target> <store dir> <orders> <ClOrdID prefix>
//                   [repeat | flow [hold <file>] | logon-flow | replies <count>[F|G]...
//                    | burst [hold <file>] [pace <ms>] | comeback <file> [on-logon]]
//
// With "flow" the client rides out faults on the far side: each order waits for an answer
// (a report, or a refusal: a session or business reject, a rejecting report) or for the
// session to end. An order the trader refused is not sent again. One left unanswered by an
// ended session waits for the next logon and for the answer to arrive late (the trader
// replays what it missed); still unanswered, it is sent again with PossDup, and only then
// counts as lost ("UNANSWERED <ClOrdID>", exit 1). With "hold", each order after the first
// waits for <file> to exist before it is sent, so a test chooses the moment.
//
// "logon-flow" is "flow" for a client back from being away: a number it spent while away never
// reached the trader, so its Logon lies above a gap, and its first order is queued before the
// session is up and sent the moment it is (from the engine's logon callback, before the engine
// reads anything more), as a client sends what it queued while away.
//
// With "replies" each order waits for as many messages as its count says (the exchange
// answers it with that many texts, each of which the trader passes on): every message but
// those that keep the session counts, the trader's session Rejects among them, whether the
// client takes it or refuses it. A count followed by F or G sends, once the order is
// answered, its cancel (ClOrdID <order>C) or its replace to a quantity of 80 (ClOrdID
// <order>R), whose answers count with the order's. An order whose messages do not all come
// within the wait is named "SHORT <ClOrdID> <received> of <count>", and the next one is sent
// all the same. Before them an order "<prefix>0" waits for its report, so that whatever the
// trader held for the client has arrived first. Each order is announced as
// "SENDING <ClOrdID>" before it goes, a cancel or replace as "FOLLOWING <ClOrdID> with F|G".
//
// With "burst" an order "<prefix>0" waits for its report first; then (once <file> exists, with
// "hold") the orders go back to back, as fast as the engine sends them (with "pace", one each
// <ms> milliseconds), and the client waits for an answer to each as long as answers keep coming. It
// says "BURST <orders> ANSWERED <n> REFUSED <r> IN <ms> ms" and names each refusal; orders left
// unanswered fail the run.
//
// With "comeback" the client lives through the exchange's absence as a trading desk does: until
// <file> exists its engine logs on again each second whatever the trader answers; with
// "on-logon" its application sends an order "<prefix>L<n>" each time the engine says the session
// is logged on. Once <file> exists it sends an order "<prefix>F<n>" in each session until one
// is taken, waits for an answer to every order it sent (one still unanswered is sent again with
// PossDup, as "flow" does), has a TestRequest answered, and logs out, waiting for the trader's
// Logout. An order answered more than once (a session or business Reject, or a report saying it
// is new or rejected, each counting once as the application sees it) is named
// "TWICE <ClOrdID> <answers>" and fails the run.
//
// Each execution report's order state is checked by FIX 4.4's rules (LeavesQty is OrderQty
// less CumQty while the order works and 0 once it is closed, CumQty 0 while it is new, the
// whole quantity once filled); a report that breaks them is named "BADSTATE <ClOrdID> <why>",
// and fails a burst.
//
// Like a client firm's engine, the client validates every message it receives against the
// system's FIX dictionary (named by MVR_FIX_DICTIONARY at build time), strictly: a message
// that fails is refused with a session Reject, which is printed as every message it sends.
//
// Every message is printed as it came off the line, "RECEIVED <text>" (SOH as '|'), as the
// engine's events say ("EVENT <text>"), and as it reached the application or left it,
// "IN <text>" or "OUT <text>"; each execution report as
// "REPORT <ClOrdID> <ExecType> <OrdStatus> <PossDup Y|N> <ExecID>"; a refusal as
// "REFUSED <ClOrdID>"; the run ends with "DONE" (exit 0) or "FAILED <why>" (exit 1).
#include "tests/peers/fix/quickfix_peer.h"

#include <quickfix/Application.h>
#include <quickfix/FileStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketInitiator.h>
#include <quickfix/fix44/NewOrderSingle.h>
#include <quickfix/fix44/OrderCancelReplaceRequest.h>
#include <quickfix/fix44/OrderCancelRequest.h>
#include <quickfix/fix44/TestRequest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The exchange takes a limit order as OrdType 7; FIX's 2 it does not carry.
constexpr char kLimit = '7';

constexpr int kWaitSeconds = 60;
// How long a flow waits for a session to come back: a gateway restarted under the
// sanitizers on a loaded machine takes its time.
constexpr int kLogonWaitSeconds = 180;
// How long an order left unanswered by an ended session waits for its late answer before it
// is sent again with PossDup (sending it again early is harmless: a duplicate is dropped).
constexpr int kLateAnswerSeconds = 20;
constexpr int kRefusalPauseMs = 1000;

using fixpeer::Print;
using fixpeer::Readable;

std::string FieldOr(const FIX::FieldMap& m, int tag, const std::string& fallback) {
    return m.isSetField(tag) ? m.getField(tag) : fallback;
}

// What breaks FIX 4.4's rules of an order's state in an execution report; empty when
// nothing does.
std::string StateFault(const FIX::FieldMap& m) {
    if (!m.isSetField(FIX::FIELD::OrdStatus) || !m.isSetField(FIX::FIELD::CumQty) ||
        !m.isSetField(FIX::FIELD::LeavesQty))
        return "OrdStatus, CumQty or LeavesQty missing";
    const char status = m.getField(FIX::FIELD::OrdStatus)[0];
    const double cum = std::stod(m.getField(FIX::FIELD::CumQty));
    const double leaves = std::stod(m.getField(FIX::FIELD::LeavesQty));
    // Filled, done for the day, canceled, rejected, expired: nothing more can fill.
    const bool closed = std::string("2348C").find(status) != std::string::npos;
    if (closed && leaves != 0)
        return "LeavesQty of a closed order is not 0";
    if (status == '0' && cum != 0)
        return "CumQty of a new order is not 0";
    if (!m.isSetField(FIX::FIELD::OrderQty))
        return {};
    const double quantity = std::stod(m.getField(FIX::FIELD::OrderQty));
    if (!closed && cum + leaves != quantity)
        return "CumQty and LeavesQty of a working order do not make OrderQty";
    if (status == '2' && cum != quantity)
        return "CumQty of a filled order is not OrderQty";
    if (status == '1' && (cum <= 0 || cum >= quantity))
        return "CumQty of a partly filled order is not part of OrderQty";
    return {};
}

// A field's value in a message as it came off the line; empty when absent.
std::string RawField(const std::string& text, const std::string& tag) {
    const std::string start = "\x01" + tag + "=";
    const auto at = text.find(start);
    if (at == std::string::npos)
        return {};
    const auto from = at + start.size();
    return text.substr(from, text.find('\x01', from) - from);
}

class RoadClient;
bool SendOrder(RoadClient& client, const std::string& id, bool poss_dup = false);

// The number the engine sends next is left unused, as one spent on a line that closed.
void SkipANumber(const FIX::SessionSettings& settings) {
    for (const FIX::SessionID& id : settings.getSessions())
        if (FIX::Session* session = FIX::Session::lookupSession(id))
            session->setNextSenderMsgSeqNum(session->getExpectedSenderNum() + 1);
}

class RoadClient : public fixpeer::SessionApplication {
public:
    void onLogon(const FIX::SessionID& id) override {
        std::string queued;
        Mark([&] {
            queued.swap(queued_);
            if (!every_logon_.empty())
                queued = every_logon_ + std::to_string(++logons_);
        });
        fixpeer::SessionApplication::onLogon(id);
        if (queued.empty())
            return;
        if (SendOrder(*this, queued))
            Print("SENT " + queued);
        else
            Print("NOT SENT " + queued);
    }
    void toApp(FIX::Message& m, const FIX::SessionID&) throw(FIX::DoNotSend) override {
        // A reject names the message it refuses by sequence number.
        if (m.getHeader().getField(FIX::FIELD::MsgType) == "D")
            Mark([&] {
                if (poss_dup_ids_.erase(FieldOr(m, FIX::FIELD::ClOrdID, "?")) > 0) {
                    FIX::SendingTime sent;
                    m.getHeader().getField(sent);
                    m.getHeader().setField(FIX::PossDupFlag(true));
                    m.getHeader().setField(FIX::OrigSendingTime(sent.getValue()));
                }
                orders_by_seq_[FieldOr(m.getHeader(), FIX::FIELD::MsgSeqNum, "?")] =
                    FieldOr(m, FIX::FIELD::ClOrdID, "?");
            });
        Print("OUT " + Readable(m.toString()));
    }
    void fromAdmin(const FIX::Message& m,
                   const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                FIX::IncorrectTagValue, FIX::RejectLogon) override {
        Print("IN " + Readable(m.toString()));
        const std::string type = m.getHeader().getField(FIX::FIELD::MsgType);
        if (type == "3")
            Mark([&] {
                const std::string seq = FieldOr(m, FIX::FIELD::RefSeqNum, "?");
                session_rejects_[seq] += 1;
                RefuseBySeq(seq);
            });
        const std::string test_id = FieldOr(m, FIX::FIELD::TestReqID, "");
        Mark([&] {
            if (type == "0" && !test_id.empty())
                heartbeat_ids_.insert(test_id);
            logouts_ += type == "5" ? 1 : 0;
        });
    }
    void fromApp(const FIX::Message& m,
                 const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                              FIX::IncorrectTagValue,
                                              FIX::UnsupportedMessageType) override {
        Print("IN " + Readable(m.toString()));
        const std::string type = m.getHeader().getField(FIX::FIELD::MsgType);
        const std::string id = FieldOr(m, FIX::FIELD::ClOrdID, "?");
        if (type == "8") {
            const std::string poss_dup = FieldOr(m.getHeader(), FIX::FIELD::PossDupFlag, "N");
            const std::string status = FieldOr(m, FIX::FIELD::OrdStatus, "?");
            Print("REPORT " + id + " " + FieldOr(m, FIX::FIELD::ExecType, "?") + " " + status +
                  " " + poss_dup + " " + FieldOr(m, FIX::FIELD::ExecID, "?"));
            const std::string order_id = FieldOr(m, FIX::FIELD::OrderID, "");
            const std::string fault = StateFault(m);
            if (!fault.empty())
                Print("BADSTATE " + id + " " + fault);
            const std::string exec_type = FieldOr(m, FIX::FIELD::ExecType, "?");
            Mark([&] {
                reports_[id].push_back(status);
                answered_.insert(id);
                if (exec_type == "0" || exec_type == "8")
                    ++answers_[id];
                if (status == "8")
                    refused_.insert(id);
                if (!order_id.empty() && order_id != "NONE")
                    order_ids_[id] = order_id;
                if (!fault.empty())
                    ++bad_states_;
            });
        } else if (type == "j") {
            Mark([&] {
                business_rejects_ += 1;
                RefuseBySeq(FieldOr(m, FIX::FIELD::RefSeqNum, "?"));
            });
        }
    }

    template <class Pred> bool WaitFor(Pred pred, int seconds = kWaitSeconds) {
        return Watched::WaitFor(pred, seconds);
    }

    // Called with the lock held: an order answered by a report or a refusal.
    bool AnsweredLocked(const std::string& id) const {
        return reports_.count(id) > 0 || refused_.count(id) > 0;
    }

    std::map<std::string, std::vector<std::string>> reports_;
    std::map<std::string, std::string> orders_by_seq_;
    std::set<std::string> refused_;
    std::set<std::string> poss_dup_ids_; // to go out with PossDup
    std::string queued_;                 // to go out at the next logon
    // With it, an order "<every_logon_><n>" goes out at each logon (n counts them).
    std::string every_logon_;
    int logons_ = 0;
    // The answers each order had as the application saw them (see "comeback").
    std::map<std::string, int> answers_;
    std::set<std::string> heartbeat_ids_;
    int logouts_ = 0;
    std::map<std::string, std::string> order_ids_; // the exchange's OrderID, by ClOrdID
    std::map<std::string, int> session_rejects_;
    int business_rejects_ = 0;
    // The orders answered, by a report or a refusal, and the reports that broke the rules of
    // an order's state.
    std::set<std::string> answered_;
    int bad_states_ = 0;
    // Every message off the line but those that keep the session (a session Reject, which
    // answers an order, counts), whether the engine takes it or refuses it, and the ClOrdIDs
    // they carried.
    int received_ = 0;
    std::set<std::string> received_ids_;

    void Received(const std::string& text) {
        const std::string type = RawField(text, "35");
        if (type == "0" || type == "1" || type == "2" || type == "4" || type == "5" || type == "A")
            return;
        const std::string id = RawField(text, "11");
        Mark([&] {
            ++received_;
            received_ids_.insert(id);
        });
    }

private:
    void RefuseBySeq(const std::string& seq) {
        const auto it = orders_by_seq_.find(seq);
        if (it != orders_by_seq_.end()) {
            refused_.insert(it->second);
            answered_.insert(it->second);
            ++answers_[it->second];
        }
    }
};

// With `logout_answered`, the trader's answer to a Logout is waited for as long as any answer: a
// loaded machine may send it after the engine's own 2 s, which would end the session unanswered.
FIX::SessionSettings Settings(const std::string& port, const std::string& sender,
                              const std::string& target, const std::string& store,
                              bool logout_answered) {
    FIX::Dictionary defaults = fixpeer::InitiatorDefaults(port, store);
    fixpeer::ValidateAgainst(defaults, MVR_FIX_DICTIONARY);
    if (logout_answered)
        defaults.setInt("LogoutTimeout", kWaitSeconds);
    FIX::SessionSettings settings;
    settings.set(defaults);
    settings.set(FIX::SessionID("FIX.4.4", sender, target), FIX::Dictionary());
    return settings;
}

// The member and the trader as parties of a request.
template <class Request> void AddParties(Request& request) {
    const std::pair<const char*, int> parties[] = {{"M001", 1}, {"TRD01", 36}};
    for (const auto& p : parties) {
        typename Request::NoPartyIDs party;
        party.set(FIX::PartyID(p.first));
        party.set(FIX::PartyIDSource('D'));
        party.set(FIX::PartyRole(p.second));
        request.addGroup(party);
    }
}

// The order's instrument on venue ABCD.
template <class Request> void SetInstrument(Request& request) {
    request.set(FIX::Symbol("ALPHA"));
    request.set(FIX::SecurityID("ALPHA"));
    request.set(FIX::SecurityIDSource("8"));
    request.set(FIX::SecurityExchange("ABCD"));
}

// A limit order to buy 100 ALPHA on venue ABCD, with the member and trader as parties; with
// `poss_dup`, sent again after a session that may have lost it.
bool SendOrder(RoadClient& client, const std::string& id, bool poss_dup) {
    FIX44::NewOrderSingle order(FIX::ClOrdID(id), FIX::Side(FIX::Side_BUY), FIX::TransactTime(),
                                FIX::OrdType(kLimit));
    SetInstrument(order);
    order.set(FIX::Account("ACC"));
    order.set(FIX::OrderQty(100));
    order.set(FIX::Price(12.5));
    AddParties(order);
    // QuickFIX takes PossDup off a message it sends; toApp puts it back.
    if (poss_dup)
        client.Mark([&] { client.poss_dup_ids_.insert(id); });
    return FIX::Session::sendToTarget(order, client.session_);
}

// What follows an order once it is answered: its cancel ('F', ClOrdID <order>C) or its
// replace with a quantity of 80 ('G', ClOrdID <order>R); '\0' for nothing.
bool SendFollowUp(RoadClient& client, const std::string& id, const std::string& order_id,
                  char kind) {
    if (kind == 'F') {
        FIX44::OrderCancelRequest cancel(FIX::OrigClOrdID(id), FIX::ClOrdID(id + "C"),
                                         FIX::Side(FIX::Side_BUY), FIX::TransactTime());
        cancel.set(FIX::OrderID(order_id));
        SetInstrument(cancel);
        cancel.set(FIX::OrderQty(100));
        AddParties(cancel);
        return FIX::Session::sendToTarget(cancel, client.session_);
    }
    FIX44::OrderCancelReplaceRequest replace(FIX::OrigClOrdID(id), FIX::ClOrdID(id + "R"),
                                             FIX::Side(FIX::Side_BUY), FIX::TransactTime(),
                                             FIX::OrdType(kLimit));
    replace.set(FIX::OrderID(order_id));
    SetInstrument(replace);
    replace.set(FIX::Account("ACC"));
    replace.set(FIX::OrderQty(80));
    replace.set(FIX::Price(12.5));
    AddParties(replace);
    return FIX::Session::sendToTarget(replace, client.session_);
}

int Fail(FIX::SocketInitiator& initiator, const std::string& why) {
    Print("FAILED " + why);
    initiator.stop(true);
    return 1;
}

template <class Pred> bool WaitSeconds(RoadClient& client, int seconds, Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (client.WaitFor(pred))
            return true;
    }
    return false;
}

// Sends each order once the session is up (after the first, once `hold` exists when one is
// named) and waits for its answer or the session's end; the orders left without an answer.
// The first order, when `first_queued`, went out at the logon.
std::vector<std::string> SendFlow(RoadClient& client, int orders, const std::string& prefix,
                                  bool first_queued, const std::string& hold,
                                  std::string& failure) {
    std::vector<std::string> pending;
    for (int n = 1; n <= orders; ++n) {
        const std::string id = prefix + std::to_string(n);
        if (n > 1 && !hold.empty() && !fixpeer::Appears(hold, kLogonWaitSeconds)) {
            failure = "hold before " + id;
            return pending;
        }
        if (!WaitSeconds(client, kLogonWaitSeconds, [&] { return client.logged_on_; })) {
            failure = "logon before " + id;
            return pending;
        }
        if (n == 1 && first_queued) {
            // Sent at the logon.
        } else if (!SendOrder(client, id)) {
            failure = "send " + id;
            return pending;
        } else {
            Print("SENT " + id);
        }
        client.WaitFor([&] { return client.AnsweredLocked(id) || !client.logged_on_; });
        bool answered = false, refused = false;
        client.Mark([&] {
            answered = client.AnsweredLocked(id);
            refused = client.refused_.count(id) > 0;
        });
        if (!answered) {
            Print("PENDING " + id);
            pending.push_back(id);
        }
        // A refusal says the far side is away for now: the next order waits a moment rather
        // than being refused too.
        if (refused)
            std::this_thread::sleep_for(std::chrono::milliseconds(kRefusalPauseMs));
    }
    return pending;
}

// Waits for the late answers of `pending`, sends again with PossDup those still without
// one, and names those that never got one.
std::vector<std::string> SettleFlow(RoadClient& client, const std::vector<std::string>& pending) {
    std::vector<std::string> lost;
    for (const auto& id : pending) {
        const auto answered = [&] { return client.AnsweredLocked(id); };
        if (WaitSeconds(client, kLogonWaitSeconds, [&] { return client.logged_on_; }) &&
            client.WaitFor(answered, kLateAnswerSeconds))
            continue;
        bool up = false;
        client.Mark([&] { up = client.logged_on_; });
        if (up && SendOrder(client, id, true)) {
            Print("SENT AGAIN " + id + " PossDup");
            if (client.WaitFor(answered))
                continue;
        }
        Print("UNANSWERED " + id);
        lost.push_back(id);
    }
    return lost;
}

// An order of the "replies" mode: the messages it waits for, and what follows its answer.
struct Row {
    int count = 0;
    char follow_up = '\0';
};

// "<count>", or "<count>F" / "<count>G" for an order followed by its cancel or replace.
bool ParseRow(const std::string& text, Row& row) {
    std::size_t used = 0;
    try {
        row.count = std::stoi(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    const std::string rest = text.substr(used);
    row.follow_up = rest.empty() ? '\0' : rest[0];
    return row.count > 0 && (rest.empty() || (rest.size() == 1 && (rest == "F" || rest == "G")));
}

// Sends "<prefix>0" and waits for its answer; false, saying so, when none comes.
bool FirstAnswered(RoadClient& client, const std::string& prefix, std::string& failure) {
    const std::string first = prefix + "0";
    if (SendOrder(client, first) &&
        client.WaitFor([&] { return client.received_ids_.count(first) > 0; }))
        return true;
    failure = "answer to " + first;
    return false;
}

// Sends each order once the one before it has its messages, or its wait has passed, and its
// cancel or replace once it is answered; false when an order could not be sent.
bool SendRows(RoadClient& client, const std::string& prefix, const std::vector<Row>& rows,
              std::string& failure) {
    // The first order's answer comes after everything the trader held for the client.
    if (!FirstAnswered(client, prefix, failure))
        return false;
    for (std::size_t n = 1; n <= rows.size(); ++n) {
        const std::string id = prefix + std::to_string(n);
        const Row& row = rows[n - 1];
        const int count = row.count;
        int before = 0;
        client.Mark([&] { before = client.received_; });
        Print("SENDING " + id);
        if (!SendOrder(client, id)) {
            failure = "send " + id;
            return false;
        }
        std::string order_id;
        if (row.follow_up != '\0' &&
            client.WaitFor([&] { return client.order_ids_.count(id) > 0; }))
            client.Mark([&] { order_id = client.order_ids_[id]; });
        if (!order_id.empty()) {
            Print("FOLLOWING " + id + " with " + row.follow_up);
            if (!SendFollowUp(client, id, order_id, row.follow_up)) {
                failure = "send the follow-up of " + id;
                return false;
            }
        }
        if (!client.WaitFor([&] { return client.received_ - before >= count; })) {
            int received = 0;
            client.Mark([&] { received = client.received_ - before; });
            Print("SHORT " + id + " " + std::to_string(received) + " of " + std::to_string(count));
        }
    }
    return true;
}

// Sends "<prefix>0" and waits for its answer, then (once `hold` exists, when one is named)
// `orders` orders back to back, and waits for an answer to each as long as answers keep
// coming.
bool SendBurst(RoadClient& client, int orders, const std::string& prefix, const std::string& hold,
               std::chrono::milliseconds pace, std::string& failure) {
    if (!FirstAnswered(client, prefix, failure))
        return false;
    Print("HOLDING");
    if (!hold.empty() && !fixpeer::Appears(hold, kLogonWaitSeconds)) {
        failure = "hold";
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= orders; ++n) {
        if (!SendOrder(client, prefix + std::to_string(n))) {
            failure = "send " + prefix + std::to_string(n);
            return false;
        }
        std::this_thread::sleep_until(start + n * pace);
    }
    const auto all = static_cast<std::size_t>(orders) + 1;
    std::size_t answered = 0;
    while (!client.WaitFor([&] { return client.answered_.size() >= all; })) {
        std::size_t now = 0;
        client.Mark([&] { now = client.answered_.size(); });
        if (now == answered) {
            failure = std::to_string(all - now) + " orders unanswered";
            return false;
        }
        answered = now;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::size_t refused = 0;
    int bad = 0;
    client.Mark([&] {
        refused = client.refused_.size();
        bad = client.bad_states_;
    });
    Print("BURST " + std::to_string(orders) + " ANSWERED " + std::to_string(orders) + " REFUSED " +
          std::to_string(refused) + " IN " + std::to_string(ms) + " ms");
    if (bad > 0) {
        failure = std::to_string(bad) + " reports broke the rules of an order's state";
        return false;
    }
    return true;
}

// After <hold>: an order in each session until one is taken by the exchange (a refused one,
// or one its session ended before it was answered, has the next session try again).
bool OneTaken(RoadClient& client, const std::string& prefix, std::string& failure) {
    constexpr int kTries = 60;
    for (int n = 1; n <= kTries; ++n) {
        const std::string id = prefix + "F" + std::to_string(n);
        if (!WaitSeconds(client, kLogonWaitSeconds, [&] { return client.logged_on_; })) {
            failure = "logon before " + id;
            return false;
        }
        if (!SendOrder(client, id)) {
            client.WaitFor([&] { return !client.logged_on_; });
            continue;
        }
        Print("SENT " + id);
        client.WaitFor([&] { return client.AnsweredLocked(id) || !client.logged_on_; });
        bool taken = false;
        client.Mark(
            [&] { taken = client.reports_.count(id) > 0 && client.refused_.count(id) == 0; });
        if (taken)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRefusalPauseMs));
    }
    failure = "no order taken in " + std::to_string(kTries) + " tries";
    return false;
}

// The "comeback" run: see the head of the file.
bool Comeback(RoadClient& client, const std::string& prefix, const std::string& hold,
              std::string& failure) {
    if (!fixpeer::Appears(hold, kLogonWaitSeconds)) {
        failure = "hold";
        return false;
    }
    if (!OneTaken(client, prefix, failure))
        return false;
    std::vector<std::string> sent;
    client.Mark([&] {
        for (const auto& order : client.orders_by_seq_)
            sent.push_back(order.second);
    });
    std::vector<std::string> pending;
    for (const auto& id : sent) {
        bool answered = false;
        client.Mark([&] { answered = client.AnsweredLocked(id); });
        if (!answered)
            pending.push_back(id);
    }
    if (!SettleFlow(client, pending).empty()) {
        failure = "orders unanswered";
        return false;
    }
    std::map<std::string, int> answers;
    client.Mark([&] { answers = client.answers_; });
    bool once = true;
    for (const auto& id : sent) {
        if (answers[id] == 1)
            continue;
        Print("TWICE " + id + " " + std::to_string(answers[id]));
        once = false;
    }
    if (!once) {
        failure = "orders answered more than once";
        return false;
    }
    FIX44::TestRequest request{FIX::TestReqID("LAST")};
    if (!FIX::Session::sendToTarget(request, client.session_) ||
        !client.WaitFor([&] { return client.heartbeat_ids_.count("LAST") > 0; })) {
        failure = "TestRequest unanswered";
        return false;
    }
    int logouts = 0;
    client.Mark([&] {
        logouts = client.logouts_;
        client.ended_ = false;
    });
    if (FIX::Session* session = FIX::Session::lookupSession(client.session_))
        session->logout("done");
    const bool answered = client.WaitFor([&] { return client.ended_; }) &&
                          client.WaitFor([&] { return client.logouts_ > logouts; }, 0);
    if (!answered) {
        failure = "Logout unanswered";
        return false;
    }
    return true;
}

void PrintRefusals(RoadClient& client) {
    std::set<std::string> refused;
    client.Mark([&] { refused = client.refused_; });
    for (const auto& id : refused)
        Print("REFUSED " + id);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "Usage: road_fix_client <port> <sender> <target> <store> <orders> "
                     "<prefix> [repeat|flow|logon-flow|replies <count>[F|G]...|burst"
                     "|comeback <file> [on-logon]]\n";
        return 2;
    }
    try {
        const int orders = std::stoi(argv[5]);
        const std::string prefix = argv[6];
        const std::string mode = argc > 7 ? argv[7] : "";
        const bool repeat = mode == "repeat";
        const bool at_logon = mode == "logon-flow";
        const bool flow = mode == "flow" || at_logon;
        const bool replies = mode == "replies";
        const bool burst = mode == "burst";
        const bool comeback = mode == "comeback" && argc > 8;
        const bool on_logon = comeback && argc > 9 && std::string(argv[9]) == "on-logon";
        // The options after the mode, each a name and its value.
        std::map<std::string, std::string> options;
        for (int i = 8; !replies && !comeback && i + 1 < argc; i += 2)
            options[argv[i]] = argv[i + 1];
        const bool held = (mode == "flow" || burst) && options.count("hold");
        const bool paced = burst && options.count("pace");
        if ((!mode.empty() && !repeat && !flow && !replies && !burst && !comeback) ||
            (argc > 8 && !replies && !comeback &&
             (argc % 2 != 0 || options.size() != std::size_t{held} + std::size_t{paced})) ||
            (comeback && argc > 9 && (!on_logon || argc > 10))) {
            std::cerr << "road_fix_client: unknown mode " << mode << "\n";
            return 2;
        }
        const std::string hold = held ? options["hold"] : comeback ? argv[8] : "";
        const std::chrono::milliseconds pace(paced ? std::stoi(options["pace"]) : 0);
        std::vector<Row> rows;
        for (int i = 8; replies && i < argc; ++i) {
            Row row;
            if (!ParseRow(argv[i], row)) {
                std::cerr << "road_fix_client: not a count: " << argv[i] << "\n";
                return 2;
            }
            rows.push_back(row);
        }
        if (replies && rows.size() != static_cast<std::size_t>(orders)) {
            std::cerr << "road_fix_client: replies needs a count for each of the " << orders
                      << " orders\n";
            return 2;
        }
        const FIX::SessionSettings settings =
            Settings(argv[1], argv[2], argv[3], argv[4], comeback);
        RoadClient client;
        if (at_logon && orders > 0)
            client.queued_ = prefix + "1";
        if (on_logon)
            client.every_logon_ = prefix + "L";
        FIX::FileStoreFactory store(settings);
        fixpeer::PrintingLogFactory log([&](const std::string& text) { client.Received(text); });
        FIX::SocketInitiator initiator(client, store, settings, log);
        if (at_logon)
            SkipANumber(settings);
        initiator.start();
        if (!comeback && !client.WaitFor([&] { return client.logged_on_; }))
            return Fail(initiator, "logon");
        for (int n = 1; n <= orders && !flow && !replies && !burst && !comeback; ++n) {
            const std::string id = prefix + std::to_string(n);
            if (!SendOrder(client, id))
                return Fail(initiator, "send " + id);
            Print("SENT " + id);
            if (!client.WaitFor([&] { return client.reports_.count(id) > 0; }))
                return Fail(initiator, "report " + id);
        }
        if (repeat && orders > 0) {
            const std::string id = prefix + "1";
            FIX::Session* session = FIX::Session::lookupSession(client.session_);
            const std::string seq = std::to_string(session->getExpectedSenderNum());
            if (!SendOrder(client, id))
                return Fail(initiator, "send again " + id);
            Print("SENT AGAIN " + id);
            // The trader answers with a rejecting report, a session reject or a business
            // reject; it never sends the order on.
            const bool refused = client.WaitFor([&] {
                const auto& answers = client.reports_[id];
                return (answers.size() > 1 && answers.back() == "8") ||
                       client.session_rejects_.count(seq) > 0 || client.business_rejects_ > 0;
            });
            if (!refused)
                return Fail(initiator, "no refusal of " + id);
            Print("REFUSED " + id);
        }
        if (replies) {
            std::string failure;
            if (!SendRows(client, prefix, rows, failure))
                return Fail(initiator, failure);
        }
        if (burst) {
            std::string failure;
            const bool sent = SendBurst(client, orders, prefix, hold, pace, failure);
            PrintRefusals(client);
            if (!sent)
                return Fail(initiator, failure);
        }
        if (comeback) {
            std::string failure;
            if (!Comeback(client, prefix, hold, failure))
                return Fail(initiator, failure);
            Print("DONE");
            initiator.stop();
            return 0;
        }
        if (flow) {
            std::string failure;
            const auto pending = SendFlow(client, orders, prefix, at_logon, hold, failure);
            if (!failure.empty())
                return Fail(initiator, failure);
            const auto lost = SettleFlow(client, pending);
            PrintRefusals(client);
            if (!lost.empty())
                return Fail(initiator, std::to_string(lost.size()) + " orders unanswered");
            if (!WaitSeconds(client, kLogonWaitSeconds, [&] { return client.logged_on_; }))
                return Fail(initiator, "logon before logout");
        }
        client.Mark([&] { client.ended_ = false; });
        FIX::Session* session = FIX::Session::lookupSession(client.session_);
        if (session)
            session->logout("done");
        if (!client.WaitFor([&] { return client.ended_; }))
            return Fail(initiator, "logout");
        Print("DONE");
        initiator.stop();
        return 0;
    } catch (const std::exception& e) {
        Print(std::string("FAILED ") + e.what());
        return 1;
    }
}
