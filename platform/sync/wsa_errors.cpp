/*
 * Translates POSIX errno values and getaddrinfo error codes into Winsock error numbers by a linear
 * search through two fixed tables of pairs. Zero maps to zero in both directions. An errno not
 * listed becomes WSASYSCALLFAILURE, and a resolver code not listed becomes WSANO_RECOVERY.
 * EAI_SYSTEM defers to errno, so errno must still hold the resolver's error when it is translated.
 */
#include "platform/sync/wsa_errors.h"

#include <array>
#include <cerrno>
#include <netdb.h>

namespace mvr::sync {
namespace {

struct Mapping {
    int from;
    int to;
};

// Several errno values fold onto one Winsock code: EPERM with EACCES, ENFILE with EMFILE, EPIPE
// with ECONNRESET, ENOMEM with ENOBUFS. Lookup stops at the first match, so an errno listed twice
// keeps its earlier mapping.
constexpr std::array kErrnoToWsa{
    Mapping{EINTR, WSAEINTR},
    Mapping{EBADF, WSAENOTSOCK}, // a closed or never opened socket
    Mapping{EACCES, WSAEACCES},
    Mapping{EPERM, WSAEACCES},
    Mapping{EFAULT, WSAEFAULT},
    Mapping{EINVAL, WSAEINVAL},
    Mapping{EMFILE, WSAEMFILE},
    Mapping{ENFILE, WSAEMFILE},
    Mapping{EAGAIN, WSAEWOULDBLOCK},
    Mapping{EINPROGRESS, WSAEINPROGRESS},
    Mapping{EALREADY, WSAEALREADY},
    Mapping{ENOTSOCK, WSAENOTSOCK},
    Mapping{EDESTADDRREQ, WSAEDESTADDRREQ},
    Mapping{EMSGSIZE, WSAEMSGSIZE},
    Mapping{EPROTOTYPE, WSAEPROTOTYPE},
    Mapping{ENOPROTOOPT, WSAENOPROTOOPT},
    Mapping{EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    Mapping{ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    Mapping{EOPNOTSUPP, WSAEOPNOTSUPP},
    Mapping{EPFNOSUPPORT, WSAEPFNOSUPPORT},
    Mapping{EAFNOSUPPORT, WSAEAFNOSUPPORT},
    Mapping{EADDRINUSE, WSAEADDRINUSE},
    Mapping{EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    Mapping{ENETDOWN, WSAENETDOWN},
    Mapping{ENETUNREACH, WSAENETUNREACH},
    Mapping{ENETRESET, WSAENETRESET},
    Mapping{ECONNABORTED, WSAECONNABORTED},
    Mapping{ECONNRESET, WSAECONNRESET},
    Mapping{EPIPE, WSAECONNRESET},
    Mapping{ENOBUFS, WSAENOBUFS},
    Mapping{ENOMEM, WSAENOBUFS},
    Mapping{EISCONN, WSAEISCONN},
    Mapping{ENOTCONN, WSAENOTCONN},
    Mapping{ESHUTDOWN, WSAESHUTDOWN},
    Mapping{ETOOMANYREFS, WSAETOOMANYREFS},
    Mapping{ETIMEDOUT, WSAETIMEDOUT},
    Mapping{ECONNREFUSED, WSAECONNREFUSED},
    Mapping{ELOOP, WSAELOOP},
    Mapping{ENAMETOOLONG, WSAENAMETOOLONG},
    Mapping{EHOSTDOWN, WSAEHOSTDOWN},
    Mapping{EHOSTUNREACH, WSAEHOSTUNREACH},
};
static_assert(EAGAIN == EWOULDBLOCK, "one entry serves both");

constexpr std::array kGaiToWsa{
    Mapping{EAI_NONAME, WSAHOST_NOT_FOUND}, Mapping{EAI_AGAIN, WSATRY_AGAIN},
    Mapping{EAI_FAIL, WSANO_RECOVERY},      Mapping{EAI_NODATA, WSANO_DATA},
    Mapping{EAI_FAMILY, WSAEAFNOSUPPORT},   Mapping{EAI_MEMORY, WSAENOBUFS},
    Mapping{EAI_SERVICE, WSAEINVAL},        Mapping{EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
};

// Returns the target of the first entry whose source matches; for example ENOMEM in kErrnoToWsa
// gives WSAENOBUFS, and an unlisted value gives `otherwise`.
template <std::size_t N> int Find(const std::array<Mapping, N>& table, int from, int otherwise) {
    for (const auto& m : table) {
        if (m.from == from)
            return m.to;
    }
    return otherwise;
}

} // namespace

int WsaErrorFromErrno(int err) {
    return err == 0 ? 0 : Find(kErrnoToWsa, err, WSASYSCALLFAILURE);
}

int WsaErrorFromGai(int gai_error) {
    if (gai_error == 0)
        return 0;
    // EAI_SYSTEM says the real cause is in errno, which is read as it stands at this call.
    if (gai_error == EAI_SYSTEM)
        return WsaErrorFromErrno(errno);
    return Find(kGaiToWsa, gai_error, WSANO_RECOVERY);
}

} // namespace mvr::sync
