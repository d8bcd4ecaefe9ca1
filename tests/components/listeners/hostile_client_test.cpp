// Hostile peers at the listener's door on the real road: connections that never log on and
// one that sends a byte a second, more of them than the listener holds, each coming back as
// soon as it is dropped. A well-behaved QuickFIX client still logs on within 2 s and has its
// orders answered, and the host's memory and descriptors stay flat.
#include "road_session_fixture.h"

#include <atomic>
#include <dirent.h>

namespace mvr::listeners::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr DWORD kPendingBound = 4;
constexpr int kSilentPeers = 2 * kPendingBound;

// Peers that connect again as soon as their connection ends, until stopped. A trickling
// peer sends the start of a Logon one byte a second.
class Hostiles {
public:
    Hostiles(std::uint16_t port, int silent) {
        for (int i = 0; i < silent; ++i)
            threads_.emplace_back([this, port] { Run(port, false); });
        threads_.emplace_back([this, port] { Run(port, true); });
    }
    ~Hostiles() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    int Connections() const { return connections_; }

private:
    void Run(std::uint16_t port, bool trickle) {
        const std::string logon = Fix("35=A|49=CLIENT1|56=GATEWAY|34=1|52=20260101-10:00:00|");
        while (!stop_) {
            const Peer peer = Peer::Connect(port);
            if (!peer.Connected()) {
                // Refused while a session holds the port: knock again at once.
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            ++connections_;
            std::size_t sent = 0;
            auto next_byte = std::chrono::steady_clock::now();
            while (!stop_) {
                if (trickle && std::chrono::steady_clock::now() >= next_byte) {
                    if (::send(peer.fd(), logon.data() + sent % logon.size(), 1, MSG_NOSIGNAL) != 1)
                        break;
                    ++sent;
                    next_byte += seconds(1);
                }
                pollfd p{peer.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                char c;
                if (::recv(peer.fd(), &c, 1, MSG_DONTWAIT) <= 0)
                    break; // dropped: come back
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<std::thread> threads_;
};

// The resident set of a process, in kilobytes.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// How many Logons the client's output shows going `direction` ("OUT " or "IN ").
int Logons(const std::string& output, std::string_view direction) {
    int n = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        n += line.rfind(direction, 0) == 0 && line.find("|35=A|") != std::string::npos;
    return n;
}

bool Logged(const std::string& output, std::string_view direction) {
    return Logons(output, direction) > 0;
}

int OpenDescriptors(pid_t pid) {
    int n = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (::readdir(dir))
            ++n;
        ::closedir(dir);
    }
    return n;
}

TEST_F(RoadSession, AWellBehavedClientLogsOnWhileHostilePeersKeepComingBack) {
    SetNumber(kRoadListener, u"MaxPendingConnections", kPendingBound);
    SetNumber(kRoadListener, u"LogonTimeout", 2000);
    // Freed memory goes back to the allocator at once, so what is measured is what is held.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0";
    ASSERT_NO_FATAL_FAILURE(StartHost({{"ASAN_OPTIONS", asan}}));
    const pid_t host = Host().Pid();

    Hostiles hostiles(Port(), kSilentPeers);
    std::this_thread::sleep_for(seconds(2));

    // The client is served on the connection its first Logon went out on: pushed out by
    // the peers, it would connect and log on again. How long that takes is the machine's.
    auto client = OrderClient("client", 2, "H");
    ASSERT_TRUE(WaitFor([&] { return Logged(client->Output(), "IN "); }))
        << client->Output() << rig_->Story();
    EXPECT_EQ(Logons(client->Output(), "OUT "), 1) << client->Output() << rig_->Story();
    ExpectClean(*client);
    EXPECT_EQ(AtExchange("H1"), 1);
    EXPECT_EQ(AtExchange("H2"), 1);

    // The peers keep coming back; what the host holds does not grow with them.
    std::this_thread::sleep_for(seconds(2));
    const int connections_before = hostiles.Connections();
    const long resident_before = ResidentKb(host);
    const int descriptors_before = OpenDescriptors(host);
    std::this_thread::sleep_for(seconds(6));
    const long resident_after = ResidentKb(host);
    const int descriptors_after = OpenDescriptors(host);
    EXPECT_GT(hostiles.Connections() - connections_before, kSilentPeers);
    EXPECT_LT(resident_after - resident_before, 4 * 1024)
        << resident_before << " kB, then " << resident_after << " kB";
    EXPECT_LE(descriptors_after, descriptors_before + 2 * static_cast<int>(kPendingBound) + 2)
        << descriptors_before << " descriptors, then " << descriptors_after;
    EXPECT_TRUE(Host().Logs("gives way")) << rig_->Story();
}

} // namespace
} // namespace mvr::listeners::test
