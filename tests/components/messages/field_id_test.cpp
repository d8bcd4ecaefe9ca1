// The field-id enumeration: numbers of sample names and of every alias, the size of
// the name table, and that every number lies in a range a field id may take.
#include "interfaces/field_id.h"
#include "interfaces/field_id_names.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace {

struct NameNumber {
    FieldID id;
    LONG number;
    const char* name;
};

void PrintTo(const NameNumber& n, std::ostream* os) {
    *os << n.name << " = " << n.number;
}

constexpr NameNumber kSample[] = {
    {IvalidFieldValue, 0, "IvalidFieldValue"},
    {Account, 1, "Account"},
    {SecurityIDSource, 22, "SecurityIDSource"},
    {msgType, 35, "msgType"},
    {SenderCompID, 49, "SenderCompID"},
    {TargetCompID, 56, "TargetCompID"},
    {ExDestination, 100, "ExDestination"},
    {CxlRejReason, 102, "CxlRejReason"},
    {CouponRate, 223, "CouponRate"},
    {ContractMultiplier, 231, "ContractMultiplier"},
    {MDReqID, 262, "MDReqID"},
    {PartyID, 448, "PartyID"},
    {NetChgPrevDay, 451, "NetChgPrevDay"},
    {LegRefID, 654, "LegRefID"},
    {UnderlyingPx, 810, "UnderlyingPx"},
    {TotNumAssignmentReports, 832, "TotNumAssignmentReports"},
    {LegInterestAccrualDate, 956, "LegInterestAccrualDate"},
    {QuoteMsgID, 1166, "QuoteMsgID"},
    {ExerciseStyle, 1194, "ExerciseStyle"},
    {OrderOrigination, 1724, "OrderOrigination"},
    {TradePriceCondition, 1839, "TradePriceCondition"},
    {PartyRoleQualifier, 2376, "PartyRoleQualifier"},
    {OrderAttributeValue, 2595, "OrderAttributeValue"},
    {TrdRegPublicationReason, 2670, "TrdRegPublicationReason"},
    {RequestedLogId, 5000, "RequestedLogId"},
    {Quantity, 5012, "Quantity"},
    {Validity, 5014, "Validity"},
    {PriceControl, 5022, "PriceControl"},
    {OrderType, 6023, "OrderType"},
    {CodeTypeCustAcc1, 5024, "CodeTypeCustAcc1"},
    {AveragePrice, 5056, "AveragePrice"},
    {OrderStatus, 6057, "OrderStatus"},
    {CareOrderUserRef, 5058, "CareOrderUserRef"},
    {TradePlace, 5066, "TradePlace"},
    {AllocatedMemberCode2, 5093, "AllocatedMemberCode2"},
    {PostingAction1, 5194, "PostingAction1"},
    {TriggerType, 5199, "TriggerType"},
    {EliminationReason, 5100, "EliminationReason"},
    {OperationType, 5121, "OperationType"},
    {ZarixClOrdID, 6500, "ZarixClOrdID"},
    {Reserved, 6700, "Reserved"},
    {SpecialInstructions, 5999, "SpecialInstructions"},
    {EndOfFields, 6002, "EndOfFields"},
    {ZarixTraded, 10000, "ZarixTraded"},
    {ZarixMsgType, 10001, "ZarixMsgType"},
    {ZarixCxlRejReason, 10080, "ZarixCxlRejReason"},
    {Unknown_Field_200, 5700, "Unknown_Field_200"},
    {Unknown_Field_155, 5656, "Unknown_Field_155"},
    {Unknown_Field_160, 5650, "Unknown_Field_160"},
    {ZarixNotUsedTagId, 30000, "ZarixNotUsedTagId"},
    {MaxFieldValue, 30001, "MaxFieldValue"},
    {BuyClOrdID, 6557, "BuyClOrdID"},
    {SellExecutionWithinFirmIdQualifier, 6651, "SellExecutionWithinFirmIdQualifier"},
};

