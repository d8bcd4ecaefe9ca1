// The session's control messages through a scripted transport: login, the flags each
// received code moves, the control numbers, and the exchange's resynchronisation requests.
#include "session_fixture.h"

#include <chrono>
#include <thread>

namespace session_test {
namespace {

using mvr::text::Format;

// Adds nothing to SessionTest; it only gathers the control-message cases under one name.
class ControlTest : public SessionTest {};

TEST_F(ControlTest, LoginGoesOutInClearAndIsKeptMasked) {
    Make();
    ASSERT_EQ(protocol_->Initialize(nullptr), S_OK);
    ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
    transport_->Sink()->NetConnect(0, S_OK);
    EXPECT_TRUE(protocol_->Connected());
    // The connect callback leaves exactly one task with the owner, and running it is what puts the
    // login on the line checked next.
    ASSERT_EQ(owner_.RunTasks(), std::vector<HRESULT>{S_OK});

    // The first four digits are the control number and the next three the code, here 0001 and 407;
    // the password goes out in clear, padded with two blanks to eight characters.
    ASSERT_EQ(transport_->ControlSent(), std::vector<std::string>{"00014071234s3cret  "});
    const auto stored = owner_.Control();
    ASSERT_EQ(stored.size(), 1u);
    // All eight password characters, padding included, become asterisks in the kept copy, so its
    // length matches what was sent.
    EXPECT_EQ(stored[0].text, "00014071234********");
    // The kept sequence is 0 although the text carries 0001.
    EXPECT_EQ(stored[0].sequence, 0u);
    EXPECT_TRUE(stored[0].sent && stored[0].store);
    // The reporter must never have seen the clear password anywhere.
    EXPECT_EQ(reporter_->Count("s3cret"), 0u) << reporter_->All();

    // A transport that quotes what it wrote in a trace or an error does not leak it.
    const mvr::Bstr quoted(u"MCT::SendControlMessage(00014071234s3cret  )");
    transport_->Sink()->NetTrace(0, S_OK, quoted.Get());
    transport_->Sink()->NetTrace(0, E_FAIL, quoted.Get());
    transport_->Sink()->NetError(0, E_FAIL, quoted.Get());
    // Three callbacks quote the login, but only two of them reach the reporter, and each shows the
    // masked form.
    EXPECT_EQ(reporter_->Count("00014071234********"), 2u) << reporter_->All();
    EXPECT_EQ(reporter_->Count("s3cret"), 0u) << reporter_->All();
    // The two padding blanks before the closing parenthesis are swallowed by the mask: "s3cret  )"
    // becomes "********)".
    EXPECT_EQ(protocol_->LastError(), u"MCT::SendControlMessage(00014071234********)");
    EXPECT_EQ(owner_.NetErrors().at(0).first, "MCT::SendControlMessage(00014071234********)");
}

TEST_F(ControlTest, SendersWithoutATransportFailAndSendNothing) {
    Make();
    ASSERT_EQ(protocol_->Initialize(nullptr), S_OK);
    EXPECT_EQ(protocol_->SendCTRL_LOGIN(u"pw"), KOV_E_CONNECTION);
    // Each sender that needs a line answers KOV_E_CONNECTION when no transport was opened.
    EXPECT_EQ(protocol_->SendCTRL_LASTRECVD(4), KOV_E_CONNECTION);
    EXPECT_EQ(protocol_->SendCTRL_RETRANSMIT(1, 2), KOV_E_CONNECTION);
    EXPECT_EQ(protocol_->SendDATA_LOSTMSGS(1), KOV_E_CONNECTION);
    EXPECT_EQ(protocol_->SendCTRL_LOGOUT(), S_OK); // nobody to log out from
    EXPECT_FALSE(protocol_->Synchronised());
    EXPECT_TRUE(owner_.Control().empty());
    // A refused send must not consume a control number.
    EXPECT_EQ(protocol_->LastOutgoingControl(), 0u); // no number spent
}

TEST_F(ControlTest, OutgoingControlNumbersWrapAfter9999) {
    // With the offset at 9998, the login takes 9999, and the next number wraps to 0001, not 0000.
    SetDword(Private(u"CTCI").get(), u"ControlOutSeqNumberOffset", 9998);
    Establish(); // LOGIN 9999, LASTRECVD 0001
    const auto sent = transport_->ControlSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 7), "9999407");
    EXPECT_EQ(sent[1].substr(0, 7), "0001406");
    protocol_->SendCTRL_LOGOUT();
    // The logout carries number 0002 and code 490.
    EXPECT_EQ(transport_->ControlSent().back(), "00024901234");
    EXPECT_EQ(owner_.Control().back().sequence, 1u); // the counter before the step
}

