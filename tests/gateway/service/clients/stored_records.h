#pragma once
// Records of a test's data log, written as the gateway stores them.
#include "quillion/store/data_log.h"

#include <cstdint>
#include <span>
#include <vector>

namespace mvr4::server::test {

struct StoredRecord {
    std::uint8_t user;
    std::uint8_t connection;
    const char* text;
    std::uint32_t reference;
};

// Appends `records` to `log`, created 1000 and sent 2000 after their reference; their
// offsets.
inline std::vector<std::uint32_t> Store(DataLog& log, std::span<const StoredRecord> records) {
    std::vector<std::uint32_t> offsets;
    for (const auto& r : records) {
        offsets.push_back(log.Put(version_2_0::Message(r.user, r.connection, r.text, r.reference,
                                                       1000 + r.reference, 2000 + r.reference)));
    }
    return offsets;
}

} // namespace mvr4::server::test
