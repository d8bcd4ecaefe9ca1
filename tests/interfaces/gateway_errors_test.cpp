/*
 * Checks the gateway's error table against the codes clients test for. The table must hold exactly
 * the listed values under the listed names, each a failure in the interface facility, and lookups
 * must miss every value between or beside them. The named constants and the client text prefix are
 * pinned to fixed values as well.
 */
#include "interfaces/gateway_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A raw 32-bit value paired with the name the table must give it.
struct Code {
    std::uint32_t value;
    std::string_view name;
};

// The family as clients and administrators see it, value by value.
constexpr Code kClientCodes[] = {
    {0x80042503, "KOV_E_FAILURE"},           {0x80042504, "KOV_E_EXCEPTION"},
    {0x80042505, "KOV_E_NOTFOUND"},          {0x80042508, "KOV_E_ILLEGAL_STATE"},
    {0x8004250A, "KOV_E_CONNECTION"},        {0x8004250B, "KOV_E_CONNECT_ATTEMPTS"},
    {0x8004250C, "KOV_E_SEND_TIMEOUT"},      {0x8004250D, "KOV_E_BAD_ARGUMENT"},
    {0x8004250E, "KOV_E_CONFIGURATION"},     {0x8004250F, "KOV_E_WAIT_FAILED"},
    {0x80042510, "KOV_E_CONTROL_SEQUENCE"},  {0x80042511, "KOV_E_NOTACTIVE"},
    {0x80042512, "KOV_E_ERR_INTRF_POINTER"}, {0x80042513, "KOV_E_NOT_IN_GROUP"},
    {0x80042514, "KOV_E_CALLBACK_ERROR"},    {0x80042515, "KOV_E_TOO_MANY_PENDING"},
    {0x80042517, "KOV_E_NOT_ENCRYPTED"},     {0x80042518, "KOV_E_MAX_REJECTS"},
    {0x80042519, "KOV_E_SERVICE_STOPPING"},  {0x8004251A, "KOV_E_MACHINE_NOT_VALID"},
    {0x8004251B, "KOV_E_RATE_VALVE"},
};

TEST(GatewayErrors, TableHoldsExactlyTheCodesClientsCheck) {
    // Equal counts plus a hit for every listed value, each under a different name, leave no room
    // for an extra or stray entry.
    ASSERT_EQ(mvr::kGatewayErrors.size(), std::size(kClientCodes));
    for (const auto& code : kClientCodes) {
        SCOPED_TRACE(std::string(code.name));
        // Lookup takes an HRESULT, so each raw value goes through MakeHresult first.
        const auto* entry = mvr::FindGatewayError(MakeHresult(code.value));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, code.name);
        // Every entry must also carry meaning text, not only a name.
        EXPECT_FALSE(entry->meaning.empty());
    }
}

TEST(GatewayErrors, NamedConstantsCarryTheirValues) {
    EXPECT_EQ(static_cast<std::uint32_t>(KOV_E_NOTFOUND), 0x80042505u);
    EXPECT_EQ(static_cast<std::uint32_t>(KOV_E_EXCEPTION), 0x80042504u);
    EXPECT_EQ(static_cast<std::uint32_t>(KOV_E_ILLEGAL_STATE), 0x80042508u);
    EXPECT_EQ(static_cast<std::uint32_t>(KOV_E_CALLBACK_ERROR), 0x80042514u);
    EXPECT_EQ(static_cast<std::uint32_t>(KOV_E_RATE_VALVE), 0x8004251Bu);
}

TEST(GatewayErrors, EveryCodeIsAnInterfaceFailure) {
    for (const auto& entry : mvr::kGatewayErrors) {
        SCOPED_TRACE(std::string(entry.name));
        // FAILED needs the top bit set, and HRESULT_CODE takes the low 16 bits, so 0x80042505
        // gives 0x2505, inside 0x2503..0x251B.
        EXPECT_TRUE(FAILED(entry.code));
        EXPECT_EQ(HRESULT_FACILITY(entry.code), 4); // FACILITY_ITF
        EXPECT_GE(HRESULT_CODE(entry.code), 0x2503);
        EXPECT_LE(HRESULT_CODE(entry.code), 0x251B);
    }
}

TEST(GatewayErrors, GapsAndOtherCodesAreNotInTheFamily) {
    // 0x80042502 and 0x8004251C sit just outside the range and 06, 07, 09 and 16 are its gaps. The
    // next two values carry facilities other than 4, and 0x00042505 has KOV_E_NOTFOUND's low bits
    // without the failure bit.
    for (std::uint32_t value : {0x80042502u, 0x80042506u, 0x80042507u, 0x80042509u, 0x80042516u,
                                0x8004251Cu, 0x80070002u, 0x80004005u, 0x00042505u}) {
        EXPECT_EQ(mvr::FindGatewayError(MakeHresult(value)), nullptr) << std::hex << value;
        // IsGatewayError must agree with FindGatewayError on every one of these misses.
        EXPECT_FALSE(mvr::IsGatewayError(MakeHresult(value)));
    }
}

TEST(GatewayErrors, NamesAreUnique) {
    std::set<std::string_view> names;
    for (const auto& entry : mvr::kGatewayErrors)
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
}

TEST(GatewayErrors, ClientTextPrefixIsAsteriskSAsteriskBlank) {
    // The UTF-16 and narrow forms must be the same four characters, ending in one blank.
    EXPECT_EQ(mvr::kClientTextPrefix, std::u16string_view(u"*S* "));
    EXPECT_EQ(mvr::kClientTextPrefixA, std::string_view("*S* "));
}

} // namespace
