/*
 * Makes the class objects for the broker and administrator classes. Each holds the service module
 * and, on every CreateInstance, creates a new object for it and hands back the interface asked
 * for.
 */
#include "gateway/service/broker/class_factories.h"

#include "gateway/service/broker/admin.h"
#include "gateway/service/broker/broker_kov.h"
#include "interfaces/gateway_errors.h"
#include "platform/com/guarded.h"

namespace mvr4::server {
namespace {

// Makes a `T` for the service module on each activation; not aggregatable.
template <class T>
class ServiceClassFactory final : public mvr::ComObject<ServiceClassFactory<T>, IClassFactory> {
public:
    explicit ServiceClassFactory(std::shared_ptr<IServiceModuleView> module)
        : module_(std::move(module)) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        // *ppv is cleared before any other test, so a refusal here leaves the caller with null.
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // An exception from Create or QueryInterface answers KOV_E_EXCEPTION instead of leaving
        // the factory.
        return mvr::Guarded([&] { return T::Create(module_)->QueryInterface(riid, ppv); },
                            KOV_E_EXCEPTION);
    }
    HRESULT LockServer(BOOL lock) override {
        // This only forwards to the module-wide lock count, so lock and unlock calls must pair.
        lock ? mvr::ModuleLock::Lock() : mvr::ModuleLock::Unlock();
        return S_OK;
    }

private:
    std::shared_ptr<IServiceModuleView> module_;
};

} // namespace

mvr::ComPtr<IClassFactory> MakeBrokerKOVFactory(std::shared_ptr<IServiceModuleView> module) {
    return ServiceClassFactory<CBrokerKOV>::Create(std::move(module));
}

mvr::ComPtr<IClassFactory> MakeAdminFactory(std::shared_ptr<IServiceModuleView> module) {
    return ServiceClassFactory<CAdmin>::Create(std::move(module));
}

} // namespace mvr4::server
