/*
 * Maps folder kinds to the engine's FOLDER_TYPE through a fixed table, and derives the adapter's
 * 64-bit object ids from CRC-32 sums. MapiObjectId and MapiSubfolderId both go through
 * MapiEntryIdCrc over entry-id bytes, while attachment ids hash the little-endian bytes of the
 * identity value. No function keeps state.
 */
#include "MAPI/src/pimstore/mapi_utils.h"

#include "Common/Crc32.h"

const MapiFolderTypeMapping kMapiFolderTypeMap[10] = {
    {MAPI_FOLDER_INBOX, FOLDER_TYPE_INBOX},
    {MAPI_FOLDER_OUTBOX, FOLDER_TYPE_OUTBOX},
    {MAPI_FOLDER_SENT, FOLDER_TYPE_SENT},
    {MAPI_FOLDER_DELETED, FOLDER_TYPE_DELETED},
    {MAPI_FOLDER_CALENDAR, FOLDER_TYPE_CALENDAR},
    {MAPI_FOLDER_CONTACTS, FOLDER_TYPE_CONTACTS},
    {MAPI_FOLDER_NOTES, FOLDER_TYPE_NOTES},
    {MAPI_FOLDER_TASKS, FOLDER_TYPE_TASKS},
    {MAPI_FOLDER_OTHER, FOLDER_TYPE_OTHER},
    {MAPI_FOLDER_DRAFTS, FOLDER_TYPE_DRAFTS},
};

FOLDER_TYPE MapFolderType(mapi_TFolderType type)
{
    for (const auto& row : kMapiFolderTypeMap)
        if (row.mapiType == type)
            return row.folderType;
    return FOLDER_TYPE_OTHER;
}

DWORD MapiEntryIdCrc(const void* bytes, ULONG cb)
{
    if (!bytes || cb == 0)
        return 0;
    return CCrc32::Update(0, bytes, cb);
}

uint64_t MapiObjectId(const mapi_TEntryid& entryId)
{
    return MapiEntryIdCrc(entryId.bytes(), entryId.size());
}

uint64_t MapiSubfolderId(const mapi_TEntryid& entryId, uint64_t parentId)
{
    // The sum wraps in 32 bits: a CRC of 0xFFFFFFF0 plus a parent low half of 0x20 gives 0x10.
    const uint32_t sum = MapiEntryIdCrc(entryId.bytes(), entryId.size()) +
                         static_cast<uint32_t>(parentId & 0xFFFFFFFFu);
    return sum;
}

uint64_t MapiAttachmentSendId(ULONGLONG identity, ULONG attachNum)
{
    BYTE le[8];
    for (int i = 0; i < 8; ++i)
        le[i] = static_cast<BYTE>(identity >> (8 * i));
    const DWORD crc = CCrc32::Update(0, le, sizeof(le));
    // A zero CRC falls back to the attachment number plus 1, so attachment 0 gets id 1.
    if (crc != 0)
        return crc;
    return static_cast<uint64_t>(attachNum) + 1;
}
