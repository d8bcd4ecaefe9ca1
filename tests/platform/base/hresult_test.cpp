/*
 * Checks the error-code helpers: HRESULT_FROM_WIN32 and its companion macros, the mapping from
 * errno values to Windows error codes, and FormatMessageText, which gives the system's message for
 * a code. Every errno case is checked two ways: Win32ErrorFromErrno must give the Windows code,
 * and HresultFromErrno must give HRESULT_FROM_WIN32 of that code. Callers may pass their own code
 * for an errno the table does not know. The create variant turns a missing name into a missing
 * path.
 */
#include "platform/base/hresult.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

TEST(Hresult, FromWin32KeepsZeroAndNegativeAndMapsPositive) {
    struct Case {
        DWORD error;
        HRESULT expected;
    };
    // A positive code keeps only its low 16 bits, under facility 7 with the failure bit set. For
    // example, 10038 is 0x2736 and so gives 0x80072736, and 0x12345 loses its high bits to become
    // 0x80072345.
    constexpr Case cases[] = {
        {0, S_OK},
        {2, MakeHresult(0x80070002)},
        {87, E_INVALIDARG},
        {10038, MakeHresult(0x80072736)},
        {0x80004005, E_FAIL}, // already an HRESULT: unchanged
        {0x12345, MakeHresult(0x80072345)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(HRESULT_FROM_WIN32(c.error), c.expected);
    }
    // These macros work in constant expressions, and HRESULT_CODE undoes the mapping above, giving
    // back 10038.
    static_assert(HRESULT_CODE(MakeHresult(0x80072736)) == 10038);
    static_assert(HRESULT_FACILITY(E_INVALIDARG) == 7);
    static_assert(FAILED(E_FAIL) && SUCCEEDED(S_FALSE));
}

TEST(Hresult, ErrnoMapsToWindowsErrors) {
    struct Case {
        int err;
        DWORD win32;
    };
    // Socket errors map to numbers in the 10000 range rather than to named constants. When no
    // default is passed, an errno outside the table falls back to the general failure code.
    constexpr Case cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
        {EROFS, ERROR_WRITE_PROTECT},
        {EDQUOT, ERROR_DISK_FULL},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EIO, ERROR_WRITE_FAULT},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOSPC, ERROR_DISK_FULL},
        {EPIPE, ERROR_BROKEN_PIPE},
        {ECONNRESET, 10054},
        {ECONNREFUSED, 10061},
        {EWOULDBLOCK, 10035},
        {ENOTSOCK, 10038},
        {ENOBUFS, 10055},
        {ETIMEDOUT, 10060},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {4095, 31}, // no counterpart: a general failure, never success
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(Win32ErrorFromErrno(c.err), c.win32);
        EXPECT_EQ(HresultFromErrno(c.err), HRESULT_FROM_WIN32(c.win32));
    }
}

TEST(Hresult, CallersChooseTheCodeForMissingDirectoriesAndUnknownErrnos) {
    // Creating a file: a missing name can only be a missing directory on the path.
    EXPECT_EQ(Win32ErrorFromCreateErrno(ENOENT, ERROR_CANTWRITE), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Win32ErrorFromCreateErrno(EACCES, ERROR_CANTWRITE), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Win32ErrorFromCreateErrno(4095, ERROR_CANTWRITE), ERROR_CANTWRITE);
    // Without a create context, ENOENT stays a missing file, while an unknown errno takes the
    // caller's code instead of the general failure.
    EXPECT_EQ(Win32ErrorFromErrno(4095, ERROR_CANTREAD), ERROR_CANTREAD);
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT, ERROR_CANTREAD), ERROR_FILE_NOT_FOUND);
}

TEST(Hresult, EveryErrnoCodeHasItsText) {
    // A code the table hands out must print as something, or the logs show an empty reason.
    for (int err = 1; err < 134; ++err) {
        // Every errno from 1 to 133 is tried, whether or not the table names it, so the fallback
        // code's text is checked too.
        const DWORD code = Win32ErrorFromErrno(err);
        SCOPED_TRACE(testing::Message() << "errno " << err << " -> " << code);
        EXPECT_FALSE(FormatMessageText(HRESULT_FROM_WIN32(code)).empty());
    }
}

TEST(Hresult, MessageTextsAsTheSystemPrintsThem) {
    struct Case {
        HRESULT code;
        const char16_t* text;
    };
    // A bare Win32 code such as 2 gets the same text as its HRESULT form. Every text ends in CR
    // LF, and a code without system text gives an empty string rather than a placeholder.
    const Case cases[] = {
        {2, u"The system cannot find the file specified.\r\n"},
        {MakeHresult(0x80070002), u"The system cannot find the file specified.\r\n"},
        {E_INVALIDARG, u"The parameter is incorrect.\r\n"},
        {E_FAIL, u"Unspecified error\r\n"},
        {E_POINTER, u"Invalid pointer\r\n"},
        {DISP_E_EXCEPTION, u"Exception occurred.\r\n"},
        {DISP_E_BADINDEX, u"Invalid index.\r\n"},
        {REGDB_E_CLASSNOTREG, u"Class not registered\r\n"},
        {STG_E_INSUFFICIENTMEMORY,
         u"There is insufficient memory available to complete operation.\r\n"},
        {MakeHresult(0x80072747), u"An operation on a socket could not be performed because the "
                                  u"system lacked sufficient buffer space or because a queue was "
                                  u"full.\r\n"},
        {MakeHresult(0x8007000B),
         u"An attempt was made to load a program with an incorrect format.\r\n"},
        {MakeHresult(0x80028CA1), u"Invalid number of arguments.\r\n"},
        {0, u"The operation completed successfully.\r\n"},
        {MakeHresult(0x80042504), u""}, // a code of the system's own family: no system text
        {CONNECT_E_NOCONNECTION, u""},
        {MakeHresult(0x8007FFFF), u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_EQ(FormatMessageText(c.code), c.text);
    }
}

} // namespace
