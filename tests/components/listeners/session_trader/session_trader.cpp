/*
 * Implements a test listener that plays the trader side of a FIX-style session. Initialize reads
 * the trader's identity, peer list, role and codec from the scheduler's config section. The host's
 * first get_StateId call after that triggers Start, which sends each listener an INIT control
 * message and, when Initiate is set, a logon. NewMessages copies each incoming message into a
 * Received record, and Answer replies by message type through Send, which adds header fields and a
 * per-peer sequence number before the codec parses the text and the hook gets it. One mutex guards
 * the codec, hook, start flag, sequence counters and held control messages, and Terminate releases
 * them.
 */
#include "session_trader.h"

#include "interfaces/field_id.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"
#include "tests/support/fix_text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mvr::listeners::test {

namespace {

// The file is reopened in append mode for each line, so nothing is written unless
// MVR_LISTENER_TEST_RECORD is set.
void Record(const std::string& line) {
    if (const char* path = std::getenv("MVR_LISTENER_TEST_RECORD")) {
        std::ofstream(path, std::ios::app) << line << '\n';
    }
}

// Returns an empty string when the field is missing or is not a BSTR, so an absent tag matches
// none of the values Answer tests for.
std::string Value(ISMessage* m, FieldID id) {
    Variant v;
    if (m->GetValueByID(id, &v) != S_OK || v.vt != VT_BSTR)
        return {};
    return text::Narrow(BstrView(v.bstrVal));
}

std::u16string ConfigText(IConfigAndReport* config, const std::u16string& section,
                          const char16_t* name) {
    Bstr value;
    if (FAILED(config->GetConfigString(Bstr(section).Get(), Bstr(name).Get(), value.Put())))
        return {};
    // Keeps the text up to the first NUL; with no NUL, find gives npos and substr keeps the whole
    // string.
    return std::u16string(value.View().substr(0, value.View().find(u'\0')));
}

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // Milliseconds within the current second: an epoch count of 1234567 ms gives 567.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char out[64]; // room for any int the compiler cannot rule out
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; every field is zero-padded to
    // a fixed width.
    std::snprintf(out, sizeof out, "%04d%02d%02d-%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return out;
}

// Empty items are dropped, so "a,,b," yields a and b, and an empty setting yields no listeners.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

} // namespace

// The codec is found in two steps: Trader/Protocol names a protocol, and that protocol's section
// under Protocols holds its CLSID. Each failure returns before the lock is taken, so the stored
// state is left unchanged.
HRESULT CSessionTrader::Initialize(IConfigAndReport* config, BSTR bsScheduler, ILRHook* hook,
                                   BSTR* bsCompID, BSTR* bsUbID) {
    if (!config || !hook || !bsCompID || !bsUbID)
        return E_INVALIDARG;
    const std::u16string scheduler(BstrView(bsScheduler));
    // For scheduler S the section is Schedulers\S\Trader.
    const std::u16string section = u"Schedulers\\" + scheduler + u"\\Trader";
    const std::u16string protocol = ConfigText(config, section, u"Protocol");
    CLSID codec_class{};
    if (FAILED(CLSIDFromString(
            ConfigText(config, u"Schedulers\\" + scheduler + u"\\Protocols\\" + protocol, u"CLSID")
                .c_str(),
            &codec_class)))
        return E_INVALIDARG;
    ComPtr<IProtocol> codec;
    if (const HRESULT hr =
            CoCreateInstance(codec_class, nullptr, CLSCTX_ALL, IProtocol::iid, codec.PutVoid());
        FAILED(hr))
        return hr;
    if (const HRESULT hr = codec->Initialize(config, bsScheduler); FAILED(hr))
        return hr;
    // The Parcel CLSID at the config root names the message class that SendControl creates.
    if (FAILED(CLSIDFromString(ConfigText(config, u"", u"Parcel").c_str(), &message_class_)))
        return E_INVALIDARG;
    const std::lock_guard lock(mutex_);
    codec_ = codec;
    hook_ = ComPtr<ILRHook>(hook);
    scheduler_ = scheduler;
    comp_id_ = text::Narrow(ConfigText(config, section, u"CompID"));
    sub_id_ = text::Narrow(ConfigText(config, section, u"SubID"));
    listeners_ = Split(text::Narrow(ConfigText(config, section, u"Listeners")));
    // Only the exact text 1 makes the trader initiate; a missing key gives an empty string and so
    // false.
    initiate_ = ConfigText(config, section, u"Initiate") == u"1";
    // Cleared here so that the next get_StateId after this Initialize starts the listeners.
    started_ = false;
    *bsCompID = Bstr(text::Widen(comp_id_)).Detach();
    *bsUbID = Bstr(text::Widen(sub_id_)).Detach();
    return S_OK;
}

