// Interface ids cross process and component boundaries: each must equal the text
// other processes and components ask for, exactly.
#include "interfaces/admin.h"
#include "interfaces/algo_broker.h"
#include "interfaces/algo_client.h"
#include "interfaces/broker_kov.h"
#include "interfaces/config_and_report.h"
#include "interfaces/field.h"
#include "interfaces/listener.h"
#include "interfaces/lr_hook.h"
#include "interfaces/mct.h"
#include "interfaces/mct_service.h"
#include "interfaces/message.h"
#include "interfaces/monitor.h"
#include "interfaces/protocol.h"
#include "interfaces/report.h"
#include "interfaces/trader.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace {

// The name serves only to label failures through SCOPED_TRACE.
struct IidCase {
    std::string_view interface_name;
    IID iid;
    std::string_view text;
};

const IidCase kIidCases[] = {
    {"IConfigAndReport", IConfigAndReport::iid, "{688C0571-DA7C-4D1D-824A-E9C5FAAE9137}"},
    {"ISMessage", ISMessage::iid, "{2FE458B5-8FAC-480C-AD52-3AB603F4B797}"},
    {"ISField", ISField::iid, "{FE90462C-630D-4C53-913A-80CC3AEF718C}"},
    {"IProtocol", IProtocol::iid, "{68A3979E-2FBE-4448-BE63-BA563A47433C}"},
    {"IListener", IListener::iid, "{7C42AF49-7717-4AA4-80FB-00F59E5E614B}"},
    {"ITrader", ITrader::iid, "{0B36C091-B4F6-4637-B244-49F2AA25CAC9}"},
    {"ILRHook", ILRHook::iid, "{74438E60-5FE3-11D5-A185-005004F23257}"},
    {"IMCT", IMCT::iid, "{EA3BF6BF-233A-11D3-9A0B-0040C72DEFFE}"},
    {"IMCTService", IMCTService::iid, "{5A6EF882-2346-11D3-9A0B-0040C72DEFFE}"},
    {"IBrokerKOV", IBrokerKOV::iid, "{4CBCF414-28AD-11D3-9A21-0040C72DEFFE}"},
    {"IAdmin", IAdmin::iid, "{4CBCF417-28AD-11D3-9A21-0040C72DEFFE}"},
    {"IAlgoBroker", IAlgoBroker::iid, "{D5D7D68B-83A9-4314-8A39-E4EEFDBEEC68}"},
    {"IAlgoClient", IAlgoClient::iid, "{D9385BFD-58E8-44EB-B2A6-6241FE1112F3}"},
    {"IReport", IReport::iid, "{1B684152-2968-11D3-9A25-0040C72DEFFE}"},
    {"IMonitor", IMonitor::iid, "{AABFB428-2A28-11D3-9A26-0040C72DEFFE}"},
};

TEST(InterfaceIds, EqualTheTextPeersAskFor) {
    for (const auto& c : kIidCases) {
        SCOPED_TRACE(c.interface_name);
        // As with the class ids, the text is parsed and compared, then the id is formatted back
        // and compared, so value and spelling must both match.
        const auto parsed = mvr::ParseGuid(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.iid);
        EXPECT_EQ(mvr::FormatGuid(c.iid), c.text);
    }
}

TEST(InterfaceIds, AreDistinctFromEachOtherAndFromIUnknown) {
    // Seeding the set with IUnknown::iid makes an interface that reused it fail too, since insert
    // reports false on any repeat.
    std::set<GUID> seen{IUnknown::iid};
    for (const auto& c : kIidCases)
        EXPECT_TRUE(seen.insert(c.iid).second) << c.interface_name;
}

// The fields of one id spelled out, so a byte-order slip in the text form cannot
// hide behind a parser that makes the same slip both ways.
TEST(InterfaceIds, FieldsFollowTheTextOrder) {
    // Data1 comes from the first eight hex digits, Data2 and Data3 from the next two groups, and
    // Data4 from the last sixteen digits as eight bytes in text order. For example, "1B684152"
    // must read as 0x1B684152, with no byte swap.
    const GUID& iid = IReport::iid;
    EXPECT_EQ(iid.Data1, 0x1B684152u);
    EXPECT_EQ(iid.Data2, 0x2968u);
    EXPECT_EQ(iid.Data3, 0x11D3u);
    const std::array<std::uint8_t, 8> tail{0x9A, 0x25, 0x00, 0x40, 0xC7, 0x2D, 0xEF, 0xFE};
    EXPECT_EQ(iid.Data4, tail);
}

} // namespace