// Every name that shares its number with another name.
constexpr NameNumber kAliases[] = {
    {SecurityIDSource, 22, "SecurityIDSource"},
    {IDSource, 22, "IDSource"},
    {ListStatusEncodedText, 446, "ListStatusEncodedText"},
    {MaxFixFieldId, 446, "MaxFixFieldId"},
    {Unknown_Field_Base, 5500, "Unknown_Field_Base"},
    {Unknown_Field_0, 5500, "Unknown_Field_0"},
    {Unknown_Field_1, 5501, "Unknown_Field_1"},
    {OrigSource, 5501, "OrigSource"},
    {Unknown_Field_2, 5502, "Unknown_Field_2"},
    {MarketId, 5502, "MarketId"},
    {Unknown_Field_3, 5503, "Unknown_Field_3"},
    {MemberId, 5503, "MemberId"},
    {Unknown_Field_4, 5504, "Unknown_Field_4"},
    {SystemStatus, 5504, "SystemStatus"},
    {Unknown_Field_6, 5506, "Unknown_Field_6"},
    {BoardId, 5506, "BoardId"},
    {Unknown_Field_8, 5508, "Unknown_Field_8"},
    {CancelReasonCode, 5508, "CancelReasonCode"},
    {Unknown_Field_9, 5509, "Unknown_Field_9"},
    {OrderRelFlag, 5509, "OrderRelFlag"},
    {Unknown_Field_10, 5510, "Unknown_Field_10"},
    {ClientFlag, 5510, "ClientFlag"},
    {Unknown_Field_11, 5511, "Unknown_Field_11"},
    {PhaseId, 5511, "PhaseId"},
    {Unknown_Field_13, 5513, "Unknown_Field_13"},
    {TradeStatus, 5513, "TradeStatus"},
    {Unknown_Field_15, 5515, "Unknown_Field_15"},
    {AutoDiscloseVolume, 5515, "AutoDiscloseVolume"},
    {Unknown_Field_16, 5516, "Unknown_Field_16"},
    {_ConditionVolume_, 5516, "_ConditionVolume_"},
    {Unknown_Field_17, 5517, "Unknown_Field_17"},
    {HaltReasonCode, 5517, "HaltReasonCode"},
    {Unknown_Field_18, 5518, "Unknown_Field_18"},
    {HaltStartTime, 5518, "HaltStartTime"},
    {Unknown_Field_19, 5519, "Unknown_Field_19"},
    {MarketStatus, 5519, "MarketStatus"},
    {Unknown_Field_20, 5520, "Unknown_Field_20"},
    {StopMarketID, 5520, "StopMarketID"},
    {Unknown_Field_21, 5521, "Unknown_Field_21"},
    {StopSymbol, 5521, "StopSymbol"},
    {Unknown_Field_22, 5522, "Unknown_Field_22"},
    {SecurityStatus, 5522, "SecurityStatus"},
    {Unknown_Field_23, 5523, "Unknown_Field_23"},
    {ClearingMemberID, 5523, "ClearingMemberID"},
    {Unknown_Field_24, 5524, "Unknown_Field_24"},
    {OrderDate, 5524, "OrderDate"},
    {Unknown_Field_25, 5525, "Unknown_Field_25"},
    {OrderEntryDate, 5525, "OrderEntryDate"},
    {Unknown_Field_26, 5526, "Unknown_Field_26"},
    {ChangedDiscloseVolume, 5526, "ChangedDiscloseVolume"},
    {Unknown_Field_27, 5527, "Unknown_Field_27"},
    {StopSymbolType, 5527, "StopSymbolType"},
    {Unknown_Field_29, 5529, "Unknown_Field_29"},
    {MVRTradeType, 5529, "MVRTradeType"},
    {Unknown_Field_30, 5530, "Unknown_Field_30"},
    {SecurityPrice, 5530, "SecurityPrice"},
    {Unknown_Field_31, 5531, "Unknown_Field_31"},
    {MVRHaltReason, 5531, "MVRHaltReason"},
    {Unknown_Field_32, 5532, "Unknown_Field_32"},
    {RejectReasonCode, 5532, "RejectReasonCode"},
    {Unknown_Field_35, 5535, "Unknown_Field_35"},
    {TradeReportExecTime, 5535, "TradeReportExecTime"},
    {Unknown_Field_36, 5536, "Unknown_Field_36"},
    {SellMemberId, 5536, "SellMemberId"},
    {Unknown_Field_37, 5537, "Unknown_Field_37"},
    {SellTraderID, 5537, "SellTraderID"},
    {Unknown_Field_38, 5538, "Unknown_Field_38"},
    {SellClOrdID, 5538, "SellClOrdID"},
    {Unknown_Field_40, 5540, "Unknown_Field_40"},
    {SellClientFlag, 5540, "SellClientFlag"},
    {Unknown_Field_41, 5541, "Unknown_Field_41"},
    {SellText, 5541, "SellText"},
    {Unknown_Field_45, 5545, "Unknown_Field_45"},
    {CurrentCreditValue, 5545, "CurrentCreditValue"},
    {Unknown_Field_47, 5547, "Unknown_Field_47"},
    {BuyClientFlag, 5547, "BuyClientFlag"},
    {Unknown_Field_48, 5548, "Unknown_Field_48"},
    {BuyText, 5548, "BuyText"},
    {Unknown_Field_50, 5550, "Unknown_Field_50"},
    {CreditLimit, 5550, "CreditLimit"},
    {Unknown_Field_51, 5551, "Unknown_Field_51"},
    {TradeEditType, 5551, "TradeEditType"},
    {Unknown_Field_52, 5552, "Unknown_Field_52"},
    {Action, 5552, "Action"},
    {Unknown_Field_53, 5553, "Unknown_Field_53"},
    {SequenceFlag, 5553, "SequenceFlag"},
    {Unknown_Field_54, 5554, "Unknown_Field_54"},
    {InvestorsGroupID, 5554, "InvestorsGroupID"},
    {Unknown_Field_55, 5555, "Unknown_Field_55"},
    {InvestorsGroupDescr, 5555, "InvestorsGroupDescr"},
    {Unknown_Field_56, 5556, "Unknown_Field_56"},
    {InvestorRecords, 5556, "InvestorRecords"},
    {Unknown_Field_58, 5558, "Unknown_Field_58"},
    {ClearingSpace, 5558, "ClearingSpace"},
    {Unknown_Field_59, 5559, "Unknown_Field_59"},
    {ValidMarketIds, 5559, "ValidMarketIds"},
    {Unknown_Field_60, 5560, "Unknown_Field_60"},
    {PreAgreedType, 5560, "PreAgreedType"},
    {Unknown_Field_61, 5561, "Unknown_Field_61"},
    {MBListId, 5561, "MBListId"},
    {Unknown_Field_62, 5562, "Unknown_Field_62"},
    {AlarmReason, 5562, "AlarmReason"},
    {Unknown_Field_63, 5563, "Unknown_Field_63"},
    {QuotationLevel, 5563, "QuotationLevel"},
    {Unknown_Field_64, 5564, "Unknown_Field_64"},
    {ReasonOfSuspension, 5564, "ReasonOfSuspension"},
    {Unknown_Field_72, 5572, "Unknown_Field_72"},
    {DaysAvrgTrdVal, 5572, "DaysAvrgTrdVal"},
    {Unknown_Field_74, 5574, "Unknown_Field_74"},
    {MVRMsgType, 5574, "MVRMsgType"},
    {Unknown_Field_75, 5575, "Unknown_Field_75"},
    {SummerTime, 5575, "SummerTime"},
    {Unknown_Field_77, 5577, "Unknown_Field_77"},
    {NoteType, 5577, "NoteType"},
    {Unknown_Field_78, 5578, "Unknown_Field_78"},
    {SecurityISIN, 5578, "SecurityISIN"},
    {Unknown_Field_79, 5579, "Unknown_Field_79"},
    {Condition, 5579, "Condition"},
    {Unknown_Field_80, 5580, "Unknown_Field_80"},
    {PreAgreedExecTime, 5580, "PreAgreedExecTime"},
    {Unknown_Field_83, 5583, "Unknown_Field_83"},
    {ContraMemberId, 5583, "ContraMemberId"},
    {Unknown_Field_86, 5586, "Unknown_Field_86"},
    {LastShares, 5586, "LastShares"},
    {Unknown_Field_87, 5587, "Unknown_Field_87"},
    {VolumeAsInt, 5587, "VolumeAsInt"},
    {Unknown_Field_90, 5590, "Unknown_Field_90"},
    {TPZMessageType, 5590, "TPZMessageType"},
    {Unknown_Field_93, 5593, "Unknown_Field_93"},
    {ClientTradeID, 5593, "ClientTradeID"},
    {Unknown_Field_94, 5594, "Unknown_Field_94"},
    {TradeReportMethod, 5594, "TradeReportMethod"},
    {Unknown_Field_95, 5595, "Unknown_Field_95"},
    {SecurityCode, 5595, "SecurityCode"},
    {Unknown_Field_97, 5597, "Unknown_Field_97"},
    {DirectElectronicAccess, 5597, "DirectElectronicAccess"},
    {Unknown_Field_98, 5598, "Unknown_Field_98"},
    {UnderlyingSecuritySymbol, 5598, "UnderlyingSecuritySymbol"},
    {Unknown_Field_99, 5599, "Unknown_Field_99"},
    {UnderlyingSecurityCode, 5599, "UnderlyingSecurityCode"},
    {Unknown_Field_100, 5600, "Unknown_Field_100"},
    {ContractSize, 5600, "ContractSize"},
    {Unknown_Field_103, 5603, "Unknown_Field_103"},
    {MessageNote, 5603, "MessageNote"},
    {Unknown_Field_104, 5604, "Unknown_Field_104"},
    {TPZ_CRC, 5604, "TPZ_CRC"},
    {Unknown_Field_106, 5606, "Unknown_Field_106"},
    {SellGOIFlag, 5606, "SellGOIFlag"},
    {Unknown_Field_107, 5607, "Unknown_Field_107"},
    {BuyGOIFlag, 5607, "BuyGOIFlag"},
    {Unknown_Field_122, 5622, "Unknown_Field_122"},
    {DBStartOfSegment, 5622, "DBStartOfSegment"},
    {DBStartOfRow, 5622, "DBStartOfRow"},
    {Unknown_Field_123, 5623, "Unknown_Field_123"},
    {DBEndOfSegment, 5623, "DBEndOfSegment"},
    {DBEndOfRow, 5623, "DBEndOfRow"},
    {Unknown_Field_124, 5624, "Unknown_Field_124"},
    {DBStartOfMultiValue, 5624, "DBStartOfMultiValue"},
    {Unknown_Field_125, 5625, "Unknown_Field_125"},
    {DBEndOfMultiValue, 5625, "DBEndOfMultiValue"},
    {Unknown_Field_126, 5626, "Unknown_Field_126"},
    {DBValueOf, 5626, "DBValueOf"},
    {DBColumnValue, 5626, "DBColumnValue"},
    {Unknown_Field_127, 5627, "Unknown_Field_127"},
    {DBClobField, 5627, "DBClobField"},
    {Unknown_Field_128, 5628, "Unknown_Field_128"},
    {DBClobFileField, 5628, "DBClobFileField"},
    {Unknown_Field_129, 5629, "Unknown_Field_129"},
    {DBBlobField, 5629, "DBBlobField"},
    {Unknown_Field_130, 5630, "Unknown_Field_130"},
    {DBBlobFileField, 5630, "DBBlobFileField"},
    {Unknown_Field_131, 5631, "Unknown_Field_131"},
    {DBClobType, 5631, "DBClobType"},
    {Unknown_Field_150, 5650, "Unknown_Field_150"},
    {Unknown_Field_155, 5656, "Unknown_Field_155"},
    {Unknown_Field_156, 5656, "Unknown_Field_156"},
    {Unknown_Field_160, 5650, "Unknown_Field_160"},
    {ZarixTradeStatus, 10064, "ZarixTradeStatus"},
    {ZarixOrigSource, 10064, "ZarixOrigSource"},
};

