// The database file: loading hand-made files (missing, version 1, damaged, cut short),
// the save skip and `force`, which changes a save writes, failure of the write, and
// a round trip of many random records.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "Common/src/RMAllocFaults.h"
#include "test_cdb_support.h"

using namespace cdbtest;

namespace {

// Every field gets a value other than its default (a fresh record has 3 retries and no
// virtual-deleted flag), so a load or save that drops a field shows in the comparison.
RawRecord Raw(uint64_t local, uint64_t parent, uint32_t type = ITEM_TYPE_MAIL)
{
    RawRecord r;
    r.local = local;
    // Remote is derived from Local so that records stay distinct by Remote too; Raw(2, 1) gets
    // Remote 1002.
    r.remote = local + 1000;
    r.parent = parent;
    r.type = type;
    r.state = 2;
    r.flags = 0x403;
    r.timestamp = 11;
    r.restrictTime = 22;
    r.itemTime = 33;
    r.endTime = 44;
    r.retries = 1;
    r.virtualDeleted = 1;
    return r;
}

// Builds the record a load should yield from a RawRecord. The retry count is passed separately
// because a version 1 file loads with 3 retries whatever its records say.
CDBFTItem ItemOf(const RawRecord& r, uint8_t retries)
{
    CDBFTItem item;
    item.Descr.Local = r.local;
    item.Descr.Remote = r.remote;
    item.Descr.Parent = r.parent;
    item.Descr.Type = static_cast<MESSAGE_ITEM_TYPE>(r.type);
    item.Descr.State = r.state;
    item.Descr.Flags = r.flags;
    item.m_timestamp = r.timestamp;
    item.m_restrictTime = r.restrictTime;
    item.m_itemTime = r.itemTime;
    item.m_endTime = r.endTime;
    item.m_retriesLeft = retries;
    for (DbAttachCell c : r.cells) item.m_attachCells.Add(c);
    item.m_bVirtualDeleted = r.virtualDeleted;
    return item;
}

}  // namespace

TEST_F(DbFixture, AMissingFileLoadsAsAnEmptyDatabase)
{
    RecordPool pool;
    CDBArray db(logger.get());
    db.Add(pool.New());  // dropped by the load, still the caller's
    // A missing file counts as success: the array is emptied and the identifier becomes
    // 0xFFFFFFFF.
    EXPECT_NE(0, db.LoadDB(DbPathRM()));
    EXPECT_EQ(db.GetTotalCount(), 0u);
    EXPECT_EQ(db.GetDBID(), 0xFFFFFFFFu);
    EXPECT_TRUE(Logged("LoadDB empty array " + DbPath()));
}

TEST_F(DbFixture, AFileOfTwoDamagedCopiesLoadsAsEmpty)
{
    // The two writes leave two copies, one per suffix "0" and "1", which the loop below cuts.
    ASSERT_TRUE(WriteSafe(DbPath(), FileHeader(5, 2, 0)));
    ASSERT_TRUE(WriteSafe(DbPath(), FileHeader(6, 2, 0)));
    // Cut every copy below the size of its trailer.
    int damaged = 0;
    for (const char* suffix : {"0", "1"}) {
        const std::string copy = DbPath() + suffix;
        if (std::filesystem::exists(copy)) {
            std::filesystem::resize_file(copy, 10);
            ++damaged;
        }
    }
    // Without both copies the test would pass while damaging nothing.
    ASSERT_EQ(damaged, 2);
    CDBArray db(logger.get());
    // With no readable copy, the load still reports success and leaves the array empty.
    EXPECT_NE(0, db.LoadDB(DbPathRM()));
    EXPECT_EQ(db.GetTotalCount(), 0u);
}

