// The data reader on its own: which headers it takes, and that frames come out whole and in
// order, whatever the sizes the socket hands it.
#include "transports/tcp/data_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mvr4::server::rare {
namespace {

// Each header is four bytes, the last three decimal digits, and the body is one byte longer than
// the digits say: "000" gives 1, "042" gives 43 and "700" gives 701, the largest taken. "701",
// characters just outside '0' to '9' such as '/' and ':', a sign, a space, or a header one byte
// short all give nullopt.
TEST(DataReaderTest, BodySizeOfHeaders) {
    struct Case {
        const char* header;
        std::optional<std::size_t> body;
    };
    for (const Case c : {Case{"\x01"
                              "000",
                              1},
                         Case{"\x01"
                              "700",
                              701},
                         Case{"\x01"
                              "042",
                              43},
                         Case{"\x01"
                              "701",
                              std::nullopt},
                         Case{"\x01"
                              "00/",
                              std::nullopt},
                         Case{"\x01"
                              "0:0",
                              std::nullopt},
                         Case{"\x01"
                              "-01",
                              std::nullopt},
                         Case{"\x01"
                              " 99",
                              std::nullopt},
                         Case{"\x01"
                              "00",
                              std::nullopt}}) {
        // On failure the message shows the header from its second byte on, leaving out the
        // unprintable first one.
        EXPECT_EQ(DataReader::BodySize(c.header), c.body) << c.header + 1;
    }
}

// Feeds `stream` in pieces of at most `chunk` bytes, never more than Want() asks for.
std::vector<std::string> Feed(DataReader& reader, std::string_view stream, std::size_t chunk,
                              bool* failed = nullptr) {
    std::vector<std::string> frames;
    while (!stream.empty()) {
        const auto want = reader.Want();
        if (want.empty())
            break;
        // The piece is capped by the chunk size, the room the reader offers and what is left of
        // the stream, so headers and bodies can be split over several reads.
        const std::size_t n = std::min({chunk, want.size(), stream.size()});
        std::copy_n(stream.data(), n, want.data());
        stream.remove_prefix(n);
        auto status = reader.Received(n);
        // Frame is read before Next, which moves on to any following frame already in the room;
        // the loop ends on need_more or bad_header.
        for (; status == DataReader::Status::frame; status = reader.Next())
            frames.emplace_back(reader.Frame());
        // Stops at once on a bad header rather than going round again to find Want empty.
        if (status == DataReader::Status::bad_header)
            break;
    }
    if (failed)
        *failed = reader.Failed();
    return frames;
}

// a announces 004, a 5-byte body " 0001", 9 bytes in all; b has the shortest body (1 byte) and c
// the longest (701). Piece sizes from 1 to 4096 split headers and bodies at every kind of
// boundary, and the last a shows the reader goes on normally after the longest frame.
TEST(DataReaderTest, FramesComeOutWholeForAnyPieceSize) {
    const std::string a = "\x01"
                          "004 0001";
    const std::string b = "\x01"
                          "000Z";
    const std::string c = "\x01"
                          "700" +
                          std::string(701, 'q');
    for (const std::size_t chunk : {1u, 2u, 3u, 5u, 64u, 4096u}) {
        DataReader reader;
        EXPECT_EQ(Feed(reader, a + b + c + a, chunk), (std::vector{a, b, c, a})) << chunk;
    }
}

// The good frame comes out, then header 701 is refused; the 800 bytes after it are never read as a
// frame.
TEST(DataReaderTest, BadHeaderStopsReadingForGood) {
    DataReader reader;
    bool failed = false;
    const auto frames = Feed(reader,
                             "\x01"
                             "000Z"
                             "\x01"
                             "701" +
                                 std::string(800, 'x'),
                             4096, &failed);
    EXPECT_EQ(frames, (std::vector<std::string>{"\x01"
                                                "000Z"}));
    EXPECT_TRUE(failed);
    // A failed reader stays failed: it offers no room, and any later report still answers
    // bad_header.
    EXPECT_TRUE(reader.Want().empty());
    EXPECT_EQ(reader.Received(1), DataReader::Status::bad_header);
}

// The room holds at least a header and the longest body. A report larger than the room is not
// taken as data: the reader still needs more and offers the same room again.
TEST(DataReaderTest, ReportsOfMoreThanWantedAreIgnored) {
    DataReader reader;
    const std::size_t room = reader.Want().size();
    EXPECT_GE(room, kDataHeaderSize + kMaxDataBody);
    EXPECT_EQ(reader.Received(room + 1), DataReader::Status::need_more);
    EXPECT_EQ(reader.Want().size(), room);
}

// One read of several frames and the start of another: each frame comes out of it, and the
// rest waits for the bytes that finish it, however often the room is reused.
TEST(DataReaderTest, OneReadOfSeveralFramesGivesEachInTurn) {
    // Each a + c pair is 9 + 704 = 713 bytes, 14260 in all, so each 4096-byte read holds several
    // frames and ends inside one.
    const std::string a = "\x01"
                          "004 0001";
    const std::string c = "\x01"
                          "700" +
                          std::string(701, 'q');
    std::string stream;
    for (int i = 0; i < 20; ++i)
        stream += a + c;
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back(a);
        expected.push_back(c);
    }
    DataReader reader;
    EXPECT_EQ(Feed(reader, stream, 4096), expected);
    EXPECT_FALSE(reader.Failed());
    // Once the whole stream is taken, nothing is left over to form another frame.
    EXPECT_EQ(reader.Next(), DataReader::Status::need_more);
}

} // namespace
} // namespace mvr4::server::rare
