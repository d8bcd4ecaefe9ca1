#pragma once
// The day's trader message log: one file per scheduler and local date,
// "<LogDirectory><scheduler>_<yyyyMMdd>.log", a record store of TraderLogRecords. Appends
// are lock-free; a killed writer's unfinished record is filled with a filler record
// (kind 1) when the file is next opened, so the records after it stay readable.
//
// A busy day outgrows any size set in advance (every exchange message is logged, and a
// catch-up brings hundreds of thousands), and what the log does not hold a restarted trader
// can neither number after nor send again: the file grows by its configured size whenever it
// is full, as far as its 32-bit positions reach. Should it still refuse a record (a disk that
// cannot give the next step), the session's numbers are kept beside it in the store's side
// counters ("<log>.unstored"), written as each message is numbered, so a restart never
// numbers below what the client has seen.
#include "components/trader-gateway/trader_log_record.h"
#include "quillion/store/file_mapping_store.h"

#include <functional>
#include <memory>
#include <string>

namespace mvr::trader {

using TraderLogStore = quillion::FileMappingStore<TraderLogRecord>;

// The file's path: directory (ending in "/" or empty), scheduler, "_", date, ".log".
std::string TraderLogPath(std::u16string_view directory, std::u16string_view scheduler,
                          std::u16string_view date);

// Creates the last directory of `directory` when missing; false (errno set) on failure.
bool EnsureLogDirectory(std::u16string_view directory);

// Opens (creating or growing) the file at `size` at least, to grow by `size` as it fills;
// throws std::runtime_error as the store does.
std::shared_ptr<TraderLogStore> OpenTraderLog(const std::string& path, std::uint32_t size,
                                              std::shared_ptr<quillion::StoreReporter> reporter);

// Where the session's numbers are kept among the log's side counters.
namespace kept {
inline constexpr std::size_t kLastIn = 0;  // the client's last MsgSeqNum taken
inline constexpr std::size_t kLastOut = 1; // the last MsgSeqNum given to the client
// Then, by gateway connection, the last gateway id logged from it.
inline constexpr std::size_t kFirstId = 2;
inline constexpr std::size_t kConnections = 256;
// One above the client's MsgSeqNum of the last message whose call to the gateway began, and
// of the last whose call the gateway answered; 0 in a log no trader kept them in.
inline constexpr std::size_t kCallsBegun = kFirstId + kConnections;
inline constexpr std::size_t kCallsAnswered = kCallsBegun + 1;
} // namespace kept

} // namespace mvr::trader