TEST_F(DbFixture, HeaderCutShortFailsWithItsMessage)
{
    struct Row {
        size_t keep;
        const char* message;
        int result;
    };
    // The id, version and count fields take 4 bytes each. Each field is cut at its first and its
    // last byte, so 0 and 3 fail on the id, 4 and 7 on the version, and 8 and 11 on the count.
    // Only all 12 bytes load, with result 1.
    const Row rows[] = {
        {0, "Can't read m_dbID ", 0},
        {3, "Can't read m_dbID ", 0},
        {4, "Can't read nDBVer ", 0},
        {7, "Can't read nDBVer ", 0},
        {8, "Can't read item Count ", 0},
        {11, "Can't read item Count ", 0},
        {12, nullptr, 1},  // a count of 0 is an empty database
    };
    const Bytes header = FileHeader(0x12345678, 2, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keep);
        // The header is truncated to keep bytes; the cast gives the iterator offset its signed
        // type.
        ASSERT_TRUE(WriteSafe(DbPath(), Bytes(header.begin(), header.begin() + static_cast<long>(row.keep))));
        CDBArray db(logger.get());
        EXPECT_EQ(db.LoadDB(DbPathRM()), row.result);
        EXPECT_EQ(db.GetTotalCount(), 0u);
        if (row.message) {
            EXPECT_TRUE(Logged(row.message + DbPath()));
        }
        // The id is kept once its 4 bytes are read, even when the load then fails. From keep 4 up
        // to 11, the array reports 0x12345678.
        if (row.keep >= 4) {
            EXPECT_EQ(db.GetDBID(), 0x12345678u);
        }
    }
}

TEST_F(DbFixture, Version1RecordsLoadWithThreeRetries)
{
    RawRecord withCells = Raw(2, 1);
    withCells.cells = {{70, 71}, {72, 73}};
    const RawRecord records[] = {Raw(1, 1), withCells, Raw(3, 0, ITEM_TYPE_FOLDER)};
    // Header fields: identifier 9, version 1, three records. Each body below is written in version
    // 1 form with Raw's retry count of 1.
    Bytes file = FileHeader(9, 1, 3);
    for (const RawRecord& r : records) Append(file, Record(RecordBody(r, 1)));
    ASSERT_TRUE(WriteSafe(DbPath(), file));

    RecordPool pool;
    CDBArray db(logger.get());
    ASSERT_NE(0, db.LoadDB(DbPathRM()));
    pool.AdoptAll(db);
    EXPECT_EQ(db.GetDBID(), 9u);
    // Mails and folders go to separate lists, so the folder is found at folder index 0 rather than
    // after the two mails.
    ASSERT_EQ(db.GetItemCount(), 2u);
    ASSERT_EQ(db.GetFolderCount(), 1u);
    // Each record is expected with 3 retries, not the 1 that Raw wrote.
    ExpectSameSaved(*db.GetItemAt(0), ItemOf(records[0], 3), "first");
    ExpectSameSaved(*db.GetItemAt(1), ItemOf(records[1], 3), "with cells");
    ExpectSameSaved(*db.GetFolderAt(0), ItemOf(records[2], 3), "folder");
}

TEST_F(DbFixture, TheTypeByteIsIgnored)
{
    for (int type : {0, 1, 2, 3, 255}) {
        SCOPED_TRACE(type);
        const RawRecord r = Raw(10, 4);
        Bytes file = FileHeader(1, 2, 1);
        // The second argument of Record is the type byte written before the body. Each of these
        // values, 255 included, must load the same CDBFTItem.
        Append(file, Record(RecordBody(r, 2), static_cast<uint8_t>(type)));
        ASSERT_TRUE(WriteSafe(DbPath(), file));
        RecordPool pool;
        CDBArray db(logger.get());
        ASSERT_NE(0, db.LoadDB(DbPathRM()));
        pool.AdoptAll(db);
        ASSERT_EQ(db.GetItemCount(), 1u);
        CDBFTItem* p = db.GetItemAt(0);
        // In version 2, the stored retry count is kept as written.
        ExpectSameSaved(*p, ItemOf(r, r.retries), "loaded");
        // A base-form record (no virtual-deleted byte) is read as a CDBFTItem and so
        // cannot be assigned exactly.
        Bytes base = FileHeader(1, 2, 1);
        Append(base, Record(RecordBody(r, 2, false), 0));
        ASSERT_TRUE(WriteSafe(DbPath(), base));
        CDBArray other(logger.get());
        // The load fails with 0 and keeps no record.
        EXPECT_EQ(0, other.LoadDB(DbPathRM()));
        EXPECT_EQ(other.GetTotalCount(), 0u);
    }
}

