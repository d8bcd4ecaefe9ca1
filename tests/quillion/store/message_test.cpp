/*
 * Checks Message, the stored record: its defaults, its type taken from the text's first two
 * characters, and texts given narrow, as UTF-16 or as null. The payload holds two one-byte ids, a
 * four-byte reference, a four-byte text length with the text, two eight-byte times and, only when
 * set, one origin byte. Short buffers get only the fields that fit whole, and short payloads fill
 * only the fields they hold. The kind sets and where OriginMark looks are pinned too.
 */
#include "quillion/store/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mvr4::server::version_2_0::Message;
namespace server = mvr4::server;

namespace {

// The payload of this record is spelled out byte by byte in the round-trip test.
Message TenByteRecord() {
    return Message('A', 1, "MB01234567", 42, 1111, 2222);
}

TEST(StoredMessage, DefaultRecordBelongsToNoConnection) {
    const Message m;
    EXPECT_EQ(m.UserId(), ' ');
    EXPECT_EQ(m.ConnectionId(), 5);
    EXPECT_EQ(m.Type(), 0);
    EXPECT_TRUE(m.Text().empty());
    EXPECT_EQ(m.Reference(), 0u);
    EXPECT_EQ(m.CreationTime(), 0u);
    EXPECT_EQ(m.TransmissionTime(), 0u);
}

TEST(StoredMessage, TypeIsDerivedFromTheText) {
    struct Case {
        std::string text;
        int type;
    };
    // The type comes from the first two characters. Unknown codes, texts under two characters and
    // a NUL as the second character all give 0.
    const Case cases[] = {{"TB rest", 8}, {"A", 0}, {"", 0}, {std::string("T\0B", 3), 0},
                          {"RO0001", 42}, {"ZZ", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Message('A', 0, c.text, 0, 0, 0).Type(), c.type) << c.text;
    }
}

// The text as exchanged: a NUL inside it is kept and stored, narrow or wide.
TEST(StoredMessage, ANulInsideTheTextIsKept) {
    const std::string narrow("CA0001XETR\0MARKET OPEN", 22);
    const Message m('?', 0, narrow, 3, 1, 2);
    EXPECT_EQ(m.Text(), narrow);
    EXPECT_EQ(m.Type(), EXCHANGE_KIND_CA);
    const std::u16string wide(u"CA0001XETR\0MARKET OPEN", 22);
    EXPECT_EQ(Message('?', 0, std::u16string_view(wide), 3, 1, 2).Text(), narrow);

    std::vector<std::uint8_t> payload(static_cast<std::size_t>(m.PayloadLength()));
    ASSERT_EQ(m.WritePayload(payload), payload.size());
    Message back;
    back.ReadPayload(payload);
    EXPECT_EQ(back, m);
}

TEST(StoredMessage, Utf16TextKeepsEachLowByte) {
    // Each UTF-16 unit keeps only its low byte, so U+0141 is stored as 0x41, 'A'.
    const Message m('B', 2, std::u16string_view(u"MB\x00E9\x0141z"), 7, 1, 2);
    EXPECT_EQ(m.Type(), 1);
    EXPECT_EQ(m.Text(), std::string("MB\xE9\x41z"));
    // U+0154 narrows to 0x54, 'T', so the text reads as "TB" and takes type 8.
    EXPECT_EQ(Message('B', 2,
                      std::u16string_view(u"\x154"
                                          u"B"),
                      0, 0, 0)
                  .Type(),
              8);
}

TEST(StoredMessage, NullTextIsTheEmptyText) {
    // A null BSTR is how a component passes an empty text.
    const Message wide('A', 1, static_cast<const char16_t*>(nullptr), 3, 4, 5);
    const Message narrow('A', 1, static_cast<const char*>(nullptr), 3, 4, 5);
    for (const Message* m : {&wide, &narrow}) {
        EXPECT_TRUE(m->Text().empty());
        EXPECT_EQ(m->Type(), 0);
        EXPECT_EQ(m->Reference(), 3u);
        // 26 bytes is the payload with empty text: 2 ids + 4 reference + 4 zero length + 8 + 8
        // times.
        EXPECT_EQ(m->PayloadLength(), 26u);
    }
    const char16_t* bstr = u"TR reject";
    EXPECT_EQ(Message('A', 1, bstr, 0, 0, 0).Type(), EXCHANGE_KIND_TR);
}

TEST(StoredMessage, PayloadRoundTripsByteForByte) {
    const Message m = TenByteRecord();
    EXPECT_EQ(m.PayloadLength(), 36u);
    std::vector<std::uint8_t> buffer(36);
    ASSERT_EQ(m.WritePayload(buffer), 36u);
    // Little-endian throughout: 42 and length 10 in four bytes each, then 1111 (0x0457) and 2222
    // (0x08AE) in eight each, so 2 + 4 + 4 + 10 + 8 + 8 = 36.
    const std::vector<std::uint8_t> expected = {
        'A', 1,   42,   0,    0, 0, 10, 0, 0, 0, 'M',  'B',  '0', '1', '2', '3', '4', '5',
        '6', '7', 0x57, 0x04, 0, 0, 0,  0, 0, 0, 0xAE, 0x08, 0,   0,   0,   0,   0,   0};
    EXPECT_EQ(buffer, expected);
    Message back;
    back.ReadPayload(buffer);
    EXPECT_EQ(back, m);
}

// How a record was kept travels as one byte after the times; a payload without it (every
// record written before) reads as before, origin unknown, and a reader that knows nothing
// of the byte reads everything else alike.
TEST(StoredMessage, TheOriginFollowsTheTimesWhenKnown) {
    using mvr4::server::version_2_0::RecordOrigin;
    for (const auto origin : {RecordOrigin::data_sent, RecordOrigin::data_received,
                              RecordOrigin::control_sent, RecordOrigin::control_received}) {
        Message m = TenByteRecord();
        m.SetOrigin(origin);
        EXPECT_EQ(m.PayloadLength(), 37u);
        std::vector<std::uint8_t> buffer(37);
        ASSERT_EQ(m.WritePayload(buffer), 37u);
        EXPECT_EQ(buffer[36], static_cast<std::uint8_t>(origin));
        Message back;
        back.ReadPayload(buffer);
        EXPECT_EQ(back, m);
        // Read without its last byte, it is the record as it was before origins.
        Message old;
        old.ReadPayload(std::span(buffer).first(36));
        EXPECT_EQ(old, TenByteRecord());
    }
    // With no origin set, WritePayload fills only the first 36 bytes. Bytes 36 and 37 are then set
    // by hand.
    std::vector<std::uint8_t> buffer(38);
    TenByteRecord().WritePayload(buffer);
    // A zero or an unrecognised byte after the times reads as origin unknown, and the other fields
    // read as usual.
    for (const std::uint8_t unknown : {std::uint8_t{0}, std::uint8_t{'x'}}) {
        buffer[36] = unknown;
        Message m;
        m.ReadPayload(buffer);
        EXPECT_EQ(m.Origin(), RecordOrigin::unknown);
        EXPECT_EQ(m.Text(), "MB01234567");
    }
    buffer[36] = 'R';
    buffer[37] = 'S'; // whatever follows the origin is not read
    Message m;
    m.ReadPayload(buffer);
    EXPECT_EQ(m.Origin(), RecordOrigin::data_received);
}

TEST(StoredMessage, ShortCapacityWritesOnlyWholeFields) {
    const Message m = TenByteRecord();
    struct Case {
        std::size_t capacity;
        std::size_t written;
    };
    // ids (2), reference (4), text with length (14), two times (8 each); a field that does
    // not fit is skipped and the later ones follow directly.
    for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{5, 2}, Case{6, 6}, Case{19, 14},
                          Case{20, 20}, Case{27, 20}, Case{28, 28}, Case{35, 28}, Case{40, 36}}) {
        // For capacity 19, ids and reference take 6. The text would make 20, so it is skipped, and
        // the creation time ends at 14. The transmission time would need 22, so 14 bytes are
        // written.
        std::vector<std::uint8_t> buffer(c.capacity);
        EXPECT_EQ(m.WritePayload(buffer), c.written) << c.capacity;
    }
    // Without room for the text, the creation time follows the reference.
    std::vector<std::uint8_t> buffer(14);
    ASSERT_EQ(m.WritePayload(buffer), 14u);
    // Byte 6, right after the ids and reference, is 0x57, the low byte of creation time 1111.
    EXPECT_EQ(buffer[6], 0x57);
}

