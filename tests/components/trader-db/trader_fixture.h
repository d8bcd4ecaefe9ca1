/*
 * Test fixture that runs CDbTrader over a scripted database client. MapConfig answers
 * configuration reads from in-memory maps and records every report; RecordingHook takes the
 * messages and fatal errors the trader hands to its host. SetUp registers the message and codec
 * libraries, fills the trader section with connection, CompID, SubID and statement settings, and
 * builds the trader with a factory that opens clients on db_. Answer scripts each statement's
 * result by the function name in its SQL, driven by queued batches and status fields that tests
 * set before Start. Tests then call Start, feed messages made by Message, and poll Count or State
 * through WaitFor.
 */
#pragma once
// The trader over the scripted database client, with the real message objects and FIX
// codec loaded by class id. A map stands in for the configuration and keeps every report;
// a recording hook stands in for the scheduler. Texts in the tests write SOH as '|'.
#include "components/trader-db/db_trader.h"
#include "db/binary_values.h"
#include "db/scripted_client.h"
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "platform/com/activation.h"
#include "platform/com/enumvariant.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"
#include "tests/support/binaries.h"
#include "tests/support/fix_text.h"
#include "tests/support/message_values.h"
#include "tests/support/spy_message.h"
#include "tests/support/temp_dir_test.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace mvr::dbtrader::test {

using mvr::test::BinaryDir;
using mvr::test::CallExport;
using mvr::test::Fix;
using mvr::test::ValueOf;
using mvr::test::WaitFor;
using mvr::test::Wire;

// One report as MapConfig keeps it, with its BSTR texts narrowed to std::string.
struct Reported {
    Severity severity;
    LONG code;
    std::string module, function, text;
};

// Keys are the section and field joined by '|'. Strings, numbers and enumerable keys live in
// separate maps, so a name set as a number is not found by GetConfigString.
class MapConfig final : public ComObject<MapConfig, IConfigAndReport> {
public:
    HRESULT Initialize(BSTR, BSTR) override { return S_OK; }
    HRESULT Terminate() override { return S_OK; }
    HRESULT Report(Severity sev, LONG code, BSTR, BSTR module, BSTR function, BSTR text) override {
        const std::lock_guard lock(mutex_);
        reports_.push_back({sev, code, text::Narrow(BstrView(module)),
                            text::Narrow(BstrView(function)), text::Narrow(BstrView(text))});
        return S_OK;
    }
    HRESULT GetConfigString(BSTR section, BSTR field, BSTR* value) override {
        const std::lock_guard lock(mutex_);
        const auto it = strings_.find(Key(section, field));
        // A missing entry fails with an HRESULT built from a Win32 error code and leaves *value
        // untouched.
        if (it == strings_.end())
            return HRESULT_FROM_WIN32(2);
        *value = Bstr(it->second).Detach();
        return S_OK;
    }
    HRESULT GetConfigNumber(BSTR section, BSTR field, ULONG* value) override {
        const std::lock_guard lock(mutex_);
        const auto it = numbers_.find(Key(section, field));
        if (it == numbers_.end())
            return HRESULT_FROM_WIN32(2);
        *value = it->second;
        return S_OK;
    }
    HRESULT GetConfigEnumKeys(BSTR section, IUnknown** out) override {
        const std::lock_guard lock(mutex_);
        const auto it = keys_.find(std::u16string(BstrView(section)));
        if (it == keys_.end())
            return HRESULT_FROM_WIN32(2);
        std::vector<Variant> items;
        for (const auto& key : it->second)
            items.emplace_back(key);
        *out = MakeEnumVariant(std::move(items)).Detach();
        return S_OK;
    }
    // Value enumeration is not supported, so a trader asking for it gets E_NOTIMPL.
    HRESULT GetConfigEnumValues(BSTR, IUnknown**) override { return E_NOTIMPL; }

