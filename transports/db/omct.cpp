/*
 * COMCT connects the gateway to the database through two client sessions, put and get.
 * OpenConnection closes any existing link and calls Open. Open gets IMCTService from the notify
 * object, reads the settings through its property getter, logs both sessions on within a time
 * bound, and runs the init statement with the connection id. It then starts an OmctLink that takes
 * ownership of both sessions, and the sink hears the start's outcome through NetConnect. Send
 * traces the text, checks state and length, and queues one row on the link. CloseConnection and
 * the destructor stop the link with the configured timeout. link_ is guarded by its own mutex,
 * apart from the open/close lock. State and timeout live in shared_, which the link also holds.
 */
#include "transports/db/omct.h"

#include "db/pg_client.h"
#include "gateway/module/line_causes.h"
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "interfaces/mct_state.h"
#include "interfaces/mct_text.h"
#include "transports/db/line_rows.h"
#include "transports/db/oracle_module.h"

#include <openssl/crypto.h>
#include <thread>

namespace mvr4::server::orcl {

using mvr::db::DbError;

namespace {

// The default factory: each call makes a new, unconnected PgClient. OraConnect calls it twice per
// attempt.
std::unique_ptr<mvr::db::Client> MakePgClient() {
    return std::make_unique<mvr::db::PgClient>();
}

// A credential's copy wiped when its holder goes.
struct Wiped {
    // A copy of a secret whose characters are overwritten when the holder is destroyed, on every
    // path out of its scope.
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A database message with the logon's user and password starred out: a server names the
// user when it refuses a logon, and the user may have been configured sealed.
std::string WithoutCredentials(std::string text, const OmctSettings& settings) {
    for (const std::string* secret : {&settings.password, &settings.user}) {
        if (secret->empty())
            continue;
        for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 8))
            text.replace(at, secret->size(), "********");
    }
    return text;
}

} // namespace

COMCT::COMCT() : COMCT(&MakePgClient) {}

COMCT::COMCT(ClientFactory factory) : factory_(std::move(factory)) {
    // Until put_Timeout changes it, Stop is given kDefaultTimeoutMs.
    shared_->timeout_ms = kDefaultTimeoutMs;
}

COMCT::~COMCT() {
    // A link still open is stopped here. Any exception is swallowed, since it must not leave a
    // destructor.
    try {
        if (const auto link = CurrentLink())
            link->Stop(static_cast<DWORD>(shared_->timeout_ms.load()));
    } catch (...) {
    }
}

// Returns a copy of the pointer taken under the mutex, so the caller keeps the link alive even if
// CloseConnection clears link_ at the same time.
std::shared_ptr<OmctLink> COMCT::CurrentLink() const {
    std::lock_guard lock(link_mutex_);
    return link_;
}

// A trace goes to the given sink when there is one, as during Open before a link exists. Otherwise
// it goes through the current link, and only with neither does it fall back to the module trace.
void COMCT::TraceText(const std::u16string& text, IMCTService* sink) {
    if (sink) {
        sink->NetTrace(static_cast<BYTE>(cid_.load()), S_OK,
                       mvr::Bstr(std::u16string_view(text)).Get());
    } else if (const auto link = CurrentLink()) {
        link->TraceText(text);
    } else {
        ModuleTrace(text);
    }
}

HRESULT COMCT::get_Timeout(LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = shared_->timeout_ms.load();
    return S_OK;
}

// Values of 100 ms or less are refused; 101 is accepted. A change applies to the next Stop.
HRESULT COMCT::put_Timeout(LONG newVal) {
    if (newVal <= 100)
        return E_INVALIDARG;
    shared_->timeout_ms = newVal;
    return S_OK;
}

