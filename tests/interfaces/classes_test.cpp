// Class ids and ProgIDs are what the registry and the configuration name
// components by: each must equal the text installed registries and configurations hold.
#include "interfaces/classes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using mvr::ClassRegistration;

struct ClassCase {
    const ClassRegistration* cls;
    std::string_view clsid_text;
    // An empty ProgID marks a class registered by id alone; the version-independent ProgID test
    // then requires that one to be empty as well.
    std::u16string_view progid;
    std::u16string_view description; // empty where none is fixed
};

// One row per class, pairing each registration with the text its id, ProgID and description must
// show.
const ClassCase kClassCases[] = {
    {&mvr::classes::kBaseJournal, "{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}",
     u"QSV_Service.BaseJournal.1", u"BaseJournal Class"},
    {&mvr::classes::kSpoolJournal, "{72ED479C-81D2-4E6E-A589-369D713DA0F8}",
     u"QSV_Service.Spindle.1", u"ConfAndLog Class"},
    {&mvr::classes::kParcel, "{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}", u"QSV_Service.Parcel.1",
     u"Parcel Class"},
    {&mvr::classes::kMField, "{5FD23802-4E5A-423B-A60F-CF349C4F75A7}", u"", u""},
    {&mvr::classes::kScheduler, "{2B47D417-1C0D-4DB7-8A24-E10F719DC103}", u"", u""},
    {&mvr::classes::kCTCI3_Protocol, "{F39BB396-2B27-411E-BFE2-32B49F2C3D56}",
     u"QSV_Service.CTCI3_Protocol.1", u"CTCI3_Protocol Class"},
    {&mvr::classes::kFIX_Protocol, "{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}",
     u"QSV_Service.FIX_Protocol.1", u""},
    {&mvr::classes::kKOV5_Trader, "{B6E65F39-4477-479D-B33E-E8F7ADF22F84}",
     u"QSV_Service.KOV5_Trader.1", u"KOV5_Trader Class"},
    {&mvr::classes::kDbTrader, "{16D6B230-7EEC-43B7-813E-3C142C2671D2}", u"QSV_Service.DbTrader.1",
     u"DbTrader Class"},
    {&mvr::classes::kInboundLink, "{BD7FCFB0-7668-4A71-B1EA-F31D1BC9A250}",
     u"QSV_Service.InboundLink.1", u""},
    {&mvr::classes::kOutboundLink, "{69E2ACA4-1D7B-4E74-B4E9-0DC2929AA333}",
     u"QSV_Service.OutboundLink.1", u""},
    {&mvr::classes::kMCT_TCP, "{EA3BF6C2-233A-11D3-9A0B-0040C72DEFFE}", u"KOV_MCT.MCT_TCP.1",
     u"MCT_TCP Class"},
    {&mvr::classes::kOMCT, "{E99FD3BF-987D-4F73-A698-DD5BD8DA60CD}", u"KOV_Oracle.OMCT.1",
     u"OMCT Class"},
    {&mvr::classes::kBrokerKOV, "{4CBCF415-28AD-11D3-9A21-0040C72DEFFE}", u"KOV_Service.Broker.1",
     u"Broker Class"},
    {&mvr::classes::kAdmin, "{4CBCF418-28AD-11D3-9A21-0040C72DEFFE}", u"KOV_Service.Admin.1",
     u"Admin Class"},
    {&mvr::classes::kAlgoBroker, "{0DED64F0-BFD8-4802-A896-C1F3C7B13D69}", u"",
     u"AlgoBroker Class"},
};

// Copies each UTF-16 unit into one char, which is exact only for ASCII text such as every expected
// string here; it gives EXPECT_EQ std::string operands it can print on failure.
std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

TEST(Classes, IdsProgIdsAndDescriptionsEqualTheInstalledText) {
    for (const auto& c : kClassCases) {
        SCOPED_TRACE(std::string(c.clsid_text));
        // The text is parsed and compared as a value, then the id is formatted and compared as
        // text, so both the value and its exact spelling must match: braces, uppercase hex and
        // dash groups.
        const auto parsed = mvr::ParseGuid(c.clsid_text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(c.cls->clsid, *parsed);
        EXPECT_EQ(mvr::FormatGuid(c.cls->clsid), c.clsid_text);
        // Only the ProgID and description are compared by their text, so an empty expected string
        // demands an empty registered one.
        EXPECT_EQ(Narrow(c.cls->progid), Narrow(c.progid));
        EXPECT_EQ(Narrow(c.cls->description), Narrow(c.description));
    }
}

// The version-independent ProgID is the versioned one without its ".1".
TEST(Classes, VersionIndependentProgIdDropsTheVersion) {
    for (const auto* cls : mvr::classes::kAll) {
        SCOPED_TRACE(Narrow(cls->progid));
        // A class without a ProgID must have no version-independent ProgID either.
        if (cls->progid.empty()) {
            EXPECT_TRUE(cls->version_independent_progid.empty());
            continue;
        }
        // For example, "QSV_Service.Parcel.1" requires a version-independent ProgID of
        // "QSV_Service.Parcel".
        EXPECT_EQ(Narrow(cls->progid), Narrow(cls->version_independent_progid) + ".1");
    }
}

TEST(Classes, ListHoldsEveryClassOnceWithDistinctIds) {
    // The second member of insert's result is false on a repeated id, so any class listed twice in
    // kAll fails here.
    std::set<GUID> ids;
    for (const auto* cls : mvr::classes::kAll)
        EXPECT_TRUE(ids.insert(cls->clsid).second);
    // Equal sizes plus every tabled id being present mean kAll holds exactly the tabled classes,
    // 16 here; a class added to kAll without a row above fails this check.
    EXPECT_EQ(ids.size(), std::size(kClassCases));
    for (const auto& c : kClassCases)
        EXPECT_EQ(ids.count(c.cls->clsid), 1u);
}

} // namespace
