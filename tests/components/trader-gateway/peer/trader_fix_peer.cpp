// A FIX 4.4 client on QuickFIX that runs a script of steps against the gateway trader,
// with a file store so that its sequence numbers carry over from one run to the next.
//
//   trader_fix_peer <port> <sender> <target> <store dir> <MaxLatency> <step>...
//
// MaxLatency: how many seconds a received SendingTime may be from the client's clock, or
// "default" for the engine's own bound; the engine checks it as a client firm's does.
// Steps: logon, order:<ClOrdID>, report:<ClOrdID> (waits for its ExecutionReport),
// twice:<ClOrdID>:<tag>=<value> (the order with that field once more),
// value:<ClOrdID>:<tag>=<value> (the order with that field's value replaced), reject:<tag>:<reason>
// (waits for a session Reject naming that tag with that SessionRejectReason), noreport:<ClOrdID>
// (no ExecutionReport for it so far), heartbeat and testrequest (wait for one from the trader),
// gap:<n> (skips n of its own numbers), resendrequest (waits for one from the trader), rewind
// (forgets what it received and provokes a message, so it asks for everything again),
// resent:<ClOrdID> (waits for that report sent again), logout, disconnected (waits for the session
// to end), hold:<file> (waits for the file to exist, so a test chooses the moment),
// ask:<TestReqID>:<s> (sends a TestRequest and waits at most s seconds for its Heartbeat),
// rejected:<n>:<s> (waits at most s seconds for n session Rejects in all), resentrejects:<n>
// (waits for session Rejects sent again, PossDupFlag Y, of n messages in all),
// logouts:<n>:<s> (waits at most s seconds for n Logouts from the trader in all, those that
// refused a Logon among them), logoutanswered:<s> (logs out and waits at most s seconds for
// the trader's Logout) and drop (ends the connection without a Logout, as a client that goes
// away does; the run ends there). Like a client firm's engine, it
// validates every message it receives against the system's FIX dictionary (MVR_FIX_DICTIONARY at
// build time), strictly, and refuses one that fails with a session Reject. Every message is printed
// as "IN <text>" or "OUT <text>" (SOH as
// '|'); each step prints "STEP <step>" when it starts and the run ends with "DONE" (exit 0) or
// "FAILED <step>".
#include "tests/peers/fix/quickfix_peer.h"

#include <quickfix/Application.h>
#include <quickfix/FileStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketInitiator.h>
#include <quickfix/fix44/NewOrderSingle.h>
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

using fixpeer::Print;
using fixpeer::Readable;

class Client : public fixpeer::SessionApplication {
public:
    void fromAdmin(const FIX::Message& m,
                   const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                FIX::IncorrectTagValue, FIX::RejectLogon) override {
        Print("IN " + Readable(m.toString()));
        const std::string type = m.getHeader().getField(FIX::FIELD::MsgType);
        const bool again = m.getHeader().isSetField(FIX::FIELD::PossDupFlag) &&
                           m.getHeader().getField(FIX::FIELD::PossDupFlag) == "Y";
        const std::string test_id = type == "0" && m.isSetField(FIX::FIELD::TestReqID)
                                        ? m.getField(FIX::FIELD::TestReqID)
                                        : "";
        const std::string resent = type == "3" && again && m.isSetField(FIX::FIELD::RefSeqNum)
                                       ? m.getField(FIX::FIELD::RefSeqNum)
                                       : "";
        std::string refused;
        if (type == "3" && m.isSetField(FIX::FIELD::RefTagID))
            refused = m.getField(FIX::FIELD::RefTagID) + ":" +
                      (m.isSetField(FIX::FIELD::SessionRejectReason)
                           ? m.getField(FIX::FIELD::SessionRejectReason)
                           : "");
        Mark([&] {
            ++admin_[type];
            if (!refused.empty())
                rejects_.insert(refused);
            if (!resent.empty())
                resent_rejects_.insert(resent);
            if (!test_id.empty())
                heartbeat_ids_.insert(test_id);
        });
    }
    void fromApp(const FIX::Message& m,
                 const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                              FIX::IncorrectTagValue,
                                              FIX::UnsupportedMessageType) override {
        Print("IN " + Readable(m.toString()));
        if (m.getHeader().getField(FIX::FIELD::MsgType) != "8")
            return;
        const std::string order = m.getField(FIX::FIELD::ClOrdID);
        const bool again = m.getHeader().isSetField(FIX::FIELD::PossDupFlag) &&
                           m.getHeader().getField(FIX::FIELD::PossDupFlag) == "Y";
        Mark([&] { (again ? resent_ : reports_).insert(order); });
    }

