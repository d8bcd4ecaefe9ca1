// Writes debugger output in the way its argument names, for the debug-output tests.
#include "platform/debug/output.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 100;
    const std::string mode = argv[1];
    if (mode == "write") {
        OutputDebugStringW(u"CKOVModule::Initialize(End) caf\u00E9");
        OutputDebugStringA("narrow line\n");
        OutputDebugStringW(nullptr);
        OutputDebugStringA(nullptr);
        return 0;
    }
    if (mode == "flood") {
        // Standard error becomes a pipe that nobody reads: writes must not wait for room.
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) < 0)
            return 101;
        const std::u16string text(1024, u'x');
        for (int i = 0; i < 2000; ++i)
            OutputDebugStringW(text.c_str());
        std::puts("done");
        return 0;
    }
    return 102;
}
