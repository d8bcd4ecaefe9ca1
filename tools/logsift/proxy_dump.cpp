/*
 * Dumps a binary proxy log. The file starts with eight uint32 header values, followed by records.
 * Each record holds an OLE date (double), a packed info word, a uint32 global id, and then
 * data_length bytes of text. A summary line comes first, then one line per record, numbered by a
 * running counter for its kind and connection. A short read ends the dump with a diagnostic. An
 * illegal length or message kind also ends it and makes the result false. A failed final flush
 * makes the result false as well.
 */
#include "tools/logsift/proxy_dump.h"

#include "platform/text/format.h"
#include "quillion/store/kind_directions.h"
#include "quillion/store/message_kinds.h"
#include "tools/logsift/output.h"
#include "tools/logsift/time_text.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace logsift {

namespace {

// The largest data length a record may have. Both info layouts can encode more (up to 32767 or
// 1023), so the check matters.
constexpr std::uint32_t kMaxData = 511;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The header's values, in file order, with the message of a failed read of each.
constexpr std::array<const char*, 8> kHeaderFailures{{
    "DumpProxyLogFile(Cannot read the number of KOV outgoing messages: 0x%x)",
    "DumpProxyLogFile(Cannot read the number of KOV incoming messages: 0x%x)",
    "DumpProxyLogFile(Cannot read the last sequence number: CID=0x0, Error=0x%x)",
    "DumpProxyLogFile(Cannot read the number of ORA outgoing messages: 0x%x)",
    "DumpProxyLogFile(Cannot read the number of ORA incoming messages: 0x%x)",
    "DumpProxyLogFile(Cannot read the last sequence number: CID=0x1, Error=0x%x)",
    "DumpProxyLogFile(Cannot read the number of outgoing messages: 0x%x)",
    "DumpProxyLogFile(Cannot read the next level's user id: 0x%x)",
}};

// The error of a failed read as a result code (0 at the end of the file).
std::uint32_t ReadError(std::FILE* file) {
    // Returns 0 when the stream only hit end of file. Otherwise errno is folded into the low 16
    // bits; for example, errno 5 gives 0x80070005.
    if (!std::ferror(file) || errno == 0) {
        return 0;
    }
    return 0x80070000u | static_cast<std::uint32_t>(errno & 0xFFFF);
}

// Raw bytes in host byte order. Callers compare the byte count returned with sizeof to detect a
// short read.
template <class T> std::size_t Read(std::FILE* file, T& value) {
    return std::fread(&value, 1, sizeof value, file);
}

// Indexes the counters array in Counter order, which differs from the order of the header fields.
enum Counter { kov_out, ora_out, kov_in, ora_in, users };

} // namespace

// Bit 31 selects one of two layouts. When it is set, the fields are user (bits 0-4), connection
// (5-7), length (8-22) and kind (23-27). When it is clear, they are user (0-11), connection
// (12-14), length (15-24) and kind (25-30). For example, 0x80000123 gives user 3, connection 1,
// length 1 and kind 0.
ProxyInfo UnpackProxyInfo(std::uint32_t w) {
    if (w & 0x80000000u) {
        return {w & 0x1F, (w >> 5) & 0x7, (w >> 8) & 0x7FFF,
                static_cast<std::int32_t>((w >> 23) & 0x1F)};
    }
    return {w & 0xFFF, (w >> 12) & 0x7, (w >> 15) & 0x3FF,
            static_cast<std::int32_t>((w >> 25) & 0x3F)};
}

