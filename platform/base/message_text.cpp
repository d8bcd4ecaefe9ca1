// The system message table: the texts Windows gives for the error numbers and
// HRESULTs this system reports. Each text ends in CR LF
// because callers cut the line end themselves.
#include "platform/base/hresult.h"

#include <array>
#include <string_view>

namespace {

// Each entry in a lookup table pairs a numeric code with its message text. Both tables hold
// entries of this type, so Find can scan either one. The text is a view over a string literal, so
// it stays valid for the whole run. It is stored without the CR LF that LineOf adds.
struct MessageText {
    // In kWin32Texts this is a bare Win32 error number, never above 0xFFFF there. In kHresultTexts
    // it is the full 32-bit HRESULT pattern, such as 0x80004005, so the severity bit is part of
    // the key.
    std::uint32_t code;
    // The text has no line end. A text carrying an insert such as %1 is returned as it stands,
    // since nothing here substitutes it.
    std::string_view text;
};

// Win32 error numbers (also reached through HRESULT_FROM_WIN32 values).
constexpr std::array kWin32Texts{
    MessageText{0, "The operation completed successfully."},
    MessageText{1, "Incorrect function."},
    MessageText{2, "The system cannot find the file specified."},
    MessageText{3, "The system cannot find the path specified."},
    MessageText{4, "The system cannot open the file."},
    MessageText{5, "Access is denied."},
    MessageText{6, "The handle is invalid."},
    MessageText{8, "Not enough memory resources are available to process this command."},
    MessageText{11, "An attempt was made to load a program with an incorrect format."},
    MessageText{13, "The data is invalid."},
    MessageText{14, "Not enough memory resources are available to complete this operation."},
    MessageText{17, "The system cannot move the file to a different disk drive."},
    MessageText{19, "The media is write protected."},
    MessageText{25, "The drive cannot locate a specific area or track on the disk."},
    MessageText{29, "The system cannot write to the specified device."},
    MessageText{30, "The system cannot read from the specified device."},
    MessageText{31, "A device attached to the system is not functioning."},
    MessageText{33, "The process cannot access the file because another process has locked a "
                    "portion of the file."},
    MessageText{38, "Reached the end of the file."},
    MessageText{50, "The request is not supported."},
    MessageText{80, "The file exists."},
    MessageText{87, "The parameter is incorrect."},
    MessageText{109, "The pipe has been ended."},
    MessageText{112, "There is not enough space on the disk."},
    MessageText{122, "The data area passed to a system call is too small."},
    MessageText{123, "The filename, directory name, or volume label syntax is incorrect."},
    MessageText{145, "The directory is not empty."},
    MessageText{161, "The specified path is invalid."},
    MessageText{170, "The requested resource is in use."},
    MessageText{183, "Cannot create a file when that file already exists."},
    MessageText{206, "The filename or extension is too long."},
    MessageText{234, "More data is available."},
    MessageText{258, "The wait operation timed out."},
    MessageText{259, "No more data is available."},
    MessageText{298, "Too many posts were made to a semaphore."},
    MessageText{487, "Attempt to access invalid address."},
    MessageText{995, "The I/O operation has been aborted because of either a thread exit or an "
                     "application request."},
    MessageText{997, "Overlapped I/O operation is in progress."},
    MessageText{1010, "The configuration registry key is invalid."},
    MessageText{1011, "The configuration registry key could not be opened."},
    MessageText{1012, "The configuration registry key could not be read."},
    MessageText{1013, "The configuration registry key could not be written."},
    MessageText{1015, "The registry is corrupted. The structure of one of the files containing "
                      "registry data is corrupted, or the system's memory image of the file is "
                      "corrupted, or the file could not be recovered because the alternate "
                      "copy or log was absent or corrupted."},
    MessageText{1018, "Illegal operation attempted on a registry key that has been marked for "
                      "deletion."},
    MessageText{1056, "An instance of the service is already running."},
    MessageText{1060, "The specified service does not exist as an installed service."},
    MessageText{1168, "Element not found."},
    MessageText{1169, "There was no match for the specified key in the index."},
    MessageText{1332, "No mapping between account names and security IDs was done."},
    MessageText{1337, "The security ID structure is invalid."},
    MessageText{1460, "This operation returned because the timeout period expired."},
    MessageText{1610, "The configuration data for this product is corrupt.  Contact your "
                      "support personnel."},
    MessageText{1921, "The name of the file cannot be resolved by the system."},
    MessageText{5023, "The group or resource is not in the correct state to perform the "
                      "requested operation."},
    MessageText{10004, "A blocking operation was interrupted by a call to "
                       "WSACancelBlockingCall."},
    MessageText{10009, "The file handle supplied is not valid."},
    MessageText{10013, "An attempt was made to access a socket in a way forbidden by its access "
                       "permissions."},
    MessageText{10014, "The system detected an invalid pointer address in attempting to use a "
                       "pointer argument in a call."},
    MessageText{10022, "An invalid argument was supplied."},
    MessageText{10024, "Too many open sockets."},
    MessageText{10035, "A non-blocking socket operation could not be completed immediately."},
    MessageText{10036, "A blocking operation is currently executing."},
    MessageText{10037, "An operation was attempted on a non-blocking socket that already had an "
                       "operation in progress."},
    MessageText{10038, "An operation was attempted on something that is not a socket."},
    MessageText{10039, "A required address was omitted from an operation on a socket."},
    MessageText{10040, "A message sent on a datagram socket was larger than the internal "
                       "message buffer or some other network limit, or the buffer used to "
                       "receive a datagram into was smaller than the datagram itself."},
    MessageText{10041, "A protocol was specified in the socket function call that does not "
                       "support the semantics of the socket type requested."},
    MessageText{10042, "An unknown, invalid, or unsupported option or level was specified in a "
                       "getsockopt or setsockopt call."},
    MessageText{10043, "The requested protocol has not been configured into the system, or no "
                       "implementation for it exists."},
    MessageText{10045, "The attempted operation is not supported for the type of object "
                       "referenced."},
    MessageText{10047, "An address incompatible with the requested protocol was used."},
    MessageText{10048, "Only one usage of each socket address (protocol/network address/port) "
                       "is normally permitted."},
    MessageText{10049, "The requested address is not valid in its context."},
    MessageText{10050, "A socket operation encountered a dead network."},
    MessageText{10051, "A socket operation was attempted to an unreachable network."},
    MessageText{10052, "The connection has been broken due to keep-alive activity detecting a "
                       "failure while the operation was in progress."},
    MessageText{10053, "An established connection was aborted by the software in your host "
                       "machine."},
    MessageText{10054, "An existing connection was forcibly closed by the remote host."},
    MessageText{10055, "An operation on a socket could not be performed because the system "
                       "lacked sufficient buffer space or because a queue was full."},
    MessageText{10056, "A connect request was made on an already connected socket."},
    MessageText{10057, "A request to send or receive data was disallowed because the socket is "
                       "not connected and (when sending on a datagram socket using a sendto "
                       "call) no address was supplied."},
    MessageText{10058, "A request to send or receive data was disallowed because the socket had "
                       "already been shut down in that direction with a previous shutdown "
                       "call."},
    MessageText{10060, "A connection attempt failed because the connected party did not "
                       "properly respond after a period of time, or established connection "
                       "failed because connected host has failed to respond."},
    MessageText{10061, "No connection could be made because the target machine actively "
                       "refused it."},
    MessageText{10064, "A socket operation failed because the destination host was down."},
    MessageText{10065, "A socket operation was attempted to an unreachable host."},
    MessageText{10093, "Either the application has not called WSAStartup, or WSAStartup "
                       "failed."},
    MessageText{11001, "No such host is known."},
};

// HRESULTs of the other facilities (COM, dispatch, storage, RPC, type library, crypto).
constexpr std::array kHresultTexts{
    MessageText{0x8000FFFF, "Catastrophic failure"},
    MessageText{0x8000000A, "The data necessary to complete this operation is not yet "
                            "available."},
    MessageText{0x80004001, "Not implemented"},
    MessageText{0x80004002, "No such interface supported"},
    MessageText{0x80004003, "Invalid pointer"},
    MessageText{0x80004004, "Operation aborted"},
    MessageText{0x80004005, "Unspecified error"},
    MessageText{0x80010001, "Call was rejected by callee."},
    MessageText{0x80010105, "The server threw an exception."},
    MessageText{0x80010108, "The object invoked has disconnected from its clients."},
    MessageText{0x8001000F, "Received data is invalid."},
    MessageText{0x8001011F, "This operation returned because the timeout period expired."},
    MessageText{0x80020001, "Unknown interface."},
    MessageText{0x80020003, "Member not found."},
    MessageText{0x80020004, "Parameter not found."},
    MessageText{0x80020005, "Type mismatch."},
    MessageText{0x80020006, "Unknown name."},
    MessageText{0x80020007, "No named arguments."},
    MessageText{0x80020008, "Bad variable type."},
    MessageText{0x80020009, "Exception occurred."},
    MessageText{0x8002000A, "Out of present range."},
    MessageText{0x8002000B, "Invalid index."},
    MessageText{0x8002000D, "Memory is locked."},
    MessageText{0x8002000E, "Invalid number of parameters."},
    MessageText{0x8002000F, "Parameter not optional."},
    MessageText{0x80028017, "Field name not defined in the record."},
    MessageText{0x80028CA0, "Type mismatch."},
    MessageText{0x80028CA1, "Invalid number of arguments."},
    MessageText{0x80030001, "Unable to perform requested operation."},
    MessageText{0x80030002, "%1 could not be found."},
    MessageText{0x80030005, "Access Denied."},
    MessageText{0x80030008, "There is insufficient memory available to complete operation."},
    MessageText{0x80030009, "Invalid pointer error."},
    MessageText{0x8003001D, "A disk error occurred during a write operation."},
    MessageText{0x8003001E, "A disk error occurred during a read operation."},
    MessageText{0x80040110, "Class does not support aggregation (or class object is remote)"},
    MessageText{0x80040111, "ClassFactory cannot supply requested class"},
    MessageText{0x80040150, "Could not read key from registry"},
    MessageText{0x80040151, "Could not write key to registry"},
    MessageText{0x80040154, "Class not registered"},
    MessageText{0x800401F0, "CoInitialize has not been called."},
    MessageText{0x800401F3, "Invalid class string"},
    MessageText{0x800401F8, "DLL for class not found"},
    MessageText{0x800401F9, "Error in the DLL"},
    MessageText{0x800401FD, "Object is not connected to server"},
    MessageText{0x80080005, "Server execution failed"},
    MessageText{0x80090005, "Bad Data."},
};

// This is the facility number HRESULT_FROM_WIN32 writes into bits 16 to 28 (its 7u << 16).
// FormatMessageText compares HRESULT_FACILITY against it to recognise a wrapped Win32 error such
// as 0x80070005.
constexpr std::uint32_t kWin32Facility = 7;

// The texts are ASCII: each byte widens to one code unit.
std::u16string LineOf(std::string_view text) {
    // The iterator-range constructor converts each char to one char16_t, which suits the ASCII
    // texts of both tables; the result has exactly text.size() code units before the line end.
    std::u16string line(text.begin(), text.end());
    // Appends CR LF so each returned text ends the way the header states. For example, "Access is
    // denied." (17 characters) comes back as 19 code units.
    return line + u"\r\n";
}

// Searches either table linearly. N comes from the array's deduced size, so one definition serves
// both kWin32Texts and kHresultTexts. Entries are checked in order, so if a code appeared twice
// the first entry would win.
template <std::size_t N>
const MessageText* Find(const std::array<MessageText, N>& table, std::uint32_t code) {
    // Binding by reference makes the returned address that of the table entry itself, not of a
    // loop copy. The pointer therefore stays valid after the call, because the tables are static.
    for (const auto& entry : table) {
        if (entry.code == code)
            return &entry;
    }
    // A missing code is not an error here; FormatMessageText turns this null into an empty string.
    return nullptr;
}

} // namespace

