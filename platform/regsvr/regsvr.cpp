// mvr-regsvr [-u] LIBRARY...
// Loads each component library and calls its DllRegisterServer (or, with -u,
// DllUnregisterServer), so its classes can be created by class id. The registry file is
// the one named by MVR_REGISTRY.
#include "platform/base/hresult.h"
#include "platform/com/activation.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string_view>

namespace {

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

int Run(const char* path, bool unregister) {
    std::unique_ptr<void, LibraryCloser> library(dlopen(path, RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        std::fprintf(stderr, "mvr-regsvr: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto* call = reinterpret_cast<DllRegisterServerFn>(dlsym(library.get(), entry));
    if (!call) {
        std::fprintf(stderr, "mvr-regsvr: %s has no %s\n", path, entry);
        return 1;
    }
    const HRESULT hr = call();
    if (FAILED(hr)) {
        std::fprintf(stderr, "mvr-regsvr: %s of %s failed (0x%08X)\n", entry, path,
                     static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("%s: %s succeeded\n", path, entry);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    int first = 1;
    if (argc > 1 && std::string_view(argv[1]) == "-u") {
        unregister = true;
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "Usage: mvr-regsvr [-u] LIBRARY...\n");
        return 2;
    }
    int failures = 0;
    for (int i = first; i < argc; ++i)
        failures += Run(argv[i], unregister);
    return failures == 0 ? 0 : 1;
}