// Once hook_ and codec_ are reset, later Send calls return without sending.
HRESULT CSessionTrader::Terminate(VARIANT_BOOL) {
    const std::lock_guard lock(mutex_);
    Record("TERMINATE");
    for (ISMessage* m : controls_) {
        m->Terminate();
        m->Release();
    }
    controls_.clear();
    hook_.Reset();
    codec_.Reset();
    return S_OK;
}

// The host asks for the state once its components stand: the moment to start the listeners.
HRESULT CSessionTrader::get_StateId(LONG* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    bool start = false;
    {
        const std::lock_guard lock(mutex_);
        // Because Initialize clears started_, only a query after Initialize with a hook can start
        // the listeners, and it does so once.
        start = !started_ && hook_;
        started_ = true;
    }
    // Start runs after the lock is released because Send and SendControl lock mutex_ themselves.
    if (start)
        Start();
    *pVal = 3;
    return S_OK;
}

// Each listener gets its INIT control before any logon; when initiating, the counter is set to 1
// so the logon carries sequence 1.
void CSessionTrader::Start() {
    for (const auto& listener : listeners_) {
        SendControl(listener, INIT_MESSAGE_TYPE);
        if (initiate_) {
            next_seq_[listener] = 1;
            Send(listener, "35=A|98=0|108=1|141=Y|");
        }
    }
}

HRESULT CSessionTrader::NewMessages(LONG count, ISMessage** messages) {
    if (count < 1 || !messages)
        return E_INVALIDARG;
    for (LONG i = 0; i < count; ++i) {
        ISMessage* m = messages[i];
        // The fields are copied out first, since the message is terminated and released before
        // Answer runs.
        const Received in{Value(m, msgType),   Value(m, SenderCompID), Value(m, ClOrdID),
                          Value(m, OrdStatus), Value(m, TestReqID),    Value(m, ResetSeqNumFlag),
                          Value(m, OrderQty),  Value(m, Side),         Value(m, Symbol)};
        m->Terminate();
        m->Release();
        Record("IN " + in.type + " from " + in.sender);
        Answer(in);
    }
    return S_OK;
}

// Dispatches on the message type: A, 1, 5 and D get replies, 8 is only recorded, and any other
// type gets nothing.
void CSessionTrader::Answer(const Received& in) {
    const std::string& peer = in.sender;
    if (in.type == "A") {
        // An initiator takes the peer's logon as the answer to its own and replies with a new
        // order instead of another logon.
        if (initiate_) {
            Send(peer, "35=D|11=T-ORD-1|21=1|55=ALPHA|54=1|60=" + UtcNow() + "|38=100|40=2|44=10|");
            return;
        }
        // A reset request restarts this peer's counter, so the reply logon goes out as sequence 1
        // and carries the reset flag back.
        if (in.reset == "Y")
            next_seq_[peer] = 1;
        Send(peer, std::string("35=A|98=0|108=1|") + (in.reset == "Y" ? "141=Y|" : ""));
    } else if (in.type == "1") {
        // The heartbeat echoes the test request ID; an absent ID leaves 112 empty.
        Send(peer, "35=0|112=" + in.test_request + "|");
    } else if (in.type == "5") {
        Send(peer, "35=5|");
    } else if (in.type == "D") {
        // The acknowledgement echoes the order's symbol, side, quantity and client order ID.
        Send(peer, "35=8|37=T-1|17=TE-1|150=0|39=0|55=" + in.symbol + "|54=" + in.side +
                       "|151=" + in.quantity + "|14=0|6=0|11=" + in.order + "|");
    } else if (in.type == "8") {
        Record("EXECUTION_REPORT " + in.order + " " + in.status);
    }
}

