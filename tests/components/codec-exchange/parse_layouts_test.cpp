// The layouts read from the exchange, parsed by the codec loaded by class id: one small
// text per layout, checked for the fields the converters derive rather than the ones
// copied; and every text cut at every length.
#include "codec_fixture.h"
#include "interfaces/message_kinds.h"
#include "text_builder.h"

#include <algorithm>
#include <map>

namespace mvr::xc::testing {
namespace {

using namespace mvr::kinds;

// The parties of the group in slot order, as "id/role[/qualifier]".
std::string PartiesOf(ISMessage* message) {
    // Walks the fields in stored order. Each PartyID starts an entry, set off from the one before
    // by a blank, and each role or qualifier after it is added with a slash. So "M001", "1",
    // "TRD01" and "36" give "M001/1 TRD01/36". PartyIDSource is left out, and an empty result
    // means no PartyID was stored.
    std::string out;
    for (const auto& [id, value] : FieldsOf(message)) {
        if (id == PartyID)
            out += (out.empty() ? "" : " ") + value;
        else if (id == PartyRole || id == PartyRoleQualifier)
            out += "/" + value;
    }
    return out;
}

// The member and trader of a report, and the direct electronic access flag the exchange
// always fills ("0": none), written once for all layouts.
TextBuilder Header(std::string_view code, std::size_t length) {
    // Every text built here carries the same member at 7, trader at 11 and six digits at 16, so
    // each case below only puts what differs.
    TextBuilder text(code, length);
    text.Put(7, "M001").Put(11, "TRD01").Put(16, "000042");
    // These are the offsets of the access flag in the four layouts that carry it. Any other code
    // leaves those offsets as TextBuilder made them.
    constexpr std::pair<std::string_view, std::size_t> kAccessFlag[] = {
        {"TB", 261}, {"TD", 239}, {"TF", 234}, {"TA", 169}};
    for (const auto& [with_flag, at] : kAccessFlag) {
        if (code == with_flag)
            text.Put(at, "0");
    }
    return text;
}

// One exchange text with the message type and field values its parse must give. The expected ids
// are held as ints and cast back to FieldID when they are checked.
struct LayoutCase {
    std::string name;
    std::u16string text;
    MessageType type;
    std::vector<std::pair<int, std::string>> expected; // "<absent>" for none
    std::string parties;                               // "-": not checked
};

// Each text is built at its layout's full length, so the parse sees a complete text.
// EveryCutOfEveryLayoutIsSafe reuses these texts and cuts them at every length. In the TB case,
// the client from 262, with its qualifier at 272, must come out between the member and the trader
// in the party order.
std::vector<LayoutCase> LayoutCases() {
    std::vector<LayoutCase> cases;
    // A short sale of 1500 at 12.5, 1000 left, limit day order, client 12345 (N), DEA.
    cases.push_back({"TB accepted",
                     Header("TB", 327)
                         .Put(22, "XATH")
                         .Put(26, "N")
                         .Put(27, "M")
                         .Put(28, "S")
                         .Put(42, "Y")
                         .Put(43, "ALPHA")
                         .Put(58, "4")
                         .Put(62, "000125000")
                         .Put(71, "000000001500")
                         .Put(107, "000000001000")
                         .Put(140, "DNL")
                         .Put(175, "ORD-0001")
                         .Put(223, "0000000199991231")
                         .Put(239, "O ")
                         .Put(261, "1")
                         .Put(262, "0000012345")
                         .Put(272, "N")
                         .Put(305, "1")
                         .Put(306, "1")
                         .Put(307, "20260315093000123456"),
                     EXECUTION_REPORT,
                     {{ExecType, "0"},
                      {OrdStatus, "0"},
                      {Side, "5"},
                      {TimeInForce, "0"},
                      {OrdType, "7"},
                      {SecurityID, "ALPHA"},
                      {SecurityIDSource, "4"},
                      {OrderCapacity, "P"},
                      {OrderOrigination, "5"},
                      {OrderAttributeValue, "Y"},
                      {ClOrdID, "ORD-0001"}},
                     "M001/1 0000012345/3/24 TRD01/36"});
    // Cancelled by the member, with the status of a cancelled order.
    cases.push_back(
        {"TC cancelled",
         Header("TC", 217)
             .Put(22, "XATH")
             .Put(27, "ORD-0001")
             .Put(43, "ORD-0002")
             .Put(71, "ALPHA")
             .Put(86, "8")
             .Put(90, "0000000199991231")
             .Put(114, "000000000000")
             .Put(135, "X ")
             .Put(137, "M")
             .Put(197, "20260315093000123456"),
         EXECUTION_REPORT,
         {{ExecType, "4"}, {OrdStatus, "4"}, {SecurityID, "ALPHA"}, {OrigClOrdID, "ORD-0001"}},
         "M001/1 TRD01/36"});
    // Changed by the member: 1500 of which 1000 left is partly filled; limit, good till
    // cancelled.
    cases.push_back({"TD changed",
                     Header("TD", 303)
                         .Put(22, "XATH")
                         .Put(27, "ALPHA")
                         .Put(42, "8")
                         .Put(46, "0000000199991231")
                         .Put(71, "000000001500")
                         .Put(107, "000000001000")
                         .Put(142, "LC")
                         .Put(215, "M")
                         .Put(216, "O ")
                         .Put(283, "20260315093000123456"),
                     EXECUTION_REPORT,
                     {{ExecType, "5"},
                      {OrdStatus, "1"},
                      {TimeInForce, "1"},
                      {OrdType, "7"},
                      {SecurityID, "ALPHA"}},
                     "-"});
    // A buy fill of trade 777 with waivers 1 and 2 published.
    cases.push_back({"TF execution",
                     Header("TF", 346)
                         .Put(22, "XATH")
                         .Put(27, "ORD-0001")
                         .Put(71, "N")
                         .Put(105, "O ")
                         .Put(107, "000000000500")
                         .Put(128, "ALPHA")
                         .Put(143, "8")
                         .Put(147, "B")
                         .Put(148, "000000001000")
                         .Put(160, "000125000")
                         .Put(178, "000777")
                         .Put(219, "A")
                         .Put(280, "0003")
                         .Put(326, "20260315093000123456"),
                     EXECUTION_REPORT,
                     {{ExecType, "F"},
                      {ExecID, "000777FB"},
                      {OrdStatus, "1"},
                      {Side, "1"},
                      {LastLiquidityInd, "1"},
                      {NoTrdRegPublications, "2"},
                      {TradeReportID, "<absent>"}},
                     "M001/1 TRD01/36"});
    // This case uses the same TF layout as the execution. It differs at 71, 204 and 209, and it
    // gives M002 at 169. It must parse to a trade capture report of type AE, with M002 both as a
    // party of role 17 and as the one contra broker, and with ClOrdID and ExecType left unset.
    cases.push_back({"TF trade capture",
                     Header("TF", 346)
                         .Put(22, "XATH")
                         .Put(27, "REP-0001")
                         .Put(71, "R")
                         .Put(81, "0000000199991231")
                         .Put(128, "ALPHA")
                         .Put(143, "8")
                         .Put(147, "B")
                         .Put(148, "000000001000")
                         .Put(169, "M002")
                         .Put(178, "000777")
                         .Put(204, "M")
                         .Put(209, "C ")
                         .Put(326, "20260315093000123456"),
                     TRADE_CAPTURE_REPORT,
                     {{msgType, "AE"},
                      {TradeReportID, "REP-0001"},
                      {TrdMatchID, "000777"},
                      {TradeReportTransType, "0"},
                      {TradeReportType, "6"},
                      {MatchStatus, "1"},
                      {NoContraBrokers, "1"},
                      {ContraBroker, "M002"},
                      {ClOrdID, "<absent>"},
                      {ExecType, "<absent>"}},
                     "M001/1 TRD01/36 M002/17"});
    // Compared with the trade capture, 'S' at 147, 'C' at 204 and "A " at 209 must give an
    // acknowledgement of type AR with no Side. The empty party string requires that no party is
    // stored, although the header's member and trader are in the text.
    cases.push_back({"TF trade capture ack",
                     Header("TF", 346)
                         .Put(22, "XATH")
                         .Put(27, "REP-0001")
                         .Put(71, "R")
                         .Put(128, "ALPHA")
                         .Put(143, "8")
                         .Put(147, "S")
                         .Put(178, "000777")
                         .Put(204, "C")
                         .Put(209, "A ")
                         .Put(326, "20260315093000123456"),
                     TRADE_CAPTURE_REPORT_ACK,
                     {{msgType, "AR"},
                      {TradeReportID, "REP-0001"},
                      {TrdMatchID, "000777"},
                      {ExecType, "5"},
                      {TradeReportType, "2"},
                      {MatchStatus, "1"},
                      {Side, "<absent>"}},
                     ""});
    // A quote status of type AI, which expects Side 1 for the 'B' at 26 and the instrument at 39
    // as SecurityID.
    cases.push_back({"TA quote status",
                     Header("TA", 233)
                         .Put(22, "XATH")
                         .Put(26, "B")
                         .Put(39, "ALPHA")
                         .Put(54, "8")
                         .Put(100, "Q0000001")
                         .Put(108, "QM-1")
                         .Put(149, "A")
                         .Put(154, "M")
                         .Put(213, "20260315093000123456"),
                     QUOTE_STATUS_REPORT,
                     {{msgType, "AI"}, {QuoteStatus, "0"}, {Side, "1"}, {SecurityID, "ALPHA"}},
                     "-"});
    // Both rejection fields are checked: RejectReasonCode keeps the three characters "012" at 23
    // as they stand, while QuoteRequestRejectReason is expected as 99.
    cases.push_back({"TP quote request rejected",
                     Header("TP", 98)
                         .Put(22, "R")
                         .Put(23, "012")
                         .Put(26, "XATH")
                         .Put(30, "B")
                         .Put(31, "ALPHA")
                         .Put(46, "8")
                         .Put(62, "QR-1")
                         .Put(78, "20260315093000123456"),
                     QUOTE_REQUEST_REJECT,
                     {{msgType, "AG"},
                      {QuoteRequestRejectReason, "99"},
                      {RejectReasonCode, "012"},
                      {QuoteReqID, "QR-1"}},
                     "M001/1 TRD01/36"});
    // A quote request information text parses to a quote request of type R with no rejection
    // reason set, although a rejection of the same request family sets one.
    cases.push_back({"TK quote request information",
                     Header("TK", 105)
                         .Put(22, "XATH")
                         .Put(26, "S")
                         .Put(27, "ALPHA")
                         .Put(42, "GRS000000001")
                         .Put(69, "QR-2")
                         .Put(85, "20260315093000123456"),
                     QUOTE_REQUEST,
                     {{msgType, "R"}, {QuoteReqID, "QR-2"}, {QuoteRequestRejectReason, "<absent>"}},
                     "-"});
    // TN and TM have different layouts, with the instrument at 27 or at 26, but both must parse to
    // a NEWS message of type B.
    cases.push_back({"TN alarm on an instrument",
                     Header("TN", 80)
                         .Put(22, "XATH")
                         .Put(26, "M")
                         .Put(27, "ALPHA")
                         .Put(42, "GRS000000001")
                         .Put(57, "S")
                         .Put(60, "20260315093000123456"),
                     NEWS,
                     {{msgType, "B"}},
                     "-"});
    cases.push_back({"TM price alarm",
                     Header("TM", 78)
                         .Put(22, "XATH")
                         .Put(26, "ALPHA")
                         .Put(41, "GRS000000001")
                         .Put(56, "P")
                         .Put(57, "2")
                         .Put(58, "20260315093000123456"),
                     NEWS,
                     {{msgType, "B"}},
                     "-"});
    // TL is built without Header. The member is at 7 as elsewhere, but six digits follow at 11 in
    // place of the trader, and the exchange code is kept in MVRMsgType.
    cases.push_back({"TL credit limit",
                     TextBuilder("TL", 39)
                         .Put(7, "M001")
                         .Put(11, "000042")
                         .Put(17, "CS01")
                         .Put(21, "SA01")
                         .Put(25, "00000001000000"),
                     ZARIX_MESSAGE_TYPE,
                     {{msgType, "B"}, {MVRMsgType, "TL"}},
                     "-"});
    // A notice whose free text at 23 has fifty characters, up to the value at 73. Like TL, it
    // keeps its code in MVRMsgType.
    cases.push_back({"TO notice",
                     Header("TO", 93)
                         .Put(22, "G")
                         .Put(23, "Market closes early")
                         .Put(73, "20260315093000123456"),
                     ZARIX_MESSAGE_TYPE,
                     {{msgType, "B"}, {MVRMsgType, "TO"}},
                     "-"});
    // CA and CD start with no header: the market is at 2 and the instrument at 6. The instrument
    // and the twelve characters after it must become SecurityID and SecurityAltID, each with its
    // source field.
    cases.push_back({"CA security status",
                     TextBuilder("CA", 79)
                         .Put(2, "XATH")
                         .Put(6, "ALPHA")
                         .Put(21, "GRS000000001")
                         .Put(33, "H")
                         .Put(34, "C")
                         .Put(35, "000125000")
                         .Put(58, "M")
                         .Put(59, "20260315093000123456"),
                     ZARIX_MESSAGE_TYPE,
                     {{msgType, "f"},
                      {SecurityID, "ALPHA"},
                      {SecurityIDSource, "8"},
                      {SecurityAltID, "GRS000000001"},
                      {SecurityAltIDSource, "A"}},
                     "-"});
    // Same start as CA; only the type and the two ids are checked, not the numeric values after
    // them.
    cases.push_back({"CD prices of the day",
                     TextBuilder("CD", 74)
                         .Put(2, "XATH")
                         .Put(6, "ALPHA")
                         .Put(21, "GRS000000001")
                         .Put(33, "000125000")
                         .Put(42, "000100000")
                         .Put(51, "000150000")
                         .Put(60, "00000000000000"),
                     ZARIX_MESSAGE_TYPE,
                     {{msgType, "f"}, {SecurityID, "ALPHA"}, {SecurityAltID, "GRS000000001"}},
                     "-"});
    // The depository tail is appended after the 55 fixed characters: the five-character length "10
    // ", ten characters of text, and the five-character checksum. These must come back as
    // XmlDataLen, XmlData and TPZ_CRC.
    cases.push_back(
        {"TS depository confirm",
         Header("TS", 55)
             .Put(22, "XATH")
             .Put(26, "C")
             .Put(27, "000000000123")
             .Put(39, "ORD-0001")
             .Append("10   <doc>1234<CRC01"),
         TPZ_CONFIRM,
         {{msgType, "DC"}, {XmlData, "<doc>1234<"}, {TPZ_CRC, "CRC01"}, {XmlDataLen, "10"}},
         "-"});
    // A length of 3 bounds the text to "abc", and the checksum CRC02 is the five characters after
    // it.
    cases.push_back({"TU depository trade",
                     Header("TU", 55)
                         .Put(22, "XATH")
                         .Put(26, "T")
                         .Put(27, "000000000123")
                         .Append("3    abcCRC02"),
                     TPZ_TRADE,
                     {{msgType, "DT"}, {XmlData, "abc"}, {TPZ_CRC, "CRC02"}},
                     "-"});
    // CS has an eleven-character fixed part with the market at 6. A length of 0 stores no XmlData,
    // but the checksum is still read.
    cases.push_back({"CS depository broadcast",
                     TextBuilder("CS", 11).Put(6, "XATH").Put(10, "B").Append("0    CRC03"),
                     TPZ_BROADCAST,
                     {{msgType, "DB"}, {XmlData, "<absent>"}, {TPZ_CRC, "CRC03"}},
                     "-"});
    return cases;
}

// An empty subclass, so the parse tests run on a fresh CodecFixture.
class ParseLayouts : public CodecFixture {};

TEST_F(ParseLayouts, EachLayoutDerivesItsFields) {
    for (const auto& c : LayoutCases()) {
        SCOPED_TRACE(c.name);
        Consumed message;
        // On failure, the reports filed so far are printed with the message.
        ASSERT_EQ(Parse(c.text, message), S_OK) << ::testing::PrintToString(Reported());
        MessageType type{};
        message->get_Type(&type);
        EXPECT_EQ(type, c.type);
        // "<absent>" is compared like any value, so a field that is stored when it should not be
        // fails here.
        for (const auto& [id, value] : c.expected)
            EXPECT_EQ(message.Value(static_cast<FieldID>(id)), value) << "field " << id;
        // "-" marks cases whose parties are not compared, while an empty string requires that no
        // party was stored.
        if (c.parties != "-") {
            EXPECT_EQ(PartiesOf(message.Get()), c.parties);
        }
        // The whole text must also come back unchanged as ZarixOriginalMessage.
        EXPECT_EQ(message.Value(ZarixOriginalMessage), A(c.text));
    }
}

// Texts of the exchange whose fields a client would otherwise get twice, blank or out of
// their place.
std::vector<LayoutCase> ClientCases() {
    // Starts from every layout case and adds three more. The past-day TB expects the sixteen
    // characters at 223 as its ExecID.
    std::vector<LayoutCase> cases = LayoutCases();
    // A reply about an order of a past day: its order number is its ExecID.
    cases.push_back({"TB of a past day",
                     Header("TB", 327)
                         .Put(22, "XATH")
                         .Put(28, "B")
                         .Put(43, "ALPHA")
                         .Put(58, "8")
                         .Put(223, "0000000120000101")
                         .Put(239, "O ")
                         .Put(307, "20000101093000123456"),
                     EXECUTION_REPORT,
                     {{ExecID, "0000000120000101"}},
                     "-"});
    // Two blanks at 213 must leave SettlType and PositionEffect unset rather than blank, while
    // ExecType is still derived.
    cases.push_back({"TD without settlement type or position effect",
                     Header("TD", 303)
                         .Put(22, "XATH")
                         .Put(27, "ALPHA")
                         .Put(42, "8")
                         .Put(142, "LC")
                         .Put(213, "  ")
                         .Put(215, "C")
                         .Put(283, "20260315093000123456"),
                     EXECUTION_REPORT,
                     {{SettlType, "<absent>"}, {PositionEffect, "<absent>"}, {ExecType, "5"}},
                     "-"});
    // A TJ text read back: 'B' at 29 is expected as Side 1 and the instrument at 30 as Symbol,
    // each stored once.
    cases.push_back({"TJ quote request",
                     Header("TJ", 98)
                         .Put(22, "000")
                         .Put(25, "XATH")
                         .Put(29, "B")
                         .Put(30, "ALPHA")
                         .Put(45, "8")
                         .Put(61, "QR-3")
                         .Put(78, "20260315093000123456"),
                     QUOTE_REQUEST,
                     {{Side, "1"}, {Symbol, "ALPHA"}},
                     "-"});
    return cases;
}

// Each field reaches the client once, in its place: a tag outside a repeating group is set
// once (a client refuses a second); a group's first field is the one FIX reads its entries
// by; a data field's length comes before it; a field whose values FIX lists is never a
// blank. (The exchange's own one-character fields keep a blank as it stands.)
TEST_F(ParseLayouts, TheClientGetsEachFieldOnceAndInItsPlace) {
    // Members of the repeating groups the codec builds, which repeat with their entries.
    constexpr FieldID kMembers[] = {PartyID,
                                    PartyIDSource,
                                    PartyRole,
                                    PartyRoleQualifier,
                                    SecurityAltID,
                                    SecurityAltIDSource,
                                    OrderAttributeType,
                                    OrderAttributeValue,
                                    TrdRegPublicationType,
                                    TrdRegPublicationReason};
    // FIX fields with listed values the layouts' records or converters set.
    constexpr FieldID kCodes[] = {SettlType,     PositionEffect, LastLiquidityInd,
                                  TradSesStatus, Side,           SecurityIDSource};
    // Where a group is, the field each entry starts with.
    const std::map<int, int> kFirstOfEntry = {
        {NoRelatedSym, Symbol}, {NoSides, Side}, {NoContraBrokers, ContraBroker}};
    for (const auto& c : ClientCases()) {
        SCOPED_TRACE(c.name);
        Consumed message;
        ASSERT_EQ(Parse(c.text, message), S_OK) << ::testing::PrintToString(Reported());
        for (const auto& [id, value] : c.expected)
            EXPECT_EQ(message.Value(static_cast<FieldID>(id)), value) << "field " << id;
        // The checks below look at a field's neighbours, so they rely on the stored order of the
        // fields.
        const Fields fields = FieldsOf(message.Get());
        // Counts each tag that is not a group member.
        std::map<int, int> seen;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto [id, value] = fields[i];
            if (id >= EndOfFields)
                continue; // never written to the client
            if (std::ranges::find(kMembers, id) == std::end(kMembers)) {
                // Any tag other than a group member may appear only once.
                EXPECT_EQ(++seen[id], 1) << "tag " << id << " twice";
            }
            // A group count must be followed directly by its entry's first field, for example
            // NoContraBrokers by ContraBroker.
            if (const auto first = kFirstOfEntry.find(id); first != kFirstOfEntry.end()) {
                // A count stored as the last field has no entry after it, so the test stops rather
                // than read past the end.
                ASSERT_LT(i + 1, fields.size());
                EXPECT_EQ(fields[i + 1].first, first->second) << "group " << id;
                // A trade's order belongs to its side.
                if (id == NoSides) {
                    ASSERT_LT(i + 2, fields.size());
                    EXPECT_EQ(fields[i + 2].first, OrderID) << "the side's order";
                }
            }
            // The length must come directly before the data it measures.
            if (id == XmlData) {
                ASSERT_GT(i, 0u);
                EXPECT_EQ(fields[i - 1].first, XmlDataLen);
            }
            // A field with listed values must not be a single blank. The layouts' own
            // one-character fields are not in kCodes and may keep a blank.
            if (std::ranges::find(kCodes, id) != std::end(kCodes)) {
                EXPECT_NE(value, " ") << "tag " << id << " blank";
            }
        }
    }
}

// Every prefix of every layout text is parsed, from empty to whole. A cut may fail, but success
// must come with a message and failure without one.
TEST_F(ParseLayouts, EveryCutOfEveryLayoutIsSafe) {
    for (const auto& c : LayoutCases()) {
        for (std::size_t length = 0; length <= c.text.size(); ++length) {
            const std::u16string_view text = std::u16string_view(c.text).substr(0, length);
            Consumed message;
            const HRESULT hr = Parse(text, message);
            // Checking only that the result matches the message lets each cut fail or pass on its
            // own terms, as long as the two agree.
            EXPECT_EQ(SUCCEEDED(hr), message.Get() != nullptr) << c.name << " at " << length;
        }
    }
}

// The depository text is Length characters after Length and the checksum the five after
// it; a Length that is no number or runs past the text gives neither.
TEST_F(ParseLayouts, DepositoryTextIsBoundedByItsLength) {
    // tail is written after a TU header; xml and crc are the values expected back, with "<absent>"
    // for a field not stored.
    struct C {
        std::string_view tail;
        std::string xml, crc;
    };
    // "3    abcCR" keeps the two checksum characters that are left. 99 runs past the text, "x" is
    // no number and -1 is negative, so none of those three stores XmlData or the checksum. A
    // length of 0 stores no data but still reads CRC01.
    const C cases[] = {
        {"3    abcCRC01", "abc", "CRC01"},         {"3    abcCR", "abc", "CR"},
        {"99   abcCRC01", "<absent>", "<absent>"}, {"x    abcCRC01", "<absent>", "<absent>"},
        {"-1   abcCRC01", "<absent>", "<absent>"}, {"0    CRC01", "<absent>", "CRC01"},
    };
    for (const auto& c : cases) {
        Consumed message;
        // Parse succeeds even for a length it cannot use, so a bad length only leaves fields out
        // rather than refusing the message.
        ASSERT_EQ(Parse(Header("TU", 55).Append(c.tail).Text(), message), S_OK) << c.tail;
        EXPECT_EQ(message.Value(XmlData), c.xml) << c.tail;
        EXPECT_EQ(message.Value(TPZ_CRC), c.crc) << c.tail;
    }
}

} // namespace
} // namespace mvr::xc::testing
