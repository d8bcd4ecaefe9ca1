#pragma once
// A slow line in front of the server's Unix socket: it takes one client's connection on a
// socket of its own and connects it to the server, passing on what the client sends at once
// and what the server sends at a fixed rate, and reading from the server no faster than it
// passes on, as a slow line does.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace mvr::rpc::test {

class SlowRelay {
public:
    // Listens on `path` at once; `rate` in bytes a second.
    SlowRelay(const std::string& path, std::string server_path, std::size_t rate);
    ~SlowRelay();
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    // Bytes of the server's passed on to the client so far.
    std::size_t Passed() const { return passed_; }

private:
    void Run();
    // Passes what the two ends send until either goes or the relay stops.
    void Pass(int client, int server);

    int listener_ = -1;
    const std::string server_path_;
    const std::size_t rate_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> passed_{0};
    std::thread thread_;
};

} // namespace mvr::rpc::test
