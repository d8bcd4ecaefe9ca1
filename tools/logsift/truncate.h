#pragma once
// Cuts a data log back to the end of its last valid record.
#include <string>

namespace logsift {

// Takes the store's maintenance lock, so a log that a writer or a reader holds is left
// alone; never creates a file. False when the job failed (reported).
bool TruncateDataLog(const std::string& path);

} // namespace logsift