// The uldTimeout argument is not used. Opening an already open component first closes the old
// link, under the same lock that CloseConnection takes.
HRESULT COMCT::OpenConnection(LONG cid, IUnknown* pINetNotify, ULONG /*uldTimeout*/) {
    try {
        Trace(u"OMCT::OpenConnection(CID=%d, [Start...])", static_cast<int>(cid));
        std::lock_guard lock(open_close_lock_);
        if (CurrentLink())
            CloseConnection();
        const HRESULT hr = Open(static_cast<BYTE>(cid), pINetNotify);
        Trace(u"OMCT::OpenConnection(CID=%d [End...]", static_cast<int>(cid));
        return hr;
    } catch (...) {
        Trace(u"OMCT::OpenConnection(CID=%d, [Exception error])", static_cast<int>(cid));
        return KOV_E_EXCEPTION;
    }
}

HRESULT COMCT::Open(BYTE cid, IUnknown* notify) {
    // cid_ is stored before any check, so traces and errors of a failed open carry the new id.
    cid_ = cid;
    if (!notify)
        return E_POINTER;
    mvr::ComPtr<IMCTService> sink;
    if (const HRESULT hr = notify->QueryInterface(IMCTService::iid, sink.PutVoid()); FAILED(hr))
        return hr;
    OmctSettings settings;
    // Wipes the user and password of this local copy on every return from Open, successful or not.
    const struct WipeSettings {
        OmctSettings& s;
        ~WipeSettings() {
            OPENSSL_cleanse(s.user.data(), s.user.size());
            OPENSSL_cleanse(s.password.data(), s.password.size());
        }
    } wipe{settings};
    if (const HRESULT hr = ReadSettings(*sink, settings); FAILED(hr))
        return hr;
    std::unique_ptr<mvr::db::Client> put;
    std::unique_ptr<mvr::db::Client> get;
    if (const HRESULT hr = OraConnect(*sink, settings, put, get); FAILED(hr))
        return hr;

    // The link gets both sessions, the statements and the heartbeat, and shares shared_ with this
    // object; the credentials do not go to it.
    auto link = std::make_shared<OmctLink>(cid, sink, shared_, std::move(put), std::move(get),
                                           settings.statements, settings.heartbeat);
    {
        std::lock_guard guard(link_mutex_);
        link_ = link;
    }
    // Clears an ERROR_STATE left by an earlier failed settings read; Send refuses every message
    // while that state stands.
    shared_->state = INIT_STATE;
    const HRESULT result = link->Start();
    // A link that failed to start is dropped, so Send answers MCT_E_NOT_READY instead of queueing
    // on it.
    if (FAILED(result)) {
        std::lock_guard guard(link_mutex_);
        link_.reset();
    }
    // The sink hears the outcome either way, on this thread.
    sink->NetConnect(cid, result);
    return result;
}

// The property reader adopts the returned BSTR, so it is freed whether or not the call succeeded;
// value is changed only on success. On failure the state becomes ERROR_STATE, the code and the
// parameter's name are traced, with the reason when ReadOmctSettings gave one, and NetError tells
// the sink which parameter failed.
HRESULT COMCT::ReadSettings(IMCTService& sink, OmctSettings& settings) {
    const int cid = cid_.load();
    TraceText(mvr::text::FormatW(u"OMCT::ReadSettings(CID=%d, [Start...])", cid), &sink);
    const PropertyReader read = [&](std::u16string_view name, std::u16string& value) {
        BSTR out = nullptr;
        const HRESULT hr = sink.get_property(static_cast<BYTE>(cid), mvr::Bstr(name).Get(), &out);
        const mvr::Bstr owned = mvr::Bstr::Adopt(out);
        if (SUCCEEDED(hr))
            value = std::u16string(mvr::BstrView(owned.Get()));
        return hr;
    };
    SettingsFailure failure;
    const HRESULT hr = ReadOmctSettings(read, settings, failure);
    if (FAILED(hr)) {
        shared_->state = ERROR_STATE;
        TraceText(
            mvr::text::FormatW(
                u"OMCT::ReadSettings(CID=%d, [Error: <0x%x> trying to read the parameter: %s])",
                cid, static_cast<unsigned>(hr), failure.name),
            &sink);
        if (!failure.why.empty())
            TraceText(mvr::text::FormatW(u"OMCT::ReadSettings(CID=%d, [%s %s])", cid, failure.name,
                                         failure.why),
                      &sink);
        sink.NetError(static_cast<BYTE>(cid), hr,
                      mvr::Bstr(std::u16string_view(failure.name)).Get());
        return hr;
    }
    TraceText(mvr::text::FormatW(u"OMCT::ReadSettings(CID=%d, [End])", cid), &sink);
    return S_OK;
}

