/*
 * Keeps a mutex-guarded multimap from a local key to entries that hold the owning record, its
 * parent and its type, each stamped with a serial taken from a counter that only increases. Insert
 * adds an entry, Erase removes the one entry matching both record and key, and Find reports the
 * parent of the newest entry of the first wanted type. Copying locks only the source; assignment
 * copies under the source's lock and then swaps under its own, so the two locks are never held
 * together.
 */
#include "Items/DBOwnerIndex.h"

CDBOwnerIndex::CDBOwnerIndex(const CDBOwnerIndex& other)
{
    std::lock_guard<std::mutex> g(other.m_lock);
    m_entries = other.m_entries;
    m_serial = other.m_serial;
}

// The source's entries are copied into a local map first, so this object's lock is held only for
// the swap.
CDBOwnerIndex& CDBOwnerIndex::operator=(const CDBOwnerIndex& other)
{
    if (this == &other) return *this;
    std::unordered_multimap<uint64_t, Entry> copy;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> g(other.m_lock);
        copy = other.m_entries;
        serial = other.m_serial;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.swap(copy);
    m_serial = serial;
    return *this;
}

void CDBOwnerIndex::Insert(const CDBFTItem* record, uint64_t local, uint64_t parent, uint32_t type)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.emplace(local, Entry{record, parent, type, ++m_serial});
}

void CDBOwnerIndex::Erase(const CDBFTItem* record, uint64_t local)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto range = m_entries.equal_range(local);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.record == record) {
            m_entries.erase(it);
            return;
        }
    }
}

// m_serial is kept, so entries inserted after a clear still rank as newer.
void CDBOwnerIndex::Clear()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.clear();
}

// Types are tried in list order; the first one with any entry under local wins, and among its
// entries the highest serial does. Example: types {A, B} with entries of both under one key
// returns the newest A. An unknown key or no matching type gives false and leaves parent
// untouched.
bool CDBOwnerIndex::Find(uint64_t local, const uint32_t* types, int typeCount, uint64_t* parent) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto range = m_entries.equal_range(local);
    if (range.first == range.second) return false;
    for (int t = 0; t < typeCount; ++t) {
        const Entry* best = nullptr;
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.type == types[t] && (!best || it->second.serial > best->serial)) best = &it->second;
        }
        if (best) {
            if (parent) *parent = best->parent;
            return true;
        }
    }
    return false;
}

size_t CDBOwnerIndex::Size() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_entries.size();
}
