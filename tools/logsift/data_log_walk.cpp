/*
 * Builds the store reporter that WalkDataLog uses: each store message is printed as the operation
 * name with the text in parentheses, and its severity is ignored.
 */
#include "tools/logsift/data_log_walk.h"

namespace logsift {

std::shared_ptr<quillion::StoreReporter> DiagnosticReporter(std::string operation) {
    return quillion::MakeStoreReporter(
        [operation = std::move(operation)](quillion::StoreSeverity, std::string_view text) {
            Diagnose(operation + "(" + std::string(text) + ")");
        });
}

} // namespace logsift
