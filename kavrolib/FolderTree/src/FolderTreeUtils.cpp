/*
 * Implements the shared helpers: a descriptor's log line, the wall clock in Unix seconds, and deep
 * copies of items. An account is copied with its copy constructor. Any other item is serialised,
 * then parsed back into a fresh object that the factory builds for its type.
 */
#include "kavrolib/FolderTree/src/FolderTreeUtils.h"

#include <memory>
#include <new>

#include "Items/Account.h"
#include "Items/ItemFactory.h"
#include "Items/ItemWire.h"
#include "Items/Mail.h"
#include "Platform/Clock.h"

namespace ftutil {

DbgLogger& operator<<(DbgLogger& log, DescrLine line)
{
    const ItemDescriptor& d = line.d;
    return log << GetItemTypeName(d.Type) << ", local " << static_cast<unsigned long long>(d.Local) << ", remote "
               << static_cast<unsigned long long>(d.Remote) << ", parent "
               << static_cast<unsigned long long>(d.Parent) << ", state " << d.State << ", flags " << d.Flags;
}

uint32_t NowSeconds()
{
    // 100-ns units since 1601 to seconds since 1970.
    constexpr ULONGLONG kEpochDelta = 116444736000000000ull;
    const ULONGLONG ft = plat::WallFileTime();
    // Clock readings at or before the 1970 epoch give 0 instead of wrapping. For example,
    // kEpochDelta + 25000000 gives 2 seconds, because the division truncates.
    return ft <= kEpochDelta ? 0u : static_cast<uint32_t>((ft - kEpochDelta) / 10000000ull);
}

CItemBase* CloneItem(const CItemBase* item)
{
    if (!item) return nullptr;
    if (const auto* account = dynamic_cast<const CMAAccount*>(item)) {
        return new (std::nothrow) CMAAccount(*account);
    }
    // A mail with its HTML form is made by the factory from the HTML wire type.
    MESSAGE_ITEM_TYPE type = dynamic_cast<const CHtmlMail*>(item) ? ITEM_TYPE_HTML_MAIL : item->GetItemType();
    std::unique_ptr<CItemBase> copy(ItemFactory(type));
    if (!copy) return nullptr;
    const unsigned int size = item->NeedSerializeSpace();
    // A size of 0 still allocates one byte, so the buffer is never empty. written goes in as the
    // capacity and comes out as the length that is then parsed.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size ? size : 1]);
    if (!buf) return nullptr;
    unsigned int written = size;
    if (item->SerializeItem(buf.get(), &written) != MESSAGE_ITEM_RET_OK) return nullptr;
    unsigned int read = written;
    if (copy->AssignItem(buf.get(), &read) != MESSAGE_ITEM_RET_OK) return nullptr;
    return copy.release();
}

}  // namespace ftutil
