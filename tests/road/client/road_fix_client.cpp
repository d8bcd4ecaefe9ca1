// The road's FIX client on QuickFIX: logs on, sends new orders one after the other, each
// waiting for its execution report, can send the first order's ClOrdID again as a new order
// (the trader must refuse it), and logs out. A file store carries its sequence numbers from
// one run to the next.
//
//   road_fix_client <port> <sender> <target> <store dir> <orders> <ClOrdID prefix> [repeat]
//
// The reports carry repeating groups, which QuickFIX reads only with a data dictionary: the
// program's own small one, named by ROAD_FIX_DICTIONARY at build time.
//
// Every message is printed as "IN <text>" or "OUT <text>" (SOH as '|'); each execution report
// as "REPORT <ClOrdID> <ExecType> <OrdStatus> <PossDup Y|N>"; a refusal of the repeated order
// as "REFUSED <ClOrdID> <how>"; the run ends with "DONE" (exit 0) or "FAILED <why>" (exit 1).
#include "tests/peers/fix/quickfix_peer.h"

#include <quickfix/Application.h>
#include <quickfix/FileStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SocketInitiator.h>
#include <quickfix/fix44/NewOrderSingle.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr int kWaitSeconds = 60;

using fixpeer::Print;
using fixpeer::Readable;

std::string FieldOr(const FIX::FieldMap& m, int tag, const std::string& fallback) {
    return m.isSetField(tag) ? m.getField(tag) : fallback;
}

class RoadClient : public fixpeer::SessionApplication {
public:
    void fromAdmin(const FIX::Message& m,
                   const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                FIX::IncorrectTagValue, FIX::RejectLogon) override {
        Print("IN " + Readable(m.toString()));
        if (m.getHeader().getField(FIX::FIELD::MsgType) == "3")
            Mark([&] { session_rejects_[FieldOr(m, FIX::FIELD::RefSeqNum, "?")] += 1; });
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
            Print("REPORT " + id + " " + FieldOr(m, FIX::FIELD::ExecType, "?") + " " +
                  FieldOr(m, FIX::FIELD::OrdStatus, "?") + " " + poss_dup);
            Mark([&] { reports_[id].push_back(FieldOr(m, FIX::FIELD::OrdStatus, "?")); });
        } else if (type == "j") {
            Mark([&] { business_rejects_ += 1; });
        }
    }

    template <class Pred> bool WaitFor(Pred pred) { return Watched::WaitFor(pred, kWaitSeconds); }

    std::map<std::string, std::vector<std::string>> reports_;
    std::map<std::string, int> session_rejects_;
    int business_rejects_ = 0;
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

// A limit order to buy 100 ALPHA on venue ABCD, with the member and trader as parties.
bool SendOrder(RoadClient& client, const std::string& id) {
    FIX44::NewOrderSingle order(FIX::ClOrdID(id), FIX::Side(FIX::Side_BUY), FIX::TransactTime(),
                                FIX::OrdType(FIX::OrdType_LIMIT));
    order.set(FIX::Symbol("ALPHA"));
    order.set(FIX::Account("ACC"));
    order.set(FIX::SecurityID("ALPHA"));
    order.set(FIX::SecurityIDSource("8"));
    order.set(FIX::SecurityExchange("ABCD"));
    order.set(FIX::OrderQty(100));
    order.set(FIX::Price(12.5));
    AddParty(order, "M001", 1);
    AddParty(order, "TRD01", 36);
    return FIX::Session::sendToTarget(order, client.session_);
}

int Fail(FIX::SocketInitiator& initiator, const std::string& why) {
    Print("FAILED " + why);
    initiator.stop(true);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "Usage: road_fix_client <port> <sender> <target> <store> <orders> "
                     "<prefix> [repeat]\n";
        return 2;
    }
    try {
        const FIX::SessionSettings settings = Settings(argv[1], argv[2], argv[3], argv[4]);
        const int orders = std::stoi(argv[5]);
        const std::string prefix = argv[6];
        const bool repeat = argc > 7 && std::string(argv[7]) == "repeat";
        RoadClient client;
        FIX::FileStoreFactory store(settings);
        FIX::SocketInitiator initiator(client, store, settings);
        initiator.start();
        if (!client.WaitFor([&] { return client.logged_on_; }))
            return Fail(initiator, "logon");
        for (int n = 1; n <= orders; ++n) {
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