TEST_F(ControlTest, IncomingControlNumberOutOfLineIsReportedAndFollowed) {
    Establish(); // the exchange sent 0001 and 0002
    EXPECT_EQ(protocol_->ExpectedIncomingControl(), 3u);
    // Number 5 arrives while 3 is expected: it is reported, and the expectation jumps to 6 instead
    // of waiting for 3 and 4.
    Deliver(ExchangeControl(5, 501, kFirm));
    EXPECT_EQ(reporter_->Count("wrong sequence number Expected: 3, Received: 5"), 1u);
    EXPECT_EQ(protocol_->ExpectedIncomingControl(), 6u);
    // Now 6 is in line, so the report count stays at one.
    Deliver(ExchangeControl(6, 501, kFirm));
    EXPECT_EQ(reporter_->Count("wrong sequence number"), 1u);
}

TEST_F(ControlTest, ReceivedCodesMoveTheSessionFlags) {
    struct Case {
        int code;
        bool first, second, logged_in, synchronised;
    };
    // From an established session (every flag set).
    const Case cases[] = {
        {500, false, true, true, true}, {501, true, true, true, true},
        {502, true, false, true, true}, {503, true, true, true, true},
        {510, true, true, true, false}, {511, true, true, false, true},
        {530, true, true, true, true},  {590, true, true, false, true},
        {512, true, true, true, true},  {550, true, true, true, true},
    };
    // Each case starts from a fresh Establish, so only the one code under test moves the flags:
    // 500 and 502 clear a link each, 510 clears synchronised, and 511 and 590 clear logged-in.
    for (const auto& c : cases) {
        Establish();
        Exchange(c.code, "REASON TEXT");
        EXPECT_EQ(protocol_->FirstLink(), c.first) << c.code;
        EXPECT_EQ(protocol_->SecondLink(), c.second) << c.code;
        EXPECT_EQ(protocol_->LoggedIn(), c.logged_in) << c.code;
        EXPECT_EQ(protocol_->Synchronised(), c.synchronised) << c.code;
        const auto stored = owner_.Control();
        // Only the received message is on record, kept as not sent.
        ASSERT_EQ(stored.size(), 1u) << c.code;
        EXPECT_FALSE(stored[0].sent);
        EXPECT_FALSE(stored[0].store); // StoreControlMessages is not set
        // 31 is the eleven characters before the reason, as in the login's 00014071234, plus the
        // reason padded to twenty.
        EXPECT_EQ(stored[0].text.size(), 31u);
    }
    Establish();
    Exchange(511, "BAD PASSWORD");
    // A 511 puts "*S* " before its reason, padded to twenty characters: twelve letters plus eight
    // blanks.
    EXPECT_EQ(protocol_->LastError(), u"*S* BAD PASSWORD        ");
    Exchange(590);
    // A 590 without a reason leaves LastError empty.
    EXPECT_EQ(protocol_->LastError(), u"");
}

TEST_F(ControlTest, TerminateReturnsOnceTheExchangesLogoutAnswerIsStored) {
    // The answer comes later, on a thread of the transport's, as over a real line.
    Establish();
    std::thread answering;
    // The hook fires on every send during Terminate, but the joinable guard starts only one
    // answering thread, for the first send, the logout.
    transport_->DuringSend([&](FakeTransport& transport) {
        if (answering.joinable())
            return;
        const std::string answer = ExchangeControl(NextExchangeControl(), 590, kFirm);
        // The answer is captured by value because the lambda's locals are gone when the thread
        // runs; the transport is owned by the fixture and outlives it.
        answering = std::thread([&transport, answer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            transport.DeliverControl(answer);
        });
    });
    const HRESULT terminated = protocol_->Terminate();
    // The snapshot is taken before the join, so it proves the 590 answer was already stored when
    // Terminate returned.
    const auto stored = owner_.Control(); // as Terminate left it
    if (answering.joinable())
        answering.join();
    EXPECT_EQ(terminated, S_OK);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[0].sent); // the logout
    EXPECT_FALSE(stored[1].sent);
    // Characters 4 to 6 hold the code.
    EXPECT_EQ(stored[1].text.substr(4, 3), "590");
}

