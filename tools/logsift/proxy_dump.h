#pragma once
// The dump of a proxy log: a count summary and one line per logged message.
#include <cstdint>
#include <optional>
#include <string>

namespace logsift {

struct ProxyInfo {
    std::uint32_t user_id;
    std::uint32_t connection_id;
    std::uint32_t data_length;
    std::int32_t kind;
};

// The packed info word of a proxy log record.
ProxyInfo UnpackProxyInfo(std::uint32_t word);

// False when the job failed (reported).
bool DumpProxyLog(const std::string& input, const std::optional<std::string>& output, bool wide);

} // namespace logsift
