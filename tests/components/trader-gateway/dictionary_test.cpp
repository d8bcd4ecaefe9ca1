// Every kind of message the trader sends its FIX client, made as the system makes it (the
// exchange's text parsed by the exchange codec loaded by class id, completed by the trader,
// written by TagWire as its listener would send it), is valid against the system's FIX
// dictionary for a strict QuickFIX client: tests/peers/fix/fix_dictionary_check validates
// each text with UseDataDictionary=Y and the settings a client runs by default.
#include "tests/components/trader-gateway/reply_road_fixture.h"

#include "platform/process/process.h"
#include "tests/components/codec-exchange/text_builder.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#ifndef MVR_FIX_DICTIONARY
#error "MVR_FIX_DICTIONARY names the dictionary the build makes"
#endif

namespace mvr::trader::test {
namespace {

using xc::testing::TextBuilder;
using namespace std::chrono_literals;

constexpr const char* kTimestamp = "20260315093000123456";

// Today's date in UTC as the exchange writes it in its order numbers: a reply for an order
// of today, not of a past day.
std::string TodayUtc() {
    const std::chrono::year_month_day day{
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return text;
}

std::string OrderNumber() {
    return "00000001" + TodayUtc();
}

// The member's header of a reply about the test's order: member, trader, member sequence
// number and venue.
TextBuilder Reply(std::string_view code, std::size_t length) {
    return TextBuilder(code, length)
        .Put(6, "C")
        .Put(7, "M001")
        .Put(11, "TRD01")
        .Put(16, "000001")
        .Put(22, "ABCD");
}

// The MiFID identifiers of a reply, from `at` on: client id with its qualifier, then the
// investment decision maker, the executing trader and the non-executing broker, unqualified.
TextBuilder& MiFid(TextBuilder& text, std::size_t at) {
    return text.Put(at, "0000012345N0000000000X0000000000X0000000000");
}

std::u16string Cancelled(std::string_view status, std::string_view source,
                         std::string_view leaves) {
    return Reply("TC", 217)
        .Put(26, "M")
        .Put(27, "R1")
        .Put(43, "R1")
        .Put(59, "ACC1")
        .Put(71, "ALPHA")
        .Put(86, "8")
        .Put(87, "EUR")
        .Put(90, OrderNumber())
        .Put(114, leaves)
        .Put(126, "000125000")
        .Put(135, status)
        .Put(137, source)
        .Put(138, "1")
        .Put(139, "C")
        .Put(140, "00000000000000")
        .Put(197, kTimestamp);
}

std::u16string Changed(std::string_view source) {
    TextBuilder text = Reply("TD", 303);
    text.Put(26, "M")
        .Put(27, "ALPHA")
        .Put(42, "8")
        .Put(43, "EUR")
        .Put(46, OrderNumber())
        .Put(62, "000126000")
        .Put(71, "000000002000")
        .Put(83, "000000002000")
        .Put(95, "000000000000")
        .Put(107, "000000002000")
        .Put(119, "000000000")
        .Put(128, "ACC1")
        .Put(140, "NN")
        .Put(142, "LD")
        .Put(152, "R1")
        .Put(168, "R2")
        .Put(215, source)
        .Put(216, "O ")
        .Put(218, "00000000000000")
        .Put(239, "0")
        .Put(283, kTimestamp);
    return MiFid(text, 240);
}

// A trade of the test's order: the released flag, the trade's source and status, and the
// quantity the order has left.
std::u16string Trade(char released, char source, std::string_view status, std::string_view leaves) {
    TextBuilder text = Reply("TF", 346);
    text.Put(26, "M")
        .Put(27, "R1")
        .Put(59, "ACC1")
        .Put(71, std::string(1, released))
        .Put(72, "NN")
        .Put(74, "CLR1")
        .Put(78, "O0C")
        .Put(81, OrderNumber())
        .Put(97, "20991231")
        .Put(105, "O ")
        .Put(107, leaves)
        .Put(119, "000125000")
        .Put(128, "ALPHA")
        .Put(143, "8")
        .Put(144, "EUR")
        .Put(147, "B")
        .Put(148, "000000000500")
        .Put(160, "000125000")
        .Put(169, "M002")
        .Put(173, "TRD02")
        .Put(178, "000077")
        .Put(184, "00000000000000")
        .Put(198, "L1")
        .Put(204, std::string(1, source))
        .Put(205, "C")
        .Put(206, "T")
        .Put(207, "01")
        .Put(209, status)
        .Put(219, "A")
        .Put(220, "00000000625000")
        .Put(234, "0")
        .Put(278, "01")
        .Put(280, "0005")
        .Put(284, "000124000")
        .Put(293, "000000000300")
        .Put(305, "000126000")
        .Put(314, "000000000200")
        .Put(326, kTimestamp);
    return MiFid(text, 235);
}

// The exchange's reject of one of the member's texts, which it echoes.
std::u16string Rejected(std::u16string_view original, std::string_view reason = "037",
                        std::string_view client_order = "R1") {
    return Reply("TR", 467)
        .Put(26, reason)
        .Put(29, client_order)
        .Put(47, original.substr(0, 400))
        .Put(447, kTimestamp);
}

// The member's own texts a reject can echo, other than the order the test sent.
std::u16string MemberText(std::string_view code) {
    const auto header = [&](std::size_t length) {
        return TextBuilder(code, length)
            .Put(2, " 2  ")
            .Put(6, "C")
            .Put(7, "M001")
            .Put(11, "TRD01")
            .Put(16, "000002")
            .Put(22, "ABCD");
    };
    if (code == "MC")
        return header(138)
            .Put(26, "M")
            .Put(27, "ALPHA")
            .Put(42, "8")
            .Put(43, "EUR")
            .Put(46, OrderNumber())
            .Put(62, "R1")
            .Put(78, "C1")
            .Put(94, "C")
            .Put(95, "000000000000")
            .Put(132, "L1");
    if (code == "MD")
        return header(244)
            .Put(26, "M")
            .Put(27, "ALPHA")
            .Put(42, "8")
            .Put(43, "EUR")
            .Put(46, OrderNumber())
            .Put(62, "000126000")
            .Put(71, "000000002000")
            .Put(107, "ACC1")
            .Put(119, "NN")
            .Put(121, "LD")
            .Put(131, "R1")
            .Put(147, "R2");
    if (code == "MJ")
        return header(74)
            .Put(26, "B")
            .Put(27, "ALPHA")
            .Put(42, "8")
            .Put(43, "EUR")
            .Put(46, "000000000100")
            .Put(58, "Q1");
    if (code == "MI")
        return header(258)
            .Put(26, "M")
            .Put(27, "ALPHA")
            .Put(42, "8")
            .Put(43, "EUR")
            .Put(46, "000125000")
            .Put(55, "000000000100")
            .Put(67, "T1")
            .Put(231, "N");
    if (code == "MA")
        return header(197)
            .Put(26, "B")
            .Put(27, "ACC1")
            .Put(39, "ALPHA")
            .Put(54, "8")
            .Put(55, "EUR")
            .Put(58, "000125000")
            .Put(67, "000000000100")
            .Put(100, "QT1")
            .Put(108, "QM1");
    if (code == "ME")
        return header(94)
            .Put(26, "ALPHA")
            .Put(41, "8")
            .Put(42, "EUR")
            .Put(45, "QT1")
            .Put(53, "QM1");
    return header(53).Put(26, "A").Put(27, "D1").Put(43, "00000"); // MS
}

std::u16string QuoteStatus() {
    TextBuilder text = Reply("TA", 233);
    text.Put(26, "B")
        .Put(27, "ACC1")
        .Put(39, "ALPHA")
        .Put(54, "8")
        .Put(55, "EUR")
        .Put(58, "000000000100")
        .Put(70, "000125000")
        .Put(100, "QT1")
        .Put(108, "QM1")
        .Put(149, "A")
        .Put(150, "CLR1")
        .Put(154, "C")
        .Put(155, "00000000000000")
        .Put(169, "0")
        .Put(213, kTimestamp);
    return MiFid(text, 170);
}

std::u16string QuoteRequestConfirmation(std::string_view reason) {
    return Reply("TJ", 98)
        .Put(22, reason)
        .Put(25, "ABCD")
        .Put(29, "B")
        .Put(30, "ALPHA")
        .Put(45, "8")
        .Put(46, "EUR")
        .Put(49, "000000000100")
        .Put(61, "Q1")
        .Put(77, "C")
        .Put(78, kTimestamp);
}

std::u16string QuoteRequestExecution(std::string_view reason) {
    return Reply("TP", 98)
        .Put(22, "A")
        .Put(23, reason)
        .Put(26, "ABCD")
        .Put(30, "B")
        .Put(31, "ALPHA")
        .Put(46, "8")
        .Put(47, "EUR")
        .Put(50, "000000000100")
        .Put(62, "Q1")
        .Put(78, kTimestamp);
}

std::u16string QuoteRequestInformation() {
    return Reply("TK", 105)
        .Put(26, "B")
        .Put(27, "ALPHA")
        .Put(42, "GRS001")
        .Put(54, "EUR")
        .Put(57, "000000000100")
        .Put(69, "Q1")
        .Put(85, kTimestamp);
}

std::u16string Suspension() {
    return Reply("TN", 80)
        .Put(26, "M")
        .Put(27, "ALPHA")
        .Put(42, "GRS001")
        .Put(54, "EUR")
        .Put(57, "Y")
        .Put(58, "1")
        .Put(59, "1")
        .Put(60, kTimestamp);
}

std::u16string PriceAlarm() {
    return Reply("TM", 78)
        .Put(26, "ALPHA")
        .Put(41, "GRS001")
        .Put(53, "EUR")
        .Put(56, "A")
        .Put(57, "2")
        .Put(58, kTimestamp);
}

std::u16string CreditLimit() {
    return TextBuilder("TL", 39)
        .Put(6, "C")
        .Put(7, "M001")
        .Put(11, "000001")
        .Put(17, "CS01")
        .Put(21, "SA01")
        .Put(25, "00000012345678");
}

std::u16string Notice() {
    return Reply("TO", 93).Put(22, "N").Put(23, "The market opens late").Put(73, kTimestamp);
}

std::u16string SecurityPrices() {
    return TextBuilder("CD", 74)
        .Put(2, "ABCD")
        .Put(6, "ALPHA")
        .Put(21, "GRS001")
        .Put(33, "000125000")
        .Put(42, "000110000")
        .Put(51, "000140000")
        .Put(60, "00000000000000");
}

// A depository message of `code`: its fixed part up to the text's length at `length_at`,
// then the depository text and its check characters.
std::u16string Depository(std::string_view code, std::size_t length_at) {
    const std::size_t before = length_at + 5;
    TextBuilder text = code == "CS"
                           ? TextBuilder(code, before).Put(6, "ABCD").Put(10, "A")
                           : Reply(code, before).Put(26, "A").Put(27, "000000000001").Put(39, "R1");
    return text.Put(length_at, "00012").Append("<tpz>1</tpz>CRC01");
}

// The exchange's acceptance of `order` with an order number of the day `timestamp` gives.
std::u16string Accepted(std::u16string_view order, std::string timestamp) {
    return text::Widen(peers::OrderReply(text::Narrow(order), peers::ReplyStamp{1, timestamp}));
}

// A stop limit order's acceptance, with the special instructions that may follow a report.
std::u16string StopAccepted(std::u16string_view order) {
    std::u16string text = Accepted(order, TodayUtc() + "093000123456");
    text.replace(140, 3, u"DSL");
    text.replace(143, 5, u"ALPHA");
    text.replace(158, 9, u"000120000");
    return text + std::u16string(u"Special instructions").append(100, u' ');
}

// The value of `tag` in a FIX text, or nothing.
std::optional<std::string> WireValue(std::string_view wire, std::string_view tag) {
    const std::string key = "\x01" + std::string(tag) + "=";
    const std::size_t at = wire.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t from = at + key.size();
    return std::string(wire.substr(from, wire.find('\x01', from) - from));
}

// One kind of message as the client receives it: what it is (MsgType, and ExecType or
// the trade capture acknowledgement's ExecType where it tells kinds apart) and from what.
struct Kind {
    std::string name;
    std::string wire;
};

// The validator's answer to each text, in order.
// (A kind never received is given as an empty line, which the validator refuses.)
std::vector<std::string> Validate(const std::vector<Kind>& kinds) {
    std::string input;
    for (const auto& kind : kinds)
        input += kind.wire + "\n";
    process::Options options;
    options.argv = {(BinaryDir() / "fix_dictionary_check").string(), MVR_FIX_DICTIONARY};
    options.input = input;
    options.capture_output = true;
    options.timeout = 60s;
    const process::Result result = process::Run(options);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::vector<std::string> lines;
    std::istringstream out(result.output);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

class Dictionary : public ReplyRoad {
protected:
    void SetUp() override {
        ReplyRoad::SetUp();
        // Notices and market status reach the client too.
        SetNumber(kExchangeCodecSection, u"ExportCX", 1);
        SetString(kExchangeCodecSection, u"ExportedCX", u"*");
        hook_->FormatWith(FixCodec());
    }

    // What the client receives for the exchange's `text`: the message the gateway id `id`
    // reaches it with.
    void Receive(const std::string& name, std::u16string_view text) {
        const std::uint32_t id = next_id_++;
        EXPECT_EQ(Callback(text, id), S_OK) << name;
        const std::string stamp = std::to_string(id);
        std::optional<Seen> seen;
        WaitFor([&] {
            for (const auto& m : hook_->Messages())
                if (m.Get(SecondaryOrderID) == stamp)
                    seen = m;
            return seen.has_value();
        });
        Take(name, seen);
    }
    // The `count`th message of `type` the client received.
    void ReceiveSession(const std::string& name, MessageType type, std::size_t count = 1) {
        std::optional<Seen> seen;
        if (hook_->WaitForType(type, count))
            seen = hook_->OfType(type)[count - 1];
        Take(name, seen);
    }
    // A kind the client never received is a row of its own, which fails the test.
    void Take(const std::string& name, const std::optional<Seen>& seen) {
        if (!seen || seen->wire.empty()) {
            kinds_.push_back({name, ""});
            return;
        }
        std::string what = name + " -> 35=" + WireValue(seen->wire, "35").value_or("?");
        if (const auto exec_type = WireValue(seen->wire, "150"))
            what += "/150=" + *exec_type;
        kinds_.push_back({what, seen->wire});
    }

    std::uint32_t next_id_ = 1000;
    std::vector<Kind> kinds_;
};

TEST_F(Dictionary, EveryKindTheClientReceivesIsValid) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string order = InFlow();
    ASSERT_EQ(order.substr(0, 2), u"MB");
    ReceiveSession("Logon answer", LOGON_MESSAGE_TYPE);
    ReceiveSession("market status of the venue (CC)", kinds::TRADING_SESSION_STATUS);
    ReceiveSession("security status (CA)", kinds::SECURITY_STATUS);

    const struct {
        const char* name;
        std::u16string text;
    } replies[] = {
        {"order accepted (TB)", Accepted(order, TodayUtc() + "093000123456")},
        {"order of a past day accepted (TB)", Accepted(order, "20000101093000123456")},
        {"stop order with special instructions accepted (TB)", StopAccepted(order)},
        {"order cancelled (TC)", Cancelled("X ", "M", "000000000000")},
        {"order released (TC, status O)", Cancelled("O ", "M", "000000001500")},
        {"order restated (TC, source blank)", Cancelled("O ", " ", "000000001500")},
        {"order suspended (TC, status I)", Cancelled("I ", "M", "000000001500")},
        {"client replace (TD, source C)", Changed("C")},
        {"exchange change (TD, source blank)", Changed(" ")},
        {"fill (TF)", Trade('N', 'M', "  ", "000000001000")},
        {"trade cancel (TF, status X)", Trade('N', 'M', "X ", "000000001000")},
        {"trade status U (TF)", Trade('N', 'M', "U ", "000000001000")},
        {"trade status A (TF)", Trade('N', 'M', "A ", "000000001000")},
        {"trade status U, nothing left (TF)", Trade('N', 'M', "U ", "000000000000")},
        {"full fill (TF)", Trade('N', 'M', "  ", "000000000000")},
        {"trade capture report (TF, released)", Trade('R', 'M', "  ", "000000001000")},
        {"trade capture report (TF, released, status C)", Trade('R', 'M', "C ", "000000001000")},
        {"trade report accepted (TF, released, source C, status A)",
         Trade('R', 'C', "A ", "000000001000")},
        {"trade report cancelled (TF, released, source C, status E)",
         Trade('R', 'C', "E ", "000000001000")},
        {"reject of an MB (TR)", Rejected(order)},
        {"reject of an MC (TR)", Rejected(MemberText("MC"), "037", "C1")},
        {"reject of an MD (TR)", Rejected(MemberText("MD"), "100", "R2")},
        {"reject of an MJ (TR)", Rejected(MemberText("MJ"), "129", "")},
        {"reject of an MI (TR)", Rejected(MemberText("MI"), "022", "T1")},
        {"reject of an MA (TR)", Rejected(MemberText("MA"), "139", "")},
        {"reject of an ME (TR)", Rejected(MemberText("ME"), "139", "")},
        {"reject of an MS (TR)", Rejected(MemberText("MS"), "100", "D1")},
        {"quote status (TA)", QuoteStatus()},
        {"quote request confirmed (TJ)", QuoteRequestConfirmation("000")},
        {"quote request refused (TJ)", QuoteRequestConfirmation("012")},
        {"quote request executed (TP)", QuoteRequestExecution("000")},
        {"quote request execution refused (TP)", QuoteRequestExecution("012")},
        {"quote request information (TK)", QuoteRequestInformation()},
        {"suspension alarm (TN)", Suspension()},
        {"price alarm (TM)", PriceAlarm()},
        {"credit limit (TL)", CreditLimit()},
        {"notice (TO)", Notice()},
        {"security prices (CD)", SecurityPrices()},
        {"depository confirm (TS)", Depository("TS", 55)},
        {"depository trade (TU)", Depository("TU", 55)},
        {"depository broadcast (CS)", Depository("CS", 11)},
    };
    for (const auto& reply : replies)
        Receive(reply.name, reply.text);

    // The session's own messages.
    ASSERT_EQ(FromClient("35=1|", 3, "112=PROBE|"), S_OK);
    ReceiveSession("Heartbeat answering a TestRequest", HEARTBEAT_MESSAGE_TYPE);
    ASSERT_EQ(FromClient("35=4|", 4, "123=Y|"), S_OK);
    ReceiveSession("Reject of a SequenceReset without NewSeqNo", REJECT_MESSAGE_TYPE);
    // The refused SequenceReset did not take its number.
    ASSERT_EQ(FromClient("35=2|", 4, "7=1|16=1|"), S_OK);
    ReceiveSession("SequenceReset answering a ResendRequest", SEQUENCE_RESET_MESSAGE_TYPE);
    ASSERT_EQ(FromClient("35=0|", 6), S_OK);
    ReceiveSession("ResendRequest for a gap", RESEND_REQUEST_MESSAGE_TYPE);
    // Client messages of kinds the trader does not take: one FIX 4.4 does not have, and
    // one it has that the trader does not take.
    ASSERT_EQ(FromClient("35=XZ|", 5, "58=unknown|"), S_OK);
    ReceiveSession("Reject of an unknown MsgType", REJECT_MESSAGE_TYPE, 2);
    ASSERT_EQ(FromClient("35=H|", 6, "11=R1|54=1|48=ALPHA|22=8|"), S_OK);
    ReceiveSession("BusinessMessageReject of an OrderStatusRequest",
                   kinds::BUSINESS_MESSAGE_REJECT);
    // An order the gateway refuses without saying why.
    link_->refuse_without_description = true;
    ASSERT_EQ(FromClient("35=D|", 7, RoadOrder(7)), S_OK);
    ReceiveSession("Reject of an order the gateway refuses", REJECT_MESSAGE_TYPE, 3);
    ASSERT_EQ(FromClient("35=5|", 8), S_OK);
    ReceiveSession("Logout answer", LOGOUT_MESSAGE_TYPE);

    const std::vector<std::string> answers = Validate(kinds_);
    ASSERT_EQ(answers.size(), kinds_.size());
    std::string table;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
        const bool received = !kinds_[i].wire.empty();
        const bool valid = received && answers[i].starts_with("VALID");
        refused += valid ? 0 : 1;
        table += (valid      ? "  ok      "
                  : received ? "  REFUSED "
                             : "  MISSING ") +
                 kinds_[i].name + "\n";
        if (received && !valid)
            table += "          " + answers[i] + "\n          " + Bars(kinds_[i].wire) + "\n";
    }
    EXPECT_EQ(refused, 0u) << table;
}

// `text` with the client order ids at `ids` (position, id) in place of the test order's.
std::u16string Naming(std::u16string text,
                      std::initializer_list<std::pair<std::size_t, std::string_view>> ids) {
    constexpr std::size_t kIdWidth = 16;
    for (const auto& [at, id] : ids) {
        std::string padded(id);
        padded.resize(kIdWidth, ' ');
        text.replace(at, kIdWidth, text::Widen(padded));
    }
    return text;
}

// What the exchange says of orders the trader has no record of: a chain it never saw (sent
// in another session, on another day, before a restart whose log was lost) or a request
// about a known order that it never sent. Each still reaches the client as a message its
// engine takes.
class UnknownOrders : public Dictionary {
protected:
    void ReceiveAll(const std::u16string& order) {
        const struct {
            const char* name;
            std::u16string text;
        } replies[] = {
            {"market cancel (TC)",
             Naming(Cancelled("X ", "M", "000000001500"), {{27, "U1"}, {43, "U1"}})},
            {"member cancel (TC, source C)",
             Naming(Cancelled("X ", "C", "000000001500"), {{27, "U2"}, {43, "U2C"}})},
            {"exchange change (TD)", Naming(Changed(" "), {{152, "U3"}, {168, "U3"}})},
            {"client replace (TD, source C)", Naming(Changed("C"), {{152, "U4"}, {168, "U4R"}})},
            {"fill (TF)", Naming(Trade('N', 'M', "  ", "000000001000"), {{27, "U5"}})},
            {"full fill (TF)", Naming(Trade('N', 'M', "  ", "000000000000"), {{27, "U6"}})},
            {"reject of an MB (TR)", Rejected(Naming(order, {{154, "U7"}}), "025", "U7")},
            {"reject of an MC (TR)",
             Rejected(Naming(MemberText("MC"), {{62, "U8"}, {78, "U8C"}}), "036", "U8C")},
            {"reject of an MD (TR)",
             Rejected(Naming(MemberText("MD"), {{131, "U9"}, {147, "U9R"}}), "076", "U9R")},
            {"reject of an MD of a known order it never sent (TR)",
             Rejected(Naming(MemberText("MD"), {{131, "R1"}, {147, "R1X"}}), "076", "R1X")},
            {"reject of an MJ (TR)", Rejected(MemberText("MJ"), "129", "")},
        };
        for (const auto& reply : replies)
            Receive(reply.name, reply.text);
    }
    void ExpectAllValid() {
        const std::vector<std::string> answers = Validate(kinds_);
        ASSERT_EQ(answers.size(), kinds_.size());
        std::string table;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < kinds_.size(); ++i) {
            const bool valid = !kinds_[i].wire.empty() && answers[i].starts_with("VALID");
            refused += valid ? 0 : 1;
            table += (valid ? "  ok      " : "  REFUSED ") + kinds_[i].name + "\n";
            if (!valid)
                table += "          " + answers[i] + "\n          " + Bars(kinds_[i].wire) + "\n";
        }
        EXPECT_EQ(refused, 0u) << table;
    }
};

TEST_F(UnknownOrders, EveryReportOfAnOrderTheTraderHasNoRecordOfIsValid) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string order = InFlow();
    ASSERT_EQ(order.substr(0, 2), u"MB");
    ReceiveAll(order);
    ExpectAllValid();
}

