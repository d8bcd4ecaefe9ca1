// A caller that makes a server hold what it can on many connections, as far as the server
// reads it, then waits for the server to close them:
//   rpc_test_hostile_caller half <socket> <connections> <bytes>
//     sends a bootstrap request on each connection and then all but the last 8 bytes of a
//     message of <bytes> bytes that is no call (its words are zeros);
//   rpc_test_hostile_caller unfinished <socket> <connections> <bootstraps>
//     sends <bootstraps> bootstrap requests on each connection and never finishes them.
// Prints "sent <bytes sent>" once nothing more goes out for a second, then reads and drops
// what the server sends until it has closed every connection ("closed <n>"), or until its
// input closes or a minute has passed ("open <n still open>").
//   rpc_test_hostile_caller capabilities <socket> <connections> <capabilities> <seconds>
//     sends, on every connection at once, a bootstrap request and an activation whose
//     capability table holds <capabilities> capabilities of the caller's; prints "sent
//     <bytes sent>" and then reads nothing for <seconds>, or until its input closes, and
//     prints how many connections the server closed meanwhile ("closed <n>" or "open <n
//     still open>") before it reads the answers of those still open ("answer <text>" for
//     the first) and leaves.
#include "platform/rpc/remote.capnp.h"
#include "tests/platform/rpc/unix_socket.h"

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char> Bootstrap(std::uint32_t question) {
    capnp::MallocMessageBuilder bootstrap;
    bootstrap.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(question);
    const auto words = capnp::messageToFlatArray(bootstrap);
    const auto bytes = words.asChars();
    return {bytes.begin(), bytes.end()};
}

// The bootstrap request, then the message's frame and its body but the last word.
std::vector<char> HalfSent(std::size_t bytes) {
    std::vector<char> out = Bootstrap(0);
    const std::uint32_t frame[2] = {0, static_cast<std::uint32_t>(bytes / 8)}; // one segment
    out.insert(out.end(), reinterpret_cast<const char*>(frame),
               reinterpret_cast<const char*>(frame) + sizeof frame);
    out.resize(out.size() + bytes / 8 * 8 - 8, 0);
    return out;
}

