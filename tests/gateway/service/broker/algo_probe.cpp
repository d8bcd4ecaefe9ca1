// AlgoProbe: a small algorithmic client component for the tests. Initialize starts its
// own thread, which sends an order before registering (refused), registers with its own
// IReport, sends an order and waits for the answer; each step is written as a line to the
// file named by the "Output" value of the key it was given. Terminate joins the thread.
#include "interfaces/algo_client.h"
#include "interfaces/report.h"
#include "platform/com/component_module.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

// The class id under which kModule registers the probe.
constexpr CLSID kAlgoProbeClsid = mvr::Guid("{5B1C7E2A-9D34-4F6B-8A21-3C4D5E6F7A81}");

// Formats an HRESULT as eight uppercase hex digits, the form of every code in the output file.
std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
    return buf;
}

// A report sink whose NewCTCIMessage keeps the latest text under the mutex and wakes any waiter in
// Await.
class Replies final : public mvr::ComObject<Replies, IReport> {
public:
    HRESULT NewCTCIMessage(LONG, BSTR text, ULONG, ULONGLONG, ULONGLONG) override {
        std::lock_guard lock(mutex_);
        last_ = mvr::text::ToUtf8(mvr::BstrView(text));
        cv_.notify_all();
        return S_OK;
    }
    HRESULT NewKOVMessage(BSTR) override { return S_OK; }
    // Waits at most 20 seconds for a non-empty text. On time-out it returns an empty string, so
    // the output line is just "reply ".
    std::string Await() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !last_.empty(); });
        return last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string last_;
};

class CAlgoProbe final : public mvr::ComObject<CAlgoProbe, IAlgoClient> {
public:
    // Joining in the destructor keeps the worker from running after the members it uses are gone.
    ~CAlgoProbe() override { Join(); }

    // Null arguments are refused before any state changes. The thread starts last, after broker_
    // and output_ are set, because Run uses both.
    HRESULT Initialize(BSTR key_path, IAlgoBroker* broker) override {
        if (!key_path || !broker)
            return E_POINTER;
        output_ = ReadOutput(mvr::BstrView(key_path));
        broker_ = mvr::ComPtr<IAlgoBroker>(broker);
        Write("initialize " + mvr::text::ToUtf8(mvr::BstrView(key_path)));
        worker_ = std::thread([this] { Run(); });
        return S_OK;
    }
    // The worker is joined before broker_ is released, because Run calls through broker_ until it
    // returns.
    HRESULT Terminate(LONG reserved) override {
        Join();
        Write("terminate " + std::to_string(reserved));
        broker_.Reset();
        return S_OK;
    }

private:
    // Returns an empty path when the key cannot be opened or Output cannot be read. The count is
    // taken to include the terminating null, which chars - 1 leaves out.
    static std::string ReadOutput(std::u16string_view key_path) {
        HKEY key = nullptr;
        const std::u16string path(key_path);
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return {};
        char16_t buffer[1024];
        ULONG chars = 1024;
        const bool ok =
            mvr::registry::QueryStringValue(key, u"Output", buffer, &chars) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok && chars > 0 ? mvr::text::ToUtf8(std::u16string_view(buffer, chars - 1)) : "";
    }
    // The lock orders lines from the caller's thread and the worker. Each line reopens the file in
    // append mode, and nothing is written without a path.
    void Write(const std::string& line) {
        std::lock_guard lock(write_mutex_);
        if (!output_.empty())
            std::ofstream(output_, std::ios::app) << line << '\n';
    }
    void Run() {
        ULONG id = 0;
        ULONG ref = 0;
        ULONGLONG sent = 0;
        const mvr::Bstr order(u"MBalgo order");
        // This order is sent before registering, and its refusal is recorded as the "early" line.
        Write("early " + Hex(broker_->NewMessage(0, order.Get(), 5, &id, &ref, &sent)));
        auto replies = Replies::Create();
        SHORT user = 0;
        const HRESULT registered = broker_->Register(replies.Get(), &user);
        // The user id is a letter kept in a SHORT. The cast writes it as that character.
        Write("register " + Hex(registered) + " " + static_cast<char>(user));
        const HRESULT hr = broker_->NewMessage(0, order.Get(), 5, &id, &ref, &sent);
        // The message id is written in hex as well, so a top bit set on it shows plainly.
        Write("send " + Hex(hr) + " " + Hex(static_cast<HRESULT>(id)));
        Write("reply " + replies->Await());
    }
    void Join() {
        if (worker_.joinable())
            worker_.join();
    }

    std::mutex write_mutex_;
    std::string output_;
    mvr::ComPtr<IAlgoBroker> broker_;
    std::thread worker_;
};

// ThisComponent hands this table to the component machinery, which builds a CAlgoProbe through its
// class factory for kAlgoProbeClsid.
constexpr mvr::ClassEntry kClasses[] = {
    {mvr::ClassRegistration{kAlgoProbeClsid, u"AlgoProbe Class", u"Test.AlgoProbe.1",
                            u"Test.AlgoProbe"},
     &mvr::CreateClassFactory<CAlgoProbe>},
};
constexpr mvr::ComponentModule kModule{kClasses};

} // namespace

const mvr::ComponentModule& mvr::ThisComponent() {
    return kModule;
}
