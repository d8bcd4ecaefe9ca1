#include "components/trader-gateway/remote_link.h"

#include "gateway/remote/remote.h"
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "interfaces/gateway_errors.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "platform/text/format.h"
#include "platform/time/filetime.h"

namespace mvr::trader {
namespace {

// A standby gateway refuses registration; both codes are in use for it.
constexpr HRESULT kStandbyCodes[] = {KOV_E_NOT_IN_GROUP, KOV_E_ILLEGAL_STATE};
constexpr std::u16string_view kStandbyText = u"*S* This gateway is not the active one.";
constexpr std::u16string_view kNotRegistered =
    u"*S* Client Machine is not Registered in MVR Gateway.";

bool IsStandby(HRESULT hr) {
    for (const HRESULT code : kStandbyCodes)
        if (hr == code)
            return true;
    return false;
}

// The failed call's description, or a text naming the code when the callee left none.
std::u16string FailureText(HRESULT hr, std::u16string_view what) {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.Put()) == S_OK && info) {
        Bstr description;
        if (info->GetDescription(description.Put()) == S_OK && !description.View().empty())
            return std::u16string(description.View());
    }
    return text::FormatW(u"%s failed <0x%08X>.", std::u16string(what).c_str(),
                         static_cast<unsigned>(hr));
}

template <class T>
HRESULT Activate(const CLSID& clsid, const std::u16string& server, ComPtr<T>& out) {
    std::u16string name = server;
    COSERVERINFO info;
    info.pwszName = name.empty() ? nullptr : name.data();
    MULTI_QI qi;
    qi.pIID = &T::iid;
    const HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
    out = ComPtr<T>::Adopt(static_cast<T*>(qi.pItf));
    if (SUCCEEDED(hr) && !out)
        return E_NOINTERFACE;
    return FAILED(hr) ? hr : qi.hr;
}

// Both forms of a registration: the broker's and the admin's take the same arguments.
template <class T>
HRESULT RegisterOn(T& object, const LinkSetup& setup, IUnknown* sink, SHORT& user_id) {
    const Bstr user(setup.real_user);
    const Bstr domain(setup.real_domain);
    const Bstr machine(setup.machine);
    return object.Register(user.Get(), domain.Get(), machine.Get(), sink, &user_id);
}

// The four parallel arrays GetLostMessages answers with; destroyed with this.
struct LostArrays {
    SAFEARRAY* texts = nullptr;
    SAFEARRAY* ids = nullptr;
    SAFEARRAY* created = nullptr;
    SAFEARRAY* transmitted = nullptr;
    ~LostArrays() {
        for (SAFEARRAY* a : {texts, ids, created, transmitted})
            if (a)
                SafeArrayDestroy(a);
    }
    // Takes the texts out of their array (which keeps empty places).
    HRESULT Read(std::vector<LostMessage>& out);
};

HRESULT LostArrays::Read(std::vector<LostMessage>& out) {
    if (!texts)
        return S_OK;
    LONG low = 0;
    LONG high = -1;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetLBound(texts, 1, &low)) || FAILED(SafeArrayGetUBound(texts, 1, &high)) ||
        FAILED(SafeArrayGetVartype(texts, &vt)) || vt != VT_BSTR)
        return E_INVALIDARG;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(texts, &data)))
        return E_INVALIDARG;
    // Each text is freed as soon as it is taken, so a long replay is held once, not twice.
    BSTR* const strings = static_cast<BSTR*>(data);
    HRESULT result = S_OK;
    if (high >= low)
        out.reserve(static_cast<std::size_t>(std::int64_t{high} - low + 1));
    for (LONG i = low; i <= high; ++i) {
        LostMessage m;
        if (FAILED(SafeArrayGetElement(ids, &i, &m.id)) ||
            FAILED(SafeArrayGetElement(created, &i, &m.created)) ||
            FAILED(SafeArrayGetElement(transmitted, &i, &m.transmitted))) {
            result = E_INVALIDARG;
            break;
        }
        BSTR& text = strings[i - low];
        m.text = std::u16string(BstrView(text));
        SysFreeString(text);
        text = nullptr;
        out.push_back(std::move(m));
    }
    SafeArrayUnaccessData(texts);
    return result;
}

// The gateway's answer to a NewMessage that ran out of time.
class LateNewMessage final : public LateSend {
public:
    explicit LateNewMessage(std::unique_ptr<rpc::LateAnswer> answer) : answer_(std::move(answer)) {}

