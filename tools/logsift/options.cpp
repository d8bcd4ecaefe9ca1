/*
 * Turns the argument vector into a CommandLine in three steps that run in order and stop at the
 * first refusal. Reader walks the arguments once, and each option sets a field of Settings. Check
 * then rejects forbidden combinations, and Choose picks the single Job to run. Messages pile up in
 * order, and a refusal always carries at least one of them, often the usage text. UsageText fills
 * the kUsage table with the program name and the current version. IsValidFirmId and
 * IsValidIpAddress check the two values that the statistics job needs.
 */
#include "tools/logsift/options.h"

#include "platform/text/format.h"

#include <array>
#include <cctype>
#include <string_view>

namespace logsift {

namespace {

constexpr int kCurrentVersion = 3;
// Replaces a -tm value below 1. With no -tm at all, window_seconds stays 0, and Choose refuses
// -st.
constexpr int kDefaultWindow = 60;

// The usage lines; the second has no line end, so the third continues it.
constexpr std::array<std::string_view, 19> kUsage{{
    "Usage: %s <options> -i <log filename> [-o <report file>]\n",
    "   OR: %s -a [-d <dir>] [-sq] [-f <file>]   dumps all active data files in folder <dir>. "
    "If -sq specified last fix sequence numbers are dumped in different files.",
    "                                            if [-f <file> specified then the specified "
    "file will be processed.\n\n",
    "  Where <options> can be one of the following:\n",
    "        -of                           (offline) dumps an old log file in offline mode "
    "(standart file i/o. No memory mapped.\n",
    "        -v <version>                 specifies the version of the input file. Default is 2 "
    "and corresponds. Current version is %d.\n",
    "       [-tr]                         truncate the data log file. The file cannot be used "
    "from MVR GW for trading any more\n",
    "       [-st -tm <seconds> -fid <FirmID> -ip <ip>] produce statistics\n",
    "       [-wc]                                  produces unicode 16bit files. Only for mvr & "
    "mvr2 without statistics\n",
    "       [-px]                         dump/analyze proxy log files\n",
    "        -fl [-id]     dump/analyze fix (Trader's) log files\n",
    // -id drops the internal records: the text says so.
    "        -id                          option in order to ignore the internal messages "
    "(only input and output messages are dumped)\n",
    "       [-lt -lf -lsp <save pont>]    dump trace log mmap file\n",
    "          -lf                        dumps the log file continuously.\n",
    "          -lsp <save pont>           dump the apropriare save point from trace log mmap "
    "file\n",
    "       [-tx <filter_opts>            option to process text files produced from run of "
    "logsift on trace logs.\n",
    "       Where <filter_opts>           can be one of the following:\n",
    "          -sch <scheduler>           extract messages from the specified scheduler.\n",
    "          [-io]                      extract only input/output messages.\n",
}};

// Decimal with an optional sign, up to the first non-digit; 0 without digits. Saturates
// instead of overflowing.
int ReadNumber(std::string_view text) {
    // Examples: "12ab" gives 12, "-7" gives -7, "-" and "" give 0, and "99999999999" gives
    // 2147483647.
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        // Clamping at every step keeps value at most 0x7FFFFFFF before the next digit, so value *
        // 10 + 9 cannot overflow long long.
        if (value > 0x7FFFFFFF) {
            value = 0x7FFFFFFF;
        }
    }
    // The result lies in [-2147483647, 2147483647], so the cast never narrows.
    return static_cast<int>(negative ? -value : value);
}

// Reader is used once per command line. index_ is shared by Option and Value, so an option that
// takes a value moves the cursor past it and the outer loop resumes after that value.
class Reader {
public:
    explicit Reader(const std::vector<std::string>& argv) : argv_(argv) {}

    CommandLine Read() {
        // The loop stops as soon as an option refuses. The ++index_ step then moves past whatever
        // Option consumed.
        for (index_ = 1; index_ < argv_.size() && !result_.refused; ++index_) {
            Option(argv_[index_]);
        }
        if (!result_.refused) {
            Check();
        }
        if (!result_.refused) {
            Choose();
        }
        return std::move(result_);
    }

private:
    // Usage can follow a Refuse (see Check), so its text comes after the specific message.
    void Usage() {
        result_.refused = true;
        result_.messages.push_back(UsageText(Program()));
    }
    void Refuse(std::string message) {
        result_.refused = true;
        result_.messages.push_back(std::move(message));
    }
    // An empty argv falls back to "logsift" for the usage text.
    std::string Program() const { return argv_.empty() ? "logsift" : argv_[0]; }

