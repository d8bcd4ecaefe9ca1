// The test server: serves the test object with the endpoints configured under the
// registry key given as its argument, prints "ready <tls port> <plain port>", and runs
// until its standard input closes. A second argument "nofile=<n>" limits its descriptors
// to n (soft and hard) before it starts. On its input, "exhaust <n>" takes every
// descriptor but n (answering "exhausted"), "release" gives them back ("released").
#include "gateway/remote/remote.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"
#include "tests/platform/rpc/test_object.h"
#include "tests/support/no_descriptors.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace mvr::rpc;
    const std::u16string key = argc > 1 ? mvr::text::FromUtf8(argv[1]) : std::u16string(kServerKey);
    if (argc > 2 && std::string(argv[2]).starts_with("nofile=")) {
        const rlim_t n = std::stoul(std::string(argv[2]).substr(7));
        const rlimit limit{n, n};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    ServerConfig config;
    if (const HRESULT hr = ReadServerConfig(key, config); FAILED(hr)) {
        std::fprintf(stderr, "config: %08X\n", static_cast<unsigned>(hr));
        return 2;
    }
    mvr4::server::remote::RegisterRemoteInterfaces();
    Server server(config);
    DWORD cookie = 0;
    server.RegisterClassObject(test::kTestClsid, test::MakeTestFactory(), &cookie);
    if (const HRESULT hr = server.Start(); FAILED(hr)) {
        std::fprintf(stderr, "start: %08X %s\n", static_cast<unsigned>(hr),
                     server.StartError().c_str());
        return 3;
    }
    server.Resume();
    std::printf("ready %u %u\n", server.TlsPort(), server.PlainPort());
    std::fflush(stdout);
    // Runs until the test closes our input (or goes away), at most ten minutes.
    std::unique_ptr<mvr::test::NoDescriptorsLeft> exhausted;
    std::string input;
    for (int i = 0; i < 600; ++i) {
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 1000) <= 0)
            continue;
        char buf[64];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0)
            break;
        input.append(buf, static_cast<std::size_t>(n));
        for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
            const std::string command = input.substr(0, nl);
            input.erase(0, nl + 1);
            if (command.starts_with("exhaust ")) {
                exhausted = std::make_unique<mvr::test::NoDescriptorsLeft>();
                for (int free = std::stoi(command.substr(8)); free > 0; --free)
                    exhausted->FreeOne();
                std::printf("exhausted\n");
            } else if (command == "release") {
                exhausted.reset();
                std::printf("released\n");
            }
            std::fflush(stdout);
        }
    }
    exhausted.reset();
    test::ReleaseKept();
    server.Stop();
    return 0;
}
