#include "platform/rpc/server_core.h"

#include "platform/eventlog/eventlog.h"
#include "platform/rpc/activator.h"
#include "platform/rpc/call.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/diagnostics.h"
#include "platform/rpc/refusal.h"
#include "platform/rpc/remote_interface.h"
#include "platform/rpc/tls.h"
#include "platform/rpc/tls_peer.h"
#include "platform/sync/socket_events.h"
#include "platform/text/convert.h"

#include <capnp/rpc-twoparty.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace mvr::rpc {
namespace detail {

using ServerCore = mvr::rpc::Server::Core;

namespace {

// Connections refused with a text at once; beyond, a refused connection is closed at
// once, without one.
constexpr std::size_t kMaxRefusing = 32;
// Of a client's broken message, the most of the reason that is logged.
constexpr std::size_t kReasonChars = 300;
// The longest wait between two probes of a TCP client's closed window.
constexpr std::chrono::milliseconds kProbeEvery{1000};

struct IgnoreFailures final : kj::TaskSet::ErrorHandler {
    void taskFailed(kj::Exception&&) override {}
};
IgnoreFailures g_ignore;

// Fulfilled to drop a connection whose client stopped answering its callbacks.
struct DropSwitch {
    kj::Own<kj::PromiseFulfiller<void>> fulfiller;
};

// One more of `count` for as long as it lives, however what it counts ends.
template <class Count> struct Counted {
    explicit Counted(Count& n) : count(n) { ++count; }
    ~Counted() { --count; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Count& count;
};

std::string AddressOf(kj::PeerIdentity& identity) {
    KJ_IF_MAYBE (network, kj::dynamicDowncastIfAvailable<kj::NetworkPeerIdentity>(identity))
        return network->getAddress().toString().cStr();
    return {};
}

// The address without its port: "[::1]:4711" -> "[::1]".
std::string HostOf(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

std::string Describe(DropReason reason) {
    switch (reason) {
    case DropReason::silent:
        return "sent no first message in time";
    case DropReason::stalled:
        return "stopped reading its answers";
    case DropReason::over_memory:
        return "held more than its memory bound for too long";
    case DropReason::unanswered:
        return "did not answer a callback in time";
    case DropReason::broken:
        return "broke the protocol";
    case DropReason::half_message:
        return "stopped sending in the middle of a message";
    case DropReason::none:
        break;
    }
    return "disconnected";
}

} // namespace

// Connections one caller holds; a slot is given back when its connection ends.
class CallerSlot {
public:
    CallerSlot(std::map<std::string, std::size_t>& callers, std::string key)
        : callers_(callers), key_(std::move(key)) {
        ++callers_[key_];
    }
    ~CallerSlot() {
        if (auto it = callers_.find(key_); it != callers_.end() && --it->second == 0)
            callers_.erase(it);
    }
    CallerSlot(const CallerSlot&) = delete;
    CallerSlot& operator=(const CallerSlot&) = delete;
    const std::string& Key() const { return key_; }

private:
    std::map<std::string, std::size_t>& callers_;
    std::string key_;
};

struct Endpoints {
    Endpoints(std::weak_ptr<ServerCore> c, const ServerConfig& config)
        : core(std::move(c)),
          budget(std::make_shared<MemoryBudget>(MemoryBudget::Limits{
              .total = config.server_memory, .per_caller = config.caller_memory})),
          tasks(g_ignore) {}
    // Streams let go while the tasks are destroyed are not handed back to them.
    ~Endpoints() { *alive = false; }
    Endpoints(const Endpoints&) = delete;
    Endpoints& operator=(const Endpoints&) = delete;

    std::weak_ptr<ServerCore> core;
    std::unique_ptr<TlsSetup> tls;
    std::vector<kj::Own<kj::ConnectionReceiver>> receivers;
    std::map<std::string, std::size_t> callers; // connections per caller; outlives tasks
    std::shared_ptr<MemoryBudget> budget;       // outlives tasks
    std::size_t refusing = 0;                   // connections being refused or closed gently
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // The server's stop, which every connection ends with (made once one needs it).
    kj::Own<kj::PromiseFulfiller<kj::Exception>> stop;
    std::optional<kj::ForkedPromise<kj::Exception>> stopping;
    bool stopped = false;
    kj::TaskSet tasks; // accept loops and live connections; destroyed first

    // No connection is taken any more, and each ends with the stop's reason once what is
    // queued for it has gone.
    void Stop();
    kj::Promise<kj::Exception> Stopping();

    kj::Promise<void> AcceptLoop(kj::ConnectionReceiver& receiver, Transport transport);
    void Admit(kj::AuthenticatedStream stream, Transport transport);
    // `socket` is the descriptor beneath the stream (beneath its TLS once it has one).
    void Secured(kj::AuthenticatedStream stream, std::optional<int> socket,
                 kj::Own<CallerSlot> address_slot);
    void Accepted(kj::AuthenticatedStream stream, std::optional<int> socket, Transport transport,
                  kj::Own<CallerSlot> slot);
    void Serve(kj::Own<kj::AsyncIoStream> stream, std::optional<int> socket,
               std::shared_ptr<PeerInfo> peer, kj::Own<CallerSlot> slot);
    // Null when `key` holds as many connections as a caller may (logged).
    kj::Own<CallerSlot> TakeSlot(const std::string& key, std::string& refusal);
    void Refuse(kj::Own<kj::AsyncIoStream> stream, std::string reason);
    void Linger(kj::Own<kj::AsyncIoStream> stream);
};

namespace {

// After a failed accept: out of descriptors, the ones in use get a moment to close.
kj::Promise<void> AfterAcceptFailure(const kj::Exception& e) {
    LogRpcEvent(RpcEvent::accept_failed,
                std::string("accepting a connection failed: ") + e.getDescription().cStr());
    const bool exhausted = FailedWith(e, EMFILE) || FailedWith(e, ENFILE);
    return Loop::Get().Timer().afterDelay((exhausted ? 100 : 10) * kj::MILLISECONDS);
}

} // namespace

kj::Promise<void> Endpoints::AcceptLoop(kj::ConnectionReceiver& receiver, Transport transport) {
    // kj reports some accept failures (no descriptors left) by throwing at once rather
    // than through the promise; either way the loop goes on.
    kj::Promise<kj::AuthenticatedStream> accepted = nullptr;
    KJ_IF_MAYBE (e, kj::runCatchingExceptions([&] { accepted = receiver.acceptAuthenticated(); })) {
        return AfterAcceptFailure(*e).then(
            [this, &receiver, transport] { return AcceptLoop(receiver, transport); });
    }
    return accepted
        .then(
            [this, transport](kj::AuthenticatedStream&& stream) -> kj::Promise<void> {
                // What becomes of the new connection is no failure to accept: a client that
                // went away at once is no news, anything else is its own drop.
                KJ_IF_MAYBE (e,
                             kj::runCatchingExceptions([&] { Admit(kj::mv(stream), transport); })) {
                    if (e->getType() != kj::Exception::Type::DISCONNECTED)
                        LogRpcEvent(RpcEvent::client_dropped,
                                    std::string("dropped a new connection: ") +
                                        e->getDescription().cStr(),
                                    {}, "new connection");
                }
                return kj::READY_NOW;
            },
            [](kj::Exception&& e) { return AfterAcceptFailure(e); })
        .then([this, &receiver, transport] { return AcceptLoop(receiver, transport); });
}

kj::Own<CallerSlot> Endpoints::TakeSlot(const std::string& key, std::string& refusal) {
    auto owner = core.lock();
    if (!owner)
        return kj::Own<CallerSlot>();
    const std::size_t cap = owner->config.max_connections_per_caller;
    if (auto it = callers.find(key); it != callers.end() && it->second >= cap) {
        refusal = "refused: " + key + " holds " + std::to_string(it->second) +
                  " connections already, as many as one caller may (MaxConnectionsPerCaller)";
        LogRpcEvent(RpcEvent::caller_over_limit,
                    "refused a connection of " + key + ": it holds " + std::to_string(it->second) +
                        " already",
                    key);
        return kj::Own<CallerSlot>();
    }
    return kj::heap<CallerSlot>(callers, key);
}

void Endpoints::Refuse(kj::Own<kj::AsyncIoStream> stream, std::string reason) {
    if (refusing >= kMaxRefusing)
        return; // closed at once
    tasks.add(RefuseWithReason(kj::mv(stream), std::move(reason))
                  .attach(kj::heap<Counted<std::size_t>>(refusing)));
}

void Endpoints::Linger(kj::Own<kj::AsyncIoStream> stream) {
    if (refusing >= kMaxRefusing)
        return; // closed at once
    tasks.add(CloseGently(kj::mv(stream)).attach(kj::heap<Counted<std::size_t>>(refusing)));
}

namespace {

// What a connection ends with when the server stops: Cap'n Proto sends it as its abort, and
// the client's calls still unanswered end with it.
kj::Exception StopReason() {
    return kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                         kj::heapString(kServerStopping.data(), kServerStopping.size()));
}

} // namespace

void Endpoints::Stop() {
    stopped = true;
    Stopping(); // made now if no connection needed it yet: one after the stop ends at once
    stop->fulfill(StopReason());
}

kj::Promise<kj::Exception> Endpoints::Stopping() {
    if (!stopping) {
        auto paf = kj::newPromiseAndFulfiller<kj::Exception>();
        stop = kj::mv(paf.fulfiller);
        stopping.emplace(paf.promise.fork());
    }
    return stopping->addBranch();
}

// Counts the new connection against its caller: the peer's uid on the Unix socket, its
// address over TCP (over TLS until the handshake tells its certificate). A stopping server
// closes it at once.
void Endpoints::Admit(kj::AuthenticatedStream stream, Transport transport) {
    if (stopped)
        return;
    std::string key;
    if (transport == Transport::unix_socket) {
        auto& local = kj::downcast<kj::LocalPeerIdentity>(*stream.peerIdentity);
        KJ_IF_MAYBE (uid, local.getCredentials().uid)
            key = "uid " + std::to_string(*uid);
        else
            return; // an unidentified local peer gets nothing
    } else {
        key = "address " + HostOf(AddressOf(*stream.peerIdentity));
    }
    std::string refusal;
    auto slot = TakeSlot(key, refusal);
    if (!slot) {
        // Before the handshake a TLS client can be told nothing.
        if (transport != Transport::tls && !refusal.empty())
            Refuse(kj::mv(stream.stream), std::move(refusal));
        return;
    }
    std::optional<int> socket;
    KJ_IF_MAYBE (fd, stream.stream->getFd())
        socket = *fd;
    // A slow client's system opens its closed window again once it has read part of what
    // it holds; asked about every second, rather than ever later, it is seen to take bytes
    // soon after (a system without the option asks as it always did).
    if (socket && transport != Transport::unix_socket)
        sync::LimitRetransmitWait(*socket, kProbeEvery);
    if (transport != Transport::tls) {
        Accepted(kj::mv(stream), socket, transport, kj::mv(slot));
        return;
    }
    // The handshake runs beside the accept loop; a refused certificate ends it, and the
    // client reads why.
    const std::string who = slot->Key();
    auto lingering = kj::heap<LingeringStream>(
        kj::mv(stream.stream), [this, alive = alive](kj::Own<kj::AsyncIoStream> raw) {
            if (*alive)
                Linger(kj::mv(raw));
        });
    auto* armed = lingering.get();
    stream.stream = kj::mv(lingering);
    tasks.add(tls->context->wrapServer(kj::mv(stream))
                  .then(
                      [this, slot = kj::mv(slot), armed,
                       socket](kj::AuthenticatedStream&& secured) mutable {
                          armed->Disarm();
                          Secured(kj::mv(secured), socket, kj::mv(slot));
                      },
                      [who](kj::Exception&& e) {
                          LogRpcEvent(RpcEvent::handshake_refused,
                                      "TLS handshake with " + who +
                                          " failed: " + e.getDescription().cStr(),
                                      who);
                      }));
}

// Once the handshake has told who calls, the connection counts against its certificate.
void Endpoints::Secured(kj::AuthenticatedStream stream, std::optional<int> socket,
                        kj::Own<CallerSlot> address_slot) {
    auto& identity = kj::downcast<kj::TlsPeerIdentity>(*stream.peerIdentity);
    if (!identity.hasCertificate())
        return;
    std::string refusal;
    auto slot = TakeSlot("certificate " + std::string(identity.getCommonName().cStr()), refusal);
    address_slot = nullptr;
    if (!slot) {
        if (!refusal.empty())
            Refuse(kj::mv(stream.stream), std::move(refusal));
        return;
    }
    Accepted(kj::mv(stream), socket, Transport::tls, kj::mv(slot));
}

void Endpoints::Accepted(kj::AuthenticatedStream stream, std::optional<int> socket,
                         Transport transport, kj::Own<CallerSlot> slot) {
    auto owner = core.lock();
    if (!owner)
        return;
    security::CallContext context;
    std::optional<uid_t> uid;
    std::u16string account;
    LoopOwned<TlsIdentityBox> tls_identity;
    switch (transport) {
    case Transport::unix_socket: {
        auto& local = kj::downcast<kj::LocalPeerIdentity>(*stream.peerIdentity);
        KJ_IF_MAYBE (id, local.getCredentials().uid)
            uid = static_cast<uid_t>(*id);
        else
            return;
        context.authn_level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
        context.peer_machine = text::FromUtf8(eventlog::MachineName());
        break;
    }
    case Transport::tls: {
        auto& identity = kj::downcast<kj::TlsPeerIdentity>(*stream.peerIdentity);
        context.domain = owner->config.domain.empty() ? text::FromUtf8(eventlog::MachineName())
                                                      : owner->config.domain;
        account = text::FromUtf8(identity.getCommonName().cStr());
        context.account = account;
        context.authn_level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
        // The machine is the first name the certificate was issued for.
        const auto names = CertificateDnsNames(identity);
        context.peer_machine = names.empty()
                                   ? text::FromUtf8(AddressOf(identity.getNetworkIdentity()))
                                   : text::FromUtf8(names.front());
        tls_identity = LoopOwned(std::make_unique<TlsIdentityBox>(
            TlsIdentityBox{stream.peerIdentity.downcast<kj::TlsPeerIdentity>()}));
        break;
    }
    case Transport::plain:
        context.authn_level = RPC_C_AUTHN_LEVEL_CONNECT;
        context.peer_machine = text::FromUtf8(AddressOf(*stream.peerIdentity));
        break;
    }
    auto peer = std::make_shared<PeerInfo>(transport, slot->Key(), std::move(context));
    peer->uid = uid;
    peer->certificate_account = std::move(account);
    peer->tls = std::move(tls_identity);
    Serve(kj::mv(stream.stream), socket, std::move(peer), kj::mv(slot));
}

void Endpoints::Serve(kj::Own<kj::AsyncIoStream> stream, std::optional<int> socket,
                      std::shared_ptr<PeerInfo> peer, kj::Own<CallerSlot> slot) {
    auto owner = core.lock();
    if (!owner)
        return;
    auto drop = kj::newPromiseAndFulfiller<void>();
    auto drop_switch = std::make_shared<DropSwitch>(DropSwitch{kj::mv(drop.fulfiller)});
    auto account = budget->Account(slot->Key());
    auto use = std::make_shared<ConnectionUse>(account, owner->config.connection_memory);
    auto site = [&](std::shared_ptr<WorkerPool::Lane> lane) {
        CallSite s;
        s.pool = owner->pool;
        s.lane = std::move(lane);
        s.peer = peer;
        s.account = account;
        s.use = use;
        return s;
    };
    CallSite calls = site(owner->pool->NewLane());
    CallSite nested = site(owner->pool->NewNestedLane());
    auto link = std::make_shared<CallbackLink>();
    link->timeout = std::chrono::milliseconds(owner->config.call_timeout_ms);
    // Runs on the loop thread, from the expired call's timer. A client whose callback
    // waits on a call it made to us meanwhile, which we have not finished, did answer:
    // it is never dropped for a call the server could not run in time.
    link->drop = [weak = std::weak_ptr<DropSwitch>(drop_switch),
                  pool = std::weak_ptr<WorkerPool>(owner->pool), lane = nested.lane] {
        if (auto p = pool.lock(); p && p->InProgress(lane))
            return;
        if (auto s = weak.lock(); s && s->fulfiller->isWaiting())
            s->fulfiller->fulfill();
    };
    link->pool = owner->pool;
    link->nested = nested.lane;
    link->sent = std::make_shared<SentRef>();
    const ConnectionLimits limits{
        .memory_bytes = owner->config.connection_memory,
        .first_message = owner->config.first_message_timeout_ms * kj::MILLISECONDS,
        .stall = owner->config.call_timeout_ms * kj::MILLISECONDS,
    };
    auto connection = kj::heap<Connection>(
        kj::mv(stream), socket,
        kj::heap<Activator>(owner, StubSite{std::move(calls), std::move(nested), link}), limits,
        std::move(use), link->sent, Stopping());
    const std::string who = slot->Key();
    auto counted = kj::heap<Counted<std::atomic<std::size_t>>>(owner->connections);
    auto* raw = connection.get();
    auto ended = connection->WhenDone()
                     .exclusiveJoin(drop.promise.then([] { return DropReason::unanswered; }))
                     .then([who, raw](DropReason reason) {
                         if (reason == DropReason::none)
                             return;
                         std::string text =
                             "dropped a client (" + who + "): it " + Describe(reason);
                         if (reason == DropReason::broken)
                             text += ": " + raw->meter.Broken().substr(0, kReasonChars);
                         LogRpcEvent(RpcEvent::client_dropped, text, who, Describe(reason));
                     });
    tasks.add(ended.attach(kj::mv(connection), kj::mv(counted), kj::mv(drop_switch), kj::mv(slot)));
}

} // namespace detail

Server::Core::Core(ServerConfig c) : config(std::move(c)) {
    pool = std::make_shared<detail::WorkerPool>(detail::WorkerPool::Limits{
        .threads = config.workers, .max_threads = config.max_workers, .queue_limit = 4096});
}

Server::Core::~Core() {
    Stop();
}

HRESULT Server::Core::Find(const CLSID& clsid, ComPtr<IClassFactory>& factory) {
    std::lock_guard lock(mutex);
    for (const auto& [cookie, entry] : classes) {
        if (entry.clsid != clsid)
            continue;
        if (!resumed)
            return CO_E_SERVER_EXEC_FAILURE;
        factory = entry.factory;
        return S_OK;
    }
    return REGDB_E_CLASSNOTREG;
}

namespace {

// How often a stopping server looks whether its connections have ended.
constexpr std::chrono::milliseconds kEndLook{20};

// Makes way for our socket: a socket left behind by an earlier run goes; a live server's
// socket, or anything that is not a socket, stays and the endpoint cannot open.
HRESULT ClaimSocketPath(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return S_OK;
    if (!S_ISSOCK(st.st_mode))
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    if (live)
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    unlink(path.c_str());
    return S_OK;
}

// What Start records of the first endpoint that could not open.
struct Opened : detail::Outcome {
    std::string why;
};

kj::Promise<void> Listen(detail::Endpoints& ep, std::string address, std::uint16_t port,
                         Transport transport, std::atomic<std::uint16_t>* bound, Opened& out) {
    return detail::Loop::Get()
        .Io()
        .getNetwork()
        .parseAddress(address, port)
        .then([&ep, transport, bound, address](kj::Own<kj::NetworkAddress>&& addr) {
            auto receiver = addr->listen();
            if (bound)
                *bound = static_cast<std::uint16_t>(receiver->getPort());
            if (transport == Transport::unix_socket)
                // Anyone on this machine may connect; each call is checked by identity.
                chmod(address.substr(5).c_str(), 0666);
            auto& ref = *receiver;
            ep.receivers.push_back(kj::mv(receiver));
            ep.tasks.add(ep.AcceptLoop(ref, transport));
        })
        .catch_([&out, address, port](kj::Exception&& e) {
            if (FAILED(out.hr))
                return; // the first failure is the one told
            const auto failure = detail::DescribeListenFailure(e);
            out.hr = failure.hr;
            out.why = "cannot listen on " + address +
                      (address.starts_with("unix:") ? "" : " port " + std::to_string(port)) + ": " +
                      failure.reason;
        });
}

// Room for the descriptors the connections need: the soft limit goes up to the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

HRESULT Server::Core::Start() {
    if (endpoints)
        return S_OK;
    RaiseDescriptorLimit();
    // Kept open from now on: the entries that matter come when no descriptor is left.
    eventlog::OpenSinks();
    auto fail = [this](HRESULT hr, std::string why) {
        detail::LogRpcEvent(detail::RpcEvent::listen_failed, why);
        std::lock_guard lock(mutex);
        start_error = std::move(why);
        return hr;
    };
    auto ep = std::make_unique<detail::Endpoints>(weak_from_this(), config);
    std::string why;
    HRESULT setup = S_OK;
    if (config.tls_port) {
        detail::Loop::Get().Run([&] {
            setup = detail::MakeTls(config.tls, true, detail::Loop::Get().Timer(), ep->tls, why);
        });
        if (FAILED(setup)) {
            detail::Loop::Get().Run([&] { ep.reset(); });
            return fail(setup, why);
        }
    }
    if (!config.socket_path.empty()) {
        if (config.socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
            detail::Loop::Get().Run([&] { ep.reset(); });
            return fail(HRESULT_FROM_WIN32(detail::ERROR_FILENAME_EXCED_RANGE),
                        "cannot listen on " + config.socket_path + ": path too long (" +
                            std::to_string(config.socket_path.size()) + " bytes, at most " +
                            std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ")");
        }
        if (const HRESULT hr = ClaimSocketPath(config.socket_path); FAILED(hr)) {
            detail::Loop::Get().Run([&] { ep.reset(); });
            return fail(hr, "another server or file holds " + config.socket_path);
        }
        owns_socket = true;
    }
    auto* raw = ep.get();
    endpoints = detail::LoopOwned(std::move(ep));
    Opened out;
    const auto timeout = std::chrono::milliseconds(10000);
    const HRESULT hr = detail::CallRemote(
        timeout,
        [&](Opened& o) {
            kj::Vector<kj::Promise<void>> all;
            if (!config.socket_path.empty())
                all.add(Listen(*raw, "unix:" + config.socket_path, 0, Transport::unix_socket,
                               nullptr, o));
            if (config.tls_port)
                all.add(Listen(*raw, config.tls_address, *config.tls_port, Transport::tls,
                               &tls_port, o));
            if (config.plain_port)
                all.add(Listen(*raw, config.plain_address, *config.plain_port, Transport::plain,
                               &plain_port, o));
            return kj::joinPromises(all.releaseAsArray());
        },
        out);
    if (FAILED(hr)) {
        Stop();
        if (hr == RPC_E_TIMEOUT)
            return fail(hr, "opening the endpoints took too long");
        return fail(hr, out.why.empty() ? "cannot listen on the configured endpoints" : out.why);
    }
    return S_OK;
}

void Server::Core::EndConnections() {
    auto* ep = endpoints.Get();
    if (!ep || detail::Loop::Gone() || detail::Loop::Get().OnLoopThread() ||
        !detail::Loop::Get().Run([ep] { ep->Stop(); }))
        return;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(config.call_timeout_ms);
    while (connections.load() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(kEndLook);
}

void Server::Core::Stop() {
    const bool served = static_cast<bool>(endpoints);
    EndConnections();
    endpoints.Reset();
    if (owns_socket.exchange(false))
        unlink(config.socket_path.c_str());
    tls_port = 0;
    plain_port = 0;
    // What the clients' reports held back is said before the server goes.
    if (served)
        detail::WriteHeldBackRpcEvents(true);
}

} // namespace mvr::rpc
