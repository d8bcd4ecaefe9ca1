// The PUT and GET threads over the scripted client: batches, heartbeats, the character
// mapping, delivery by row kind, failures that the threads survive, and the stop.
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "omct_fixture.h"
#include "platform/text/convert.h"

namespace omct_test {
namespace {

TEST_F(OmctTest, IdleLineSendsTheHeartbeatEachTimeoutAndNoneWhenItIsEmpty) {
    // At 101 ms the idle PUT thread times out several times while the test waits for three puts.
    timeout_ms_ = 101;
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(db_->WaitFor([](const std::vector<ScriptedCall>& calls) {
        int n = 0;
        for (const auto& c : calls)
            n += c.sql.find("put_ctci") != std::string::npos;
        return n >= 3;
    }));
    for (const auto& c : db_->CallsWith("put_ctci")) {
        EXPECT_EQ(PutRows(c), std::vector<std::string>{"XOWV"});
        // The first parameter is the connection id that Open passes (1).
        EXPECT_EQ(std::get<std::int32_t>(c.params.at(0)), 1);
    }
    transport_->CloseConnection();

    // Configured empty: polls go on, puts never come.
    db_ = mvr::db::ScriptedDatabase::Make();
    sink_->settings[u"Heartbeat"] = u"";
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(db_->WaitFor([](const std::vector<ScriptedCall>& calls) {
        int polls = 0;
        for (const auto& c : calls)
            polls += c.sql.find("get_ctci") != std::string::npos;
        return polls >= 3; // at least two pauses of a second: many PUT time-outs
    }));
    EXPECT_TRUE(db_->CallsWith("put_ctci").empty());
}

TEST_F(OmctTest, OneHundredAndFiftyTextsGoAsOneHundredThenFiftyInOrder) {
    // Shared with the handler, which the PUT thread may run after the test body is done.
    auto hold = std::make_shared<Latch>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    // The first put, which is the heartbeat of the idle line, stays in the handler until the latch
    // opens. Meanwhile all 150 texts are queued.
    Script({}, [hold, first](const ScriptedCall&) {
        if (first->exchange(false))
            hold->Wait(); // the PUT thread is busy while the texts are queued
    });
    timeout_ms_ = 101;
    ASSERT_EQ(Open(), S_OK);
    // Waits until the PUT thread is inside the held put before queuing.
    ASSERT_TRUE(db_->WaitFor([](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const ScriptedCall& c) {
            return c.sql.find("put_ctci") != std::string::npos;
        });
    }));
    std::vector<std::string> sent;
    for (int i = 0; i < 150; ++i) {
        const std::u16string text = mvr::text::Widen(mvr::text::Format("MB%03d", i));
        ASSERT_EQ(transport_->SendDataMessage(mvr::Bstr(std::u16string_view(text)).Get()), S_OK);
        // Each data text goes out as one row with the kind letter D in front.
        sent.push_back("D" + mvr::text::Narrow(text));
    }
    hold->Open();
    ASSERT_TRUE(WaitForRows(150));
    const auto batches = Batches();
    // 150 queued texts leave as a full batch of 100 and then the remaining 50, in send order.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 100u);
    EXPECT_EQ(batches[1].size(), 50u);
    std::vector<std::string> all = batches[0];
    all.insert(all.end(), batches[1].begin(), batches[1].end());
    EXPECT_EQ(all, sent);
}