TEST(StoredMessage, ShortPayloadsFillWhatTheyHold) {
    Message m = TenByteRecord();
    const std::uint8_t one[] = {'Z'};
    // One byte fills only the user id. The later fields keep their values, except the text, which
    // is cleared.
    m.ReadPayload(one);
    EXPECT_EQ(m.UserId(), 'Z');
    EXPECT_EQ(m.ConnectionId(), 1); // kept
    EXPECT_TRUE(m.Text().empty());  // the text never keeps its old value
    EXPECT_EQ(m.Type(), 0);
    EXPECT_EQ(m.CreationTime(), 1111u);

    // A text length beyond the bytes that follow: empty text, times unchanged.
    Message n = TenByteRecord();
    // Text length 200 is followed by only 30 bytes, so reading stops at the text, after the
    // reference.
    std::vector<std::uint8_t> claim = {'C', 2, 9, 0, 0, 0, 200, 0, 0, 0};
    claim.resize(40, 0xFF);
    n.ReadPayload(claim);
    EXPECT_EQ(n.UserId(), 'C');
    EXPECT_EQ(n.Reference(), 9u);
    EXPECT_TRUE(n.Text().empty());
    EXPECT_EQ(n.CreationTime(), 1111u);
    EXPECT_EQ(n.TransmissionTime(), 2222u);

    // Room for the creation time but not the transmission time.
    Message p = TenByteRecord();
    std::vector<std::uint8_t> full(36);
    Message('D', 0, "TC", 3, 77, 88).WritePayload(full);
    // 27 bytes: "TC" and the creation time fit, but only 7 of the transmission time's 8, so that
    // time stays 2222.
    p.ReadPayload(std::span(full).first(2 + 4 + 4 + 2 + 8 + 7));
    EXPECT_EQ(p.Text(), "TC");
    EXPECT_EQ(p.Type(), 9);
    EXPECT_EQ(p.CreationTime(), 77u);
    EXPECT_EQ(p.TransmissionTime(), 2222u);
}

