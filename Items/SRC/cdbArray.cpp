// CDBArray: the records in memory, the sorted index and the lookups.
#include "Items/DBArray.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "Common/RMSafeFile.h"
#include "DbgLogger/DbgLogger.h"

namespace {

// Arrays of the database grow geometrically (CRMArray's own step stops at 1024
// elements, which makes filling a large database quadratic).
template <class A>
void MakeRoom(A& array)
{
    const int size = array.GetSize();
    if (size == array.GetAllocSize())
        array.SetSize(size, size < 4 ? 4 : size);
}

}  // namespace

CDBArray::CDBArray() = default;

CDBArray::CDBArray(DbgLogger* logger) : m_pLogger(logger) {}

CDBArray::CDBArray(const CDBArray& other)
    : m_pLogger(other.m_pLogger),
      m_bModified(other.m_bModified),
      m_owners(other.m_owners),
      m_dbID(other.m_dbID),
      m_lastSaved(other.m_lastSaved)
{
    m_aItems.Copy(other.m_aItems);
    m_aFolders.Copy(other.m_aFolders);
    m_aIndex.Copy(other.m_aIndex);
    m_byRemote = other.m_byRemote;
    m_byContent = other.m_byContent;
    m_filed = other.m_filed;
}

CDBArray& CDBArray::operator=(const CDBArray& other)
{
    if (this == &other)
        return *this;
    m_pLogger = other.m_pLogger;
    m_bModified = other.m_bModified;
    m_aItems.Copy(other.m_aItems);
    m_aFolders.Copy(other.m_aFolders);
    m_aIndex.Copy(other.m_aIndex);
    m_bDirValid = false;
    m_byRemote = other.m_byRemote;
    m_byContent = other.m_byContent;
    m_filed = other.m_filed;
    m_dbID = other.m_dbID;
    m_lastSaved = other.m_lastSaved;
    m_owners = other.m_owners;
    ++m_changeCount;
    return *this;
}

CDBArray::~CDBArray()
{
    // The records are the caller's; only the pointers go.
    m_aItems.RemoveAll();
    m_aFolders.RemoveAll();
    m_aIndex.RemoveAll();
    delete m_pFile;
    m_pFile = nullptr;
}

void CDBArray::Log(int level, int line, const char* text, const CRMString* path)
{
    if (!m_pLogger)
        return;
    DbgLogger& log = m_pLogger->Start(level, __FILE__, line) << text;
    if (path)
        log << *path << "\r\n";
}

bool CDBArray::IsFolderType(const ItemDescriptor& d)
{
    return d.Type == ITEM_TYPE_FOLDER || d.Type == ITEM_TYPE_ACCOUNT;
}

CDBItem* CDBArray::ItemFactory(uint8_t serialItemType)
{
    switch (serialItemType) {
    case cdbformat::kTypeDBItem:
        return new (std::nothrow) CDBItem();
    case cdbformat::kTypeDBItemEx:
        return new (std::nothrow) CDBItemEx();
    case cdbformat::kTypeDBFTItem:
        return new (std::nothrow) CDBFTItem();
    default:
        return nullptr;
    }
}

