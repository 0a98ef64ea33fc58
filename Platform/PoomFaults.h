// Fault injection for the contacts/calendar database, so that callers' "the
// database is not there" paths are tested. Settings are per process; any thread
// may call these functions.
#pragma once

#include "Platform/PlatformTypes.h"

namespace plat {

// The next `times` creations of the application object (CoCreateInstance with
// CLSID_Application; after letting `skip` pass) fail with hr. times 0: every one
// from then on.
void InjectPoomCreateFault(HRESULT hr, ULONG times = 1, ULONG skip = 0);

// Back to no faults.
void ClearPoomFaults();

}  // namespace plat
