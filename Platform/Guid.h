// New globally unique identifiers: CoCreateGuid and the braced text form
// (StringFromGUID2).
//
// Threads: any thread may call.
#pragma once

#include "Platform/MapiTypes.h"

namespace plat {

// 16 bytes from the kernel's random source in the version-4 form (the version
// nibble 4 in Data3, the variant bits 10 in Data4[0]). E_INVALIDARG for a null
// pointer, E_FAIL (guid unchanged) when the random source cannot be read.
HRESULT CoCreateGuid(GUID* guid);

// Writes the braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex)
// with its terminator into `buffer` and returns the characters written including
// the terminator (39); 0 (nothing written) when `max` is below 39 or a pointer is null.
INT StringFromGUID2(const GUID& guid, LPWSTR buffer, INT max);

}  // namespace plat
