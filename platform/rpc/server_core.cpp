#include "platform/rpc/server_core.h"

#include "platform/eventlog/eventlog.h"
#include "platform/rpc/call.h"
#include "platform/rpc/stubs.h"
#include "platform/rpc/tls.h"
#include "platform/rpc/tls_peer.h"
#include "platform/text/convert.h"

#include <capnp/rpc-twoparty.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace mvr::rpc {
namespace detail {

using ServerCore = mvr::rpc::Server::Core;

namespace {

// What one client may make the server hold: a call of at most 8 MiB (orders and
// commands are far smaller), and at most 32 MiB of calls not yet answered per
// connection; past that the server stops reading from it until calls finish.
constexpr std::uint64_t kCallLimitWords = (std::uint64_t{8} << 20) / sizeof(capnp::word);
constexpr std::size_t kFlowLimitWords = (std::size_t{32} << 20) / sizeof(capnp::word);
// Interfaces one activation may ask for.
constexpr unsigned kMaxActivationInterfaces = 64;

capnp::ReaderOptions CallReaderOptions() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kCallLimitWords;
    return options;
}

struct IgnoreFailures final : kj::TaskSet::ErrorHandler {
    void taskFailed(kj::Exception&&) override {}
};
IgnoreFailures g_ignore;

// The bootstrap object of one connection: activation by CLSID.
class Activator final : public wire::Activator::Server {
public:
    Activator(std::weak_ptr<ServerCore> core, CallSite site, std::shared_ptr<CallbackLink> link)
        : core_(std::move(core)), site_(std::move(site)), link_(std::move(link)) {}

    kj::Promise<void> createInstance(CreateInstanceContext context) override {
        struct Result : Outcome {
            ComPtr<IUnknown> object;
        };
        auto p = context.getParams();
        const auto clsid = ReadGuid(p.getClsid());
        auto core = core_.lock();
        ComPtr<IClassFactory> factory;
        HRESULT found = clsid ? E_INVALIDARG : REGDB_E_CLASSNOTREG;
        if (clsid)
            found = core ? core->Find(*clsid, factory) : CO_E_SERVER_EXEC_FAILURE;
        std::vector<IID> iids;
        if (p.getIids().size() > kMaxActivationInterfaces)
            found = E_INVALIDARG;
        else
            for (auto bytes : p.getIids())
                iids.push_back(ReadGuid(bytes).value_or(GUID_NULL));
        return Dispatch<Result>(
            site_,
            [factory, found](Result& r) {
                if (FAILED(found))
                    return found;
                return factory->CreateInstance(nullptr, IUnknown::iid, r.object.PutVoid());
            },
            [context, iids = std::move(iids), site = site_, link = link_](Result& r) mutable {
                auto results = context.getResults();
                WriteStatus(results.initStatus(), r.hr, r.error);
                if (FAILED(r.hr))
                    return;
                auto list = results.initResults(static_cast<unsigned>(iids.size()));
                for (unsigned i = 0; i < iids.size(); ++i)
                    WriteInterface(list[i], iids[i], r.object, site, link);
            });
    }

private:
    std::weak_ptr<ServerCore> core_;
    CallSite site_;
    std::shared_ptr<CallbackLink> link_;
};

// Answers queued for one client before the server stops reading its requests. A client
// that sends without reading would otherwise grow the queue without end, and a long
// queue overflows the loop thread's stack when its connection is destroyed.
constexpr std::size_t kOutgoingQueueLimit = 256;

// The client's stream, read only while the answers queued for it stay few.
class PacedStream final : public kj::AsyncIoStream {
public:
    explicit PacedStream(kj::Own<kj::AsyncIoStream> inner) : inner_(kj::mv(inner)) {}
    void Pace(capnp::TwoPartyVatNetwork& network) { network_ = &network; }

    kj::Promise<size_t> tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override {
        if (network_ && network_->getCurrentQueueCount() > kOutgoingQueueLimit)
            return Loop::Get()
                .Timer()
                .afterDelay(5 * kj::MILLISECONDS)
                .then([this, buffer, min_bytes, max_bytes] {
                    return tryRead(buffer, min_bytes, max_bytes);
                });
        return inner_->tryRead(buffer, min_bytes, max_bytes);
    }
    kj::Promise<void> write(const void* buffer, size_t size) override {
        return inner_->write(buffer, size);
    }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        return inner_->write(pieces);
    }
    kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void abortRead() override { inner_->abortRead(); }

private:
    kj::Own<kj::AsyncIoStream> inner_;
    capnp::TwoPartyVatNetwork* network_ = nullptr;
};