    // The next argument as an option's value; none ends with the usage text.
    std::optional<std::string> Value() {
        // An option that needs a value but ends the line refuses with the usage text and consumes
        // nothing.
        if (index_ + 1 >= argv_.size()) {
            Usage();
            return std::nullopt;
        }
        return argv_[++index_];
    }
    // On a missing value the setting keeps its earlier value; refused is already set, so the loop
    // ends.
    void Set(std::optional<std::string>& setting) {
        if (auto value = Value()) {
            setting = std::move(value);
        }
    }
    void SetNumber(int& setting) {
        if (auto value = Value()) {
            setting = ReadNumber(*value);
        }
    }

    void Option(const std::string& arg) {
        // Arguments without a leading '-' are skipped silently, such as a stray word or the value
        // after -f when -f is the last option.
        if (arg.empty() || arg[0] != '-') {
            return;
        }
        // A lone "-" refuses with the usage text.
        if (arg.size() < 2) {
            Usage();
            return;
        }
        Settings& s = result_.settings;
        const std::string_view a(arg);
        // Dispatch is on the second character only. Some cases compare the whole argument, others
        // just a prefix: "-a..." turns on sequence files, "-of..." offline mode, "-px..." the
        // proxy dump, and "-sq..." or "-st..." their flags. Unknown spellings under 'i', 'o', 't'
        // and 'w' are ignored rather than refused.
        switch (a[1]) {
        case 'a':
            s.sequence_files = true;
            return;
        case 'd':
            if (a == "-d") {
                if (auto value = Value()) {
                    s.directory = *value;
                }
                return;
            }
            Usage();
            return;
        case 'f':
            if (a == "-fid") {
                Set(s.firm_id);
            } else if (a == "-fl") {
                s.trader_log = true;
            } else if (a == "-f") {
                // Unlike Value(), a trailing -f with no file is no error. single_file stays unset,
                // and Choose then picks the registry pass.
                if (index_ + 1 < argv_.size()) {
                    s.single_file = argv_[++index_];
                }
            } else {
                Usage();
            }
            return;
        case 'i':
            if (a == "-i") {
                Set(s.input);
            } else if (a == "-ip") {
                Set(s.ip_address);
            } else if (a == "-id") {
                s.internal_filter = true;
            } else if (a == "-io") {
                s.messages_only = true;
            }
            return;
        case 'l':
            if (a == "-lt") {
                s.trace_log = true;
            } else if (a == "-lf") {
                s.follow = true;
            } else if (a == "-lsp") {
                SetNumber(s.save_point);
                // The range check is skipped when the value was missing. An out-of-range value
                // only warns and resets to 1. For example, "-lsp 12" adds the warning, and the job
                // runs with save point 1.
                if (!result_.refused && (s.save_point < 0 || s.save_point > 9)) {
                    result_.messages.emplace_back(
                        "LogsiftFile(Log Save Point must be in range [0,9])\n");
                    s.save_point = 1;
                }
            } else {
                Usage();
            }
            return;
        case 'o':
            if (a == "-o") {
                Set(s.output);
            } else if (a.size() > 2 && a[2] == 'f') {
                s.offline = true;
            }
            return;
        case 'p':
            if (a.starts_with("-px")) {
                s.proxy = true;
            } else {
                Usage();
            }
            return;
        case 's':
            // "-sm..." is tested first and accepted with no effect.
            if (a.size() > 2 && a[2] == 'm') {
                return;
            }
            if (a.size() > 2 && a[2] == 'q') {
                s.sequence_flag = true;
            } else if (a.size() > 2 && a[2] == 't') {
                s.statistics = true;
            } else if (a == "-sch") {
                if (auto value = Value()) {
                    s.scheduler = *value;
                }
            } else {
                Usage();
            }
            return;
        case 't':
            if (a == "-tm") {
                SetNumber(s.window_seconds);
                // Both "-tm 0" and "-tm abc" (ReadNumber gives 0) warn and fall back to 60
                // seconds; neither refuses.
                if (!result_.refused && s.window_seconds < 1) {
                    result_.messages.emplace_back(
                        "LogsiftFile(Minimum timeout for statistics is 1 second. Default timeout "
                        "will be set (60 seconds))\n");
                    s.window_seconds = kDefaultWindow;
                }
            } else if (a == "-tr") {
                s.truncate = true;
            } else if (a == "-tx") {
                s.text_filter = true;
            }
            return;
        case 'v':
            if (a == "-v") {
                SetNumber(s.version);
            } else {
                Usage();
            }
            return;
        case 'w':
            if (a == "-wc") {
                s.wide = true;
            }
            return;
        default:
            Usage(); // outside a to w, or a letter that names no option
            return;
        }
    }