    std::map<std::string, int> admin_;
    std::set<std::string> reports_, resent_, rejects_, heartbeat_ids_;
    // The messages whose Rejects were sent again, by RefSeqNum.
    std::set<std::string> resent_rejects_;
};

// "<first>:<seconds>": the first part, and the seconds a step may take.
bool SplitBound(const std::string& arg, std::string& first, int& seconds) {
    const auto colon = arg.rfind(':');
    if (colon == std::string::npos)
        return false;
    first = arg.substr(0, colon);
    seconds = std::stoi(arg.substr(colon + 1));
    return !first.empty() && seconds > 0;
}

FIX::SessionSettings Settings(const std::string& port, const std::string& sender,
                              const std::string& target, const std::string& store,
                              const std::string& max_latency) {
    FIX::Dictionary defaults = fixpeer::InitiatorDefaults(port, store);
    fixpeer::ValidateAgainst(defaults, MVR_FIX_DICTIONARY);
    if (max_latency != "default")
        defaults.setString("MaxLatency", max_latency);
    FIX::SessionSettings settings;
    settings.set(defaults);
    settings.set(FIX::SessionID("FIX.4.4", sender, target), FIX::Dictionary());
    return settings;
}

FIX44::NewOrderSingle Order(const std::string& id) {
    FIX44::NewOrderSingle order(FIX::ClOrdID(id), FIX::Side(FIX::Side_BUY), FIX::TransactTime(),
                                FIX::OrdType(kLimit));
    order.set(FIX::Symbol("ALPHA"));
    order.set(FIX::Account("ACC"));
    order.set(FIX::SecurityID("ALPHA"));
    order.set(FIX::SecurityIDSource("8"));
    order.set(FIX::SecurityExchange("ABCD"));
    // The member and its trader, as the exchange takes an order's parties.
    const std::pair<const char*, int> parties[] = {{"M001", 1}, {"TRD01", 36}};
    for (const auto& p : parties) {
        FIX44::NewOrderSingle::NoPartyIDs party;
        party.set(FIX::PartyID(p.first));
        party.set(FIX::PartyIDSource('D'));
        party.set(FIX::PartyRole(p.second));
        order.addGroup(party);
    }
    order.set(FIX::OrderQty(100));
    order.set(FIX::Price(12.5));
    return order;
}

// "<ClOrdID>:<tag>=<value>": the order with that field added a second time (`twice`) or
// with its value replaced.
bool SendAltered(const Client& client, const std::string& arg, bool twice) {
    const auto colon = arg.find(':');
    const auto eq = arg.find('=', colon);
    if (colon == std::string::npos || eq == std::string::npos)
        return false;
    FIX44::NewOrderSingle order = Order(arg.substr(0, colon));
    order.setField(
        FIX::FieldBase(std::stoi(arg.substr(colon + 1, eq - colon - 1)), arg.substr(eq + 1)),
        !twice);
    return FIX::Session::sendToTarget(order, client.session_);
}

