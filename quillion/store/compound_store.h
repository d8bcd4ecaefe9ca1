#pragma once
// The one object the exchange sessions store messages through: it hands each record to
// the standby link first (when there is one) and then appends it to the day's data log,
// whose answer (the record's offset, or npos when the log is full) it returns.
#include "quillion/store/store_reporter.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace mvr4::server {

template <class DataLog, class Serial, class Backup> class CompoundStore {
public:
    explicit CompoundStore(std::shared_ptr<DataLog> log) : log_(std::move(log)) {}
    CompoundStore(std::shared_ptr<DataLog> log, std::shared_ptr<Backup> backup)
        : log_(std::move(log)), backup_(std::move(backup)) {}
    CompoundStore(std::shared_ptr<DataLog> log, std::shared_ptr<Serial> serial)
        : log_(std::move(log)), serial_(std::move(serial)) {}
    CompoundStore(std::shared_ptr<DataLog> log, std::shared_ptr<Serial> serial,
                  std::shared_ptr<Backup> backup)
        : log_(std::move(log)), serial_(std::move(serial)), backup_(std::move(backup)) {}

    // Takes no lock: the standby link's list and the data log each take concurrent appends.
    template <class Record> std::uint32_t Put(const Record& record) {
        if (backup_) {
            HandToBackup(record);
        }
        return log_->Put(record);
    }

    const std::shared_ptr<DataLog>& DataLogPart() const { return log_; }
    const std::shared_ptr<Serial>& SerialPart() const { return serial_; }
    const std::shared_ptr<Backup>& BackupPart() const { return backup_; }

private:
    // A failing standby link never stops the append to the data log.
    template <class Record> void HandToBackup(const Record& record) noexcept {
        try {
            backup_->Put(record);
        } catch (const std::exception& e) {
            ReportBackupFailure(e.what());
        } catch (...) {
            ReportBackupFailure("unknown exception");
        }
    }
    void ReportBackupFailure(const char* what) noexcept {
        if constexpr (requires(DataLog & log) { log.Reporter(); }) {
            log_->Reporter().Report(quillion::StoreSeverity::error,
                                    std::string("CompoundStore::Put: the standby link failed: ") +
                                        what);
        }
    }

    std::shared_ptr<DataLog> log_;
    std::shared_ptr<Serial> serial_;
    std::shared_ptr<Backup> backup_;
};

} // namespace mvr4::server
