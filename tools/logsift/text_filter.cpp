#include "tools/logsift/text_filter.h"

#include "tools/logsift/output.h"

#include <algorithm>
#include <array>
#include <fstream>

namespace logsift {

namespace {

constexpr std::string_view kFunction = " Function: ";
constexpr std::string_view kMessage = "Message: 8=";
constexpr std::string_view kReply = "TCPNewReply";
constexpr std::string_view kSend = "NewMessage";

// The last occurrence of `what` that ends at or before `limit`; npos when none.
std::size_t LastEndingBy(std::string_view line, std::string_view what, std::size_t limit) {
    if (limit < what.size()) {
        return std::string_view::npos;
    }
    return line.rfind(what, limit - what.size());
}

} // namespace

// A report line is "<thread> <level>[<time>]= Scheduler: <name>, Module: ..., Function:
// <function>, ..., Description: ...". Messages-only keeps the lines whose function is
// TCPNewReply or NewMessage and that end in "Message: 8=..." and prints the bracketed
// time, the direction and the FIX text. Where a line holds several candidates the last
// one counts, as a greedy pattern over the whole line would take it.
std::optional<std::string> FilterLine(std::string_view line, std::string_view scheduler,
                                      bool messages_only) {
    const std::string tag = "= Scheduler: " + std::string(scheduler) + ",";
    if (!messages_only) {
        if (line.find(tag) == std::string_view::npos) {
            return std::nullopt;
        }
        return std::string(line);
    }
    const std::size_t message = line.rfind(kMessage);
    if (message == std::string_view::npos) {
        return std::nullopt;
    }
    // The last function mark that ends before the message.
    std::size_t function = std::string_view::npos;
    bool reply = false;
    for (const std::string_view name : {kReply, kSend}) {
        const std::string mark = std::string(kFunction) + std::string(name);
        const std::size_t at = LastEndingBy(line, mark, message);
        if (at != std::string_view::npos && (function == std::string_view::npos || at > function)) {
            function = at;
            reply = name == kReply;
        }
    }
    if (function == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t scheduler_at = LastEndingBy(line, tag, function);
    if (scheduler_at == std::string_view::npos || scheduler_at == 0) {
        return std::nullopt;
    }
    const std::size_t close = line.rfind(']', scheduler_at - 1);
    if (close == std::string_view::npos || close == 0) {
        return std::nullopt;
    }
    const std::size_t open = line.rfind('[', close - 1);
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    std::string fix(line.substr(message + kMessage.size() - 2));
    std::replace(fix.begin(), fix.end(), '\x01', '#');
    return std::string(line.substr(open, close - open + 1)) + (reply ? "<=" : "=>") + fix;
}

bool FilterTextFile(const TextFilterOptions& options) {
    std::ifstream in(options.input, std::ios::binary);
    if (!in) {
        Diagnose("FilterTextFile(Cannot open the input file: " + options.input + ")");
        return false;
    }
    auto out = Output::Open(options.output, false);
    if (!out) {
        Diagnose("FilterTextFile(Cannot create the output file: " + *options.output + ")");
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back(); // the trace log ends its lines with CR LF
        }
        if (auto kept = FilterLine(line, options.scheduler, options.messages_only)) {
            out->Write(*kept);
            out->Write("\n");
        }
    }
    if (in.bad()) {
        Diagnose("FilterTextFile(Cannot read the input file: " + options.input + ")");
        return false;
    }
    if (!out->Flush()) {
        Diagnose("FilterTextFile(Cannot write the output)");
        return false;
    }
    return true;
}

} // namespace logsift
