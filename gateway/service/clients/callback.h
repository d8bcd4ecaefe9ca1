#pragma once
// One queued call into a client's sink, copied by value into and out of its slot's queue.
#include <cstdint>
#include <string>

namespace mvr4::server {

enum class CallType : std::int32_t {
    none = 0,
    ctci_message = 1, // IReport::NewCTCIMessage
    kov_message = 2,  // IReport::NewKOVMessage
    ccm_message = 3,  // IMonitor::NewCCMMessage
    data_message = 4, // IMonitor::NewDataMessage
    user = 5,         // IMonitor::NewUser
    kov_error = 6,    // IMonitor::NewKOVError
};

// Kinds 1 and 2 go to the slot's broker, 3 to 6 to its administrator.
constexpr bool IsBrokerCall(CallType type) {
    return type == CallType::ctci_message || type == CallType::kov_message;
}
constexpr bool IsAdminCall(CallType type) {
    return type >= CallType::ccm_message && type <= CallType::kov_error;
}

struct Callback {
    CallType type = CallType::none;
    std::uint8_t user_id = 0;
    std::uint8_t connection_id = 0;
    std::u16string text;
    std::uint64_t first_time = 0;
    std::uint64_t second_time = 0;
    std::int32_t number = 0;
    std::int16_t short_flag = 0;
};

} // namespace mvr4::server
