// The test client: runs one scenario against the test server named on its command line
// and prints what it saw; "FAIL ..." lines and a non-zero exit report a fault.
//   test_client roundtrip <server>
//   test_client callbacks <server> <calls per thread> <threads>
//   test_client whoami <server>
//   test_client activate <server>  (prints the result and its error description)
//   test_client hold <server>      (registers a callback, then waits for stdin to close)
//   test_client fetch <server> <count>  (registers a callback, prints "held", asks for
//                                  <count> large texts and prints "fetched <result> <texts>",
//                                  then waits for stdin to close, answering callbacks)
//   test_client slowsink <server> <ms>  (registers a callback whose calls print "callback"
//                                  and answer after <ms>, prints "held", then waits for
//                                  stdin to close)
//   test_client nested <server> <calls> [<ms>]  (that many calls at once, each calling
//                                  back into us while our callback handler, after <ms>,
//                                  calls the server)
//   test_client flood <server> <threads>  (slow calls without pause until stdin closes)
//   test_client stall <server> <threads>  (calls whose callbacks into us never return
//                                  until stdin closes)
//   test_client chain <server> <depth>  (a chain of nested callbacks: each callback into us
//                                  calls the server, which calls us back, <depth> deep;
//                                  the deepest, or the first whose call is refused, prints
//                                  "deep <steps left>" and waits until stdin closes)
//   test_client leave <server> callback|call|abandoned  (leaves main while a callback into
//                                  us runs, which waits until stdin closes and then calls
//                                  the server; while a slow call of our own is under way;
//                                  or while a callback the server gave up on runs on: the
//                                  deepest of a chain of 1, which holds for 3 s)
#include "gateway/remote/remote.h"
#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"
#include "interfaces/classes.h"
#include "interfaces/gateway_errors.h"
#include "interfaces/monitor.h"
#include "interfaces/report.h"
#include "platform/com/errorinfo.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"
#include "tests/platform/rpc/test_object.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace mvr;

int g_failures = 0;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        ++g_failures;
        std::printf("FAIL %s\n", what.c_str());
    }
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return buf;
}

std::string Utf8(std::u16string_view text) {
    return text::ToUtf8(text);
}

struct Objects {
    ComPtr<IBrokerKOV> broker;
    ComPtr<IAdmin> admin;
};

// The description of this thread's error information, "" without one.
std::string ErrorText() {
    ComPtr<IErrorInfo> info;
    Bstr description;
    if (GetErrorInfo(0, info.Put()) == S_OK && info)
        info->GetDescription(description.Put());
    return Utf8(description.View());
}

HRESULT Activate(const std::u16string& server, Objects& objects) {
    COSERVERINFO info;
    info.pwszName = const_cast<LPWSTR>(server.c_str());
    MULTI_QI qi[2];
    qi[0].pIID = &IBrokerKOV::iid;
    qi[1].pIID = &IAdmin::iid;
    const HRESULT hr =
        CoCreateInstanceEx(rpc::test::kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 2, qi);
    objects.broker = ComPtr<IBrokerKOV>::Adopt(static_cast<IBrokerKOV*>(qi[0].pItf));
    objects.admin = ComPtr<IAdmin>::Adopt(static_cast<IAdmin*>(qi[1].pItf));
    return hr;
}

std::u16string Command(IAdmin& admin, std::u16string_view command) {
    Variant result;
    Bstr text(command);
    const HRESULT hr = admin.NewCommand(text.Get(), &result);
    if (FAILED(hr) || result.vt != VT_BSTR)
        return u"error " + text::FromUtf8(Hex(hr));
    return std::u16string(BstrView(result.bstrVal));
}

// Registers `sink` for the server's callbacks.
HRESULT RegisterSink(IBrokerKOV& broker, IReport* sink) {
    SHORT user_id = 0;
    Bstr machine(u"here");
    return broker.Register(nullptr, nullptr, machine.Get(), sink, &user_id);
}

