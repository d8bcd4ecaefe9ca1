#pragma once
// The four entry points of a component library, driven by a constant table of its
// classes. In the component's one source file that owns the exports:
//
//     constexpr mvr::ClassRegistration kParcelClass{
//         CLSID_Parcel, u"Parcel Class", u"QSV_Service.Parcel.1", u"QSV_Service.Parcel"};
//     constexpr mvr::ClassEntry kClasses[] = {
//         {kParcelClass, &mvr::CreateClassFactory<CParcel>},
//     };
//     constexpr mvr::ComponentModule kModule{kClasses};
//
//     extern "C" __attribute__((visibility("default"))) HRESULT
//     DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
//         return kModule.GetClassObject(clsid, riid, ppv);
//     }
//     extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
//         return kModule.CanUnloadNow();
//     }
//     extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
//         return kModule.RegisterServer();
//     }
//     extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
//         return kModule.UnregisterServer();
//     }
//
// Everything here is inline, so it is compiled into the component: CanUnloadNow reads
// the component's own ModuleLock, and RegisterServer finds the component's own file.
#include "platform/com/activation.h"

#include <span>

namespace mvr {

// Makes a class object for one class and queries it for `riid`.
using ClassFactoryMaker = HRESULT (*)(REFIID riid, void** ppv);

template <class T> HRESULT CreateClassFactory(REFIID riid, void** ppv) {
    try {
        return ClassFactory<T>::Create()->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

struct ClassEntry {
    ClassRegistration registration;
    ClassFactoryMaker make_factory;
};

class ComponentModule {
public:
    constexpr explicit ComponentModule(std::span<const ClassEntry> classes) : classes_(classes) {}

    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) const {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        for (const auto& entry : classes_) {
            if (entry.registration.clsid == clsid)
                return entry.make_factory(riid, ppv);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

    HRESULT CanUnloadNow() const { return ModuleLock::Count() == 0 ? S_OK : S_FALSE; }

    // Registers every class with this library's own path as its server; on failure
    // what was written is removed again.
    HRESULT RegisterServer() const {
        const std::string path = ModulePathOf(this);
        if (path.empty())
            return E_UNEXPECTED;
        for (const auto& entry : classes_) {
            if (const HRESULT hr = RegisterClass(entry.registration, path); FAILED(hr)) {
                UnregisterServer();
                return hr;
            }
        }
        return S_OK;
    }

    // Removes every class's keys; the first failure is returned after trying all.
    HRESULT UnregisterServer() const {
        HRESULT result = S_OK;
        for (const auto& entry : classes_) {
            if (const HRESULT hr = UnregisterClass(entry.registration);
                FAILED(hr) && SUCCEEDED(result))
                result = hr;
        }
        return result;
    }

private:
    std::span<const ClassEntry> classes_;
};

} // namespace mvr
