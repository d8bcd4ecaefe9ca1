// The day's trader log read back at start: a trader started again resumes the FIX session,
// skips what a killed writer left unfinished, stops its restore at a damaged record, and
// goes on delivering when the log is full.
#include "trader_fixture.h"

#include "interfaces/message_kinds.h"
#include "platform/eventlog/eventlog.h"

#include <fstream>

namespace mvr::trader::test {
namespace {

class Restart : public TraderTest {
protected:
    // 1 Logon, 2 report, 3 Heartbeat to the client; the client at 3.
    void FirstRun() {
        ASSERT_EQ(Start(), S_OK);
        Logon();
        ASSERT_EQ(FromClient("35=D|", 2,
                             "11=R2|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|54=1|38=5|40=1|60="
                             "20260101-00:00:00|"),
                  S_OK);
        ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
        ASSERT_EQ(FromClient("35=0|", 3), S_OK);
        ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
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

TEST_F(Restart, AFullLogIsReportedAndDeliveryGoesOn) {
    // A log whose space a filler record takes almost whole.
    {
        std::filesystem::create_directories(LogPath().parent_path());
        const auto store = OpenTraderLog(LogPath().string(), 100 * 1048576, {});
        TraderLogRecord filler = TraderLogRecord::Filler();
        filler.text.assign(100 * 1048576 - 44 - 60, 'x');
        ASSERT_NE(store->Put(filler), TraderLogStore::npos);
    }
    ASSERT_EQ(Start(), S_OK);
    Logon();
    for (std::uint32_t seq = 2; seq <= 4; ++seq)
        ASSERT_EQ(FromClient("35=1|", seq, "112=T" + std::to_string(seq) + "|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 3));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[2].Value(TestReqID), "T4");
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE)[2].Value(MsgSeqNum), "4");
    EXPECT_NE(State(), 5);
    EXPECT_TRUE(hook_->Fatal().empty());
    // Eight messages in and out went unlogged: one notice, not one each.
    std::size_t notices = 0;
    for (const auto& e : eventlog::ReadEntries(event_log_))
        notices += e.text.find("The trader log is full") != std::string::npos;
    EXPECT_EQ(notices, 1u);
}

} // namespace
} // namespace mvr::trader::test