TEST_F(OmctTest, DataTextsAreMappedBothWaysControlTextsAndHeartbeatsNever) {
    // The first poll returns one row starting with X, an empty row, one data row and one control
    // row; every later poll returns nothing.
    const std::string incoming_data = std::string("D") + "MB\xB5\xB6x";
    const std::string incoming_control = std::string("C") + "0001510\xB5\xB6";
    auto given = std::make_shared<std::atomic<bool>>(false);
    Script([=](const ScriptedCall&) {
        return given->exchange(true) ? GetAnswer({})
                                     : GetAnswer({"Xjunk", "", incoming_data, incoming_control});
    });
    ASSERT_EQ(Open(), S_OK);
    // The last character 0x1A1 lies above one byte; both expected rows end in its low byte 0xA1.
    const std::u16string text = {u'M', u'B', 161, 162, 0x1A1};
    ASSERT_EQ(transport_->SendDataMessage(mvr::Bstr(std::u16string_view(text)).Get()), S_OK);
    ASSERT_EQ(transport_->SendControlMessage(mvr::Bstr(std::u16string_view(text)).Get()), S_OK);
    ASSERT_TRUE(WaitForRows(2));
    const auto batches = Batches();
    std::vector<std::string> rows;
    for (const auto& b : batches)
        rows.insert(rows.end(), b.begin(), b.end());
    // Only the data row shows mapped bytes; the control row carries 161 and 162 unchanged.
    EXPECT_EQ(rows, (std::vector<std::string>{"DMB\xB5\xB6\xA1", "CMB\xA1\xA2\xA1"}));

    // Rows are delivered in poll order, so once the control row has arrived the data row before it
    // has too.
    ASSERT_TRUE(sink_->WaitFor("control", 1));
    const auto data = sink_->Calls("data");
    ASSERT_EQ(data.size(), 1u);
    // A delivered text drops its kind letter and ends with a NUL.
    EXPECT_EQ(data[0].text, (std::u16string{u'M', u'B', 181, 162, u'x', 0}));
    const auto control = sink_->Calls("control");
    EXPECT_EQ(control[0].text,
              (std::u16string{u'0', u'0', u'0', u'1', u'5', u'1', u'0', 181, 162, 0}));
    // Rows of neither kind are dropped with a warning, never delivered.
    std::size_t illegal = 0;
    for (const auto& t : sink_->Calls("trace"))
        illegal += t.hr != S_OK &&
                   t.text == u"Illegal message type from Oracle. Neither 'C' nor 'D' prepended.";
    // One warning each for the X row and the empty row.
    EXPECT_EQ(illegal, 2u);
    EXPECT_TRUE(sink_->Calls("error").empty());
}

// A poll full of rows of neither kind: each is traced, a few reach the event log.
TEST_F(OmctTest, RowsOfNeitherKindAreReportedAFewTimesAMinute) {
    // 255 plus the one data row makes 256 rows, the most one poll takes.
    constexpr std::size_t kRows = 255; // and one data row: a full poll
    std::vector<std::string> rows(kRows, "Xjunk");
    rows.push_back("Dlast");
    auto given = std::make_shared<std::atomic<bool>>(false);
    Script([=](const ScriptedCall&) {
        return given->exchange(true) ? GetAnswer(std::vector<std::string>{}) : GetAnswer(rows);
    });
    ASSERT_EQ(Open(), S_OK);
    // The data row comes last, so by the time it arrives every other row has been traced.
    ASSERT_TRUE(sink_->WaitFor("data", 1));
    std::size_t traced = 0;
    std::size_t shown = 0;
    for (const auto& t : sink_->Calls("trace")) {
        if (t.text.starts_with(u"Illegal message type from Oracle.")) {
            ++traced;
            shown += t.hr != S_OK;
        }
    }
    EXPECT_EQ(traced, kRows);
    // Each illegal row is traced, but only the traces with a failing hr are shown; between one and
    // three of them may fail here.
    EXPECT_GE(shown, 1u);
    EXPECT_LE(shown, 3u);
}

