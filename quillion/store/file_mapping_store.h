#pragma once
// The day's record file, mapped whole. Any thread appends at any time without a lock: one
// compare-and-swap claims the record's space, the length word is written at once, then the
// payload and the closing mark, and the opening mark, written last, publishes the record.
// A record's offset is its id. Readers walk the records while writers append and stop at
// the first record that is not (yet) whole.
#include "quillion/store/mapped_log_file.h"
#include "quillion/store/record_frame.h"
#include "quillion/store/store_reporter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quillion {

struct ReadOnlyTag {
    explicit ReadOnlyTag() = default;
};
// Opens a store for reading only: the file must exist and is never changed.
inline constexpr ReadOnlyTag read_only{};

template <StoredRecord Record> class FileMappingStore {
public:
    using RecordType = Record;
    static constexpr std::uint32_t npos = kNoRecord;

    // Opens the file for appending (see MappedLogFile::OpenForWriting for sizes, growth up to
    // `limit`, space reservation, locking and the exceptions it throws). A record left
    // unfinished by a writer that died is replaced by `filler` (its payload, zero-padded to the
    // record's length), which the store's readers must take as no message: the default record.
    FileMappingStore(const std::string& path, std::uint32_t size,
                     std::shared_ptr<StoreReporter> reporter = {}, const Record& filler = Record{},
                     std::uint32_t limit = 0)
        : file_(MappedLogFile::OpenForWriting(path, size, std::move(reporter), PayloadOf(filler),
                                              limit)) {}
    // Opens an existing file for reading; Put refuses every record.
    FileMappingStore(ReadOnlyTag, const std::string& path,
                     std::shared_ptr<StoreReporter> reporter = {})
        : file_(MappedLogFile::OpenForReading(path, std::move(reporter))) {}

    FileMappingStore(const FileMappingStore&) = delete;
    FileMappingStore& operator=(const FileMappingStore&) = delete;

    // Appends the record; returns its offset, or npos when it does not fit (reported).
    // With `least_payload` above the record's own payload length, the payload takes that
    // many bytes and the ones after the record's own are zero, which readers pass over: a
    // copy of a record keeps the size it has in another log.
    std::uint32_t Put(const Record& record, std::uint64_t least_payload = 0) {
        const std::uint64_t own = record.PayloadLength();
        const std::uint64_t length = std::max(own, least_payload);
        if (length > kNoRecord - kFrameOverhead) {
            return file_->Claim(length + kFrameOverhead); // refused and reported
        }
        const std::uint32_t offset = file_->Claim(length + kFrameOverhead);
        if (offset == npos) {
            return npos;
        }
        const auto payload_length = static_cast<std::uint32_t>(length);
        file_->BeginRecord(offset, payload_length);
        const std::span<std::uint8_t> payload = file_->PayloadArea(offset, payload_length);
        const std::size_t written = record.WritePayload(payload);
        std::fill(payload.begin() + static_cast<std::ptrdiff_t>(written), payload.end(),
                  std::uint8_t{0});
        file_->Publish(offset, payload_length);
        return offset;
    }

    // The offset of the valid record after the one at `offset`, or npos.
    std::uint32_t NextRecord(std::uint32_t offset) const { return file_->NextRecord(offset); }

    // Fills `record` from the record at `offset` and returns its size (L + 6); returns 0
    // and leaves `record` untouched when no valid record lies there.
    std::uint32_t ReadRecord(std::uint32_t offset, Record& record) const {
        const std::uint32_t length = file_->ValidLength(offset);
        if (length == npos) {
            return 0;
        }
        record.ReadPayload(file_->Payload(offset, length));
        return length + kFrameOverhead;
    }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Record;

        Iterator() = default;
        Iterator(const FileMappingStore* store, std::uint32_t position)
            : store_(store), position_(position), at_end_(position == npos) {}

        // A copy of the record here (a default record when none is readable).
        Record operator*() const {
            Record record;
            if (!at_end_) {
                store_->ReadRecord(position_, record);
            }
            return record;
        }
        std::uint32_t Position() const { return at_end_ ? npos : position_; }
        Iterator& operator++() {
            position_ = store_->NextRecord(Position());
            at_end_ = position_ == npos;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.Position() == b.Position();
        }

    private:
        const FileMappingStore* store_ = nullptr;
        std::uint32_t position_ = npos;
        bool at_end_ = true;
    };

    Iterator begin() const { return Iterator(this, file_->FirstRecord()); }
    Iterator end() const { return Iterator(this, npos); }

    const std::string& Path() const { return file_->Path(); }
    std::uint32_t Size() const { return file_->Size(); }
    std::uint64_t WriteOffset() const { return file_->WriteOffset(); }
    std::uint64_t Refusals() const { return file_->Refusals(); }
    bool Writable() const { return file_->Writable(); }
    StoreReporter& Reporter() const { return file_->Reporter(); }
    // Writer: the counters kept beside the file (see MappedLogFile::Side); null for a reader.
    SideCounters* Side() const { return file_->Side(); }
    // Makes what is stored durable (msync and fsync); see MappedLogFile::Flush.
    bool Flush() { return file_->Flush(); }

    // The unfinished records that the open filled (writer) or skips (reader).
    const std::vector<scan::Hole>& Holes() const { return file_->Holes(); }
    // The damaged stretches with records after them that the open filled or skips.
    const std::vector<scan::Hole>& Damage() const { return file_->Damage(); }
    // Writer: of those, the ones left as they were (their bytes could not be saved).
    const std::vector<scan::Hole>& LeftInPlace() const { return file_->LeftInPlace(); }

private:
    static std::vector<std::uint8_t> PayloadOf(const Record& record) {
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(record.PayloadLength()));
        payload.resize(record.WritePayload(payload));
        return payload;
    }

    std::shared_ptr<MappedLogFile> file_;
};

} // namespace quillion