void RegisterSinkChecked(IBrokerKOV& broker, IReport* sink) {
    const HRESULT hr = RegisterSink(broker, sink);
    Check(hr == S_OK, "Register with callback " + Hex(hr));
}

// A client's callback object: counts calls and calls back into the server while it
// runs, so callbacks and the client's own calls cross on the same connection.
class Sink final : public ComObject<Sink, IReport, IMonitor> {
public:
    explicit Sink(ComPtr<IBrokerKOV> broker, std::chrono::milliseconds delay = {})
        : broker_(std::move(broker)), delay_(delay) {}
    HRESULT NewCTCIMessage(LONG, BSTR text, ULONG, ULONGLONG create, ULONGLONG sent) override {
        ++calls;
        if (!BstrView(text).starts_with(u"cb ") || create != 1 || sent != 2)
            ++bad;
        std::this_thread::sleep_for(delay_);
        return broker_ ? broker_->IsConnectionOK(0) : S_OK;
    }
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }
    HRESULT NewCCMMessage(LONG, BSTR, LONG, ULONGLONG) override { return S_OK; }
    HRESULT NewDataMessage(LONG, BSTR, ULONG, VARIANT_BOOL send, ULONGLONG create,
                           ULONGLONG sent) override {
        ++calls;
        if (send != VARIANT_TRUE || create != 3 || sent != 4)
            ++bad;
        return S_OK;
    }
    HRESULT NewUser(BSTR, LONG) override { return S_OK; }
    HRESULT NewKOVError(BSTR, HRESULT) override { return S_OK; }

    std::atomic<int> calls{0};
    std::atomic<int> bad{0};

private:
    ComPtr<IBrokerKOV> broker_;
    std::chrono::milliseconds delay_;
};

// An object that is neither IReport nor IMonitor.
class Plain final : public ComObject<Plain, IErrorInfo> {
public:
    HRESULT GetGUID(GUID* guid) override { return guid ? (*guid = GUID_NULL, S_OK) : E_POINTER; }
    HRESULT GetSource(BSTR* out) override { return out ? (*out = nullptr, S_OK) : E_POINTER; }
    HRESULT GetDescription(BSTR* out) override { return GetSource(out); }
    HRESULT GetHelpFile(BSTR* out) override { return GetSource(out); }
    HRESULT GetHelpContext(DWORD* out) override { return out ? (*out = 0, S_OK) : E_POINTER; }
};

std::vector<std::u16string> ReadTexts(SAFEARRAY* sa) {
    std::vector<std::u16string> texts;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, 1, &lo);
    SafeArrayGetUBound(sa, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        BSTR text = nullptr;
        SafeArrayGetElement(sa, &i, &text);
        texts.push_back(text ? std::u16string(BstrView(text)) : u"<null>");
        SysFreeString(text);
    }
    return texts;
}

template <class T> std::vector<T> ReadValues(SAFEARRAY* sa, VARTYPE expected) {
    std::vector<T> values;
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(sa, &vt);
    Check(vt == expected, "element type " + std::to_string(vt));
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, 1, &lo);
    SafeArrayGetUBound(sa, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        T v{};
        SafeArrayGetElement(sa, &i, &v);
        values.push_back(v);
    }
    return values;
}

