// Database records: defaults, the 36-byte descriptor, the record file form of each
// class, parsing of version 1 and 2 bodies, and parsing of short or lying bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "Items/DBItem.h"
#include "Items/TaskNote.h"
#include "test_cdb_support.h"

using namespace cdbtest;

namespace {

// Every byte of the multi-byte fields differs, so a field written short, swapped or out of place
// shows in a byte comparison. Cell Remotes need more than 32 bits.
RawRecord Sample(int cells)
{
    RawRecord r;
    r.local = 0x1122334455667788ull;
    r.remote = 0x99AABBCCDDEEFF00ull;
    r.parent = 0x0102030405060708ull;
    r.type = ITEM_TYPE_CALENDAR;
    r.state = 4;
    r.flags = 0x80000403u;
    r.timestamp = 0xA1A2A3A4u;
    r.restrictTime = 0xB1B2B3B4u;
    r.itemTime = 0xC1C2C3C4u;
    r.endTime = 0xD1D2D3D4u;
    r.retries = 7;
    r.virtualDeleted = 1;
    for (int i = 0; i < cells; ++i) r.cells.push_back({0x1000u + static_cast<uint64_t>(i), 0xF000000000ull + i});
    return r;
}

// Fill sets only what a CDBItem has; the virtual-deleted flag is set by the callers that have one.
void Fill(CDBItem& item, const RawRecord& r)
{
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
    item.m_retriesLeft = r.retries;
    for (DbAttachCell c : r.cells) item.m_attachCells.Add(c);
}

CDBFTItem FromRaw(const RawRecord& r)
{
    CDBFTItem item;
    Fill(item, r);
    item.m_bVirtualDeleted = r.virtualDeleted;
    return item;
}

// The buffer is exactly CalcLength long and prefilled with 0xEE, since Serialize accepts no other
// length. A byte it failed to write stays 0xEE.
Bytes SerializeExact(const CDBItem& item)
{
    Bytes out(item.CalcLength(), 0xEE);
    EXPECT_NE(0, item.Serialize(out.data(), static_cast<int>(out.size())));
    return out;
}

}  // namespace

TEST(CdbRecord, FreshRecordsHaveTheDocumentedDefaults)
{
    const CDBFTItem item;
    // The undefined key has its upper 32 bits zero, not all bits set.
    EXPECT_EQ(UNDEFINED_KEY, 0x00000000FFFFFFFFull);
    EXPECT_EQ(item.Descr.Local, UNDEFINED_KEY);
    EXPECT_EQ(item.Descr.Remote, UNDEFINED_KEY);
    EXPECT_EQ(item.Descr.Parent, UNDEFINED_KEY);
    EXPECT_EQ(item.Descr.Type, ITEM_TYPE_UNKNOWN);
    EXPECT_EQ(item.Descr.State, 0u);
    EXPECT_EQ(item.Descr.Flags, 0u);
    EXPECT_EQ(item.m_timestamp, 0u);
    EXPECT_EQ(item.m_restrictTime, 0u);
    EXPECT_EQ(item.m_itemTime, 0u);
    EXPECT_EQ(item.m_endTime, 0u);
    EXPECT_EQ(item.m_retriesLeft, 3);
    EXPECT_EQ(item.m_attachCells.GetSize(), 0);
    EXPECT_EQ(item.m_bVirtualDeleted, 0);
    EXPECT_EQ(item.m_pItem, nullptr);
    EXPECT_EQ(item.dbPresent, 0);
    EXPECT_EQ(item.m_bQueued, 0);
}

