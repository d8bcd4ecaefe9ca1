// tallyup: computes the member's statistics of today's data log with logsift and uploads
// them to the exchange's statistics FTP server.
#include "tools/tallyup/run.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    try {
        return tallyup::Run(std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception& error) {
        std::printf("\n\nCannot send statistics to ZARIX: %s.\n\n", error.what());
        return tallyup::kFailure;
    }
}
