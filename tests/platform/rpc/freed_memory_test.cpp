// A message whose large segments are mappings of their own: what it carries reads back
// whole, and once it goes those segments are no longer mapped.
#include "platform/rpc/freed_memory.h"
#include "platform/rpc/remote.capnp.h"

#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace mvr::rpc::detail {
namespace {

// Whether any page of [at, at + bytes) is mapped: mincore refuses a range with a hole.
bool Mapped(const void* at, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(at) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(at) + bytes;
    std::vector<unsigned char> pages(1);
    for (auto p = begin; p < end; p += page)
        if (mincore(reinterpret_cast<void*>(p), page, pages.data()) == 0 || errno != ENOMEM)
            return true;
    return false;
}

TEST(MappedMessageTest, ALargeMessageReadsBackWholeAndItsLargeSegmentsGoWithIt) {
    constexpr unsigned kTexts = 20000; // of 300 units: about 12 MiB
    constexpr unsigned kUnits = 300;
    constexpr std::size_t kLarge = std::size_t{4} << 20;
    const auto unit = [](unsigned text, unsigned i) {
        return static_cast<std::uint16_t>((text * 31 + i) & 0xFFFF);
    };
    std::vector<kj::ArrayPtr<const capnp::word>> large;
    kj::Array<capnp::word> flat;
    {
        // No size hint: the message starts small and grows to what it carries.
        auto message = std::make_unique<MappedMessageBuilder>(0);
        auto texts = message->initRoot<wire::SafeArray>().initBstr(kTexts);
        for (unsigned t = 0; t < kTexts; ++t) {
            auto units = texts[t].initUnits(kUnits);
            for (unsigned i = 0; i < kUnits; ++i)
                units.set(i, unit(t, i));
        }
        for (const auto segment : message->getSegmentsForOutput())
            if (segment.size() * sizeof(capnp::word) >= kLarge)
                large.push_back(segment);
        flat = capnp::messageToFlatArray(*message);
        message.reset();
        ASSERT_FALSE(large.empty());
        for (const auto segment : large)
            EXPECT_FALSE(Mapped(segment.begin(), segment.size() * sizeof(capnp::word)));
    }
    capnp::ReaderOptions options;
    options.traversalLimitInWords = flat.size();
    capnp::FlatArrayMessageReader reader(flat, options);
    const auto texts = reader.getRoot<wire::SafeArray>().getBstr();
    ASSERT_EQ(texts.size(), kTexts);
    for (unsigned t = 0; t < kTexts; ++t) {
        const auto units = texts[t].getUnits();
        ASSERT_EQ(units.size(), kUnits) << t;
        for (unsigned i = 0; i < kUnits; ++i)
            ASSERT_EQ(units[i], unit(t, i)) << t << " " << i;
    }
}

} // namespace
} // namespace mvr::rpc::detail