// A good record, then a bad one, then another good one: the load stops at the bad
// record with its message, keeps the first record and fails.
TEST_F(DbFixture, ADamagedRecordStopsTheLoadAndKeepsTheRecordsBeforeIt)
{
    const RawRecord good = Raw(1, 1);
    const RawRecord after = Raw(3, 1);
    const Bytes goodBody = RecordBody(good, 2);
    const Bytes badBody = RecordBody(Raw(2, 1), 2);
    // This is the whole record's size, the value its length field holds for this body: a body
    // without cells is 58 bytes, and 58 + 5 = 63, the CalcLength of a cell-less CDBFTItem.
    const uint32_t exact = static_cast<uint32_t>(badBody.size() + 5);
    // One extra byte that the length exact + 1 claims but the body does not use. The loader
    // compares what Assign consumed with the length and refuses.
    Bytes padded = badBody;
    padded.push_back(0);
    // A complete bad record, used by the rows that cut it short.
    const Bytes whole = Record(badBody);

    struct Row {
        const char* name;
        Bytes bad;
        bool withAfter;
        uint32_t count;
        const char* message;
    };
    // "Can't assign Item" rows have all their bytes but a length or cell count that disagrees with
    // the body. "Can't read Item" rows claim more bytes than the file holds. "Can't read item "
    // rows cannot read a length at all. Rows that end the file add no record after the bad one,
    // and their count of 2 covers only the good record and the cut one.
    const Row rows[] = {
        {"length 0", Record(badBody, 2, 0), true, 3, "Can't assign Item"},
        {"length 4", Record(badBody, 2, 4), true, 3, "Can't assign Item"},
        {"length 61, below any record", Record(badBody, 2, 61), true, 3, "Can't assign Item"},
        {"one byte too short for the body", Record(badBody, 2, exact - 1), true, 3, "Can't assign Item"},
        {"one byte the body does not use", Record(padded, 2, exact + 1), true, 3, "Can't assign Item"},
        {"cells beyond the record", Record(RecordBody(Raw(2, 1), 2, true, 2)), true, 3, "Can't assign Item"},
        {"cell count 2^32 - 1", Record(RecordBody(Raw(2, 1), 2, true, 0xFFFFFFFF)), true, 3, "Can't assign Item"},
        {"length past the file", Record(badBody, 2, 5000), true, 3, "Can't read Item"},
        {"length 2^32 - 1", Record(badBody, 2, 0xFFFFFFFFu), true, 3, "Can't read Item"},
        {"record cut in its body", Bytes(whole.begin(), whole.begin() + 30), false, 2,
         "Can't read Item"},
        {"only the type byte left", Bytes(whole.begin(), whole.begin() + 5), false, 2,
         "Can't read Item"},
        {"length field cut", Bytes{0x3F, 0x00}, false, 2, "Can't read item "},
        {"count larger than the records", Bytes{}, false, 3, "Can't read item "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes file = FileHeader(1, 2, row.count);
        Append(file, Record(goodBody));
        Append(file, row.bad);
        // This record would load if the load went past the bad one, so a total count of 1 shows
        // that it stops there.
        if (row.withAfter) Append(file, Record(RecordBody(after, 2)));
        ASSERT_TRUE(WriteSafe(DbPath(), file));
        RecordPool pool;
        CDBArray db(logger.get());
        EXPECT_EQ(0, db.LoadDB(DbPathRM()));
        pool.AdoptAll(db);
        ASSERT_EQ(db.GetTotalCount(), 1u);
        ExpectSameSaved(*db.GetItemAt(0), ItemOf(good, good.retries), "kept");
        // The kept record is also reachable through the descriptor index, not only by position.
        EXPECT_EQ(db.GetByLocalId(db.GetItemAt(0)->Descr), db.GetItemAt(0));
        // The message must be the last log line, so nothing is logged after the load stops.
        EXPECT_EQ(DbLogLines().back(), row.message + DbPath());
    }
}

TEST_F(DbFixture, SavingTwiceWithoutChangeWritesOnceAndForceWritesAgain)
{
    RecordPool pool;
    CDBArray db(logger.get());
    CDBFTItem* p = pool.New();
    p->Descr = ItemOf(Raw(1, 1), 3).Descr;
    db.Add(p);

    // ReadSafe reports the generation of the copy it read. Each write that happens raises it by
    // one, starting at 1.
    DWORD generation = 0;
    ASSERT_NE(0, db.SaveDB(DbPathRM(), false));
    ReadSafe(DbPath(), &generation);
    EXPECT_EQ(generation, 1u);
    EXPECT_FALSE(Logged("!!! DB unchanged, state not changed"));

    // Nothing changed since the first save, so this save writes nothing and the generation stays
    // 1.
    ASSERT_NE(0, db.SaveDB(DbPathRM(), false));
    ReadSafe(DbPath(), &generation);
    EXPECT_EQ(generation, 1u) << "an unchanged database was written again";
    const std::vector<std::string> lines = DbLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "!!! DB unchanged, state not changed");

    // Force writes although nothing changed, and it logs no skip line.
    ASSERT_NE(0, db.SaveDB(DbPathRM(), true));
    ReadSafe(DbPath(), &generation);
    EXPECT_EQ(generation, 2u) << "force did not write";
    EXPECT_EQ(DbLogLines().size(), lines.size()) << "force logged a skip";
}