// Bootstrap requests, none ever finished.
std::vector<char> Unfinished(std::uint32_t count) {
    std::vector<char> out;
    for (std::uint32_t question = 0; question < count; ++question) {
        const auto one = Bootstrap(question);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// A bootstrap request and an activation bringing `count` capabilities hosted by us.
std::vector<char> WithCapabilities(std::uint32_t count) {
    std::vector<char> out = Bootstrap(0);
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(1);
    call.initTarget().initPromisedAnswer().setQuestionId(0);
    call.setInterfaceId(capnp::typeId<mvr::rpc::wire::Activator>());
    call.setMethodId(0);
    auto params = call.initParams();
    params.getContent().initAsAnyStruct(0, 2);
    auto caps = params.initCapTable(count);
    for (std::uint32_t i = 0; i < count; ++i)
        caps[i].setSenderHosted(i);
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asChars();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

struct Link {
    int fd;
    std::size_t sent = 0;
    bool open = true;
};

// Reads what the server sent; false once it has closed the connection.
bool Drain(Link& link) {
    char sink[65536];
    for (;;) {
        const ssize_t n = recv(link.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Sends what each connection takes until nothing goes out for a second, reading and
// dropping what the server sends meanwhile when `drain`.
std::size_t SendAll(std::vector<Link>& links, const std::vector<char>& stream, bool drain) {
    auto last_progress = Clock::now();
    std::size_t total = 0;
    while (Clock::now() - last_progress < std::chrono::seconds(1)) {
        bool pending = false;
        for (auto& link : links) {
            if (!link.open || link.sent == stream.size())
                continue;
            pending = true;
            const ssize_t n = send(link.fd, stream.data() + link.sent, stream.size() - link.sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                link.sent += static_cast<std::size_t>(n);
                total += static_cast<std::size_t>(n);
                last_progress = Clock::now();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                link.open = false;
            }
            if (drain && link.open && !Drain(link))
                link.open = false;
        }
        if (!pending)
            break;
        poll(nullptr, 0, 5);
    }
    return total;
}

// The status text of the first answer on `fd` (an answer to the call, or the reason
// for an abort); "" when none comes within ten seconds.
std::string FirstAnswer(int fd) {
    const timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string text;
    (void)kj::runCatchingExceptions([&] {
        for (;;) {
            capnp::StreamFdMessageReader reader(fd);
            auto message = reader.getRoot<capnp::rpc::Message>();
            if (message.isAbort()) {
                text = std::string("abort: ") + message.getAbort().getReason().cStr();
                return;
            }
            if (!message.isReturn() || message.getReturn().getAnswerId() != 1)
                continue;
            auto results = message.getReturn().getResults().getContent().getAs<capnp::AnyStruct>();
            auto status = results.getPointerSection()[0].getAs<mvr::rpc::wire::Status>();
            if (status.isInfo() && status.getInfo().getDescription().isUnits())
                for (const auto unit : status.getInfo().getDescription().getUnits())
                    text += static_cast<char>(unit);
            return;
        }
    });
    return text;
}

// Waits until the server has closed every connection, the input closes or `bound` has
// passed; the count still open. With `drain` what the server sends is read and dropped,
// else nothing is read and only the close is watched for.
std::size_t AwaitClosing(std::vector<Link>& links, std::chrono::seconds bound, bool drain) {
    const auto end = Clock::now() + bound;
    const short watched = drain ? POLLIN : POLLRDHUP;
    for (;;) {
        std::vector<pollfd> polled{{0, POLLIN, 0}};
        for (const auto& link : links)
            if (link.open)
                polled.push_back({link.fd, watched, 0});
        if (polled.size() == 1 || Clock::now() >= end)
            return polled.size() - 1;
        poll(polled.data(), polled.size(), 100);
        if (polled[0].revents != 0) {
            char buf[64];
            if (read(0, buf, sizeof buf) <= 0)
                return polled.size() - 1;
        }
        std::size_t at = 1;
        for (auto& link : links) {
            if (!link.open)
                continue;
            const short events = polled[at++].revents;
            if (drain ? !Drain(link) : (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
                link.open = false;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: rpc_test_hostile_caller half|unfinished|capabilities "
                             "<socket> <connections> <bytes|bootstraps|capabilities> [seconds]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argv[1];
    if (mode == "capabilities" && argc < 6) {
        std::fprintf(stderr, "capabilities needs <seconds>\n");
        return 2;
    }
    if (mode != "half" && mode != "unfinished" && mode != "capabilities") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const std::string path = argv[2];
    const int count = std::atoi(argv[3]);
    const auto amount = std::strtoull(argv[4], nullptr, 10);
    const auto stream = mode == "half" ? HalfSent(amount)
                        : mode == "capabilities"
                            ? WithCapabilities(static_cast<std::uint32_t>(amount))
                            : Unfinished(static_cast<std::uint32_t>(amount));
    std::vector<Link> links;
    for (int i = 0; i < count; ++i) {
        const int fd = mvr::rpc::test::ConnectUnix(path);
        if (fd < 0) {
            std::printf("connect failed: %s\n", std::strerror(errno));
            return 1;
        }
        links.push_back({fd});
    }
    if (mode == "capabilities") {
        std::printf("sent %zu\n", SendAll(links, stream, false));
        const std::size_t open =
            AwaitClosing(links, std::chrono::seconds(std::atoi(argv[5])), false);
        if (open == 0)
            std::printf("closed %zu\n", links.size());
        else
            std::printf("open %zu\n", open);
        for (const auto& link : links)
            if (link.open) {
                std::printf("answer %s\n", FirstAnswer(link.fd).c_str());
                break;
            }
        for (const auto& link : links)
            close(link.fd);
        return 0;
    }
    std::printf("sent %zu\n", SendAll(links, stream, true));
    const std::size_t open = AwaitClosing(links, std::chrono::minutes(1), true);
    if (open == 0)
        std::printf("closed %zu\n", links.size());
    else
        std::printf("open %zu\n", open);
    for (const auto& link : links)
        close(link.fd);
    return 0;
}
