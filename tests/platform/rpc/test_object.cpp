/*
 * The test server's object, made by a class factory, answers both the broker and the admin
 * interfaces. It echoes what it is given back in forms the client can check, and runs text
 * commands through NewCommand. State shared by every object sits in globals under g_mutex: the
 * texts received, how Register's arguments arrived, callbacks kept past their client, and counts
 * of sleeping calls and large answers. Each object holds the callback interfaces its last Register
 * found on the sink. Commands such as "callback", "chain" and "callbacks" call back into the
 * client while its own call waits on the server.
 */
#include "tests/platform/rpc/test_object.h"

#include "interfaces/classes.h"
#include "interfaces/gateway_errors.h"
#include "interfaces/monitor.h"
#include "interfaces/report.h"
#include "platform/com/errorinfo.h"
#include "platform/rpc/rpc.h"
#include "platform/security/call_context.h"
#include "platform/text/convert.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvr::rpc::test {
namespace {

// Guards every global below; Texts, Register, LargeTexts and the commands that read or write these
// globals lock it.
std::mutex g_mutex;
std::vector<Bstr> g_texts;      // every text NewMessage received, in order
std::u16string g_register_args; // how the last Register's texts arrived
ComPtr<IReport> g_kept_report;  // a callback kept past its client's life
ComPtr<IMonitor> g_kept_monitor;
// Raised before a "sleep" command sleeps and lowered after, so "sleeping" reports calls still in
// progress.
int g_sleeping = 0; // "sleep" calls under way
int g_large = 0;    // large answers made or refused so far

// Gives "null", "empty" or the quoted text, so "args" can tell a null BSTR from a zero-length one;
// the machine text "mü" shows as 'mü'.
std::u16string Describe(BSTR text) {
    if (!text)
        return u"null";
    if (SysStringLen(text) == 0)
        return u"empty";
    return std::u16string(u"'") + std::u16string(BstrView(text)) + u"'";
}

std::u16string Number(long long n) {
    return text::FromUtf8(std::to_string(n));
}

std::u16string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return text::FromUtf8(buf);
}

// Builds a zero-based one-dimensional array of `vt`, one element per value; an empty vector gives
// a zero-length array, which admin GetLostMessages returns for `created`.
template <class T> SAFEARRAY* Vector(VARTYPE vt, const std::vector<T>& values) {
    SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        T v = values[static_cast<std::size_t>(i)];
        SafeArrayPutElement(sa, &i, &v);
    }
    return sa;
}

// The connection ids that ask for a large answer: as many texts of a KiB as asked for,
// each taking its room in the answer before it is made, as the gateway makes its
// message-log answers; made one answer at a time, as the gateway does, or all at once.
constexpr SHORT kLargeAnswer = 99;
constexpr SHORT kLargeAnswersAtOnce = 98;
constexpr std::size_t kLargeTextUnits = 512;

// Before each 512-unit text, asks TakeAnswerRoom for that text's answer bytes; the first refusal
// stops the loop and its HRESULT is returned. For connection 99 the static lock serialises whole
// answers; connection 98 skips it, so those answers are built in parallel.
HRESULT LargeTexts(LONG count, bool at_once, SAFEARRAY** out) {
    static std::mutex one_at_a_time;
    std::unique_lock lock(one_at_a_time, std::defer_lock);
    if (!at_once)
        lock.lock();
    SafeArray texts(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count)));
    void* data = nullptr;
    // An array that cannot be created or locked for access is reported as E_OUTOFMEMORY, and
    // g_large is not counted.
    if (!texts.Get() || FAILED(SafeArrayAccessData(texts.Get(), &data)))
        return E_OUTOFMEMORY;
    const std::u16string text(kLargeTextUnits, u'x');
    HRESULT hr = S_OK;
    for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) {
        // With a count of 3, room is taken three times; if the second request fails, only one text
        // has been made.
        hr = rpc::TakeAnswerRoom(rpc::AnswerTextBytes(text.size()));
        if (SUCCEEDED(hr))
            static_cast<BSTR*>(data)[i] = Bstr(text).Detach();
    }
    SafeArrayUnaccessData(texts.Get());
    // On failure *out is left untouched, and the partly filled array stays with `texts`.
    if (SUCCEEDED(hr))
        *out = texts.Detach();
    texts = SafeArray(); // what was made goes before the count says so
    std::lock_guard lock_count(g_mutex);
    // Counts refused answers as well as made ones; the "large" command reads this count.
    ++g_large;
    return hr;
}

