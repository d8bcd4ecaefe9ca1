/*
 * Runs a scheduler in process against real components. HostEnvironment gives each test a fresh
 * temporary folder with its own registry, event log and record file, registers the three component
 * libraries and configures the journal. SchedulerFixture then writes section S1 with a test
 * trader, and tests may add listeners before calling Start, which creates the journal and the
 * scheduler and initializes one with the other. Message builds Parcel messages and Send hands one
 * over. Tests read back what the components wrote to the record file and what reached the event
 * log, polling for work done on other threads.
 */
#pragma once
// A scheduler driven in process against real components: SpoolJournal as its
// config-and-log component, Parcel messages and the scriptable test components, all
// registered into this test's own registry and created by class id.
#include "components/script.h"
#include "host/scheduler.h"
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "platform/com/variant.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "tests/support/binaries.h"
#include "tests/support/host_registry.h"
#include "tests/support/spool_journal.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mvr::host::test {

// The registry root that Start passes to Initialize, beside the application name and the scheduler
// name.
inline constexpr const char16_t* kRoot = u"Software\\Zarix\\QSV_Service";
// The scheduler's name: Section builds its key from it, and Message writes it into each message it
// initializes.
inline constexpr const char16_t* kScheduler = u"S1";
// The class ids that ConfigureGatewayTrader writes for the trader and for its codec.
inline constexpr const char16_t* kGatewayTrader = u"{B6E65F39-4477-479D-B33E-E8F7ADF22F84}";
inline constexpr const char16_t* kTagWire = u"{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}";

using mvr::test::BinaryDir;
using mvr::test::CallExport;
using mvr::test::WaitFor;

using TestRegistry = mvr::test::HostRegistry;

// A fresh folder with its own registry, event log and record file; the components
// registered; the journal configured.
class HostEnvironment : public ::testing::Test, protected TestRegistry {
protected:
    void SetUp() override {
        // The temporary environment comes first, because the registrations and every value set
        // below go into the registry it provides.
        temp_.emplace("host", mvr::test::TempEnv::RegistryAndEventLog);
        dir_ = temp_->Path();
        eventLog_ = temp_->EventLog();
        // The record path is exported with overwrite on, so each test's file replaces the previous
        // test's, and child processes started later inherit it.
        record_ = (dir_ / "record.txt").string();
        ::setenv("MVR_HOST_TEST_RECORD", record_.c_str(), 1);
        // An ASSERT here ends only SetUp, so each derived SetUp checks HasFatalFailure before
        // writing more values.
        for (const char* library :
             {"libSpoolJournal.so", "libParcel.so", "libHostTestComponents.so"})
            ASSERT_EQ(CallExport(library, "DllRegisterServer"), S_OK) << library;
        // The journal's own settings live under this key, and the Logger value written at the root
        // names the same class id.
        const std::u16string journal = u"Loggers\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}";
        SetString(journal, u"LoggerName", u"host");
        SetString(journal, u"LogDirectory", text::FromUtf8((dir_ / "logs").string()));
        SetNumber(journal, u"Timeout", 20);
        // Traces reach the event log too, where tests read them.
        SetNumber(journal, u"LogTraceFlag", 1);
        SetString(u"", u"Logger", u"{72ED479C-81D2-4E6E-A589-369D713DA0F8}");
    }
    void TearDown() override {
        // Runs while the temporary environment still exists, before temp_ is reset.
        CallExport("libHostTestComponents.so", "HostTestReleaseHangs");
        temp_.reset();
    }

    // The FIX codec and the gateway trader of the scheduler at `section`, its client CLIENT1,
    // its log in `logs`.
    static void ConfigureGatewayTrader(const std::u16string& section,
                                       const std::filesystem::path& logs) {
        // The codec sits under Protocols with the name that the trader's Protocol value gives, so
        // the two must stay equal.
        const std::u16string codec = section + u"\\Protocols\\FIX Protocol";
        SetString(codec, u"CLSID", kTagWire);
        SetString(codec, u"Version", u"FIX.4.4");
        const std::u16string trader = section + u"\\Trader";
        SetString(trader, u"CLSID", kGatewayTrader);
        SetNumber(trader, u"Timeout", 100);
        SetString(trader, u"KOV_Server", u"gateway");
        SetNumber(trader, u"DefaultMVR5ConnectionID", 0);
        SetString(trader, u"CompID", u"GATEWAY");
        SetString(trader, u"SubID", u"GW");
        SetString(trader, u"RemoteCompID", u"CLIENT1");
        SetString(trader, u"RemoteSubID", u"DESK");
        SetString(trader, u"LogDirectory", text::FromUtf8(logs.string()));
        SetString(trader, u"Protocol", u"FIX Protocol");
        SetString(trader, u"TraderName", u"trader");
    }

