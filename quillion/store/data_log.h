#pragma once
// The gateway's daily data log: the record store instantiated for the stored message.
#include "quillion/store/file_mapping_store.h"
#include "quillion/store/file_stream_store.h"
#include "quillion/store/message.h"

#include <string>
#include <string_view>

namespace mvr4::server {

using DataLog = quillion::FileMappingStore<version_2_0::Message>;
using DataLogStreamReader = quillion::FileStreamStore<version_2_0::Message>;

// True for a date text of exactly eight ASCII digits (yyyyMMdd).
constexpr bool IsDataLogDate(std::string_view date) {
    if (date.size() != 8) {
        return false;
    }
    for (const char c : date) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// "<directory>MVR__<yyyyMMdd>.log": the directory ends with its separator, the middle part
// of the name is empty. Names longer than 259 characters are cut there.
// The date of a query comes from a client: a date that is not eight digits could lead the
// name out of the log directory ("2024/../.."), so it gives the empty name, which names no
// file: a reader finds nothing there and a writer fails to open it.
inline std::string DataLogFileName(std::string_view directory, std::string_view date) {
    if (!IsDataLogDate(date)) {
        return {};
    }
    std::string name;
    name.reserve(directory.size() + date.size() + 9);
    name.append(directory).append("MVR__").append(date).append(".log");
    if (name.size() > 259) {
        name.resize(259);
    }
    return name;
}

} // namespace mvr4::server
