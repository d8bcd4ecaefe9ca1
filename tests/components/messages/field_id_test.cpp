// The field-id list: the numbers that other programs see on the wire, that every
// number lies in a range a field id may take, that no FIX tag in use lost its line,
// and which name a number prints as.
#include "interfaces/field_id.h"
#include "interfaces/field_id_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// FIX tags that the codecs and traders write by name: a line moved to another number
// would put the wrong tag on the wire without any other test noticing.
struct WireNumber {
    FieldID id;
    LONG number;
};

constexpr WireNumber kWireNumbers[] = {
    {BeginString, 8}, {BodyLength, 9},     {CheckSum, 10},      {msgType, 35},
    {MsgSeqNum, 34},  {SenderCompID, 49},  {TargetCompID, 56},  {SecureDataLen, 90},
    {SecureData, 91}, {RawDataLength, 95}, {RawData, 96},       {Username, 553},
    {Password, 554},  {NewPassword, 925},  {EndOfFields, 6002}, {MaxFieldValue, 30001},
};

TEST(FieldIdList, WireTagsHaveTheirFixNumbers) {
    for (const auto& [id, number] : kWireNumbers)
        EXPECT_EQ(static_cast<LONG>(id), number) << mvr::FieldIdName(id);
}

bool InFieldRange(LONG n) {
    constexpr LONG kLaterFixTags[] = {1166, 1194, 1724, 1839, 2376, 2593,
                                      2594, 2595, 2668, 2669, 2670};
    if (n >= 0 && n <= 956)
        return true;
    for (LONG tag : kLaterFixTags)
        if (n == tag)
            return true;
    return (n >= 5000 && n <= 6700) || (n >= 10000 && n <= 10080) || n == 30000 || n == 30001;
}

// FIX 4.4 tags that have no field of their own in this system.
bool IsOmittedFixTag(LONG tag) {
    return tag == 101 || (tag >= 220 && tag <= 222) || (tag >= 224 && tag <= 230) ||
           (tag >= 232 && tag <= 261) || tag == 449 || tag == 450 || tag == 653 || tag == 809 ||
           tag == 831;
}

TEST(FieldIdList, NoNumberOutsideTheFieldRanges) {
    for (const auto& entry : mvr::kFieldIdNames)
        EXPECT_TRUE(InFieldRange(entry.id)) << entry.name << " = " << LONG(entry.id);
}

TEST(FieldIdList, EveryUsedFixTagHasAName) {
    for (LONG tag = 1; tag <= 956; ++tag)
        EXPECT_EQ(mvr::FieldIdName(FieldID(tag)).empty(), IsOmittedFixTag(tag)) << tag;
}

TEST(FieldIdList, PlaceholdersStandAtTheirOffsets) {
    for (LONG k = 0; k <= 200; ++k) {
        const std::string name = "Unknown_Field_" + std::to_string(k);
        const auto id = mvr::FieldIdFromName(name);
        ASSERT_TRUE(id.has_value()) << name;
        const LONG expected = k == 155 ? 5656 : k == 160 ? 5650 : 5500 + k;
        EXPECT_EQ(static_cast<LONG>(*id), expected) << name;
    }
}

TEST(FieldIdList, PrintedNamePrefersAFieldNameOverAPlaceholder) {
    static_assert(mvr::FieldIdName(IDSource) == "SecurityIDSource");
    static_assert(mvr::FieldIdName(MaxFixFieldId) == "ListStatusEncodedText");
    static_assert(mvr::FieldIdName(ZarixOrigSource) == "ZarixTradeStatus");
    static_assert(mvr::FieldIdName(Unknown_Field_2) == "MarketId");
    static_assert(mvr::FieldIdName(Unknown_Field_0) == "Unknown_Field_Base");
    static_assert(mvr::FieldIdName(Unknown_Field_122) == "DBStartOfSegment");
    EXPECT_EQ(mvr::FieldIdName(FieldID(101)), "");
    EXPECT_EQ(mvr::FieldIdName(FieldID(29999)), "");
    EXPECT_EQ(mvr::FieldIdFromName("IDSource"), IDSource);
    EXPECT_FALSE(mvr::FieldIdFromName("senderCompID").has_value());
    EXPECT_FALSE(mvr::FieldIdFromName("").has_value());
}

} // namespace