TEST_F(UnknownOrders, RejectsOfChangesAsCancelRejectsAreValidToo) {
    SetNumber(kExchangeCodecSection, u"Use94RejctOnMD", 1);
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string order = InFlow();
    ASSERT_EQ(order.substr(0, 2), u"MB");
    ReceiveAll(order);
    ExpectAllValid();
}

// The dictionary adds what the system sends and loosens nothing else: a strict client still
// refuses what no part of the system sends.
TEST(DictionaryStrictness, WhatTheSystemNeverSendsIsStillRefused) {
    const std::string header = "49=GATEWAY|56=CLIENT1|34=2|52=20260315-09:30:00.000|";
    const std::string report = "37=O1|17=E1|150=0|39=0|54=1|151=1500|14=0|6=0|11=R1|48=ALPHA|22=8|";
    const struct {
        const char* what;
        std::string body;
        const char* answer; // the validator's answer up to the text it gives
    } cases[] = {
        {"an execution report", "35=8|" + header + report, "VALID 8"},
        {"a tag no dictionary knows", "35=8|" + header + report + "7777=x|", "REFUSED 8 0 7777 "},
        {"a tag of the exchange's range the system never sends",
         "35=8|" + header + report + "5555=x|", "REFUSED 8 0 5555 "},
        {"a field of the system in a message that never carries it",
         "35=8|" + header + report + "5590=A|", "REFUSED 8 2 5590 "},
        {"a value FIX does not list and the system never sends",
         "35=8|" + header + report + "59=Z|", "REFUSED 8 5 59 "},
        {"a blank code", "35=8|" + header + report + "63= |", "REFUSED 8 5 63 "},
        {"an empty value", "35=8|" + header + report + "58=|", "REFUSED 8 4 58 "},
        {"a MsgType of no one", "35=XZ|" + header, "REFUSED XZ 11 0 "},
        {"a required field missing", "35=8|" + header + "37=O1|17=E1|150=0|39=0|54=1|",
         "REFUSED 8 1 "},
        {"a depository confirm", "35=DC|" + header + "5590=A|198=7|", "VALID DC"},
    };
    std::vector<Kind> texts;
    for (const auto& c : cases)
        texts.push_back({c.what, Fix(c.body)});
    const std::vector<std::string> answers = Validate(texts);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(answers[i].starts_with(cases[i].answer)) << cases[i].what << ": " << answers[i];
}

} // namespace
} // namespace mvr::trader::test
