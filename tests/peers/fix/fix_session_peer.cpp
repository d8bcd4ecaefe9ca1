// A FIX 4.4 session on QuickFIX, for end-to-end runs against the listeners.
//
//   fix_session_peer initiate <port> <sender> <target>
//       connects to 127.0.0.1:<port>, logs on, waits for a heartbeat from the other side,
//       sends one NewOrderSingle, waits for its ExecutionReport and logs out.
//   fix_session_peer order <port> <sender> <target>
//       as initiate, for a counterparty whose answers come from slower hands (a database):
//       a 30 s heartbeat interval, no heartbeat awaited, and every wait up to 60 s.
//   fix_session_peer unknown <port> <sender> <target>
//       as order, with a message of a MsgType FIX 4.4 does not have ("ZZ") in place of the
//       order, answered by a session Reject.
//   fix_session_peer accept <port> <sender> <target>
//       listens on 127.0.0.1:<port>, answers a NewOrderSingle with an ExecutionReport and
//       then drops the connection without a Logout.
//
// Every message that crosses is printed as "IN <text>" or "OUT <text>" (SOH as '|'), and
// the milestones as "LOGON", "HEARTBEAT", "EXECUTION_REPORT <ClOrdID> <OrdStatus>",
// "REJECT <RefSeqNum> <RefMsgType> <SessionRejectReason>", "LOGOUT", "DONE". The exit status is 0
// when the whole run took place within 30 s.
#include "quickfix_peer.h"

#include <quickfix/Application.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketAcceptor.h>
#include <quickfix/SocketInitiator.h>
#include <quickfix/fix44/ExecutionReport.h>
#include <quickfix/fix44/NewOrderSingle.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using fixpeer::Print;
using fixpeer::Readable;

class Peer : public fixpeer::PrintingApplication {
public:
    explicit Peer(bool initiator) : initiator_(initiator) {}

    void onLogon(const FIX::SessionID& id) override {
        Print("LOGON");
        Mark([&] {
            session_ = id;
            logged_on_ = true;
        });
    }
    void onLogout(const FIX::SessionID&) override {
        Print("LOGOUT");
        Mark([&] { logged_out_ = true; });
    }
    void fromAdmin(const FIX::Message& m,
                   const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                FIX::IncorrectTagValue, FIX::RejectLogon) override {
        Print("IN " + Readable(m.toString()));
        FIX::MsgType type;
        m.getHeader().getField(type);
        if (type == FIX::MsgType_Heartbeat) {
            Print("HEARTBEAT");
            Mark([&] { heartbeat_ = true; });
        } else if (type == FIX::MsgType_Reject) {
            Print("REJECT " + Optional(m, FIX::FIELD::RefSeqNum) + " " +
                  Optional(m, FIX::FIELD::RefMsgType) + " " +
                  Optional(m, FIX::FIELD::SessionRejectReason));
            Mark([&] { rejected_ = true; });
        }
    }
    void fromApp(const FIX::Message& m,
                 const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                 FIX::IncorrectTagValue,
                                                 FIX::UnsupportedMessageType) override {
        Print("IN " + Readable(m.toString()));
        FIX::MsgType type;
        m.getHeader().getField(type);
        if (type == FIX::MsgType_ExecutionReport) {
            Print("EXECUTION_REPORT " + m.getField(FIX::FIELD::ClOrdID) + " " +
                  m.getField(FIX::FIELD::OrdStatus));
            Mark([&] { reported_ = true; });
        } else if (type == FIX::MsgType_NewOrderSingle && !initiator_) {
            FIX44::ExecutionReport report(
                FIX::OrderID("Q-1"), FIX::ExecID("QE-1"), FIX::ExecType(FIX::ExecType_NEW),
                FIX::OrdStatus(FIX::OrdStatus_NEW), FIX::Side(m.getField(FIX::FIELD::Side)[0]),
                FIX::LeavesQty(std::atof(m.getField(FIX::FIELD::OrderQty).c_str())), FIX::CumQty(0),
                FIX::AvgPx(0));
            report.set(FIX::ClOrdID(m.getField(FIX::FIELD::ClOrdID)));
            report.set(FIX::Symbol(m.getField(FIX::FIELD::Symbol)));
            FIX::Session::sendToTarget(report, id);
            Mark([&] { reported_ = true; });
        }
    }

    bool logged_on_ = false, logged_out_ = false, heartbeat_ = false, reported_ = false,
         rejected_ = false;
    FIX::SessionID session_;

private:
    static std::string Optional(const FIX::Message& m, int tag) {
        return m.isSetField(tag) ? m.getField(tag) : "-";
    }

    bool initiator_;
};