// Returns a lower-bound-1 array holding copies of every text NewMessage has stored so far, in
// order.
SAFEARRAY* Texts() {
    std::lock_guard lock(g_mutex);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 1, static_cast<ULONG>(g_texts.size()));
    for (LONG i = 0; i < static_cast<LONG>(g_texts.size()); ++i) {
        LONG index = i + 1; // a lower bound of 1 must survive too
        SafeArrayPutElement(sa, &index, g_texts[static_cast<std::size_t>(i)].Get());
    }
    return sa;
}

class TestObject final : public ComObject<TestObject, IBrokerKOV, IAdmin> {
public:
    // IBrokerKOV
    HRESULT NewMessage(SHORT connection, BSTR text, ULONGLONG created, ULONG* msg_id,
                       ULONG* ref_num, ULONGLONG* sent) override {
        // Checked before the out pointers, so "fail" yields KOV_E_CONNECTION and error information
        // even when the outs are null.
        if (BstrView(text) == u"fail")
            return SetErrorInfoText(classes::kBrokerKOV.progid, u"*S* Can NOT send the message",
                                    IBrokerKOV::iid, KOV_E_CONNECTION);
        if (!msg_id || !ref_num || !sent)
            return E_POINTER;
        {
            std::lock_guard lock(g_mutex);
            // Stores a copy, because the caller's BSTR is not ours to keep.
            g_texts.push_back(Bstr::Copy(text));
        }
        *msg_id = SysStringLen(text) | 0x80000000u;
        *ref_num = static_cast<ULONG>(static_cast<LONG>(connection));
        *sent = ~created;
        // The outputs are derived as follows. msg_id is the length with the top bit set, so 6
        // units gives 0x80000006. ref_num is the SHORT sign-extended, so -7 gives 0xFFFFFFF9. sent
        // is the bitwise complement of `created`.
        return S_OK;
    }
    HRESULT Register(BSTR user, BSTR domain, BSTR machine, IUnknown* sink,
                     SHORT* user_id) override {
        if (!user_id)
            return E_POINTER;
        // Earlier callbacks are dropped first, so a Register with a null sink, or one lacking an
        // interface, leaves that interface null.
        report_.Reset();
        monitor_.Reset();
        if (sink) {
            // A failed query leaves the pointer null; "args" then shows "-" in place of R or M.
            sink->QueryInterface(IReport::iid, report_.PutVoid());
            sink->QueryInterface(IMonitor::iid, monitor_.PutVoid());
        }
        {
            // The callback as the server's queries see it: none, or what it answers for.
            std::lock_guard lock(g_mutex);
            g_register_args =
                Describe(user) + u"," + Describe(domain) + u"," + Describe(machine) + u"," +
                (sink ? std::u16string(report_ ? u"R" : u"-") + (monitor_ ? u"M" : u"-")
                      : u"no sink");
        }
        *user_id = -2;
        return S_OK;
    }
    HRESULT Unregister() override {
        report_.Reset();
        monitor_.Reset();
        return S_OK;
    }
    // Any negative connection is reported as a connection fault.
    HRESULT IsConnectionOK(SHORT connection) override {
        return connection >= 0 ? S_OK : KOV_E_CONNECTION;
    }
    HRESULT GetLostMessages(SHORT connection, ULONG, LONG count, SAFEARRAY** msgs, SAFEARRAY** ids,
                            SAFEARRAY** created, SAFEARRAY** sent) override {
        // A null out array fails with error information before anything is allocated.
        if (!msgs || !ids || !created || !sent)
            return SetErrorInfoText(classes::kBrokerKOV.progid, u"*S* Illegal parameter (msgs).",
                                    IBrokerKOV::iid, E_POINTER);
        if (connection == kLargeAnswer || connection == kLargeAnswersAtOnce) {
            // On failure the function returns before `ids`, `created` and `sent` are written.
            if (const HRESULT hr = LargeTexts(count, connection == kLargeAnswersAtOnce, msgs);
                FAILED(hr))
                return hr;
        } else {
            *msgs = Texts();
        }
        *ids = Vector<ULONG>(VT_UI4, {0u, 1u, 0xFFFFFFFFu});
        *created = Vector<ULONGLONG>(VT_UI8, {0ull, 0xFFFFFFFFFFFFFFFFull});
        *sent = nullptr; // a null array stays null
        return S_OK;
    }
    HRESULT SendLostMessages(SHORT, ULONG) override { return S_FALSE; }

