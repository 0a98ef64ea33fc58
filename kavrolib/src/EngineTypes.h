// Status codes, result codes and small records shared by the engine library, the
// client application and the PIM store adapter.
//
// Every value here crosses a library boundary (and some reach the server or the
// accounts file), so the numbers are fixed: never renumber them.
#pragma once

#include <cstdint>

#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

// Results of the store adapter and of the engine's notification interfaces
// (IEngineSink). The values are also payload codes of the protocol; further
// codes may be added by the store adapter's own header, never changed.
enum MSG_INTERFACE_RET_CODE : uint32_t {
    MSG_INTERFACE_RET_OK = 1000,
    MSG_INTERFACE_RET_FAILED = 1001,
    MSG_INTERFACE_RET_NO_MEMORY = 1003,
    MSG_INTERFACE_RET_STORE_ERROR = 1004,
    MSG_INTERFACE_RET_NOT_FOUND = 1005,
    MSG_INTERFACE_RET_RETRY_LATER = 1012,          // the caller tries the same call later
    MSG_INTERFACE_RET_ALREADY_EXISTS = 1015,
    MSG_INTERFACE_RET_ENGINE_STOPPED = 1016,
    MSG_INTERFACE_RET_LOGIN_FROM_ANOTHER_SITE_DETECTED = 1024,
};

// The `status` of IMAUISink::OnStatusChange. The spelling of the type name is
// the one every caller uses.
enum MA_STATUC_CODE : int32_t {
    MA_STATUS_WARNING = -2,          // value: an error code (FormatError)
    MA_STATUS_ERROR = -1,            // value: an error code (FormatError)
    MA_STATUS_CONNECTING = 0,
    MA_STATUS_CONNECTED = 1,         // value 100
    MA_STATUS_DISCONNECTED = 2,      // value -3 (mode change) or 0 (account deactivated)
    MA_STATUS_SLEEP = 3,             // outside the account's schedule
    MA_STATUS_LOGGED_IN = 4,
    MA_STATUS_NO_PEER = 5,
    MA_STATUS_DB_LOADED = 6,         // value 100, empty text
    MA_STATUS_SYNCHRONIZING = 8,
    MA_STATUS_SYNCHRONIZED = 9,
    MA_STATUS_FINISHED = 11,         // server mode: the engine has ended
    MA_STATUS_PWD_REQUIRED = 12,     // text: the server's prompt, if any
    MA_STATUS_WIPE_REQUESTED = 14,   // text "Need delete data"
    MA_STATUS_WIPE_DONE = 15,        // text "Data was deleted"
    MA_STATUS_EXIT_REQUESTED = 16,   // text "Need exit from client"
};

// The kind of server the application runs the engine as (server mode only). The
// controllers test 2 and 3: a fatal error ends those servers at once.
enum eTypeServer : int32_t {
    TYPE_SERVER_DEFAULT = 0,
    TYPE_SERVER_1 = 1,
    TYPE_SERVER_2 = 2,
    TYPE_SERVER_3 = 3,
};

// What IEngineSink::OnNotify(item, data) carries besides the item.
enum ENotifyKind : int32_t {
    NOTIFY_KIND_PASSWORD = 0,             // text: the password the user typed
    NOTIFY_KIND_WIPE_DONE = 1,            // the handset deleted its data
    NOTIFY_KIND_WIPE_ACK_RECEIVED = 2,    // the peer's deletion was acknowledged
};

struct _SNotifyData {
    int32_t kind = NOTIFY_KIND_PASSWORD;  // an ENotifyKind value
    CRMString text;                       // never logged: it may be a password
};

// User data the application may hand to the engine (IPlugInManager::
// GetKavroUserData). The handset application fills nothing; the engine treats
// empty fields as absent.
struct _SKavroUserData {
    CRMString userName;
    CRMString deviceId;
};
