// Fault injection for the message store, so that callers' failure paths can be
// tested: any operation can be made to fail with a chosen code or be slowed down,
// attachment and stream commits can run out of room, and recipient lists can be
// limited.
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
    // (Later additions keep the values above unchanged.)
    DeleteFolder,
    GetAttachmentTable,
    GetRecipientTable,
    Unadvise,
    CreateMsgStore,
    DeleteMsgStore,
    StreamSeek,
    StreamStat,
    StreamSetSize,
    SetColumns,
    QueryColumns,
    GetRowCount,
    SeekRow,
    OpenAddressBook,
    CreateAddressBookEntry,
    CompareEntryIDs,
    Logoff,
    BeginWriteBatch,
    EndWriteBatch,  // a fault here makes a committing end fail and undo the batch level
};

// The next `times` calls of `op` (after letting `skip` calls pass) fail with `hr`
// without any effect. times 0: every call from then on. A later call for the same
// op replaces the earlier setting.
void InjectMapiFault(MapiOp op, HRESULT hr, ULONG times = 1, ULONG skip = 0);

// The next `times` calls of `op` (after letting `skip` calls pass) are slowed: each
// waits `ms` milliseconds before it touches the store. A writer waits just before its
// write transaction, with the process's store lock held, so another process can
// change the store between the call and its transaction (the window a slow handset
// opens); every other call waits at its start. A slowed call then runs normally (an
// injected fault of the same op is checked first and wins). times 0: every call from
// then on. A later call for the same op replaces the earlier setting.
void InjectMapiDelay(MapiOp op, DWORD ms, ULONG times = 1, ULONG skip = 0);

// Called (on the calling thread) each time a slowed call starts to wait, before the
// wait; a test uses it to act inside the window deterministically instead of racing
// the clock. The observer must not call into the store from the same process. null
// removes it; ClearMapiFaults removes it too.
typedef void (*MapiDelayObserver)(MapiOp op, void* context);
void SetMapiDelayObserver(MapiDelayObserver observer, void* context);

// Limits the bytes of all attachment data and body streams committed in this process
// from now on; a Commit that would pass the limit fails with STG_E_MEDIUMFULL and
// stores nothing. 0 removes the limit.
void SetMapiStreamQuota(ULONGLONG bytes);

// ModifyRecipients(MODRECIP_ADD) with more rows than this fails with MAPI_E_TOO_BIG
// and adds none. 0 removes the limit (the default).
void SetMapiRecipientLimit(ULONG rows);

// Back to no faults, no delays, no quota and no limit.
void ClearMapiFaults();

}  // namespace plat
