// Fault injection for the message store, so that callers' failure paths can be
// tested: any operation can be made to fail with a chosen code, attachment and
// stream commits can run out of room, and recipient lists can be limited.
//
// Settings are per process and apply to every session of the process. Any thread may
// call these functions.
#pragma once

#include "Platform/MapiTypes.h"

namespace plat {

enum class MapiOp {
    Any,  // matches every operation below
    Initialize,
    Logon,
    AllocateBuffer,
    OpenMsgStore,
    OpenEntry,
    GetProps,
    SetProps,
    DeleteProps,
    SaveChanges,
    OpenProperty,
    GetIDsFromNames,
    GetHierarchyTable,
    GetContentsTable,
    GetMsgStoresTable,
    QueryRows,
    CreateMessage,
    CreateFolder,
    CopyMessages,
    DeleteMessages,
    CreateAttach,
    OpenAttach,
    DeleteAttach,
    ModifyRecipients,
    SubmitMessage,
    StreamRead,
    StreamWrite,
    StreamCommit,
    Advise,
};

// The next `times` calls of `op` (after letting `skip` calls pass) fail with `hr`
// without any effect. times 0: every call from then on. A later call for the same
// op replaces the earlier setting.
void InjectMapiFault(MapiOp op, HRESULT hr, ULONG times = 1, ULONG skip = 0);

// Limits the bytes of all attachment data and body streams committed in this process
// from now on; a Commit that would pass the limit fails with STG_E_MEDIUMFULL and
// stores nothing. 0 removes the limit.
void SetMapiStreamQuota(ULONGLONG bytes);

// ModifyRecipients(MODRECIP_ADD) with more rows than this fails with MAPI_E_TOO_BIG
// and adds none. 0 removes the limit (the default).
void SetMapiRecipientLimit(ULONG rows);

// Back to no faults, no quota and no limit.
void ClearMapiFaults();

}  // namespace plat
