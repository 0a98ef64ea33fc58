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

// The operations of the database's objects that can be made to fail.
enum class PoomOp {
    Any,  // matches every operation below
    Logon,
    GetDefaultFolder,
    CreateItem,
    GetItemFromOid,
    Item,  // an item collection's Item
    Save,  // of a contact, an appointment or an occurrence
    Delete,
    GetProps,  // of a contact or an appointment
    SetProps,
    GetIDsFromNames,
    GetTimeZoneInformationFromIndex,
};

// The next `times` calls of `op` (after letting `skip` calls pass) fail with hr
// without any effect. times 0: every call from then on. A later call for the same op
// replaces the earlier setting.
void InjectPoomFault(PoomOp op, HRESULT hr, ULONG times = 1, ULONG skip = 0);

// Back to no faults (creation faults included).
void ClearPoomFaults();

}  // namespace plat