bool InDesignedRange(LONG n) {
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

class FieldIdNumbers : public ::testing::TestWithParam<NameNumber> {};

TEST_P(FieldIdNumbers, NameHasItsNumber) {
    const NameNumber& entry = GetParam();
    EXPECT_EQ(static_cast<LONG>(entry.id), entry.number) << entry.name;
    const auto by_name = mvr::FieldIdFromName(entry.name);
    ASSERT_TRUE(by_name.has_value()) << entry.name;
    EXPECT_EQ(static_cast<LONG>(*by_name), entry.number) << entry.name;
}

std::string TestName(const ::testing::TestParamInfo<NameNumber>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Sample, FieldIdNumbers, ::testing::ValuesIn(kSample), TestName);
INSTANTIATE_TEST_SUITE_P(Aliases, FieldIdNumbers, ::testing::ValuesIn(kAliases), TestName);

TEST(FieldIdTable, HasEveryNameOnceAndTheDesignedNumberOfValues) {
    std::set<std::string_view> names;
    std::set<LONG> values;
    for (const auto& entry : mvr::kFieldIdNames) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        values.insert(entry.id);
    }
    EXPECT_EQ(names.size(), 1482u);
    EXPECT_EQ(values.size(), 1391u);
}

TEST(FieldIdTable, NoNumberOutsideTheDesignedRanges) {
    for (const auto& entry : mvr::kFieldIdNames)
        EXPECT_TRUE(InDesignedRange(entry.id)) << entry.name << " = " << LONG(entry.id);
}

