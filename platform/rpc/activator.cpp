/*
 * Serves createInstance for one connection by finding the class's factory in the server core,
 * creating the object through Dispatch and writing one result entry per requested interface id.
 * Each created object carries an ObjectHold on the StubSite copies it is written with. The hold
 * keeps a ClassSlot, which records the class in the connection's shared Classes list, together
 * with a charge of kObjectBytes on the caller's account. A second activation of a class still in
 * that list is refused with CONNECT_E_ADVISELIMIT before any factory is asked.
 */
#include "platform/rpc/activator.h"

#include "platform/rpc/call.h"
#include "platform/rpc/server_core.h"

#include <algorithm>

namespace mvr::rpc::detail {
namespace {

// Interfaces one activation may ask for.
constexpr unsigned kMaxActivationInterfaces = 64;

// A class taken on a connection, given back when the last interface of its object goes
// (or when the activation fails).
class ClassSlot {
public:
    // The list is shared, so a slot kept alive by an object's hold can outlive the Activator.
    ClassSlot(std::shared_ptr<Activator::Classes> classes, const CLSID& clsid)
        : classes_(std::move(classes)), clsid_(clsid) {
        classes_->push_back(clsid_);
    }
    ~ClassSlot() {
        // Only one entry is erased; createInstance refuses duplicates, so each class appears at
        // most once.
        if (auto it = std::find(classes_->begin(), classes_->end(), clsid_); it != classes_->end())
            classes_->erase(it);
    }
    // Copying is deleted so that the class is pushed once and erased once.
    ClassSlot(const ClassSlot&) = delete;
    ClassSlot& operator=(const ClassSlot&) = delete;

private:
    std::shared_ptr<Activator::Classes> classes_;
    CLSID clsid_;
};

// What a live object holds: its class on the connection and its share of the memory.
struct ObjectHold {
    ObjectHold(std::shared_ptr<ClassSlot> s, std::shared_ptr<CallerAccount> account)
        : slot(std::move(s)), charge(std::move(account), kObjectBytes) {}
    std::shared_ptr<ClassSlot> slot;
    Charge charge;
};

} // namespace

Activator::Activator(std::weak_ptr<mvr::rpc::Server::Core> core, StubSite site)
    : core_(std::move(core)), site_(std::move(site)) {}

kj::Promise<void> Activator::createInstance(CreateInstanceContext context) {
    struct Result : Outcome {
        ComPtr<IUnknown> object;
    };
    auto p = context.getParams();
    const auto clsid = ReadGuid(p.getClsid());
    auto core = core_.lock();
    ComPtr<IClassFactory> factory;
    // An unreadable class id leaves REGDB_E_CLASSNOTREG, a core already gone gives
    // CO_E_SERVER_EXEC_FAILURE, and otherwise the result comes from Find.
    HRESULT found = clsid ? E_INVALIDARG : REGDB_E_CLASSNOTREG;
    if (clsid)
        found = core ? core->Find(*clsid, factory) : CO_E_SERVER_EXEC_FAILURE;
    std::vector<IID> iids;
    // More than 64 ids fails the whole activation. An unreadable id becomes GUID_NULL, so it keeps
    // its own index instead of being dropped.
    if (p.getIids().size() > kMaxActivationInterfaces)
        found = E_INVALIDARG;
    else
        for (auto bytes : p.getIids())
            iids.push_back(ReadGuid(bytes).value_or(GUID_NULL));
    std::shared_ptr<ClassSlot> slot;
    if (SUCCEEDED(found)) {
        // The client's CoCreateInstanceEx answers CONNECT_E_ADVISELIMIT by retrying once on a new
        // connection.
        if (std::find(classes_->begin(), classes_->end(), *clsid) != classes_->end()) {
            WriteStatus(context.getResults().initStatus(), CONNECT_E_ADVISELIMIT,
                        LayerError("refused: this connection holds an object of this class "
                                   "already; a connection may hold one of each class"));
            return kj::READY_NOW;
        }
        // The slot is taken before creation, so a request for the same class arriving before this
        // one finishes is refused. If creation fails, the slot goes with the lambdas.
        slot = std::make_shared<ClassSlot>(classes_, *clsid);
    }
    return Dispatch<Result>(
        site_.calls,
        [factory, found](Result& r) {
            // A lookup failure returns here without using factory, which stays null in that case.
            if (FAILED(found))
                return found;
            return factory->CreateInstance(nullptr, IUnknown::iid, r.object.PutVoid());
        },
        [context, iids = std::move(iids), site = site_, slot](Result& r) mutable {
            auto results = context.getResults();
            WriteStatus(results.initStatus(), r.hr, r.error);
            // A failed activation writes no result list; the client counts each missing entry as
            // E_NOINTERFACE.
            if (FAILED(r.hr))
                return;
            auto hold = std::make_shared<ObjectHold>(slot, site.calls.account);
            // Both site copies carry the hold, so the class slot and the charge last until neither
            // refers to it.
            site.calls.object = hold;
            site.nested.object = hold;
            auto list = results.initResults(static_cast<unsigned>(iids.size()));
            // Entries follow the request's order, because the client matches them to its ids by
            // index.
            for (unsigned i = 0; i < iids.size(); ++i)
                WriteInterface(list[i], iids[i], r.object, site);
        });
}

} // namespace mvr::rpc::detail