bool DumpProxyLog(const std::string& input, const std::optional<std::string>& output, bool wide) {
    // The output is opened before the input. Open returns nullopt only when a path was given, so
    // *output names that path.
    auto out = Output::Open(output, wide);
    if (!out) {
        Diagnose(mvr::text::Format("DumpProxyLogFile(Cannot create the output file: %s)", *output));
        return false;
    }
    const File file(std::fopen(input.c_str(), "rbe"));
    if (!file) {
        Diagnose(mvr::text::Format("DumpProxyLogFile(Cannot open the input file: %s: %s)", input,
                                   std::strerror(errno)));
        return false;
    }
    std::array<std::uint32_t, 8> header{};
    // Each header value has its own failure text, indexed the same way. At end of file the
    // reported code is 0.
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (Read(file.get(), header[i]) != sizeof header[i]) {
            Diagnose(
                mvr::text::Format(std::string_view(kHeaderFailures[i]), ReadError(file.get())));
            return false;
        }
    }
    // Indexes 0 and 3 (KOV and ORA outgoing counts) grow by one when nonzero. For example, 5
    // becomes 6, both in the summary and in the record count.
    for (const std::size_t i : {0u, 3u}) {
        if (header[i] != 0) {
            header[i] += 1;
        }
    }
    // In is ORA plus KOV incoming, and Out is ORA plus KOV outgoing. Indexes 2, 5 and 7 are read
    // but take no part in any count.
    out->Write(mvr::text::Format("DumpProxyLogFile(Number of logged messages: In: %d, Out: %d, "
                                 "Users: %d\n",
                                 header[4] + header[1], header[3] + header[0], header[6]));
    // The sum is taken in 64 bits, so five 32-bit counts cannot wrap.
    const std::uint64_t records =
        std::uint64_t{header[0]} + header[1] + header[3] + header[4] + header[6];
    std::array<std::uint32_t, 5> counters{};
    bool ok = true;
    // Read failures break out but leave ok unchanged. A file shorter than its header claims
    // therefore still returns true if the flush succeeds; only a bad length or kind sets ok to
    // false.
    for (std::uint64_t index = 0; index < records; ++index) {
        // The offset where the record starts, used in the diagnostics.
        const long position = std::ftell(file.get());
        double date = 0;
        if (Read(file.get(), date) != sizeof date) {
            Diagnose(mvr::text::Format("DumpProxyLogFile(Cannot read the message's global logged "
                                       "date. Offset: %u, Idx: %d)",
                                       static_cast<std::uint32_t>(position), index));
            break;
        }
        std::uint32_t word = 0;
        if (Read(file.get(), word) != sizeof word) {
            Diagnose(mvr::text::Format("DumpProxyLogFile(Cannot read the message's info. Idx: %d)",
                                       index));
            break;
        }
        const ProxyInfo info = UnpackProxyInfo(word);
        std::uint32_t global_id = 0;
        if (Read(file.get(), global_id) != sizeof global_id) {
            Diagnose(mvr::text::Format("DumpProxyLogFile(Cannot read the message's global id: "
                                       "Idx: %d, Error: 0x%x)",
                                       index, ReadError(file.get())));
            break;
        }
        // Checked before the buffer is allocated, so a corrupt info word cannot request a large
        // allocation.
        if (info.data_length > kMaxData) {
            Diagnose(mvr::text::Format("DumpProxyLogFile(Illegal data length %u of the message at "
                                       "offset %u, Idx: %d)",
                                       info.data_length, static_cast<std::uint32_t>(position),
                                       index));
            ok = false;
            break;
        }
        std::string data(info.data_length, '\0');
        if (std::fread(data.data(), 1, data.size(), file.get()) != data.size()) {
            Diagnose("DumpProxyLogFile(Cannot read the message's data)");
            break;
        }
        // Outgoing and incoming kinds split by connection id: 0 counts as KOV, anything else as
        // ORA. User kinds fall into the users counter, and any other kind stops the dump.
        Counter counter = users;
        if (mvr4::server::IsOutgoingKind(info.kind, 0)) {
            counter = info.connection_id != 0 ? ora_out : kov_out;
        } else if (mvr4::server::IsIncomingKind(info.kind, 0)) {
            counter = info.connection_id != 0 ? ora_in : kov_in;
        } else if (!mvr4::server::IsUserKind(info.kind)) {
            Diagnose(mvr::text::Format("Illegal Message type. Message: %s", data));
            ok = false;
            break;
        }
        // A date that cannot be converted prints as a zeroed time.
        const auto time = OleDateToSystemTime(date).value_or(SYSTEMTIME{});
        // GMSGID is the record's 1-based position within its counter. For example, the first KOV
        // outgoing and the first ORA incoming record both show 1.
        out->Write(mvr::text::Format(
            "CONID: % 2u, GMSGID: % 10u, USERID: % 6d, DATE: % 17s, MSGDATA: %s\n",
            info.connection_id, ++counters[counter], info.user_id, ShortTimeText(time), data));
    }
    // Write results are unchecked, so this single flush reports every earlier write failure.
    if (!out->Flush()) {
        Diagnose("DumpProxyLogFile(Cannot write the output)");
        return false;
    }
    return ok;
}

} // namespace logsift
