/*
 * Turns kj transport failures into the HRESULTs and error records callers see, rewording TLS
 * refusals for a client that has no certificate, and keeps the thread-local origin of callbacks.
 * AwaitAnswer is the calling thread's half of a CallWait it shares with the loop: it sleeps on the
 * waker in one-second steps and counts silence only while the loop's `touched` counter stands
 * still. CallClock is the loop's timer for a call, started only once a client has taken a
 * callback's message. Admission and LookUpCaller refuse an incoming call before it runs, and log
 * why.
 */
#include "platform/rpc/call.h"

#include "platform/rpc/diagnostics.h"
#include "platform/rpc/running_clock.h"
#include "platform/text/convert.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mvr::rpc::detail {
namespace {

// Per thread; ScopedOrigin saves and restores it, so nested scopes unwind in order.
thread_local const void* t_origin = nullptr;

constexpr std::string_view kRemote = "remote exception: ";
// How the TLS layer tells a session the other end ended.
constexpr std::string_view kTlsEndings[] = {
    "ssl connection ended",
    "without gracefully ending TLS session",
    "SSL unable to continue I/O",
};

// "error:0A000418:SSL routines::tlsv1 alert unknown ca" -> "tlsv1 alert unknown ca".
std::string_view AlertOf(std::string_view description, std::size_t at) {
    // Searches back from the " alert " match for the nearest colon and cuts at the first ';', ','
    // or newline after it; with no colon the text starts at 0.
    const auto begin = description.rfind(':', at);
    auto alert = description.substr(begin == std::string_view::npos ? 0 : begin + 1);
    return alert.substr(0, alert.find_first_of(";,\n"));
}

} // namespace

HRESULT HresultOf(const kj::Exception& e) {
    switch (e.getType()) {
    case kj::Exception::Type::DISCONNECTED:
        return RPC_E_DISCONNECTED;
    case kj::Exception::Type::OVERLOADED:
        return RPC_E_CALL_REJECTED;
    case kj::Exception::Type::UNIMPLEMENTED:
        return E_NOTIMPL;
    default:
        return RPC_E_SERVERFAULT;
    }
}

ErrorRecord ErrorOf(const kj::Exception& e) {
    const std::string_view description = e.getDescription().cStr();
    // Checks run in this order and the first match wins: the server's own text after the marker,
    // then a TLS alert, then a TLS session ending.
    if (const auto at = description.find(kRemote); at != std::string_view::npos)
        return LayerError(description.substr(at + kRemote.size()));
    if (const auto at = description.find(" alert "); at != std::string_view::npos)
        return LayerError(std::string(kCertificateRefused) + " (" +
                          std::string(AlertOf(description, at)) + ")");
    for (const auto ending : kTlsEndings)
        if (description.find(ending) != std::string_view::npos)
            return LayerError(std::string(kTlsEnded) + " (" + std::string(description) + ")");
    // A plain loss of the connection carries no error information: the record stays not present.
    return ErrorRecord();
}

ErrorRecord WithoutCertificate(const ErrorRecord& error) {
    const std::string text = text::ToUtf8(error.description.View());
    // Only texts starting with one of the two constants are rewritten, and the parenthesised cause
    // is kept, e.g. "the server ended the TLS session (ssl connection ended)" becomes
    // kNoCertificate + " (ssl connection ended)".
    if (!text.starts_with(kCertificateRefused) && !text.starts_with(kTlsEnded))
        return error;
    const auto cause = text.find('(');
    return LayerError(std::string(kNoCertificate) +
                      (cause == std::string::npos ? "" : " " + text.substr(cause)));
}

ErrorRecord LayerError(std::string_view text) {
    ErrorRecord record;
    record.present = true;
    record.source = Bstr(u"MVR_Rpc");
    record.description = Bstr(std::u16string_view(text::FromUtf8(text)));
    record.iid = GUID_NULL;
    return record;
}