void RoundTrip(Objects& o) {
    // Texts: embedded NUL, characters outside Latin-1 and a lone surrogate survive.
    const std::u16string odd(u"A\0\u00e9\u20ac\xd800z", 6);
    Bstr text(odd);
    ULONG id = 0, ref = 0;
    ULONGLONG sent = 0;
    HRESULT hr = o.broker->NewMessage(-7, text.Get(), 0x8000000000000001ull, &id, &ref, &sent);
    Check(hr == S_OK, "NewMessage " + Hex(hr));
    Check(id == (6u | 0x80000000u), "msg id " + std::to_string(id));
    Check(ref == static_cast<ULONG>(-7), "ref num");
    Check(sent == ~0x8000000000000001ull, "transmit time");
    Bstr empty(u"");
    hr = o.broker->NewMessage(0, empty.Get(), 0, &id, &ref, &sent);
    Check(hr == S_OK && id == 0x80000000u, "empty text");

    // A failure brings its HRESULT and error information.
    Bstr fail(u"fail");
    SetErrorInfo(0, nullptr);
    hr = o.broker->NewMessage(0, fail.Get(), 0, &id, &ref, &sent);
    Check(hr == KOV_E_CONNECTION, "failing call " + Hex(hr));
    ComPtr<IErrorInfo> info;
    Check(GetErrorInfo(0, info.Put()) == S_OK && info, "error info present");
    if (info) {
        Bstr source, description;
        GUID iid{};
        info->GetSource(source.Put());
        info->GetDescription(description.Put());
        info->GetGUID(&iid);
        Check(source.View() == u"KOV_Service.Broker.1", "source " + Utf8(source.View()));
        Check(description.View() == u"*S* Can NOT send the message", "description");
        Check(iid == IBrokerKOV::iid, "error iid");
    }
    // A success leaves no error information behind.
    hr = o.broker->IsConnectionOK(1);
    Check(hr == S_OK && GetErrorInfo(0, info.Put()) == S_FALSE, "success clears error info");
    Check(o.broker->IsConnectionOK(-1) == KOV_E_CONNECTION, "IsConnectionOK failure");
    Check(o.broker->SendLostMessages(0, 0) == S_FALSE, "S_FALSE kept");

    // Null and empty texts stay distinct; a null callback arrives as null.
    Bstr machine(u"m\u00fc");
    SHORT user_id = 0;
    hr = o.broker->Register(nullptr, empty.Get(), machine.Get(), nullptr, &user_id);
    Check(hr == S_OK && user_id == -2, "Register " + Hex(hr));
    Check(Command(*o.admin, u"args") == u"null,empty,'m\u00fc',no sink",
          "register texts " + Utf8(Command(*o.admin, u"args")));
    // An object that offers neither callback interface is still an object: the server's
    // query for IReport must fail, as it does for any object without it.
    auto plain = Plain::Create();
    hr = o.broker->Register(nullptr, nullptr, machine.Get(), static_cast<IUnknown*>(plain.Get()),
                            &user_id);
    Check(hr == S_OK && Command(*o.admin, u"args") == u"null,null,'m\u00fc',--",
          "object without callbacks " + Utf8(Command(*o.admin, u"args")));
    auto sink = Sink::Create(ComPtr<IBrokerKOV>());
    hr = o.broker->Register(nullptr, nullptr, machine.Get(), static_cast<IReport*>(sink.Get()),
                            &user_id);
    Check(hr == S_OK && Command(*o.admin, u"args") == u"null,null,'m\u00fc',RM",
          "callback object " + Utf8(Command(*o.admin, u"args")));
    o.broker->Unregister();
    hr = o.broker->Register(nullptr, nullptr, nullptr, nullptr, nullptr);
    Check(hr == E_POINTER, "missing out pointer reaches the server as null " + Hex(hr));

    // Arrays keep their element type, bounds, null elements and null arrays.
    SAFEARRAY *msgs = nullptr, *ids = nullptr, *created = nullptr, *trans = nullptr;
    hr = o.broker->GetLostMessages(0, 0, 0, &msgs, &ids, &created, &trans);
    Check(hr == S_OK, "GetLostMessages " + Hex(hr));
    if (SUCCEEDED(hr)) {
        LONG lo = 0;
        SafeArrayGetLBound(msgs, 1, &lo);
        Check(lo == 1, "lower bound");
        const auto texts = ReadTexts(msgs);
        Check(texts.size() == 2 && texts[0] == odd && texts[1].empty(), "texts came back");
        Check(ReadValues<ULONG>(ids, VT_UI4) == std::vector<ULONG>{0u, 1u, 0xFFFFFFFFu}, "ui4");
        Check(ReadValues<ULONGLONG>(created, VT_UI8) ==
                  std::vector<ULONGLONG>{0ull, 0xFFFFFFFFFFFFFFFFull},
              "ui8");
        Check(trans == nullptr, "null array");
        SafeArrayDestroy(msgs), SafeArrayDestroy(ids), SafeArrayDestroy(created);
    }
    hr = o.broker->GetLostMessages(0, 0, 0, nullptr, &ids, &created, &trans);
    Check(hr == E_POINTER, "null out array " + Hex(hr));
    Check(GetErrorInfo(0, info.Put()) == S_OK && info, "error info of null out array");

    SAFEARRAY *m = nullptr, *c = nullptr, *i = nullptr, *cr = nullptr, *s = nullptr, *u = nullptr;
    Bstr date(u"20261213");
    hr = o.admin->GetLostMessages(date.Get(), 77, &m, &c, &i, &cr, &s, &u);
    Check(hr == S_OK, "admin GetLostMessages " + Hex(hr));
    if (SUCCEEDED(hr)) {
        Check(ReadValues<SHORT>(c, VT_I2) == std::vector<SHORT>{0, 1, -1}, "i2");
        Check(ReadValues<ULONGLONG>(cr, VT_UI8).empty(), "empty array");
        Check(ReadValues<ULONGLONG>(s, VT_UI8) == std::vector<ULONGLONG>{1ull << 63},
              "ui8 top bit");
        Check(ReadValues<SHORT>(u, VT_I2) == std::vector<SHORT>{77}, "user ids");
        for (SAFEARRAY* sa : {m, c, i, cr, s, u})
            SafeArrayDestroy(sa);
    }

    BSTR rejected = nullptr;
    hr = o.admin->Connect(3, -1, &rejected);
    Check(hr == KOV_E_BAD_ARGUMENT && BstrView(rejected) == u"conn 3 timeout -1", "Connect");
    SysFreeString(rejected);
    Check(o.admin->SetMonitorLevel(1, 2) == S_OK, "SetMonitorLevel");
    Check(o.admin->Disconnect(0, VARIANT_TRUE) == S_OK, "Disconnect true");
    Check(o.admin->Disconnect(0, VARIANT_FALSE) == S_FALSE, "Disconnect false");
    ULONG a = 0, b = 0, cc = 0, d = 0;
    Check(o.admin->CheckMessageDate(date.Get(), &a, &b, &cc, &d) == S_OK && a == 8 && d == 4,
          "CheckMessageDate");
    Check(o.admin->CheckMessageDate(nullptr, &a, &b, &cc, nullptr) == E_POINTER,
          "CheckMessageDate null out");

    // A VARIANT holding an array of VARIANTs of several types.
    Variant result;
    Bstr variant(u"variant");
    hr = o.admin->NewCommand(variant.Get(), &result);
    Check(hr == S_OK && result.vt == (VT_ARRAY | VT_VARIANT), "variant array");
    if (result.vt == (VT_ARRAY | VT_VARIANT)) {
        LONG k = 0;
        Variant v0, v1, v2;
        SafeArrayGetElement(result.parray, &k, &v0);
        ++k;
        SafeArrayGetElement(result.parray, &k, &v1);
        ++k;
        SafeArrayGetElement(result.parray, &k, &v2);
        Check(v0.vt == VT_UI8 && v0.ullVal == 0x0123456789ABCDEFull, "variant ui8");
        Check(v1.vt == VT_BOOL && v1.boolVal == VARIANT_TRUE, "variant bool");
        Check(v2.vt == VT_BSTR && BstrView(v2.bstrVal) == std::u16string_view(u"x\0y", 3),
              "variant bstr");
    }
    Bstr bogus(u"bogus");
    Check(o.admin->NewCommand(bogus.Get(), nullptr) == E_INVALIDARG, "command failure");
    // An [out] VARIANT may hold anything on entry: it is written over, never freed.
    VARIANT junk;
    std::memset(static_cast<void*>(&junk), 0xA5, sizeof junk);
    junk.vt = VT_BSTR;
    Bstr args(u"args");
    hr = o.admin->NewCommand(args.Get(), &junk);
    Check(hr == S_OK && junk.vt == VT_BSTR, "out VARIANT written over " + Hex(hr));
    if (hr == S_OK && junk.vt == VT_BSTR)
        VariantClear(&junk);

    // Callers that ask before they read error information are told it is there.
    for (IUnknown* proxy :
         {static_cast<IUnknown*>(o.broker.Get()), static_cast<IUnknown*>(o.admin.Get())}) {
        ComPtr<ISupportErrorInfo> support;
        Check(proxy->QueryInterface(ISupportErrorInfo::iid, support.PutVoid()) == S_OK && support,
              "ISupportErrorInfo");
        if (support)
            Check(support->InterfaceSupportsErrorInfo(IBrokerKOV::iid) ==
                      (proxy == static_cast<IUnknown*>(o.broker.Get()) ? S_OK : S_FALSE),
                  "supports error info");
    }
    Check(Command(*o.admin, u"whoami") != u"no context", "call context set");
}

