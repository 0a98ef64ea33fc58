// CDBArray: the lookups by the peer's identifier (Remote) and by content (parent and
// digest) that the incoming path uses, so that none of them scans the records.
#include <new>

#include "Items/DBArray.h"

namespace {

// FNV-1a over the bytes, folded with the other fields of a key.
size_t HashBytes(size_t h, const void* data, size_t size)
{
    const auto* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= b[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Removes only the entry that maps key to p, leaving other records under the same key; does
// nothing when there is none.
template <class Map, class Key>
void EraseCell(Map& map, const Key& key, const CDBFTItem* p)
{
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == p) {
            map.erase(it);
            return;
        }
    }
}

}  // namespace

// Only mail and HTML mail that have no Remote yet and a non-empty digest are filed by content;
// once a Remote is set, Refile moves the record out of m_byContent.
bool CDBArray::WantsContentFiling(const CDBFTItem& p)
{
    if (p.Descr.Type != ITEM_TYPE_MAIL && p.Descr.Type != ITEM_TYPE_HTML_MAIL)
        return false;
    if (p.Descr.Remote != UNDEFINED_KEY)
        return false;
    MESSAGE_ITEM_TYPE type = ITEM_TYPE_UNKNOWN;
    const void* data = nullptr;
    unsigned int size = 0;
    p.m_Digest.GetRO(type, data, size);
    return data != nullptr && size != 0;
}

// Folds parent, digest type and digest bytes into one hash seeded with the FNV offset basis; equal
// keys do not prove equal content, so FindUnpairedMailsByDigest compares the digests again.
size_t CDBArray::ContentKey(uint64_t parent, const CItemDigest& digest)
{
    MESSAGE_ITEM_TYPE type = ITEM_TYPE_UNKNOWN;
    const void* data = nullptr;
    unsigned int size = 0;
    digest.GetRO(type, data, size);
    size_t h = 14695981039346656037ull;
    h = HashBytes(h, &parent, sizeof(parent));
    const int32_t t = static_cast<int32_t>(type);
    h = HashBytes(h, &t, sizeof(t));
    return HashBytes(h, data, data ? size : 0);
}

// The keys are stored in m_filed with the pointer, so that Unfile removes the entries made at
// filing time even after the record's fields have changed.
CDBArray::Filing CDBArray::FilingOf(const CDBFTItem& p)
{
    Filing f;
    f.remote = p.Descr.Remote;
    if (WantsContentFiling(p)) {
        f.byContent = true;
        f.contentKey = ContentKey(p.Descr.Parent, p.m_Digest);
    }
    return f;
}

