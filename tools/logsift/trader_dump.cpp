/*
 * Dumps a trader log as text, one line per message with direction, type name, time and text.
 * Version 1 files are read sequentially: three header values, the first being the message count,
 * then that many records. Version 2 files are walked as data log records. With io_only only the
 * inbound and outbound directions are kept: codes 4 and 8 in the first layout, 2 and 4 in the
 * second.
 */
#include "tools/logsift/trader_dump.h"

#include "interfaces/message_kinds.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "quillion/store/file_mapping_store.h"
#include "tools/logsift/data_log_walk.h"
#include "tools/logsift/output.h"
#include "tools/logsift/time_text.h"
#include "tools/logsift/trader_log.h"

#include <memory>

namespace logsift {

namespace {

// Deleter for unique_ptr, so the input file is closed on every return.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string_view LegacyDirection(std::uint32_t direction) {
    switch (direction) {
    case 0:
        return "NO_DIR";
    case 1:
        return "SELF_DIR";
    case 2:
        return "INIT_DIR";
    case 4:
        return "IN_DIR";
    case 8:
        return "OUT_DIR";
    case 16:
        return "TERM_DIR";
    default:
        return "UNKN_DIR";
    }
}

std::string_view Direction(std::uint32_t kind) {
    switch (kind) {
    case 1:
        return "SELF_DIR";
    case 2:
        return "IN_DIR";
    case 4:
        return "OUT_DIR";
    default:
        return "UNKN_DIR";
    }
}

std::string_view TypeName(std::int32_t type) {
    return mvr::kinds::DisplayName(static_cast<MessageType>(type));
}

bool DumpLegacy(const std::string& input, Output& out, bool io_only) {
    // "e" is the glibc flag for close-on-exec.
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(input.c_str(), "rbe"));
    if (!file) {
        Diagnose("DumpTraderLogFile: Cannot open input file.");
        return false;
    }
    constexpr std::array<const char*, 3> kHeader{"Number of messages: %d\n", "Output Offset: %d\n",
                                                 "Input Offset: %d\n"};
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < kHeader.size(); ++i) {
        std::uint32_t value = 0;
        if (!ReadHeaderValue(file.get(), value)) {
            return true; // a file cut short ends the dump
        }
        out.Write(mvr::text::Format(std::string_view(kHeader[i]), value));
        // Only the first header value is kept, as the number of records to read.
        count = i == 0 ? value : count;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        auto record = ReadLegacyTraderRecord(file.get());
        if (!record) {
            break; // fewer records than the header counts
        }
        if (io_only && record->direction != 4 && record->direction != 8) {
            continue;
        }
        // Character code 1 is shown as '#'.
        for (char16_t& c : record->text) {
            if (c == 1) {
                c = u'#';
            }
        }
        // Elements 0, 1 and 3 to 7 print as year, month, day, hour, minute, second and
        // milliseconds; element 2 is not printed.
        const auto* t = record->time;
        out.Write(mvr::text::Format("(%s,%s)[%4d%02d%02d-%02d:%02d:%02d.%03d] ==>%S\n",
                                    LegacyDirection(record->direction), TypeName(record->type),
                                    t[0], t[1], t[3], t[4], t[5], t[6], t[7], record->text));
    }
    return true;
}

bool DumpMessageLog(const std::string& input, Output& out, bool io_only) {
    return WalkDataLog<TraderRecord>(
        input, false, "DumpTraderLogFile", [&](std::uint32_t offset, const TraderRecord& r) {
            // Unlike in the statistics dump, a filler record is reported before it is skipped.
            if (r.IsFiller()) {
                Diagnose(mvr::text::Format("DumpTraderLogFile(Record at offset %u fills the "
                                           "place of a message that was never written; skipped)",
                                           offset));
                return;
            }
            if (io_only && r.Kind() != 2 && r.Kind() != 4) {
                return;
            }
            // The transmit time is printed in UTC, not local time.
            const auto t = UtcSystemTime(r.TransmitTime());
            out.Write(mvr::text::Format(
                "{%d}(%s,%s)[%s] ==>%s\n", r.Connection(), Direction(r.Kind()), TypeName(r.Type()),
                mvr::text::Format("%4d%02d%02d-%02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay,
                                  t.wHour, t.wMinute, t.wSecond, t.wMilliseconds),
                RearrangeTraderText(r.Text(), r.Type())));
        });
}

} // namespace

bool DumpTraderLog(int version, const std::string& input, const std::optional<std::string>& output,
                   bool io_only) {
    // Other versions write nothing and succeed without opening the output.
    if (version != 1 && version != 2) {
        return true;
    }
    auto out = Output::Open(output, false);
    if (!out) {
        Diagnose("DumpTraderLogFile: Cannot create output file.");
        return false;
    }
    const bool ok =
        version == 1 ? DumpLegacy(input, *out, io_only) : DumpMessageLog(input, *out, io_only);
    // A flush failure fails the job even when the dump succeeded.
    if (!out->Flush()) {
        Diagnose("DumpTraderLogFile: Cannot write the output.");
        return false;
    }
    return ok;
}

} // namespace logsift