void Callbacks(Objects& o, int per_thread, int threads) {
    auto sink = Sink::Create(o.broker);
    RegisterSinkChecked(*o.broker, sink.Get());
    // The client's own calls keep going while the server calls back.
    std::atomic<bool> stop{false};
    std::atomic<int> own_calls{0}, own_failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            while (!stop) {
                if (o.broker->IsConnectionOK(0) != S_OK)
                    ++own_failures;
                ++own_calls;
            }
        });
    const std::u16string answer =
        Command(*o.admin, u"callbacks " + text::FromUtf8(std::to_string(per_thread) + " " +
                                                         std::to_string(threads)));
    stop = true;
    for (auto& t : callers)
        t.join();
    const int expected = 2 * per_thread * threads;
    Check(answer == u"ok " + text::FromUtf8(std::to_string(expected)),
          "server saw " + Utf8(answer));
    Check(sink->calls == expected, "callbacks arrived " + std::to_string(sink->calls.load()));
    Check(sink->bad == 0, "callback arguments");
    Check(own_calls > 0 && own_failures == 0, "own calls " + std::to_string(own_calls.load()));
    o.broker->Unregister();
}

// A callback object whose calls wait until `released`, at most a minute.
class StuckSink final : public ComObject<StuckSink, IReport> {
public:
    HRESULT NewCTCIMessage(LONG, BSTR, ULONG, ULONGLONG, ULONGLONG) override {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
        return S_OK;
    }
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }
    void Unblock() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
};

