/*
 * Builds a trader log file for tests as a live day would leave it. A Writer opens the store and
 * appends records, counting each stored one in its DayLog. WriteDayLog writes the client's Logon
 * and the answer, then one entry per gateway id: a status broadcast, or on every `order_every`-th
 * id a client order followed by its acceptance. Texts are written with '|' turned into SOH, and
 * every record carries the same fixed time.
 */
#include "day_log.h"

#include "components/trader-gateway/trader_log.h"
#include "interfaces/message_kinds.h"

#include <stdexcept>

namespace mvr::trader::test {
namespace {

// Gateway-side records carry this connection; the client's messages and the Logon pair use
// kNoConnection instead.
constexpr std::uint16_t kConnection = 0;
// 2026-12-17 05:51:25 UTC as a file time: the times are not read back.
constexpr std::uint64_t kTime = 134419602850322420ull;

// Takes the text by value and edits the copy, so the readable '|' literals become FIX field
// separators.
std::string Soh(std::string text) {
    for (char& c : text)
        if (c == '|')
            c = '\x01';
    return text;
}

class Writer {
public:
    Writer(const std::string& path, std::uint32_t size) : log_(OpenTraderLog(path, size, {})) {}

    void Put(LogKind kind, MessageType type, std::uint32_t seq, std::uint32_t value,
             std::uint16_t connection, const std::string& text) {
        TraderLogRecord record;
        record.connection = connection;
        record.kind = static_cast<std::uint32_t>(kind);
        record.type = type;
        record.seq = seq;
        record.value = value;
        record.create_time = record.transmit_time = kTime;
        record.text = Soh(text);
        // Put answers npos when the record was not stored; throwing keeps `day.records` from
        // counting a record that is not in the file.
        if (log_->Put(record) == TraderLogStore::npos)
            throw std::runtime_error("the day's log is full");
        ++day.records;
    }

    // Public so WriteDayLog can fill last_in, last_out and last_id through a reference while Put
    // keeps the record count.
    DayLog day;

private:
    std::shared_ptr<TraderLogStore> log_;
};

// The gateway id goes into both 10002 and 198, matching the ids the order reports carry.
std::string Status(std::uint32_t id) {
    const std::string n = std::to_string(id);
    return "35=f|5574=CA|10001=CA|10015=ABCD|10038=ALPHA|10021=ALPHA|5522=T|5511=C|5530=12.500000|"
           "5502=M|60=20261217-03:51:16.824029|48=ALPHA|22=8|454=1|455=ALPHA|456=A|207=ABCD|"
           "10007=CAABCDALPHA          ALPHA       TC000125000              "
           "M20261217055116824029|10002=" +
           n + "|198=" + n + "|10003=0|10004=20261217-05:51:28.277|";
}

std::string Order(std::uint32_t seq, const std::string& cl_ord_id) {
    return "35=D|34=" + std::to_string(seq) +
           "|49=CLIENT1|52=20261217-05:51:25.028|56=GATEWAY|1=ACC|11=" + cl_ord_id +
           "|22=8|38=100|40=7|44=12.5|48=ALPHA|54=1|55=ALPHA|60=20261217-05:51:25|207=ABCD|453=2|"
           "448=M001|447=D|452=1|448=TRD01|447=D|452=36|10004=20261217-05:51:25.029|";
}

// The exchange's acceptance of the order, as the trader sends it to the client.
std::string Accepted(std::uint32_t seq, std::uint32_t id, const std::string& cl_ord_id) {
    // The ClOrdID is padded to 44 characters for its slot in the fixed-width 10007 block.
    std::string padded = cl_ord_id;
    padded.resize(44, ' ');
    const std::string n = std::to_string(id);
    // Left-pads the id with zeros to 16 digits, e.g. 2000 gives "0000000000002000"; ids of 16 or
    // more digits are kept as they are.
    const std::string order_id = std::string(n.size() < 16 ? 16 - n.size() : 0, '0') + n;
    return "35=8|150=0|10001=TB|6700=232|6507=C|10023=M001|10024=TRD01|17=000001|10015=ABCD|"
           "6023=N|5506=M|10040=1|1=ACC|6512=N|54=1|6582=1|10016=ALPHA|10017=8|44=12.500000|"
           "38=100.000000|210=100.000000|30000=0.000000|151=100.000000|6=0.000000|59=0|40=7|11=" +
           cl_ord_id + "|77=O|63=0|5501=C|37=" + order_id +
           "|39=0|6057=O|1724=0|10073=0000000000|10074=X|10075=0000000000|10076=X|"
           "10077=0000000000|10078=X|10079=0000000000|528=A|6611=0|"
           "60=20261217-03:51:25.031939|48=ALPHA|22=8|207=ABCD|453=6|448=M001|447=D|452=1|"
           "448=0000000000|447=P|452=3|448=0000000000|447=P|452=12|448=0000000000|447=P|452=26|"
           "448=TRD01|447=D|452=36|448=0000000000|447=P|452=122|2593=1|2594=2|2595=N|"
           "10007=TB 232CM001TRD01000001ABCDNMBACC         NNALPHA          8   "
           "00012500000000000010000000000010000000000000000000000010000000000"
           "0            DNL                                " +
           padded + "O0C" + order_id +
           "O                     "
           "00000000000X0000000000X0000000000X00000000000020261217055125031939|"
           "10002=" +
           n + "|198=" + n +
           "|10003=0|10004=20261217-05:51:25.033|14=0|49=GATEWAY|50=GW|56=CLIENT1|34=" +
           std::to_string(seq) + "|52=20261217-05:51:25.033|";
}

} // namespace

DayLog WriteDayLog(const std::string& path, std::uint32_t messages, std::uint32_t size,
                   std::uint32_t order_every) {
    Writer log(path, size);
    DayLog& day = log.day;
    // The Logon pair takes MsgSeqNum 1 on each side, so the first order is 2 in and 2 out.
    day.last_in = day.last_out = 1;
    log.Put(LogKind::input, LOGON_MESSAGE_TYPE, 1, 0, TraderLogRecord::kNoConnection,
            "35=A|34=1|49=CLIENT1|52=20261217-05:51:24.972|56=GATEWAY|98=0|108=30|"
            "10004=20261217-05:51:24.973|");
    log.Put(LogKind::output, LOGON_MESSAGE_TYPE, 1, 0, TraderLogRecord::kNoConnection,
            "35=A|108=30|98=0|49=GATEWAY|50=ADMIN|56=CLIENT1|34=1|52=20261217-05:51:25.024|");
    for (std::uint32_t i = 1; i <= messages; ++i) {
        day.last_id = i;
        // Zero means no orders. With messages 2500 and order_every 1000, orders fall on ids 1000
        // and 2000: last_in and last_out end at 3, and records = 2 + 2498 + 4 = 2504.
        if (order_every == 0 || i % order_every != 0) {
            // A status has no MsgSeqNum (0); the gateway id goes in `value`.
            log.Put(LogKind::output, ZARIX_MESSAGE_TYPE, 0, i, kConnection, Status(i));
            continue;
        }
        const std::string cl_ord_id = "D" + std::to_string(i);
        const std::uint32_t in = ++day.last_in;
        const std::uint32_t out = ++day.last_out;
        log.Put(LogKind::input, kinds::ORDER_SINGLE, in, 0, TraderLogRecord::kNoConnection,
                Order(in, cl_ord_id));
        // The report takes the id the status would have had, so ids stay gap-free.
        log.Put(LogKind::output, kinds::EXECUTION_REPORT, out, i, kConnection,
                Accepted(out, i, cl_ord_id));
    }
    return day;
}

} // namespace mvr::trader::test
