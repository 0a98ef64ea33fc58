// CDBArray: the folder-tree database of one account in memory, with its sorted index
// and its file hvdb.bin (layout in DBFormat.h, stored through CRMSafeFile as two
// alternating copies).
//
// Records live in two arrays: m_aFolders holds the folder (type 5) and account
// (type 9) records, searched linearly (they are few); m_aItems holds every other
// record, found through m_aIndex by binary search on Descr.Local.
//
// OWNERSHIP. The array holds pointers and never deletes a record:
//   - Add stores the pointer; the record must stay alive while it is in the array.
//   - Remove takes the pointer out and returns it; the caller deletes it.
//   - RemoveAllItems, LoadDB (which empties the array first), the destructor and
//     operator= drop every pointer without deleting. Whoever calls them and still
//     holds records deletes them (each record and its m_pItem exactly once) before or
//     after, from the pointers it got from GetItemAt/GetFolderAt.
//   - The records LoadDB creates are allocated with new; from then on they belong
//     to the caller like any other record: delete them before the array forgets
//     them (before RemoveAllItems, the next LoadDB or the array's destruction).
//   - Copies of an array (copy constructor, operator=) share the records: delete
//     them once, through one of the copies.
// The safe file is the array's own, created on first use and deleted by the
// destructor; copies do not share it.
//
// INDEX INVARIANT. m_aIndex has exactly one cell per record of m_aItems, ascending
// by key (compared as unsigned 64-bit). A new cell goes before the first cell whose
// key is greater than or equal to it, so among equal keys the most recently added
// record comes first. A cell's key is the record's Descr.Local when it was added:
// callers must not change Descr.Local (nor Type between folder/account and other)
// of a record while it is in the array; Remove it, change it, Add it again.
//
// Threads: a CDBArray belongs to one folder tree and is used on that folder tree's
// engine thread, with one exception: FindOwnerCopy may be called from any thread.
// It answers from by-value copies of every record's Local, Parent and Type
// (CDBOwnerIndex) kept under their own lock, which every operation that changes the
// arrays takes; it touches no record.
#pragma once

#include <cstdint>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Items/DBItem.h"
#include "Items/DBOwnerIndex.h"

class DbgLogger;
class CRMSafeFile;

struct IndexCell {
    uint64_t key = 0;              // the record's Descr.Local
    CDBFTItem* pItem = nullptr;    // not owned
};

typedef CRMArray<CDBFTItem*, CDBFTItem*> CDBFTItemPtrArray;
typedef CRMArray<IndexCell, IndexCell&> CIndexCellArray;

class CDBArray {
public:
    CDBArray();
    // `logger` receives the messages of this class and may be null; it must outlive
    // the array.
    explicit CDBArray(DbgLogger* logger);
    // Shares the records (see OWNERSHIP), the logger, the identity, the modified flag
    // and the fingerprint of the last save; not the safe file.
    CDBArray(const CDBArray& other);
    CDBArray& operator=(const CDBArray& other);
    // Drops the pointers (records are not deleted) and deletes the safe file.
    ~CDBArray();

    // Stores p (null: nothing). A folder or account record is appended to the folder
    // array; any other record to the item array, with its index cell inserted by
    // binary search. Sets the modified flag. Returns non-zero when p was stored (or
    // was null), 0 when memory ran out (nothing stored; p still belongs to the caller).
    int Add(CDBFTItem* p);

    // Takes out the first record whose Local and Parent equal d's, searched in the
    // folder array when d.Type is folder or account and in the item array otherwise
    // (with every index cell that points at it). Returns it, or null when none; the
    // caller deletes it. Sets the modified flag.
    CDBFTItem* Remove(const ItemDescriptor& d);

    // Finds a record by d.Local. Folder or account type: the first folder-array
    // record with that Local whose Parent equals d.Parent (any Parent when d.Parent is
    // UNDEFINED_KEY). Other types: a binary search of the index lands on the first
    // cell with key d.Local; a record matches when its Parent equals d.Parent, or when
    // d.Parent is UNDEFINED_KEY and its Type equals d.Type; the cell landed on is
    // tried first, then its neighbours with the same key (upwards, as none with that
    // key lies below it), so the first match in index order is returned. So several
    // records may share a Local (an object filed under two parents) and (Local,
    // Parent) or, without a parent, (Local, Type) tells them apart. Null when none
    // matches. The record stays in the array. Sets the modified flag.
    CDBFTItem* GetByLocalId(const ItemDescriptor& d);

    unsigned int GetItemCount() const;
    unsigned int GetFolderCount() const;
    unsigned int GetTotalCount() const;

