/*
 * Keeps a process-wide table of client connections for each server and hands out ClientLink holds
 * on them. GetLink looks, under the table's lock, for a live, unbroken connection to the same
 * server that does not yet hold the requested class. Failing that, it reads the client config,
 * opens a new session on the event loop through CallRemote and Open, and registers the result.
 * Each ClientLink records its class on its connection and removes it in its destructor under the
 * same lock, so that class can be taken again there. The table holds only weak pointers, so
 * connections live exactly as long as their links.
 */
#include "platform/rpc/client_link.h"

#include "platform/registry/immortal.h"
#include "platform/rpc/streams.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace mvr::rpc::detail {
namespace {

// 1 GiB: the largest answer a client reads.
constexpr std::uint64_t kAnswerLimitWords = (std::uint64_t{1} << 30) / sizeof(capnp::word);

// Every connection in the process shares one pool; its thread limits come from the config of the
// first call, and later Workers and MaxWorkers values are ignored.
std::shared_ptr<WorkerPool> CallbackPool(const ClientConfig& config) {
    // Stopped with the process's static objects, whoever holds it still (a proxy on a
    // thread never joined, say): the callbacks running finish, the others are refused, and
    // no worker is left behind.
    struct Stopped {
        std::shared_ptr<WorkerPool> pool;
        ~Stopped() {
            if (pool)
                pool->Stop();
        }
    };
    // The lock guards the lazy creation, so two first connections opened at once still get the
    // same pool.
    static std::mutex mutex;
    static Stopped stopped;
    std::lock_guard lock(mutex);
    if (!stopped.pool)
        stopped.pool = std::make_shared<WorkerPool>(WorkerPool::Limits{
            .threads = config.workers, .max_threads = config.max_workers, .queue_limit = 4096});
    return stopped.pool;
}

// The connections to each server (by its name in lower case), and the classes they hold.
struct Links {
    std::mutex mutex;
    // Weak pointers: the table never keeps a connection alive, and expired entries are pruned on
    // the next lookup of that server.
    std::map<std::u16string, std::vector<std::weak_ptr<ClientConnection>>> by_server;
};

// Never destroyed: a proxy let go of on a thread still at work while the process ends
// gives its class back here.
Links& AllLinks() {
    static registry::Immortal<Links> links;
    return *links;
}

// Linear scan of the classes taken on `c`; callers hold the links' mutex, which guards `classes`.
bool Holds(const ClientConnection& c, const CLSID& clsid) {
    return std::find(c.classes.begin(), c.classes.end(), clsid) != c.classes.end();
}

// Fills a fresh session for `config`; `o.hr` tells how it went.
kj::Promise<void> Open(const ClientConfig& config, std::shared_ptr<ClientConnection> link,
                       Outcome& o) {
    // The session is shared by every continuation below; it passes to the connection only on
    // success, and otherwise dies with the last lambda.
    auto session =
        std::make_shared<std::unique_ptr<ClientSession>>(std::make_unique<ClientSession>());
    const bool secure = config.transport == Transport::tls;
    if (secure) {
        std::string why;
        // A TLS setup failure ends the open before any socket is touched, with no error text.
        const HRESULT hr = MakeTls(config.tls, false, Loop::Get().Timer(), (*session)->tls, why);
        if (FAILED(hr)) {
            o.hr = hr;
            return kj::READY_NOW;
        }
    }
    auto stage = std::make_shared<int>(0); // 1 once connected: failures are then refusals
    // A Unix socket path is prefixed for kj's parser, e.g. "/run/x.sock" becomes
    // "unix:/run/x.sock".
    const std::string address =
        config.transport == Transport::unix_socket ? "unix:" + config.socket_path : config.host;
    return Loop::Get()
        .Io()
        .getNetwork()
        .parseAddress(address, config.port)
        .then(
            [](kj::Own<kj::NetworkAddress>&& addr) { return addr->connect().attach(kj::mv(addr)); })
        .then([session, secure, stage, host = config.host](
                  kj::Own<kj::AsyncIoStream>&& stream) -> kj::Promise<kj::Own<kj::AsyncIoStream>> {
            *stage = 1;
            if (!secure)
                return kj::mv(stream);
            // The server's certificate must verify against our CA and name `host`.
            return (*session)->tls->context->wrapClient(kj::mv(stream), host);
        })
        .then([session, link, &o](kj::Own<kj::AsyncIoStream>&& stream) {
            auto& s = **session;
            s.stream = kj::heap<BufferedStream>(kj::mv(stream));
            // Answers may be large (a day's messages); what a client asks for is its own.
            capnp::ReaderOptions options;
            options.traversalLimitInWords = kAnswerLimitWords;
            s.network = kj::heap<capnp::TwoPartyVatNetwork>(
                *s.stream, capnp::rpc::twoparty::Side::CLIENT, options);
            s.rpc = kj::heap(capnp::makeRpcClient(*s.network));
            // A small stack buffer for the one VatId message that names the server side to
            // bootstrap.
            capnp::word scratch[4] = {};
            capnp::MallocMessageBuilder message(scratch);
            auto server_id = message.getRoot<capnp::rpc::twoparty::VatId>();
            server_id.setSide(capnp::rpc::twoparty::Side::SERVER);
            s.activator = s.rpc->bootstrap(server_id).castAs<wire::Activator>();
            // The flag is captured as its own shared pointer, not through `link`; once set,
            // GetLink skips this connection.
            s.watch = s.network->onDisconnect().then(
                [broken = link->broken] { *broken = true; },
                [broken = link->broken](kj::Exception&&) { *broken = true; });
            link->session = LoopOwned(std::move(*session));
            o.hr = S_OK;
        })
        .catch_([stage, secure, link, &o](kj::Exception&& e) {
            // Stage 0 means parsing the address or connecting failed: the server counts as
            // unreachable.
            if (*stage == 0) {
                o.hr = RPC_S_SERVER_UNAVAILABLE_HR;
                return;
            }
            // Past the connect, a failure is a refusal. Without a structured error over TLS, the
            // exception's text explains it. Otherwise, a TLS connection without a client
            // certificate gets its error wrapped to say so.
            o.hr = E_ACCESSDENIED;
            o.error = ErrorOf(e);
            if (!o.error.present && secure)
                o.error = LayerError(std::string("the server's certificate was not accepted: ") +
                                     e.getDescription().cStr());
            else if (link->without_certificate)
                o.error = WithoutCertificate(o.error);
        });
}

// Only ASCII letters are folded, so "Srv1" and "SRV1" share the key "srv1"; other characters stay
// as they are.
std::u16string KeyOf(std::u16string_view server) {
    std::u16string key(server);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char16_t c) { return c < 128 ? char16_t(std::tolower(c)) : c; });
    return key;
}

} // namespace

