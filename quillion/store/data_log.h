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

// A record that a writer killed while appending never finished is replaced, when the log is
// next opened for writing, by the default record (user ' ', connection 5, empty text), so
// the records after it keep their ids. It is no message: queries drop it (it belongs to no
// connection), statistics do not count it and the replay skips it; only a walk that counts
// records by position (the standby link's list) counts it.
inline bool IsFillerRecord(const version_2_0::Message& record) {
    return record == version_2_0::Message{};
}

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
