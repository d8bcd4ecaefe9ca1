#pragma once
// Loads the message component the way its users do: registered into this test's own
// registry file, then created by class id.
#include "interfaces/classes.h"
#include "interfaces/message.h"
#include "platform/com/activation.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace mvr::parcel::testing {

class ParcelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace("parcel", test::TempEnv::RegistryAndEventLog);

        const auto library =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libParcel.so";
        library_ = dlopen(library.c_str(), RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        register_ = reinterpret_cast<DllRegisterServerFn>(dlsym(library_, "DllRegisterServer"));
        unregister_ = reinterpret_cast<DllRegisterServerFn>(dlsym(library_, "DllUnregisterServer"));
        can_unload_ = reinterpret_cast<DllCanUnloadNowFn>(dlsym(library_, "DllCanUnloadNow"));
        ASSERT_NE(register_, nullptr);
        ASSERT_NE(can_unload_, nullptr);
        ASSERT_NE(unregister_, nullptr);
        ASSERT_EQ(register_(), S_OK);
    }

    void TearDown() override {
        if (library_)
            dlclose(library_);
        ::unsetenv("MVR_EVENT_LOG");
        dir_.reset();
    }

    // A new message with one reference, owned by the result.
    ComPtr<ISMessage> NewMessage() {
        ComPtr<ISMessage> message;
        EXPECT_EQ(CoCreateInstance(classes::kParcel.clsid, nullptr, CLSCTX_ALL, ISMessage::iid,
                                   message.PutVoid()),
                  S_OK);
        return message;
    }

    std::optional<test::TempDir> dir_;
    void* library_ = nullptr;
    DllRegisterServerFn register_ = nullptr;
    DllRegisterServerFn unregister_ = nullptr;
    // S_OK once no object of the component is alive.
    DllCanUnloadNowFn can_unload_ = nullptr;
};

} // namespace mvr::parcel::testing
