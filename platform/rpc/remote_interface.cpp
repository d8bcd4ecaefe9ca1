/*
 * Keeps a process-wide table of the interfaces that can be carried, keyed by IID and guarded by
 * one mutex. The first registration of an IID wins. Lookups copy the matching entry out of the
 * table under the lock. WriteInterface uses the entry's serve function twice: once for ordinary
 * calls and once for calls made from callbacks, then writes the status.
 */
#include "platform/rpc/remote_interface.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace mvr::rpc {
namespace {

struct Table {
    std::mutex mutex;
    std::vector<RemoteInterface> entries; // a handful: searched in order
};

Table& Interfaces() {
    // A function-local static, so it is built on first use from whichever thread registers or
    // looks up first.
    static Table table;
    return table;
}

} // namespace

void RegisterRemoteInterfaces(std::span<const RemoteInterface> interfaces) {
    auto& table = Interfaces();
    std::lock_guard lock(table.mutex);
    // Duplicates within the same span are skipped too, since each entry appended is seen by the
    // next check.
    for (const auto& entry : interfaces)
        if (std::none_of(table.entries.begin(), table.entries.end(),
                         [&](const RemoteInterface& known) { return known.iid == entry.iid; }))
            table.entries.push_back(entry);
}

namespace detail {

std::optional<RemoteInterface> FindRemoteInterface(const IID& iid) {
    auto& table = Interfaces();
    std::lock_guard lock(table.mutex);
    for (const auto& entry : table.entries)
        if (entry.iid == iid)
            return entry;
    return std::nullopt;
}

void WriteInterface(wire::Interface::Builder out, const IID& iid, const ComPtr<IUnknown>& object,
                    const StubSite& site) {
    // An IID nobody registered is answered E_NOINTERFACE, with no capability set.
    HRESULT hr = E_NOINTERFACE;
    if (const auto remote = FindRemoteInterface(iid)) {
        capnp::Capability::Client cap(nullptr);
        hr = remote->serve(object, site, cap);
        if (SUCCEEDED(hr))
            out.setObject(kj::mv(cap));
        capnp::Capability::Client nested(nullptr);
        const StubSite nested_site{site.nested, site.nested, site.callbacks};
        // The nested capability is tried only after the main one succeeded, and its failure leaves
        // the status unchanged.
        if (SUCCEEDED(hr) && SUCCEEDED(remote->serve(object, nested_site, nested)))
            out.setNested(kj::mv(nested));
    }
    WriteStatus(out.initStatus(), hr, ErrorRecord());
}

} // namespace detail
} // namespace mvr::rpc
