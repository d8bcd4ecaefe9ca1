#pragma once
// FIX sequence-number files: the last outgoing and incoming sequence numbers of a trader
// log, for a FIX engine outside the system. For one named log, or for today's log of each
// active scheduler of the component host.
#include <string>

namespace logsift {

// Reads the trader log and writes "<out> : <in>" to the sequence file. False when either
// file could not be used (reported).
bool ExtractSequenceNumbers(const std::string& trader_log, const std::string& sequence_file);

// The log `file` in `directory`. Only version 1 logs hold the numbers.
bool SequenceFileOfOneLog(int version, const std::string& directory, const std::string& file);

// Today's log of every active scheduler found in the host's registry key. A registry error
// ends the job; a log that cannot be read is reported and the next scheduler follows.
bool SequenceFilesOfSchedulers(int version, const std::string& directory);

} // namespace logsift
