#pragma once
// A message as the store statement takes it: its fields copied out of the message object
// while the caller still holds it, so the queue never keeps a pointer another consumer may
// end.
#include "interfaces/message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mvr::dbtrader {

// The widths of the store tables.
inline constexpr std::size_t kMaxStoreFields = 512;
inline constexpr std::size_t kMaxStoreValue = 127;

struct StoreEntry {
    std::vector<std::int32_t> ids;
    std::vector<std::string> values;
    std::string msg_type, seq_num;
};

struct CopyFailure {
    HRESULT code = S_OK;
    std::u16string text;
};

// Copies every field; a message that does not fit the tables is refused, never cut.
HRESULT CopyForStore(ISMessage* message, StoreEntry& out, CopyFailure& failure);

} // namespace mvr::dbtrader