// Retries the logon up to kLogonAttempts times while the kLogonBound deadline has not passed. Each
// attempt makes two fresh clients and connects both, giving the remaining time as the connect
// timeout and the lesser of it and kCallBound as the call timeout. Once both are connected, the
// init statement runs with the connection id in its own transaction; a DbError there is rolled
// back and ends the retries. A DbError while connecting drops both clients and retries without a
// pause. Any other exception pauses for kRetryPause, clipped to the deadline.
HRESULT COMCT::OraConnect(IMCTService& sink, const OmctSettings& settings,
                          std::unique_ptr<mvr::db::Client>& put,
                          std::unique_ptr<mvr::db::Client>& get) {
    const int cid = cid_.load();
    const auto trace = [&](const std::u16string& text) { TraceText(text, &sink); };
    trace(mvr::text::FormatW(u"OMCT::OraConnect(CID=%d, [Start...])", cid));
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kLogonBound;
    // These values stand when no attempt starts, so the failure is reported as "no logon attempt
    // in time".
    HRESULT result = DISP_E_EXCEPTION;
    std::string why = "no logon attempt in time";
    for (int attempt = 0; attempt < kLogonAttempts && FAILED(result); ++attempt) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        result = S_OK;
        bool attached = false;
        try {
            put = factory_();
            get = factory_();
            mvr::db::ConnectParams params;
            params.service = settings.tns; // a name, never parsed as connection text
            params.user = settings.user;
            // The copy made here is wiped when the try block is left.
            Wiped password{settings.password};
            params.password = password.text;
            params.application_name = "KOV_Oracle";
            params.connect_timeout = left;
            params.call_timeout = std::min(left, std::chrono::milliseconds(kCallBound));
            put->Connect(params);
            get->Connect(params);
            OPENSSL_cleanse(params.password.data(), params.password.size());
            attached = true;
            // The init statement's only parameter: the connection id as a 32-bit integer.
            const mvr::db::Param id[] = {std::int32_t{static_cast<std::int32_t>(cid)}};
            put->Begin();
            put->Execute(settings.statements.init, id);
            put->Commit();
        } catch (const DbError& e) {
            result = DISP_E_EXCEPTION;
            why = WithoutCredentials(e.what(), settings);
            if (attached) {
                put->Rollback();
                trace(
                    mvr::text::FormatW(u"OMCT::OraConnect(CID=%d, [DB Initialization error <%S>])",
                                       cid, WithoutCredentials(e.what(), settings)));
                break; // a refused session start is not retried
            }
            trace(mvr::text::FormatW(u"OMCT::OraConnect(CID=%d, [OTL Initialization error <%S>])",
                                     cid, WithoutCredentials(e.what(), settings)));
            put.reset();
            get.reset();
        } catch (...) {
            why = "unexpected exception";
            sink.NetTrace(static_cast<BYTE>(cid), result,
                          mvr::Bstr(u"OMCT::OraConnect(DB Connection error <Unknown Exception>. "
                                    u"Retrying...)")
                              .Get());
            put.reset();
            get.reset();
            result = DISP_E_EXCEPTION;
            const auto pause = std::min<Clock::duration>(kRetryPause, deadline - Clock::now());
            if (pause > Clock::duration::zero())
                std::this_thread::sleep_for(pause);
        }
    }
    // Both clients are dropped on failure, so the output parameters never hold a half-made pair.
    // When AdmitLineCause refuses the cause key for this connection, the cause still goes to the
    // sink, but with S_OK instead of the error code.
    if (FAILED(result)) {
        put.reset();
        get.reset();
        // The gateway's own report of the failed open names no cause: this one does.
        std::u16string cause = mvr::text::FormatW(
            u"OMCT::OraConnect(CID=%d, [Cannot log on or start the session <%S>])", cid, why);
        const HRESULT shown =
            AdmitLineCause(OmctLink::CauseKey(cid, "logon"), cause) ? result : S_OK;
        sink.NetTrace(static_cast<BYTE>(cid), shown, mvr::Bstr(std::u16string_view(cause)).Get());
    }
    trace(mvr::text::FormatW(u"OMCT::OraConnect(CID=%d, [End])", cid));
    return result;
}

