#pragma once
// What tests that load the build's own components and programs share: where the build puts
// them, calling a component library's entry point, and a bounded wait for a condition.
#include "platform/com/activation.h"

#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <thread>

namespace mvr::test {

// The build's output folder, where the test binary, the components and the programs lie.
inline std::filesystem::path BinaryDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Calls an entry point (DllRegisterServer and the like) of a library in the build's output
// folder.
inline HRESULT CallExport(const char* library, const char* name) {
    void* handle = ::dlopen((BinaryDir() / library).c_str(), RTLD_NOW);
    if (!handle)
        return E_FAIL;
    auto* entry = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, name));
    return entry ? entry() : E_FAIL;
}

// Polls `done` every few milliseconds for up to `bound`.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace mvr::test