void Nested(Objects& o, int calls, std::chrono::milliseconds delay) {
    auto sink = Sink::Create(o.broker, delay);
    RegisterSinkChecked(*o.broker, sink.Get());
    std::vector<std::thread> callers;
    std::vector<std::u16string> answers(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i)
        callers.emplace_back(
            [&, i] { answers[static_cast<std::size_t>(i)] = Command(*o.admin, u"callback"); });
    for (auto& t : callers)
        t.join();
    for (const auto& a : answers)
        Check(a == u"00000000", "nested call " + Utf8(a));
    o.broker->Unregister();
}

void WaitForInputEnd();

// A callback object for a chain of nested callbacks: each one calls the server for the
// next step; the deepest holds the whole chain (`hold`, by default until our input closes).
class ChainSink final : public ComObject<ChainSink, IReport> {
public:
    explicit ChainSink(ComPtr<IAdmin> admin, std::function<void()> hold = WaitForInputEnd)
        : admin_(std::move(admin)), hold_(std::move(hold)) {}
    HRESULT NewCTCIMessage(LONG left, BSTR, ULONG, ULONGLONG, ULONGLONG) override {
        if (left > 0 && !Command(*admin_, u"chain " + text::FromUtf8(std::to_string(left - 1)))
                             .starts_with(u"error"))
            return S_OK;
        std::printf("deep %ld\n", static_cast<long>(left));
        hold_();
        return S_OK;
    }
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }

