/*
 * Every way of filling an id goes through set (drop the old bytes, copy the new ones) or through
 * clear. The move members hand the pointer over and leave the source empty, so each heap block has
 * one owner, and the destructor frees it.
 */
#include "MAPI/src/pimstore/mapi_TEntryid.h"

#include <cstring>
#include <new>
#include <utility>

using namespace plat;

mapi_TEntryid::mapi_TEntryid(const mapi_TEntryid& other)
{
    set(other.m_cb, other.get());
}

mapi_TEntryid::mapi_TEntryid(mapi_TEntryid&& other) noexcept
    : m_cb(std::exchange(other.m_cb, 0)), m_lpb(std::exchange(other.m_lpb, nullptr))
{
}

mapi_TEntryid::mapi_TEntryid(const SPropValue& prop)
{
    *this = prop;
}

mapi_TEntryid::~mapi_TEntryid()
{
    clear();
}

mapi_TEntryid& mapi_TEntryid::operator=(const mapi_TEntryid& other)
{
    if (this != &other) {
        // Copy first: `other` may be reached through this object's own bytes only
        // when it is this object, which is excluded above.
        set(other.m_cb, other.get());
    }
    return *this;
}

mapi_TEntryid& mapi_TEntryid::operator=(mapi_TEntryid&& other) noexcept
{
    if (this != &other) {
        // The old block is freed before the pointer is taken. The source is left empty, so its
        // destructor frees nothing.
        clear();
        m_cb = std::exchange(other.m_cb, 0);
        m_lpb = std::exchange(other.m_lpb, nullptr);
    }
    return *this;
}

mapi_TEntryid& mapi_TEntryid::operator=(const SPropValue& prop)
{
    if (PROP_TYPE(prop.ulPropTag) == PT_BINARY)
        set(prop.Value.bin.cb, reinterpret_cast<const ENTRYID*>(prop.Value.bin.lpb));
    else
        clear();
    return *this;
}

bool mapi_TEntryid::set(ULONG count, const ENTRYID* id)
{
    clear();
    // A count of 0 is checked before the pointer, so set(0, nullptr) gives an empty id and returns
    // true.
    if (count == 0)
        return true;
    if (!id)
        return false;
    // With nothrow new, running out of memory becomes a false return with the id already cleared
    // above, not an exception.
    BYTE* copy = new (std::nothrow) BYTE[count];
    if (!copy)
        return false;
    std::memcpy(copy, id, count);
    m_lpb = copy;
    m_cb = count;
    return true;
}

void mapi_TEntryid::clear()
{
    delete[] m_lpb;
    m_lpb = nullptr;
    m_cb = 0;
}

bool mapi_TEntryid::isequal(ICEMAPISession* session, const mapi_TEntryid& other) const
{
    if (isempty() || other.isempty())
        return false;
    if (!session)
        return m_cb == other.m_cb && std::memcmp(m_lpb, other.m_lpb, m_cb) == 0;
    ULONG result = 0;
    // A failed comparison counts as not equal. Otherwise any nonzero result means both ids name
    // the same object.
    if (FAILED(session->CompareEntryIDs(m_cb, get(), other.m_cb, other.get(), 0, &result)))
        return false;
    return result != 0;
}