int CDBArray::IndexLowerBound(uint64_t key) const
{
    int lo = 0;
    int hi = m_aIndex.GetSize();
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (m_aIndex[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool CDBArray::RebuildDirectory()
{
    m_bDirValid = false;
    const int n = m_aIndex.GetSize();
    if (n == 0)
        return false;
    const IndexCell* cells = m_aIndex.GetData();
    const uint64_t base = cells[0].key;
    const uint64_t range = cells[n - 1].key - base;
    // About one cell per bucket when the keys are spread evenly.
    const uint64_t target = static_cast<uint64_t>(n);
    unsigned shift = 0;
    while (shift < 63 && (range >> shift) >= target)
        ++shift;
    const int buckets = static_cast<int>((range >> shift) + 1);
    m_aDir.SetSize(buckets + 1);
    if (m_aDir.GetSize() != buckets + 1)
        return false;
    int32_t* dir = m_aDir.GetData();
    int next = 0;
    for (int i = 0; i < n; ++i) {
        const int b = static_cast<int>((cells[i].key - base) >> shift);
        while (next <= b)
            dir[next++] = i;
    }
    while (next <= buckets)
        dir[next++] = n;
    m_dirBase = base;
    m_dirShift = shift;
    m_dirBuiltFor = n;
    m_bDirValid = true;
    return true;
}

int CDBArray::DirBucket(uint64_t key) const
{
    if (key <= m_dirBase)
        return 0;
    const uint64_t b = (key - m_dirBase) >> m_dirShift;
    const uint64_t last = static_cast<uint64_t>(m_aDir.GetSize() - 2);
    return static_cast<int>(b > last ? last : b);
}

void CDBArray::DirCellChanged(uint64_t key, int delta)
{
    int32_t* dir = m_aDir.GetData();
    const int size = m_aDir.GetSize();
    for (int c = DirBucket(key) + 1; c < size; ++c)
        dir[c] += delta;
}

int CDBArray::FindFirstCell(uint64_t key)
{
    const int n = m_aIndex.GetSize();
    if (n == 0)
        return 0;
    const bool balanced = m_bDirValid && n <= 2 * m_dirBuiltFor + 16 && n >= m_dirBuiltFor / 2;
    if (!balanced && !RebuildDirectory())
        return IndexLowerBound(key);

    // Cells of lower buckets have smaller keys, cells of higher buckets greater
    // ones: the first cell >= key lies between the bucket's bounds.
    const int b = DirBucket(key);
    int lo = m_aDir[b];
    int hi = m_aDir[b + 1];
    const IndexCell* cells = m_aIndex.GetData();
    if (hi - lo <= kSmallBucket) {
        // The usual bucket of a cell or two: counted without a branch, as a
        // mispredicted branch here would stall on the memory the lookup waits for.
        int pos = lo;
        for (int k = 0; k < kSmallBucket; ++k) {
            const int at = lo + k < n ? lo + k : n - 1;
            pos += (lo + k < hi) & (cells[at].key < key);
        }
        return pos;
    }
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (cells[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool CDBArray::IndexIsSorted() const
{
    if (m_aIndex.GetSize() != m_aItems.GetSize())
        return false;
    for (int i = 1; i < m_aIndex.GetSize(); ++i)
        if (m_aIndex[i - 1].key > m_aIndex[i].key)
            return false;
    return true;
}

bool CDBArray::RebuildIndex()
{
    const int n = m_aItems.GetSize();
    m_aIndex.RemoveAll();
    m_bDirValid = false;
    if (n == 0)
        return true;
    m_aIndex.SetSize(n);
    if (m_aIndex.GetSize() != n)
        return false;
    // Adding one by one puts a new cell before the cells of equal key, so equal keys
    // end in reverse order of addition: lay the cells out in reverse array order and
    // sort stably by key.
    for (int i = 0; i < n; ++i) {
        CDBFTItem* p = m_aItems[n - 1 - i];
        m_aIndex[i].key = p->Descr.Local;
        m_aIndex[i].pItem = p;
    }
    IndexCell* cells = m_aIndex.GetData();
    std::stable_sort(cells, cells + n,
                     [](const IndexCell& a, const IndexCell& b) { return a.key < b.key; });
    m_bDirValid = false;
    return true;
}

int CDBArray::Add(CDBFTItem* p)
{
    if (!p)
        return 1;
    m_bModified = 1;
    if (IsFolderType(p->Descr)) {
        MakeRoom(m_aFolders);
        const int at = m_aFolders.Add(p);
        if (at < 0)
            return 0;
        if (!File(p)) {
            m_aFolders.RemoveAt(at);
            return 0;
        }
        m_owners.Insert(p, p->Descr.Local, p->Descr.Parent, p->Descr.Type);
        ++m_changeCount;
        return 1;
    }

    MakeRoom(m_aItems);
    const int at = m_aItems.Add(p);
    if (at < 0)
        return 0;
    IndexCell cell;
    cell.key = p->Descr.Local;
    cell.pItem = p;
    const int pos = IndexLowerBound(cell.key);
    const int before = m_aIndex.GetSize();
    MakeRoom(m_aIndex);
    m_aIndex.InsertAt(pos, cell);
    if (m_aIndex.GetSize() != before + 1) {
        // No cell was inserted: the directory still describes the index as it is.
        m_aItems.RemoveAt(at);
        return 0;
    }
    if (m_bDirValid)
        DirCellChanged(cell.key, +1);
    if (!File(p)) {
        m_aIndex.RemoveAt(pos);
        if (m_bDirValid)
            DirCellChanged(cell.key, -1);
        m_aItems.RemoveAt(at);
        return 0;
    }
    assert(IndexIsSorted());
    m_owners.Insert(p, p->Descr.Local, p->Descr.Parent, p->Descr.Type);
    ++m_changeCount;
    return 1;
}

CDBFTItem* CDBArray::Remove(const ItemDescriptor& d)
{
    m_bModified = 1;
    if (IsFolderType(d)) {
        for (int i = 0; i < m_aFolders.GetSize(); ++i) {
            CDBFTItem* p = m_aFolders[i];
            if (p && p->Descr.Local == d.Local && p->Descr.Parent == d.Parent) {
                m_aFolders.RemoveAt(i);
                Unfile(p);
                m_owners.Erase(p, p->Descr.Local);
                ++m_changeCount;
                return p;
            }
        }
        return nullptr;
    }

    // The records with this Local are the cells of one run of the index. The first of
    // them in item-array order is the one to take out.
    const int first = IndexLowerBound(d.Local);
    int last = first;
    int candidates = 0;
    while (last < m_aIndex.GetSize() && m_aIndex[last].key == d.Local) {
        CDBFTItem* p = m_aIndex[last].pItem;
        if (p && p->Descr.Local == d.Local && p->Descr.Parent == d.Parent)
            ++candidates;
        ++last;
    }

    int at = -1;
    for (int i = 0; candidates > 0 && i < m_aItems.GetSize() && at < 0; ++i) {
        const CDBFTItem* p = m_aItems[i];
        for (int c = first; c < last; ++c) {
            if (m_aIndex[c].pItem == p && p->Descr.Parent == d.Parent) {
                at = i;
                break;
            }
        }
    }
    if (at < 0)
        return nullptr;

    CDBFTItem* found = m_aItems[at];
    m_aItems.RemoveAt(at);
    // Every cell pointing at the record goes; by the index invariant they all lie in
    // the run of its key.
    for (int c = last - 1; c >= first; --c) {
        if (m_aIndex[c].pItem == found) {
            m_aIndex.RemoveAt(c);
            if (m_bDirValid)
                DirCellChanged(d.Local, -1);
        }
    }
    Unfile(found);
    assert(IndexIsSorted());
    m_owners.Erase(found, d.Local);
    ++m_changeCount;
    return found;
}

CDBFTItem* CDBArray::GetByLocalId(const ItemDescriptor& d)
{
    m_bModified = 1;
    if (IsFolderType(d)) {
        for (int i = 0; i < m_aFolders.GetSize(); ++i) {
            CDBFTItem* p = m_aFolders[i];
            if (p && p->Descr.Local == d.Local && (d.Parent == UNDEFINED_KEY || p->Descr.Parent == d.Parent))
                return p;
        }
        return nullptr;
    }

    // The binary search lands on the first cell of the key; no cell of that key lies
    // below it, so only the neighbours upwards remain to be tried.
    const int count = m_aIndex.GetSize();
    const IndexCell* cells = m_aIndex.GetData();
    for (int i = FindFirstCell(d.Local); i < count && cells[i].key == d.Local; ++i) {
        const CDBFTItem* p = cells[i].pItem;
        if (p && (p->Descr.Parent == d.Parent || (d.Parent == UNDEFINED_KEY && p->Descr.Type == d.Type)))
            return cells[i].pItem;
    }
    return nullptr;
}

unsigned int CDBArray::GetItemCount() const
{
    return static_cast<unsigned int>(m_aItems.GetSize());
}

unsigned int CDBArray::GetFolderCount() const
{
    return static_cast<unsigned int>(m_aFolders.GetSize());
}

unsigned int CDBArray::GetTotalCount() const
{
    return GetItemCount() + GetFolderCount();
}

CDBFTItem* CDBArray::GetAt(CDBFTItemPtrArray& array, unsigned int i)
{
    m_bModified = 1;
    if (i >= static_cast<unsigned int>(array.GetSize())) {
        Log(DBG_LEVEL_WARNING, __LINE__, "Array Boundary vialation\r\n", nullptr);
        return nullptr;
    }
    CDBFTItem* p = array[static_cast<int>(i)];
    if (!p)
        Log(DBG_LEVEL_WARNING, __LINE__, "Free Cell in ItemArray was detected.\r\n", nullptr);
    return p;
}

CDBFTItem* CDBArray::GetItemAt(unsigned int i)
{
    return GetAt(m_aItems, i);
}

CDBFTItem* CDBArray::GetFolderAt(unsigned int i)
{
    return GetAt(m_aFolders, i);
}

void CDBArray::RemoveAllItems()
{
    m_bModified = 1;
    m_aItems.RemoveAll();
    m_aFolders.RemoveAll();
    m_aIndex.RemoveAll();
    m_aDir.RemoveAll();
    m_bDirValid = false;
    ClearLookups();
    m_owners.Clear();
    ++m_changeCount;
}

void CDBArray::RebuildOwners()
{
    m_owners.Clear();
    for (int i = 0; i < m_aFolders.GetSize(); ++i)
        if (CDBFTItem* p = m_aFolders[i])
            m_owners.Insert(p, p->Descr.Local, p->Descr.Parent, p->Descr.Type);
    for (int i = 0; i < m_aItems.GetSize(); ++i)
        if (CDBFTItem* p = m_aItems[i])
            m_owners.Insert(p, p->Descr.Local, p->Descr.Parent, p->Descr.Type);
    ++m_changeCount;
}

bool CDBArray::EnsureFile(const CRMString& path, const char* failText)
{
    if (m_pFile)
        return true;
    m_pFile = new (std::nothrow) CRMSafeFile();
    if (!m_pFile) {
        Log(DBG_LEVEL_DEBUG, __LINE__, failText, &path);
        return false;
    }
    return true;
}
