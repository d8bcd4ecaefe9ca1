// Callers and servers of an interface meet through its vtable: every method must
// sit in the slot its position in the interface gives it.
#include "interfaces/admin.h"
#include "interfaces/algo_broker.h"
#include "interfaces/algo_client.h"
#include "interfaces/broker_kov.h"
#include "interfaces/config_and_report.h"
#include "interfaces/field.h"
#include "interfaces/field_id.h"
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

#include <cstddef>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

namespace {

// The vtable slot a pointer to a virtual member function designates. In the
// Itanium C++ ABI such a pointer holds 1 + the slot's byte offset; -1 marks a
// non-virtual function, -2 a representation this check does not know.
template <class F> std::ptrdiff_t VtableSlot(F fn) {
    // Mirrors the two words of an Itanium member-function pointer. The first is ptr; the second,
    // adj, is the this-adjustment and is never read here.
    struct Representation {
        std::ptrdiff_t ptr;
        std::ptrdiff_t adj;
    };
    // Where the member pointer has another size its layout is unknown. The -2 returned then fails
    // every comparison, since expected slots start at 0.
    if constexpr (sizeof(F) != sizeof(Representation)) {
        return -2;
    } else {
        Representation rep;
        // memcpy reads the pointer's bytes without accessing the member pointer through an
        // unrelated type.
        std::memcpy(&rep, &fn, sizeof rep);
        // An even ptr is a plain function address, which means the method is not virtual.
        if ((rep.ptr & 1) == 0)
            return -1;
        // With 8-byte pointers, slot 3 sits at byte offset 24, so ptr is 25 and (25 - 1) / 8 gives
        // 3.
        return (rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
    }
}

// A braced list evaluates its elements left to right, so the vector keeps argument order, which
// the cases below give as declared order.
template <class... F> std::vector<std::ptrdiff_t> Slots(F... fns) {
    return {VtableSlot(fns)...};
}

struct SlotCase {
    std::string_view interface_name;
    // A -1 or -2 here never equals an expected slot, so such a method fails the comparison at its
    // own index.
    std::vector<std::ptrdiff_t> slots; // of the methods in their declared order
};

// Every interface's own methods, in order; they must fill slots 3, 4, 5, ...
// right after QueryInterface, AddRef and Release.
std::vector<SlotCase> SlotCases() {
    // The cases are built anew at each call, and IUnknown's three methods are left out of every
    // list, since the next test checks them once.
    return {
        {"IConfigAndReport",
         Slots(&IConfigAndReport::Initialize, &IConfigAndReport::Terminate,
               &IConfigAndReport::Report, &IConfigAndReport::GetConfigString,
               &IConfigAndReport::GetConfigNumber, &IConfigAndReport::GetConfigEnumKeys,
               &IConfigAndReport::GetConfigEnumValues)},
        {"ISMessage",
         Slots(&ISMessage::Initialize, &ISMessage::Terminate, &ISMessage::SetField,
               &ISMessage::ClearFieldByID, &ISMessage::ClearFieldByName,
               &ISMessage::ClearFieldByPosition, &ISMessage::GetFieldByName,
               &ISMessage::GetFieldByID, &ISMessage::GetFieldByPosition, &ISMessage::GetValueByName,
               &ISMessage::GetValueByID, &ISMessage::GetValueByPosition, &ISMessage::get_Creator,
               &ISMessage::get_Side, &ISMessage::get_Type, &ISMessage::get_Name,
               &ISMessage::get_Count, &ISMessage::get_Item, &ISMessage::get__NewEnum)},
        {"ISField", Slots(&ISField::get_ID, &ISField::get_Name, &ISField::get_Type,
                          &ISField::get_Value, &ISField::get_position, &ISField::get_length)},
        {"IProtocol",
         Slots(&IProtocol::Initialize, &IProtocol::Terminate, &IProtocol::GetMessageType,
               &IProtocol::GetHeaderInfo, &IProtocol::GetMessageLength,
               &IProtocol::FormatMessageHeader, &IProtocol::Parse, &IProtocol::Format,
               &IProtocol::CreateMessage, &IProtocol::SetFields, &IProtocol::SetField)},
        {"IListener", Slots(&IListener::Initialize, &IListener::Terminate, &IListener::NewMessage,
                            &IListener::Pause, &IListener::Continue, &IListener::get_StateId,
                            &IListener::get_Timeout, &IListener::put_Timeout,
                            &IListener::get_CompID, &IListener::get_SubID, &IListener::get_Name)},
        {"ITrader", Slots(&ITrader::Initialize, &ITrader::Terminate, &ITrader::NewMessages,
                          &ITrader::Pause, &ITrader::Continue, &ITrader::get_CompID,
                          &ITrader::get_SubID, &ITrader::get_Name, &ITrader::get_StateId)},
        {"ILRHook", Slots(&ILRHook::NewMessages, &ILRHook::FatalError)},
        {"IMCT", Slots(&IMCT::get_Timeout, &IMCT::put_Timeout, &IMCT::OpenConnection,
                       &IMCT::CloseConnection, &IMCT::SendControlMessage, &IMCT::SendDataMessage)},
        {"IMCTService",
         Slots(&IMCTService::NetControlReply, &IMCTService::NetDataReply, &IMCTService::NetError,
               &IMCTService::NetTrace, &IMCTService::NetConnect, &IMCTService::get_property,
               &IMCTService::put_property)},
        {"IBrokerKOV", Slots(&IBrokerKOV::NewMessage, &IBrokerKOV::Register,
                             &IBrokerKOV::Unregister, &IBrokerKOV::IsConnectionOK,
                             &IBrokerKOV::GetLostMessages, &IBrokerKOV::SendLostMessages)},
        {"IAdmin",
         Slots(&IAdmin::Connect, &IAdmin::SetMonitorLevel, &IAdmin::NewCommand, &IAdmin::Disconnect,
               &IAdmin::Register, &IAdmin::Unregister, &IAdmin::CheckMessageDate,
               &IAdmin::GetLostMessages, &IAdmin::IsConnectionOK)},
        {"IAlgoBroker", Slots(&IAlgoBroker::NewMessage, &IAlgoBroker::Register,
                              &IAlgoBroker::Unregister, &IAlgoBroker::IsConnectionOK,
                              &IAlgoBroker::GetLostMessages, &IAlgoBroker::SendLostMessages)},
        {"IAlgoClient", Slots(&IAlgoClient::Initialize, &IAlgoClient::Terminate)},
        {"IReport", Slots(&IReport::NewCTCIMessage, &IReport::NewKOVMessage)},
        {"IMonitor", Slots(&IMonitor::NewCCMMessage, &IMonitor::NewDataMessage, &IMonitor::NewUser,
                           &IMonitor::NewKOVError)},
    };
}

TEST(InterfaceSlots, IUnknownTakesTheFirstThree) {
    // QueryInterface, AddRef and Release must open the vtable at slots 0, 1 and 2. Any virtual
    // function declared ahead of them would shift every number the next test expects.
    EXPECT_EQ(Slots(&IUnknown::QueryInterface, &IUnknown::AddRef, &IUnknown::Release),
              (std::vector<std::ptrdiff_t>{0, 1, 2}));
}

TEST(InterfaceSlots, MethodsFollowIUnknownInDeclaredOrder) {
    for (const auto& c : SlotCases()) {
        SCOPED_TRACE(c.interface_name);
        std::vector<std::ptrdiff_t> expected(c.slots.size());
        // iota fills 3, 4, 5 and so on, one per method, so ISField's six getters must sit in slots
        // 3 through 8. A reordered method, a non-virtual one, or one inserted into the interface
        // but not listed here shows up at the first index that differs.
        std::iota(expected.begin(), expected.end(), 3);
        EXPECT_EQ(c.slots, expected);
    }
}

} // namespace
