// Per-thread last error and the errno mappings.
#include "Platform/LastError.h"

#include <cerrno>

namespace plat {
namespace {
// Each thread has its own copy starting at 0, so SetLastError on one thread is never seen by
// another.
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD code)
{
    t_lastError = code;
}

DWORD ErrnoToError(int err)
{
    // Several errno values share one result (EACCES, EPERM and EISDIR all mean access denied), so
    // the mapping cannot be reversed; any errno not listed becomes the general-failure code.
    switch (err) {
    case 0: return ERROR_SUCCESS_CODE;
    case ENOENT: return ERROR_FILE_NOT_FOUND_CODE;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND_CODE;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED_CODE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY_CODE;
    case EINVAL: return ERROR_INVALID_PARAMETER_CODE;
    case EEXIST: return ERROR_ALREADY_EXISTS_CODE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES_CODE;
    case EBADF: return ERROR_INVALID_HANDLE_CODE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE_CODE;
    case EROFS: return ERROR_WRITE_PROTECT_CODE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL_CODE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY_CODE;
    case EBUSY: return ERROR_BUSY_CODE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE_CODE;
    case EIO: return ERROR_IO_DEVICE_CODE;
    case ETIMEDOUT: return ERROR_TIMEOUT_CODE;
    default: return ERROR_GEN_FAILURE_CODE;
    }
}

DWORD SocketErrnoToError(int err)
{
    // Maps errno values from socket calls to the numeric socket error codes named beside each
    // case; 0 stays 0 for success.
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;           // WSAEINTR
    case EBADF: return 10009;           // WSAEBADF
    case EACCES:
    case EPERM: return 10013;           // WSAEACCES
    case EFAULT: return 10014;          // WSAEFAULT
    case EINVAL: return 10022;          // WSAEINVAL
    case EMFILE:
    case ENFILE: return 10024;          // WSAEMFILE
    case EAGAIN: return 10035;          // WSAEWOULDBLOCK (EWOULDBLOCK == EAGAIN here)
    case EINPROGRESS: return 10036;     // WSAEINPROGRESS
    case EALREADY: return 10037;        // WSAEALREADY
    case ENOTSOCK: return 10038;        // WSAENOTSOCK
    case EDESTADDRREQ: return 10039;    // WSAEDESTADDRREQ
    case EMSGSIZE: return 10040;        // WSAEMSGSIZE
    case EPROTOTYPE: return 10041;      // WSAEPROTOTYPE
    case ENOPROTOOPT: return 10042;     // WSAENOPROTOOPT
    case EPROTONOSUPPORT: return 10043; // WSAEPROTONOSUPPORT
    case EOPNOTSUPP: return 10045;      // WSAEOPNOTSUPP
    case EAFNOSUPPORT: return 10047;    // WSAEAFNOSUPPORT
    case EADDRINUSE: return 10048;      // WSAEADDRINUSE
    case EADDRNOTAVAIL: return 10049;   // WSAEADDRNOTAVAIL
    case ENETDOWN: return 10050;        // WSAENETDOWN
    case ENETUNREACH: return 10051;     // WSAENETUNREACH
    case ENETRESET: return 10052;       // WSAENETRESET
    case ECONNABORTED: return 10053;    // WSAECONNABORTED
    // A write to a connection the peer has closed (EPIPE) is reported the same as a reset
    // connection.
    case ECONNRESET:
    case EPIPE: return 10054;           // WSAECONNRESET
    // Running out of memory is folded into the no-buffer-space code.
    case ENOBUFS:
    case ENOMEM: return 10055;          // WSAENOBUFS
    case EISCONN: return 10056;         // WSAEISCONN
    case ENOTCONN: return 10057;        // WSAENOTCONN
    case ESHUTDOWN: return 10058;       // WSAESHUTDOWN
    case ETIMEDOUT: return 10060;       // WSAETIMEDOUT
    case ECONNREFUSED: return 10061;    // WSAECONNREFUSED
    case EHOSTDOWN: return 10064;       // WSAEHOSTDOWN
    case EHOSTUNREACH: return 10065;    // WSAEHOSTUNREACH
    // An errno not listed here is reported as network down, so it cannot be told apart from a real
    // ENETDOWN.
    default: return 10050;              // WSAENETDOWN
    }
}

}  // namespace plat