// One client connection, from accept to disconnect.
struct Connection {
    Connection(kj::Own<kj::AsyncIoStream> s, capnp::Capability::Client bootstrap)
        : stream(kj::heap<PacedStream>(kj::mv(s))),
          network(*stream, capnp::rpc::twoparty::Side::SERVER, CallReaderOptions()),
          rpc(capnp::makeRpcServer(network, kj::mv(bootstrap))) {
        stream->Pace(network);
        rpc.setFlowLimit(kFlowLimitWords);
    }
    kj::Own<PacedStream> stream;
    capnp::TwoPartyVatNetwork network;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

// Fulfilled to drop a connection whose client stopped answering.
struct DropSwitch {
    kj::Own<kj::PromiseFulfiller<void>> fulfiller;
};

// A client that stops reading its answers is dropped like one that stops answering its
// callbacks: once an answer has waited longer than a call may take.
kj::Promise<void> WhenStalled(capnp::TwoPartyVatNetwork& network, kj::Duration bound) {
    return Loop::Get()
        .Timer()
        .afterDelay(250 * kj::MILLISECONDS)
        .then([&network, bound]() -> kj::Promise<void> {
            if (network.getOutgoingMessageWaitTime() > bound)
                return kj::READY_NOW;
            return WhenStalled(network, bound);
        });
}

struct Counted {
    explicit Counted(std::atomic<std::size_t>& n) : count(n) { ++count; }
    ~Counted() { --count; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    std::atomic<std::size_t>& count;
};

} // namespace

struct Endpoints {
    explicit Endpoints(std::weak_ptr<ServerCore> c) : core(std::move(c)), tasks(g_ignore) {}

    std::weak_ptr<ServerCore> core;
    std::unique_ptr<TlsSetup> tls;
    std::vector<kj::Own<kj::ConnectionReceiver>> receivers;
    kj::TaskSet tasks; // accept loops and live connections; destroyed first

    kj::Promise<void> AcceptLoop(kj::ConnectionReceiver& receiver, Transport transport);
    void Accepted(kj::AuthenticatedStream stream, Transport transport);
    void Serve(kj::Own<kj::AsyncIoStream> stream, std::shared_ptr<PeerInfo> peer);
};

kj::Promise<void> Endpoints::AcceptLoop(kj::ConnectionReceiver& receiver, Transport transport) {
    return receiver.acceptAuthenticated()
        .then([this, transport](kj::AuthenticatedStream&& stream) {
            if (transport == Transport::tls) {
                // The handshake runs beside the accept loop; a refused certificate ends it.
                tasks.add(tls->context->wrapServer(kj::mv(stream))
                              .then([this](kj::AuthenticatedStream&& secured) {
                                  Accepted(kj::mv(secured), Transport::tls);
                              }));
            } else {
                Accepted(kj::mv(stream), transport);
            }
        })
        .catch_([](kj::Exception&&) {
            // A failed accept (no descriptors left, say) is tried again shortly.
            return Loop::Get().Timer().afterDelay(100 * kj::MILLISECONDS);
        })
        .then([this, &receiver, transport] { return AcceptLoop(receiver, transport); });
}

namespace {

std::u16string AddressOf(kj::PeerIdentity& identity) {
    KJ_IF_MAYBE (network, kj::dynamicDowncastIfAvailable<kj::NetworkPeerIdentity>(identity))
        return text::FromUtf8(network->getAddress().toString().cStr());
    return {};
}

} // namespace

void Endpoints::Accepted(kj::AuthenticatedStream stream, Transport transport) {
    auto owner = core.lock();
    if (!owner)
        return;
    auto peer = std::make_shared<PeerInfo>();
    peer->transport = transport;
    switch (transport) {
    case Transport::unix_socket: {
        auto& local = kj::downcast<kj::LocalPeerIdentity>(*stream.peerIdentity);
        KJ_IF_MAYBE (uid, local.getCredentials().uid) {
            peer->context = security::LocalUserContext(static_cast<uid_t>(*uid));
        } else {
            return; // an unidentified local peer gets nothing
        }
        peer->context.authn_level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
        peer->context.peer_machine = text::FromUtf8(eventlog::MachineName());
        break;
    }
    case Transport::tls: {
        auto& identity = kj::downcast<kj::TlsPeerIdentity>(*stream.peerIdentity);
        if (!identity.hasCertificate())
            return;
        const std::u16string domain = owner->config.domain.empty()
                                          ? text::FromUtf8(eventlog::MachineName())
                                          : owner->config.domain;
        peer->context =
            security::AccountContext(text::FromUtf8(identity.getCommonName().cStr()), domain);
        peer->context.authn_level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
        // The machine is the first name the certificate was issued for.
        const auto names = CertificateDnsNames(identity);
        peer->context.peer_machine = names.empty() ? AddressOf(identity.getNetworkIdentity())
                                                   : text::FromUtf8(names.front());
        peer->tls = LoopOwned(std::make_unique<TlsIdentityBox>(
            TlsIdentityBox{stream.peerIdentity.downcast<kj::TlsPeerIdentity>()}));
        break;
    }
    case Transport::plain:
        peer->context.authn_level = RPC_C_AUTHN_LEVEL_CONNECT;
        peer->context.peer_machine = AddressOf(*stream.peerIdentity);
        break;
    }
    Serve(kj::mv(stream.stream), std::move(peer));
}

void Endpoints::Serve(kj::Own<kj::AsyncIoStream> stream, std::shared_ptr<PeerInfo> peer) {
    auto owner = core.lock();
    if (!owner)
        return;
    auto drop = kj::newPromiseAndFulfiller<void>();
    auto drop_switch = std::make_shared<DropSwitch>(DropSwitch{kj::mv(drop.fulfiller)});
    auto link = std::make_shared<CallbackLink>();
    link->timeout = std::chrono::milliseconds(owner->config.call_timeout_ms);
    // Runs on the loop thread, from the expired call's timer.
    link->drop = [weak = std::weak_ptr<DropSwitch>(drop_switch)] {
        if (auto s = weak.lock(); s && s->fulfiller->isWaiting())
            s->fulfiller->fulfill();
    };
    CallSite site{owner->pool, std::move(peer)};
    auto connection = kj::heap<Connection>(
        kj::mv(stream), kj::heap<Activator>(owner, std::move(site), std::move(link)));
    auto counted = kj::heap<Counted>(owner->connections);
    const kj::Duration bound = owner->config.call_timeout_ms * kj::MILLISECONDS;
    auto ended = connection->network.onDisconnect()
                     .exclusiveJoin(kj::mv(drop.promise))
                     .exclusiveJoin(WhenStalled(connection->network, bound));
    tasks.add(ended.attach(kj::mv(connection), kj::mv(counted), kj::mv(drop_switch)));
}

} // namespace detail

