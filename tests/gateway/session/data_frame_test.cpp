// Data frames: composing on each connection, reading received frames and refusing bad
// ones, stamping orders, and the resend cache's bounds.
#include "gateway/session/data_frame.h"
#include "gateway/session/resend_cache.h"
#include "platform/text/convert.h"

#include <gtest/gtest.h>

namespace {

using namespace mvr4::server;
using mvr::text::Narrow;
using mvr::text::Widen;

struct ComposeCase {
    std::uint8_t cid;
    std::size_t payload_length;
    const char* length_field;
};

TEST(DataFrameTest, LengthFieldPerConnection) {
    const ComposeCase cases[] = {
        {0, 100, "113"}, {1, 100, "113"}, {2, 100, "03H"},
        {0, 986, "999"}, {2, 0, "00D"},   {2, 32754, "VVV"},
    };
    for (const auto& c : cases) {
        const std::u16string payload(c.payload_length, u'x');
        const auto frame = frame::Compose(c.cid, payload, 7, frame::kFirstSend, 1234);
        ASSERT_TRUE(frame) << int{c.cid} << " " << c.payload_length;
        EXPECT_EQ(Narrow(frame->substr(1, 3)), c.length_field);
        EXPECT_EQ(frame->size(), c.payload_length + 18);
    }
}

TEST(DataFrameTest, ComposedFrameBytes) {
    const auto frame = frame::Compose(0, u"MBxyz", 42, frame::kResent, 77);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Narrow(*frame), std::string("\x01") + "018Y000000420077MBxyz\x03");
}

TEST(DataFrameTest, FramesThatDoNotFitAreNotComposed) {
    EXPECT_FALSE(frame::Compose(0, std::u16string(987, u'x'), 1, u' ', 1));
    EXPECT_FALSE(frame::Compose(1, std::u16string(987, u'x'), 1, u' ', 1));
    EXPECT_FALSE(frame::Compose(2, std::u16string(32755, u'x'), 1, u' ', 1));
    EXPECT_FALSE(frame::Compose(0, u"MB", 100'000'000, u' ', 1));
    EXPECT_FALSE(frame::LengthTo32Base(32768));
    EXPECT_TRUE(frame::LengthTo32Base(32767));
}

struct ParseCase {
    const char* name;
    std::uint8_t cid;
    std::string frame;
    frame::Fault fault;
};

TEST(DataFrameTest, ReceivedFramesAreCheckedBeforeAnythingIsRead) {
    const std::string good = std::string("\x01") + "018 000000050077TBabc\x03";
    const ParseCase cases[] = {
        {"well formed", 0, good, frame::Fault::none},
        {"base 32 on connection 2", 2, std::string("\x01") + "00I 000000050077TBabc\x03",
         frame::Fault::none},
        {"empty", 0, "", frame::Fault::too_short},
        {"fixed part only", 0, good.substr(0, 17), frame::Fault::too_short},
        {"length not digits", 0, std::string("\x01") + "0x8 000000050077TBabc\x03",
         frame::Fault::bad_length_field},
        {"decimal length on connection 2", 2, std::string("\x01") + "0a8 000000050077TBabc\x03",
         frame::Fault::bad_length_field},
        {"length below 13", 0, std::string("\x01") + "012 000000050077TBabc\x03",
         frame::Fault::length_too_small},
        {"length beyond the frame", 0, std::string("\x01") + "999 000000050077TBabc\x03",
         frame::Fault::length_mismatch},
        {"length short of the frame", 0, std::string("\x01") + "017 000000050077TBabc\x03",
         frame::Fault::length_mismatch},
        {"sequence not digits", 0, std::string("\x01") + "018 0000x0050077TBabc\x03",
         frame::Fault::bad_sequence},
    };
    for (const auto& c : cases) {
        const std::u16string wide = Widen(c.frame);
        frame::Received received{};
        EXPECT_EQ(frame::Parse(c.cid, wide, received), c.fault) << c.name;
        if (c.fault == frame::Fault::none) {
            EXPECT_EQ(received.sequence, 5u) << c.name;
            EXPECT_EQ(Narrow(received.payload), "TBabc") << c.name;
        }
    }
}

TEST(DataFrameTest, StampWritesTheOrderFields) {
    struct StampCase {
        const char* before;
        std::uint32_t sequence;
        const char* after;
    };
    const StampCase cases[] = {
        {"MBC0xxyyyyyyyyyy......zz", 42, "MBC13Ayyyyyyyyyy000042zz"},
        {"MBC2xxyyyyyyyyyy......zz", 1234567, "MBC23Ayyyyyyyyyy123456zz"},
    };
    for (const auto& c : cases) {
        std::u16string text = Widen(c.before);
        frame::StampOrder(text, u'3', 'A', c.sequence);
        EXPECT_EQ(Narrow(text), c.after);
    }
}

// A frame of `n` characters whose flag sits at position 4, as a sent frame's does.
std::u16string FrameText(std::size_t n, char16_t fill = u'f') {
    std::u16string frame(n, fill);
    frame[frame::kFlagPosition] = frame::kFirstSend;
    return frame;
}

