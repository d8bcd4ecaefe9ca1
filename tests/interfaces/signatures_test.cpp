// Callers and servers of an interface also meet in its argument list: an argument
// of the wrong width, signedness or direction (a value where a pointer is due)
// still compiles on one side and corrupts the call on the other. Each method's
// full type is pinned here, argument by argument, as the interface publishes it.
//
// HRESULT, LONG and INT share one type, and so do SHORT and VARIANT_BOOL; those
// pairs cannot be told apart here, everything else can (width, sign, pointer
// depth, enums, interface pointers).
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

#include <type_traits>

namespace {

// True when member function `method` has exactly the type `Expected`.
template <auto method, class Expected>
inline constexpr bool kHasType = std::is_same_v<decltype(method), Expected>;

// IConfigAndReport
using ICR = IConfigAndReport;
static_assert(kHasType<&ICR::Initialize, HRESULT (ICR::*)(BSTR, BSTR)>);
static_assert(kHasType<&ICR::Terminate, HRESULT (ICR::*)()>);
static_assert(kHasType<&ICR::Report, HRESULT (ICR::*)(Severity, LONG, BSTR, BSTR, BSTR, BSTR)>);
static_assert(kHasType<&ICR::GetConfigString, HRESULT (ICR::*)(BSTR, BSTR, BSTR*)>);
static_assert(kHasType<&ICR::GetConfigNumber, HRESULT (ICR::*)(BSTR, BSTR, ULONG*)>);
static_assert(kHasType<&ICR::GetConfigEnumKeys, HRESULT (ICR::*)(BSTR, IUnknown**)>);
static_assert(kHasType<&ICR::GetConfigEnumValues, HRESULT (ICR::*)(BSTR, IUnknown**)>);

// ISMessage
using IM = ISMessage;
static_assert(kHasType<&IM::Initialize, HRESULT (IM::*)(IConfigAndReport*, BSTR, MessageType,
                                                        MessageSide, BSTR, LONG, BSTR)>);
static_assert(kHasType<&IM::Terminate, HRESULT (IM::*)()>);
static_assert(
    kHasType<&IM::SetField, HRESULT (IM::*)(BSTR, FieldID, FieldType, LONG, LONG, VARIANT*)>);
static_assert(kHasType<&IM::ClearFieldByID, HRESULT (IM::*)(FieldID)>);
static_assert(kHasType<&IM::ClearFieldByName, HRESULT (IM::*)(BSTR)>);
static_assert(kHasType<&IM::ClearFieldByPosition, HRESULT (IM::*)(LONG)>);
static_assert(kHasType<&IM::GetFieldByName,
                       HRESULT (IM::*)(BSTR, FieldID*, FieldType*, LONG*, LONG*, VARIANT*)>);
static_assert(kHasType<&IM::GetFieldByID,
                       HRESULT (IM::*)(FieldID, BSTR*, FieldType*, LONG*, LONG*, VARIANT*)>);
static_assert(kHasType<&IM::GetFieldByPosition,
                       HRESULT (IM::*)(LONG, FieldID*, BSTR*, FieldType*, LONG*, VARIANT*)>);
static_assert(kHasType<&IM::GetValueByName, HRESULT (IM::*)(BSTR, FieldID*, VARIANT*)>);
static_assert(kHasType<&IM::GetValueByID, HRESULT (IM::*)(FieldID, VARIANT*)>);
static_assert(kHasType<&IM::GetValueByPosition, HRESULT (IM::*)(LONG, FieldID*, VARIANT*)>);
static_assert(kHasType<&IM::get_Creator, HRESULT (IM::*)(BSTR*)>);
static_assert(kHasType<&IM::get_Side, HRESULT (IM::*)(MessageSide*)>);
static_assert(kHasType<&IM::get_Type, HRESULT (IM::*)(MessageType*)>);
static_assert(kHasType<&IM::get_Name, HRESULT (IM::*)(BSTR*)>);
static_assert(kHasType<&IM::get_Count, HRESULT (IM::*)(LONG*)>);
static_assert(kHasType<&IM::get_Item, HRESULT (IM::*)(LONG, VARIANT*)>);
static_assert(kHasType<&IM::get__NewEnum, HRESULT (IM::*)(IUnknown**)>);

// ISField
static_assert(kHasType<&ISField::get_ID, HRESULT (ISField::*)(FieldID*)>);
static_assert(kHasType<&ISField::get_Name, HRESULT (ISField::*)(BSTR*)>);
static_assert(kHasType<&ISField::get_Type, HRESULT (ISField::*)(FieldType*)>);
static_assert(kHasType<&ISField::get_Value, HRESULT (ISField::*)(VARIANT*)>);
static_assert(kHasType<&ISField::get_position, HRESULT (ISField::*)(LONG*)>);
static_assert(kHasType<&ISField::get_length, HRESULT (ISField::*)(LONG*)>);

// IProtocol
using IP = IProtocol;
static_assert(kHasType<&IP::Initialize, HRESULT (IP::*)(IConfigAndReport*, BSTR)>);
static_assert(kHasType<&IP::Terminate, HRESULT (IP::*)()>);
static_assert(kHasType<&IP::GetMessageType, HRESULT (IP::*)(BSTR, MessageType*)>);
static_assert(kHasType<&IP::GetHeaderInfo, HRESULT (IP::*)(INT*, VARIANT_BOOL*)>);
static_assert(kHasType<&IP::GetMessageLength, HRESULT (IP::*)(BSTR, INT*)>);
static_assert(kHasType<&IP::FormatMessageHeader, HRESULT (IP::*)(BSTR, BSTR*)>);
static_assert(kHasType<&IP::Parse, HRESULT (IP::*)(BSTR, MessageSide, ISMessage**)>);
static_assert(kHasType<&IP::Format, HRESULT (IP::*)(ISMessage*, MessageSide, BSTR*)>);
static_assert(kHasType<&IP::CreateMessage,
                       HRESULT (IP::*)(INT, MessageSide, SAFEARRAY*, SAFEARRAY*, ISMessage**)>);
static_assert(kHasType<&IP::SetFields, HRESULT (IP::*)(ISMessage*, SAFEARRAY*, SAFEARRAY*)>);
static_assert(kHasType<&IP::SetField, HRESULT (IP::*)(ISMessage*, FieldID, BSTR)>);

// IListener
using IL = IListener;
static_assert(kHasType<&IL::Initialize,
                       HRESULT (IL::*)(IConfigAndReport*, BSTR, BSTR, ILRHook*, BSTR*, BSTR*)>);
static_assert(kHasType<&IL::Terminate, HRESULT (IL::*)()>);
static_assert(kHasType<&IL::NewMessage, HRESULT (IL::*)(ISMessage*)>);
static_assert(kHasType<&IL::Pause, HRESULT (IL::*)()>);
static_assert(kHasType<&IL::Continue, HRESULT (IL::*)()>);
static_assert(kHasType<&IL::get_StateId, HRESULT (IL::*)(LONG*)>);
static_assert(kHasType<&IL::get_Timeout, HRESULT (IL::*)(LONG*)>);
static_assert(kHasType<&IL::put_Timeout, HRESULT (IL::*)(LONG)>);
static_assert(kHasType<&IL::get_CompID, HRESULT (IL::*)(BSTR*)>);
static_assert(kHasType<&IL::get_SubID, HRESULT (IL::*)(BSTR*)>);
static_assert(kHasType<&IL::get_Name, HRESULT (IL::*)(BSTR*)>);

// ITrader
using IT = ITrader;
static_assert(
    kHasType<&IT::Initialize, HRESULT (IT::*)(IConfigAndReport*, BSTR, ILRHook*, BSTR*, BSTR*)>);
static_assert(kHasType<&IT::Terminate, HRESULT (IT::*)(VARIANT_BOOL)>);
static_assert(kHasType<&IT::NewMessages, HRESULT (IT::*)(LONG, ISMessage**)>);
static_assert(kHasType<&IT::Pause, HRESULT (IT::*)()>);
static_assert(kHasType<&IT::Continue, HRESULT (IT::*)()>);
static_assert(kHasType<&IT::get_CompID, HRESULT (IT::*)(BSTR*)>);
static_assert(kHasType<&IT::get_SubID, HRESULT (IT::*)(BSTR*)>);
static_assert(kHasType<&IT::get_Name, HRESULT (IT::*)(BSTR*)>);
static_assert(kHasType<&IT::get_StateId, HRESULT (IT::*)(LONG*)>);

// ILRHook
static_assert(kHasType<&ILRHook::NewMessages, HRESULT (ILRHook::*)(INT, ISMessage**)>);
static_assert(kHasType<&ILRHook::FatalError, HRESULT (ILRHook::*)(HRESULT, BSTR)>);

// IMCT
static_assert(kHasType<&IMCT::get_Timeout, HRESULT (IMCT::*)(LONG*)>);
static_assert(kHasType<&IMCT::put_Timeout, HRESULT (IMCT::*)(LONG)>);
static_assert(kHasType<&IMCT::OpenConnection, HRESULT (IMCT::*)(LONG, IUnknown*, ULONG)>);
static_assert(kHasType<&IMCT::CloseConnection, HRESULT (IMCT::*)()>);
static_assert(kHasType<&IMCT::SendControlMessage, HRESULT (IMCT::*)(BSTR)>);
static_assert(kHasType<&IMCT::SendDataMessage, HRESULT (IMCT::*)(BSTR)>);

// IMCTService: the connection id is 8-bit on every call.
using IS = IMCTService;
static_assert(kHasType<&IS::NetControlReply, HRESULT (IS::*)(BYTE, BSTR)>);
static_assert(kHasType<&IS::NetDataReply, HRESULT (IS::*)(BYTE, BSTR)>);
static_assert(kHasType<&IS::NetError, HRESULT (IS::*)(BYTE, HRESULT, BSTR)>);
static_assert(kHasType<&IS::NetTrace, HRESULT (IS::*)(BYTE, HRESULT, BSTR)>);
static_assert(kHasType<&IS::NetConnect, HRESULT (IS::*)(BYTE, HRESULT)>);
static_assert(kHasType<&IS::get_property, HRESULT (IS::*)(BYTE, BSTR, BSTR*)>);
static_assert(kHasType<&IS::put_property, HRESULT (IS::*)(BYTE, BSTR, BSTR)>);

// IBrokerKOV and IAlgoBroker share their order and lost-message calls.
template <class I> constexpr bool HasBrokerCalls() {
    return kHasType<&I::NewMessage,
                    HRESULT (I::*)(SHORT, BSTR, ULONGLONG, ULONG*, ULONG*, ULONGLONG*)> &&
           kHasType<&I::Unregister, HRESULT (I::*)()> &&
           kHasType<&I::IsConnectionOK, HRESULT (I::*)(SHORT)> &&
           kHasType<&I::GetLostMessages, HRESULT (I::*)(SHORT, ULONG, LONG, SAFEARRAY**,
                                                        SAFEARRAY**, SAFEARRAY**, SAFEARRAY**)> &&
           kHasType<&I::SendLostMessages, HRESULT (I::*)(SHORT, ULONG)>;
}
static_assert(HasBrokerCalls<IBrokerKOV>());
static_assert(HasBrokerCalls<IAlgoBroker>());
static_assert(
    kHasType<&IBrokerKOV::Register, HRESULT (IBrokerKOV::*)(BSTR, BSTR, BSTR, IUnknown*, SHORT*)>);
static_assert(kHasType<&IAlgoBroker::Register, HRESULT (IAlgoBroker::*)(IUnknown*, SHORT*)>);

// IAdmin
using IA = IAdmin;
static_assert(kHasType<&IA::Connect, HRESULT (IA::*)(SHORT, LONG, BSTR*)>);
static_assert(kHasType<&IA::SetMonitorLevel, HRESULT (IA::*)(SHORT, INT)>);
static_assert(kHasType<&IA::NewCommand, HRESULT (IA::*)(BSTR, VARIANT*)>);
static_assert(kHasType<&IA::Disconnect, HRESULT (IA::*)(SHORT, VARIANT_BOOL)>);
static_assert(kHasType<&IA::Register, HRESULT (IA::*)(BSTR, BSTR, BSTR, IUnknown*, SHORT*)>);
static_assert(kHasType<&IA::Unregister, HRESULT (IA::*)()>);
static_assert(
    kHasType<&IA::CheckMessageDate, HRESULT (IA::*)(BSTR, ULONG*, ULONG*, ULONG*, ULONG*)>);
static_assert(kHasType<&IA::GetLostMessages,
                       HRESULT (IA::*)(BSTR, SHORT, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                                       SAFEARRAY**, SAFEARRAY**, SAFEARRAY**)>);
static_assert(kHasType<&IA::IsConnectionOK, HRESULT (IA::*)(SHORT)>);

// IAlgoClient
static_assert(kHasType<&IAlgoClient::Initialize, HRESULT (IAlgoClient::*)(BSTR, IAlgoBroker*)>);
static_assert(kHasType<&IAlgoClient::Terminate, HRESULT (IAlgoClient::*)(LONG)>);

// IReport and IMonitor
static_assert(kHasType<&IReport::NewCTCIMessage,
                       HRESULT (IReport::*)(LONG, BSTR, ULONG, ULONGLONG, ULONGLONG)>);
static_assert(kHasType<&IReport::NewKOVMessage, HRESULT (IReport::*)(BSTR)>);
static_assert(
    kHasType<&IMonitor::NewCCMMessage, HRESULT (IMonitor::*)(LONG, BSTR, LONG, ULONGLONG)>);
static_assert(
    kHasType<&IMonitor::NewDataMessage,
             HRESULT (IMonitor::*)(LONG, BSTR, ULONG, VARIANT_BOOL, ULONGLONG, ULONGLONG)>);
static_assert(kHasType<&IMonitor::NewUser, HRESULT (IMonitor::*)(BSTR, LONG)>);
static_assert(kHasType<&IMonitor::NewKOVError, HRESULT (IMonitor::*)(BSTR, HRESULT)>);

// The widths the assertions above rely on: the interfaces were laid out for a
// platform where long is 32 bits, and VARIANT_BOOL is 16.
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
