#pragma once
// The listeners loaded as the host loads them: SpoolJournal, Parcel, TagWire and the two
// listener libraries registered into this test's own registry and created by class id; a
// recording ILRHook stands in for the scheduler. Texts in the tests write SOH as '|'.
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "interfaces/listener.h"
#include "interfaces/protocol.h"
#include "platform/com/activation.h"
#include "platform/com/variant.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/sync/wsa_errors.h"
#include "platform/text/convert.h"
#include "tests/support/binaries.h"
#include "tests/support/fix_text.h"
#include "tests/support/host_registry.h"
#include "tests/support/message_values.h"
#include "tests/support/spool_journal.h"
#include "tests/support/temp_dir_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mvr::listeners::test {

inline constexpr const char16_t* kRoot = u"Software\\Zarix\\QSV_Service";
inline constexpr std::u16string_view kScheduler = u"S1";
inline constexpr std::u16string_view kKey = u"L1";

using mvr::test::BinaryDir;
using mvr::test::CallExport;
using mvr::test::Fix;
using mvr::test::ValueOf;
using mvr::test::WaitFor;
using mvr::test::Wire;

// What the scheduler would be given: each message's 35, 11, 49 and 50, the size of each
// call, and the fatal errors.
class RecordingHook final : public ComObject<RecordingHook, ILRHook> {
public:
    struct Seen {
        std::u16string type, order, sender, sub;
    };

    HRESULT NewMessages(INT count, ISMessage** messages) override {
        WhileHeld();
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_.load()));
        {
            const std::lock_guard lock(mutex_);
            calls_.push_back(count);
        }
        for (INT i = 0; i < count; ++i) {
            ISMessage* m = messages[i];
            Seen seen{ValueOf(m, msgType).value_or(u""), ValueOf(m, ClOrdID).value_or(u""),
                      ValueOf(m, SenderCompID).value_or(u""),
                      ValueOf(m, SenderSubID).value_or(u"")};
            m->Terminate();
            m->Release();
            const std::lock_guard lock(mutex_);
            seen_.push_back(seen);
        }
        return S_OK;
    }
    HRESULT FatalError(HRESULT hr, BSTR text) override {
        const std::lock_guard lock(mutex_);
        fatal_.emplace_back(hr, std::u16string(BstrView(text)));
        return S_OK;
    }
    std::vector<Seen> Messages() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    // How many messages each call handed in, in order.
    std::vector<INT> Calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::pair<HRESULT, std::u16string>> Fatal() const {
        const std::lock_guard lock(mutex_);
        return fatal_;
    }
    // Each call takes `each` longer, as it does when the trader works on what it is handed
    // on the caller's thread.
    void Slow(std::chrono::milliseconds each) { slow_ms_ = each.count(); }
    // Each call waits until LetGo (a minute at most), as with a trader that does not return.
    void Hold() {
        const std::lock_guard lock(hold_mutex_);
        held_ = true;
    }
    void LetGo() {
        {
            const std::lock_guard lock(hold_mutex_);
            held_ = false;
        }
        hold_changed_.notify_all();
    }
    // True once a call waits in Hold's grip (within 20 s).
    bool WaitHeld() {
        std::unique_lock lock(hold_mutex_);
        return hold_changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_ > 0; });
    }

private:
    void WhileHeld() {
        std::unique_lock lock(hold_mutex_);
        if (!held_)
            return;
        ++holding_;
        hold_changed_.notify_all();
        hold_changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !held_; });
        --holding_;
    }

    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool held_ = false;
    int holding_ = 0;
    std::atomic<long long> slow_ms_{0};
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<INT> calls_;
    std::vector<std::pair<HRESULT, std::u16string>> fatal_;
};

