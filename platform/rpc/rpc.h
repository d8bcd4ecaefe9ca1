#pragma once
// Remote objects: the stand-in for DCOM between the gateway and its clients.
//
// A server process registers class objects by CLSID (suspended until Resume) and
// listens on the endpoints of its configuration (platform/rpc/config.h): a Unix
// socket, TLS with client certificates and, when configured, plain TCP. Each
// incoming call runs on a worker thread with the caller's identity as the current
// call context (platform/security/call_context.h).
//
// A client calls CoCreateInstanceEx with a server name and gets proxies for the
// interfaces it asks for; a call blocks its thread until the answer or the call
// time-out (RPC_E_TIMEOUT), and a call on a lost connection fails with
// RPC_E_DISCONNECTED. The callee's error information becomes the calling thread's.
// Callback objects a client hands over run on the client's worker threads; the
// server's proxies for them may be called from any thread.
//
// The layer carries only the interfaces registered with it
// (platform/rpc/remote_interface.h); server and client register the same ones.
#include "platform/com/activation.h"
#include "platform/com/unknown.h"
#include "platform/rpc/config.h"

#include <chrono>
#include <cstddef>
#include <memory>

struct COAUTHINFO; // authentication comes from the endpoint; never read

struct COSERVERINFO {
    DWORD dwReserved1 = 0;
    LPWSTR pwszName = nullptr; // null: this machine
    COAUTHINFO* pAuthInfo = nullptr;
    DWORD dwReserved2 = 0;
};

struct MULTI_QI {
    const IID* pIID = nullptr;
    IUnknown* pItf = nullptr;
    HRESULT hr = S_OK;
};

inline constexpr HRESULT CO_S_NOTALLINTERFACES = MakeHresult(0x00080012);

// Creates an object of `clsid` on the named server (CLSCTX_REMOTE_SERVER or
// CLSCTX_LOCAL_SERVER in `context`) and asks it for each interface of `results`.
// S_OK when every interface came, CO_S_NOTALLINTERFACES when some did, E_NOINTERFACE
// when none did; REGDB_E_CLASSNOTREG for a class the server does not serve,
// CO_E_SERVER_EXEC_FAILURE while its classes are suspended, RPC_S_SERVER_UNAVAILABLE
// (0x800706BA) when the server cannot be reached, E_ACCESSDENIED when it refuses us,
// E_INVALIDARG for more than 64 interfaces at once.
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results);

// Authentication is fixed by the endpoint when the connection is made and is never
// lowered afterwards; the settings asked for here are accepted and have no effect.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service,
                          OLECHAR* principal, DWORD authn_level, DWORD imp_level, void* auth_info,
                          DWORD capabilities);

namespace mvr::rpc {

// True when the current incoming call comes from the machine `name` (case ignored):
// this machine (its name, short name or "localhost") for the Unix socket, a DNS name
// the client's certificate was issued for over TLS; never over plain TCP. False
// outside an incoming call. (The call context's peer_machine holds this machine's
// name, the certificate's first DNS name, or the peer's address over plain TCP.)
bool CallComesFrom(std::u16string_view name);

// Room for the answer of the incoming call this thread runs, taken before the answer is
// made: a method that gathers a large answer takes room for each piece (`bytes`, what the
// piece adds to the answer on the wire: AnswerTextBytes for a text, its size for a number)
// before it makes it. S_OK while the answer stays within its caller's memory bounds
// (CallerMemory, ServerMemory, ConnectionMemory); E_OUTOFMEMORY once it would pass one,
// with the bound's reason as this thread's error information: the method stops gathering,
// and the call is answered with that refusal, whatever the method returns. Always S_OK
// outside an incoming call.
HRESULT TakeAnswerRoom(std::size_t bytes);
// What a text of `units` UTF-16 units adds to an answer on the wire.
std::size_t AnswerTextBytes(std::size_t units);

namespace detail {
struct LateCall;
// True while a KeepLateAnswers lives on this thread.
bool KeepsLateAnswers();
// Hands a call whose caller's time ran out to this thread's KeepLateAnswers.
void LeaveLate(std::shared_ptr<LateCall> call);
} // namespace detail

// The answer still to come of a call that ran out of time on a thread keeping late answers
// (KeepLateAnswers): the call was not let go, and the callee may answer it yet. A stopped
// callee answers once it runs again.
class LateAnswer {
public:
    explicit LateAnswer(std::shared_ptr<detail::LateCall> call);
    // A call not answered yet is let go: its answer is not wanted any more.
    ~LateAnswer();
    LateAnswer(const LateAnswer&) = delete;
    LateAnswer& operator=(const LateAnswer&) = delete;

    // Waits at most until `until` for the call to end. True once it has, with `hr` its result
    // (its status only: the answer's other values are not kept): the callee's, whose error
    // information becomes this thread's, or RPC_E_DISCONNECTED when the connection ended
    // without an answer.
    bool Await(std::chrono::steady_clock::time_point until, HRESULT& hr);

private:
    std::shared_ptr<detail::LateCall> call_;
};

// While one lives on a thread, a call that thread makes and that runs out of time is answered
// RPC_E_TIMEOUT as ever, but not let go: Take gives its answer to come. Its connection stays
// open meanwhile.
class KeepLateAnswers {
public:
    KeepLateAnswers();
    ~KeepLateAnswers();
    KeepLateAnswers(const KeepLateAnswers&) = delete;
    KeepLateAnswers& operator=(const KeepLateAnswers&) = delete;

    // The answer to come of the last call of this thread that ran out of time, since the last
    // Take; null when none did.
    std::unique_ptr<LateAnswer> Take();

private:
    friend void detail::LeaveLate(std::shared_ptr<detail::LateCall> call);
    KeepLateAnswers* outer_;
    std::unique_ptr<LateAnswer> late_;
};

// The server side of one process.
class Server {
public:
    explicit Server(ServerConfig config);
    ~Server(); // Stop(), then waits for the calls still running
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers a class object, suspended until Resume; CO_E_OBJISREG (0x800401FB)
    // when the class is registered already.
    HRESULT RegisterClassObject(const CLSID& clsid, ComPtr<IClassFactory> factory, DWORD* cookie);
    HRESULT RevokeClassObject(DWORD cookie);
    // Lets activations reach the registered classes (until Suspend).
    HRESULT Resume();
    HRESULT Suspend();

    // Opens the configured endpoints. A failure names what could not be opened.
    HRESULT Start();
    // What the last failed Start could not do.
    std::string StartError() const;
    // Closes the endpoints and every connection (their references go too): each once what
    // was sent on it has gone, waited for up to CallTimeout, its client's calls still
    // unanswered ending with RPC_E_DISCONNECTED and the stop's reason. Start opens them again.
    void Stop();

    // The bound ports (useful when 0 was configured); 0 when that endpoint is off.
    std::uint16_t TlsPort() const;
    std::uint16_t PlainPort() const;
    // Connections open now.
    std::size_t ConnectionCount() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

inline constexpr HRESULT CO_E_OBJISREG = MakeHresult(0x800401FB);

} // namespace mvr::rpc
