/*
 * Models HRESULTs as signed 32-bit values whose sign bit is the failure bit, so success and
 * failure are plain sign tests. Constants are written as their unsigned hex patterns and passed
 * through MakeHresult, which turns each pattern into the signed value. HRESULT_FROM_WIN32 wraps a
 * Win32 number into facility 7. HRESULT_FACILITY and HRESULT_CODE take such a value apart again,
 * which is how FormatMessageText finds the Win32 text of a wrapped error.
 */
#pragma once
// HRESULT values with the numbers Windows gives them, and the conversions from Win32
// errors and errno values to HRESULTs.
#include "platform/base/types.h"
#include "platform/base/win32_error.h"

#include <string>

using HRESULT = std::int32_t;

// Keeps the bit pattern and reads it as signed: 0x80004005 becomes a negative value, so FAILED
// holds for it.
constexpr HRESULT MakeHresult(std::uint32_t value) {
    return static_cast<HRESULT>(value);
}

// Any non-negative value is success, S_FALSE (1) included; only the sign bit decides.
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
// These are the low 16 bits: for E_INVALIDARG, 0x80070057, this is 0x57, which is 87, the Win32
// ERROR_INVALID_PARAMETER.
constexpr int HRESULT_CODE(HRESULT hr) {
    return hr & 0xFFFF;
}
// These are bits 16 to 28. The mask drops the sign bits that the shift of a negative value brings
// in, so 0x80070057 gives 7.
constexpr int HRESULT_FACILITY(HRESULT hr) {
    return (hr >> 16) & 0x1FFF;
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
// Facility 7 with code 14 is the same value HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY) yields, so its
// message comes from the Win32 table; E_INVALIDARG (87), E_HANDLE (6) and E_ACCESSDENIED (5) are
// built the same way.
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_HANDLE = MakeHresult(0x80070006);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
inline constexpr HRESULT E_PENDING = MakeHresult(0x8000000A);

inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHresult(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHresult(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = MakeHresult(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHresult(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHresult(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHresult(0x8002000F);

inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHresult(0x80030001);
inline constexpr HRESULT STG_E_FILENOTFOUND = MakeHresult(0x80030002);
inline constexpr HRESULT STG_E_ACCESSDENIED = MakeHresult(0x80030005);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeHresult(0x80030008);
inline constexpr HRESULT STG_E_INVALIDPOINTER = MakeHresult(0x80030009);
inline constexpr HRESULT STG_E_WRITEFAULT = MakeHresult(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = MakeHresult(0x8003001E);

inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
inline constexpr HRESULT REGDB_E_READREGDB = MakeHresult(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = MakeHresult(0x80040151);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHresult(0x800401FD);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHresult(0x80080005);
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHresult(0x80010108);
inline constexpr HRESULT RPC_E_SERVERFAULT = MakeHresult(0x80010105);
inline constexpr HRESULT RPC_E_TIMEOUT = MakeHresult(0x8001011F);
inline constexpr HRESULT RPC_E_CALL_REJECTED = MakeHresult(0x80010001);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHresult(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHresult(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHresult(0x80040202);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = MakeHresult(0x80040203);
inline constexpr HRESULT TYPE_E_TYPEMISMATCH = MakeHresult(0x80028CA0);

// A value whose top bit is set is already an HRESULT and passes through unchanged, as does 0, so
// ERROR_SUCCESS gives S_OK and wrapping twice changes nothing. Any other number keeps only its low
// 16 bits and gains facility 7 and the failure bit: 2 becomes 0x80070002, and 10054 becomes
// 0x80072746.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
    return static_cast<int32_t>(error) <= 0
               ? static_cast<HRESULT>(error)
               : static_cast<HRESULT>((error & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

// HRESULT_FROM_WIN32(Win32ErrorFromErrno(err)).
HRESULT HresultFromErrno(int err);

// The message text of an HRESULT or Win32 error number, as FormatMessage gives it
// for the codes the system prints (e.g. "The system cannot find the file specified.\r\n");
// an empty string for a code without a text.
std::u16string FormatMessageText(HRESULT hr);
