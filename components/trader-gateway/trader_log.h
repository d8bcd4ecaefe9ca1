#pragma once
// The day's trader message log: one file per scheduler and local date,
// "<LogDirectory><scheduler>_<yyyyMMdd>.log", a record store of TraderLogRecords. Appends
// are lock-free; a killed writer's unfinished record is filled with a filler record
// (kind 1) when the file is next opened, so the records after it stay readable.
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

// Opens (creating or growing) the file; throws std::runtime_error as the store does.
std::shared_ptr<TraderLogStore> OpenTraderLog(const std::string& path, std::uint32_t size,
                                              std::shared_ptr<quillion::StoreReporter> reporter);

} // namespace mvr::trader
