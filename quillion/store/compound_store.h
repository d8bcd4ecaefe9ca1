#pragma once
// The one object the exchange sessions store messages through: it appends each record to
// the day's data log and, when there is a standby link, hands the link what the log took,
// in the log's order; it returns the log's answer (the record's offset, or npos when the
// log is full).
//
// Why the order matters: the standby announces where its last record lies and the primary
// sends on from that record in its list, and a restarted primary rebuilds its list from
// its data log. The list must therefore hold exactly the log's records in the log's order,
// or a primary restart makes the standby skip one record and take another twice. With a
// link, storing takes one short lock, so the log's claim and the list's append happen in
// the same order; a record the link cannot carry is stored nowhere.
#include "quillion/store/store_reporter.h"
#include "quillion/store/unstored_numbers.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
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

    // When the link's thread learns of a record: at once, or at the caller's WakeLink. A
    // caller about to send what it stored wakes the thread after the send, so that the
    // thread woken does not take the processor from it first.
    enum class LinkWake { now, later };

    // Without a link it takes no lock: the data log takes concurrent appends.
    // A record refused (the log is full, or the link cannot carry it) still took its number:
    // the log's side counters keep that (see unstored_numbers.h).
    template <class Record> std::uint32_t Put(const Record& record, LinkWake wake = LinkWake::now) {
        if (!backup_) {
            return Kept(record, log_->Put(record));
        }
        if (!backup_->Carries(record)) {
            Report("CompoundStore::Put: a record the standby link cannot carry is not stored");
            return Kept(record, DataLog::npos);
        }
        std::lock_guard lock(order_);
        const std::uint32_t offset = log_->Put(record);
        if (offset != DataLog::npos) {
            HandToBackup(record, offset, wake);
        }
        return Kept(record, offset);
    }
    // Wakes the link's thread for what was stored with LinkWake::later.
    void WakeLink() noexcept {
        if (backup_) {
            backup_->Wake();
        }
    }

    const std::shared_ptr<DataLog>& DataLogPart() const { return log_; }
    const std::shared_ptr<Serial>& SerialPart() const { return serial_; }
    const std::shared_ptr<Backup>& BackupPart() const { return backup_; }

private:
    template <class Record> std::uint32_t Kept(const Record& record, std::uint32_t offset) {
        if constexpr (requires(const DataLog& log) { NoteUnstored(log, record); }) {
            if (offset == DataLog::npos) {
                NoteUnstored(*log_, record);
            }
        }
        return offset;
    }

    // A failing standby link never undoes the append to the data log.
    // The link keeps the record's offset: the standby resumes by it.
    template <class Record>
    void HandToBackup(const Record& record, std::uint32_t offset, LinkWake wake) noexcept {
        try {
            backup_->Put(record, offset, wake == LinkWake::now);
        } catch (const std::exception& e) {
            Report(std::string("CompoundStore::Put: the standby link failed: ") + e.what());
        } catch (...) {
            Report("CompoundStore::Put: the standby link failed: unknown exception");
        }
    }
    void Report(const std::string& text) noexcept {
        if constexpr (requires(DataLog & log) { log.Reporter(); }) {
            try {
                log_->Reporter().Report(quillion::StoreSeverity::error, text);
            } catch (...) {
                // nothing more can be told
            }
        }
    }

    std::shared_ptr<DataLog> log_;
    std::shared_ptr<Serial> serial_;
    std::shared_ptr<Backup> backup_;
    std::mutex order_; // the data log's and the link's order are one
};

} // namespace mvr4::server