TEST_F(ControlTest, TerminateDoesNotWaitForeverForALogoutAnswer) {
    Establish();
    // No answer ever comes, yet Terminate returns S_OK, and only the logout is on record.
    ASSERT_EQ(protocol_->Terminate(), S_OK); // nobody answers: the wait is bounded
    const auto stored = owner_.Control();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].sent);
}

TEST_F(ControlTest, LastReceivedOfTheExchangeInItsThreeCases) {
    struct Case {
        const char* name;
        std::uint32_t last; // what the exchange says it received; the gateway sent 1-5
        std::vector<std::uint32_t> resent;
        std::uint32_t next_after;
    };
    const Case cases[] = {
        {"in line", 5, {}, 6},
        {"three missing", 2, {3, 4, 5}, 6},
        {"exchange ahead", 9, {}, 10},
    };
    for (const auto& c : cases) {
        Establish();
        // These are the gateway's frames 1 to 5, which each case's last-received figure is
        // measured against.
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(Send().first, S_OK);
        }
        owner_.Clear();
        const auto before = transport_->DataSent().size();
        // The 508 carries the exchange's last received number as eight digits.
        Exchange(508, Format("%08u", c.last));
        // The session stays unsynchronised until the queued resend task runs.
        EXPECT_FALSE(protocol_->Synchronised()) << c.name;
        owner_.RunTasks();
        const auto data = transport_->DataSent();
        ASSERT_EQ(data.size() - before, c.resent.size()) << c.name;
        for (std::size_t i = 0; i < c.resent.size(); ++i) {
            // A resent frame carries 'Y' at byte 4 and its original number in the eight digits
            // after it.
            EXPECT_EQ(data[before + i][4], 'Y') << c.name;
            EXPECT_EQ(data[before + i].substr(5, 8), Format("%08u", c.resent[i])) << c.name;
        }
        // LASTRECVD answers last, with the last data number received (none yet).
        EXPECT_EQ(transport_->ControlSent().back().substr(4), "406123400000000") << c.name;
        EXPECT_TRUE(protocol_->Synchronised()) << c.name;
        // In line or with three missing, numbering goes on at 6; when the exchange claims 9, it
        // jumps to 10.
        EXPECT_EQ(protocol_->NextOutgoingData(), c.next_after) << c.name;
        ASSERT_EQ(Send().first, S_OK) << c.name;
        EXPECT_EQ(transport_->DataSent().back().substr(5, 8), Format("%08u", c.next_after));
    }
}

// A number far beyond what was sent is not taken, but the 508 is answered all the same:
// the exchange sends no other to wait for.
TEST_F(ControlTest, LastReceivedFarBeyondWhatWasSentIsReportedAndStillAnswered) {
    Establish();
    ASSERT_EQ(Send().first, S_OK);
    const auto control_before = transport_->ControlSent().size();
    Exchange(508, "99999999");
    EXPECT_FALSE(protocol_->Synchronised());
    owner_.RunTasks();
    const auto control = transport_->ControlSent();
    // Exactly one control message follows: the 406 answer, still sent although 99999999 is not
    // taken.
    ASSERT_EQ(control.size(), control_before + 1);
    EXPECT_EQ(control.back().substr(4), "406123400000000");
    EXPECT_TRUE(protocol_->Synchronised());
    EXPECT_EQ(reporter_->Count("Last received 99999999 lies beyond what was sent and cannot be "
                               "honoured; the numbering goes on from 2"),
              1u)
        << reporter_->All();
    // The single frame sent was 1, so the next is 2.
    EXPECT_EQ(Send(), std::make_pair(S_OK, 2u));
}