TEST(StoredMessage, KindSetsHoldExactlyTheirKinds) {
    const std::vector<int> request = {1, 2, 3, 4, 6, 7, 24, 28, 29, 31};
    const std::vector<int> reply = {8,  9,  10, 11, 12, 13, 14, 16, 17, 18, 19, 20,
                                    21, 25, 26, 27, 30, 32, 33, 34, 35, 36, 37};
    const std::vector<int> broadcast = {17, 18, 19, 20, 21, 27};
    const auto in = [](const std::vector<int>& set, int k) {
        return std::find(set.begin(), set.end(), k) != set.end();
    };
    // Every kind from -2 to 299 is checked against each set, so a kind outside the lists belongs
    // to none.
    for (int k = -2; k < 300; ++k) {
        EXPECT_EQ(server::IsRequestKind(k), in(request, k)) << k;
        EXPECT_EQ(server::IsReplyKind(k), in(reply, k)) << k;
        EXPECT_EQ(server::IsBroadcastKind(k), in(broadcast, k)) << k;
        EXPECT_EQ(server::IsUserKind(k), k == 39 || k == 40) << k;
        EXPECT_EQ(server::IsStoredControlKind(k), k == 41 || k == 42) << k;
    }
}

TEST(StoredMessage, OriginMarkStandsWhereTheReplyKindPutsIt) {
    // Builds `length` dots, puts the code in front, and sets 'C' at `index` when the text reaches
    // it.
    const auto text = [](const char16_t* code, std::size_t index, std::size_t length) {
        std::u16string t(length, u'.');
        t[0] = code[0];
        t[1] = code[1];
        if (index < length) {
            t[index] = u'C';
        }
        return t;
    };
    struct Case {
        const char16_t* code;
        std::size_t index;
    };
    // Each code's mark is read at its own index. A text that ends just before that index gives a
    // blank.
    for (const auto& c : {Case{u"TB", 222}, Case{u"TC", 137}, Case{u"TD", 215}, Case{u"TX", 28},
                          Case{u"TA", 154}}) {
        EXPECT_EQ(server::OriginMark(text(c.code, c.index, c.index + 1)), u'C');
        EXPECT_EQ(server::OriginMark(text(c.code, c.index, c.index)), u' '); // too short
    }
    // "TR" alone gives 'C', though no 'C' is in its text. "TF" gives a blank despite a 'C' at 50.
    EXPECT_EQ(server::OriginMark(u"TR"), u'C');
    EXPECT_EQ(server::OriginMark(text(u"TF", 50, 400)), u' ');
    EXPECT_EQ(server::OriginMark(static_cast<const char16_t*>(nullptr)), u' ');
    EXPECT_EQ(server::OriginMark(std::string_view("TR")), 'C');
}

} // namespace