    // Only the first failing rule is reported. The exclusive modes are counted, while offline,
    // wide and follow are not. For example, -lt with -fl gives dumps == 2 and the first refusal.
    // -tx with -st hits the second rule. -io without -tx hits the third. The last two rules also
    // append the usage text.
    void Check() {
        const Settings& s = result_.settings;
        const int dumps = int(s.trace_log) + int(s.trader_log) + int(s.proxy) + int(s.statistics) +
                          int(s.truncate);
        if (dumps > 1) {
            Refuse("LogsiftFile(Cannote set more than one of the following switches: -fl, -lt, "
                   "-st, -p, -tr)\n");
        } else if (s.text_filter && dumps > 0) {
            Refuse("LogsiftFile(-tx must not accompanied with -lt, -fl, -st, -p, -tr)\n");
        } else if (!s.text_filter && s.messages_only) {
            Refuse("LogsiftFile(-io can appear only with -tx)\n");
        } else if (s.output && s.truncate) {
            Refuse("LogsiftFile(Truncate option <-tr> cannot be used with Output options <-o>)\n");
        } else if (s.sequence_files &&
                   (s.trace_log || s.trader_log || s.truncate || s.proxy || s.output || s.input)) {
            Refuse("-a option cannot combined with other dump file options.\n");
            Usage();
        } else if (s.version < 1 || s.version > kCurrentVersion) {
            Refuse("Version number is out of range.\n");
            Usage();
        }
    }

    // The order of tests is the priority. Sequence files win over everything. Without -i no job
    // runs, yet the program is not refused. After that, the first set flag decides, and the plain
    // data-log dump is the fallback.
    void Choose() {
        const Settings& s = result_.settings;
        if (s.sequence_files) {
            result_.job = s.single_file ? Job::sequence_single : Job::sequence_registry;
        } else if (!s.input) {
            result_.job = Job::none;
        } else if (s.statistics) {
            // -st needs -ip, -fid and a window of at least 1. The window is 0 unless -tm was
            // given.
            if (!s.ip_address || !s.firm_id || s.window_seconds < 1) {
                Usage();
            } else if (!IsValidFirmId(*s.firm_id)) {
                Refuse(mvr::text::Format(
                    "LogsiftFile(The firm id must be 1 to 4 letters or digits: %s)\n", *s.firm_id));
            } else if (!IsValidIpAddress(*s.ip_address)) {
                Refuse(mvr::text::Format(
                    "LogsiftFile(The IP address must be a dotted quad such as 10.0.0.1: %s)\n",
                    *s.ip_address));
            } else {
                result_.job = Job::statistics;
            }
        } else if (s.trace_log) {
            result_.job = Job::trace_dump;
        } else if (s.trader_log) {
            result_.job = Job::trader_dump;
        } else if (s.proxy) {
            result_.job = Job::proxy_dump;
        } else if (s.text_filter) {
            result_.job = Job::text_filter;
        } else if (s.truncate) {
            result_.job = Job::truncate;
        } else {
            result_.job = Job::data_log_dump;
        }
    }

    // A reference: the caller's vector must outlive the Reader. ReadCommandLine meets this by
    // using a temporary within one expression.
    const std::vector<std::string>& argv_;
    // Starts past argv[0], the program name.
    std::size_t index_ = 1;
    CommandLine result_;
};

} // namespace

CommandLine ReadCommandLine(const std::vector<std::string>& argv) {
    return Reader(argv).Read();
}

std::string UsageText(const std::string& program) {
    std::string text;
    for (std::size_t i = 0; i < kUsage.size(); ++i) {
        if (i < 2) {
            text += mvr::text::Format(std::string_view(kUsage[i]), program);
        } else if (i == 5) {
            text += mvr::text::Format(std::string_view(kUsage[i]), kCurrentVersion);
        } else {
            text += kUsage[i];
        }
    }
    return text;
}

// Examples: "AB12" is accepted, while "", "ABCDE" and "A-1" are refused. The unsigned char cast
// keeps bytes above 0x7F out of isalnum's negative-argument range.
bool IsValidFirmId(const std::string& text) {
    if (text.empty() || text.size() > 4) {
        return false;
    }
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool IsValidIpAddress(const std::string& text) {
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ++parts;
        if (at == text.size()) {
            return parts == 4;
        }
        if (text[at] != '.' || parts == 4) {
            return false;
        }
        ++at;
    }
}

} // namespace logsift
