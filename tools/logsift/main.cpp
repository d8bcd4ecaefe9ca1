// logsift: dumps and analyses the system's log files (data logs, trace logs, trader logs,
// proxy logs), writes FIX sequence-number files and per-window statistics.
#include "tools/logsift/jobs.h"
#include "tools/logsift/options.h"
#include "tools/logsift/output.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv, argv + argc);
        const auto command = logsift::ReadCommandLine(args);
        for (const auto& message : command.messages) {
            std::fputs(message.c_str(), stderr);
        }
        std::fflush(stderr);
        if (command.refused) {
            return 1;
        }
        return logsift::RunJob(command);
    } catch (const std::exception& error) {
        logsift::Diagnose(std::string("LogsiftFile(Exception error: ") + error.what() + ")");
        return 1;
    }
}
