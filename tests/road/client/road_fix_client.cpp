// The road's FIX client on QuickFIX: logs on, sends new orders one after the other, each
// waiting for its execution report, can send the first order's ClOrdID again as a new order
// (the trader must refuse it), and logs out. A file store carries its sequence numbers from
// one run to the next.
//
//   road_fix_client <port> <sender> <target> <store dir> <orders> <ClOrdID prefix>
//                   [repeat | flow [hold <file>]]
//
// With "flow" the client rides out faults on the far side: each order waits for an answer
// (a report, or a refusal: a session or business reject, a rejecting report) or for the
// session to end. An order the trader refused is not sent again. One left unanswered by an
// ended session waits for the next logon and for the answer to arrive late (the trader
// replays what it missed); still unanswered, it is sent again with PossDup, and only then
// counts as lost ("UNANSWERED <ClOrdID>", exit 1). With "hold", each order after the first
// waits for <file> to exist before it is sent, so a test chooses the moment.
//
// The reports carry repeating groups, which QuickFIX reads only with a data dictionary: the
// program's own small one, named by ROAD_FIX_DICTIONARY at build time.
//
// Every message is printed as "IN <text>" or "OUT <text>" (SOH as '|'); each execution report
// as "REPORT <ClOrdID> <ExecType> <OrdStatus> <PossDup Y|N> <ExecID>"; a refusal as
// "REFUSED <ClOrdID>"; the run ends with "DONE" (exit 0) or "FAILED <why>" (exit 1).
#include "tests/peers/fix/quickfix_peer.h"

#include <quickfix/Application.h>
#include <quickfix/FileStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketInitiator.h>
#include <quickfix/fix44/NewOrderSingle.h>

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

class RoadClient : public fixpeer::SessionApplication {
public:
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
        if (m.getHeader().getField(FIX::FIELD::MsgType) == "3")
            Mark([&] {
                const std::string seq = FieldOr(m, FIX::FIELD::RefSeqNum, "?");
                session_rejects_[seq] += 1;
                RefuseBySeq(seq);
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
            Mark([&] {
                reports_[id].push_back(status);
                if (status == "8")
                    refused_.insert(id);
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
    std::map<std::string, int> session_rejects_;
    int business_rejects_ = 0;

private:
    void RefuseBySeq(const std::string& seq) {
        const auto it = orders_by_seq_.find(seq);
        if (it != orders_by_seq_.end())
            refused_.insert(it->second);
    }
};

FIX::SessionSettings Settings(const std::string& port, const std::string& sender,
                              const std::string& target, const std::string& store) {
    FIX::Dictionary defaults = fixpeer::InitiatorDefaults(port, store);
    defaults.setString("UseDataDictionary", "Y");
    defaults.setString("DataDictionary", ROAD_FIX_DICTIONARY);
    defaults.setString("AllowUnknownMsgFields", "Y");
    defaults.setString("ValidateUserDefinedFields", "N");
    defaults.setString("ValidateFieldsOutOfOrder", "N");
    defaults.setString("ValidateFieldsHaveValues", "N");
    defaults.setString("CheckLatency", "N");
    FIX::SessionSettings settings;
    settings.set(defaults);
    settings.set(FIX::SessionID("FIX.4.4", sender, target), FIX::Dictionary());
    return settings;
}

void AddParty(FIX44::NewOrderSingle& order, const std::string& id, int role) {
    FIX44::NewOrderSingle::NoPartyIDs party;
    party.set(FIX::PartyID(id));
    party.set(FIX::PartyIDSource('D'));
    party.set(FIX::PartyRole(role));
    order.addGroup(party);
}

// A limit order to buy 100 ALPHA on venue ABCD, with the member and trader as parties; with
// `poss_dup`, sent again after a session that may have lost it.
bool SendOrder(RoadClient& client, const std::string& id, bool poss_dup = false) {
    FIX44::NewOrderSingle order(FIX::ClOrdID(id), FIX::Side(FIX::Side_BUY), FIX::TransactTime(),
                                FIX::OrdType(kLimit));
    order.set(FIX::Symbol("ALPHA"));
    order.set(FIX::Account("ACC"));
    order.set(FIX::SecurityID("ALPHA"));
    order.set(FIX::SecurityIDSource("8"));
    order.set(FIX::SecurityExchange("ABCD"));
    order.set(FIX::OrderQty(100));
    order.set(FIX::Price(12.5));
    AddParty(order, "M001", 1);
    AddParty(order, "TRD01", 36);
    // QuickFIX takes PossDup off a message it sends; toApp puts it back.
    if (poss_dup)
        client.Mark([&] { client.poss_dup_ids_.insert(id); });
    return FIX::Session::sendToTarget(order, client.session_);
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

// True once `file` exists, waiting for it at most `seconds`.
bool Appears(const std::string& file, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!std::ifstream(file)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sends each order once the session is up (after the first, once `hold` exists when one is
// named) and waits for its answer or the session's end; the orders left without an answer.
std::vector<std::string> SendFlow(RoadClient& client, int orders, const std::string& prefix,
                                  const std::string& hold, std::string& failure) {
    std::vector<std::string> pending;
    for (int n = 1; n <= orders; ++n) {
        const std::string id = prefix + std::to_string(n);
        if (n > 1 && !hold.empty() && !Appears(hold, kLogonWaitSeconds)) {
            failure = "hold before " + id;
            return pending;
        }
        if (!WaitSeconds(client, kLogonWaitSeconds, [&] { return client.logged_on_; })) {
            failure = "logon before " + id;
            return pending;
        }
        if (!SendOrder(client, id)) {
            failure = "send " + id;
            return pending;
        }
        Print("SENT " + id);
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
                     "<prefix> [repeat|flow]\n";
        return 2;
    }
    try {
        const FIX::SessionSettings settings = Settings(argv[1], argv[2], argv[3], argv[4]);
        const int orders = std::stoi(argv[5]);
        const std::string prefix = argv[6];
        const std::string mode = argc > 7 ? argv[7] : "";
        const bool repeat = mode == "repeat";
        const bool flow = mode == "flow";
        const bool held = flow && argc > 9 && std::string(argv[8]) == "hold";
        if ((!mode.empty() && !repeat && !flow) || (argc > 8 && !held)) {
            std::cerr << "road_fix_client: unknown mode " << mode << "\n";
            return 2;
        }
        const std::string hold = held ? argv[9] : "";
        RoadClient client;
        FIX::FileStoreFactory store(settings);
        FIX::SocketInitiator initiator(client, store, settings);
        initiator.start();
        if (!client.WaitFor([&] { return client.logged_on_; }))
            return Fail(initiator, "logon");
        for (int n = 1; n <= orders && !flow; ++n) {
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
        if (flow) {
            std::string failure;
            const auto pending = SendFlow(client, orders, prefix, hold, failure);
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