    // The i-th record of the item / folder array; it stays in the array. An index
    // at or beyond the count logs "Array Boundary vialation", a null cell "Free Cell
    // in ItemArray was detected." (level 1); both give null. Set the modified flag.
    CDBFTItem* GetItemAt(unsigned int i);
    CDBFTItem* GetFolderAt(unsigned int i);

    // Frees the storage of the three arrays without deleting a record (see
    // OWNERSHIP). Sets the modified flag.
    void RemoveAllItems();

    unsigned int GetDBID() const { return m_dbID; }
    void SetDBID(unsigned int id) { m_dbID = id; }

    // Replaces the content by the records of the file `path` (the base path of the
    // two safe-file copies); every record becomes a new CDBFTItem owned by the caller.
    // Non-zero on success; a missing (or unreadable) file loads as an empty database
    // and succeeds. A damaged file stops the load at the first bad record: the records
    // before it stay loaded and the result is 0. Every length in the file is checked
    // against the bytes there before it is used.
    int LoadDB(const CRMString& path);

    // Writes every record (folders first, then items) into `path`. Without `force`,
    // nothing is written and success is returned when no record was handed out or
    // changed since construction, or when the bytes to be written are exactly those of
    // the last successful save (a CRC-32 and the length of the whole file content).
    // Non-zero once the file is durable; a failed save leaves the last fingerprint, so
    // the next save writes again.
    int SaveDB(const CRMString& path, bool force);

    // Any thread: whether a stored record with `local` has one of `types` (tried in
    // that order); true with its Parent in *parent (may be null). Answers from copies
    // made when the record was stored; see Threads above.
    bool FindOwnerCopy(uint64_t local, const uint32_t* types, int typeCount, uint64_t* parent) const
    {
        return m_owners.Find(local, types, typeCount, parent);
    }

    // Grows by one with every change of the arrays (a record added or removed, the
    // arrays emptied, copied or loaded): a view built over the arrays is still right
    // while this number is unchanged.
    uint64_t GetChangeCount() const { return m_changeCount; }

    // True when an operation has handed out or changed a record; never cleared.
    bool IsModified() const { return m_bModified != 0; }

private:
    // The fingerprint of a saved file content.
    struct SavedFingerprint {
        uint32_t crc = 0;
        uint32_t size = 0;  // never 0 for a real content (the header alone is 12 bytes)
        bool operator==(const SavedFingerprint& other) const = default;
    };

    static CDBItem* ItemFactory(uint8_t serialItemType);

    static bool IsFolderType(const ItemDescriptor& d);
    // Position at which a cell with `key` is inserted: before the first cell whose
    // key is >= key.
    int IndexLowerBound(uint64_t key) const;
    // The same position found through the bucket directory (a couple of cache lines
    // touched); builds the directory first when it is missing or out of balance.
    int FindFirstCell(uint64_t key);
    bool RebuildDirectory();
    int DirBucket(uint64_t key) const;
    // Keeps the directory right after one cell of `key` was inserted (+1) or removed
    // (-1).
    void DirCellChanged(uint64_t key, int delta);
    // Rebuilds m_aIndex from m_aItems in the order that adding them one by one in
    // array order gives. Used after a bulk load.
    bool RebuildIndex();
    // Whether the index keeps its invariant (debug checks).
    bool IndexIsSorted() const;
    bool EnsureFile(const CRMString& path, const char* failText);
    CDBFTItem* GetAt(CDBFTItemPtrArray& array, unsigned int i);
    void Log(int level, int line, const char* text, const CRMString* path);

    // Makes the owner copies those of the arrays again (after bulk changes).
    void RebuildOwners();

    DbgLogger* m_pLogger = nullptr;
    uint8_t m_bModified = 0;
    CDBOwnerIndex m_owners;
    uint64_t m_changeCount = 0;
    CDBFTItemPtrArray m_aItems;
    CDBFTItemPtrArray m_aFolders;
    CIndexCellArray m_aIndex;
    CRMSafeFile* m_pFile = nullptr;
    unsigned int m_dbID = cdbformat::kNoDBID;
    SavedFingerprint m_lastSaved;

    // Lookup acceleration (memory only). The key range of the index is cut into B
    // equal buckets, (key - m_dirBase) >> m_dirShift, keys outside the range clamped
    // to the first or last bucket; m_aDir[b] (B + 1 entries) is the number of index
    // cells whose bucket is below b. A lookup then binary-searches only the cells
    // between m_aDir[b] and m_aDir[b + 1]. Add and Remove keep the counts right; the
    // directory is rebuilt (balanced for the current keys) when the index has
    // doubled or halved since, and after bulk changes, which clear m_bDirValid.
    static constexpr int kSmallBucket = 4;
    CRMArray<int32_t, int32_t> m_aDir;
    uint64_t m_dirBase = 0;
    unsigned m_dirShift = 0;
    int m_dirBuiltFor = 0;
    bool m_bDirValid = false;
};
