// The day's trader log read back at start: a trader started again resumes the FIX session,
// skips what a killed writer left unfinished, stops its restore at a damaged record; a log
// whose space is used up grows, and one that cannot grow keeps the session's numbers beside
// it.
#include "day_log.h"
#include "trader_fixture.h"

#include "interfaces/message_kinds.h"
#include "platform/eventlog/eventlog.h"
#include "quillion/store/side_counters.h"
#include "tests/support/address_space_limit.h"
#include "tests/support/event_log_text.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace mvr::trader::test {
namespace {

class Restart : public TraderTest {
protected:
    // 1 Logon, 2 report, 3 Heartbeat to the client; the client at 3.
    void FirstRun() {
        ASSERT_EQ(Start(), S_OK);
        Session();
    }
    // The same on a trader started already.
    void Session() {
        Logon();
        ASSERT_EQ(FromClient("35=D|", 2,
                             "11=R2|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|54=1|38=5|40=1|60="
                             "20260101-00:00:00|"),
                  S_OK);
        ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
        ASSERT_EQ(FromClient("35=0|", 3), S_OK);
        ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
        ASSERT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[0].Value(MsgSeqNum), "3");
        EXPECT_TRUE(hook_->Fatal().empty());
        trader_->Terminate(VARIANT_FALSE);
        trader_.Reset();
        hook_->Clear();
    }
    // Appends raw bytes at the end of the written records.
    void AppendAt(std::uint64_t offset, const std::string& bytes) {
        std::fstream file(LogPath(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::uint64_t WrittenEnd() {
        std::uint64_t end = 0;
        for (const auto& r : LogRecords())
            end += r.text.size() + 44;
        return end;
    }
    static std::string Framed(const TraderLogRecord& r, bool published = true) {
        std::vector<std::uint8_t> payload(r.PayloadLength());
        r.WritePayload(payload);
        std::string bytes(4, '\0');
        const auto length = static_cast<std::uint32_t>(payload.size());
        std::memcpy(bytes.data(), &length, 4);
        bytes += published ? '(' : '\0';
        bytes.append(payload.begin(), payload.end());
        bytes += ')';
        return bytes;
    }
    // How many entries of the event log hold `text`.
    std::size_t Notices(std::string_view text) const {
        std::size_t notices = 0;
        for (const auto& e : eventlog::ReadEntries(event_log_))
            notices += e.text.find(text) != std::string::npos;
        return notices;
    }
    static TraderLogRecord Heartbeat(std::uint32_t seq) {
        TraderLogRecord r;
        r.kind = 4;
        r.type = HEARTBEAT_MESSAGE_TYPE;
        r.seq = seq;
        r.text = Wire("35=0|49=GATEWAY|50=ADMIN|56=CLIENT1|34=" + std::to_string(seq) +
                      "|52=20260101-00:00:00.000|");
        return r;
    }
};

TEST_F(Restart, ResumesTheSessionAndServesResendsFromTheRestoredCache) {
    FirstRun();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Start(), S_OK);
    Logon(4); // in order: no ResendRequest, no Logout
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE)[0].Value(MsgSeqNum), "4");
    ASSERT_EQ(FromClient("35=2|", 5, "7=2|16=2|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
    const Seen resent = hook_->OfType(kinds::EXECUTION_REPORT)[0];
    EXPECT_EQ(resent.Value(ClOrdID), "R2");
    EXPECT_EQ(resent.Value(MsgSeqNum), "2");
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty());
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
}

TEST_F(Restart, AHoleLeftByAKilledWriterDoesNotHideTheRecordsAfterIt) {
    FirstRun();
    ASSERT_FALSE(HasFatalFailure());
    const std::uint64_t end = WrittenEnd();
    // A writer killed between claiming its space and publishing it, and one after it that
    // finished: 4 and 5 went to the client.
    const std::string hole = Framed(Heartbeat(4), false);
    AppendAt(end, hole);
    AppendAt(end + hole.size(), Framed(Heartbeat(5)));
    ASSERT_EQ(Start(), S_OK);
    Logon(4);
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE)[0].Value(MsgSeqNum), "6");
    bool filler = false;
    for (const auto& r : LogRecords())
        filler = filler || r.kind == 1;
    EXPECT_TRUE(filler);
}

TEST_F(Restart, ADamagedRecordEndsTheRestoreButNotTheTrader) {
    FirstRun();
    ASSERT_FALSE(HasFatalFailure());
    TraderLogRecord damaged = Heartbeat(4);
    damaged.text = "no tag=value text";
    AppendAt(WrittenEnd(), Framed(damaged));
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(State(), 1);
    Logon(4);
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE)[0].Value(MsgSeqNum), "4");
}