TEST_F(DbFixture, AnUntouchedArraySkipsTheSaveUnlessForced)
{
    CDBArray db(logger.get());
    // Setting the identifier on an array that has never been saved or filled is not enough to
    // write.
    db.SetDBID(77);
    ASSERT_NE(0, db.SaveDB(DbPathRM(), false));
    EXPECT_TRUE(Logged("!!! DB unchanged, no WriteFlag"));
    // The skip leaves no copy on disk, so ReadSafe returns nothing.
    EXPECT_TRUE(ReadSafe(DbPath()).empty());
    ASSERT_NE(0, db.SaveDB(DbPathRM(), true));
    // A forced save of an empty array writes only the header: identifier 77, version 2, count 0.
    EXPECT_EQ(ReadSafe(DbPath()), FileHeader(77, 2, 0));
}

// Every saved field counts: a change of any one of them alone is written by the
// next save without `force`, and loads back.
TEST_F(DbFixture, AChangeOfAnySavedFieldAloneIsSaved)
{
    struct Row {
        const char* name;
        std::function<void(CDBFTItem&)> change;
    };
    const Row rows[] = {
        {"flags", [](CDBFTItem& p) { p.Descr.Flags ^= 0x2; }},
        {"an attachment cell's Remote", [](CDBFTItem& p) { p.m_attachCells[0].Remote += 1; }},
        {"an attachment cell added", [](CDBFTItem& p) { DbAttachCell c{9, 9}; p.m_attachCells.Add(c); }},
        {"state 2 to 0 while another goes 0 to 2",
         [](CDBFTItem& p) { p.Descr.State = p.Descr.State == 2 ? 0 : 2; }},
        {"modification stamp", [](CDBFTItem& p) { p.m_timestamp += 1; }},
        {"restriction time", [](CDBFTItem& p) { p.m_restrictTime += 1; }},
        {"item time", [](CDBFTItem& p) { p.m_itemTime += 1; }},
        {"end time", [](CDBFTItem& p) { p.m_endTime += 1; }},
        {"retries", [](CDBFTItem& p) { p.m_retriesLeft -= 1; }},
        {"virtual deleted", [](CDBFTItem& p) { p.m_bVirtualDeleted ^= 1; }},
        {"type", [](CDBFTItem& p) { p.Descr.Type = ITEM_TYPE_HTML_MAIL; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removing both copies lets every row start again at generation 0, so the baseline save
        // gives 1 and the checked save gives 2.
        std::filesystem::remove(DbPath() + "0");
        std::filesystem::remove(DbPath() + "1");
        RecordPool pool;
        CDBArray db(logger.get());
        RawRecord r0 = Raw(1, 1), r1 = Raw(2, 1);
        r0.cells = {{5, 6}};
        // One record in state 2 and one in state 0: the state row swaps them, so there is still
        // one of each afterwards, yet the save must see the change.
        r0.state = 2;
        r1.state = 0;
        CDBFTItem* a = pool.New();
        *a = ItemOf(r0, 3);
        CDBFTItem* b = pool.New();
        *b = ItemOf(r1, 3);
        db.Add(a);
        db.Add(b);
        // This baseline save fixes what the next save compares against.
        ASSERT_NE(0, db.SaveDB(DbPathRM(), false));

        row.change(*a);
        // Only the row whose name begins with "state" also changes the second record.
        if (std::string(row.name).rfind("state", 0) == 0) row.change(*b);
        // No force is given: the change alone must make this save write.
        ASSERT_NE(0, db.SaveDB(DbPathRM(), false));
        DWORD generation = 0;
        ReadSafe(DbPath(), &generation);
        EXPECT_EQ(generation, 2u) << "the change was not written";

        CDBArray loaded(logger.get());
        ASSERT_NE(0, loaded.LoadDB(DbPathRM()));
        pool.AdoptAll(loaded);
        ASSERT_EQ(loaded.GetItemCount(), 2u);
        // The loaded records come back in the order they were added, so position 0 is the changed
        // record.
        ExpectSameSaved(*loaded.GetItemAt(0), *a, "changed record");
        ExpectSameSaved(*loaded.GetItemAt(1), *b, "other record");
    }
}

TEST_F(DbFixture, AChangedIdentityAloneIsSaved)
{
    RecordPool pool;
    CDBArray db(logger.get());
    // One record makes the first save write, since an untouched array would be skipped.
    db.Add(pool.New());
    ASSERT_NE(0, db.SaveDB(DbPathRM(), false));
    // Between the two saves, only the identifier changes.
    db.SetDBID(1234);
    ASSERT_NE(0, db.SaveDB(DbPathRM(), false));
    CDBArray loaded;
    ASSERT_NE(0, loaded.LoadDB(DbPathRM()));
    pool.AdoptAll(loaded);
    EXPECT_EQ(loaded.GetDBID(), 1234u);
}

// A save that cannot be made durable reports failure, and the next save writes
// again instead of taking the failed one for the last save.
TEST_F(DbFixture, AFailedSaveIsReportedAndRetried)
{
    RecordPool pool;
    CDBArray db(logger.get());
    CDBFTItem* p = pool.New();
    p->Descr.Local = 5;
    db.Add(p);
    // The directory does not exist yet, so the file cannot be created. The save returns 0 and logs
    // that the flush failed.
    const std::string dir = Path("account");
    const std::string path = dir + "/hvdb.bin";
    EXPECT_EQ(0, db.SaveDB(ToRM(path), false));
    EXPECT_TRUE(Logged("Can't flush file = " + path));

    std::filesystem::create_directory(dir);
    // The record is unchanged since the failed save, but this save without force still writes, and
    // the load below finds it.
    ASSERT_NE(0, db.SaveDB(ToRM(path), false));
    CDBArray loaded;
    ASSERT_NE(0, loaded.LoadDB(ToRM(path)));
    pool.AdoptAll(loaded);
    ASSERT_EQ(loaded.GetItemCount(), 1u);
    EXPECT_EQ(loaded.GetItemAt(0)->Descr.Local, 5u);
}

TEST_F(DbFixture, SavedFileHasFoldersFirstThenItemsInTheDocumentedLayout)
{
    RecordPool pool;
    CDBArray db;
    db.SetDBID(0xABCD);
    // The item is added first, but the file must list the folder and the account before it,
    // keeping their order of adding.
    const RawRecord item = Raw(1, 2), folder = Raw(2, 9, ITEM_TYPE_FOLDER), account = Raw(9, 0, ITEM_TYPE_ACCOUNT);
    for (const RawRecord& r : {item, folder, account}) {
        CDBFTItem* p = pool.New();
        *p = ItemOf(r, r.retries);
        db.Add(p);
    }
    ASSERT_NE(0, db.SaveDB(DbPathRM(), false));
    // Header fields: identifier 0xABCD, version 2, three records. The whole file must match this
    // byte for byte.
    Bytes expected = FileHeader(0xABCD, 2, 3);
    Append(expected, Record(RecordBody(folder, 2)));
    Append(expected, Record(RecordBody(account, 2)));
    Append(expected, Record(RecordBody(item, 2)));
    EXPECT_EQ(ReadSafe(DbPath()), expected);
}

TEST_F(DbFixture, TenThousandRandomRecordsSurviveARoundTrip)
{
    RecordPool pool;
    // The seed is fixed so any failure repeats.
    std::mt19937_64 rng(2024);
    CDBArray db(logger.get());
    db.SetDBID(0x5A5A5A5A);
    for (int i = 0; i < 10000; ++i) ASSERT_NE(0, db.Add(RandomRecord(pool, rng)));
    ASSERT_NE(0, db.SaveDB(DbPathRM(), false));

    CDBArray loaded(logger.get());
    ASSERT_NE(0, loaded.LoadDB(DbPathRM()));
    RecordPool loadedPool;
    loadedPool.AdoptAll(loaded);
    EXPECT_EQ(loaded.GetDBID(), 0x5A5A5A5Au);
    ASSERT_EQ(loaded.GetItemCount(), db.GetItemCount());
    ASSERT_EQ(loaded.GetFolderCount(), db.GetFolderCount());
    // This guards against a random set with no folders, which would leave the folder comparison
    // empty.
    EXPECT_GT(db.GetFolderCount(), 0u);
    for (unsigned i = 0; i < db.GetFolderCount(); ++i)
        ExpectSameSaved(*loaded.GetFolderAt(i), *db.GetFolderAt(i), "folder " + std::to_string(i));
    for (unsigned i = 0; i < db.GetItemCount(); ++i)
        ExpectSameSaved(*loaded.GetItemAt(i), *db.GetItemAt(i), "item " + std::to_string(i));

    // Loaded records are found the way added ones are.
    for (unsigned i = 0; i < loaded.GetItemCount(); ++i) {
        CDBFTItem* p = loaded.GetItemAt(i);
        CDBFTItem* found = loaded.GetByLocalId(p->Descr);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->Descr.Local, p->Descr.Local);
        EXPECT_EQ(found->Descr.Parent, p->Descr.Parent);
    }
    // Saving what was loaded gives the same bytes.
    const Bytes first = ReadSafe(DbPath());
    // Force makes this save write whether or not the freshly loaded array counts as changed.
    // Writing to a second file lets the two be compared.
    ASSERT_NE(0, loaded.SaveDB(ToRM(Path("again.bin")), true));
    // Byte equality covers the header, the order of folders and items, and every field.
    EXPECT_EQ(ReadSafe(Path("again.bin")), first);
}

// The index a load builds orders records of equal Local exactly as adding them one by
// one does, so a lookup that more than one record answers gives the same answer.
TEST_F(DbFixture, ALoadedIndexAnswersLikeTheIndexBuiltByAdding)
{
    RecordPool pool;
    std::mt19937_64 rng(99);
    CDBArray db;
    for (int i = 0; i < 3000; ++i) {
        CDBFTItem* p = pool.New();
        // 3000 records over 200 Locals is about 15 per Local, spread over 6 parents and 2 types.
        // Most queries therefore have several candidates, and the order of equals decides which
        // one answers.
        p->Descr.Local = rng() % 200;
        p->Descr.Parent = rng() % 6;
        p->Descr.Type = static_cast<MESSAGE_ITEM_TYPE>(rng() % 2);
        p->Descr.Remote = static_cast<uint64_t>(i);  // tells the records apart
        db.Add(p);
    }
    ASSERT_NE(0, db.SaveDB(DbPathRM(), false));
    CDBArray loaded;
    ASSERT_NE(0, loaded.LoadDB(DbPathRM()));
    pool.AdoptAll(loaded);
    int answered = 0;
    for (uint64_t local = 0; local < 200; ++local) {
        // Queries use parents 0, 3 and 5, plus UNDEFINED_KEY, which no record has as its parent.
        for (uint64_t parent : {uint64_t{0}, uint64_t{3}, uint64_t{5}, UNDEFINED_KEY}) {
            for (uint32_t type = 0; type < 2; ++type) {
                ItemDescriptor q;
                q.Local = local;
                q.Parent = parent;
                q.Type = static_cast<MESSAGE_ITEM_TYPE>(type);
                CDBFTItem* a = db.GetByLocalId(q);
                CDBFTItem* b = loaded.GetByLocalId(q);
                // Both arrays must find a record, or both must miss.
                ASSERT_EQ(a == nullptr, b == nullptr) << local << "/" << parent << "/" << type;
                if (a) {
                    // Remote is unique per record, so equal Remotes mean the very same record was
                    // chosen.
                    EXPECT_EQ(a->Descr.Remote, b->Descr.Remote) << local << "/" << parent << "/" << type;
                    ++answered;
                }
            }
        }
    }
    // This shows the loop tested real answers. 1000 is most of the 200 × 4 × 2 = 1600 queries.
    EXPECT_GT(answered, 1000);
}

// Loading takes the item slots in one allocation sized by the file: every record
// beyond the first costs the same allocations (its own), none for growing the array.
TEST_F(DbFixture, LoadingAllocatesTheItemSlotsOnceWhateverTheRecordCount)
{
    // The lambda writes a file of records version 2 records and counts only the allocations made
    // inside LoadDB.
    auto allocationsToLoad = [&](int records) {
        Bytes file = FileHeader(1, 2, static_cast<uint32_t>(records));
        for (int i = 0; i < records; ++i) Append(file, Record(RecordBody(Raw(100 + i, 1), 2)));
        EXPECT_TRUE(WriteSafe(DbPath(), file));
        RecordPool pool;
        CDBArray db(logger.get());
        rmalloc::StartCounting();
        const int loaded = db.LoadDB(DbPathRM());
        const unsigned long count = rmalloc::StopCounting();
        rmalloc::DisarmFaults();
        pool.AdoptAll(db);
        EXPECT_NE(0, loaded);
        EXPECT_EQ(db.GetItemCount(), static_cast<unsigned>(records));
        return static_cast<long>(count);
    };
    const long one = allocationsToLoad(1);
    // The extra cost of the second record is taken as the cost of every record after the first.
    const long perRecord = allocationsToLoad(2) - one;
    for (int records : {40, 100, 300}) {
        SCOPED_TRACE(records);
        // If one record costs A and each further record costs p, then 300 records must cost A +
        // 299p exactly. Any growth of the array would add allocations beyond that.
        EXPECT_EQ(allocationsToLoad(records) - one, perRecord * (records - 1));
    }
}