// How a run paces itself: the heartbeat interval it announces, whether it waits for a
// heartbeat before its order, how long it waits for each step and for a Logon or Logout
// answer (QuickFIX's own defaults: 10 and 2 s).
struct Pace {
    const char* heartbeat;
    bool await_heartbeat;
    int wait_seconds;
    const char* logon_timeout;
    const char* logout_timeout;
};
const Pace kBrisk{"1", true, 10, "10", "2"};
const Pace kPatient{"30", false, 60, "60", "60"};

FIX::SessionSettings Settings(bool initiator, const std::string& port, const std::string& sender,
                              const std::string& target, const Pace& pace) {
    FIX::Dictionary defaults;
    defaults.setString("ConnectionType", initiator ? "initiator" : "acceptor");
    const std::string day_start = fixpeer::SessionDayStart(); // one reading: start and end the same
    defaults.setString("StartTime", day_start);
    defaults.setString("EndTime", day_start);
    defaults.setString("HeartBtInt", pace.heartbeat);
    defaults.setString("LogonTimeout", pace.logon_timeout);
    defaults.setString("LogoutTimeout", pace.logout_timeout);
    fixpeer::ValidateAgainst(defaults, MVR_FIX_DICTIONARY);
    defaults.setString("ResetOnLogon", "Y");
    defaults.setString("ReconnectInterval", "1");
    if (initiator) {
        defaults.setString("SocketConnectHost", "127.0.0.1");
        defaults.setString("SocketConnectPort", port);
    } else {
        defaults.setString("SocketAcceptPort", port);
        defaults.setString("SocketReuseAddress", "Y");
    }
    FIX::SessionSettings settings;
    settings.set(defaults);
    settings.set(FIX::SessionID("FIX.4.4", sender, target), FIX::Dictionary());
    return settings;
}

// Sends one NewOrderSingle and waits for its ExecutionReport.
bool SendOrder(Peer& peer, const Pace& pace) {
    FIX44::NewOrderSingle order(FIX::ClOrdID("ORD-1"), FIX::Side(FIX::Side_BUY),
                                FIX::TransactTime(), FIX::OrdType(FIX::OrdType_LIMIT));
    order.set(FIX::Symbol("ALPHA"));
    order.set(FIX::OrderQty(100));
    order.set(FIX::Price(12.5));
    order.set(FIX::HandlInst('1'));
    FIX::Session::sendToTarget(order, peer.session_);
    return peer.WaitFor([&] { return peer.reported_; }, pace.wait_seconds);
}

// Sends a message of a MsgType FIX 4.4 does not have and waits for the session Reject.
bool SendUnknown(Peer& peer, const Pace& pace) {
    FIX::Message unknown;
    unknown.getHeader().setField(FIX::MsgType("ZZ"));
    unknown.setField(FIX::Text("a kind nobody knows"));
    FIX::Session::sendToTarget(unknown, peer.session_);
    return peer.WaitFor([&] { return peer.rejected_; }, pace.wait_seconds);
}

int Initiate(Peer& peer, FIX::SessionSettings& settings, const Pace& pace, bool unknown) {
    FIX::MemoryStoreFactory store;
    FIX::SocketInitiator initiator(peer, store, settings);
    initiator.start();
    bool ok = peer.WaitFor([&] { return peer.logged_on_; }, 2 * pace.wait_seconds) &&
              (!pace.await_heartbeat || peer.WaitFor([&] { return peer.heartbeat_; }, 10));
    if (ok)
        ok = unknown ? SendUnknown(peer, pace) : SendOrder(peer, pace);
    if (ok) {
        FIX::Session::lookupSession(peer.session_)->logout("done");
        ok = peer.WaitFor([&] { return peer.logged_out_; }, pace.wait_seconds);
    }
    initiator.stop();
    return ok ? 0 : 1;
}

int Accept(Peer& peer, FIX::SessionSettings& settings) {
    FIX::MemoryStoreFactory store;
    FIX::SocketAcceptor acceptor(peer, store, settings);
    acceptor.start();
    Print("LISTENING");
    const bool ok = peer.WaitFor([&] { return peer.logged_on_; }, 20) &&
                    peer.WaitFor([&] { return peer.reported_; }, 10);
    // Let the report leave, then drop the connection without a Logout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (FIX::Session* session = FIX::Session::lookupSession(peer.session_))
        session->disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    acceptor.stop(true);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr
            << "Usage: fix_session_peer initiate|order|unknown|accept <port> <sender> <target>\n";
        return 2;
    }
    const std::string mode = argv[1];
    const bool initiator = mode != "accept";
    const bool unknown = mode == "unknown";
    const Pace& pace = mode == "order" || unknown ? kPatient : kBrisk;
    try {
        FIX::SessionSettings settings = Settings(initiator, argv[2], argv[3], argv[4], pace);
        Peer peer(initiator);
        const int status =
            initiator ? Initiate(peer, settings, pace, unknown) : Accept(peer, settings);
        Print(status == 0 ? "DONE" : "FAILED");
        return status;
    } catch (const std::exception& e) {
        Print(std::string("ERROR ") + e.what());
        return 1;
    }
}