// What the trader took in for the gateway before it was killed, as its log and the numbers
// beside it leave it: the client's messages after the last one whose call to the gateway began.
struct WaitingCase {
    const char* name;
    // Appended to the log of a run whose order R2 (2) went to the gateway.
    std::vector<TraderLogRecord> appended;
    bool without_mark; // a log no trader kept the mark in (an earlier version's)
    // The appended message whose call to the gateway the trader had begun (0: none).
    std::uint32_t under_way;
    std::vector<std::string> refused; // the RefSeqNums refused at start
};

TraderLogRecord ClientOrder(std::uint32_t seq, const std::string& id, bool poss_dup = false) {
    TraderLogRecord r;
    r.kind = 2;
    r.type = kinds::ORDER_SINGLE;
    r.seq = seq;
    r.text = Wire("35=D|49=CLIENT1|56=GATEWAY|34=" + std::to_string(seq) +
                  (poss_dup ? "|43=Y" : "") + "|52=20260101-00:00:00.000|11=" + id +
                  "|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|54=1|38=5|40=1|");
    return r;
}

TraderLogRecord RefusalOf(std::uint32_t out_seq, std::uint32_t refused) {
    TraderLogRecord r;
    r.kind = 4;
    r.type = REJECT_MESSAGE_TYPE;
    r.seq = out_seq;
    r.text = Wire("35=3|49=GATEWAY|50=ADMIN|56=CLIENT1|34=" + std::to_string(out_seq) +
                  "|52=20260101-00:00:00.000|45=" + std::to_string(refused) +
                  "|58=The gateway did not take the message within 10 s; it was not sent.|");
    return r;
}

const WaitingCase kWaiting[] = {
    {"TwoOrdersThatWaited", {ClientOrder(4, "K4"), ClientOrder(5, "K5")}, false, 0, {"4", "5"}},
    {"OneUnderWayOneWaiting", {ClientOrder(4, "K4"), ClientOrder(5, "K5")}, false, 4, {"5"}},
    {"OneRefusedBeforeTheKill",
     {ClientOrder(4, "K4"), RefusalOf(4, 4), ClientOrder(5, "K5")},
     false,
     0,
     {"5"}},
    {"AnOrderTakenBeforeSentAgain", {ClientOrder(4, "R2", true)}, false, 0, {}},
    {"ALogWithoutTheMark", {ClientOrder(4, "K4")}, true, 0, {}},
};

void PrintTo(const WaitingCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledWaiting : public Restart, public ::testing::WithParamInterface<WaitingCase> {};

// Started again, the trader refuses once each message that never reached the gateway, the
// refusal stored (numbered and logged) for the client to ask for at its next Logon. What may
// have reached the gateway (a call under way, reported), a message refused already and an order
// sent again that was taken before are not answered again; nor is anything in a log no trader
// kept the mark in.
TEST_P(KilledWaiting, WhatNeverReachedTheGatewayIsRefusedOnce) {
    const WaitingCase& c = GetParam();
    FirstRun();
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& record : c.appended)
        AppendAt(WrittenEnd(), Framed(record));
    const std::string marks = LogPath().string() + ".unstored";
    if (c.without_mark)
        std::filesystem::remove(marks);
    if (c.under_way != 0) {
        const int fd = ::open(LogPath().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        quillion::SideCounters(marks, fd, false, nullptr).Raise(kept::kCallsBegun, c.under_way + 1);
        ::close(fd);
    }
    const std::size_t before = LogRecords().size();
    ASSERT_EQ(Start(), S_OK);
    std::vector<std::string> refused;
    const auto records = LogRecords();
    for (std::size_t i = before; i < records.size(); ++i) {
        const std::string& text = records[i].text;
        if (records[i].type != REJECT_MESSAGE_TYPE)
            continue;
        EXPECT_NE(text.find("58=The trader stopped before the message reached the gateway; it "
                            "was not sent."),
                  std::string::npos)
            << text;
        // Each field ends with SOH; RefSeqNum may come first.
        const std::string fields = "\x01" + text;
        const auto ref = fields.find("\x01"
                                     "45=");
        ASSERT_NE(ref, std::string::npos) << text;
        refused.push_back(fields.substr(ref + 4, fields.find('\x01', ref + 4) - ref - 4));
    }
    EXPECT_EQ(refused, c.refused);
    // Sent to no client: it hears of them when it asks for what it missed.
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
    EXPECT_EQ(mvr::test::EventLogHas(event_log_, "Message 4 (ClOrdID K4) was under way"),
              c.under_way == 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledWaiting, ::testing::ValuesIn(kWaiting),
                         [](const auto& info) { return std::string(info.param.name); });

// A Terminate while the trader reads a busy day's log (the host stopping during its start)
// ends the start at once: Initialize fails with E_ABORT, having begun nothing. The log is as it
// was: the next start reads it all and resumes the session after the day's numbers.
TEST_F(Restart, ATerminateDuringTheReadEndsTheStartAndLosesNothing) {
    SetNumber(u"Loggers\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}", u"LogTraceFlag", 1);
    std::filesystem::create_directories(LogPath().parent_path());
    const DayLog day = WriteDayLog(LogPath().string(), 40'000, 16 * 1048576);
    const auto journal = Journal();
    ComPtr<ITrader> trader;
    ASSERT_EQ(CoCreateInstance(kLoopbackTrader.clsid, nullptr, CLSCTX_ALL, ITrader::iid,
                               trader.PutVoid()),
              S_OK);
    HRESULT started = S_OK;
    std::thread start([&] {
        Bstr comp, sub;
        started = trader->Initialize(journal.Get(), Bstr(u"S1").Get(), hook_.Get(), comp.Put(),
                                     sub.Put());
    });
    const bool reading = WaitFor([&] { return Notices("ReadPreviousState Start") == 1; });
    EXPECT_EQ(trader->Terminate(VARIANT_FALSE), S_OK);
    start.join();
    ASSERT_TRUE(reading);
    EXPECT_EQ(started, E_ABORT);
    EXPECT_EQ(Notices("ReadPreviousState stopped"), 1u);
    EXPECT_TRUE(hook_->OfType(INIT_MESSAGE_TYPE).empty());
    trader.Reset();

    EXPECT_EQ(LogRecords().size(), day.records);
    ASSERT_EQ(Start(), S_OK);
    Logon(day.last_in + 1);
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE)[0].Value(MsgSeqNum),
              std::to_string(day.last_out + 1));
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty());
}

