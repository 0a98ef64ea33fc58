// CDBArray in memory: which record each lookup finds, removal, the folder array
// kept out of the index, boundary messages, the modified flag and ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "Common/src/RMAllocFaults.h"
#include "test_cdb_support.h"

using namespace cdbtest;

namespace {

// Sets only Local, Parent and Type; every other ItemDescriptor member keeps its default value.
ItemDescriptor Descr(uint64_t local, uint64_t parent, MESSAGE_ITEM_TYPE type)
{
    ItemDescriptor d;
    d.Local = local;
    d.Parent = parent;
    d.Type = type;
    return d;
}

// The record is allocated by the pool, not by the array, and the array only receives the pointer.
CDBFTItem* Make(RecordPool& pool, uint64_t local, uint64_t parent, MESSAGE_ITEM_TYPE type)
{
    CDBFTItem* p = pool.New();
    p->Descr = Descr(local, parent, type);
    return p;
}

}  // namespace

// One object filed under several parents, a folder sharing an item's Local, and the
// account: each query finds exactly the record its (Local, Parent) or, without a
// parent, its (Local, Type) names, whatever order the records were added in.
TEST(CdbArray, GetByLocalIdMatchesLocalWithParentOrType)
{
    RecordPool pool;
    CDBFTItem* mailUnder1 = Make(pool, 100, 1, ITEM_TYPE_MAIL);
    CDBFTItem* mailUnder2 = Make(pool, 100, 2, ITEM_TYPE_MAIL);
    CDBFTItem* attachUnder3 = Make(pool, 100, 3, ITEM_TYPE_ATTACHMENT);
    CDBFTItem* contact = Make(pool, 200, 1, ITEM_TYPE_CONTACT);
    // This folder shares Local 100 with the mail records but goes into the folder array, so
    // queries with an item type and Local 100 must never reach it.
    CDBFTItem* folder = Make(pool, 100, 7, ITEM_TYPE_FOLDER);
    // The account has no parent and, as the counts below show, is kept with the folders rather
    // than with the items.
    CDBFTItem* account = Make(pool, 9, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
    std::vector<CDBFTItem*> all = {mailUnder1, mailUnder2, attachUnder3, contact, folder, account};

    struct Row {
        const char* name;
        ItemDescriptor query;
        CDBFTItem* expected;
    };
    // With a real parent, a query matches (Local, Parent) whatever its type. With UNDEFINED_KEY it
    // matches (Local, Type). Folder and account descriptors search only the folder array, and item
    // descriptors search only the item array.
    const Row rows[] = {
        {"same Local, parent 1", Descr(100, 1, ITEM_TYPE_MAIL), mailUnder1},
        {"same Local, parent 2", Descr(100, 2, ITEM_TYPE_MAIL), mailUnder2},
        {"a parent match ignores the type", Descr(100, 2, ITEM_TYPE_CONTACT), mailUnder2},
        {"same Local, parent 3", Descr(100, 3, ITEM_TYPE_MAIL), attachUnder3},
        {"no parent: the requested type", Descr(100, UNDEFINED_KEY, ITEM_TYPE_ATTACHMENT), attachUnder3},
        {"no parent, no record of that type", Descr(100, UNDEFINED_KEY, ITEM_TYPE_CONTACT), nullptr},
        {"unknown parent", Descr(100, 4, ITEM_TYPE_MAIL), nullptr},
        {"other Local", Descr(200, 1, ITEM_TYPE_MAIL), contact},
        {"missing Local", Descr(300, 1, ITEM_TYPE_MAIL), nullptr},
        {"Local below every key", Descr(0, 1, ITEM_TYPE_MAIL), nullptr},
        {"Local above every key", Descr(~0ull, 1, ITEM_TYPE_MAIL), nullptr},
        {"folder by Local and parent", Descr(100, 7, ITEM_TYPE_FOLDER), folder},
        {"folder with any parent", Descr(100, UNDEFINED_KEY, ITEM_TYPE_FOLDER), folder},
        {"folder under another parent", Descr(100, 1, ITEM_TYPE_FOLDER), nullptr},
        {"account with any parent", Descr(9, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT), account},
        {"the account is not indexed", Descr(9, UNDEFINED_KEY, ITEM_TYPE_MAIL), nullptr},
        {"a folder is not indexed", Descr(100, 7, ITEM_TYPE_MAIL), nullptr},
    };

    // The fixed seed makes a failing order reproducible. Pass 0 uses the order listed above and
    // passes 1 to 5 use successive shuffles.
    std::mt19937 rng(7);
    for (int order = 0; order < 6; ++order) {
        SCOPED_TRACE("insertion order " + std::to_string(order));
        CDBArray db;
        for (CDBFTItem* p : all) ASSERT_NE(0, db.Add(p));
        // The two mails, the attachment and the contact make four items, and the folder and the
        // account make two folder-array entries.
        EXPECT_EQ(db.GetItemCount(), 4u);
        EXPECT_EQ(db.GetFolderCount(), 2u);
        EXPECT_EQ(db.GetTotalCount(), 6u);
        for (const Row& row : rows) EXPECT_EQ(db.GetByLocalId(row.query), row.expected) << row.name;
        // Shuffling after each pass makes the next pass insert the same records in a new order.
        std::shuffle(all.begin(), all.end(), rng);
    }
}

// Many records over few keys: every (Local, Parent) finds its own record, before and
// after half of them are removed; a lookup by type finds a record of that type.
TEST(CdbArray, LookupsAgreeWithAModelThroughAddsAndRemoves)
{
    RecordPool pool;
    CDBArray db;
    std::mt19937_64 rng(11);
    std::map<std::pair<uint64_t, uint64_t>, CDBFTItem*> model;
    // Distinct (Local, Parent) pairs are drawn from 700 by 12 keys until 4000 exist, so most
    // Locals occur under several parents. Repeated pairs are skipped so that the model and the
    // array hold the same set.
    while (model.size() < 4000) {
        const uint64_t local = rng() % 700;
        const uint64_t parent = rng() % 12;
        if (model.count({local, parent})) continue;
        // Types 0 to 2 are picked at random, so a Local often has several records of the same type
        // under different parents.
        CDBFTItem* p = Make(pool, local, parent, static_cast<MESSAGE_ITEM_TYPE>(rng() % 3));
        model[{local, parent}] = p;
        ASSERT_NE(0, db.Add(p));
    }

    // The check probes every pair up to one past each drawn range, so keys that are absent are
    // tried too. A parent lookup must return exactly the modelled record. A type lookup need only
    // return some record with that Local and type, because several may qualify.
    auto check = [&](const char* stage) {
        SCOPED_TRACE(stage);
        ASSERT_EQ(db.GetItemCount(), model.size());
        for (uint64_t local = 0; local < 701; ++local) {
            for (uint64_t parent = 0; parent < 13; ++parent) {
                auto it = model.find({local, parent});
                CDBFTItem* want = it == model.end() ? nullptr : it->second;
                ASSERT_EQ(db.GetByLocalId(Descr(local, parent, ITEM_TYPE_MAIL)), want) << local << "/" << parent;
            }
            for (uint32_t type = 0; type < 3; ++type) {
                bool exists = false;
                for (const auto& [key, p] : model)
                    if (key.first == local && p->Descr.Type == type) exists = true;
                CDBFTItem* got = db.GetByLocalId(Descr(local, UNDEFINED_KEY, static_cast<MESSAGE_ITEM_TYPE>(type)));
                ASSERT_EQ(got != nullptr, exists) << local << " type " << type;
                if (got) {
                    EXPECT_EQ(got->Descr.Local, local);
                    EXPECT_EQ(got->Descr.Type, type);
                }
            }
        }
    };
    check("after adding");

    std::vector<std::pair<uint64_t, uint64_t>> keys;
    for (const auto& [key, p] : model) keys.push_back(key);
    // A shuffled half is removed. Remove must hand back the very record the model holds for each
    // pair.
    std::shuffle(keys.begin(), keys.end(), rng);
    keys.resize(keys.size() / 2);
    for (const auto& key : keys) {
        CDBFTItem* want = model[key];
        ASSERT_EQ(db.Remove(Descr(key.first, key.second, ITEM_TYPE_MAIL)), want);
        model.erase(key);
    }
    check("after removing half");

    // Lookups between changes: every record added back is found at once.
    for (const auto& key : keys) {
        // Each removed pair comes back as a new record with a fresh random type and is looked up
        // right after its Add, before any other change.
        CDBFTItem* p = Make(pool, key.first, key.second, static_cast<MESSAGE_ITEM_TYPE>(rng() % 3));
        ASSERT_NE(0, db.Add(p));
        model[key] = p;
        ASSERT_EQ(db.GetByLocalId(p->Descr), p);
    }
    check("after adding back");
}

TEST(CdbArray, RemoveSearchesTheArrayOfTheDescriptorsKind)
{
    struct Row {
        const char* name;
        ItemDescriptor request;
        int expected;  // index into the records below, -1: none
    };
    const Row rows[] = {
        {"an item by Local and parent", Descr(5, 1, ITEM_TYPE_MAIL), 0},
        {"an item under its other parent", Descr(5, 2, ITEM_TYPE_NOTE), 1},
        {"an item with the wrong parent", Descr(5, 3, ITEM_TYPE_MAIL), -1},
        {"a folder descriptor never takes an item", Descr(5, 1, ITEM_TYPE_FOLDER), -1},
        {"a folder by Local and parent", Descr(6, 1, ITEM_TYPE_FOLDER), 2},
        {"an item descriptor never takes a folder", Descr(6, 1, ITEM_TYPE_MAIL), -1},
        {"the account", Descr(8, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT), 3},
        {"the account needs its exact parent", Descr(8, 0, ITEM_TYPE_ACCOUNT), -1},
    };
    // Each row starts from the same four records in a fresh pool and array, so one row's removal
    // cannot affect the next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordPool pool;
        CDBFTItem* records[] = {Make(pool, 5, 1, ITEM_TYPE_MAIL), Make(pool, 5, 2, ITEM_TYPE_MAIL),
                                Make(pool, 6, 1, ITEM_TYPE_FOLDER), Make(pool, 8, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT)};
        CDBArray db;
        for (CDBFTItem* p : records) db.Add(p);
        // The request's type picks the array that Remove searches. Among items the parent decides
        // and the type is ignored (row two asks for a note and gets a mail), while folders and the
        // account need their exact parent.
        CDBFTItem* got = db.Remove(row.request);
        EXPECT_EQ(got, row.expected < 0 ? nullptr : records[row.expected]);
        // The total drops from four to three only when Remove returned a record.
        EXPECT_EQ(db.GetTotalCount(), row.expected < 0 ? 4u : 3u);
        if (got) {
            // The removed record's own descriptor finds nothing, so no copy of it remains under
            // that key.
            EXPECT_EQ(db.GetByLocalId(got->Descr), nullptr) << "still found after removal";
        }
        // Every record not removed is still found.
        for (CDBFTItem* p : records) {
            if (p != got) {
                EXPECT_EQ(db.GetByLocalId(p->Descr), p);
            }
        }
    }
}

