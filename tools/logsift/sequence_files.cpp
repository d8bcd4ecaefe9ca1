/*
 * Writes FIX sequence-number files. ExtractSequenceNumbers reads one trader log and keeps the last
 * outgoing and the last incoming sequence number. It writes them as "out : in" to a .seqnums file
 * named after the log or scheduler. One entry point handles a single log file in a directory. The
 * other walks every scheduler under the host registry key and finds each active scheduler's trader
 * log directory and today's log. Registry failures are raised as RegistryError, and
 * SequenceFilesOfSchedulers turns them into one diagnostic that ends the whole pass. Only version
 * 1 writes files; other versions return true after the name and registry checks.
 */
#include "tools/logsift/sequence_files.h"

#include "interfaces/message_enums.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "platform/time/date_format.h"
#include "tools/logsift/output.h"
#include "tools/logsift/trader_log.h"

#include <cstdio>
#include <memory>

namespace logsift {

namespace {

// A record whose direction has this bit set updates last_in; any other record updates last_out.
constexpr std::uint32_t kInDirection = 4;
constexpr char16_t kHostKey[] = u"Software\\Zarix\\QSV_Service";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Adds '/' unless a '/' or '\\' already ends the path. For example, "logs" becomes "logs/", and ""
// becomes "/".
std::string WithSeparator(std::string directory) {
    if (directory.empty() || (directory.back() != '/' && directory.back() != '\\')) {
        directory += '/';
    }
    return directory;
}

// A name that becomes part of a file name must not lead into another directory.
bool IsPlainName(const std::string& name) {
    // Examples: "sched1" passes, while "a/b", "" and any name containing "..", such as "x..y",
    // fail.
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::string SequenceFileName(const std::string& directory, const std::string& name) {
    return WithSeparator(directory) + "FIX.4.4-vyne-" + name + ".seqnums";
}

// Carries the registry status and a display path. Message() builds the reported text, while what()
// is fixed. It is caught only in SequenceFilesOfSchedulers.
class RegistryError : public std::exception {
public:
    RegistryError(LSTATUS code, std::u16string key) : code_(code), key_(std::move(key)) {}
    std::string Message() const {
        return mvr::text::Format("Registry Error: %ld, Section/Key: %S", code_, key_);
    }
    const char* what() const noexcept override { return "registry error"; }

private:
    LSTATUS code_;
    std::u16string key_;
};

// name is opened relative to parent, and shown is the fuller path used only in the error. The key
// is opened read-only and owned by the returned UniqueKey.
mvr::registry::UniqueKey OpenKey(HKEY parent, const std::u16string& name,
                                 const std::u16string& shown) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        throw RegistryError(status, shown);
    }
    return mvr::registry::UniqueKey(key);
}

// capacity is in characters. Assigning from c_str() stops at the first NUL, and value is left
// untouched on failure.
LSTATUS ReadString(HKEY key, const char16_t* name, std::size_t capacity, std::u16string& value) {
    std::u16string buffer(capacity, u'\0');
    ULONG chars = static_cast<ULONG>(capacity);
    const LSTATUS status = mvr::registry::QueryStringValue(key, name, buffer.data(), &chars);
    if (status == ERROR_SUCCESS) {
        value.assign(buffer.c_str());
    }
    return status;
}

// The log directory of a scheduler's trader: its own, else its component's.
std::string TraderLogDirectory(HKEY host, const std::u16string& scheduler, HKEY trader) {
    std::u16string directory;
    // Any failure to read the trader's own LogDirectory, not only a missing value, leads to the
    // CLSID fallback.
    if (ReadString(trader, u"LogDirectory", 255, directory) == ERROR_SUCCESS) {
        return mvr::text::Narrow(directory);
    }
    std::u16string clsid;
    if (const LSTATUS status = ReadString(trader, u"CLSID", 128, clsid); status != ERROR_SUCCESS) {
        throw RegistryError(status, scheduler + u"\\Trader\\LogDirectory");
    }
    // The component key is opened relative to the host key, and the full path is kept only for
    // messages.
    const std::u16string section = std::u16string(kHostKey) + u"\\Traders\\" + clsid;
    const auto component = OpenKey(host, u"Traders\\" + clsid, section);
    if (const LSTATUS status = ReadString(component.get(), u"LogDirectory", 255, directory);
        status != ERROR_SUCCESS) {
        throw RegistryError(status, section + u"\\LogDirectory");
    }
    return mvr::text::Narrow(directory);
}

// One scheduler's sequence file; false when it could not be written (reported).
bool OneScheduler(int version, const std::string& directory, HKEY host, HKEY schedulers,
                  const std::u16string& name) {
    // Order matters. A missing Active value throws and ends the whole pass. Inactive schedulers
    // are skipped with true. Trader keys are read for every active scheduler before the name and
    // date checks, so registry errors are raised whatever the version.
    const auto key = OpenKey(schedulers, name, name);
    DWORD active = 0;
    if (const LSTATUS status = mvr::registry::QueryDWORDValue(key.get(), u"Active", active);
        status != ERROR_SUCCESS) {
        throw RegistryError(status, name + u"\\Active");
    }
    if (active == 0) {
        return true;
    }
    const auto trader = OpenKey(key.get(), u"Trader", name + u"\\Trader");
    const std::string log_directory = TraderLogDirectory(host, name, trader.get());
    const std::string scheduler = mvr::text::Narrow(name);
    // The registry name becomes part of both the log path and the output path, so it is checked
    // before either is built.
    if (!IsPlainName(scheduler)) {
        Diagnose("SequenceFiles(The scheduler name " + scheduler +
                 " would lead out of the directory; skipped)");
        return false;
    }
    // The log path is <log directory>/<scheduler>_<YYYYMMDD>.log, so the date must have exactly 8
    // characters.
    const std::string today = mvr::text::Narrow(mvr::time::TodayYyyyMmDd());
    if (today.size() != 8) {
        Diagnose("GetDateFormat error.");
        return false;
    }
    if (version != 1) {
        return true;
    }
    return ExtractSequenceNumbers(WithSeparator(log_directory) + scheduler + "_" + today + ".log",
                                  SequenceFileName(directory, scheduler));
}

} // namespace

