// Reading and writing one encoded field (string, date-time, recipient, recurrence)
// through the item's primitive encoders at a reader's or writer's cursor. Shared by
// the item sources; not part of the library's interface.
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

}  // namespace itemwire
