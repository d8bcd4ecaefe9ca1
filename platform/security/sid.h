#pragma once
// The stand-in for a security identifier: an account named by its name and its domain
// (the machine's name for local accounts). An event-log entry can carry one as its user.
#include <string>

struct SID {
    std::u16string account;
    std::u16string domain;
};
using PSID = SID*;

// A SID names an account: its account name is not empty.
inline bool IsValidSid(const SID* sid) {
    return sid != nullptr && !sid->account.empty();
}