// The link is moved out under link_mutex_, so CurrentLink returns none from then on. It is then
// stopped outside that mutex with the configured timeout. The state returns to INIT_STATE even
// when Stop throws, and DISP_E_EXCEPTION is returned then. With no link open this only traces and
// resets the state.
HRESULT COMCT::CloseConnection() {
    HRESULT result = S_OK;
    const int cid = cid_.load();
    Trace(u"OMCT::CloseConnection(CID=%d, [Start...])", cid);
    std::lock_guard lock(open_close_lock_);
    std::shared_ptr<OmctLink> link;
    {
        std::lock_guard guard(link_mutex_);
        link = std::move(link_);
    }
    try {
        if (link) {
            link->Stop(static_cast<DWORD>(shared_->timeout_ms.load()));
            link.reset();
        }
        ModuleTrace(mvr::text::FormatW(u"OMCT::CloseConnection(CID=%d, [INIT_STATE]", cid));
    } catch (...) {
        OracleModule().Error(DISP_E_EXCEPTION, u"OMCT::CloseConnection(CID=%d, [Exception Error])",
                             cid);
        result = DISP_E_EXCEPTION;
    }
    shared_->state = INIT_STATE;
    ModuleTrace(mvr::text::FormatW(u"OMCT::CloseConnection(CID=%d, [End])", cid));
    return result;
}

// The trace comes first, with a LOGIN's password starred out for control texts. Sending is refused
// while the state is ERROR_STATE or no link exists. The narrowed text may hold at most kMaxText =
// 32765 bytes, so with its one-byte prefix the row fits kMaxRowBytes: 32765 gives a 32766-byte row
// and is accepted, 32766 is refused. queueing makes the exception trace say 1 for a failure inside
// Queue and 2 for one anywhere else.
HRESULT COMCT::Send(BSTR message, bool control) {
    const char16_t* method = control ? u"SendControlMessage" : u"SendDataMessage";
    const int cid = cid_.load();
    bool queueing = false;
    try {
        const std::u16string_view text = mvr::BstrView(message);
        const std::string line = mvr::NarrowForLine(text);
        Trace(u"OMCT::%s(CID=%d, [%S])", method, cid, control ? MaskedControl(line) : line);
        const auto link = CurrentLink();
        if (shared_->state.load() == ERROR_STATE || !link) {
            Trace(u"OMCT::%s(CID=%d, [ERROR_STATE])", method, cid);
            return MCT_E_NOT_READY;
        }
        if (line.size() > kMaxText) {
            Trace(u"OMCT::%s(CID=%d, [Text of %u characters is too long for a row])", method, cid,
                  static_cast<unsigned>(line.size()));
            return KOV_E_BAD_ARGUMENT; // cutting it would change the message
        }
        queueing = true;
        // A control text is queued unmapped; a data text has 161 and 162 mapped before narrowing.
        link->Queue(control ? ControlRow(text) : DataRow(text), method);
        queueing = false;
        if (control)
            Trace(u"OMCT::%s(CID=%d, [End])", method, cid);
        return S_OK;
    } catch (...) {
        try {
            Trace(u"OMCT::%s(CID=%d, [Exception error<%d>])", method, cid, queueing ? 1 : 2);
        } catch (...) {
        }
        return KOV_E_EXCEPTION;
    }
}

// Control and data messages share Send and differ only in the row's prefix, the mapping and the
// trace name.
HRESULT COMCT::SendControlMessage(BSTR bsMessage) {
    return Send(bsMessage, true);
}

HRESULT COMCT::SendDataMessage(BSTR bsMessage) {
    return Send(bsMessage, false);
}

} // namespace mvr4::server::orcl