// Chooses the table by the shape of the code, then widens the found text. A value up to 0xFFFF is
// a bare Win32 number; this includes S_OK, which is 0 and reads as ERROR_SUCCESS. A failing
// HRESULT of facility 7 is unwrapped to its low 16 bits and looked up as a Win32 number. Anything
// else is looked up as a whole HRESULT. For example, 0x80070002 has facility 7 and code 2, so it
// gets the same file-not-found text as plain 2.
std::u16string FormatMessageText(HRESULT hr) {
    // Reading the value as unsigned lets negative HRESULTs match the hex keys of kHresultTexts. It
    // also means the 0xFFFF test below never catches a failing HRESULT: 0x80004005 is negative as
    // an HRESULT but far above 0xFFFF as uint32.
    const auto code = static_cast<std::uint32_t>(hr);
    // This stays null unless the chosen table holds the code.
    const MessageText* found = nullptr;
    // Bare Win32 numbers, such as 10054 from Win32ErrorFromErrno(ECONNRESET), are looked up
    // directly. A success value of facility 7, such as 0x00070002, skips the next branch because
    // FAILED is false. It is then looked up in kHresultTexts, which has no such key, so it gets an
    // empty string.
    if (code <= 0xFFFF)
        found = Find(kWin32Texts, code);
    else if (FAILED(hr) && static_cast<std::uint32_t>(HRESULT_FACILITY(hr)) == kWin32Facility)
        found = Find(kWin32Texts, static_cast<std::uint32_t>(HRESULT_CODE(hr)));
    else
        found = Find(kHresultTexts, code);
    // If no entry is found, the result is an empty string rather than an error. For example,
    // 0x80070001 finds the text for code 1, while 0x80040000 matches no key in either table and
    // returns empty.
    return found ? LineOf(found->text) : std::u16string();
}
