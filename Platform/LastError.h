// The per-thread "last error" value of the platform (GetLastError / SetLastError).
//
// Each thread has its own value, 0 at thread start. Platform functions that fail set
// it; functions that succeed leave it alone unless their contract says otherwise.
#pragma once

#include "Platform/PlatformTypes.h"

namespace plat {

DWORD GetLastError();
void SetLastError(DWORD code);

// Handset error numbers the system tests for.
constexpr DWORD ERROR_SUCCESS_CODE = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND_CODE = 3;
constexpr DWORD ERROR_ACCESS_DENIED_CODE = 5;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY_CODE = 8;
constexpr DWORD ERROR_INVALID_PARAMETER_CODE = 87;
constexpr DWORD ERROR_ALREADY_EXISTS_CODE = 183;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES_CODE = 4;
constexpr DWORD ERROR_INVALID_HANDLE_CODE = 6;
constexpr DWORD ERROR_NOT_SAME_DEVICE_CODE = 17;
constexpr DWORD ERROR_WRITE_PROTECT_CODE = 19;
constexpr DWORD ERROR_GEN_FAILURE_CODE = 31;
constexpr DWORD ERROR_FILE_EXISTS_CODE = 80;
constexpr DWORD ERROR_DISK_FULL_CODE = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER_CODE = 122;
constexpr DWORD ERROR_DIR_NOT_EMPTY_CODE = 145;
constexpr DWORD ERROR_BUSY_CODE = 170;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE_CODE = 206;
constexpr DWORD ERROR_IO_DEVICE_CODE = 1117;
constexpr DWORD ERROR_TIMEOUT_CODE = 1460;

// Maps an errno value of a file or system call to the nearest handset error number:
// 0 -> 0, ENOENT -> 2, ENOTDIR -> 3, EACCES/EPERM/EISDIR -> 5, ENOMEM -> 8,
// EINVAL -> 87, EEXIST -> 183, ENOSPC -> 112, and so on; anything without a
// counterpart becomes ERROR_GEN_FAILURE_CODE (31).
DWORD ErrnoToError(int err);

// Maps an errno value of a socket call to the handset's socket error number
// (WSAECONNREFUSED = 10061, WSAETIMEDOUT = 10060, WSAEWOULDBLOCK = 10035, ...).
// 0 -> 0; anything without a counterpart becomes 10050 (WSAENETDOWN).
DWORD SocketErrnoToError(int err);

}  // namespace plat