// A plain blocking TCP end on loopback, every wait bounded.
class Peer {
public:
    Peer() = default;
    explicit Peer(int fd) : fd_(fd) { Options(); }
    Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~Peer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // `receive_buffer`: the socket's receive buffer when above 0, set before the connect so
    // that the window offered stays that small.
    static Peer Connect(std::uint16_t port, int receive_buffer = 0) {
        Peer p(::socket(AF_INET, SOCK_STREAM, 0));
        if (receive_buffer > 0)
            ::setsockopt(p.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(p.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(std::exchange(p.fd_, -1));
        }
        return p;
    }
    // Connects once the port listens again (a listener re-listens after each counterparty).
    static Peer ConnectSoon(std::uint16_t port, int receive_buffer = 0) {
        Peer p;
        WaitFor([&] {
            p = Connect(port, receive_buffer);
            return p.Connected();
        });
        return p;
    }
    Peer& operator=(Peer&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    bool Connected() const { return fd_ >= 0; }
    void Write(std::string_view bytes) const {
        ASSERT_TRUE(TryWrite(bytes)) << std::strerror(errno);
    }
    // False once the line is gone: the listener may drop it in the middle of what is sent.
    bool TryWrite(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until `want` bytes came or the peer closed or 20 s passed.
    std::string Read(std::size_t want) const {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out.size() < want && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, want - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the other end closed (or reset) within `bound`.
    bool WaitClosed(std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c;
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n <= 0)
                return true;
        }
        return false;
    }
    int fd() const { return fd_; }
    // Ends the connection with a reset rather than a close.
    void Reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(fd_, -1));
    }
    void Close() { ::close(std::exchange(fd_, -1)); }

private:
    void Options() const {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int fd_ = -1;
};

// Writes the messages `make` gives for 0, 1, 2, ... on a connection as fast as it takes
// them, from a thread of its own, until `count` went, the line failed or Stop is called.
class Flood {
public:
    Flood(int fd, std::uint32_t count, std::function<std::string(std::uint32_t)> make)
        : thread_([this, fd, count, make = std::move(make)] { Run(fd, count, make); }) {}
    ~Flood() { Stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // How many messages were begun: the other end may have read any of them.
    std::uint32_t Begun() const { return begun_; }

private:
    void Run(int fd, std::uint32_t count, const std::function<std::string(std::uint32_t)>& make) {
        constexpr std::uint32_t kPerWrite = 50;
        while (!stop_ && begun_ < count) {
            std::string chunk;
            for (std::uint32_t n = begun_; n < std::min(count, begun_ + kPerWrite); ++n)
                chunk += make(n);
            begun_ = std::min(count, begun_ + kPerWrite);
            for (std::string_view left = chunk; !left.empty() && !stop_;) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t sent =
                    ::send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                if (sent > 0)
                    left.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> begun_{0};
    std::thread thread_;
};

// A listening socket on an ephemeral loopback port.
class Server {
public:
    Server() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~Server() { ::close(fd_); }
    std::uint16_t Port() const { return port_; }
    // The next connection, or an unconnected Peer after 20 s.
    Peer Accept() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return Peer();
        return Peer(::accept(fd_, nullptr, nullptr));
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A port that is free now (bound and released).
inline std::uint16_t FreePort() {
    const Server probe;
    return probe.Port();
}

class ListenerTest : public mvr::test::TempDirTest, public mvr::test::HostRegistry {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        for (const char* library : {"libSpoolJournal.so", "libParcel.so", "libTagWire.so",
                                    "libInboundLink.so", "libOutboundLink.so"})
            ASSERT_EQ(CallExport(library, "DllRegisterServer"), S_OK) << library;
        const std::u16string journal = u"Loggers\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}";
        SetString(journal, u"LoggerName", u"listeners");
        SetString(journal, u"LogDirectory", text::FromUtf8((dir_ / "logs").string()));
        SetNumber(journal, u"LogTraceFlag", 0);
        SetString(u"", u"Logger", u"{72ED479C-81D2-4E6E-A589-369D713DA0F8}");
        SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        SetString(u"Schedulers\\S1\\Protocols\\FIX Protocol", u"CLSID",
                  u"{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}");
        SetString(u"Schedulers\\S1\\Protocols\\FIX Protocol", u"Version", u"FIX.4.4");
        hook_ = RecordingHook::Create();
    }
    void TearDown() override {
        if (listener_)
            listener_->Terminate();
        listener_.Reset();
        if (config_)
            config_->Terminate();
        config_.Reset();
        TempDirTest::TearDown();
    }

public:
    static std::u16string Own() { return u"Schedulers\\S1\\Listeners\\L1"; }
    static std::u16string Shared() { return u"Listeners\\L1"; }

protected:
    // Every InboundLink setting in the scheduler's section.
    static void ConfigureInbound(std::uint16_t port) {
        SetNumber(Own(), u"Timeout", 200);
        SetNumber(Own(), u"ClientPort", 0);
        SetString(Own(), u"ClientAddress", u"127.0.0.1");
        SetNumber(Own(), u"ThisPort", port);
        SetString(Own(), u"ThisAddress", u"127.0.0.1");
        SetString(Own(), u"CompID", u"CLIENT1");
        SetString(Own(), u"SubID", u"DESK");
        SetString(Own(), u"Protocol", u"FIX Protocol");
        SetString(Own(), u"ListenerName", u"inbound");
    }
    static void ConfigureOutbound(std::uint16_t server_port) {
        SetNumber(Own(), u"Timeout", 200);
        SetNumber(Own(), u"ServerPort", server_port);
        SetString(Own(), u"ServerAddress", u"127.0.0.1");
        SetNumber(Own(), u"ThisPort", 0);
        SetString(Own(), u"ThisAddress", u"127.0.0.1");
        SetString(Own(), u"CompID", u"BROKER");
        SetString(Own(), u"SubID", u"DESK");
        SetString(Own(), u"Protocol", u"FIX Protocol");
        SetString(Own(), u"ListenerName", u"outbound");
    }

    ComPtr<IConfigAndReport> Journal() {
        if (!config_)
            config_ = mvr::test::OpenSpoolJournal();
        return config_;
    }

    HRESULT Start(const CLSID& clsid) {
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IListener::iid, listener_.PutVoid()),
                  S_OK);
        Bstr comp, sub;
        return listener_->Initialize(Journal().Get(), Bstr(kScheduler).Get(), Bstr(kKey).Get(),
                                     hook_.Get(), comp.Put(), sub.Put());
    }

    // A message of `type`, made by the codec from a text or bare (INIT, TERM).
    ISMessage* Bare(MessageType type) {
        ComPtr<ISMessage> m;
        EXPECT_EQ(CoCreateInstance(classes::kParcel.clsid, nullptr, CLSCTX_ALL, ISMessage::iid,
                                   m.PutVoid()),
                  S_OK);
        EXPECT_EQ(m->Initialize(nullptr, Bstr(kScheduler).Get(), type, SERVER_SIDE,
                                Bstr(u"Test").Get(), 0, Bstr(u"test").Get()),
                  S_OK);
        return m.Detach();
    }
    ISMessage* Parsed(const std::string& text, MessageSide side = SERVER_SIDE) {
        if (!codec_) {
            EXPECT_EQ(CoCreateInstance(classes::kFIX_Protocol.clsid, nullptr, CLSCTX_ALL,
                                       IProtocol::iid, codec_.PutVoid()),
                      S_OK);
            EXPECT_EQ(codec_->Initialize(Journal().Get(), Bstr(kScheduler).Get()), S_OK);
        }
        ISMessage* m = nullptr;
        EXPECT_EQ(codec_->Parse(Bstr(text::Widen(text)).Get(), side, &m), S_OK) << text;
        return m;
    }
    // Sends INIT or TERM and releases the message afterwards (they stay with the caller).
    // Like the trader's, they come from the trader's CompID to the counterparty's.
    HRESULT Control(MessageType type) {
        ISMessage* m = Bare(type);
        for (const auto& [id, value] :
             {std::pair{SenderCompID, u"GATEWAY"}, std::pair{TargetCompID, u"CLIENT1"}}) {
            Variant v{std::u16string_view(value)};
            EXPECT_EQ(m->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                                  static_cast<LONG>(std::u16string_view(value).size()), &v),
                      S_OK);
        }
        const HRESULT hr = listener_->NewMessage(m);
        m->Terminate();
        m->Release();
        return hr;
    }
    // The listener's network thread is held in the host's callback, handing on what `peer`
    // sent, and a stop runs out of time. Whatever follows (another stop, the trader's INIT and
    // TERM, another Initialize, the host's release) closes nothing under the thread; the
    // thread closes the connection once it is let go, and ends.
    void EverythingAfterAStopThatTimedOut(const Peer& peer, const std::string& sent) {
        ASSERT_TRUE(peer.Connected());
        hook_->Hold();
        peer.Write(sent);
        ASSERT_TRUE(hook_->WaitHeld());
        listener_->Terminate();
        listener_->Terminate();
        Control(INIT_MESSAGE_TYPE);
        Control(TERM_MESSAGE_TYPE);
        Bstr comp, sub;
        EXPECT_TRUE(
            FAILED(listener_->Initialize(Journal().Get(), Bstr(kScheduler).Get(), Bstr(kKey).Get(),
                                         hook_.Get(), comp.Put(), sub.Put())));
        listener_.Reset();
        EXPECT_FALSE(peer.WaitClosed(std::chrono::milliseconds(500)));
        hook_->LetGo();
        EXPECT_TRUE(peer.WaitClosed());
        // The thread has ended once it has let go of the hook.
        EXPECT_TRUE(WaitFor([&] { return hook_->RefCount() == 1; }));
    }

    LONG State() const {
        LONG s = -1;
        listener_->get_StateId(&s);
        return s;
    }

    // How many event-log entries hold `text`.
    std::size_t Events(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& e : eventlog::ReadEntries(event_log_))
            n += e.text.find(text) != std::string::npos;
        return n;
    }
    bool WaitForEvent(const std::string& text) const {
        return WaitFor([&] { return Events(text) > 0; });
    }

    ComPtr<RecordingHook> hook_;
    ComPtr<IConfigAndReport> config_;
    ComPtr<IProtocol> codec_;
    ComPtr<IListener> listener_;
};

} // namespace mvr::listeners::test