TEST(ResendCacheTest, EntriesSitAtTheirNumbers) {
    ResendCache cache;
    cache.Reset(1);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_TRUE(cache.Put(4, u"four", 400));
    EXPECT_TRUE(cache.Put(2, u"two", 200));
    EXPECT_EQ(cache.Size(), 5u);
    EXPECT_EQ(cache.Find(4)->frame, u"four");
    EXPECT_EQ(cache.Find(2)->record, 200u);
    EXPECT_FALSE(cache.Find(3));
    EXPECT_FALSE(cache.Find(0));
    EXPECT_TRUE(cache.Put(2, u"again", 201)); // the later one stands
    EXPECT_EQ(cache.Find(2)->frame, u"again");
    EXPECT_FALSE(cache.Put(frame::kHighestSequence + 1, u"nine digits", 1));

    const auto runs = cache.EmptyRuns(1, 7, 10);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].first, 1u);
    EXPECT_EQ(runs[0].last, 1u);
    EXPECT_EQ(runs[1].first, 3u);
    EXPECT_EQ(runs[1].last, 3u);
    EXPECT_EQ(runs[2].first, 5u);
    EXPECT_EQ(runs[2].last, 6u);
    EXPECT_EQ(cache.NextFrame(3), 4u);
    EXPECT_EQ(cache.NextFrame(5), 5u); // none: the size
}

// A number the exchange names moves the numbering only within reach of what was sent; an
// empty cache (a day started afresh) takes any.
TEST(ResendCacheTest, NamedNumbersAreTakenWithinReach) {
    ResendCache cache;
    cache.Reset(1);
    EXPECT_TRUE(cache.GrowTo(50'000'000));
    EXPECT_EQ(cache.Size(), 50'000'000u);
    EXPECT_TRUE(cache.Put(50'000'000, FrameText(30), 0));
    EXPECT_EQ(cache.Size(), 50'000'001u);
    EXPECT_FALSE(cache.GrowTo(50'000'001 + ResendCache::kMaxJump + 1));
    EXPECT_TRUE(cache.GrowTo(50'000'001 + ResendCache::kMaxJump));
    EXPECT_FALSE(cache.GrowTo(frame::kHighestSequence + 2));
    EXPECT_EQ(cache.Size(), 50'000'001u + ResendCache::kMaxJump);
}

// Memory holds the newest frames up to the bound; of older ones only where their record
// lies is kept, and a frame whose record never reached the log is gone.
TEST(ResendCacheTest, TheNewestFramesStayInMemoryWithinTheBound) {
    ResendCache cache(ResendCache::CostOfFrame(40) * 3);
    cache.Reset(1);
    for (std::uint32_t n = 1; n <= 10; ++n) {
        ASSERT_TRUE(cache.Put(n, FrameText(40, static_cast<char16_t>(u'a' + n)),
                              n == 2 ? ResendCache::kNoRecord : n * 100));
        EXPECT_LE(cache.MemoryInUse(), cache.MemoryBound());
    }
    EXPECT_EQ(cache.FramesInMemory(), 3u);
    EXPECT_EQ(cache.Size(), 11u);
    for (std::uint32_t n = 8; n <= 10; ++n) {
        EXPECT_EQ(cache.Find(n)->frame, FrameText(40, static_cast<char16_t>(u'a' + n)));
    }
    const auto old = cache.Find(3);
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->frame.empty());
    EXPECT_EQ(old->record, 300u);
    EXPECT_FALSE(cache.Find(2)); // nowhere to read it back from
    EXPECT_EQ(cache.NextFrame(2), 3u);
    const auto runs = cache.EmptyRuns(1, 11, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, 2u);

    // A resend marks what memory holds and hands over where the rest lies.
    EXPECT_EQ(cache.MarkResent(9)->frame[frame::kFlagPosition], frame::kResent);
    EXPECT_EQ(cache.Find(9)->frame[frame::kFlagPosition], frame::kResent);
    EXPECT_EQ(cache.MarkResent(4)->record, 400u);

    // Sorted input from the replay: older numbers with no frame go straight to the records.
    ResendCache replayed(ResendCache::CostOfFrame(40) * 3);
    replayed.Reset(1);
    for (std::uint32_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(replayed.Put(n, n > 3 ? FrameText(40) : std::u16string(), n * 10));
    }
    EXPECT_EQ(replayed.FramesInMemory(), 2u);
    EXPECT_EQ(replayed.Find(1)->record, 10u);
}

// Our own numbers are never refused for the cache's sake: a day of more than a million
// frames is taken whole.
TEST(ResendCacheTest, ADayOfMoreThanAMillionFramesIsTaken) {
    ResendCache cache(ResendCache::CostOfFrame(30) * 16);
    cache.Reset(1);
    constexpr std::uint32_t kFrames = 1'000'001;
    for (std::uint32_t n = 1; n <= kFrames; ++n) {
        ASSERT_TRUE(cache.Put(n, FrameText(30), n)) << n;
    }
    EXPECT_EQ(cache.Size(), kFrames + 1);
    EXPECT_EQ(cache.FramesInMemory(), 16u);
    EXPECT_EQ(cache.Find(1)->record, 1u);
    EXPECT_EQ(cache.Find(kFrames)->frame, FrameText(30));
}

} // namespace
