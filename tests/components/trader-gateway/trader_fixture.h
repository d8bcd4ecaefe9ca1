#pragma once
// The gateway trader loaded as the host loads it: SpoolJournal, Parcel, TagWire and the
// trader (libMVR5_TraderLoopback: the real trader with an in-process link unless its
// gateway server has client settings, under its own class id) registered into the test's own
// registry and created by class id, with a recording ILRHook in place of the scheduler. Client
// texts are parsed by TagWire, as InboundLink hands them over. Texts in the tests write SOH as '|'.
#include "components/trader-gateway/trader_log.h"
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "interfaces/protocol.h"
#include "interfaces/trader.h"
#include "platform/com/activation.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "platform/time/clock.h"
#include "platform/time/date_format.h"
#include "platform/time/filetime.h"
#include "tests/components/trader-gateway/loopback_class.h"
#include "tests/support/binaries.h"
#include "tests/support/fix_text.h"
#include "tests/support/host_registry.h"
#include "tests/support/spool_journal.h"
#include "tests/support/temp_dir_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mvr::trader::test {

using mvr::test::Bars;
using mvr::test::BinaryDir;
using mvr::test::CallExport;
using mvr::test::Fix;
using mvr::test::WaitFor;
using mvr::test::Wire;

inline constexpr const char16_t* kRoot = u"Software\\Zarix\\QSV_Service";
inline constexpr std::u16string_view kTraderSection = u"Schedulers\\S1\\Trader";
inline constexpr std::u16string_view kSharedSection =
    u"Traders\\{B6E65F39-4477-479D-B33E-E8F7ADF22F84}";

// One message as the host was handed it.
struct Seen {
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    std::vector<std::pair<LONG, std::string>> fields;
    std::string wire; // the FIX text a listener would send, when the hook formats

    std::optional<std::string> Get(LONG tag) const {
        for (const auto& [t, v] : fields)
            if (t == tag)
                return v;
        return std::nullopt;
    }
    std::string Value(LONG tag) const { return Get(tag).value_or("<none>"); }
    std::uint32_t Seq() const { return static_cast<std::uint32_t>(std::stoul(Value(34))); }
};

inline Seen Snapshot(ISMessage* m) {
    Seen seen;
    m->get_Type(&seen.type);
    LONG count = 0;
    m->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
        FieldID id{};
        Variant v;
        if (m->GetValueByPosition(i, &id, &v) == S_OK && v.vt == VT_BSTR)
            seen.fields.emplace_back(static_cast<LONG>(id), text::Narrow(BstrView(v.bstrVal)));
    }
    return seen;
}

// The scheduler as the trader sees it: records each call's messages and ends them. A test
// can hold the calls (Hold/Resume), or only one that carries a given type, to let the
// trader's queues fill up.
class RecordingHook final : public ComObject<RecordingHook, ILRHook> {
public:
    HRESULT NewMessages(INT count, ISMessage** messages) override {
        std::vector<Seen> batch;
        for (INT i = 0; i < count; ++i) {
            batch.push_back(Snapshot(messages[i]));
            if (wire_codec_) {
                Bstr text;
                if (wire_codec_->Format(messages[i], CLIENT_SIDE, text.Put()) == S_OK)
                    batch.back().wire = text::Narrow(BstrView(text.Get()));
            }
            messages[i]->Terminate();
            messages[i]->Release();
        }
        std::unique_lock lock(mutex_);
        const bool hold = held_ && Picks(held_type_, batch);
        const bool fails = Picks(fail_type_, batch);
        calls_.push_back(batch);
        if (hold) {
            ++entered_;
            changed_.notify_all();
            // Held until let go, or until its type is no longer the one held.
            changed_.wait_for(lock, std::chrono::seconds(20),
                              [&] { return !held_ || !Picks(held_type_, batch); });
        }
        return fails ? result_ : S_OK;
    }
    HRESULT FatalError(HRESULT hr, BSTR text) override {
        const std::lock_guard lock(mutex_);
        fatal_.emplace_back(hr, text::Narrow(BstrView(text)));
        return S_OK;
    }

