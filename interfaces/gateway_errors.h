/*
 * Defines the gateway's error codes as HRESULT constants, and a table pairing each code with its
 * identifier spelled as text and a one-sentence meaning, plus the prefix that marks texts written
 * for clients. FindGatewayError scans the table to map a code back to its row, and IsGatewayError
 * tests for a row, so a code counts as the gateway's only when the table holds it; a new constant
 * needs a matching row. Everything is constexpr and holds no state.
 */
#pragma once
// The gateway's own HRESULT family (severity error, facility ITF), shared by the
// gateway and its transports. Failures from the system, COM or sockets keep their
// own codes.
#include "platform/base/hresult.h"

#include <array>
#include <string_view>

// Codes run from 0x80042503 to 0x8004251B, with 0x2506, 0x2507, 0x2509 and 0x2516 left unassigned;
// each is written as its full 32-bit pattern.
inline constexpr HRESULT KOV_E_FAILURE = MakeHresult(0x80042503);
inline constexpr HRESULT KOV_E_EXCEPTION = MakeHresult(0x80042504);
inline constexpr HRESULT KOV_E_NOTFOUND = MakeHresult(0x80042505);
inline constexpr HRESULT KOV_E_ILLEGAL_STATE = MakeHresult(0x80042508);
inline constexpr HRESULT KOV_E_CONNECTION = MakeHresult(0x8004250A);
inline constexpr HRESULT KOV_E_CONNECT_ATTEMPTS = MakeHresult(0x8004250B);
inline constexpr HRESULT KOV_E_SEND_TIMEOUT = MakeHresult(0x8004250C);
inline constexpr HRESULT KOV_E_BAD_ARGUMENT = MakeHresult(0x8004250D);
inline constexpr HRESULT KOV_E_CONFIGURATION = MakeHresult(0x8004250E);
inline constexpr HRESULT KOV_E_WAIT_FAILED = MakeHresult(0x8004250F);
inline constexpr HRESULT KOV_E_CONTROL_SEQUENCE = MakeHresult(0x80042510);
inline constexpr HRESULT KOV_E_NOTACTIVE = MakeHresult(0x80042511);
inline constexpr HRESULT KOV_E_ERR_INTRF_POINTER = MakeHresult(0x80042512);
inline constexpr HRESULT KOV_E_NOT_IN_GROUP = MakeHresult(0x80042513);
inline constexpr HRESULT KOV_E_CALLBACK_ERROR = MakeHresult(0x80042514);
inline constexpr HRESULT KOV_E_TOO_MANY_PENDING = MakeHresult(0x80042515);
inline constexpr HRESULT KOV_E_NOT_ENCRYPTED = MakeHresult(0x80042517);
inline constexpr HRESULT KOV_E_MAX_REJECTS = MakeHresult(0x80042518);
// The table gives this code's meaning as a retransmission range error after which the gateway
// stops, not just a stop under way.
inline constexpr HRESULT KOV_E_SERVICE_STOPPING = MakeHresult(0x80042519);
inline constexpr HRESULT KOV_E_MACHINE_NOT_VALID = MakeHresult(0x8004251A);
inline constexpr HRESULT KOV_E_RATE_VALVE = MakeHresult(0x8004251B);

