/*
 * Builds and parses the fixed-width order and report texts, and drives a test broker over the
 * remote-object layer. RoadBroker::Register creates the remote broker object and registers it with
 * a ReportCollector as its callback. Live callbacks and RecoverLost both append to that collector
 * under its mutex, and each append wakes Await. Hold stalls callbacks on the same condition
 * variable.
 */
#include "tests/road/road_broker.h"

#include "gateway/remote/remote.h"
#include "interfaces/classes.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/eventlog/eventlog.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"

#include <algorithm>
#include <thread>

namespace mvr::road {
namespace {

// Fixed offsets and widths in the texts; the order and report layouts put the client order id at
// different offsets.
constexpr std::size_t kNewOrderLength = 253;
constexpr std::size_t kOrderClientIdAt = 154;
constexpr std::size_t kReportClientIdAt = 175;
constexpr std::size_t kClientIdWidth = 16;

// The four parallel arrays of a lost-message answer, destroyed with this.
struct RoadLostArrays {
    SAFEARRAY* texts = nullptr;
    SAFEARRAY* ids = nullptr;
    SAFEARRAY* created = nullptr;
    SAFEARRAY* transmitted = nullptr;
    ~RoadLostArrays() {
        for (SAFEARRAY* a : {texts, ids, created, transmitted})
            if (a)
                SafeArrayDestroy(a);
    }
};

} // namespace

// Yields "MB" and then zeros up to the full length, with the id put at its offset. For example,
// "C1" is written as "C1" followed by 14 spaces.
std::string RoadOrderText(std::string_view client_order_id) {
    std::string text = "MB";
    text.resize(kNewOrderLength, '0');
    std::string id(client_order_id.substr(0, kClientIdWidth));
    id.resize(kClientIdWidth, ' ');
    text.replace(kOrderClientIdAt, kClientIdWidth, id);
    return text;
}

// Needs a "TB" prefix and enough length to hold the whole id field, so 191 characters at least.
// Trailing spaces are trimmed, and an all-space field trims to empty.
std::string ClientOrderIdOfReport(std::string_view report) {
    if (report.substr(0, 2) != "TB" || report.size() < kReportClientIdAt + kClientIdWidth)
        return "";
    std::string id(report.substr(kReportClientIdAt, kClientIdWidth));
    id.erase(id.find_last_not_of(' ') + 1);
    return id;
}

HRESULT ReportCollector::NewCTCIMessage(LONG, BSTR text, ULONG id, ULONGLONG, ULONGLONG) {
    // The text is stored before the hold wait, so it is visible to All and Await while the
    // gateway's call is still blocked.
    Add({text::Narrow(BstrView(text)), id, false});
    std::unique_lock lock(mutex_);
    // The wait gives up after 60 seconds even if still held; the callback reports success either
    // way.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });
    return S_OK;
}

void ReportCollector::Hold(bool held) {
    {
        const std::lock_guard lock(mutex_);
        held_ = held;
    }
    cv_.notify_all();
}

void ReportCollector::Add(BrokerReport report) {
    // Worked out before taking the lock, so only accepted-order reports move the count that Await
    // waits on.
    const bool order_report = !ClientOrderIdOfReport(report.text).empty();
    {
        const std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        order_reports_ += order_report ? 1 : 0;
    }
    cv_.notify_all();
}

std::vector<BrokerReport> ReportCollector::All() const {
    const std::lock_guard lock(mutex_);
    return reports_;
}

bool ReportCollector::Await(std::size_t count, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return order_reports_ >= count; });
}

std::unique_ptr<RoadBroker> RoadBroker::Register(const std::u16string& server,
                                                 std::string& failure) {
    mvr4::server::remote::RegisterRemoteInterfaces();
    // A mutable copy, because pwszName takes a non-const pointer.
    std::u16string name = server;
    COSERVERINFO info{};
    info.pwszName = name.data();
    MULTI_QI qi{};
    qi.pIID = &IBrokerKOV::iid;
    if (const HRESULT hr = CoCreateInstanceEx(classes::kBrokerKOV.clsid, nullptr,
                                              CLSCTX_REMOTE_SERVER, &info, 1, &qi);
        FAILED(hr)) {
        failure = "no broker object: " + std::to_string(hr);
        return nullptr;
    }
    std::unique_ptr<RoadBroker> broker(new RoadBroker);
    broker->broker_ = ComPtr<IBrokerKOV>::Adopt(static_cast<IBrokerKOV*>(qi.pItf));
    const std::string machine = eventlog::MachineName();
    const Bstr user(u"road");
    const Bstr domain(u"ROAD");
    // The label is the machine name up to its first dot; a name with no dot is used whole.
    const Bstr label(text::FromUtf8(machine.substr(0, machine.find('.'))));
    SHORT id = 0;
    if (const HRESULT hr =
            broker->broker_->Register(user.Get(), domain.Get(), label.Get(),
                                      static_cast<IReport*>(broker->reports_.Get()), &id);
        FAILED(hr)) {
        failure = "the broker was refused: " + std::to_string(hr);
        return nullptr;
    }
    return broker;
}

RoadBroker::~RoadBroker() {
    if (broker_)
        broker_->Unregister();
}

HRESULT RoadBroker::Send(const std::string& text) {
    const Bstr order(text::Widen(text));
    ULONG id = 0, sequence = 0;
    ULONGLONG sent = 0;
    return broker_->NewMessage(0, order.Get(), 0, &id, &sequence, &sent);
}

// Only an exact S_OK counts; any other success code counts as not connected.
bool RoadBroker::ConnectionOK() {
    return broker_->IsConnectionOK(0) == S_OK;
}

bool RoadBroker::AwaitConnection(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    // At least one check is made, even with a zero bound, and then it polls every 20 ms.
    while (!ConnectionOK()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

HRESULT RoadBroker::RecoverLost(ULONG after_id) {
    RoadLostArrays arrays;
    const HRESULT hr = broker_->GetLostMessages(0, after_id, 0, &arrays.texts, &arrays.ids,
                                                &arrays.created, &arrays.transmitted);
    // A success with no texts array returns at once and appends nothing.
    if (FAILED(hr) || !arrays.texts)
        return hr;
    // These defaults leave the loop empty if reading the bounds fails.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(arrays.texts, 1, &low);
    SafeArrayGetUBound(arrays.texts, 1, &high);
    for (LONG i = low; i <= high; ++i) {
        BSTR text = nullptr;
        ULONG id = 0;
        // Only the texts and ids arrays are read. Reports added before a failed element stay in
        // the collector.
        if (FAILED(SafeArrayGetElement(arrays.texts, &i, &text)) ||
            FAILED(SafeArrayGetElement(arrays.ids, &i, &id))) {
            SysFreeString(text);
            return E_INVALIDARG;
        }
        reports_->Add({text::Narrow(BstrView(text)), id, true});
        SysFreeString(text);
    }
    return hr;
}

} // namespace mvr::road
