/*
 * Shared helpers for the store tests. CapturingReporter keeps every severity and text pair it is
 * given, under a mutex, so that tests on several threads can later copy or count them. ReadAll,
 * WriteAll and FixturePath let a test read a log's bytes, write back a damaged copy, and find a
 * named fixture under STORE_FIXTURE_DIR.
 */
#pragma once
// Helpers of the record store's tests: a private temporary directory and a reporter that
// keeps what it is told.
#include "quillion/store/store_reporter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace store_test {

using mvr::test::TempDir;

class CapturingReporter : public quillion::StoreReporter {
public:
    // The view is copied into an owned string, so the entry stays valid after the caller's buffer
    // is gone.
    void Report(quillion::StoreSeverity severity, std::string_view text) noexcept override {
        std::lock_guard lock(mutex_);
        reports_.emplace_back(severity, std::string(text));
    }
    std::vector<std::pair<quillion::StoreSeverity, std::string>> Reports() const {
        std::lock_guard lock(mutex_);
        // This returns a copy taken under the lock, so the caller can go through it while other
        // threads keep reporting.
        return reports_;
    }
    std::size_t Count(quillion::StoreSeverity severity) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : reports_) {
            // The comparison adds as 0 or 1, which counts the matches.
            n += r.first == severity;
        }
        return n;
    }

private:
    // It is mutable so that the const readers Reports and Count can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<quillion::StoreSeverity, std::string>> reports_;
};

inline std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // trunc makes sure that a buffer shorter than the old file leaves none of the old bytes past
    // its end.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string FixturePath(const std::string& name) {
    return std::string(STORE_FIXTURE_DIR) + "/" + name;
}

} // namespace store_test
