// Every kind of text the exchange sends about a member's order, through the real processes:
// mvr-fake-exchange answers each order of the road's QuickFIX client by a plan of texts,
// KOV_Service hands them to the gateway trader in QSV_Service, and the trader passes each on
// to the client as a FIX message through TagWire and InboundLink. The client validates
// every message it receives against the system's FIX dictionary, strictly, as a client
// firm's engine does: it refuses none, and the last message of each order carries what its
// text means.
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

namespace mvr::road {
namespace {

constexpr auto kKindsPatience = std::chrono::seconds(600);
// The road client's orders: buy 100 at 12.5.
constexpr const char* kPrefix = "K";

// A FIX message's fields in the order they came.
using FixFields = std::vector<std::pair<int, std::string>>;

FixFields ParseFix(std::string_view text) {
    FixFields fields;
    while (!text.empty()) {
        const auto end = std::min(text.find('|'), text.size());
        const std::string_view field = text.substr(0, end);
        const auto equals = field.find('=');
        if (equals != std::string_view::npos) {
            int tag = 0;
            for (const char c : field.substr(0, equals))
                tag = c >= '0' && c <= '9' ? tag * 10 + (c - '0') : -1;
            fields.emplace_back(tag, std::string(field.substr(equals + 1)));
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return fields;
}

std::optional<std::string> FieldOf(const FixFields& fields, int tag) {
    for (const auto& [t, value] : fields) {
        if (t == tag)
            return value;
    }
    return std::nullopt;
}

std::string Shown(const FixFields& fields) {
    std::string out;
    for (const auto& [tag, value] : fields)
        out += std::to_string(tag) + "=" + value + "|";
    return out;
}

// Quantities and prices, compared as numbers.
bool IsNumberTag(int tag) {
    return tag == 6 || tag == 14 || tag == 31 || tag == 32 || tag == 38 || tag == 151;
}

// What an order expects of a field of its last message; a null value: the field is absent.
// An "@" at the start of a value stands for the order's ClOrdID; "*" is any value, for a
// field that FIX requires and that nothing in the exchange's text decides.
struct Expect {
    int tag;
    const char* value;
};
constexpr const char* kAbsent = nullptr;
constexpr const char* kAny = "*";

// One order: the exchange's texts that answer it (none given: the exchange's usual answer),
// what the client sends once it is answered (its cancel 'F' or replace 'G', or nothing) and
// the exchange's texts that answer that (none given: the exchange's usual answer), the FIX
// message the last text becomes, and what that message carries.
struct KindRow {
    const char* name;
    std::vector<std::string> texts;
    const char* msg_type;
    std::vector<Expect> expected;
    char follow_up = '\0';
    std::vector<std::string> follow_up_texts = {};

    std::size_t Messages() const {
        const std::size_t answers = std::max<std::size_t>(texts.size(), 1);
        if (follow_up == '\0')
            return answers;
        return answers + std::max<std::size_t>(follow_up_texts.size(), 1);
    }
};

// An execution report's state: ExecType, OrdStatus, Side, LastQty, LastPx, CumQty,
// LeavesQty.
std::vector<Expect> Report(const char* exec_type, const char* status, const char* last_qty,
                           const char* last_px, const char* cum_qty, const char* leaves,
                           std::vector<Expect> more = {}) {
    // The orders buy; where the text decides no quantity, it decides no side either.
    const char* side = cum_qty == kAny ? kAny : "1";
    std::vector<Expect> out{{150, exec_type}, {39, status},  {54, side},   {32, last_qty},
                            {31, last_px},    {14, cum_qty}, {151, leaves}};
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

const std::vector<KindRow>& Rows() {
    static const std::vector<KindRow> rows{
        {"accepted", {"TB"}, "8", Report("0", "0", kAbsent, kAbsent, "0", "100")},
        {"partial fill", {"TB", "TF-part"}, "8", Report("F", "1", "50", "12.5", "50", "50")},
        {"full fill",
         {"TB", "TF-part", "TF-full"},
         "8",
         Report("F", "2", "50", "12.5", "100", "0")},
        // The only trade taken back: nothing of the order is filled, it is new again.
        {"trade cancel",
         {"TB", "TF-part", "TF-cancel"},
         "8",
         Report("H", "0", "50", "12.5", "0", "100")},
        {"trade cancel with a trade left",
         {"TB", "TF-part", "TF-part", "TF-cancel"},
         "8",
         Report("H", "1", "25", "12.5", "50", "50")},
        {"trade updated",
         {"TB", "TF-part", "TF-update"},
         "8",
         Report(kAbsent, "1", "50", "12.5", "50", "50")},
        {"trade approved",
         {"TB", "TF-part", "TF-approved"},
         "8",
         Report(kAbsent, "1", "50", "12.5", "50", "50")},
        {"trade updated when filled",
         {"TB", "TF-full", "TF-update-done"},
         "8",
         Report("2", "2", "100", "12.5", "100", "0")},
        {"trade reported",
         {"TB", "TF-report"},
         "AE",
         {{571, "@"}, {32, "100"}, {31, "12.5"}, {552, "1"}, {54, "1"}}},
        {"report acknowledged A", {"TB", "TF-ack-A"}, "AR", {{571, "@"}, {150, "5"}, {856, "2"}}},
        {"report acknowledged C", {"TB", "TF-ack-C"}, "AR", {{571, "@"}, {150, "4"}, {856, "6"}}},
        {"report acknowledged D", {"TB", "TF-ack-D"}, "AR", {{571, "@"}, {150, "5"}, {856, "3"}}},
        {"report acknowledged E", {"TB", "TF-ack-E"}, "AR", {{571, "@"}, {150, "C"}, {856, "5"}}},
        {"report acknowledged L", {"TB", "TF-ack-L"}, "AR", {{571, "@"}, {150, "0"}, {856, "0"}}},
        {"cancelled by the market",
         {"TB", "TC-cancel"},
         "8",
         Report("4", "4", kAbsent, kAbsent, "0", "100")},
        {"released", {"TB", "TC-release"}, "8", Report("5", "0", kAbsent, kAbsent, "0", "100")},
        {"restated", {"TB", "TC-restated"}, "8", Report("D", "0", kAbsent, kAbsent, "0", "100")},
        {"suspended", {"TB", "TC-suspended"}, "8", Report("9", "I", kAbsent, kAbsent, "0", "100")},
        {"replaced by the member",
         {"TB", "TD-replace"},
         "8",
         Report("5", "0", kAbsent, kAbsent, "0", "100", {{11, "@R"}, {41, "@"}})},
        {"changed by the exchange",
         {"TB", "TD-changed"},
         "8",
         Report("D", "0", kAbsent, kAbsent, "0", "100", {{11, "@"}, {378, "4"}})},
        {"new order rejected",
         {"TR"},
         "8",
         Report("8", "8", kAbsent, kAbsent, "0", "100", {{58, "Price below Floor"}})},
        {"cancelled by the member",
         {"TB"},
         "8",
         Report("4", "4", kAbsent, kAbsent, "0", "100", {{11, "@C"}, {41, "@"}}),
         'F'},
        // Nothing of it filled: all of it was left, nothing was done.
        {"cancelled by the member, as the exchange answers any order",
         {},
         "8",
         Report("4", "4", kAbsent, kAbsent, "0", "100", {{11, "@C"}, {41, "@"}}),
         'F'},
        // A cancel reject tells the state the order stays in.
        {"cancel rejected",
         {"TB"},
         "9",
         {{11, "@C"}, {41, "@"}, {39, "0"}, {434, "1"}, {102, "99"}},
         'F',
         {"TR"}},
        // The cancel lost the race with the fill.
        {"cancel rejected as the order is filled",
         {"TB", "TF-full"},
         "9",
         {{11, "@C"}, {41, "@"}, {39, "2"}, {434, "1"}, {102, "99"}, {58, "Order already matched"}},
         'F',
         {"TR"}},
        {"cancel rejected as the order is partly filled",
         {"TB", "TF-part"},
         "9",
         {{11, "@C"}, {41, "@"}, {39, "1"}, {434, "1"}},
         'F',
         {"TR"}},
        // What a report about the order said last is its state, whatever an earlier reject
        // had the trader take it for.
        {"change rejected after a refused change and a fill",
         {"TB", "TR-MD", "TF-full"},
         "8",
         Report("8", "2", kAbsent, kAbsent, "100", "0", {{11, "@R"}, {41, "@"}}),
         'G',
         {"TR"}},
        // The order stays as it was.
        {"change rejected",
         {"TB"},
         "8",
         Report("8", "0", kAbsent, kAbsent, "0", "100", {{11, "@R"}, {41, "@"}}),
         'G'},
        // Rejects of a cancel and of a change the trader has no record of sending: the
        // order they name stays as it was.
        {"unknown cancel rejected",
         {"TB", "TR-MC"},
         "9",
         {{11, "@C"}, {41, "@"}, {39, "0"}, {434, "1"}, {102, "99"}}},
        {"unknown change rejected",
         {"TB", "TR-MD"},
         "8",
         Report("8", "0", kAbsent, kAbsent, "0", "100", {{11, "@R"}, {41, "@"}, {59, "0"}})},
        {"quote request rejected",
         {"TB", "TR-MJ"},
         "8",
         Report("8", "8", kAbsent, kAbsent, kAny, kAny, {{11, "@Q"}})},
        {"trade report rejected", {"TB", "TR-MI"}, "AR", {{571, "@T"}, {856, "0"}}},
        {"quote rejected", {"TB", "TR-MA"}, "AI", {{1166, "@A"}, {297, "5"}}},
        {"quote cancel rejected", {"TB", "TR-ME"}, "AI", {{1166, "@A"}, {297, "5"}}},
        {"quote status", {"TB", "TA"}, "AI", {{1166, "@A"}, {297, "0"}, {54, "1"}}},
        {"quote request", {"TB", "TJ"}, "R", {{131, "@Q"}, {146, "1"}, {48, "ALPHA"}}},
        {"quote request refused", {"TB", "TJ-reject"}, "AG", {{131, "@Q"}, {658, "99"}}},
        {"quote request executed", {"TB", "TP"}, "R", {{131, "@Q"}, {146, "1"}}},
        {"quote request execution refused", {"TB", "TP-reject"}, "AG", {{131, "@Q"}}},
        {"quote request information", {"TB", "TK"}, "R", {{131, "@Q"}, {146, "1"}}},
        {"instrument suspended", {"TB", "TN"}, "B", {{148, "1"}, {58, "Manual suspension"}}},
        {"price alarm", {"TB", "TM"}, "B", {{148, "A"}, {58, "BID price is missing"}}},
        {"depository confirm", {"TB", "TS"}, "DC", {{11, "@"}}},
        {"depository trade", {"TB", "TU"}, "DT", {{11, "@"}}},
        {"depository broadcast", {"TB", "CS"}, "DB", {}},
        {"credit limit", {"TB", "TL"}, "B", {{58, "Credit Limit Information"}}},
        {"notice", {"TB", "TO"}, "B", {{148, "M"}, {58, "Trading hours extended"}}},
        {"security status", {"TB", "CA"}, "f", {{48, "ALPHA"}}},
        {"security prices", {"TB", "CD"}, "f", {{48, "ALPHA"}}},
        {"session status", {"TB", "CC"}, "h", {{340, "5"}}},
    };
    return rows;
}

std::string RowId(std::size_t row) {
    return kPrefix + std::to_string(row + 1);
}

// The client's output read back: each order's messages as they came off the line, the
// client's refusals, each with the message it refused, and the orders whose messages did not
// all come.
struct ClientRun {
    std::map<std::string, std::vector<FixFields>> received; // by the order sent before them
    std::vector<std::string> refusals;
    std::vector<std::string> short_orders;
};

bool IsSessionMessage(const FixFields& message) {
    const auto type = FieldOf(message, 35).value_or("");
    return type == "0" || type == "1" || type == "2" || type == "4" || type == "5" || type == "A";
}

// The order's row, by its ClOrdID.
std::string RowOf(const std::string& id) {
    for (std::size_t n = 0; n < Rows().size(); ++n) {
        if (RowId(n) == id)
            return id + " (" + Rows()[n].name + ")";
    }
    return id.empty() ? "before the first order" : id;
}

ClientRun ReadClientRun(const std::string& output) {
    ClientRun run;
    std::string order;
    std::map<std::string, std::pair<std::string, std::string>> by_seq; // MsgSeqNum -> order, text
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto word = line.substr(0, line.find(' '));
        const std::string rest = line.substr(std::min(line.size(), word.size() + 1));
        if (word == "SENDING") {
            order = rest;
        } else if (word == "SHORT") {
            run.short_orders.push_back(rest);
        } else if (word == "RECEIVED") {
            const FixFields message = ParseFix(rest);
            by_seq[FieldOf(message, 34).value_or("?")] = {order, rest};
            if (!order.empty() && !IsSessionMessage(message))
                run.received[order].push_back(message);
        } else if (word == "OUT") {
            const FixFields sent = ParseFix(rest);
            const auto type = FieldOf(sent, 35).value_or("");
            if (type != "3" && type != "j")
                continue;
            const auto& [refused_order, refused] = by_seq[FieldOf(sent, 45).value_or("?")];
            const FixFields message = ParseFix(refused);
            run.refusals.push_back(
                RowOf(refused_order) + ": " + FieldOf(message, 35).value_or("?") + "/" +
                FieldOf(message, 150).value_or("-") + " refused, " +
                FieldOf(sent, 58).value_or("") + " (371=" + FieldOf(sent, 371).value_or("-") +
                ", 373=" + FieldOf(sent, 373).value_or("-") + ")\n    " + refused);
        }
    }
    return run;
}

// What is wrong with `message` against the row's expectations for order `id`; empty when
// nothing is.
std::string Mismatches(const KindRow& row, const std::string& id, const FixFields& message) {
    std::string faults;
    if (FieldOf(message, 35) != row.msg_type)
        faults += "MsgType " + FieldOf(message, 35).value_or("<absent>") + ", expected " +
                  row.msg_type + "; ";
    for (const auto& e : row.expected) {
        const auto got = FieldOf(message, e.tag);
        std::optional<std::string> want;
        if (e.value)
            want = e.value[0] == '@' ? id + (e.value + 1) : std::string(e.value);
        bool same = false;
        if (!want || !got)
            same = !want && !got;
        else if (*want == kAny)
            same = true;
        else if (IsNumberTag(e.tag))
            same = std::strtod(got->c_str(), nullptr) == std::strtod(want->c_str(), nullptr);
        else
            same = *got == *want;
        if (!same)
            faults += std::to_string(e.tag) + "=" + got.value_or("<absent>") + ", expected " +
                      want.value_or("<absent>") + "; ";
    }
    return faults;
}

// The exchange's plans: each row's order answered by the row's texts.
std::vector<std::string> ExchangePlans() {
    std::vector<std::string> options;
    const auto& rows = Rows();
    const auto add = [&](const std::string& id, const std::vector<std::string>& texts) {
        if (texts.empty())
            return;
        std::string plan = id + "=";
        for (const auto& text : texts)
            plan += (plan.back() == '=' ? "" : ",") + text;
        options.push_back("--replies");
        options.push_back(plan);
    };
    for (std::size_t n = 0; n < rows.size(); ++n) {
        add(RowId(n), rows[n].texts);
        if (rows[n].follow_up != '\0')
            add(RowId(n) + (rows[n].follow_up == 'F' ? "C" : "R"), rows[n].follow_up_texts);
    }
    return options;
}

// With the traders passing the exchange's market texts on, so that those reach the client
// too.
TEST(RoadKindsTest, EveryExchangeTextAboutAnOrderReachesAStrictClientAsItsFixMessage) {
    RoadRig rig(RoadOptions{.export_market_texts = true});
    ASSERT_EQ(rig.StartExchange(ExchangePlans()), "");
    ASSERT_EQ(rig.StartPrimary(), "") << rig.Story();
    ASSERT_TRUE(rig.Exchange()->Says("RECEIVED 406")) << rig.Story();
    ASSERT_EQ(rig.StartHost(), "") << rig.Story();

    std::vector<std::string> client_rows;
    for (const auto& row : Rows()) {
        client_rows.push_back(std::to_string(row.Messages()));
        if (row.follow_up != '\0')
            client_rows.back().push_back(row.follow_up);
    }
    auto client = rig.RepliesClient("kinds", kPrefix, client_rows);
    ASSERT_EQ(client->Wait(kKindsPatience), 0) << client->Output() << rig.Story();

    const ClientRun run = ReadClientRun(client->Output());
    EXPECT_TRUE(run.short_orders.empty())
        << "orders short of messages: " << ::testing::PrintToString(run.short_orders);
    std::string refusals;
    for (const auto& r : run.refusals)
        refusals += r + "\n";
    EXPECT_EQ(refusals, "") << "the client refused " << run.refusals.size() << " messages";
    for (std::size_t n = 0; n < Rows().size(); ++n) {
        const KindRow& row = Rows()[n];
        const std::string id = RowId(n);
        SCOPED_TRACE(id + " " + row.name);
        const auto it = run.received.find(id);
        const std::size_t received = it == run.received.end() ? 0 : it->second.size();
        EXPECT_EQ(received, row.Messages());
        if (received > 0) {
            EXPECT_EQ(Mismatches(row, id, it->second.back()), "") << Shown(it->second.back());
        }
    }
}

} // namespace
} // namespace mvr::road
