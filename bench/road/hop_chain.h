#pragma once
// The floor of a round trip over several hops: a chain of plain sockets on this machine,
// each hop TCP over loopback or a Unix stream socket, with one thread at every joint that
// passes a message on and its answer back, and the far end echoing. Nothing is parsed,
// stored or logged, so what is left is the cost of the hops themselves.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace mvr::bench {

enum class Hop { tcp, unix_socket };

class HopChain {
public:
    // `hops` in order from the client; a message of `request` bytes goes out and one of
    // `answer` bytes comes back.
    HopChain(std::vector<Hop> hops, std::size_t request, std::size_t answer);
    ~HopChain();
    HopChain(const HopChain&) = delete;
    HopChain& operator=(const HopChain&) = delete;

    // One request to the far end and its answer back; throws when a hop broke.
    void RoundTrip();

private:
    struct Pair {
        int near = -1; // the client's side of the hop
        int far = -1;
    };
    static Pair Connect(Hop hop);
    void Joint(std::size_t index);

    std::vector<Pair> pairs_;
    std::size_t request_;
    std::size_t answer_;
    std::string out_;
    std::string in_;
    std::vector<std::thread> joints_;
};

} // namespace mvr::bench