// Two records share (77, 1) and an unrelated one sits between them. Remove takes them in the order
// they were added, the lookup then finds the survivor, and a third Remove finds nothing. Only the
// unrelated record is left, at index 0.
TEST(CdbArray, RemoveTakesTheFirstOfIdenticalRecordsInArrayOrder)
{
    RecordPool pool;
    CDBArray db;
    CDBFTItem* first = Make(pool, 77, 1, ITEM_TYPE_MAIL);
    CDBFTItem* other = Make(pool, 78, 1, ITEM_TYPE_MAIL);
    CDBFTItem* second = Make(pool, 77, 1, ITEM_TYPE_MAIL);
    db.Add(first);
    db.Add(other);
    db.Add(second);
    EXPECT_EQ(db.Remove(first->Descr), first);
    EXPECT_EQ(db.GetByLocalId(first->Descr), second);
    EXPECT_EQ(db.Remove(first->Descr), second);
    EXPECT_EQ(db.Remove(first->Descr), nullptr);
    EXPECT_EQ(db.GetItemCount(), 1u);
    EXPECT_EQ(db.GetItemAt(0), other);
}

TEST(CdbArray, ArraysKeepTheOrderOfAdding)
{
    RecordPool pool;
    CDBArray db;
    std::vector<CDBFTItem*> items, folders;
    // The Locals are unsorted and 10 appears twice, yet GetItemAt must return the records in
    // adding order, so lookup support never reorders the arrays.
    for (uint64_t local : {50, 10, 40, 10, 30}) {
        items.push_back(Make(pool, local, local, ITEM_TYPE_MAIL));
        db.Add(items.back());
    }
    for (uint64_t local : {3, 1, 2}) {
        // The account (Local 1) goes into the folder array between the two folders, at the
        // position it was added.
        folders.push_back(Make(pool, local, 0, local == 1 ? ITEM_TYPE_ACCOUNT : ITEM_TYPE_FOLDER));
        db.Add(folders.back());
    }
    // Adding null returns nonzero, but the counts below show that nothing was stored.
    ASSERT_NE(0, db.Add(nullptr));
    ASSERT_EQ(db.GetItemCount(), items.size());
    ASSERT_EQ(db.GetFolderCount(), folders.size());
    for (unsigned i = 0; i < items.size(); ++i) EXPECT_EQ(db.GetItemAt(i), items[i]);
    for (unsigned i = 0; i < folders.size(); ++i) EXPECT_EQ(db.GetFolderAt(i), folders[i]);
}

