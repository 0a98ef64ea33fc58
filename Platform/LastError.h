// The per-thread "last error" value of the platform (GetLastError / SetLastError).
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

// Maps an errno value to the nearest handset error number.
DWORD ErrnoToError(int err);

}  // namespace plat
