// CTCI_Protocol: construction, settings, the transport's life and the sink calls that are
// not session messages.
#include "gateway/session/ctci_protocol.h"

#include "gateway/session/control_message.h"
#include "gateway/session/log_replay.h"
#include "platform/com/activation.h"

#include <array>
#include <thread>

namespace mvr4::server {

namespace {

// Initialize reports a missing FirmID or an invalid ServerID with this code, and then continues
// with the values it read instead of failing.
constexpr HRESULT kInitializeReport = MakeHresult(0x20000003);
constexpr HRESULT kTraceWarning = MakeHresult(0x20000001);
// NetError passes this plain value to Warning; unlike the two codes above, it is not built with
// MakeHresult.
constexpr HRESULT kNetworkWarning = 1;
constexpr std::size_t kPropertyChars = 128; // at most 127 characters and the NUL
// Disconnect sleeps for this fixed time after its logout goes out. Terminate instead waits on
// logout_answered_, bounded by kLogoutAnswerBound.
constexpr std::chrono::milliseconds kLogoutAnswerWait{1000};

} // namespace

// The default factory in SessionServices. It asks COM for the IMCT interface of the class, with
// CLSCTX_ALL letting COM choose the kind of server. CoCreateInstance's HRESULT is returned
// unchanged.
TransportFactory CreateTransportByClass() {
    return [](const CLSID& clsid, IMCT** transport) {
        return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IMCT::iid,
                                reinterpret_cast<void**>(transport));
    };
}

// The members are built in declaration order: cache_ takes its bound from services_, which is
// already moved in. gate_ wraps this object as IMCTService, and sink_ is built over the gate.
// Transports are handed sink_, never this, so closing the gate in the destructor cuts them off.
CTCI_Protocol::CTCI_Protocol(std::uint8_t connection_id, const CLSID& transport_class, HKEY root,
                             IHandle& owner, SessionServices services)
    : cid_(connection_id), transport_class_(transport_class), root_(root), owner_(owner),
      services_(std::move(services)), cache_(services_.resend_memory_bound),
      gate_(std::make_shared<MctSinkGate>(static_cast<IMCTService*>(this))),
      sink_(SessionSink::Create(gate_)) {
    // After this line a reporter always exists, so Error, Warning and Trace use it without
    // checking.
    if (!services_.reporter) {
        services_.reporter = std::make_shared<NullSessionReporter>();
    }
}

// The gate is closed before anything else so that no transport thread can enter a sink method
// while the object is torn down. Close waits up to kSinkDrainBound for calls already running. If
// they are still running after that, the timeout is reported and destruction continues.
CTCI_Protocol::~CTCI_Protocol() {
    // No transport thread reaches this object once the gate is closed.
    if (!gate_->Close(kSinkDrainBound)) {
        Error(KOV_E_ILLEGAL_STATE,
              mvr::text::FormatW(u"CTCI_Protocol::~CTCI_Protocol(CID=%d, [Transport calls still "
                                 u"running after %d s])",
                                 int{cid_}, static_cast<int>(kSinkDrainBound.count())));
    }
    // Taken so that a transport call made by another thread under the protocol mutex ends before
    // the transport is closed here. The wait is bounded by kProtocolLockBound.
    ProtocolLock lock(protocol_mutex_, kProtocolLockBound);
    if (transport_) {
        // A transport left open would keep its threads running against a closed sink.
        try {
            // Exceptions from the transport are swallowed because a destructor must not throw.
            transport_->CloseConnection();
        } catch (...) {
        }
        transport_.Reset();
    }
}