TEST_F(DbFixture, AnIndexAtOrPastTheCountLogsABoundaryViolation)
{
    RecordPool pool;
    CDBArray db(logger.get());
    db.Add(Make(pool, 1, 1, ITEM_TYPE_MAIL));
    db.Add(Make(pool, 2, 1, ITEM_TYPE_FOLDER));
    struct Row {
        const char* name;
        std::function<CDBFTItem*()> call;
    };
    const Row rows[] = {
        {"item at count", [&] { return db.GetItemAt(db.GetItemCount()); }},
        {"item far past count", [&] { return db.GetItemAt(1000); }},
        {"item at UINT_MAX", [&] { return db.GetItemAt(UINT_MAX); }},
        {"folder at count", [&] { return db.GetFolderAt(db.GetFolderCount()); }},
    };
    // `before` carries the log line count from one row to the next, so each row must add exactly
    // one line of its own.
    size_t before = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each index at or past its count returns null and writes the boundary message once. This
        // includes UINT_MAX, the largest index possible.
        EXPECT_EQ(row.call(), nullptr);
        const std::vector<std::string> lines = DbLogLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), "Array Boundary vialation");
        before = lines.size();
    }
    // The last valid index is no violation.
    EXPECT_NE(db.GetItemAt(0), nullptr);
    EXPECT_NE(db.GetFolderAt(0), nullptr);
    // Reading index 0 of each non-empty array adds no line.
    EXPECT_EQ(DbLogLines().size(), before);
}