TEST_F(OmctTest, AFailedPutOrPollIsReportedAndTheThreadGoesOn) {
    auto polls = std::make_shared<std::atomic<int>>(0);
    auto puts = std::make_shared<std::atomic<int>>(0);
    Script(
        [polls](const ScriptedCall&) -> std::vector<mvr::db::Row> {
            // Poll 0 throws, poll 1 delivers "Dafter" and later polls are empty, so a delivered
            // "after" proves the GET thread survived the failure.
            switch ((*polls)++) {
            case 0:
                throw mvr::db::DbError("lost the table");
            case 1:
                return GetAnswer({"Dafter"});
            default:
                return GetAnswer({});
            }
        },
        [puts](const ScriptedCall&) {
            // Only the first put throws, so the second text ("MBnext") still gets through.
            if ((*puts)++ == 0)
                throw mvr::db::DbError("no room");
        });
    ASSERT_EQ(Open(), S_OK);
    ASSERT_EQ(transport_->SendDataMessage(mvr::Bstr(u"MBlost").Get()), S_OK);
    ASSERT_TRUE(sink_->WaitFor("data", 1));
    // Two errors: one for the failed poll and one for the failed put.
    ASSERT_TRUE(sink_->WaitFor("error", 2));
    ASSERT_EQ(transport_->SendDataMessage(mvr::Bstr(u"MBnext").Get()), S_OK);
    ASSERT_TRUE(WaitForRows(2));

    EXPECT_EQ(sink_->Calls("data")[0].text, std::u16string(u"after") + u'\0');
    std::vector<std::pair<HRESULT, std::u16string>> errors;
    for (const auto& e : sink_->Calls("error"))
        errors.emplace_back(e.hr, e.text);
    const std::pair<HRESULT, std::u16string> put_error{
        DISP_E_EXCEPTION, u"OMCT::OraProcess1([OraPutCTCIMessages() error <m_tdata>])"};
    EXPECT_EQ(std::count(errors.begin(), errors.end(), put_error), 1);
    const std::u16string get_text = u"OMCT::OraBProcess2([OraGetMessages error])";
    EXPECT_EQ(std::count(errors.begin(), errors.end(), std::pair{DISP_E_EXCEPTION, get_text}), 1);
    // A failed poll is rolled back, so its rows stay with the exchange.
    EXPECT_GE(db_->CallsWith("ROLLBACK").size(), 2u);
    // Each failure says why, as a failing trace the gateway puts in its event log.
    std::vector<std::u16string> causes;
    for (const auto& t : sink_->Calls("trace")) {
        if (t.hr == DISP_E_EXCEPTION)
            causes.push_back(t.text);
    }
    EXPECT_EQ(std::count(causes.begin(), causes.end(),
                         u"OMCT::OraGetMessages(CID=1, [DB Error <lost the table>])"),
              1);
    EXPECT_EQ(std::count(causes.begin(), causes.end(),
                         u"OMCT::OraPutMessages(CID=1, [DB Error <no room>])"),
              1);
    // The transport still takes texts: a failed call does not stop the line.
    EXPECT_EQ(transport_->State(), INIT_STATE);
}

// A row the transport cannot take (NULL, too long, beyond a poll's rows) is set aside with
// a report naming it; the rows around it are delivered and the poll is committed, so the
// bad row never comes back and the line stays up.
TEST_F(OmctTest, RowsOutOfBoundsAreSetAsideNamedAndTheOthersDelivered) {
    std::vector<mvr::db::Value> crowd;
    for (int i = 1; i <= 257; ++i)
        crowd.emplace_back("Dn" + std::to_string(i));
    auto polls = std::make_shared<std::atomic<int>>(0);
    Script([polls, crowd](const ScriptedCall&) -> std::vector<mvr::db::Row> {
        switch ((*polls)++) {
        case 0:
            // Poll 0 holds a row of 32767 bytes (the D plus 32766 x) and a NULL between two good
            // rows. Poll 1 holds 257 rows, one more than a poll may take.
            return GetAnswer(std::vector<mvr::db::Value>{"Dbefore", "D" + std::string(32766, 'x'),
                                                         std::nullopt, "Dafter"});
        case 1:
            return GetAnswer(crowd);
        default:
            return GetAnswer({});
        }
    });
    ASSERT_EQ(Open(), S_OK);
    // 258 = "before" and "after" from poll 0 plus n1 through n256 from poll 1.
    ASSERT_TRUE(sink_->WaitFor("data", 258));
    // A third poll means poll 1 has been fully handled, its report included, before the checks.
    ASSERT_TRUE(db_->WaitFor([](const auto& calls) {
        return std::count_if(calls.begin(), calls.end(), [](const ScriptedCall& c) {
                   return c.sql.find("get_ctci") != std::string::npos;
               }) >= 3;
    }));

    const auto data = sink_->Calls("data");
    ASSERT_EQ(data.size(), 258u);
    EXPECT_EQ(data[0].text, std::u16string(u"before") + u'\0');
    EXPECT_EQ(data[1].text, std::u16string(u"after") + u'\0');
    EXPECT_EQ(data[2].text, std::u16string(u"n1") + u'\0');
    EXPECT_EQ(data[257].text, std::u16string(u"n256") + u'\0');
    EXPECT_TRUE(sink_->Calls("error").empty());
    // No rollback: both polls are committed even though rows were set aside.
    EXPECT_TRUE(db_->CallsWith("ROLLBACK").empty());
    EXPECT_EQ(transport_->State(), INIT_STATE);

    std::vector<std::u16string> reports;
    for (const auto& t : sink_->Calls("trace")) {
        if (t.hr == MCT_E_BAD_LENGTH)
            reports.push_back(t.text);
    }
    ASSERT_EQ(reports.size(), 2u) << sink_->Traces();
    // Rows are counted from 1 and the report quotes the start of the long row; the NULL row has no
    // text to quote.
    EXPECT_EQ(reports[0],
              u"OMCT::OraGetMessages(CID=1, [2 of 4 rows set aside, not delivered: row 2 holds "
              u"32767 bytes, over the 32766 a row may hold <Dxxxxxxxxxxxxxxxxxxxxxxx...>; row 3 "
              u"is NULL])");
    EXPECT_EQ(reports[1], u"OMCT::OraGetMessages(CID=1, [1 of 257 rows set aside, not "
                          u"delivered: row 257 is beyond the 256 rows a poll may take <Dn257>])");
}

