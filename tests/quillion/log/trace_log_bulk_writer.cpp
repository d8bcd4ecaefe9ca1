// Writes long lines straight into a trace log, so that the file's lock is held most of
// the time; run as a separate process by the tests that stop or kill a holder.
// Usage: trace_log_bulk_writer <path> <file size> <line length> <lines>
#include "quillion/log/memory_map_file_stream.h"

#include <climits>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    quillion::testing::SetTraceLogFileSize(std::stoull(argv[2]));
    const std::u16string line = std::u16string(std::stoul(argv[3]), u'w') + u"\r\n";
    const int lines = std::stoi(argv[4]);
    quillion::MemoryMapFileStream stream;
    stream.open(argv[1], true);
    for (int i = 0; i < lines; ++i)
        stream.write(line.c_str(), INT_MAX);
    stream.close();
    return 0;
}