namespace mvr {

// Every text the gateway writes for a client (rather than for its own logs)
// begins with these four characters.
inline constexpr std::u16string_view kClientTextPrefix = u"*S* ";
// The same four characters for the gateway's 8-bit texts; the two forms have to stay equal.
inline constexpr std::string_view kClientTextPrefixA = "*S* ";

// One row of the table: name spells the constant's identifier exactly, and meaning is a single
// sentence.
struct GatewayError {
    HRESULT code;
    std::string_view name;
    std::string_view meaning;
};

// The element type and the count of 21 are deduced from the rows; the rows follow ascending code
// order and each constant appears exactly once.
inline constexpr std::array kGatewayErrors{
    GatewayError{KOV_E_FAILURE, "KOV_E_FAILURE", "The operation failed."},
    GatewayError{KOV_E_EXCEPTION, "KOV_E_EXCEPTION", "An exception was caught."},
    GatewayError{KOV_E_NOTFOUND, "KOV_E_NOTFOUND", "The client or setting was not found."},
    GatewayError{KOV_E_ILLEGAL_STATE, "KOV_E_ILLEGAL_STATE",
                 "The state does not allow the operation."},
    GatewayError{KOV_E_CONNECTION, "KOV_E_CONNECTION", "The exchange session is not usable."},
    GatewayError{KOV_E_CONNECT_ATTEMPTS, "KOV_E_CONNECT_ATTEMPTS",
                 "The connect attempts are used up."},
    GatewayError{KOV_E_SEND_TIMEOUT, "KOV_E_SEND_TIMEOUT",
                 "The wait for the frame to be written timed out."},
    GatewayError{KOV_E_BAD_ARGUMENT, "KOV_E_BAD_ARGUMENT",
                 "An argument or received value is wrong."},
    GatewayError{KOV_E_CONFIGURATION, "KOV_E_CONFIGURATION",
                 "The configuration is missing or unusable."},
    GatewayError{KOV_E_WAIT_FAILED, "KOV_E_WAIT_FAILED",
                 "The connection worker's wait on its events failed."},
    GatewayError{KOV_E_CONTROL_SEQUENCE, "KOV_E_CONTROL_SEQUENCE",
                 "Unexpected control sequence number."},
    GatewayError{KOV_E_NOTACTIVE, "KOV_E_NOTACTIVE", "The client's slot is not active."},
    GatewayError{KOV_E_ERR_INTRF_POINTER, "KOV_E_ERR_INTRF_POINTER",
                 "The client's slot holds no callback interface."},
    GatewayError{KOV_E_NOT_IN_GROUP, "KOV_E_NOT_IN_GROUP",
                 "The caller is not in the administrators' or the brokers' group."},
    GatewayError{KOV_E_CALLBACK_ERROR, "KOV_E_CALLBACK_ERROR",
                 "A callback to the client failed or the client is not registered."},
    GatewayError{KOV_E_TOO_MANY_PENDING, "KOV_E_TOO_MANY_PENDING",
                 "The outstanding-order limit stayed reached for the send time-out."},
    GatewayError{KOV_E_NOT_ENCRYPTED, "KOV_E_NOT_ENCRYPTED",
                 "The call did not come with packet privacy."},
    GatewayError{KOV_E_MAX_REJECTS, "KOV_E_MAX_REJECTS", "The session's reject limit is reached."},
    GatewayError{KOV_E_SERVICE_STOPPING, "KOV_E_SERVICE_STOPPING",
                 "Retransmission range error; the gateway stops."},
    GatewayError{KOV_E_MACHINE_NOT_VALID, "KOV_E_MACHINE_NOT_VALID",
                 "The caller's machine is not a valid client machine."},
    GatewayError{KOV_E_RATE_VALVE, "KOV_E_RATE_VALVE",
                 "The order rate valve stayed closed for the send time-out."},
};

// The family's entry for a code, or null for a code outside the family.
constexpr const GatewayError* FindGatewayError(HRESULT code) {
    // Linear scan of the 21 rows, returning the first match; as the codes are distinct there is at
    // most one. Example: KOV_E_NOTFOUND, 0x80042505, returns the third row.
    for (const auto& error : kGatewayErrors)
        if (error.code == code)
            return &error;
    // Reached for any code without a row, such as the unassigned 0x80042506 or a system or COM
    // failure code.
    return nullptr;
}

// True exactly for the 21 codes in the table; being constexpr, it can also be used in compile-time
// checks.
constexpr bool IsGatewayError(HRESULT code) {
    return FindGatewayError(code) != nullptr;
}

} // namespace mvr