TEST_F(ControlTest, RetransmitRequestResendsToTheEndOfTheCache) {
    Establish();
    for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(Send().first, S_OK);
    }
    const auto before = transport_->DataSent().size();
    // The request names frames 5 to 7, but the resend runs to the last cached frame, 11: seven
    // frames in all.
    Exchange(509, "0000000500000007");
    EXPECT_FALSE(protocol_->Synchronised());
    owner_.RunTasks();
    const auto data = transport_->DataSent();
    ASSERT_EQ(data.size() - before, 7u);
    EXPECT_EQ(data[before].substr(4, 9), "Y00000005");
    EXPECT_EQ(data.back().substr(4, 9), "Y00000011");
    // The 'Y' is written into the cached frame itself, not only into the copy sent.
    EXPECT_EQ(protocol_->CachedFrame(5)[4], u'Y'); // the cached frame is marked too
    EXPECT_TRUE(protocol_->Synchronised());
}

TEST_F(ControlTest, InvalidSequenceResendsFromBeforeTheExpectedFrame) {
    struct Case {
        const char* data;
        std::size_t resent;
    };
    const Case cases[] = {
        {"0000001000000008", 4}, // R 10, E 8: frames 7 to 10
        {"0000000800000008", 0}, // E >= R: nothing
        {"0000003000000020", 0}, // cache holds fewer than E entries
    };
    for (const auto& c : cases) {
        Establish();
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(Send().first, S_OK);
        }
        const auto before = transport_->DataSent().size();
        // The data field holds two eight-digit numbers, R then E; resending starts at E minus 1.
        Exchange(570, c.data);
        EXPECT_FALSE(protocol_->Synchronised());
        owner_.RunTasks();
        const auto data = transport_->DataSent();
        ASSERT_EQ(data.size() - before, c.resent) << c.data;
        if (c.resent > 0) {
            // With E at 8 the resend begins at frame 7.
            EXPECT_EQ(data[before].substr(4, 9), "Y00000007");
        }
    }
}

TEST_F(ControlTest, InvalidDataSendsThatFrameAgainUnchanged) {
    Establish();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Send().first, S_OK);
    }
    const auto second = transport_->DataSent()[1];
    Exchange(540, "00000002");
    // Unlike 508, 509 and 570, a 540 leaves the session synchronised.
    EXPECT_TRUE(protocol_->Synchronised());
    owner_.RunTasks();
    // The resent frame is byte for byte the original, with no 'Y' added.
    EXPECT_EQ(transport_->DataSent().back(), second);

    // A number that was never sent is refused at once, nothing queued or sent.
    const auto count = transport_->DataSent().size();
    Exchange(540, "00000090");
    // Nothing is queued for a frame number that was never sent.
    EXPECT_EQ(owner_.PendingTasks(), 0u);
    EXPECT_EQ(reporter_->Count("No frame 90 was sent; nothing resent"), 1u);
    EXPECT_EQ(transport_->DataSent().size(), count);
}

TEST_F(ControlTest, RangeErrorStopsTheServiceAfterTwoReports) {
    Establish();
    Exchange(541, "CONTROL RANGE");
    // A 541 stops the service once and leaves two reports naming its handler.
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(reporter_->Count("ProcessCTRL_RXMCTRANGERR"), 2u);
}

TEST_F(ControlTest, ForeignConnectionOrFirmIsReportedAndStillProcessed) {
    Establish();
    // Both the connection id 1 and firm 999 differ from the established session's values.
    transport_->Sink()->NetControlReply(
        1, mvr::WidenFromLine(ExchangeControl(NextExchangeControl(), 500, 999)).Get());
    EXPECT_EQ(reporter_->Count("Illegal receiving cid: 1"), 1u);
    EXPECT_EQ(reporter_->Count("Unknown FirmID in Control message received: 999"), 1u);
    // Each of them is reported, yet the 500 is still acted on and clears the first link.
    EXPECT_FALSE(protocol_->FirstLink());
}

TEST_F(ControlTest, ReceivedControlMessagesAreStoredWhenConfigured) {
    SetDword(Section(u"CTCI").get(), u"StoreControlMessages", 1);
    Establish();
    Exchange(501);
    const auto stored = owner_.Control();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].store);
    // Exchange has already advanced exchange_control_, so the stored text is the one built with
    // the number just used.
    EXPECT_EQ(stored[0].text, ExchangeControl(exchange_control_ - 1, 501, kFirm));
}

} // namespace
} // namespace session_test
