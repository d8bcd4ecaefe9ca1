#pragma once
// The states a transport object passes through, named as its trace lines name them.
#include <array>
#include <cstdint>
#include <string_view>

enum MctState : std::int32_t {
    ERROR_STATE = 0,   // a failure was detected; sends are refused
    INIT_STATE = 1,    // created, closed, or sockets set up and waiting for the exchange
    CLOSING_STATE = 2, // CloseConnection is running
    CONNECT_STATE = 3, // control connection up; waiting for the exchange's data connection
    READY_STATE = 4,   // both sockets connected; frames can be written
};

namespace mvr {

inline constexpr std::array<std::string_view, 5> kMctStateNames{
    "ERROR_STATE", "INIT_STATE", "CLOSING_STATE", "CONNECT_STATE", "READY_STATE"};

// The trace name of a state; "UNKNOWN_STATE" for a value outside the table.
constexpr std::string_view MctStateName(std::int32_t state) {
    return state >= 0 && state < static_cast<std::int32_t>(kMctStateNames.size())
               ? kMctStateNames[static_cast<std::size_t>(state)]
               : std::string_view("UNKNOWN_STATE");
}

} // namespace mvr