    std::optional<HRESULT> Await(std::chrono::steady_clock::time_point until,
                                 std::u16string& error) override {
        HRESULT hr = S_OK;
        if (!answer_->Await(until, hr))
            return std::nullopt;
        if (FAILED(hr))
            error = FailureText(hr, u"NewMessage");
        return hr;
    }

private:
    std::unique_ptr<rpc::LateAnswer> answer_;
};

} // namespace

bool ServerConfigured(std::u16string_view server) {
    if (server.empty())
        return false;
    const std::u16string path =
        std::u16string(rpc::kClientServersKey) + u"\\" + std::u16string(server);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

RemoteLink::RemoteLink(LinkReplies& replies)
    : replies_(replies),
      gate_(std::make_shared<ReplayGate>(
          [this](LostMessage message, bool replayed) {
              return Deliver(std::move(message), replayed);
          },
          // The hooks the gate may call after a callback let go of its locks reach the
          // trader, which outlives its link; those that use the link run under the gate's
          // locks, which closing it waits for.
          ReplayGate::Hooks{
              [trader = &replies](std::u16string_view function, std::u16string_view text) {
                  trader->Notice(function, text);
              },
              [trader = &replies] { return trader->Terminated(); },
              [trader = &replies] { trader->CatchUpHolds(); },
              [this](std::int16_t connection, std::uint32_t after, std::size_t most,
                     std::vector<LostMessage>& piece, std::u16string& error) {
                  return Fetch(connection, after, most, piece, error);
              },
              [trader = &replies](HRESULT code, std::u16string_view function,
                                  std::u16string_view text) {
                  trader->Failed(code, function, text);
              }})) {
    mvr4::server::remote::RegisterRemoteInterfaces();
}

RemoteLink::~RemoteLink() {
    gate_->Close();
    std::u16string ignored;
    Unregister(ignored);
}

RemoteLink::Objects RemoteLink::Held() const {
    const std::lock_guard lock(mutex_);
    return objects_;
}

bool RemoteLink::Present() const {
    const std::lock_guard lock(mutex_);
    return (!use_broker_ || objects_.broker) && (!use_admin_ || objects_.admin);
}

HRESULT RemoteLink::Register(const LinkSetup& setup, std::int32_t& user_id, std::u16string& error) {
    // The gateway knows a client by its machine: an earlier registration goes first, or
    // its release would end the new one.
    if (Present()) {
        std::u16string ignored;
        Unregister(ignored);
    }
    // The gateway calls back from the moment it registers us: what it sends before the
    // replay is let go, for the replay starts after the trader's own last id and brings it.
    // Without a broker object there is no replay.
    if (setup.use_broker)
        gate_->Hold(setup.connection);
    const HRESULT hr = RegisterHeld(setup, user_id, error);
    if (FAILED(hr))
        gate_->Release();
    return hr;
}

HRESULT RemoteLink::RegisterHeld(const LinkSetup& setup, std::int32_t& user_id,
                                 std::u16string& error) {
    auto sink = LinkSink::Create(gate_, setup.use_admin);
    IUnknown* callback = static_cast<IReport*>(sink.Get());
    Objects made;
    SHORT id = 0;
    if (setup.use_admin) {
        if (HRESULT hr = Activate(classes::kAdmin.clsid, setup.server, made.admin); FAILED(hr)) {
            error = FailureText(hr, u"Admin's CoCreateInstanceEx");
            return hr;
        }
        SHORT admin_id = 0;
        if (HRESULT hr = RegisterOn(*made.admin, setup, callback, admin_id); FAILED(hr)) {
            error = IsStandby(hr) ? std::u16string(kStandbyText) : FailureText(hr, u"Register");
            return hr;
        }
        (void)made.admin->SetMonitorLevel(setup.connection, kMonitorLevel);
    }
    if (setup.use_broker) {
        if (HRESULT hr = Activate(classes::kBrokerKOV.clsid, setup.server, made.broker);
            FAILED(hr)) {
            error = FailureText(hr, u"Broker's CoCreateInstanceEx");
            if (made.admin)
                made.admin->Unregister();
            return hr;
        }
        if (HRESULT hr = RegisterOn(*made.broker, setup, callback, id); FAILED(hr)) {
            error = IsStandby(hr) ? std::u16string(kStandbyText) : FailureText(hr, u"Register");
            if (made.admin)
                made.admin->Unregister();
            return hr;
        }
    }
    {
        const std::lock_guard lock(mutex_);
        objects_ = std::move(made);
        sink_ = std::move(sink);
        use_admin_ = setup.use_admin;
        use_broker_ = setup.use_broker;
        connection_ = setup.connection;
    }
    user_id = id;
    return S_OK;
}

HRESULT RemoteLink::Unregister(std::u16string& error) {
    // A registration left without its replay lets no callback go any longer; what its replay
    // has not fetched yet, the next registration's brings.
    gate_->Release();
    Objects held;
    {
        const std::lock_guard lock(mutex_);
        held = std::exchange(objects_, {});
        sink_ = nullptr;
    }
    HRESULT result = S_OK;
    if (held.admin && FAILED(result = held.admin->Unregister()))
        error = FailureText(result, u"Admin's Unregister");
    if (held.broker) {
        if (const HRESULT hr = held.broker->Unregister(); FAILED(hr)) {
            error = FailureText(hr, u"Unregister");
            result = hr;
        }
    }
    return result;
}

void RemoteLink::Abandon() {
    gate_->EndReplay({});
    const std::lock_guard lock(mutex_);
    objects_ = {};
    sink_ = nullptr;
}

HRESULT RemoteLink::IsConnectionOK(std::int16_t connection, std::u16string& error) {
    const Objects held = Held();
    HRESULT hr = E_FAIL;
    if (held.admin)
        hr = held.admin->IsConnectionOK(connection);
    else if (held.broker)
        hr = held.broker->IsConnectionOK(connection);
    else {
        error = kNotRegistered;
        return hr;
    }
    if (FAILED(hr))
        error = FailureText(hr, u"IsConnectionOK");
    return hr;
}

HRESULT RemoteLink::LostMessages(std::int16_t connection, std::uint32_t after_id,
                                 std::vector<LostMessage>& out, std::u16string& error) {
    out.clear();
    if (!Held().broker) {
        // An admin's replay comes by date and user, a whole day at once and without an id to
        // start from; without a broker object there is none.
        gate_->Release();
        return S_FALSE;
    }
    gate_->BeginReplay(connection, after_id);
    return gate_->FetchNext(error);
}

HRESULT RemoteLink::Fetch(std::int16_t connection, std::uint32_t after, std::size_t most,
                          std::vector<LostMessage>& piece, std::u16string& error) {
    const Objects held = Held();
    if (!held.broker) {
        error = kNotRegistered;
        return E_FAIL;
    }
    LostArrays arrays;
    HRESULT hr =
        held.broker->GetLostMessages(connection, after, static_cast<LONG>(most), &arrays.texts,
                                     &arrays.ids, &arrays.created, &arrays.transmitted);
    if (FAILED(hr)) {
        error = FailureText(hr, u"GetLostMessages");
    } else if (FAILED(arrays.Read(piece))) {
        hr = E_INVALIDARG;
        error = u"Cannot access memory for message's data.";
        piece.clear();
    }
    return hr;
}

HRESULT RemoteLink::Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                         std::u16string& error) {
    const Objects held = Held();
    if (!held.broker) {
        error = kNotRegistered;
        return E_FAIL;
    }
    std::int16_t connection = 0;
    {
        const std::lock_guard lock(mutex_);
        connection = connection_;
    }
    const Bstr order(text);
    ULONG id = 0, reference = 0;
    ULONGLONG transmitted = 0;
    // A gateway that is only slow still runs a call that ran out of time: its answer is kept
    // for, so the order is never taken for refused while the exchange may get it.
    rpc::KeepLateAnswers keep;
    const HRESULT hr =
        held.broker->NewMessage(connection, order.Get(), created, &id, &reference, &transmitted);
    if (FAILED(hr)) {
        error = FailureText(hr, u"NewMessage");
        if (auto late = keep.Take())
            sent.late = std::make_shared<LateNewMessage>(std::move(late));
        return hr;
    }
    sent = {id, reference, transmitted, nullptr};
    return hr;
}

HRESULT RemoteLink::Deliver(LostMessage message, bool replayed) {
    std::int16_t connection = message.connection;
    if (replayed) {
        {
            const std::lock_guard lock(mutex_);
            connection = static_cast<std::int16_t>(connection_ + kReplayedConnection);
        }
        // The member's own requests come back in a replay; the trader drops them as echoes.
        if (!message.text.empty() && message.text.front() == u'M')
            message.sent = VARIANT_TRUE;
    }
    return replies_.Reply(connection, message.text, message.id, message.sent, message.created,
                          message.transmitted);
}

} // namespace mvr::trader
