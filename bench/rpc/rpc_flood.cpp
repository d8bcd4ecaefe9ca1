// The flood of the memory benchmark: as whatever user it is started as, opens
// <connections> connections to the server's Unix socket, activates a broker object on
// each, and keeps <in flight> calls of <bytes> bytes going on each for <seconds>, letting
// each answer go as it comes. Prints "answered <n> refused <n> failed <n>" at the end.
//   rpc_flood <socket> <class id> <connections> <in flight> <bytes> <seconds>
#include "gateway/remote/gateway.capnp.h"
#include "platform/base/guid.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/remote.capnp.h"

#include "interfaces/broker_kov.h"

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace mvr;
namespace wire = mvr4::server::remote::wire;

struct Counts {
    unsigned long answered = 0;
    unsigned long refused = 0;
    unsigned long failed = 0;
};

class Flooder {
public:
    // Connects and activates synchronously by waiting on the event loop. Any parse, connect or
    // activation failure throws, and main counts it as failed. units_ is bytes / 2 rounded down,
    // so 1001 bytes gives 500 units.
    Flooder(kj::AsyncIoContext& io, const std::string& socket, const CLSID& clsid,
            unsigned in_flight, std::size_t bytes, Counts& counts)
        : io_(io), counts_(counts), in_flight_(in_flight), units_(bytes / 2) {
        stream_ = io.provider->getNetwork()
                      .parseAddress(kj::str("unix:", socket.c_str()))
                      .wait(io.waitScope)
                      ->connect()
                      .wait(io.waitScope);
        // The client runs over *stream_. stream_ is declared before client_, so client_ is
        // destroyed first.
        client_ = kj::heap<capnp::TwoPartyClient>(*stream_);
        auto activator = client_->bootstrap().castAs<rpc::wire::Activator>();
        auto req = activator.createInstanceRequest();
        req.setClsid(rpc::detail::GuidBytes(clsid));
        req.initIids(1).set(0, rpc::detail::GuidBytes(IBrokerKOV::iid));
        // Only one interface is requested. If the answer is not exactly one result holding an
        // object, broker_ stays empty, and this connection later sends nothing and adds to no
        // count.
        auto answer = req.send().wait(io.waitScope);
        if (answer.getResults().size() == 1 && answer.getResults()[0].hasObject())
            broker_.emplace(answer.getResults()[0].getObject().castAs<wire::BrokerKOV>());
    }

    // Each lane keeps one call outstanding, so a connection has at most in_flight_ calls at once.
    // An in_flight_ of 0 joins an empty array and resolves at once.
    kj::Promise<void> Run(kj::TimePoint end) {
        if (!broker_)
            return kj::READY_NOW;
        kj::Vector<kj::Promise<void>> lanes;
        for (unsigned i = 0; i < in_flight_; ++i)
            lanes.add(Lane(end));
        return kj::joinPromises(lanes.releaseAsArray());
    }

private:
    kj::Promise<void> Lane(kj::TimePoint end) {
        // The deadline is checked only before sending. A call sent just before end can still be
        // answered and counted after it.
        if (io_.provider->getTimer().now() >= end)
            return kj::READY_NOW;
        auto req = broker_->newMessageRequest();
        auto units = req.initOrderMsg().initUnits(static_cast<unsigned>(units_));
        for (unsigned i = 0; i < units.size(); ++i)
            units.set(i, 'x');
        req.setOuts(7);
        return req.send()
            .then(
                [this](auto&& answer) {
                    rpc::detail::ErrorRecord error;
                    const HRESULT hr = rpc::detail::ReadStatus(answer.getStatus(), error);
                    // E_OUTOFMEMORY and RPC_E_CALL_REJECTED count as refused. Every other status,
                    // failures included, counts as answered.
                    ++(hr == E_OUTOFMEMORY || hr == RPC_E_CALL_REJECTED ? counts_.refused
                                                                        : counts_.answered);
                },
                [this](kj::Exception&&) { ++counts_.failed; })
            .then([this, end] { return Lane(end); });
    }

    kj::AsyncIoContext& io_;
    // Points at main's single Counts. Every callback runs on the one event-loop thread, so plain
    // increments are enough.
    Counts& counts_;
    unsigned in_flight_;
    std::size_t units_;
    kj::Own<kj::AsyncIoStream> stream_;
    kj::Own<capnp::TwoPartyClient> client_;
    std::optional<wire::BrokerKOV::Client> broker_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: rpc_flood <socket> <clsid> <connections> <in flight> "
                             "<bytes> <seconds>\n");
        return 2;
    }
    const auto clsid = ParseGuid(argv[2]);
    if (!clsid)
        return 2;
    auto io = kj::setupAsyncIo();
    Counts counts;
    std::vector<kj::Own<Flooder>> flooders;
    // atoi gives 0 for non-numeric text. With 0 connections the program just prints three zeros.
    const int connections = std::atoi(argv[3]);
    for (int i = 0; i < connections; ++i) {
        // Catching per connection lets the remaining connections still open when one is refused.
        KJ_IF_MAYBE (e, kj::runCatchingExceptions([&] {
                         flooders.push_back(kj::heap<Flooder>(
                             io, argv[1], *clsid, static_cast<unsigned>(std::atoi(argv[4])),
                             std::strtoul(argv[5], nullptr, 10), counts));
                     })) {
            (void)e;
            ++counts.failed; // refused, say over the caller's connection cap
        }
    }
    // The deadline starts after every connection is set up, so setup time does not eat into
    // <seconds>.
    const auto end = io.provider->getTimer().now() + std::atoi(argv[6]) * kj::SECONDS;
    kj::Vector<kj::Promise<void>> all;
    for (auto& f : flooders)
        all.add(f->Run(end).catch_([&counts](kj::Exception&&) { ++counts.failed; }));
    // Runs the event loop until every lane of every connection has passed the deadline.
    kj::joinPromises(all.releaseAsArray()).wait(io.waitScope);
    std::printf("answered %lu refused %lu failed %lu\n", counts.answered, counts.refused,
                counts.failed);
    return 0;
}