// Both interfaces resolve to the same pointer. No count is added because AddRef and Release are
// fixed at 1.
HRESULT CTCI_Protocol::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IMCTService::iid || riid == IUnknown::iid) {
        *ppv = static_cast<IMCTService*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

void CTCI_Protocol::Error(HRESULT code, std::u16string_view text) const {
    services_.reporter->Error(code, text);
}

void CTCI_Protocol::Warning(HRESULT code, std::u16string_view text) const {
    services_.reporter->Warning(code, text);
}

void CTCI_Protocol::Trace(std::u16string_view text) const {
    services_.reporter->Trace(text);
}

// The Flooded value becomes a one-character key, so each kind draws on its own budget of
// kFloodReportBurst reports per kFloodReportWindow. An empty result from Admit drops the report.
// Any other result is folded into the text by WithHeldBack before the report goes out.
bool CTCI_Protocol::LetThrough(Flooded kind, std::u16string& text) {
    const char key = static_cast<char>(kind);
    const auto held_back = flood_reports_.Admit(std::string_view(&key, 1));
    if (!held_back) {
        return false;
    }
    text = mvr::eventlog::WithHeldBack(text, *held_back);
    return true;
}

// The text is taken by value because LetThrough may rewrite it.
void CTCI_Protocol::FloodError(Flooded kind, HRESULT code, std::u16string text) {
    if (LetThrough(kind, text)) {
        Error(code, text);
    }
}

void CTCI_Protocol::FloodWarning(Flooded kind, HRESULT code, std::u16string text) {
    if (LetThrough(kind, text)) {
        Warning(code, text);
    }
}

// The task runs on the owner's worker rather than on the calling thread. This keeps work that
// takes the protocol mutex off transport threads.
void CTCI_Protocol::Post(Task task) {
    owner_.PostTask(std::move(task));
}

// On timeout the lock comes back unowned and the timeout has already been reported here. Callers
// test the lock and return ERROR_TIMEOUT without reporting again.
CTCI_Protocol::ProtocolLock CTCI_Protocol::LockProtocol(std::u16string_view where) {
    ProtocolLock lock(protocol_mutex_, kProtocolLockBound);
    if (!lock) {
        Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
              mvr::text::FormatW(u"%s(CID=%d, [The protocol lock was not had in %d s])", where,
                                 int{cid_}, static_cast<int>(kProtocolLockBound.count())));
    }
    return lock;
}

// Both links start true and go false only on link-down codes. logged_in_ becomes true on
// kLoginAccepted. synchronised_ becomes true only after a LASTRECVD has gone out.
bool CTCI_Protocol::IsSessionUsable() const {
    return first_link_ && second_link_ && synchronised_ && logged_in_;
}

// The order matters: the cache is reset from the settings before the replay refills it. The
// counters start from the settings and are then moved on by the replay. Only after that are they
// published to the members.
HRESULT CTCI_Protocol::Initialize(const DataLog* log) {
    return Guarded(u"CTCI_Protocol::Initialize", [&]() -> HRESULT {
        // Clearing the flag lets get_property answer again after an earlier Terminate.
        terminating_ = false;
        SessionSettings settings;
        mvr::registry::UniqueKey section;
        // A failure here returns before any other member changes, so the previous settings and
        // counters stay as they were.
        const HRESULT hr = ReadSessionSettings(root_, cid_, settings, section);
        if (FAILED(hr)) {
            return hr;
        }
        cache_.Reset(settings.data_out_start);
        if (!settings.firm_id_present) {
            Error(kInitializeReport,
                  mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [<FirmID> does not "
                                     u"exist. 0 is used])",
                                     int{cid_}));
        }
        if (!settings.server_id_valid) {
            Error(kInitializeReport,
                  mvr::text::FormatW(u"CTCI_Protocol::Initialize(CID=%d, [<ServerID> does not "
                                     u"exist or has illegal value . Valid values are: 0-9])",
                                     int{cid_}));
        }
        SequenceCounters counters{settings.data_out_start, settings.data_in_start,
                                  settings.control_in_start, settings.control_out_start};
        // log_ is stored even when it is null; resends can then only use frames still held in
        // memory.
        log_ = log;
        if (log != nullptr) {
            ReplayDataLog(*log, cid_, settings.firm_id, counters, cache_, *services_.reporter);
        }
        expected_in_data_ = counters.expected_in_data;
        missing_received_.Reset(counters.missing_received);
        // Lost frames recorded by an earlier resend, and any stop they caused, do not carry over
        // into this initialisation.
        unsendable_.Reset({});
        stopped_for_lost_frames_ = false;
        next_out_data_ = counters.next_out_data;
        expected_in_control_ = counters.expected_in_control;
        last_out_control_ = counters.last_out_control;
        store_control_messages_ = settings.store_control_messages;
        // The registry section stays open for get_property and put_property.
        section_ = std::move(section);
        settings_ = std::move(settings);
        return S_OK;
    });
}

