/*
 * Builds each test's transport the way the gateway would. SetUp gives the test a temporary
 * registry and event log, loads libKOV_RARE.so from beside the test binary, registers it and
 * creates the TCP transport by class id. It then fills the sink with loopback settings that point
 * at the fake exchange's control port. Tests call Open or OpenReady and send through SendControl
 * and SendData. TearDown closes the connection and releases the transport before it unloads the
 * library and removes the temporary environment.
 */
#pragma once
// The transport as the gateway gets it: libKOV_RARE.so registered into this test's own
// registry file and created by class id, opened with a recording sink against the fake
// exchange on loopback.
#include "connect_pause_setting.h"
#include "interfaces/classes.h"
#include "interfaces/mct.h"
#include "platform/com/activation.h"
#include "test_sink.h"
#include "tests/peers/exchange/fake_exchange.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mvr4::server::rare::testing {

// Widens byte by byte through unsigned char, so a byte of 0x80 or above becomes that code unit and
// is not sign-extended.
inline std::u16string Wide(std::string_view bytes) {
    std::u16string out;
    for (const char c : bytes)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

inline std::u16string PortText(std::uint16_t port) {
    return Wide(std::to_string(port));
}

// Short, so that each open does not wait the default second before it connects.
inline constexpr DWORD kTestConnectPauseMs = 50;

class TransportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("tcptransport", mvr::test::TempEnv::RegistryAndEventLog);
        dir_ = temp_->Path();
        const auto path =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libKOV_RARE.so";
        // RTLD_NOW resolves every symbol at load, so a missing one fails here with dlerror's text
        // and not later inside a test.
        library_ = dlopen(path.c_str(), RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        const auto register_server =
            reinterpret_cast<DllRegisterServerFn>(dlsym(library_, "DllRegisterServer"));
        ASSERT_NE(register_server, nullptr);
        // Registration writes into the temporary registry and has to come before the
        // CoCreateInstance below, which finds the class by its id.
        ASSERT_EQ(register_server(), S_OK);
        SetConnectPause(kTestConnectPauseMs);
        transport_ = NewTransport();
        ASSERT_TRUE(transport_);

        // The data port is kept because the exchange connects to it later in OpenReady; the local
        // control port only has to be free.
        data_port_ = mvr::peers::FreePort();
        sink_ = TestSink::Create();
        sink_->SetSetting(u"LocalIPAddress", u"127.0.0.1");
        sink_->SetSetting(u"LocalDataPortNumber", PortText(data_port_));
        sink_->SetSetting(u"LocalControlPortNumber", PortText(mvr::peers::FreePort()));
        sink_->SetSetting(u"RemoteIPAddress", u"127.0.0.1");
        sink_->SetSetting(u"RemoteHostname", u"");
        sink_->SetSetting(u"RemoteControlPortNumber", PortText(exchange_.ControlPort()));
    }

    void TearDown() override {
        if (transport_) {
            EXPECT_EQ(transport_->CloseConnection(), S_OK);
        }
        // The transport is released before dlclose, because its code lives in the library that is
        // about to be unloaded.
        transport_.Reset();
        if (library_)
            dlclose(library_);
        ::unsetenv("MVR_EVENT_LOG");
        temp_.reset();
    }

    static mvr::ComPtr<IMCT> NewTransport() {
        mvr::ComPtr<IMCT> transport;
        // EXPECT rather than ASSERT because gtest's fatal assertions need a void function; on
        // failure a null pointer comes back, and SetUp's ASSERT_TRUE catches it.
        EXPECT_EQ(CoCreateInstance(mvr::classes::kMCT_TCP.clsid, nullptr, CLSCTX_ALL, IMCT::iid,
                                   transport.PutVoid()),
                  S_OK);
        return transport;
    }

    HRESULT Open(ULONG timeout_ms = 30000) {
        return transport_->OpenConnection(0, static_cast<IMCTService*>(sink_.Get()), timeout_ms);
    }

    // Open, the control connection, the exchange's data connection, NetConnect(S_OK).
    void OpenReady(ULONG timeout_ms = 30000) {
        // A fatal failure here ends only OpenReady, not the calling test.
        ASSERT_EQ(Open(timeout_ms), S_OK);
        ASSERT_TRUE(exchange_.AcceptControl());
        ASSERT_TRUE(exchange_.ConnectData(data_port_));
        const auto connected = sink_->Next(Call::connect);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->hr, S_OK);
    }

    HRESULT SendControl(std::u16string_view text) {
        // The Bstr lives until the call returns, so the transport reads a string that still
        // exists.
        const mvr::Bstr bstr(text);
        return transport_->SendControlMessage(bstr.Get());
    }
    HRESULT SendData(std::u16string_view text) {
        const mvr::Bstr bstr(text);
        return transport_->SendDataMessage(bstr.Get());
    }

    std::optional<mvr::test::TempDir> temp_;
    std::filesystem::path dir_;
    void* library_ = nullptr;
    mvr::peers::FakeExchange exchange_;
    std::uint16_t data_port_ = 0;
    mvr::ComPtr<TestSink> sink_;
    mvr::ComPtr<IMCT> transport_;
};

} // namespace mvr4::server::rare::testing
