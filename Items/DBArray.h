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
// LOOKUP INVARIANT (memory only, never saved). Besides the index by Local, every
// record in the array is filed
//   - by Remote, when its Descr.Remote is not UNDEFINED_KEY (an identifier the peer
//     has not given is never looked up: UNDEFINED_KEY finds nothing);
//   - by content, when it is an item record of a mail type (ITEM_TYPE_MAIL,
//     ITEM_TYPE_HTML_MAIL) whose Remote is UNDEFINED_KEY and whose m_Digest holds
//     data: the key is its Parent with the digest's type and bytes. These are the
//     mails the peer does not know yet, the only ones an incoming mail may be merged
//     into.
// A record is filed under the values its fields had when it was last filed (by Add,
// SetRemote or Refile). Change a stored record's Remote only through SetRemote; after
// anything else changed its Remote or m_Digest (the store adapter, a digest computed
// later, an assignment of the whole descriptor) call Refile. A lookup returns only
// records whose current fields match what was asked, so a record changed behind the
// array's back is never returned wrongly; it is only not found until it is refiled.
// Copies of an array copy the filing; refile a shared record through each copy.
//
// Threads: a CDBArray belongs to one folder tree and is used on that folder tree's
// engine thread, with one exception: FindOwnerCopy may be called from any thread.
// It answers from by-value copies of every record's Local, Parent and Type
// (CDBOwnerIndex) kept under their own lock, which every operation that changes the
// arrays takes; it touches no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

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

    // ----- lookups by the peer's identifier and by content (see LOOKUP INVARIANT)
    // Each is a hash lookup: its cost does not grow with the number of records. Every
    // one hands out a record that stays in the array and sets the modified flag.

    // A record of the folder array (a folder or the account) whose Remote is
    // `remote`; null when none (always for UNDEFINED_KEY). Among several, any one.
    CDBFTItem* FindFolderByRemote(uint64_t remote);
    // A record of the item array whose Remote is `remote` and, when `type` is not
    // null, whose Type is *type; null when none (always for UNDEFINED_KEY).
    CDBFTItem* FindItemByRemote(uint64_t remote, const MESSAGE_ITEM_TYPE* type = nullptr);
    // A record of the folder array (`folder` true) or of the item array whose Remote
    // is `remote` and whose Parent is `parent`; null when none.
    CDBFTItem* FindByRemoteAndParent(uint64_t remote, uint64_t parent, bool folder);
    // The mail records under `parent` that the peer does not know yet (Remote
    // UNDEFINED_KEY) whose digest equals `digest` (type, size and bytes), in no
    // particular order. Empty when `digest` holds no data.
    std::vector<CDBFTItem*> FindUnpairedMailsByDigest(uint64_t parent, const CItemDigest& digest);

    // Sets p->Descr.Remote and files p under its new value. p need not be in the
    // array (then only the field changes). Sets the modified flag.
    void SetRemote(CDBFTItem* p, uint64_t remote);
    // Files p again under its current Remote and digest (after they changed without
    // SetRemote). Nothing for a record that is not in the array. Returns false only
    // when memory ran out (p is then filed nowhere and only found again by Local).
    bool Refile(CDBFTItem* p);
    // Whether every record in the array is filed exactly under its current fields and
    // nothing else is filed (tests and diagnostics).
    bool LookupsAreRight() const;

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
    // Where a record is filed by Remote and by content.
    struct Filing {
        uint64_t remote = UNDEFINED_KEY;  // UNDEFINED_KEY: not filed by Remote
        size_t contentKey = 0;
        bool byContent = false;
    };
    static bool WantsContentFiling(const CDBFTItem& p);
    static size_t ContentKey(uint64_t parent, const CItemDigest& digest);
    static Filing FilingOf(const CDBFTItem& p);
    // File p under its current fields / take it out of both lookups. File returns
    // false when memory ran out (nothing filed).
    bool File(CDBFTItem* p);
    void Unfile(CDBFTItem* p);
    // Files every record of both arrays afresh (after a bulk load).
    bool RefileAll();
    void ClearLookups();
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

    std::unordered_multimap<uint64_t, CDBFTItem*> m_byRemote;
    std::unordered_multimap<size_t, CDBFTItem*> m_byContent;
    std::unordered_map<const CDBFTItem*, Filing> m_filed;
    CRMArray<int32_t, int32_t> m_aDir;
    uint64_t m_dirBase = 0;
    unsigned m_dirShift = 0;
    int m_dirBuiltFor = 0;
    bool m_bDirValid = false;
};
