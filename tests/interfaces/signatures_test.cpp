// What the interfaces' argument lists rest on and cannot show themselves: the widths
// of the scalar types on this platform, and that the two broker interfaces, which the
// gateway serves through the same order and lost-message code, take the same
// arguments for those calls.
#include "interfaces/algo_broker.h"
#include "interfaces/broker_kov.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// A method's function type without its class, so that two interfaces' methods compare.
template <class M> struct Unbound;
template <class C, class R, class... A> struct Unbound<R (C::*)(A...)> { using type = R(A...); };
template <auto method> using UnboundOf = typename Unbound<decltype(method)>::type;

template <auto a, auto b>
inline constexpr bool kSameCall = std::is_same_v<UnboundOf<a>, UnboundOf<b>>;

static_assert(kSameCall<&IBrokerKOV::NewMessage, &IAlgoBroker::NewMessage>);
static_assert(kSameCall<&IBrokerKOV::Unregister, &IAlgoBroker::Unregister>);
static_assert(kSameCall<&IBrokerKOV::IsConnectionOK, &IAlgoBroker::IsConnectionOK>);
static_assert(kSameCall<&IBrokerKOV::GetLostMessages, &IAlgoBroker::GetLostMessages>);
static_assert(kSameCall<&IBrokerKOV::SendLostMessages, &IAlgoBroker::SendLostMessages>);

// The interfaces were laid out for a platform where long is 32 bits and VARIANT_BOOL
// 16; a type that grew here would change every call that carries it.
TEST(InterfaceSignatures, ScalarWidthsMatchTheInterfaceLayout) {
    EXPECT_EQ(sizeof(BYTE), 1u);
    EXPECT_EQ(sizeof(SHORT), 2u);
    EXPECT_EQ(sizeof(VARIANT_BOOL), 2u);
    EXPECT_EQ(sizeof(INT), 4u);
    EXPECT_EQ(sizeof(LONG), 4u);
    EXPECT_EQ(sizeof(ULONG), 4u);
    EXPECT_EQ(sizeof(HRESULT), 4u);
    EXPECT_EQ(sizeof(ULONGLONG), 8u);
    EXPECT_TRUE(std::is_signed_v<SHORT> && std::is_signed_v<LONG> && std::is_signed_v<INT>);
    EXPECT_TRUE(std::is_unsigned_v<BYTE> && std::is_unsigned_v<ULONG> &&
                std::is_unsigned_v<ULONGLONG>);
    EXPECT_EQ(VARIANT_TRUE, -1);
}

} // namespace