TEST(CdbRecord, DescriptorIs36LittleEndianBytesInFieldOrder)
{
    ItemDescriptor d;
    d.Local = 0x0807060504030201ull;
    d.Remote = 0x1817161514131211ull;
    d.Parent = 0x2827262524232221ull;
    d.Type = ITEM_TYPE_ATTACHMENT;
    d.State = 0x34333231u;
    d.Flags = 0x44434241u;
    unsigned char buf[40];
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(36, ItemDescriptor::Size());
    ASSERT_EQ(36, d.ToBuffer(buf, 36));
    const Bytes b(buf, buf + 40);
    EXPECT_EQ(GetU64(b, 0), d.Local);
    EXPECT_EQ(GetU64(b, 8), d.Remote);
    EXPECT_EQ(GetU64(b, 16), d.Parent);
    // The type is written as a 32-bit number; ITEM_TYPE_ATTACHMENT is expected to be 6.
    EXPECT_EQ(GetU32(b, 24), 6u);
    EXPECT_EQ(GetU32(b, 28), d.State);
    EXPECT_EQ(GetU32(b, 32), d.Flags);
    EXPECT_EQ(GetU32(b, 36), 0xEEEEEEEEu) << "wrote past 36 bytes";

    ItemDescriptor back;
    // With version 2, Assign returns the 36 bytes it consumed, and the descriptor compares equal
    // to the original.
    ASSERT_EQ(36, back.Assign(buf, 36, 2));
    EXPECT_EQ(back, d);

    // Too little room or input: nothing written, nothing read.
    unsigned char small[35];
    std::memset(small, 0xEE, sizeof small);
    EXPECT_EQ(0, d.ToBuffer(small, 35));
    EXPECT_EQ(small[0], 0xEE);
    ItemDescriptor untouched;
    // One byte short: Assign returns 0 and leaves the descriptor at its defaults.
    EXPECT_EQ(0, untouched.Assign(buf, 35, 2));
    EXPECT_EQ(untouched, ItemDescriptor());
    EXPECT_EQ(0, untouched.Assign(nullptr, 36, 2));
}

// Each class writes its own type byte and the virtual-deleted byte only when it has one.
TEST(CdbRecord, SerializedFormOfEachClassMatchesTheLayout)
{
    struct Row {
        const char* name;
        std::function<std::unique_ptr<CDBItem>(const RawRecord&)> make;
        uint8_t type;
        bool hasVirtualDeleted;
    };
    const Row rows[] = {
        {"CDBItem",
         [](const RawRecord& r) {
             auto p = std::make_unique<CDBItem>();
             Fill(*p, r);
             // The upcast lets all three classes go through the same factory type.
             return std::unique_ptr<CDBItem>(std::move(p));
         },
         0, false},
        {"CDBItemEx",
         [](const RawRecord& r) {
             auto p = std::make_unique<CDBItemEx>();
             Fill(*p, r);
             p->m_bVirtualDeleted = r.virtualDeleted;
             return std::unique_ptr<CDBItem>(std::move(p));
         },
         1, true},
        {"CDBFTItem",
         [](const RawRecord& r) { return std::unique_ptr<CDBItem>(new CDBFTItem(FromRaw(r))); }, 2, true},
    };
    for (const Row& row : rows) {
        for (int cells : {0, 1, 3}) {
            SCOPED_TRACE(std::string(row.name) + " cells " + std::to_string(cells));
            const RawRecord raw = Sample(cells);
            const auto item = row.make(raw);
            const Bytes expected = Record(RecordBody(raw, 2, row.hasVirtualDeleted), row.type);
            // The flag byte makes 63 against 62, and each cell adds 16; for example, a CDBFTItem
            // with 3 cells is 63 + 48 = 111.
            EXPECT_EQ(item->CalcLength(), (row.hasVirtualDeleted ? 63u : 62u) + 16u * cells);
            EXPECT_EQ(SerializeExact(*item), expected);
        }
    }
}

TEST(CdbRecord, SerializeRefusesAnyOtherLengthAndWritesNothing)
{
    const CDBFTItem item = FromRaw(Sample(2));
    const int len = static_cast<int>(item.CalcLength());
    // Off by one either way, zero and negative are each refused.
    for (int offered : {len - 1, len + 1, 0, -1}) {
        SCOPED_TRACE(offered);
        Bytes buf(static_cast<size_t>(len + 8), 0xEE);
        EXPECT_EQ(0, item.Serialize(buf.data(), offered));
        EXPECT_EQ(buf, Bytes(static_cast<size_t>(len + 8), 0xEE));
    }
    EXPECT_EQ(0, item.Serialize(nullptr, len));
}