    std::vector<std::vector<Seen>> Calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Seen> Messages() const {
        std::vector<Seen> all;
        for (auto& call : Calls())
            all.insert(all.end(), call.begin(), call.end());
        return all;
    }
    // The messages of `type` seen so far.
    std::vector<Seen> OfType(MessageType type) const {
        std::vector<Seen> found;
        for (auto& m : Messages())
            if (m.type == type)
                found.push_back(m);
        return found;
    }
    bool WaitForType(MessageType type, std::size_t count = 1) const {
        return WaitFor([&] { return OfType(type).size() >= count; });
    }
    std::vector<std::pair<HRESULT, std::string>> Fatal() const {
        const std::lock_guard lock(mutex_);
        return fatal_;
    }
    // Holds the calls that carry `only` (every call by none); a call held for another type
    // goes.
    void Hold(MessageType only = UNKNOWN_MESSAGE_TYPE) {
        {
            const std::lock_guard lock(mutex_);
            held_ = true;
            held_type_ = only;
            entered_ = 0;
        }
        changed_.notify_all();
    }
    // Waits until a held call has come in.
    bool WaitHeld() {
        return WaitFor([&] {
            const std::lock_guard lock(mutex_);
            return entered_ > 0;
        });
    }
    void Resume() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    void Clear() {
        const std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Formats each message it is handed with `codec` as a listener would send it (Seen::wire).
    // Set before the trader starts.
    void FormatWith(ComPtr<IProtocol> codec) { wire_codec_ = std::move(codec); }
    // Answers `hr` from now on: to every call, or only to one that carries `only`.
    void FailWith(HRESULT hr, MessageType only = UNKNOWN_MESSAGE_TYPE) {
        const std::lock_guard lock(mutex_);
        result_ = hr;
        fail_type_ = only;
    }

private:
    // A call is picked by a type when it carries a message of it; every call by none.
    static bool Picks(MessageType type, const std::vector<Seen>& batch) {
        return type == UNKNOWN_MESSAGE_TYPE ||
               std::any_of(batch.begin(), batch.end(),
                           [&](const Seen& m) { return m.type == type; });
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<Seen>> calls_;
    std::vector<std::pair<HRESULT, std::string>> fatal_;
    bool held_ = false;
    MessageType held_type_ = UNKNOWN_MESSAGE_TYPE;
    int entered_ = 0;
    HRESULT result_ = S_OK;
    MessageType fail_type_ = UNKNOWN_MESSAGE_TYPE;
    ComPtr<IProtocol> wire_codec_;
};

using Registry = mvr::test::HostRegistry;

// The settings a trader needs, in its scheduler's section, and the components it loads.
inline void ConfigureTrader(const std::filesystem::path& dir) {
    for (const char* library :
         {"libSpoolJournal.so", "libParcel.so", "libTagWire.so", "libMVR5_TraderLoopback.so"})
        ASSERT_EQ(CallExport(library, "DllRegisterServer"), S_OK) << library;
    const std::u16string journal = u"Loggers\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}";
    Registry::SetString(journal, u"LoggerName", u"trader");
    Registry::SetString(journal, u"LogDirectory", text::FromUtf8((dir / "journal").string()));
    Registry::SetNumber(journal, u"LogTraceFlag", 0);
    Registry::SetString(u"", u"Logger", u"{72ED479C-81D2-4E6E-A589-369D713DA0F8}");
    Registry::SetString(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
    Registry::SetString(u"Schedulers\\S1\\Protocols\\FIX Protocol", u"CLSID",
                        u"{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}");
    Registry::SetString(u"Schedulers\\S1\\Protocols\\FIX Protocol", u"Version", u"FIX.4.4");
    const std::u16string_view t = kTraderSection;
    Registry::SetString(t, u"CLSID", kLoopbackTraderClsid);
    Registry::SetNumber(t, u"Timeout", 100);
    Registry::SetString(t, u"KOV_Server", u"gateway");
    Registry::SetNumber(t, u"DefaultMVR5ConnectionID", 0);
    Registry::SetString(t, u"CompID", u"GATEWAY");
    Registry::SetString(t, u"SubID", u"GW");
    Registry::SetString(t, u"RemoteCompID", u"CLIENT1");
    Registry::SetString(t, u"RemoteSubID", u"DESK");
    Registry::SetString(t, u"LogDirectory", text::FromUtf8((dir / "traderlog").string()));
    Registry::SetString(t, u"Protocol", u"FIX Protocol");
    Registry::SetString(t, u"TraderName", u"trader");
}

class TraderTest : public mvr::test::TempDirTest, protected Registry {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ConfigureTrader(dir_);
        hook_ = RecordingHook::Create();
    }
    void TearDown() override {
        hook_->Resume();
        if (trader_)
            trader_->Terminate(VARIANT_FALSE);
        trader_.Reset();
        hook_->FormatWith({});
        if (config_)
            config_->Terminate();
        config_.Reset();
        codec_.Reset();
        time::Clock::Reset();
        TempDirTest::TearDown();
    }

    ComPtr<IConfigAndReport> Journal() {
        if (!config_)
            config_ = mvr::test::OpenSpoolJournal();
        return config_;
    }

    // Creates (the loopback trader unless `clsid` names another) and initialises a trader;
    // the host's first state poll opens its delivery.
    HRESULT Start(const CLSID& clsid = kLoopbackTrader.clsid) {
        if (trader_) {
            trader_->Terminate(VARIANT_FALSE);
            trader_.Reset();
        }
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, ITrader::iid, trader_.PutVoid()),
                  S_OK);
        Bstr comp, sub;
        const std::size_t inits = hook_->OfType(INIT_MESSAGE_TYPE).size();
        const HRESULT hr = trader_->Initialize(Journal().Get(), Bstr(u"S1").Get(), hook_.Get(),
                                               comp.Put(), sub.Put());
        State();
        // A client comes only once its listener was started.
        if (SUCCEEDED(hr)) {
            EXPECT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, inits + 1));
        }
        return hr;
    }
    // Initialises a trader the test made itself (with a link of its own) as Start does,
    // and takes it as the test's trader.
    template <class Made> void StartMade(const Made& trader) {
        Bstr comp, sub;
        ASSERT_EQ(trader->Initialize(Journal().Get(), Bstr(u"S1").Get(), hook_.Get(), comp.Put(),
                                     sub.Put()),
                  S_OK);
        trader_ = ComPtr<ITrader>(trader.Get());
        State();
        ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE));
    }
    LONG State() const {
        LONG s = -1;
        trader_->get_StateId(&s);
        return s;
    }
    bool WaitState(LONG want) const {
        return WaitFor([&] { return State() == want; });
    }

    // The FIX codec (TagWire), as the scheduler's listener has it.
    ComPtr<IProtocol> FixCodec() {
        if (!codec_) {
            EXPECT_EQ(CoCreateInstance(classes::kFIX_Protocol.clsid, nullptr, CLSCTX_ALL,
                                       IProtocol::iid, codec_.PutVoid()),
                      S_OK);
            EXPECT_EQ(codec_->Initialize(Journal().Get(), Bstr(u"S1").Get()), S_OK);
        }
        return codec_;
    }
    ISMessage* Parsed(const std::string& text) {
        ISMessage* m = nullptr;
        EXPECT_EQ(FixCodec()->Parse(Bstr(text::Widen(text)).Get(), SERVER_SIDE, &m), S_OK) << text;
        return m;
    }
    // Hands the client's message (`body` without header) to the trader: "35=0|" etc.
    HRESULT FromClient(std::string_view type_field, std::uint32_t seq, std::string_view rest = "",
                       std::string_view sender = "CLIENT1") {
        const std::string body = std::string(type_field) + "49=" + std::string(sender) +
                                 "|56=GATEWAY|34=" + std::to_string(seq) +
                                 "|52=20260101-00:00:00.000|" + std::string(rest);
        ISMessage* m = Parsed(Fix(body));
        return trader_->NewMessages(1, &m);
    }
    void Logon(std::uint32_t seq = 1, std::string_view rest = "98=0|108=30|") {
        ASSERT_EQ(FromClient("35=A|", seq, rest), S_OK);
        ASSERT_TRUE(WaitState(2)) << State();
        ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE));
    }
    // Every message the host was handed from `from` on, as "<type>:<MsgSeqNum>:<Text>", for
    // a failure's message.
    std::string Story(std::size_t from = 0) const {
        std::string story;
        const auto all = hook_->Messages();
        for (std::size_t i = from; i < all.size(); ++i)
            story += std::to_string(all[i].type) + ":" + all[i].Value(MsgSeqNum) + ":" +
                     all[i].Value(Text) + " ";
        return story;
    }
    // A Logon the trader refuses: answered as a Logon, with a TestRequest, and, once the
    // client has answered that, with the Logout that says why. The Logout, when it came.
    std::optional<Seen> RefusedLogon(std::uint32_t seq, std::string_view rest = "98=0|108=30|") {
        const std::size_t probes = hook_->OfType(TEST_REQUEST_MESSAGE_TYPE).size();
        const std::size_t logouts = hook_->OfType(LOGOUT_MESSAGE_TYPE).size();
        if (FromClient("35=A|", seq, rest) != S_OK ||
            !hook_->WaitForType(TEST_REQUEST_MESSAGE_TYPE, probes + 1) ||
            FromClient("35=0|", seq + 1, "112=ZARIX|") != S_OK ||
            !hook_->WaitForType(LOGOUT_MESSAGE_TYPE, logouts + 1))
            return std::nullopt;
        return hook_->OfType(LOGOUT_MESSAGE_TYPE)[logouts];
    }
    // Waits for `count` messages of `type` handed to the host, at most until `until`.
    bool WaitForTypeUntil(MessageType type, std::size_t count,
                          std::chrono::steady_clock::time_point until) const {
        while (hook_->OfType(type).size() < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Moves the trader's clock on by `seconds` from the real time.
    static void ClockAhead(int seconds) { time::Clock::SetOffset(std::chrono::seconds(seconds)); }

    std::filesystem::path LogPath() const {
        return dir_ / "traderlog" / ("S1_" + text::Narrow(time::TodayYyyyMmDd()) + ".log");
    }
    // Today's log made at `size` bytes, one record that is no message taking its space all but
    // 60 bytes, as a busy day's broadcasts leave it.
    void UseUpLog(std::uint32_t size) const {
        std::filesystem::create_directories(LogPath().parent_path());
        const auto store = OpenTraderLog(LogPath().string(), size, {});
        ASSERT_EQ(store->Put(TraderLogRecord::Filler(), size - 6 - 60), 0u);
        ASSERT_EQ(store->WriteOffset(), size - 60);
    }
    // The records of today's log, read through the store.
    std::vector<TraderLogRecord> LogRecords() const {
        std::vector<TraderLogRecord> records;
        TraderLogStore store(quillion::read_only, LogPath().string());
        for (auto it = store.begin(); it != store.end(); ++it)
            records.push_back(*it);
        return records;
    }

    ComPtr<RecordingHook> hook_;
    ComPtr<IConfigAndReport> config_;
    ComPtr<IProtocol> codec_;
    ComPtr<ITrader> trader_;
};

} // namespace mvr::trader::test