TEST_F(OmctTest, ARowTheSinkRefusesPutsTheLineInErrorAndTheRestAreStillDelivered) {
    auto given = std::make_shared<std::atomic<bool>>(false);
    Script([given](const ScriptedCall&) {
        return given->exchange(true) ? GetAnswer({}) : GetAnswer({"Done", "Ctwo", "Dthree"});
    });
    // Every delivery is refused, so each of the three rows produces an error, yet all three are
    // still delivered.
    sink_->reply_result = E_FAIL;
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(sink_->WaitFor("error", 3));
    EXPECT_EQ(sink_->Calls("data").size(), 2u);
    EXPECT_EQ(sink_->Calls("control").size(), 1u);
    // Index 1 is the error for the second row, the control one.
    EXPECT_EQ(sink_->Calls("error")[1].text, u"Cannot reply control message");
    EXPECT_EQ(transport_->State(), ERROR_STATE);
    // In ERROR_STATE the transport refuses new texts with MCT_E_NOT_READY.
    EXPECT_EQ(transport_->SendDataMessage(mvr::Bstr(u"MBx").Get()), MCT_E_NOT_READY);
}

TEST_F(OmctTest, AStuckCallDoesNotHoldCloseConnectionAndNothingReachesTheSinkAfterIt) {
    // One poll hangs until interrupted; a put ignores interrupts until the test lets go.
    auto release = std::make_shared<Latch>();
    auto put_returned = std::make_shared<std::atomic<bool>>(false);
    // A weak reference: the handler is stored in the database itself, so holding it strongly would
    // keep the database alive and alive below would never expire.
    const std::weak_ptr<mvr::db::ScriptedDatabase> db = db_;
    Script(
        [db](const ScriptedCall& call) -> std::vector<mvr::db::Row> {
            if (const auto locked = db.lock())
                locked->Hang(call.client);
            return {};
        },
        [release, put_returned](const ScriptedCall&) {
            // Ignores CloseConnection and waits for the latch; after it opens, the put fails late.
            release->Wait();
            *put_returned = true;
            throw mvr::db::DbError("late failure");
        });
    timeout_ms_ = 101;
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(db_->WaitFor([](const auto& calls) {
        bool put = false, get = false;
        for (const auto& c : calls) {
            put |= c.sql.find("put_ctci") != std::string::npos;
            get |= c.sql.find("get_ctci") != std::string::npos;
        }
        return put && get;
    }));
    // CloseConnection returns even though the put is still held in its handler.
    ASSERT_EQ(transport_->CloseConnection(), S_OK);
    // A record of the call count at close; the late put failure must not add to it.
    const std::size_t calls_at_close = sink_->Total();
    transport_.Reset();
    release->Open();
    // The left thread ends by itself and frees the line (and with it the clients).
    const std::weak_ptr<mvr::db::ScriptedDatabase> alive = db_;
    db_.reset();
    // Polls for up to 3000 × 10 ms = 30 s for the last reference to the database to go.
    for (int i = 0; i < 3000 && !alive.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*put_returned);
    EXPECT_TRUE(alive.expired());
    // The put returned and failed after close, yet no call reached the sink.
    EXPECT_EQ(sink_->Total(), calls_at_close);
}

} // namespace
} // namespace omct_test