TEST(FieldIdTable, EveryUsedFixTagHasAName) {
    for (LONG tag = 1; tag <= 956; ++tag)
        EXPECT_EQ(mvr::FieldIdName(FieldID(tag)).empty(), IsOmittedFixTag(tag)) << tag;
}

TEST(FieldIdTable, PlaceholdersStandAtTheirOffsets) {
    for (LONG k = 0; k <= 200; ++k) {
        const std::string name = "Unknown_Field_" + std::to_string(k);
        const auto id = mvr::FieldIdFromName(name);
        ASSERT_TRUE(id.has_value()) << name;
        const LONG expected = k == 155 ? 5656 : k == 160 ? 5650 : 5500 + k;
        EXPECT_EQ(static_cast<LONG>(*id), expected) << name;
    }
}

TEST(FieldIdTable, PrintedNamePrefersAFieldNameOverAPlaceholder) {
    static_assert(mvr::FieldIdName(IDSource) == "SecurityIDSource");
    static_assert(mvr::FieldIdName(MaxFixFieldId) == "ListStatusEncodedText");
    static_assert(mvr::FieldIdName(ZarixOrigSource) == "ZarixTradeStatus");
    static_assert(mvr::FieldIdName(Unknown_Field_2) == "MarketId");
    static_assert(mvr::FieldIdName(Unknown_Field_0) == "Unknown_Field_Base");
    static_assert(mvr::FieldIdName(Unknown_Field_122) == "DBStartOfSegment");
    EXPECT_EQ(mvr::FieldIdName(FieldID(101)), "");
    EXPECT_EQ(mvr::FieldIdName(FieldID(29999)), "");
    EXPECT_FALSE(mvr::FieldIdFromName("senderCompID").has_value());
    EXPECT_FALSE(mvr::FieldIdFromName("").has_value());
}

} // namespace
