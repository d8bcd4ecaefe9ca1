// A FIX 4.4 counterparty on QuickFIX, driven through its standard streams.
//
//   fix_peer make    writes, for each of Logon, Heartbeat, NewOrderSingle,
//                    ExecutionReport, OrderCancelRequest and a Logon whose RawData
//                    holds SOH, the line "TEXT <text>" and the line
//                    "FIELDS <tag>=<value> ..." (every field QuickFIX holds except 8,
//                    9 and 10, separated by SOH).
//   fix_peer check   reads one FIX text per line and answers each with
//                    "OK <MsgType>" and its FIELDS line, or "ERROR <reason>", after
//                    QuickFIX has parsed it with its BodyLength and CheckSum validated
//                    and its data fields read by their lengths.
// Texts carry SOH as it is; a line ends at LF. In FIELDS values, "%" is written as
// "%25", SOH as "%01" and LF as "%0A", so that a data value holding them stays whole.
#include <quickfix/DataDictionary.h>
#include <quickfix/Message.h>
#include <quickfix/fix44/ExecutionReport.h>
#include <quickfix/fix44/Heartbeat.h>
#include <quickfix/fix44/Logon.h>
#include <quickfix/fix44/NewOrderSingle.h>
#include <quickfix/fix44/OrderCancelRequest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

std::string Escaped(const std::string& value) {
    std::string out;
    for (std::string::size_type i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '%')
            out += "%25";
        else if (c == '\x01')
            out += "%01";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// The FIX 4.4 data fields, as QuickFIX names them, which it reads by the length
// field in front of them only when its dictionary says they are data.
FIX::DataDictionary Fix44DataFields() {
    const int data_fields[] = {
        FIX::FIELD::Signature,
        FIX::FIELD::SecureData,
        FIX::FIELD::RawData,
        FIX::FIELD::XmlData,
        FIX::FIELD::EncodedText,
        FIX::FIELD::EncodedIssuer,
        FIX::FIELD::EncodedSecurityDesc,
        FIX::FIELD::EncodedListExecInst,
        FIX::FIELD::EncodedSubject,
        FIX::FIELD::EncodedHeadline,
        FIX::FIELD::EncodedAllocText,
        FIX::FIELD::EncodedUnderlyingIssuer,
        FIX::FIELD::EncodedUnderlyingSecurityDesc,
        FIX::FIELD::EncodedListStatusText,
        FIX::FIELD::EncodedLegIssuer,
        FIX::FIELD::EncodedLegSecurityDesc,
    };
    FIX::DataDictionary dictionary;
    dictionary.setVersion("FIX.4.4");
    for (const int field : data_fields)
        dictionary.addFieldType(field, FIX::TYPE::Data);
    return dictionary;
}

void AddFields(const FIX::FieldMap& map, std::string& out) {
    for (FIX::FieldMap::const_iterator it = map.begin(); it != map.end(); ++it) {
        const int tag = it->getTag();
        if (tag == FIX::FIELD::BeginString || tag == FIX::FIELD::BodyLength ||
            tag == FIX::FIELD::CheckSum)
            continue;
        out += std::to_string(tag) + "=" + Escaped(it->getString()) + '\x01';
    }
}

std::string FieldsOf(const FIX::Message& message) {
    std::string out;
    AddFields(message.getHeader(), out);
    AddFields(message, out);
    AddFields(message.getTrailer(), out);
    return out;
}

void Address(FIX::Message& message, int seq) {
    FIX::Header& header = message.getHeader();
    header.setField(FIX::SenderCompID("CLIENT1"));
    header.setField(FIX::TargetCompID("GATEWAY"));
    header.setField(FIX::MsgSeqNum(seq));
    header.setField(FIX::SendingTime());
}

std::vector<FIX::Message> Samples() {
    std::vector<FIX::Message> out;

    FIX44::Logon logon(FIX::EncryptMethod(0), FIX::HeartBtInt(30));
    logon.set(FIX::ResetSeqNumFlag(true));
    Address(logon, 1);
    out.push_back(logon);

    FIX44::Heartbeat heartbeat;
    heartbeat.set(FIX::TestReqID("TR-1"));
    Address(heartbeat, 2);
    out.push_back(heartbeat);

    FIX44::NewOrderSingle order(FIX::ClOrdID("ORD-000123"), FIX::Side(FIX::Side_BUY),
                                FIX::TransactTime(), FIX::OrdType(FIX::OrdType_LIMIT));
    order.set(FIX::Symbol("ALPHA"));
    order.set(FIX::OrderQty(1500));
    order.set(FIX::Price(12.345));
    order.set(FIX::TimeInForce(FIX::TimeInForce_DAY));
    order.set(FIX::Account("ACC-778812"));
    order.set(FIX::HandlInst('1'));
    order.set(FIX::Text("first order of the day"));
    Address(order, 3);
    out.push_back(order);

    FIX44::ExecutionReport report(FIX::OrderID("EX-991"), FIX::ExecID("E-1"),
                                  FIX::ExecType(FIX::ExecType_NEW),
                                  FIX::OrdStatus(FIX::OrdStatus_NEW), FIX::Side(FIX::Side_BUY),
                                  FIX::LeavesQty(1500), FIX::CumQty(0), FIX::AvgPx(0));
    report.set(FIX::ClOrdID("ORD-000123"));
    report.set(FIX::Symbol("ALPHA"));
    report.set(FIX::OrderQty(1500));
    report.set(FIX::Price(12.345));
    report.set(FIX::LastQty(0));
    report.set(FIX::LastPx(0));
    Address(report, 4);
    out.push_back(report);

    FIX44::OrderCancelRequest cancel(FIX::OrigClOrdID("ORD-000123"), FIX::ClOrdID("CXL-000124"),
                                     FIX::Side(FIX::Side_BUY), FIX::TransactTime());
    cancel.set(FIX::Symbol("ALPHA"));
    cancel.set(FIX::OrderQty(1500));
    Address(cancel, 5);
    out.push_back(cancel);

    // Credentials in RawData that hold SOH and what looks like a Password field.
    const std::string raw = std::string("abc\x01") + "554=forged";
    FIX44::Logon secret(FIX::EncryptMethod(0), FIX::HeartBtInt(30));
    secret.set(FIX::RawDataLength(static_cast<int>(raw.size())));
    secret.set(FIX::RawData(raw));
    Address(secret, 6);
    out.push_back(secret);
    return out;
}

int Make() {
    for (const FIX::Message& message : Samples()) {
        std::cout << "TEXT " << message.toString() << '\n';
        std::cout << "FIELDS " << FieldsOf(message) << '\n';
    }
    return 0;
}

int Check() {
    const FIX::DataDictionary dictionary = Fix44DataFields();
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            const FIX::Message message(line, dictionary, true);
            FIX::MsgType type;
            message.getHeader().getField(type);
            std::cout << "OK " << type.getString() << '\n';
            std::cout << "FIELDS " << FieldsOf(message) << '\n';
        } catch (const std::exception& e) {
            std::cout << "ERROR " << e.what() << '\n';
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make")
        return Make();
    if (mode == "check")
        return Check();
    std::cerr << "usage: fix_peer make | check\n";
    return 2;
}