// Progress goes to stdout with "\r\n" endings. The sequence file is created, emptied if it exists,
// before the log header is read, so any later failure leaves it empty.
bool ExtractSequenceNumbers(const std::string& trader_log, const std::string& sequence_file) {
    std::fputs(("Processing Trader Log File: " + trader_log + "\r\n").c_str(), stdout);
    std::fflush(stdout);
    const File log(std::fopen(trader_log.c_str(), "rbe"));
    if (!log) {
        Diagnose("DumpTraderLogFile: Cannot open input file.");
        return false;
    }
    const File out(std::fopen(sequence_file.c_str(), "we"));
    if (!out) {
        Diagnose("DumpTraderLogFile: Cannot create the sequence file " + sequence_file + ".");
        return false;
    }
    // The three header values are read in file order, and count sets how many records the loop
    // reads.
    std::uint32_t count = 0;
    std::uint32_t output_offset = 0;
    std::uint32_t input_offset = 0;
    if (!ReadHeaderValue(log.get(), count) || !ReadHeaderValue(log.get(), output_offset) ||
        !ReadHeaderValue(log.get(), input_offset)) {
        Diagnose("DumpTraderLogFile: Cannot read file.");
        return false;
    }
    std::uint32_t last_out = 0;
    std::uint32_t last_in = 0;
    // The first unreadable record stops the job with false, and nothing is written.
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto record = ReadLegacyTraderRecord(log.get());
        if (!record) {
            Diagnose("DumpTraderLogFile: Cannot read file.");
            return false;
        }
        // A number of 0 is never stored. Later records overwrite earlier ones, so the last in file
        // order wins, not the largest. For example, outgoing numbers 5, 7, 6 give last_out 6.
        const std::uint32_t number = SequenceNumberOf(record->text);
        // Session and application messages only; the start and stop commands carry none.
        if (number > 0 && record->type >= LOGON_MESSAGE_TYPE) {
            (record->direction & kInDirection ? last_in : last_out) = number;
        }
    }
    // For example, "12 : 9", with no line end.
    const std::string text = mvr::text::Format("%d : %d", last_out, last_in);
    // Both the write and the flush are checked, so a full disk is reported here.
    if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() ||
        std::fflush(out.get()) != 0) {
        Diagnose("DumpTraderLogFile: Cannot write the sequence file " + sequence_file + ".");
        return false;
    }
    return true;
}

// The log is read from directory/file, and the output is written to the same directory under the
// prefixed name. Versions other than 1 return true without opening anything.
bool SequenceFileOfOneLog(int version, const std::string& directory, const std::string& file) {
    if (!IsPlainName(file)) {
        Diagnose("SequenceFiles(The file name " + file + " would lead out of the directory)");
        return false;
    }
    if (version != 1) {
        return true;
    }
    return ExtractSequenceNumbers(WithSeparator(directory) + file,
                                  SequenceFileName(directory, file));
}

// The host and Schedulers keys must open, or the pass ends with the registry diagnostic.
bool SequenceFilesOfSchedulers(int version, const std::string& directory) {
    try {
        const auto host = OpenKey(HKEY_LOCAL_MACHINE, kHostKey, kHostKey);
        const auto schedulers =
            OpenKey(host.get(), u"Schedulers", std::u16string(kHostKey) + u"\\Schedulers");
        bool ok = true;
        for (DWORD index = 0;; ++index) {
            // length goes in as the buffer size and comes back as the name length without the NUL.
            // A name too long for the buffer returns an error status, and that index is skipped.
            char16_t name[128] = {};
            DWORD length = 128;
            const LSTATUS status = RegEnumKeyExW(schedulers.get(), index, name, &length, nullptr,
                                                 nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (status != ERROR_SUCCESS) {
                continue;
            }
            // OneScheduler is evaluated before "&& ok", so a failure never short-circuits the
            // remaining schedulers.
            ok = OneScheduler(version, directory, host.get(), schedulers.get(),
                              std::u16string(name, length)) &&
                 ok;
        }
        return ok;
    } catch (const RegistryError& error) {
        Diagnose(error.Message());
        return false;
    }
}

} // namespace logsift
