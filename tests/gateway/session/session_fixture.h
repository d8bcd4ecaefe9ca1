/*
 * Builds every session test on a temporary registry and a scripted line. SetUp writes the firm and
 * server numbers, and gives each of the three connection sections a login password and a private
 * subkey. Make creates a CTCI_Protocol over that root whose transport factory hands out
 * FakeTransports, and Establish drives one through initialise, open, connect, login and the
 * exchange's 510 and 508 until it is usable. The fixture's owner, reporter and newest transport
 * are shared with the session and read back by the tests. LoggedSessionTest adds a data log that
 * the session can be initialised from.
 */
#pragma once
// A session on its own registry file, with the gateway's keys for the three connections,
// a scripted transport, a fake owner and a reporter.
#include "gateway/session/ctci_protocol.h"
#include "platform/registry/registry.h"
#include "session_fakes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace session_test {

// Written as FirmID and put into every exchange control and frame, so expected frames carry "1234"
// right after the eight-digit sequence number.
inline constexpr std::uint32_t kFirm = 1234;
inline constexpr CLSID kTransportClass = mvr::Guid("{EA3BF6C2-233A-11D3-9A0B-0040C72DEFFE}");

// An order text of the exchange's request kind MB, `length` characters long.
inline std::u16string Order(std::size_t length = 40) {
    std::u16string text = u"MB";
    while (text.size() < length) {
        text.push_back(static_cast<char16_t>(u'a' + text.size() % 26));
    }
    return text;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary environment is set up first, so the keys below and dir_ belong to it;
        // TearDown releases it only after the session and the root key.
        temp_.emplace("session", mvr::test::TempEnv::Registry);
        dir_ = temp_->Path();
        root_.reset(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service"));
        SetDword(root_.get(), u"FirmID", kFirm);
        SetDword(root_.get(), u"ServerID", 3);
        for (const char16_t* section : {u"CTCI", u"VORN", u"TPZ"}) {
            const mvr::registry::UniqueKey key(CreateKey(root_.get(), section));
            // The unnamed UniqueKey closes the private subkey at the end of the statement; the
            // subkey only has to exist.
            mvr::registry::UniqueKey(CreateKey(key.get(), u"private"));
            mvr::registry::SetStringValue(key.get(), u"CommsLoginPassword", u"s3cret");
        }
    }
    void TearDown() override {
        // The session goes first, while the root key it was made over is still open.
        protocol_.reset();
        root_.reset();
        temp_.reset();
    }

    static HKEY CreateKey(HKEY parent, const char16_t* name) {
        HKEY key = nullptr;
        // EXPECT rather than ASSERT, since gtest's ASSERT needs a void function; on failure the
        // returned key stays null.
        EXPECT_EQ(RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    static void SetDword(HKEY key, const char16_t* name, DWORD value) {
        ASSERT_EQ(mvr::registry::SetDWORDValue(key, name, value), ERROR_SUCCESS);
    }
    // RegCreateKeyEx also opens an existing key, so tests call this before Make to add values to a
    // section that SetUp already made.
    mvr::registry::UniqueKey Section(const char16_t* name) const {
        return mvr::registry::UniqueKey(CreateKey(root_.get(), name));
    }
    mvr::registry::UniqueKey Private(const char16_t* section) const {
        const auto key = Section(section);
        return mvr::registry::UniqueKey(CreateKey(key.get(), u"private"));
    }

    // A session for connection `cid` whose transports are FakeTransports.
    void Make(std::uint8_t cid = 0) {
        cid_ = cid;
        SessionServices services;
        services.reporter = reporter_;
        services.stop_service = [this] { ++stops_; };
        // Read only here, so a test must set resend_memory_bound_ before Make or Establish.
        services.resend_memory_bound = resend_memory_bound_;
        // Each successful call replaces transport_, so after a reopen it names the newest line;
        // with refuse_creation_ set it fails and leaves transport_ as it was.
        services.create_transport = [this](const CLSID&, IMCT** out) {
            if (refuse_creation_) {
                return REGDB_E_CLASSNOTREG;
            }
            transport_ = FakeTransport::Create();
            *out = mvr::ComPtr<IMCT>(transport_).Detach();
            return S_OK;
        };
        protocol_ = std::make_unique<CTCI_Protocol>(cid, kTransportClass, root_.get(), owner_,
                                                    std::move(services));
    }

    // Initialised, transport open, logged in and synchronised with nothing to resend.
    void Establish(std::uint8_t cid = 0, const DataLog* log = nullptr) {
        Make(cid);
        ASSERT_EQ(protocol_->Initialize(log), S_OK);
        ASSERT_EQ(protocol_->OpenTransport(30000), S_OK);
        ASSERT_EQ(transport_->Sink()->NetConnect(cid, S_OK), S_OK);
        owner_.RunTasks(); // LOGIN
        Deliver(ExchangeControl(NextExchangeControl(), 510, kFirm));
        // The 508 reports the last frame the exchange holds as NextOutgoingData() - 1, so nothing
        // needs resending; after a log replay of orders 1 and 2 this reads "00000002".
        Deliver(ExchangeControl(NextExchangeControl(), 508, kFirm,
                                mvr::text::Format("%08u", protocol_->NextOutgoingData() - 1)));
        owner_.RunTasks(); // LASTRECVD
        ASSERT_TRUE(protocol_->IsSessionUsable()) << reporter_->All();
        // Drops what the setup produced, pending tasks included, so a test counts only its own
        // traffic.
        owner_.Clear();
    }

    // Starts at 1 and counts up, so each control from the exchange carries the next number.
    std::uint32_t NextExchangeControl() { return exchange_control_++; }
    void Deliver(const std::string& control) {
        ASSERT_EQ(transport_->DeliverControl(control), S_OK);
    }
    void Exchange(int code, std::string_view data = {}) {
        Deliver(ExchangeControl(NextExchangeControl(), code, kFirm, data));
    }

    // Sends an order; returns its result and sequence number.
    std::pair<HRESULT, std::uint32_t> Send(std::u16string text = Order(), std::uint8_t uid = 'A') {
        std::uint32_t sequence = 0;
        std::uint64_t transmitted = 0;
        const HRESULT hr = protocol_->SendCTCIMessage(uid, text, 0, sequence, transmitted);
        return {hr, sequence};
    }

    std::optional<mvr::test::TempDir> temp_;
    std::filesystem::path dir_;
    mvr::registry::UniqueKey root_;
    std::shared_ptr<CapturingReporter> reporter_ = std::make_shared<CapturingReporter>();
    FakeOwner owner_;
    mvr::ComPtr<FakeTransport> transport_;
    std::unique_ptr<CTCI_Protocol> protocol_;
    std::uint8_t cid_ = 0;
    std::atomic<int> stops_{0};
    bool refuse_creation_ = false;
    std::size_t resend_memory_bound_ = ResendCache::kDefaultMemoryBound;
    std::uint32_t exchange_control_ = 1;
};

// A session with a real data log of the day beside it.
class LoggedSessionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The log file is placed in the test's temporary directory.
        log_ = std::make_unique<DataLog>((dir_ / "MVR__20261213.log").string(), 1 << 22);
    }
    void TearDown() override {
        // The base TearDown destroys the session before the log it was initialised with is
        // released.
        SessionTest::TearDown();
        log_.reset();
    }

    std::unique_ptr<DataLog> log_;
};

} // namespace session_test