TEST_F(DbFixture, TheBoundaryMessageIsAWarning)
{
    // At global level 0 a level 1 line is not written; at level 1 it is.
    CDBArray db(logger.get());
    // The array is empty, so index 0 is already past the count and produces the message that the
    // global level then filters.
    logger->SetGlobalLevel(0);
    db.GetItemAt(0);
    EXPECT_FALSE(Logged("Array Boundary vialation"));
    logger->SetGlobalLevel(1);
    db.GetItemAt(0);
    EXPECT_TRUE(Logged("Array Boundary vialation"));
}

// Every operation that hands out, removes or stores a record sets the flag, even when it finds
// nothing, since the Remove, lookup and indexed reads here run on an empty array. Reading counts,
// changing the DB id and adding null leave the flag clear.
TEST(CdbArray, OperationsThatHandOutOrChangeRecordsSetTheModifiedFlag)
{
    struct Row {
        const char* name;
        std::function<void(CDBArray&, CDBFTItem*)> op;
        bool sets;
    };
    const Row rows[] = {
        {"Add", [](CDBArray& db, CDBFTItem* p) { db.Add(p); }, true},
        {"Remove", [](CDBArray& db, CDBFTItem*) { db.Remove(Descr(1, 1, ITEM_TYPE_MAIL)); }, true},
        {"GetByLocalId", [](CDBArray& db, CDBFTItem*) { db.GetByLocalId(Descr(1, 1, ITEM_TYPE_MAIL)); }, true},
        {"GetItemAt", [](CDBArray& db, CDBFTItem*) { db.GetItemAt(0); }, true},
        {"GetFolderAt", [](CDBArray& db, CDBFTItem*) { db.GetFolderAt(0); }, true},
        {"RemoveAllItems", [](CDBArray& db, CDBFTItem*) { db.RemoveAllItems(); }, true},
        {"counts", [](CDBArray& db, CDBFTItem*) { (void)db.GetTotalCount(); }, false},
        {"identity", [](CDBArray& db, CDBFTItem*) { db.SetDBID(db.GetDBID() + 1); }, false},
        {"Add of null", [](CDBArray& db, CDBFTItem*) { db.Add(nullptr); }, false},
    };
    for (const Row& row : rows) {
        RecordPool pool;
        CDBArray db;
        EXPECT_FALSE(db.IsModified()) << row.name;
        // A fresh array and pool per row keep one row's flag from carrying into the next.
        row.op(db, Make(pool, 1, 1, ITEM_TYPE_MAIL));
        EXPECT_EQ(db.IsModified(), row.sets) << row.name;
    }
}