// A log of the configured size whose space is used up.
class FullLog : public Restart {
protected:
    static constexpr std::uint32_t kSize = 100 * 1048576;
    void SetUp() override {
        Restart::SetUp();
        UseUpLog(kSize);
    }
};

// The log grows rather than go on without logging: a restart resumes after everything the
// client has, and sends it again when asked.
TEST_F(FullLog, GrowsAndARestartResumesAfterWhatTheClientHas) {
    ASSERT_EQ(Start(), S_OK);
    Session();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Notices("The trader log is full"), 0u);
    EXPECT_EQ(std::filesystem::file_size(LogPath()), 2 * std::uintmax_t{kSize});
    ASSERT_EQ(Start(), S_OK);
    Logon(4);
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE)[0].Value(MsgSeqNum), "4");
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty());
    ASSERT_EQ(FromClient("35=2|", 5, "7=2|16=2|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
    EXPECT_EQ(hook_->OfType(kinds::EXECUTION_REPORT)[0].Value(ClOrdID), "R2");
    EXPECT_EQ(hook_->OfType(kinds::EXECUTION_REPORT)[0].Value(MsgSeqNum), "2");
}

// The log takes address space for what it holds, not for the 4 GiB it may grow to: under an
// address-space limit far below that the trader starts, grows its log and starts again on it.
TEST_F(FullLog, GrowsUnderAnAddressSpaceLimitBelowItsGrowthLimit) {
    const mvr::test::AddressSpaceLimit limit(std::uint64_t{1} << 30);
    ASSERT_TRUE(limit.Set());
    ASSERT_EQ(Start(), S_OK);
    Session();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(std::filesystem::file_size(LogPath()), 2 * std::uintmax_t{kSize});
    ASSERT_EQ(Start(), S_OK);
    Logon(4);
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE)[0].Value(MsgSeqNum), "4");
}

// A log that cannot grow (no room for the next step) stops no delivery, and the numbers kept
// beside it carry the session over a restart: the next Logon is answered after every number
// the client has, what is asked for again and was not logged is gap-filled, and the restart
// says so.
TEST_F(FullLog, ThatCannotGrowKeepsTheSessionsNumbersBesideIt) {
    {
        // A file-size limit at the log's size stands in for a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limited = old;
        limited.rlim_cur = kSize;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        ASSERT_EQ(Start(), S_OK);
        Session();
        ::setrlimit(RLIMIT_FSIZE, &old);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(Notices("The trader log is full"), 1u);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(Notices("the session goes on from the numbers kept beside it, 3 and 3"), 1u);
    Logon(4);
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE)[0].Value(MsgSeqNum), "4");
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty());
    ASSERT_EQ(FromClient("35=2|", 5, "7=2|16=3|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(SEQUENCE_RESET_MESSAGE_TYPE));
    const Seen fill = hook_->OfType(SEQUENCE_RESET_MESSAGE_TYPE)[0];
    EXPECT_EQ(fill.Value(MsgSeqNum), "2");
    EXPECT_EQ(fill.Value(NewSeqNo), "4");
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
}

} // namespace
} // namespace mvr::trader::test
