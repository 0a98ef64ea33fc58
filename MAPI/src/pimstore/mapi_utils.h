// The store adapter's folder kinds and identity scheme.
//
// Folder kinds: mapi_TFolderType classifies a message-store folder; MapFolderType
// turns it into the engine's FOLDER_TYPE by one fixed table (any value the table does
// not hold maps to FOLDER_TYPE_OTHER).
//
// Identities: every object the adapter reports carries a 64-bit id derived from the
// store, so that the same object gets the same id across restarts:
//   message or top-level folder  CRC-32 of its entry-id bytes (register starting at 0,
//                                fed byte by byte, not inverted); high 32 bits 0
//   subfolder                    that CRC plus the low 32 bits of the parent folder's
//                                id, modulo 2^32; high 32 bits 0
//   POOM contact / appointment   its object id (high 32 bits 0)
//   attachment being sent        CRC-32 of the 8 little-endian bytes of its 64-bit
//                                identity property (0x3F880014), or the attachment
//                                number + 1 when that CRC is 0 (property absent)
//   attachment being requested   its attachment number
//   the contacts and calendar folders of the contacts/calendar database: the two
//   reserved ids below, whose high half 1 keeps them apart from every CRC-based id.
// The message store's entry ids of one store never share a CRC and never have the
// CRC 0xFFFFFFFF, which is UNDEFINED_KEY.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>

#include "Items/FolderType.h"
#include "MAPI/src/pimstore/mapi_TEntryid.h"
#include "Platform/PlatformTypes.h"

enum mapi_TFolderType : uint32_t {
    MAPI_FOLDER_INBOX = 0,      // Inbox and its subfolders
    MAPI_FOLDER_OUTBOX = 1,
    MAPI_FOLDER_SENT = 2,       // Sent Items and its subfolders
    MAPI_FOLDER_DELETED = 3,    // Deleted Items and its subfolders
    MAPI_FOLDER_CALENDAR = 4,   // the calendar of the contacts/calendar database
    MAPI_FOLDER_CONTACTS = 5,   // the contacts of the contacts/calendar database
    MAPI_FOLDER_NOTES = 7,
    MAPI_FOLDER_TASKS = 8,
    MAPI_FOLDER_OTHER = 11,     // a folder of no special kind
    MAPI_FOLDER_DRAFTS = 12,    // the top-level folder named "Drafts" and its subfolders
};

// One row of the folder-kind table.
struct MapiFolderTypeMapping {
    mapi_TFolderType mapiType;
    FOLDER_TYPE folderType;
};
// The table, in the order of mapi_TFolderType.
extern const MapiFolderTypeMapping kMapiFolderTypeMap[10];

// FOLDER_TYPE of a folder kind; FOLDER_TYPE_OTHER for a value outside the table.
FOLDER_TYPE MapFolderType(mapi_TFolderType type);

// The contacts folder ("Contacts") and the calendar folder ("Calendars") when the
// message store has no folder of that kind.
constexpr uint64_t POOM_CONTACTS_FOLDER_ID = 0x000000010000000Aull;
constexpr uint64_t POOM_CALENDAR_FOLDER_ID = 0x0000000100000009ull;

// The CRC-32 of `cb` bytes (see the top of this file).
DWORD MapiEntryIdCrc(const void* bytes, ULONG cb);

// The id of a message or of a top-level folder.
uint64_t MapiObjectId(const mapi_TEntryid& entryId);

// The id of a folder below the folder whose id is `parentId`.
uint64_t MapiSubfolderId(const mapi_TEntryid& entryId, uint64_t parentId);

// The id of an attachment whose data is read for sending. `identity` is the value of
// the attachment's 64-bit identity property (0 when it is absent).
uint64_t MapiAttachmentSendId(ULONGLONG identity, ULONG attachNum);
