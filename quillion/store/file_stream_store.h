#pragma once
// Reader of a record file of another day through plain reads (no mapping): the same
// framing and the same walk as the mapped store. The file is opened read-only and never
// created; a missing file holds no record.
#include "quillion/store/record_frame.h"
#include "quillion/store/stream_log_file.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

namespace quillion {

template <StoredRecord Record> class FileStreamStore {
public:
    using RecordType = Record;
    static constexpr std::uint32_t npos = kNoRecord;

    explicit FileStreamStore(std::string path, std::shared_ptr<StoreReporter> reporter = {})
        : file_(std::move(path), std::move(reporter)) {}

    // False when the file could not be opened (missing, unreadable): it then reads as empty.
    bool IsOpen() const { return file_.IsOpen(); }
    const std::string& Path() const { return file_.Path(); }
    std::uint32_t BufferCapacity() const { return file_.BufferCapacity(); }

    std::uint32_t NextRecord(std::uint32_t offset) { return file_.NextRecord(offset); }

    // Fills `record` from the record at `offset` and returns L + 6; 0 when none is valid.
    std::uint32_t ReadRecord(std::uint32_t offset, Record& record) {
        return file_.ReadRecord(offset, [&](auto payload) { record.ReadPayload(payload); });
    }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Record;

        Iterator() = default;
        Iterator(FileStreamStore* store, std::uint32_t position)
            : store_(store), position_(position) {}

        Record operator*() const {
            Record record;
            if (position_ != npos) {
                store_->ReadRecord(position_, record);
            }
            return record;
        }
        std::uint32_t Position() const { return position_; }
        Iterator& operator++() {
            position_ = store_->NextRecord(position_);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.position_ == b.position_;
        }

    private:
        FileStreamStore* store_ = nullptr;
        std::uint32_t position_ = npos;
    };

    Iterator begin() { return Iterator(this, file_.FirstRecord()); }
    Iterator end() { return Iterator(this, npos); }

private:
    StreamLogFile file_;
};

} // namespace quillion