// The array never deletes: records stay usable (AddressSanitizer would report a
// use after free) after RemoveAllItems, the destructor, and in a copy.
TEST(CdbArray, ClearingAndDestroyingDropPointersOnly)
{
    RecordPool pool;
    CDBFTItem* item = Make(pool, 1, 1, ITEM_TYPE_MAIL);
    CDBFTItem* folder = Make(pool, 2, 1, ITEM_TYPE_FOLDER);
    {
        CDBArray db;
        db.Add(item);
        db.Add(folder);
        // The copy and the assigned array are taken before the original is cleared, so clearing
        // the original must not touch their lookups.
        CDBArray copy(db);
        CDBArray assigned;
        assigned = db;
        db.RemoveAllItems();
        EXPECT_EQ(db.GetTotalCount(), 0u);
        EXPECT_EQ(db.GetByLocalId(item->Descr), nullptr);
        EXPECT_EQ(db.GetByLocalId(folder->Descr), nullptr);
        // The copies share the records and keep their own index.
        for (CDBArray* c : {&copy, &assigned}) {
            EXPECT_EQ(c->GetByLocalId(item->Descr), item);
            EXPECT_EQ(c->GetByLocalId(folder->Descr), folder);
            EXPECT_EQ(c->GetTotalCount(), 2u);
        }
        // Removing from the copy must leave the assigned array's lookup untouched, since each
        // array keeps its own index.
        EXPECT_EQ(copy.Remove(item->Descr), item);
        EXPECT_EQ(assigned.GetByLocalId(item->Descr), item);
    }
    // These reads run after all three arrays are destroyed, so they only work if no array deleted
    // the records.
    EXPECT_EQ(item->Descr.Local, 1u);
    EXPECT_EQ(folder->m_bQueued, 0);
}

