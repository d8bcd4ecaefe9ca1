#pragma once
// Walks the records of a data log, read-only: mapped (the store's reader) or, offline,
// through plain reads. The file is never created, grown or written, so a live log is safe
// to read. Damage the store finds is reported on the standard error stream.
#include "quillion/store/file_mapping_store.h"
#include "quillion/store/file_stream_store.h"
#include "tools/logsift/output.h"

#include <cstdint>
#include <exception>
#include <string>

namespace logsift {

std::shared_ptr<quillion::StoreReporter> DiagnosticReporter(std::string operation);

// Calls visit(offset, record) for each valid record from the first to the last. False,
// after a message beginning with `operation`, when the file cannot be opened.
template <class Record, class Visit>
bool WalkDataLog(const std::string& path, bool offline, const std::string& operation,
                 Visit&& visit) {
    auto reporter = DiagnosticReporter(operation);
    if (offline) {
        quillion::FileStreamStore<Record> store(path, reporter);
        if (!store.IsOpen()) {
            Diagnose(operation + "(Cannot open the input file: " + path + ")");
            return false;
        }
        for (auto it = store.begin(); it != store.end(); ++it) {
            visit(it.Position(), *it);
        }
        return true;
    }
    try {
        quillion::FileMappingStore<Record> store(quillion::read_only, path, reporter);
        for (auto it = store.begin(); it != store.end(); ++it) {
            visit(it.Position(), *it);
        }
    } catch (const std::runtime_error& error) {
        Diagnose(operation + "(Cannot open the input file: " + path + ": " + error.what() + ")");
        return false;
    }
    return true;
}

} // namespace logsift