// The codec and hook are copied under the lock so Terminate can reset them meanwhile. The sequence
// number is used up even when nothing is sent.
void CSessionTrader::Send(const std::string& peer, const std::string& fields) {
    ComPtr<IProtocol> codec;
    ComPtr<ILRHook> hook;
    int seq = 0;
    {
        const std::lock_guard lock(mutex_);
        codec = codec_;
        hook = hook_;
        auto& next = next_seq_[peer];
        // operator[] creates a zero entry for a new peer, and numbering then starts at 1.
        if (next == 0)
            next = 1;
        seq = next++;
    }
    if (!codec || !hook)
        return;
    // Headers go after the first field. For 35=5| to peer P at sequence 4, Fix receives
    // 35=5|49=<comp>|56=P|34=4|52=<time>|.
    const std::string text =
        mvr::test::Fix(fields.substr(0, fields.find('|') + 1) + "49=" + comp_id_ + "|56=" + peer +
                       "|34=" + std::to_string(seq) + "|52=" + UtcNow() + "|" +
                       fields.substr(fields.find('|') + 1));
    ISMessage* message = nullptr;
    // The codec side follows the role: client when initiating, server otherwise.
    if (FAILED(codec->Parse(Bstr(text::Widen(text)).Get(), initiate_ ? CLIENT_SIDE : SERVER_SIDE,
                            &message))) {
        // A rejected message is recorded and dropped, and its sequence number stays consumed.
        Record("UNPARSABLE " + fields);
        return;
    }
    Record("OUT " + fields.substr(0, fields.find('|')) + " to " + peer);
    hook->NewMessages(1, &message);
}

// The message is addressed with SenderCompID and TargetCompID, and a reference is kept in
// controls_ until Terminate ends it.
void CSessionTrader::SendControl(const std::string& peer, MessageType type) {
    ComPtr<ISMessage> m;
    if (FAILED(CoCreateInstance(message_class_, nullptr, CLSCTX_ALL, ISMessage::iid, m.PutVoid())))
        return;
    m->Initialize(nullptr, Bstr(scheduler_).Get(), type, SERVER_SIDE, Bstr(u"Control").Get(), 2,
                  Bstr(u"session trader").Get());
    for (const auto& [id, value] :
         {std::pair{SenderCompID, comp_id_}, std::pair{TargetCompID, peer}}) {
        Variant v(text::Widen(value));
        // The length passed is the narrow byte count of the value.
        m->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                    static_cast<LONG>(value.size()), &v);
    }
    ComPtr<ILRHook> hook;
    // INIT and TERM stay with their maker: the listener does not end them.
    ISMessage* raw = m.Detach();
    {
        const std::lock_guard lock(mutex_);
        hook = hook_;
        // The message is kept even without a hook, so Terminate still ends it.
        controls_.push_back(raw);
    }
    if (!hook)
        return;
    hook->NewMessages(1, &raw);
    Record("OUT control to " + peer);
}

// Returns a new string holding the CompID read in Initialize; the caller frees it.
HRESULT CSessionTrader::get_CompID(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = Bstr(text::Widen(comp_id_)).Detach();
    return S_OK;
}

HRESULT CSessionTrader::get_SubID(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = Bstr(text::Widen(sub_id_)).Detach();
    return S_OK;
}

HRESULT CSessionTrader::get_Name(BSTR* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    *pVal = Bstr(u"SessionTrader").Detach();
    return S_OK;
}

} // namespace mvr::listeners::test