    // IAdmin
    HRESULT Connect(SHORT connection, LONG timeout, BSTR* rejected) override {
        if (rejected)
            *rejected =
                Bstr(u"conn " + Number(connection) + u" timeout " + Number(timeout)).Detach();
        // Always fails, but first fills `rejected` when it is given: connection 3 with timeout -1
        // gives "conn 3 timeout -1".
        return KOV_E_BAD_ARGUMENT;
    }
    HRESULT SetMonitorLevel(SHORT, INT level) override { return level == 2 ? S_OK : E_INVALIDARG; }
    HRESULT NewCommand(BSTR command, VARIANT* result) override;
    HRESULT Disconnect(SHORT, VARIANT_BOOL force) override {
        return force == VARIANT_TRUE ? S_OK : S_FALSE;
    }
    // `a` is the date's length, so "20261213" gives 8.
    HRESULT CheckMessageDate(BSTR date, ULONG* a, ULONG* b, ULONG* c, ULONG* d) override {
        if (!a || !b || !c || !d)
            return E_POINTER;
        *a = SysStringLen(date), *b = 2, *c = 3, *d = 4;
        return S_OK;
    }
    HRESULT GetLostMessages(BSTR, SHORT user_id, SAFEARRAY** msgs, SAFEARRAY** connections,
                            SAFEARRAY** ids, SAFEARRAY** created, SAFEARRAY** sent,
                            SAFEARRAY** users) override {
        // The caller's user_id comes back as the only element of `users`.
        if (!msgs || !connections || !ids || !created || !sent || !users)
            return E_POINTER;
        *msgs = Texts();
        *connections = Vector<SHORT>(VT_I2, {0, 1, -1});
        *ids = Vector<ULONG>(VT_UI4, {7u});
        *created = Vector<ULONGLONG>(VT_UI8, {});
        *sent = Vector<ULONGLONG>(VT_UI8, {1ull << 63});
        *users = Vector<SHORT>(VT_I2, {user_id});
        return S_OK;
    }

private:
    HRESULT Callbacks(int per_thread, int threads, VARIANT* result);

    ComPtr<IReport> report_;
    ComPtr<IMonitor> monitor_;
};

// Calls the registered callbacks from several threads at once; answers how many calls
// gave each result.
HRESULT TestObject::Callbacks(int per_thread, int threads, VARIANT* result) {
    // Each thread makes per_thread IReport calls, plus one IMonitor call each time when a monitor
    // is registered. A client offering both interfaces thus gets 2 × per_thread × threads calls.
    std::mutex mutex;
    std::vector<HRESULT> results;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                Bstr text(u"cb " + Number(t) + u" " + Number(i));
                HRESULT hr =
                    report_ ? report_->NewCTCIMessage(t, text.Get(), i, 1, 2) : E_NOINTERFACE;
                // The lock is taken after the IReport call, so those calls run concurrently; the
                // IMonitor calls are made under it, one at a time.
                std::lock_guard lock(mutex);
                results.push_back(hr);
                if (monitor_) {
                    hr = monitor_->NewDataMessage(t, text.Get(), i, VARIANT_TRUE, 3, 4);
                    results.push_back(hr);
                }
            }
        });
    for (auto& t : pool)
        t.join();
    std::u16string answer;
    int ok = 0;
    // Every S_OK counts toward the total, and each other result is appended in hex. Two successes
    // and one E_NOINTERFACE give "ok 2 80004002".
    for (HRESULT hr : results)
        if (hr == S_OK)
            ++ok;
        else
            answer += u" " + Hex(hr);
    // With a null result the call still returns S_OK, with no answer.
    if (result)
        Variant(u"ok " + Number(ok) + answer).Detach(result);
    return S_OK;
}