    static std::vector<std::string> Lines(const std::string& path) {
        // A missing or unreadable file gives an empty vector, because getline fails on the first
        // call.
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // What the components recorded, in order.
    std::vector<std::string> Records() const { return Lines(record_); }
    // Keeps the matching lines in their recorded order; each match is a substring match, not a
    // whole-line match.
    std::vector<std::string> Records(const std::string& containing) const {
        std::vector<std::string> found;
        for (auto& line : Records())
            if (line.find(containing) != std::string::npos)
                found.push_back(line);
        return found;
    }
    // Counts whole-line matches, so a line recorded twice counts 2.
    std::size_t CountRecords(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& each : Records())
            n += each == line;
        return n;
    }
    // How many event-log entries hold `text`.
    std::size_t CountEvents(const std::string& text) const {
        std::size_t n = 0;
        // Rereads the entire log on every call, and counts entries rather than occurrences: an
        // entry holding the text twice counts once.
        for (const auto& entry : eventlog::ReadEntries(eventLog_))
            n += entry.text.find(text) != std::string::npos;
        return n;
    }
    bool WaitForEvent(const std::string& text, std::size_t count = 1) const {
        // The count lets a test wait for several entries, such as one error report per failed
        // delivery.
        return WaitFor([&] { return CountEvents(text) >= count; });
    }
    bool WaitForRecord(const std::string& line, std::size_t count = 1) const {
        return WaitFor([&] { return CountRecords(line) >= count; });
    }

    // Held in an optional so SetUp can construct it with its arguments and TearDown can end it
    // explicitly.
    std::optional<mvr::test::TempDir> temp_;
    std::filesystem::path dir_;
    std::string eventLog_;
    std::string record_;
};

// One scheduler "S1" with a trader and listeners of the test components.
class SchedulerFixture : public HostEnvironment {
protected:
    void SetUp() override {
        HostEnvironment::SetUp();
        // Stops early if the base SetUp failed, so nothing is written into a registry that may not
        // exist.
        if (HasFatalFailure())
            return;
        SetNumber(Section(), u"Timeout", 20);
        SetNumber(Section(), u"MaxNumOfFailures", 3);
        SetNumber(Section(), u"StopTimeout", 3000);
        // The Listeners key exists even when a test adds no listener.
        CreateKey(Section() + u"\\Listeners");
        // The trader is the scriptable test component; AddListener uses the listener class id from
        // the same component library.
        SetString(Section() + u"\\Trader", u"CLSID", u"{3F0C6E2A-7B1D-4C55-9A61-2E8D4B7C1A02}");
        SetString(Section() + u"\\Trader", u"CompID", u"T");
    }
    void TearDown() override {
        // The scheduler is terminated before the journal it was initialized with. Both members are
        // checked because Start may never have run.
        if (scheduler_)
            scheduler_->Terminate();
        scheduler_.Reset();
        if (config_)
            config_->Terminate();
        config_.Reset();
        HostEnvironment::TearDown();
    }

    static std::u16string Section() { return std::u16string(u"Schedulers\\") + kScheduler; }
    static std::u16string ListenerSection(std::u16string_view key) {
        return Section() + u"\\Listeners\\" + std::u16string(key);
    }
    // The key names the listener's section and the CompID routes messages to it, so two keys may
    // share one CompID.
    void AddListener(std::u16string_view key, std::u16string_view compid) {
        SetString(ListenerSection(key), u"CLSID", u"{3F0C6E2A-7B1D-4C55-9A61-2E8D4B7C1A01}");
        SetString(ListenerSection(key), u"CompID", compid);
    }

    static ComPtr<IConfigAndReport> Journal() { return mvr::test::OpenSpoolJournal(); }

    HRESULT Start() {
        config_ = Journal();
        // scheduler_ is kept even when Initialize fails, so TearDown still terminates it.
        scheduler_ = CScheduler::Create();
        return scheduler_->Initialize(u"QSV_Service", kRoot, kScheduler, config_);
    }

    // A new message; its ownership passes to whoever it is handed to.
    ISMessage* Message(std::u16string_view label, std::optional<std::u16string_view> sender,
                       std::optional<std::u16string_view> target) {
        ComPtr<ISMessage> message;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(CoCreateInstance(classes::kParcel.clsid, nullptr, CLSCTX_ALL, ISMessage::iid,
                                   message.PutVoid()),
                  S_OK);
        EXPECT_EQ(message->Initialize(nullptr, Bstr(kScheduler).Get(), APPLICATION_MESSAGE_TYPE,
                                      CLIENT_SIDE, Bstr(u"Test").Get(), 3, Bstr(u"test").Get()),
                  S_OK);
        // Appends a string field whose length is the number of UTF-16 code units in the value.
        auto set = [&](FieldID id, std::u16string_view value) {
            Variant v(value);
            EXPECT_EQ(message->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                                        static_cast<LONG>(value.size()), &v),
                      S_OK);
        };
        // An absent sender or target leaves the field unset, which is a different case from an
        // empty string.
        if (sender)
            set(SenderCompID, *sender);
        if (target)
            set(TargetCompID, *target);
        set(Text, label);
        // Initialize set the count its holders share; this pointer is not one of them.
        return message.Detach();
    }

    HRESULT Send(ISMessage* message) {
        // Wraps one message in an array of one; ownership of the message passes to NewMessages.
        ISMessage* messages[] = {message};
        return scheduler_->NewMessages(1, messages);
    }

    ComPtr<IConfigAndReport> config_;
    ComPtr<CScheduler> scheduler_;
};

} // namespace mvr::host::test
