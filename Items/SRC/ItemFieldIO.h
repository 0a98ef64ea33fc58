// Reading and writing one encoded field (string, date-time, recipient, recurrence)
// through the item's primitive encoders at a reader's or writer's cursor, and the
// common head and tail of a derived item's SerializeItem. Shared by the item
// sources; not part of the library's interface.
#pragma once

#include "Items/ItemBase.h"
#include "Items/ItemWire.h"

namespace itemwire {

// Writes x at the writer's cursor; false when it does not fit.
template <class T>
bool Put(const CItemBase& item, CItemWriter& w, const T& x)
{
    unsigned int n = w.Remaining();
    if (item.Serialize(x, w.Cursor(), &n) != MESSAGE_ITEM_RET_OK) return false;
    return w.Skip(n);
}

// Reads x at the reader's cursor and moves past it; the encoder's code on failure.
template <class T>
MESSAGE_ITEM_RET_CODE Get(CItemBase& item, CItemReader& r, T& x)
{
    unsigned int n = r.Remaining();
    const MESSAGE_ITEM_RET_CODE rc = item.Assign(x, r.Cursor(), &n);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    return r.Skip(n) ? MESSAGE_ITEM_RET_OK : MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
}

// The head of a derived item's SerializeItem: refuses a null size, a room below
// item.NeedSerializeSpace() (2003, nothing written) and a null buffer, then
// writes the base part and leaves `w` (a writer over buf and *size) after it.
inline MESSAGE_ITEM_RET_CODE BeginSerialize(const CItemBase& item, unsigned char* buf, const unsigned int* size,
                                            CItemWriter& w)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = item.NeedSerializeSpace();
    if (need == ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if (!buf) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    unsigned int n = *size;
    const MESSAGE_ITEM_RET_CODE rc = item.CItemBase::SerializeItem(buf, &n);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    return w.Skip(n) ? MESSAGE_ITEM_RET_OK : MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
}

// The tail: every field written (`ok`) reports the bytes written in *size.
inline MESSAGE_ITEM_RET_CODE EndSerialize(bool ok, const CItemWriter& w, unsigned int* size)
{
    if (!ok) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = w.Written();
    return MESSAGE_ITEM_RET_OK;
}

}  // namespace itemwire
