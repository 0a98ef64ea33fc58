// CDBOwnerIndex: by-value copies of the Local, Parent and Type of every record a
// CDBArray holds, for the one question other threads may ask the database: "does a
// record with this Local (of one of these types) exist, and what is its Parent?".
//
// The store's notification threads ask it while the engine thread adds, removes and
// re-sorts the database. The copies live under their own lock, taken only inside
// this class's operations; nothing is called out while it is held, so it may be
// taken under any other lock (it is the innermost one). No pointer to a record is
// ever dereferenced here: the record's address is only an identity for Erase.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

class CDBFTItem;

class CDBOwnerIndex {
public:
    CDBOwnerIndex() = default;
    CDBOwnerIndex(const CDBOwnerIndex& other);
    CDBOwnerIndex& operator=(const CDBOwnerIndex& other);

    // Records `record` (identity) with its fields as they are now.
    void Insert(const CDBFTItem* record, uint64_t local, uint64_t parent, uint32_t type);
    // Forgets the copy of `record` made under `local`; nothing when there is none.
    void Erase(const CDBFTItem* record, uint64_t local);
    void Clear();

    // Among the records with `local`, the first type of `types` (in that order) that
    // one of them has decides; among several records of that type the most recently
    // inserted one answers. True when found, with its Parent in *parent (may be
    // null).
    bool Find(uint64_t local, const uint32_t* types, int typeCount, uint64_t* parent) const;

    size_t Size() const;

private:
    struct Entry {
        const CDBFTItem* record;
        uint64_t parent;
        uint32_t type;
        uint64_t serial;  // insertion order
    };
    mutable std::mutex m_lock;
    std::unordered_multimap<uint64_t, Entry> m_entries;
    uint64_t m_serial = 0;
};
