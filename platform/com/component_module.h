#pragma once
// The four entry points of a component library, driven by a constant table of its
// classes. Every component is built with component_exports.cpp, which defines
// DllGetClassObject, DllCanUnloadNow, DllRegisterServer and DllUnregisterServer over the
// module that the component names once, in the source file that owns its class table:
//
//     constexpr mvr::ClassEntry kClasses[] = {
//         {mvr::classes::kParcel, &mvr::CreateClassFactory<CMessage>},
//     };
//     constexpr mvr::ComponentModule kModule{kClasses};
//     const mvr::ComponentModule& mvr::ThisComponent() { return kModule; }
//
// A component that writes registry values beyond its classes' keys passes a function
// that writes them as the module's second argument.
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
    constexpr explicit ComponentModule(std::span<const ClassEntry> classes,
                                       HRESULT (*register_extra)() = nullptr)
        : classes_(classes), register_extra_(register_extra) {}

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

    // Registers every class with this library's own path as its server, then the
    // component's extra values; on failure what was written is removed again.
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
        if (register_extra_) {
            if (const HRESULT hr = register_extra_(); FAILED(hr)) {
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
    HRESULT (*register_extra_)() = nullptr;
};

// The module of the component being built; each component defines it once.
const ComponentModule& ThisComponent();

} // namespace mvr