bool AwaitAnswer(CallWait& wait, std::chrono::milliseconds silence) {
    // A step of this thread's wait counts at most this much, however long it took: the
    // process stopped meanwhile, and the loop with it.
    constexpr auto kStepWait = std::chrono::seconds(1);
    // kPauseGrace is a kj duration, so dividing it by kj::MILLISECONDS yields a millisecond count;
    // the cap on one step is 1 s plus that grace.
    constexpr auto kMostCounted =
        kStepWait + std::chrono::milliseconds(kPauseGrace / kj::MILLISECONDS);
    std::unique_lock lock(wait.mutex);
    std::uint64_t seen = wait.touched;
    std::chrono::steady_clock::duration silent{};
    while (!wait.done && !wait.late) {
        lock.unlock();
        const auto from = std::chrono::steady_clock::now();
        wait.waker.WaitUntil(from + kStepWait);
        const auto slept = std::chrono::steady_clock::now() - from;
        lock.lock();
        // Checked again after relocking, because the loop may have answered while this thread
        // slept unlocked.
        if (wait.done || wait.late)
            break;
        if (wait.touched != seen) {
            seen = wait.touched;
            silent = {};
            continue;
        }
        // If the process was suspended for 30 s, `slept` is 30 s, but only kMostCounted is added,
        // so a pause alone does not use up `silence`.
        silent += std::min<std::chrono::steady_clock::duration>(slept, kMostCounted);
        if (silent >= silence) {
            // Marked abandoned only when the loop never took the call up; its posted job then sees
            // the flag and returns without starting the call.
            wait.abandoned = !wait.started;
            return false;
        }
    }
    return true;
}

kj::Promise<void> CallClock(std::chrono::milliseconds timeout, kj::Maybe<kj::Promise<bool>> taken,
                            std::function<void()> look) {
    const kj::Duration span = timeout.count() * kj::MILLISECONDS;
    KJ_IF_MAYBE (message, taken) {
        // Looked at while the client has not taken it yet: the caller waits on.
        auto looking =
            AfterRunning(std::numeric_limits<std::int64_t>::max() * kj::NANOSECONDS, look).then([] {
                return true;
            });
        return message->catch_([](kj::Exception&&) { return true; })
            .exclusiveJoin(kj::mv(looking))
            .then([span, look](bool took) -> kj::Promise<void> {
                // False means the client was found to take nothing, so the clock is over at once.
                if (!took)
                    return kj::READY_NOW;
                return AfterRunning(span, look);
            });
    }
    // With no message to wait on, the timer starts now.
    return AfterRunning(span, kj::mv(look));
}

const void* CurrentOrigin() {
    return t_origin;
}

ScopedOrigin::ScopedOrigin(const void* origin) : previous_(t_origin) {
    t_origin = origin;
}

ScopedOrigin::~ScopedOrigin() {
    t_origin = previous_;
}

HRESULT Admission(const CallSite& site, ErrorRecord& error) {
    // A site with no caller account has no memory bound to check.
    if (!site.account)
        return S_OK;
    const auto refusal = site.account->Refusal();
    if (!refusal)
        return S_OK;
    LogRpcEvent(RpcEvent::memory_refused, "call of " + site.account->Key() + " " + *refusal,
                site.account->Key());
    error = LayerError("call " + *refusal);
    return E_OUTOFMEMORY;
}

HRESULT LookUpCaller(const PeerInfo& peer, ErrorRecord& error) {
    const int rc = peer.Resolve();
    // Resolve returns 0 or an errno value, which strerror turns into the logged cause.
    if (rc == 0)
        return S_OK;
    const std::string cause = std::strerror(rc);
    LogRpcEvent(RpcEvent::lookup_failed,
                "could not look up " + peer.Who() + " in the user database: " + cause +
                    "; its call was refused, to be tried again",
                peer.Who());
    error =
        LayerError("the server could not look up the caller's account (" + cause + "); try again");
    return RPC_E_SERVERCALL_RETRYLATER;
}

} // namespace mvr::rpc::detail