// Key sets of different shapes, with lookups between the adds so that the lookup
// structures are built early and must follow later keys: spread keys, a dense
// cluster, keys below and above everything seen so far, and the removals of half.
TEST(CdbArray, LookupsFollowKeysOfAnyDistribution)
{
    struct Row {
        const char* name;
        // The generator gets the random engine and the add number. The parent is always the add
        // number, so every (Local, Parent) stays unique even when Locals repeat, as in the
        // 64-value cluster.
        std::function<uint64_t(std::mt19937_64&, int)> key;
    };
    const Row rows[] = {
        {"random 64-bit", [](std::mt19937_64& rng, int) { return rng(); }},
        {"32-bit identifiers", [](std::mt19937_64& rng, int) { return rng() & 0xFFFFFFFFull; }},
        {"sequential", [](std::mt19937_64&, int i) { return static_cast<uint64_t>(i + 1); }},
        {"descending from the top", [](std::mt19937_64&, int i) { return ~0ull - static_cast<uint64_t>(i); }},
        {"a dense cluster and a few far keys",
         [](std::mt19937_64& rng, int i) { return i % 50 == 0 ? rng() : 1000000 + rng() % 64; }},
        {"ever smaller and ever larger",
         [](std::mt19937_64&, int i) {
             // Keys alternate above and below 2^40, each further from the centre than the last.
             // For example, i = 1 gives 2^40 + 977 and i = 2 gives 2^40 - 1954, so every add
             // extends the range at one end.
             const uint64_t mid = 1ull << 40;
             return i % 2 ? mid + static_cast<uint64_t>(i) * 977 : mid - static_cast<uint64_t>(i) * 977;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordPool pool;
        CDBArray db;
        // The same seed for every row makes each row's keys and probe choices reproducible.
        std::mt19937_64 rng(5);
        std::vector<CDBFTItem*> added;
        for (int i = 0; i < 3000; ++i) {
            CDBFTItem* p = Make(pool, row.key(rng, i), static_cast<uint64_t>(i), ITEM_TYPE_MAIL);
            ASSERT_NE(0, db.Add(p));
            added.push_back(p);
            // Every seventh add probes a random earlier record, so lookups run while the key set
            // is still growing and shifting.
            if (i % 7 == 0) {
                const CDBFTItem* probe = added[rng() % added.size()];
                ASSERT_EQ(db.GetByLocalId(probe->Descr), probe) << "after " << i << " adds";
            }
        }
        for (CDBFTItem* p : added) ASSERT_EQ(db.GetByLocalId(p->Descr), p);
        // The records at even positions are removed. At every 14th position the odd neighbour is
        // probed to show that the removal did not hide it.
        for (size_t i = 0; i < added.size(); i += 2) {
            ASSERT_EQ(db.Remove(added[i]->Descr), added[i]);
            if (i % 14 == 0) {
                const CDBFTItem* probe = added[i + 1];
                ASSERT_EQ(db.GetByLocalId(probe->Descr), probe) << "after removing " << i;
            }
        }
        // At the end, odd positions are found and even positions are gone.
        for (size_t i = 0; i < added.size(); ++i)
            ASSERT_EQ(db.GetByLocalId(added[i]->Descr), i % 2 ? added[i] : nullptr) << i;
    }
}

// An Add that runs out of memory at any of its allocations stores nothing, and the
// bucket directory built before it still leads every lookup to its record (a
// directory counting a cell that was never inserted misses records). Each new key is
// the smallest so far, so such a miscount would shift every bucket.
TEST(CdbArray, AnAddThatRunsOutOfMemoryStoresNothingAndEveryRecordIsStillFound)
{
    RecordPool pool;
    CDBArray db;
    std::vector<CDBFTItem*> added;
    int failedAdds = 0;
    for (int i = 0; i < 140; ++i) {
        // Locals fall by 7919 from 1000000000, so every new key is below all keys added before it.
        CDBFTItem* p = Make(pool, 1000000000ull - static_cast<uint64_t>(i) * 7919, 5, ITEM_TYPE_MAIL);
        // The test fails allocation number 0, 1, 2 and so on inside the same Add until one attempt
        // stores the record. If sixteen attempts all fail, the test fails.
        for (unsigned failAt = 0;; ++failAt) {
            ASSERT_LT(failAt, 16u) << "the add of record " << i << " never succeeded";
            if (!added.empty()) {
                ASSERT_EQ(db.GetByLocalId(added.front()->Descr), added.front());  // the directory is built
            }
            // Faults are armed only around the Add call, so the lookups and asserts around it
            // allocate normally.
            rmalloc::ArmFault(failAt, 1000);
            const int stored = db.Add(p);
            rmalloc::DisarmFaults();
            // A nonzero result means the record was stored. Zero means the injected failure
            // stopped the Add.
            if (stored != 0)
                break;
            ++failedAdds;
            SCOPED_TRACE("record " + std::to_string(i) + ", allocation " + std::to_string(failAt));
            // After a failed Add, the item count, the absence of the new record and the lookup of
            // every earlier record must all be as they were before the attempt.
            ASSERT_EQ(db.GetItemCount(), added.size());
            ASSERT_EQ(db.GetByLocalId(p->Descr), nullptr);
            for (CDBFTItem* q : added)
                ASSERT_EQ(db.GetByLocalId(q->Descr), q) << q->Descr.Local;
        }
        added.push_back(p);
    }
    EXPECT_GE(failedAdds, 6) << failedAdds;  // the arrays grew several times: points of failure
    // A final pass checks every record once more after all 140 adds have succeeded.
    for (CDBFTItem* q : added)
        EXPECT_EQ(db.GetByLocalId(q->Descr), q);
}