// The three containers change together: if any emplace throws bad_alloc, the nested handlers undo
// the earlier ones in reverse order and the result is false with p in none of them.
bool CDBArray::File(CDBFTItem* p)
{
    const Filing f = FilingOf(*p);
    try {
        auto [at, fresh] = m_filed.emplace(p, f);
        if (!fresh)
            return true;  // filed already (the same pointer added twice)
        try {
            if (f.remote != UNDEFINED_KEY)
                m_byRemote.emplace(f.remote, p);
            try {
                if (f.byContent)
                    m_byContent.emplace(f.contentKey, p);
            } catch (const std::bad_alloc&) {
                if (f.remote != UNDEFINED_KEY)
                    EraseCell(m_byRemote, f.remote, p);
                throw;
            }
        } catch (const std::bad_alloc&) {
            m_filed.erase(at);
            throw;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Works from the stored Filing, not the record's current fields; an unfiled pointer is ignored.
void CDBArray::Unfile(CDBFTItem* p)
{
    auto it = m_filed.find(p);
    if (it == m_filed.end())
        return;
    const Filing f = it->second;
    m_filed.erase(it);
    if (f.remote != UNDEFINED_KEY)
        EraseCell(m_byRemote, f.remote, p);
    if (f.byContent)
        EraseCell(m_byContent, f.contentKey, p);
}

void CDBArray::ClearLookups()
{
    m_byRemote.clear();
    m_byContent.clear();
    m_filed.clear();
}

// Rebuilds from both arrays, skipping null slots; one failed File does not stop the rest, and the
// result is false if any failed.
bool CDBArray::RefileAll()
{
    ClearLookups();
    bool ok = true;
    for (CDBFTItemPtrArray* array : {&m_aFolders, &m_aItems}) {
        for (int i = 0; i < array->GetSize(); ++i) {
            if (CDBFTItem* p = (*array)[i])
                ok = File(p) && ok;
        }
    }
    return ok;
}

// Acts only on records already filed and does nothing when the keys are unchanged; otherwise it
// unfiles and files again, and a false result leaves p out of every lookup.
bool CDBArray::Refile(CDBFTItem* p)
{
    if (!p)
        return true;
    auto it = m_filed.find(p);
    if (it == m_filed.end())
        return true;  // not in the array
    const Filing now = FilingOf(*p);
    const Filing& was = it->second;
    if (was.remote == now.remote && was.byContent == now.byContent &&
        (!now.byContent || was.contentKey == now.contentKey))
        return true;
    m_bModified = 1;
    Unfile(p);
    return File(p);
}

// Remote must change through here for the lookups to follow; a direct write to Descr.Remote leaves
// m_byRemote stale until Refile runs.
void CDBArray::SetRemote(CDBFTItem* p, uint64_t remote)
{
    if (!p)
        return;
    m_bModified = 1;
    p->Descr.Remote = remote;
    (void)Refile(p);
}

// UNDEFINED_KEY is never filed in m_byRemote, so it gives null. Each hit is checked against the
// record's current Remote, because an entry keeps the key it was filed under.
CDBFTItem* CDBArray::FindFolderByRemote(uint64_t remote)
{
    m_bModified = 1;
    if (remote == UNDEFINED_KEY)
        return nullptr;
    auto range = m_byRemote.equal_range(remote);
    for (auto it = range.first; it != range.second; ++it) {
        CDBFTItem* p = it->second;
        if (p->Descr.Remote == remote && IsFolderType(p->Descr))
            return p;
    }
    return nullptr;
}

// A null type accepts any non-folder type.
CDBFTItem* CDBArray::FindItemByRemote(uint64_t remote, const MESSAGE_ITEM_TYPE* type)
{
    m_bModified = 1;
    if (remote == UNDEFINED_KEY)
        return nullptr;
    auto range = m_byRemote.equal_range(remote);
    for (auto it = range.first; it != range.second; ++it) {
        CDBFTItem* p = it->second;
        if (p->Descr.Remote == remote && !IsFolderType(p->Descr) && (!type || p->Descr.Type == *type))
            return p;
    }
    return nullptr;
}

// folder picks between folders and items with this Remote and Parent.
CDBFTItem* CDBArray::FindByRemoteAndParent(uint64_t remote, uint64_t parent, bool folder)
{
    m_bModified = 1;
    if (remote == UNDEFINED_KEY)
        return nullptr;
    auto range = m_byRemote.equal_range(remote);
    for (auto it = range.first; it != range.second; ++it) {
        CDBFTItem* p = it->second;
        if (p->Descr.Remote == remote && p->Descr.Parent == parent && IsFolderType(p->Descr) == folder)
            return p;
    }
    return nullptr;
}

// An empty digest gives an empty result, since such mails are never filed by content; hash
// collisions are filtered by checking parent, eligibility and digest equality.
std::vector<CDBFTItem*> CDBArray::FindUnpairedMailsByDigest(uint64_t parent, const CItemDigest& digest)
{
    m_bModified = 1;
    std::vector<CDBFTItem*> found;
    MESSAGE_ITEM_TYPE type = ITEM_TYPE_UNKNOWN;
    const void* data = nullptr;
    unsigned int size = 0;
    digest.GetRO(type, data, size);
    if (!data || size == 0)
        return found;
    auto range = m_byContent.equal_range(ContentKey(parent, digest));
    try {
        for (auto it = range.first; it != range.second; ++it) {
            CDBFTItem* p = it->second;
            if (p->Descr.Parent == parent && WantsContentFiling(*p) && p->m_Digest == digest)
                found.push_back(p);
        }
    } catch (const std::bad_alloc&) {
        // What was collected is still right; the caller adds instead of merging.
    }
    return found;
}

// True only when each non-null record is filed under its current keys and present in every index
// it needs, and the container sizes equal those counts, so no stale entries remain.
bool CDBArray::LookupsAreRight() const
{
    size_t records = 0;
    size_t byRemote = 0;
    size_t byContent = 0;
    for (const CDBFTItemPtrArray* array : {&m_aFolders, &m_aItems}) {
        for (int i = 0; i < array->GetSize(); ++i) {
            const CDBFTItem* p = (*array)[i];
            if (!p)
                continue;
            ++records;
            auto it = m_filed.find(p);
            if (it == m_filed.end())
                return false;
            const Filing now = FilingOf(*p);
            if (it->second.remote != now.remote || it->second.byContent != now.byContent ||
                (now.byContent && it->second.contentKey != now.contentKey))
                return false;
            if (now.remote != UNDEFINED_KEY) {
                ++byRemote;
                bool there = false;
                auto range = m_byRemote.equal_range(now.remote);
                for (auto c = range.first; c != range.second && !there; ++c)
                    there = c->second == p;
                if (!there)
                    return false;
            }
            if (now.byContent) {
                ++byContent;
                bool there = false;
                auto range = m_byContent.equal_range(now.contentKey);
                for (auto c = range.first; c != range.second && !there; ++c)
                    there = c->second == p;
                if (!there)
                    return false;
            }
        }
    }
    return m_filed.size() == records && m_byRemote.size() == byRemote && m_byContent.size() == byContent;
}