TEST(CdbRecord, AssignReadsVersion1And2Bodies)
{
    struct Row {
        const char* name;
        uint32_t version;
        int cells;
        uint8_t expectedRetries;
    };
    const Row rows[] = {
        {"version 2", 2, 0, 7},
        {"version 2 with cells", 2, 3, 7},
        {"version 1 keeps 3 retries", 1, 0, 3},
        {"version 1 with cells", 1, 2, 3},
        {"version 0 reads like 1", 0, 1, 3},
        {"a later version reads like 2", 5, 1, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RawRecord raw = Sample(row.cells);
        const Bytes body = RecordBody(raw, row.version);
        // An exact-size heap copy lets any read past the body hit memory the copy does not own.
        const auto heap = std::make_unique<unsigned char[]>(body.size());
        std::memcpy(heap.get(), body.data(), body.size());
        CDBFTItem item;
        // A full body is consumed entirely, so Assign returns its size.
        ASSERT_EQ(static_cast<int>(body.size()), item.Assign(heap.get(), static_cast<int>(body.size()), row.version));
        RawRecord expected = raw;
        // Bodies below version 2 load 3 retries, while version 2 and later keep the stored 7.
        expected.retries = row.expectedRetries;
        ExpectSameSaved(item, FromRaw(expected), row.name);
    }
}

// Every prefix of a body is refused without reading past it (ASan watches the exact
// heap copies) and without changing the record.
TEST(CdbRecord, AssignRefusesEveryTruncationAndLeavesTheRecordUnchanged)
{
    const Bytes body = RecordBody(Sample(2), 2);
    const CDBFTItem before = FromRaw(Sample(1));
    for (size_t cut = 0; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A cut of 0 still gets a one-byte allocation, but Assign is told the length is 0.
        const auto heap = std::make_unique<unsigned char[]>(cut ? cut : 1);
        if (cut) std::memcpy(heap.get(), body.data(), cut);
        CDBFTItem item(before);
        // A truncated body gives -1 here, where a short descriptor gave 0.
        EXPECT_EQ(-1, item.Assign(heap.get(), static_cast<int>(cut), 2));
        ExpectSameSaved(item, before, "after refused assign");
    }
}

TEST(CdbRecord, AssignRefusesCellCountsTheBodyCannotHold)
{
    struct Row {
        const char* name;
        int cellsPresent;
        uint32_t countClaimed;
    };
    const Row rows[] = {
        {"one cell claimed, none there", 0, 1},
        {"three claimed, two there", 2, 3},
        {"count near 2^28", 0, 0x0FFFFFFFu},
        {"count 2^32 - 1", 1, 0xFFFFFFFFu},
        {"count whose byte size wraps 32 bits", 0, 0x10000000u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes body = RecordBody(Sample(row.cellsPresent), 2, true, row.countClaimed);
        CDBFTItem item;
        EXPECT_EQ(-1, item.Assign(body.data(), static_cast<int>(body.size()), 2));
        // A refused body adds no cells.
        EXPECT_EQ(item.m_attachCells.GetSize(), 0);
    }
}

TEST(CdbRecord, AssignConsumesOnlyItsOwnBytes)
{
    // Bytes after the body belong to someone else: the result tells the loader.
    Bytes body = RecordBody(Sample(1), 2);
    const int own = static_cast<int>(body.size());
    body.push_back(0x55);
    CDBFTItem item;
    // The result is the body's own length, not the length offered, which tells the loader where
    // its record ended.
    EXPECT_EQ(own, item.Assign(body.data(), own + 1, 2));
    // A base record has no virtual-deleted byte.
    CDBItem base;
    // A base record reads one byte less because it has no virtual-deleted byte, and leaves that
    // byte unread.
    EXPECT_EQ(own - 1, base.Assign(body.data(), own + 1, 2));
}

TEST(CdbRecord, CopiesAreDeepExceptTheContentPointer)
{
    CNote note;
    CDBFTItem original = FromRaw(Sample(2));
    original.m_pItem = &note;
    original.dbPresent = 3;
    original.m_bQueued = 1;

    CDBFTItem copied(original);
    CDBFTItem assigned;
    assigned = original;
    for (CDBFTItem* c : {&copied, &assigned}) {
        ExpectSameSaved(*c, original, "copy");
        // The content pointer is copied as is, so both records point at the same note.
        EXPECT_EQ(c->m_pItem, &note);
        EXPECT_EQ(c->dbPresent, 3);
        EXPECT_EQ(c->m_bQueued, 1);
        // Each copy has its own cell buffer, so the write below must not reach the original.
        ASSERT_NE(c->m_attachCells.GetData(), original.m_attachCells.GetData());
        c->m_attachCells[0].Remote = 42;
    }
    // The original keeps its value after both copies were changed.
    EXPECT_EQ(original.m_attachCells[0].Remote, Sample(2).cells[0].Remote);

    const CDBFTItem& alias = assigned;
    assigned = alias;  // self-assignment keeps everything
    // The cells after self-assignment are those of assigned, including the 42 written into it
    // above.
    EXPECT_EQ(assigned.m_attachCells.GetSize(), 2);
    EXPECT_EQ(assigned.m_attachCells[0].Remote, 42u);
}