private:
    ComPtr<IAdmin> admin_;
    std::function<void()> hold_;
};

void Chain(Objects& o, int depth) {
    auto sink = ChainSink::Create(o.admin);
    RegisterSinkChecked(*o.broker, sink.Get());
    const std::u16string answer =
        Command(*o.admin, u"chain " + text::FromUtf8(std::to_string(depth)));
    Check(answer == u"00000000", "the chain ended " + Utf8(answer));
    o.broker->Unregister();
}

// A callback object whose calls say they began, wait until our input closes (the process
// is leaving by then), then call the server.
class BusySink final : public ComObject<BusySink, IReport> {
public:
    explicit BusySink(ComPtr<IAdmin> admin) : admin_(std::move(admin)) {}
    HRESULT NewCTCIMessage(LONG, BSTR, ULONG, ULONGLONG, ULONGLONG) override {
        {
            std::lock_guard lock(mutex_);
            entered_ = true;
        }
        cv_.notify_all();
        WaitForInputEnd();
        return Command(*admin_, u"sleeping").starts_with(u"error") ? E_FAIL : S_OK;
    }
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }
    // True once a call has begun (within the bound).
    bool AwaitEntered(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return entered_; });
    }

private:
    ComPtr<IAdmin> admin_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
};

// Leaves main while the server calls back into us ("callback"), while a slow call of ours
// is under way ("call"), on threads that are never joined, or while a callback the server
// has given up on runs on ("abandoned"): the process must end cleanly however those end.
void Leave(Objects& o, const std::u16string& server, const std::string& what) {
    if (what == "abandoned") {
        auto sink = ChainSink::Create(o.admin,
                                      [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
        RegisterSinkChecked(*o.broker, sink.Get());
        // Answered once the server has given up on the callbacks; the deepest holds on.
        Command(*o.admin, u"chain 1");
    } else if (what == "callback") {
        auto sink = BusySink::Create(o.admin);
        RegisterSinkChecked(*o.broker, sink.Get());
        std::thread([admin = o.admin] { Command(*admin, u"callback"); }).detach();
        Check(sink->AwaitEntered(std::chrono::seconds(20)), "the callback began");
    } else {
        std::thread([admin = o.admin] { Command(*admin, u"sleep 5000"); }).detach();
        // Another connection watches the call arrive.
        Objects watcher;
        const HRESULT hr = Activate(server, watcher);
        Check(hr == S_OK, "second activation " + Hex(hr));
        bool under_way = false;
        for (int i = 0; i < 400 && hr == S_OK && !under_way; ++i) {
            under_way = Command(*watcher.admin, u"sleeping") != u"0";
            if (!under_way)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Check(under_way, "the slow call reached the server");
    }
    std::printf("leaving\n");
}

// Keeps `threads` calls of `command` going until our input closes.
void Keep(Objects& o, int threads, std::u16string_view command,
          const std::function<void()>& on_stop = {}) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&] {
            while (!stop)
                if (Command(*o.admin, command).starts_with(u"error"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
    std::printf("started\n");
    WaitForInputEnd();
    stop = true;
    if (on_stop)
        on_stop();
    for (auto& t : callers)
        t.join();
}

// Asks for `count` large texts (the test object's connection 99) and says what came.
void Fetch(Objects& o, LONG count) {
    constexpr SHORT kLargeAnswer = 99;
    SAFEARRAY* arrays[4] = {};
    const HRESULT hr = o.broker->GetLostMessages(kLargeAnswer, 0, count, &arrays[0], &arrays[1],
                                                 &arrays[2], &arrays[3]);
    LONG last = -1;
    if (arrays[0])
        SafeArrayGetUBound(arrays[0], 1, &last);
    for (SAFEARRAY* array : arrays)
        if (array)
            SafeArrayDestroy(array);
    const std::string error = ErrorText();
    std::printf("fetched %s %ld%s%s\n", Hex(hr).c_str(), static_cast<long>(last + 1),
                error.empty() ? "" : " ", error.c_str());
    Check(hr == S_OK && last + 1 == count, "the large answer");
}

// A callback object whose calls say they began and answer after a while.
class PausingSink final : public ComObject<PausingSink, IReport> {
public:
    explicit PausingSink(std::chrono::milliseconds delay) : delay_(delay) {}
    HRESULT NewCTCIMessage(LONG, BSTR, ULONG, ULONGLONG, ULONGLONG) override { return S_OK; }
    HRESULT NewKOVMessage(BSTR) override {
        std::printf("callback\n");
        std::this_thread::sleep_for(delay_);
        return S_OK;
    }

private:
    std::chrono::milliseconds delay_;
};

void WaitForInputEnd() {
    for (int i = 0; i < 60; ++i) {
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 1000) > 0) {
            char buf[64];
            if (read(0, buf, sizeof buf) <= 0)
                return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: test_client <scenario> <server> [args]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each line reaches the test at once
    mvr4::server::remote::RegisterRemoteInterfaces();
    const std::string scenario = argv[1];
    const std::u16string server = text::FromUtf8(argv[2]);
    Objects objects;
    const HRESULT hr = Activate(server, objects);
    if (scenario == "activate") {
        std::printf("activate %s %s\n", Hex(hr).c_str(), ErrorText().c_str());
        return 0;
    }
    if (hr != S_OK) {
        std::printf("FAIL activate %s\n", Hex(hr).c_str());
        return 1;
    }
    if (scenario == "roundtrip") {
        RoundTrip(objects);
    } else if (scenario == "callbacks" && argc >= 5) {
        Callbacks(objects, std::atoi(argv[3]), std::atoi(argv[4]));
    } else if (scenario == "nested" && argc >= 4) {
        Nested(objects, std::atoi(argv[3]),
               std::chrono::milliseconds(argc >= 5 ? std::atoi(argv[4]) : 0));
    } else if (scenario == "flood" && argc >= 4) {
        Keep(objects, std::atoi(argv[3]), u"sleep 300");
    } else if (scenario == "stall" && argc >= 4) {
        auto sink = StuckSink::Create();
        RegisterSink(*objects.broker, sink.Get());
        Keep(objects, std::atoi(argv[3]), u"callback", [&] { sink->Unblock(); });
    } else if (scenario == "chain" && argc >= 4) {
        Chain(objects, std::atoi(argv[3]));
    } else if (scenario == "leave" && argc >= 4) {
        Leave(objects, server, argv[3]);
    } else if (scenario == "whoami") {
        std::printf("whoami %s\n", Utf8(Command(*objects.admin, u"whoami")).c_str());
    } else if (scenario == "fetch" && argc >= 4) {
        auto sink = Sink::Create(ComPtr<IBrokerKOV>());
        RegisterSinkChecked(*objects.broker, sink.Get());
        Command(*objects.admin, u"keep");
        std::printf("held\n");
        Fetch(objects, std::atoi(argv[3]));
        WaitForInputEnd();
    } else if (scenario == "slowsink" && argc >= 4) {
        auto sink = PausingSink::Create(std::chrono::milliseconds(std::atoi(argv[3])));
        RegisterSinkChecked(*objects.broker, sink.Get());
        Command(*objects.admin, u"keep");
        std::printf("held\n");
        WaitForInputEnd();
    } else if (scenario == "hold") {
        auto sink = Sink::Create(ComPtr<IBrokerKOV>());
        RegisterSink(*objects.broker, sink.Get());
        Command(*objects.admin, u"keep");
        std::printf("held %s\n", Utf8(Command(*objects.admin, u"locks")).c_str());
        std::fflush(stdout);
        WaitForInputEnd();
    } else {
        std::printf("FAIL unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    std::printf("%s\n", g_failures == 0 ? "PASS" : "FAILED");
    return g_failures == 0 ? 0 : 1;
}