HRESULT TestObject::NewCommand(BSTR command, VARIANT* result) {
    const std::u16string_view cmd = BstrView(command);
    // Returns E_POINTER when there is nowhere to put the answer; otherwise it writes the text into
    // `result`.
    auto answer = [&](std::u16string text) {
        if (!result)
            return E_POINTER;
        Variant(text).Detach(result);
        return S_OK;
    };
    // Answers account|domain|authentication level|groups joined by ';'|three flags, L, C and E,
    // for whether the call comes from each of the three named hosts.
    if (cmd == u"whoami") {
        const auto* ctx = security::CurrentCallContext();
        if (!ctx)
            return answer(u"no context");
        std::u16string groups;
        for (const auto& g : ctx->groups)
            groups += (groups.empty() ? u"" : u";") + g;
        return answer(ctx->account + u"|" + ctx->domain + u"|" + Number(ctx->authn_level) + u"|" +
                      groups + u"|" + (rpc::CallComesFrom(u"localhost") ? u"L" : u"-") +
                      (rpc::CallComesFrom(u"client.test") ? u"C" : u"-") +
                      (rpc::CallComesFrom(u"elsewhere.test") ? u"E" : u"-"));
    }
    if (cmd == u"args") {
        std::lock_guard lock(g_mutex);
        return answer(g_register_args);
    }
    if (cmd == u"locks")
        return answer(Number(ModuleLock::Count()));
    // Copies this object's callbacks into the globals so they outlive Unregister and the client's
    // connection; ReleaseKept drops them.
    if (cmd == u"keep") {
        std::lock_guard lock(g_mutex);
        g_kept_report = report_;
        g_kept_monitor = monitor_;
        return answer(u"kept");
    }
    if (cmd == u"callkept") {
        // The kept callback is copied out under the lock and called without it, so a slow client
        // does not hold g_mutex.
        ComPtr<IReport> report;
        {
            std::lock_guard lock(g_mutex);
            report = g_kept_report;
        }
        Bstr text(u"late");
        return answer(report ? Hex(report->NewKOVMessage(text.Get())) : u"none");
    }
    if (cmd == u"variant") {
        // Sets vt and parray directly on `result`, without clearing what it held.
        if (!result)
            return E_POINTER;
        SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
        LONG i = 0;
        Variant a = Variant::UI8(0x0123456789ABCDEFull), b = Variant::Bool(true),
                c = Variant(std::u16string_view(u"x\0y", 3));
        SafeArrayPutElement(sa, &i, &a);
        ++i;
        SafeArrayPutElement(sa, &i, &b);
        ++i;
        SafeArrayPutElement(sa, &i, &c);
        result->vt = VT_ARRAY | VT_VARIANT;
        result->parray = sa;
        return S_OK;
    }
    if (cmd.starts_with(u"sleep ")) {
        // A slow call, for the caller's time-out.
        {
            // The counter rises before the sleep, so a watcher on another connection sees the call
            // under way.
            std::lock_guard lock(g_mutex);
            ++g_sleeping;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::stoi(text::ToUtf8(cmd.substr(6)))));
        std::lock_guard lock(g_mutex);
        --g_sleeping;
        return answer(u"slept");
    }
    if (cmd == u"large") {
        std::lock_guard lock(g_mutex);
        return answer(Number(g_large));
    }
    if (cmd == u"sleeping") {
        std::lock_guard lock(g_mutex);
        return answer(Number(g_sleeping));
    }
    if (cmd.starts_with(u"chain ")) {
        // One step of a chain of nested callbacks: a callback carrying the steps left.
        const LONG left = std::stoi(text::ToUtf8(cmd.substr(6)));
        Bstr text(u"chain");
        // Sends the steps left in a callback; the client's sink answers by sending "chain" with
        // one step fewer, nesting each call inside the last. The answer is the callback's HRESULT
        // in hex, or "none".
        return answer(report_ ? Hex(report_->NewCTCIMessage(left, text.Get(), 0, 1, 2)) : u"none");
    }
    if (cmd == u"callback") {
        // One callback from this worker thread, while the client's call waits for us.
        Bstr text(u"cb nested");
        // Answers the callback's HRESULT in hex, so "00000000" means the nested call came back
        // S_OK.
        return answer(report_ ? Hex(report_->NewCTCIMessage(0, text.Get(), 0, 1, 2)) : u"none");
    }
    if (cmd.starts_with(u"callbacks ")) {
        const std::string args = text::ToUtf8(cmd.substr(10));
        int per_thread = 0, threads = 0;
        // Needs both integers; anything else is E_INVALIDARG.
        if (std::sscanf(args.c_str(), "%d %d", &per_thread, &threads) != 2)
            return E_INVALIDARG;
        return Callbacks(per_thread, threads, result);
    }
    // An unknown command fails with the admin interface's error information.
    return SetErrorInfoText(classes::kAdmin.progid, u"*S* Can NOT send command", IAdmin::iid,
                            E_INVALIDARG);
}

class TestFactory final : public ComObject<TestFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        // Aggregation is refused; otherwise each call makes a new object and asks it for `riid`.
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return TestObject::Create()->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

} // namespace

// Drops the callbacks kept by "keep", under the same lock the commands use.
void ReleaseKept() {
    std::lock_guard lock(g_mutex);
    g_kept_report.Reset();
    g_kept_monitor.Reset();
}

ComPtr<IClassFactory> MakeTestFactory() {
    auto factory = TestFactory::Create();
    return ComPtr<IClassFactory>(static_cast<IClassFactory*>(factory.Get()));
}

} // namespace mvr::rpc::test
