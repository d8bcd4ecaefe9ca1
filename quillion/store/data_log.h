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

// "<directory>MVR__<yyyyMMdd>.log": the directory ends with its separator, the middle part
// of the name is empty. Names longer than 259 characters are cut there.
inline std::string DataLogFileName(std::string_view directory, std::string_view date) {
    std::string name;
    name.reserve(directory.size() + date.size() + 9);
    name.append(directory).append("MVR__").append(date).append(".log");
    if (name.size() > 259) {
        name.resize(259);
    }
    return name;
}

} // namespace mvr4::server
