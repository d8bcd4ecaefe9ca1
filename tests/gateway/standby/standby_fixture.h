#pragma once
// A temporary directory with its own registry, the link's settings in it, a report that
// records every line, raw loopback sockets to play the far side, and data logs.
#include "gateway/standby/backup_data_log.h"
#include "gateway/standby/backup_report.h"
#include "gateway/standby/kov_backup.h"
#include "gateway/standby/replication_frame.h"
#include "quillion/store/file_mapping_store.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir_test.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mvr4::server::backup::test {

using DataLogStore = quillion::FileMappingStore<StoredMessage>;

class RecordingReport final : public BackupReport {
public:
    void Error(HRESULT code, std::string_view text) override { Add("E", code, text); }
    void Warning(HRESULT code, std::string_view text) override { Add("W", code, text); }
    void ReportMessage(HRESULT code, std::string_view text) override { Add("R", code, text); }
    // Only the start of a debug line is kept: what tests look for is there, and a flow of
    // long records would keep every text several times over.
    void Debug(std::string_view text) override { Add("D", 0, text.substr(0, 200)); }

    bool Has(std::string_view kind, std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.rfind(kind, 0) == 0 && line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::size_t Count(std::string_view kind, std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_)
            n += line.rfind(kind, 0) == 0 && line.find(text) != std::string::npos;
        return n;
    }

    std::string Dump() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : lines_)
            out += line + "\n";
        return out;
    }

private:
    void Add(std::string_view kind, HRESULT code, std::string_view text) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(kind) + " " + std::to_string(code) + " " + std::string(text));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Waits (bounded) until the condition holds.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A plain blocking loopback socket of the test's own, closed when it goes.
class RawSocket {
public:
    RawSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit RawSocket(int fd) : fd_(fd) {}
    ~RawSocket() { Close(); }
    RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawSocket& operator=(RawSocket&& other) noexcept {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool Bind(const char* address, std::uint16_t port) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local = Address(address, port);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    }
    bool Connect(const char* address, std::uint16_t port) {
        sockaddr_in remote = Address(address, port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0;
    }
    bool SendAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads exactly n bytes within the bound; shorter when the peer closed or time ran out.
    std::string Read(std::size_t n, int bound_ms = 30000) {
        std::string out;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof(buffer), n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // True when the peer closed (or reset) the connection within the bound.
    bool PeerClosed(int bound_ms = 30000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char c;
            if (::recv(fd_, &c, 1, 0) <= 0)
                return true;
        }
        return false;
    }
    static sockaddr_in Address(const char* address, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return a;
    }

private:
    int fd_;
};

// Zeroes `bytes` bytes of a closed data log from `offset` on, as a machine crash leaves
// pages of a file that were never written back.
inline void Zero(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    const std::string zeros(bytes, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The whole announcement of a standby whose data log is `log`: its count and the place of
// its last record.
inline std::string AnnouncementOf(const DataLogStore& log) {
    Announcement announcement;
    announcement.placed = true;
    for (auto it = log.begin(); it != log.end(); ++it) {
        StoredMessage record;
        const std::uint32_t size = log.ReadRecord(it.Position(), record);
        announcement.last = RecordPlace{it.Position(), size, Fingerprint(record)};
        ++announcement.count;
    }
    const auto bytes = EncodeAnnouncement(announcement);
    return std::string(bytes.begin(), bytes.end());
}

// Connects from `from` to the primary's port once it listens (bounded); `before` may set
// options on the socket before it connects.
inline RawSocket ConnectWhenListening(std::uint16_t port, const char* from = "127.0.0.1",
                                      const std::function<void(int)>& before = {}) {
    RawSocket socket;
    bool connected = false;
    Eventually([&] {
        socket = RawSocket();
        if (before)
            before(socket.fd());
        socket.Bind(from, 0);
        connected = socket.Connect("127.0.0.1", port);
        return connected;
    });
    EXPECT_TRUE(connected);
    return socket;
}

// A port nothing listens on at the moment, below the range the kernel gives connections:
// while the primary does not listen, a connect whose own port happened to be the primary's
// would succeed to itself and read back what it sent.
using mvr::test::FreePort;

class StandbyTest : public mvr::test::TempDirTest {
protected:
    struct Settings {
        DWORD link_timeout = 100;
        DWORD queue_timeout = 1000;
        std::uint16_t server_port = 0;
        std::uint16_t client_port = 0;
        std::string server_address = "127.0.0.1";
        std::string client_address = "127.0.0.1";
    };

    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service", 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &service_key_,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(service_key_);
        TempDirTest::TearDown();
    }

    void WriteSettings(const Settings& s) { WriteSettings(service_key_, s); }
    // The link's settings of another gateway's key.
    static void WriteSettings(HKEY service_key, const Settings& s) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(service_key, u"Private", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        using namespace mvr::registry;
        SetDWORDValue(key, u"BackupTimeout", s.queue_timeout);
        SetDWORDValue(key, u"BackupServerTimeout", s.link_timeout);
        SetDWORDValue(key, u"BackupClientTimeout", s.link_timeout);
        SetDWORDValue(key, u"BackupServerPort", s.server_port);
        SetDWORDValue(key, u"BackupClientPort", s.client_port);
        SetStringValue(key, u"BackupServerAddress", Wide(s.server_address));
        SetStringValue(key, u"BackupClientAddress", Wide(s.client_address));
        RegCloseKey(key);
    }

    static std::u16string Wide(const std::string& text) { return {text.begin(), text.end()}; }

    std::shared_ptr<DataLogStore> OpenLog(const std::string& name, std::uint32_t size = 8u << 20) {
        return std::make_shared<DataLogStore>((dir_ / name).string(), size);
    }

    static StoredMessage Numbered(std::uint32_t i, std::size_t text_length = 0) {
        std::string text = "TEXT" + std::to_string(i);
        if (text_length > text.size())
            text.append(text_length - text.size(), 'x');
        return StoredMessage(static_cast<std::uint8_t>('A' + i % 26),
                             static_cast<std::uint8_t>(i % 3), text, i * 7, 1000 + i, 2000 + i);
    }

    static FrameHeader HeaderOf(std::uint32_t index, const StoredMessage& m) {
        FrameHeader h;
        h.user_id = m.UserId();
        h.connection_id = m.ConnectionId();
        h.index = index;
        h.reference = m.Reference();
        h.creation_time = m.CreationTime();
        h.transmission_time = m.TransmissionTime();
        return h;
    }
    static std::string FrameOf(std::uint32_t index, const StoredMessage& m) {
        return EncodeFrame(HeaderOf(index, m), m.Text());
    }
    // The frame of a record that lies at `offset` of the primary's log and takes `size`
    // bytes there.
    static std::string PlacedFrameOf(std::uint32_t index, const StoredMessage& m,
                                     std::uint32_t offset, std::uint32_t size) {
        FrameHeader h = HeaderOf(index, m);
        h.placed = true;
        h.offset = offset;
        h.size = size;
        h.origin = static_cast<std::uint8_t>(m.Origin());
        return EncodeFrame(h, m.Text());
    }

    static std::string CountBytes(std::uint32_t count) {
        const auto bytes = EncodeCount(count);
        return std::string(bytes.begin(), bytes.end());
    }

    HKEY service_key_ = nullptr;
    RecordingReport report_;
};

} // namespace mvr4::server::backup::test