ClientLink::ClientLink(std::shared_ptr<ClientConnection> c, const CLSID& id)
    : connection(std::move(c)), clsid(id) {}

// Frees this link's class on the connection; the connection itself closes when its last shared
// pointer goes.
ClientLink::~ClientLink() {
    auto& links = AllLinks();
    std::lock_guard lock(links.mutex);
    auto& classes = connection->classes;
    if (auto it = std::find(classes.begin(), classes.end(), clsid); it != classes.end())
        classes.erase(it);
}

HRESULT GetLink(std::u16string_view server, const CLSID& clsid, std::shared_ptr<ClientLink>& link,
                bool& fresh) {
    auto& links = AllLinks();
    const std::u16string key = KeyOf(server);
    fresh = false;
    {
        std::lock_guard lock(links.mutex);
        // A new name gets an empty entry that stays even after its connections expire.
        auto& known = links.by_server[key];
        std::erase_if(known, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : known)
            if (auto live = weak.lock(); live && !*live->broken && !Holds(*live, clsid)) {
                live->classes.push_back(clsid);
                link = std::make_shared<ClientLink>(std::move(live), clsid);
                return S_OK;
            }
    }
    // Config reading and connecting happen outside the lock, so a slow open blocks no other
    // lookup. Two threads may therefore each open a connection for the same server and class.
    ClientConfig config;
    if (const HRESULT hr = ReadClientConfig(server, config); FAILED(hr))
        return hr;
    auto made = std::make_shared<ClientConnection>();
    made->timeout = std::chrono::milliseconds(config.call_timeout_ms);
    made->callbacks.pool = CallbackPool(config);
    made->callbacks.origin = made.get();
    made->without_certificate = config.transport == Transport::tls &&
                                (config.tls.cert_file.empty() || config.tls.key_file.empty());
    Outcome out;
    const HRESULT hr = CallRemote(
        made->timeout, [&](Outcome& o) { return Open(config, made, o); }, out);
    // A time-out while opening reads as an unreachable server, like a failed connect.
    if (FAILED(hr))
        return hr == RPC_E_TIMEOUT ? RPC_S_SERVER_UNAVAILABLE_HR : hr;
    std::lock_guard lock(links.mutex);
    // Only a connection that opened successfully enters the table.
    links.by_server[key].push_back(made);
    made->classes.push_back(clsid);
    link = std::make_shared<ClientLink>(std::move(made), clsid);
    fresh = true;
    return S_OK;
}

} // namespace mvr::rpc::detail