    // Unlike the COM readers, the setters and Erase take no lock; the tests call them before
    // Start.
    void Set(std::u16string section, std::u16string name, std::u16string value) {
        strings_[section + u"|" + name] = std::move(value);
    }
    void Set(std::u16string section, std::u16string name, ULONG value) {
        numbers_[section + u"|" + name] = value;
    }
    void SetKeys(std::u16string section, std::vector<std::u16string> keys) {
        keys_[std::move(section)] = std::move(keys);
    }
    // Erase drops the name from both maps, whichever type it was set with.
    void Erase(std::u16string section, std::u16string name) {
        strings_.erase(section + u"|" + name);
        numbers_.erase(section + u"|" + name);
    }
    // Returns a copy made under the lock, so Errors and Traced scan it without holding the mutex.
    std::vector<Reported> Reports() const {
        const std::lock_guard lock(mutex_);
        return reports_;
    }
    // How many error reports hold `part`.
    std::size_t Errors(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& r : Reports())
            n += r.severity == ERROR_SEVERITY && r.text.find(part) != std::string::npos;
        return n;
    }
    // Any severity matches, which is how a warning such as the dropped-message note is found.
    bool Traced(std::string_view part) const {
        for (const auto& r : Reports())
            if (r.text.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    static std::u16string Key(BSTR section, BSTR field) {
        return std::u16string(BstrView(section)) + u"|" + std::u16string(BstrView(field));
    }
    mutable std::mutex mutex_;
    std::map<std::u16string, std::u16string> strings_;
    std::map<std::u16string, ULONG> numbers_;
    std::map<std::u16string, std::vector<std::u16string>> keys_;
    std::vector<Reported> reports_;
};

// Keeps the type, 35, 11, 49 and 56 of each message handed over and ends it, as the
// scheduler's consumer; INIT and TERM stay with their sender, as listeners leave them,
// unless the hook plays a host that ends what it cannot deliver.
class RecordingHook final : public ComObject<RecordingHook, ILRHook> {
public:
    // Fields absent from a message are kept as empty strings, except BeginString, whose presence
    // alone is recorded.
    struct Seen {
        std::u16string type, order, target;
        bool has_begin_string = false;
        MessageType kind = UNKNOWN_MESSAGE_TYPE;
        std::u16string sender;
    };
    HRESULT NewMessages(INT count, ISMessage** messages) override {
        for (INT i = 0; i < count; ++i) {
            ISMessage* m = messages[i];
            Seen seen{ValueOf(m, msgType).value_or(u""),
                      ValueOf(m, ClOrdID).value_or(u""),
                      ValueOf(m, TargetCompID).value_or(u""),
                      ValueOf(m, BeginString).has_value(),
                      UNKNOWN_MESSAGE_TYPE,
                      ValueOf(m, SenderCompID).value_or(u"")};
            m->get_Type(&seen.kind);
            // INIT and TERM stay with their sender unless EndEverything was called. Every other
            // message is ended and released, taking over the reference handed in.
            const bool control = seen.kind == INIT_MESSAGE_TYPE || seen.kind == TERM_MESSAGE_TYPE;
            if (!control || end_all_) {
                m->Terminate();
                m->Release();
            }
            // Terminate and Release run outside the lock; only seen_ is guarded.
            const std::lock_guard lock(mutex_);
            seen_.push_back(seen);
        }
        // After Refuse every call fails with E_FAIL, though its messages have already been
        // recorded and ended.
        return refuse_ ? E_FAIL : S_OK;
    }
    HRESULT FatalError(HRESULT hr, BSTR text) override {
        const std::lock_guard lock(mutex_);
        fatal_.emplace_back(hr, text::Narrow(BstrView(text)));
        return S_OK;
    }
    std::vector<Seen> Messages() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::pair<HRESULT, std::string>> Fatal() const {
        const std::lock_guard lock(mutex_);
        return fatal_;
    }
    void Refuse() { refuse_ = true; }
    void EndEverything() { end_all_ = true; }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::pair<HRESULT, std::string>> fatal_;
    std::atomic<bool> refuse_{false}, end_all_{false};
};

// kScheduler is the scheduler name passed to Initialize; it comes back as the first db_put
// parameter and is part of kTrader's section path.
inline constexpr std::u16string_view kScheduler = u"S1";
inline const std::u16string kTrader = u"Schedulers\\S1\\Trader";

// Result values in the server's binary form.
inline db::Value Int(std::int32_t v) {
    // The encoded parameter's bytes serve as one result column value.
    return db::Encode(db::Param{v}).bytes;
}
inline db::Value Texts(std::vector<std::string> items) {
    return db::Encode(db::Param{db::TextArray{std::move(items)}}).bytes;
}

class TraderTest : public mvr::test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ::setenv("MVR_SEM_DIR", dir_.c_str(), 1);
        for (const char* library : {"libParcel.so", "libTagWire.so"})
            ASSERT_EQ(CallExport(library, "DllRegisterServer"), S_OK) << library;
        config_ = MapConfig::Create();
        hook_ = RecordingHook::Create();
        config_->Set(u"", u"Parcel", u"{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}");
        config_->Set(kTrader, u"Timeout", ULONG{100});
        config_->Set(kTrader, u"OraUserName", u"trader");
        config_->Set(kTrader, u"OraPassword", u"secret-pw");
        config_->Set(kTrader, u"OraTNS", u"mvr");
        config_->Set(kTrader, u"CompID", u"DBT");
        config_->Set(kTrader, u"SubID", u"DESK");
        config_->Set(kTrader, u"OraInitialize", u"SELECT db_init($1, $2)");
        config_->Set(kTrader, u"OraTerminate", u"SELECT db_term($1, $2)");
        config_->Set(kTrader, u"OraGetMessage", u"SELECT * FROM db_get($1) /* %d %d %d */");
        config_->Set(kTrader, u"OraPutMessage", u"SELECT * FROM db_put($1, $2, $3)");
        config_->Set(kTrader, u"OraKeepAlive", u"SELECT db_alive($1, $2, $3)");
        config_->Set(kTrader, u"Protocol", u"FIX Protocol");
        config_->Set(u"Schedulers\\S1\\Protocols\\FIX Protocol", u"CLSID",
                     u"{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}");
        config_->Set(u"Schedulers\\S1\\Protocols\\FIX Protocol", u"Version", u"FIX.4.4");
        config_->Set(kTrader, u"TraderName", u"db trader");
        // Registered before the trader is created, so even its first session call gets a scripted
        // answer.
        db_->OnExecute([this](const db::ScriptedCall& call) { return Answer(call); });
        // The factory captures db_ by value, so every client it opens comes from the database
        // current when the trader was made.
        trader_ = CDbTrader::Create([db = db_] { return db->NewClient(); });
    }
    void TearDown() override {
        // A test may already have terminated the trader; Terminate is called again regardless
        // before the reference is dropped.
        if (trader_)
            trader_->Terminate(VARIANT_FALSE);
        trader_.Reset();
        ::unsetenv("MVR_SEM_DIR");
        TempDirTest::TearDown();
    }

    // Fetches hand out the batches queued with Queue, then nothing; stores and keep-alives
    // answer with put_status_.
    std::vector<db::Row> Answer(const db::ScriptedCall& call) {
        // Each fetch takes at most one queued batch, oldest first, and with none left returns an
        // empty one. The count column is the batch size plus count_bias_, so a bias of 1 on two
        // texts reports 3.
        if (call.sql.find("db_get") != std::string::npos) {
            std::vector<std::string> batch;
            {
                const std::lock_guard lock(mutex_);
                if (!batches_.empty()) {
                    batch = std::move(batches_.front());
                    batches_.erase(batches_.begin());
                }
            }
            return {{Int(static_cast<std::int32_t>(batch.size()) + count_bias_), Texts(batch)}};
        }
        // A store answers two int columns, the status then 0; a keep-alive answers the status
        // alone.
        if (call.sql.find("db_put") != std::string::npos)
            return {{Int(put_status_), Int(0)}};
        if (call.sql.find("db_alive") != std::string::npos)
            return {{Int(put_status_)}};
        if (call.sql.find("db_init") != std::string::npos)
            return {{Int(init_status_)}};
        if (call.sql.find("db_term") != std::string::npos)
            return {{Int(0)}};
        // Any other statement returns no rows.
        return {};
    }
    // Rows are written with '|' for SOH and converted by Wire before queuing.
    void Queue(std::vector<std::string> rows) {
        for (auto& r : rows)
            r = Wire(r);
        const std::lock_guard lock(mutex_);
        batches_.push_back(std::move(rows));
    }
    HRESULT Initialize() {
        Bstr comp, sub;
        // The CompID and SubID the trader writes back are discarded.
        return trader_->Initialize(config_.Get(), Bstr(kScheduler).Get(), hook_.Get(), comp.Put(),
                                   sub.Put());
    }
    // Initialize, then the host's first read of the state, from which on it routes the
    // trader's messages.
    HRESULT Start() {
        const HRESULT hr = Initialize();
        // State is read only on success, and its value is dropped.
        if (SUCCEEDED(hr))
            State();
        return hr;
    }
    LONG State() const {
        // -1 stays when get_StateId fails.
        LONG s = -1;
        trader_->get_StateId(&s);
        return s;
    }
    std::size_t Count(std::string_view part) const { return db_->CallsWith(part).size(); }

    // A message made by the FIX codec from a text (BeginString, BodyLength and CheckSum added).
    ISMessage* Message(std::string_view body) {
        // The codec is created and initialized once per test, on the first call, with the
        // fixture's configuration.
        if (!codec_) {
            EXPECT_EQ(CoCreateInstance(classes::kFIX_Protocol.clsid, nullptr, CLSCTX_ALL,
                                       IProtocol::iid, codec_.PutVoid()),
                      S_OK);
            EXPECT_EQ(codec_->Initialize(config_.Get(), Bstr(kScheduler).Get()), S_OK);
        }
        ISMessage* m = nullptr;
        // A failed parse records the failure through EXPECT and returns null, which the caller
        // must cope with.
        EXPECT_EQ(codec_->Parse(Bstr(text::Widen(Fix(body))).Get(), SERVER_SIDE, &m), S_OK);
        return m;
    }

    // Created at construction so SetUp can register on it; a test that replaces it must register
    // Answer again and recreate the trader.
    std::shared_ptr<db::ScriptedDatabase> db_ = db::ScriptedDatabase::Make();
    ComPtr<MapConfig> config_;
    ComPtr<RecordingHook> hook_;
    ComPtr<IProtocol> codec_;
    ComPtr<CDbTrader> trader_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> batches_;
    // Atomic because Answer reads them on whatever thread issues the statement, while the test
    // sets them.
    std::atomic<std::int32_t> put_status_{0}, init_status_{0}, count_bias_{0};
};

} // namespace mvr::dbtrader::test

namespace mvr::dbtrader::test {

using mvr::test::SpyMessage;

} // namespace mvr::dbtrader::test
