// The one table from errno to Win32 error numbers, so that failures of POSIX calls reach
// callers with the numbers (and message texts) every component and client checks for.
#include "platform/base/hresult.h"

#include <array>
#include <cerrno>

namespace {

struct ErrnoMapping {
    int err;
    DWORD win32;
};

// Socket errors map to the WinSock numbers (10000 + n) that the transports report.
constexpr std::array kErrnoTable{
    ErrnoMapping{0, ERROR_SUCCESS},
    ErrnoMapping{EPERM, ERROR_ACCESS_DENIED},
    ErrnoMapping{ENOENT, ERROR_FILE_NOT_FOUND},
    ErrnoMapping{ESRCH, ERROR_FILE_NOT_FOUND},
    ErrnoMapping{EINTR, 10004}, // WSAEINTR
    ErrnoMapping{EIO, ERROR_WRITE_FAULT},
    ErrnoMapping{ENXIO, ERROR_FILE_NOT_FOUND},
    ErrnoMapping{E2BIG, ERROR_INVALID_PARAMETER},
    ErrnoMapping{ENOEXEC, 11}, // ERROR_BAD_FORMAT
    ErrnoMapping{EBADF, ERROR_INVALID_HANDLE},
    ErrnoMapping{EAGAIN, 10035}, // WSAEWOULDBLOCK
    ErrnoMapping{ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    ErrnoMapping{EACCES, ERROR_ACCESS_DENIED},
    ErrnoMapping{EFAULT, ERROR_INVALID_ADDRESS},
    ErrnoMapping{EBUSY, ERROR_BUSY},
    ErrnoMapping{EEXIST, ERROR_ALREADY_EXISTS},
    ErrnoMapping{EXDEV, 17}, // ERROR_NOT_SAME_DEVICE
    ErrnoMapping{ENODEV, ERROR_FILE_NOT_FOUND},
    ErrnoMapping{ENOTDIR, ERROR_PATH_NOT_FOUND},
    ErrnoMapping{EISDIR, ERROR_ACCESS_DENIED},
    ErrnoMapping{EINVAL, ERROR_INVALID_PARAMETER},
    ErrnoMapping{ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    ErrnoMapping{EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    ErrnoMapping{EFBIG, ERROR_DISK_FULL},
    ErrnoMapping{ENOSPC, ERROR_DISK_FULL},
    ErrnoMapping{ESPIPE, 25}, // ERROR_SEEK
    ErrnoMapping{EDQUOT, ERROR_DISK_FULL},
    ErrnoMapping{EROFS, ERROR_WRITE_PROTECT},
    ErrnoMapping{EPIPE, ERROR_BROKEN_PIPE},
    ErrnoMapping{ERANGE, ERROR_INVALID_PARAMETER},
    ErrnoMapping{EDEADLK, 33},       // ERROR_LOCK_VIOLATION
    ErrnoMapping{ENAMETOOLONG, 206}, // ERROR_FILENAME_EXCED_RANGE
    ErrnoMapping{ENOSYS, ERROR_NOT_SUPPORTED},
    ErrnoMapping{ENOTEMPTY, 145},                     // ERROR_DIR_NOT_EMPTY
    ErrnoMapping{ELOOP, ERROR_CANT_RESOLVE_FILENAME}, // too many symbolic links
    ErrnoMapping{ETIME, ERROR_TIMEOUT},
    ErrnoMapping{ENOTSOCK, 10038},        // WSAENOTSOCK
    ErrnoMapping{EDESTADDRREQ, 10039},    // WSAEDESTADDRREQ
    ErrnoMapping{EMSGSIZE, 10040},        // WSAEMSGSIZE
    ErrnoMapping{EPROTOTYPE, 10041},      // WSAEPROTOTYPE
    ErrnoMapping{ENOPROTOOPT, 10042},     // WSAENOPROTOOPT
    ErrnoMapping{EPROTONOSUPPORT, 10043}, // WSAEPROTONOSUPPORT
    ErrnoMapping{EOPNOTSUPP, 10045},      // WSAEOPNOTSUPP
    ErrnoMapping{EAFNOSUPPORT, 10047},    // WSAEAFNOSUPPORT
    ErrnoMapping{EADDRINUSE, 10048},      // WSAEADDRINUSE
    ErrnoMapping{EADDRNOTAVAIL, 10049},   // WSAEADDRNOTAVAIL
    ErrnoMapping{ENETDOWN, 10050},        // WSAENETDOWN
    ErrnoMapping{ENETUNREACH, 10051},     // WSAENETUNREACH
    ErrnoMapping{ENETRESET, 10052},       // WSAENETRESET
    ErrnoMapping{ECONNABORTED, 10053},    // WSAECONNABORTED
    ErrnoMapping{ECONNRESET, 10054},      // WSAECONNRESET
    ErrnoMapping{ENOBUFS, 10055},         // WSAENOBUFS
    ErrnoMapping{EISCONN, 10056},         // WSAEISCONN
    ErrnoMapping{ENOTCONN, 10057},        // WSAENOTCONN
    ErrnoMapping{ESHUTDOWN, 10058},       // WSAESHUTDOWN
    ErrnoMapping{ETIMEDOUT, 10060},       // WSAETIMEDOUT
    ErrnoMapping{ECONNREFUSED, 10061},    // WSAECONNREFUSED
    ErrnoMapping{EHOSTDOWN, 10064},       // WSAEHOSTDOWN
    ErrnoMapping{EHOSTUNREACH, 10065},    // WSAEHOSTUNREACH
    ErrnoMapping{EALREADY, 10037},        // WSAEALREADY
    ErrnoMapping{EINPROGRESS, 10036},     // WSAEINPROGRESS
    ErrnoMapping{ECANCELED, ERROR_OPERATION_ABORTED},
};

} // namespace

DWORD Win32ErrorFromErrno(int err, DWORD unmapped) {
    for (const auto& m : kErrnoTable) {
        if (m.err == err)
            return m.win32;
    }
    return unmapped;
}

// An errno without a Windows counterpart still reads as a failure, never as success.
DWORD Win32ErrorFromErrno(int err) {
    return Win32ErrorFromErrno(err, ERROR_GEN_FAILURE);
}

DWORD Win32ErrorFromCreateErrno(int err, DWORD unmapped) {
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(err, unmapped);
}

HRESULT HresultFromErrno(int err) {
    return HRESULT_FROM_WIN32(Win32ErrorFromErrno(err));
}