bool Run(Client& client, const std::string& step) {
    const std::string::size_type colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    FIX::Session* session = FIX::Session::lookupSession(client.session_);
    std::string first;
    int seconds = 0;
    if (verb == "logon")
        return client.WaitFor([&] { return client.logged_on_; }, 30);
    if (verb == "hold")
        return fixpeer::Appears(arg, 180);
    // Counted whether the engine ever logged on: a Logout alone may refuse its Logons.
    if (verb == "logouts" && SplitBound(arg, first, seconds)) {
        const int count = std::stoi(first);
        return client.WaitFor([&] { return client.admin_["5"] >= count; }, seconds);
    }
    if (!session)
        return false;
    if (verb == "order") {
        FIX44::NewOrderSingle order = Order(arg);
        return FIX::Session::sendToTarget(order, client.session_);
    }
    if (verb == "twice" || verb == "value")
        return SendAltered(client, arg, verb == "twice");
    if (verb == "reject")
        return client.WaitFor([&] { return client.rejects_.count(arg) > 0; }, 30);
    if (verb == "noreport")
        return client.WaitFor([&] { return client.reports_.count(arg) == 0; }, 1);
    if (verb == "report")
        return client.WaitFor([&] { return client.reports_.count(arg) > 0; }, 30);
    if (verb == "resent")
        return client.WaitFor([&] { return client.resent_.count(arg) > 0; }, 30);
    if (verb == "heartbeat" || verb == "testrequest" || verb == "resendrequest") {
        const std::string type = verb == "heartbeat" ? "0" : verb == "testrequest" ? "1" : "2";
        return client.WaitFor([&] { return client.admin_[type] > 0; }, 30);
    }
    if (verb == "gap") {
        session->setNextSenderMsgSeqNum(session->getExpectedSenderNum() + std::stoi(arg));
        return true;
    }
    if (verb == "rewind") {
        session->setNextTargetMsgSeqNum(1);
        FIX44::TestRequest request(FIX::TestReqID("REWIND"));
        return FIX::Session::sendToTarget(request, client.session_);
    }
    if (verb == "logout") {
        session->logout("done");
        return client.WaitFor([&] { return client.ended_; }, 30);
    }
    if (verb == "ask" && SplitBound(arg, first, seconds)) {
        FIX44::TestRequest request{FIX::TestReqID(first)};
        return FIX::Session::sendToTarget(request, client.session_) &&
               client.WaitFor([&] { return client.heartbeat_ids_.count(first) > 0; }, seconds);
    }
    if (verb == "rejected" && SplitBound(arg, first, seconds)) {
        const int count = std::stoi(first);
        return client.WaitFor([&] { return client.admin_["3"] >= count; }, seconds);
    }
    if (verb == "resentrejects") {
        const int count = std::stoi(arg);
        return client.WaitFor(
            [&] { return client.resent_rejects_.size() >= static_cast<std::size_t>(count); }, 60);
    }
    if (verb == "logoutanswered") {
        seconds = std::stoi(arg);
        session->logout("done");
        return client.WaitFor([&] { return client.admin_["5"] > 0; }, seconds);
    }
    if (verb == "disconnected")
        return client.WaitFor([&] { return client.ended_; }, 60);
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "Usage: trader_fix_peer <port> <sender> <target> <store> <MaxLatency|default> "
                     "<step>...\n";
        return 2;
    }
    try {
        FIX::SessionSettings settings = Settings(argv[1], argv[2], argv[3], argv[4], argv[5]);
        Client client;
        FIX::FileStoreFactory store(settings);
        FIX::SocketInitiator initiator(client, store, settings);
        initiator.start();
        for (int i = 6; i < argc; ++i) {
            Print(std::string("STEP ") + argv[i]);
            if (std::string(argv[i]) == "drop") {
                // Gone without a Logout: the line closes and the engine stops.
                if (FIX::Session* session = FIX::Session::lookupSession(client.session_))
                    session->disconnect();
                Print("DONE");
                initiator.stop(true);
                return 0;
            }
            if (!Run(client, argv[i])) {
                Print(std::string("FAILED ") + argv[i]);
                initiator.stop(true);
                return 1;
            }
        }
        Print("DONE");
        initiator.stop();
        return 0;
    } catch (const std::exception& e) {
        Print(std::string("ERROR ") + e.what());
        return 1;
    }
}