Server::Core::Core(ServerConfig c) : config(std::move(c)) {
    pool = std::make_shared<detail::WorkerPool>(std::max<DWORD>(config.workers, 1), 4096);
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

kj::Promise<void> Listen(detail::Endpoints& ep, std::string address, std::uint16_t port,
                         Transport transport, std::atomic<std::uint16_t>* bound) {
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
        });
}

} // namespace

HRESULT Server::Core::Start() {
    if (endpoints)
        return S_OK;
    auto ep = std::make_unique<detail::Endpoints>(weak_from_this());
    std::string why;
    HRESULT setup = S_OK;
    if (config.tls_port) {
        detail::Loop::Get().Run([&] {
            setup = detail::MakeTls(config.tls, true, detail::Loop::Get().Timer(), ep->tls, why);
        });
        if (FAILED(setup)) {
            std::lock_guard lock(mutex);
            start_error = why;
            detail::Loop::Get().Run([&] { ep.reset(); });
            return setup;
        }
    }
    if (!config.socket_path.empty()) {
        if (const HRESULT hr = ClaimSocketPath(config.socket_path); FAILED(hr)) {
            {
                std::lock_guard lock(mutex);
                start_error = "another server or file holds " + config.socket_path;
            }
            detail::Loop::Get().Run([&] { ep.reset(); });
            return hr;
        }
        owns_socket = true;
    }
    auto* raw = ep.get();
    endpoints = detail::LoopOwned(std::move(ep));
    detail::Outcome out;
    const auto timeout = std::chrono::milliseconds(10000);
    const HRESULT hr = detail::CallRemote(
        timeout,
        [&](detail::Outcome& o) {
            auto all = kj::heapArrayBuilder<kj::Promise<void>>(3);
            if (!config.socket_path.empty())
                all.add(
                    Listen(*raw, "unix:" + config.socket_path, 0, Transport::unix_socket, nullptr));
            if (config.tls_port)
                all.add(
                    Listen(*raw, config.tls_address, *config.tls_port, Transport::tls, &tls_port));
            if (config.plain_port)
                all.add(Listen(*raw, config.plain_address, *config.plain_port, Transport::plain,
                               &plain_port));
            return kj::joinPromises(all.finish()).then([&o] { o.hr = S_OK; });
        },
        out);
    if (FAILED(hr)) {
        {
            std::lock_guard lock(mutex);
            start_error = "cannot listen on the configured endpoints";
        }
        Stop();
        return hr == RPC_E_SERVERFAULT ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : hr;
    }
    return S_OK;
}

void Server::Core::Stop() {
    endpoints.Reset();
    if (owns_socket.exchange(false))
        unlink(config.socket_path.c_str());
    tls_port = 0;
    plain_port = 0;
}

} // namespace mvr::rpc