HRESULT CTCI_Protocol::OpenTransport(std::uint32_t timeout_ms) {
    return Guarded(u"CTCI_Protocol::OpenTransport", [&]() -> HRESULT {
        const ProtocolLock lock = LockProtocol(u"CTCI_Protocol::OpenTransport");
        if (!lock) {
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
        // At most one transport exists at a time: any earlier one is closed and released under the
        // same lock before a new one is created.
        if (transport_) {
            try {
                transport_->CloseConnection();
            } catch (...) {
            }
            transport_.Reset();
        }
        synchronised_ = false;
        mvr::ComPtr<IMCT> created;
        HRESULT hr = services_.create_transport(transport_class_, created.Put());
        // A factory that reports success but yields no pointer is treated as E_POINTER. In either
        // failure case transport_ stays empty.
        if (FAILED(hr) || !created) {
            last_error_.Set(u"Connection::CoCreateInstance Error");
            return FAILED(hr) ? hr : E_POINTER;
        }
        transport_ = created;
        // transport_ stays set even when OpenConnection fails, and that HRESULT goes back to the
        // caller as it is.
        return transport_->OpenConnection(cid_, static_cast<IMCTService*>(sink_.Get()), timeout_ms);
    });
}

HRESULT CTCI_Protocol::Disconnect(bool /*force*/) {
    return Guarded(u"CTCI_Protocol::Disconnect", [&]() -> HRESULT {
        synchronised_ = false;
        HRESULT hr = S_OK;
        if (logged_in_) {
            hr = SendCTRL_LOGOUT();
            if (FAILED(hr)) {
                Error(hr, mvr::text::FormatW(u"CTCI_Protocol::Disconnect(CID=%d, [Error trying "
                                             u"to send Logout CCM Message])",
                                             int{cid_}));
            } else {
                std::this_thread::sleep_for(kLogoutAnswerWait); // the exchange answers 590
            }
        } else if (connected_) {
            // The connected-but-not-logged-in path closes the transport under the protocol lock.
            const ProtocolLock lock = LockProtocol(u"CTCI_Protocol::Disconnect");
            if (!lock) {
                hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            } else if (connected_) {
                if (transport_) {
                    try {
                        hr = transport_->CloseConnection();
                    } catch (...) {
                        // DISP_E_EXCEPTION stands for a CloseConnection that threw.
                        hr = DISP_E_EXCEPTION;
                    }
                }
                connected_ = false;
                transport_.Reset();
            }
        }
        // Whichever path was taken, the session ends logged out, with both links back at their
        // default true.
        logged_in_ = false;
        first_link_ = true;
        second_link_ = true;
        last_error_.Clear();
        if (FAILED(hr)) {
            Error(hr, mvr::text::FormatW(u"CTCI_Protocol::Disconnect(CID=%d, [Error trying to "
                                         u"Close physical connection])",
                                         int{cid_}));
        }
        return hr;
    });
}

HRESULT CTCI_Protocol::Terminate() {
    return Guarded(u"CTCI_Protocol::Terminate", [&]() -> HRESULT {
        // Set first, so get_property refuses from here on.
        terminating_ = true;
        synchronised_ = false;
        bool has_transport = false;
        // The lock is released before the logout is sent, because SendControl takes the protocol
        // lock itself.
        if (const ProtocolLock lock = LockProtocol(u"CTCI_Protocol::Terminate"); lock) {
            has_transport = static_cast<bool>(transport_);
        }
        if (has_transport) {
            if (logged_in_) {
                {
                    // The flag is cleared before sending, so an answer seen earlier cannot end the
                    // wait below. It is set again under this mutex when kLoggedOut is handled.
                    const std::lock_guard lock(logout_mutex_);
                    logout_answer_seen_ = false;
                }
                HRESULT sent = E_FAIL;
                try {
                    // If this throws, sent stays E_FAIL and no wait follows. Only S_OK, not other
                    // success codes, leads to the wait.
                    sent = SendCTRL_LOGOUT();
                } catch (...) {
                    Trace(mvr::text::FormatW(u"CTCI_Protocol::Terminate(CID=%d, [Exception "
                                             u"trying to SendCTRL_LOGOUT()])",
                                             int{cid_}));
                }
                // The answer comes on the transport's thread and is stored there: waited
                // for, so that what the session stores is stored before the gateway goes on
                // to stop (and hands its last records to the standby).
                if (sent == S_OK) {
                    std::unique_lock lock(logout_mutex_);
                    // Returns as soon as the answer is seen or after 2 s, whichever comes first.
                    // Terminate returns S_OK either way.
                    logout_answered_.wait_for(lock, kLogoutAnswerBound,
                                              [this] { return logout_answer_seen_; });
                }
            }
            logged_in_ = false;
            synchronised_ = false;
        }
        return S_OK;
    });
}

HRESULT CTCI_Protocol::NetError(BYTE /*cid*/, HRESULT hr, BSTR error) {
    return Guarded(u"CTCI_Protocol::NetError", [&]() -> HRESULT {
        connected_ = false;
        logged_in_ = false;
        // The firm id and password are masked before the text is kept as LastError or handed to
        // the owner.
        const std::u16string text =
            ctrl::MaskLoginsIn(mvr::BstrView(error), settings_.firm_id, settings_.password);
        last_error_.Set(text);
        Warning(kNetworkWarning, mvr::text::FormatW(u"CTCI_Protocol::NetError(CID=%d, [Network "
                                                    u"problem. Disconnecting from COMS])",
                                                    int{cid_}));
        owner_.HandleNetError(text, hr);
        return S_OK;
    });
}

HRESULT CTCI_Protocol::NetTrace(BYTE cid, HRESULT hr, BSTR trace) {
    return Guarded(u"CTCI_Protocol::NetTrace", [&]() -> HRESULT {
        // A transport may quote the LOGIN it wrote; the password stays on the wire.
        const std::u16string text =
            ctrl::MaskLoginsIn(mvr::BstrView(trace), settings_.firm_id, settings_.password);
        // Only S_OK goes to Trace. Any other hr, S_FALSE included, becomes a warning that shows
        // the code in hex.
        if (hr == S_OK) {
            Trace(text);
        } else {
            Warning(kTraceWarning,
                    mvr::text::FormatW(u"Connection: %s, Message: %s: HRESULT: 0x%x",
                                       DisplayName(cid), text, static_cast<std::uint32_t>(hr)));
        }
        return S_OK;
    });
}

HRESULT CTCI_Protocol::NetConnect(BYTE /*cid*/, HRESULT hr) {
    return Guarded(u"CTCI_Protocol::NetConnect", [&]() -> HRESULT {
        synchronised_ = false;
        logged_in_ = false;
        if (SUCCEEDED(hr)) {
            connected_ = true;
            // LOGIN is posted, not sent here, because SendCTRL_LOGIN takes the protocol mutex. The
            // thread that called OpenConnection may hold that mutex while the transport calls
            // NetConnect from inside it.
            Post([this] { return SendCTRL_LOGIN(settings_.password); });
        } else {
            owner_.HandleNetError(u"CTCI_Protocol::NetConnect() Error.", hr);
        }
        return S_OK;
    });
}

HRESULT CTCI_Protocol::get_property(BYTE /*cid*/, BSTR name, BSTR* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = nullptr;
    return Guarded(u"CTCI_Protocol::get_property", [&]() -> HRESULT {
        if (terminating_) {
            Error(KOV_E_ILLEGAL_STATE,
                  mvr::text::FormatW(u"CTCI_Protocol::get_property(CID=%d, [Process is "
                                     u"terminated])",
                                     int{cid_}));
            return KOV_E_ILLEGAL_STATE;
        }
        const std::u16string key_name(mvr::BstrView(name));
        // `chars` goes in as the capacity (128) and comes back as the count written. The code
        // counts the terminating NUL in it: "ABC" yields chars 4 and a text of 3 characters. A
        // count of 0 yields an empty text.
        std::array<char16_t, kPropertyChars> buffer{};
        ULONG chars = static_cast<ULONG>(buffer.size());
        const LSTATUS error = mvr::registry::QueryStringValue(section_.get(), key_name.c_str(),
                                                              buffer.data(), &chars);
        if (error != ERROR_SUCCESS) {
            const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(error));
            Error(hr, mvr::text::FormatW(u"CTCI_Protocol::get_property(CID=%d, [Registry Query "
                                         u"Value <0x%lx>])",
                                         int{cid_}, static_cast<std::uint32_t>(hr)));
            return hr;
        }
        std::u16string_view text(buffer.data(), chars > 0 ? chars - 1 : 0);
        *value = mvr::Bstr(text).Detach();
        return S_OK;
    });
}

HRESULT CTCI_Protocol::put_property(BYTE /*cid*/, BSTR name, BSTR value) {
    return Guarded(u"CTCI_Protocol::put_property", [&]() -> HRESULT {
        // Unlike get_property, this does not check terminating_. It writes into the section
        // Initialize opened.
        const std::u16string key_name(mvr::BstrView(name));
        const LSTATUS error =
            mvr::registry::SetStringValue(section_.get(), key_name.c_str(), mvr::BstrView(value));
        if (error != ERROR_SUCCESS) {
            const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(error));
            Error(hr, mvr::text::FormatW(u"CTCI_Protocol::put_property(CID=%d, [Registry Query "
                                         u"Value <0x%lx>]",
                                         int{cid_}, static_cast<std::uint32_t>(hr)));
            return hr;
        }
        return S_OK;
    });
}

} // namespace mvr4::server
