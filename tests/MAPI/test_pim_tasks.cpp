// Tasks and notes as messages of the store: both ways, the completion date, listing
// in the folder the server named, server updates, and refused writes.
#include "pim_fixture.h"
#include "store_helper.h"

namespace adaptertest {
namespace {

// Fixture for task and note checks on top of PimTest. It adds items to the inbox through the
// adapter and reads them back by id. It also opens the same messages directly in the store to
// check properties that the item classes do not expose.
class PimTasks : public PimTest {
protected:
    // Adds through AddPim into the folder id of MAPI_FOLDER_INBOX, and hands the new item's id
    // back through id.
    MSG_INTERFACE_RET_CODE AddInbox(const CItemBase& item, MESSAGE_ITEM_TYPE type, uint64_t* id)
    {
        return AddPim(item, type, id, FolderId(MAPI_FOLDER_INBOX));
    }
    // Reads an item back by id alone, as the engine does, with a descriptor built only from type,
    // id and the inbox parent. When result is given, the code is passed back unchecked; otherwise
    // anything but MSG_INTERFACE_RET_OK fails the check. The returned pointer owns the item, and
    // it is empty when GetItem gave an item that is not a T.
    template <class T>
    std::unique_ptr<T> ReadById(uint64_t id, MESSAGE_ITEM_TYPE type, MSG_INTERFACE_RET_CODE* result = nullptr)
    {
        CDBFTItem d;  // an engine record: no entry id
        d.Descr.Type = type;
        d.Descr.Local = id;
        d.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
        CItemBase* out = nullptr;
        const MSG_INTERFACE_RET_CODE r = m_adapter->GetItem(&d, &out, 0);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, MSG_INTERFACE_RET_OK);
        return std::unique_ptr<T>(dynamic_cast<T*>(out));
    }
    // The task's completion properties as stored.
    void Completion(uint64_t id, double* percent, SYSTEMTIME* completed, bool* complete)
    {
        *percent = -1;
        *completed = SYSTEMTIME{};
        *complete = false;
        // The outputs are preset to the "not written" values the rows use (-1, a zero time,
        // false), so an absent property leaves them unchanged. ASSERT_NE returns from this void
        // helper before any property is read.
        IMessage* message = FindStored(id);
        ASSERT_NE(message, nullptr);
        static const GUID set = {0x00062003, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
        MAPINAMEID names[3];
        LPMAPINAMEID pointers[3];
        const LONG ids[3] = {0x8102, 0x810F, 0x811C};
        // Three named properties in one property set are mapped by GetIDsFromNames to this store's
        // tags, in the same order as ids.
        for (int i = 0; i < 3; ++i) {
            names[i].lpguid = const_cast<LPGUID>(&set);
            names[i].ulKind = MNID_ID;
            names[i].Kind.lID = ids[i];
            pointers[i] = &names[i];
        }
        LPSPropTagArray tags = nullptr;
        ASSERT_EQ(message->GetIDsFromNames(3, pointers, 0, &tags), S_OK);
        // The tags are rebuilt in place with PROP_TAG from their ids and the type each slot must
        // hold: slot 0 a double, slot 1 a time, slot 2 a boolean. The edited array then serves as
        // the GetProps request.
        SPropTagArray* ask = tags;
        ask->aulPropTag[0] = PROP_TAG(PT_DOUBLE, PROP_ID(ask->aulPropTag[0]));
        ask->aulPropTag[1] = PROP_TAG(PT_SYSTIME, PROP_ID(ask->aulPropTag[1]));
        ask->aulPropTag[2] = PROP_TAG(PT_BOOLEAN, PROP_ID(ask->aulPropTag[2]));
        ULONG n = 0;
        LPSPropValue vals = nullptr;
        // The return code is not checked. A property that is not set comes back with PT_ERROR as
        // its type, so the type tests below keep the preset values.
        message->GetProps(ask, 0, &n, &vals);
        if (vals && PROP_TYPE(vals[0].ulPropTag) == PT_DOUBLE)
            *percent = vals[0].Value.dbl;
        if (vals && PROP_TYPE(vals[1].ulPropTag) == PT_SYSTIME)
            FileTimeToSystemTime(&vals[1].Value.ft, completed);
        if (vals && PROP_TYPE(vals[2].ulPropTag) == PT_BOOLEAN)
            *complete = vals[2].Value.b != 0;
        // Both buffers come from MAPI and are freed with MAPIFreeBuffer, and the message obtained
        // from FindStored is released.
        MAPIFreeBuffer(vals);
        MAPIFreeBuffer(tags);
        message->Release();
    }
    // Returns the inbox message whose entry id maps through MapiObjectId to id, or null when none
    // matches; the caller must release it. The store helper is created on the first call and kept
    // until TearDown.
    IMessage* FindStored(uint64_t id)
    {
        if (!m_store)
            m_store = std::make_unique<StoreHelper>(u"kavro.user@example.com");
        IMAPIFolder* inbox = m_store->FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
        IMessage* found = nullptr;
        // Stops at the first entry id whose object id matches.
        for (const std::string& eid : StoreHelper::EntryIds(inbox)) {
            mapi_TEntryid e;
            e.set(static_cast<ULONG>(eid.size()), reinterpret_cast<const ENTRYID*>(eid.data()));
            if (MapiObjectId(e) == id) {
                found = m_store->Message(eid);
                break;
            }
        }
        // The inbox is released whether or not a message was found.
        inbox->Release();
        return found;
    }
    // Shared by every FindStored call in one test; it stays null until the first lookup.
    std::unique_ptr<StoreHelper> m_store;
    // The helper is reset before PimTest::TearDown runs, so its store objects are let go before
    // the fixture's own teardown.
    void TearDown() override
    {
        m_store.reset();
        PimTest::TearDown();
    }
};

TEST_F(PimTasks, TasksBothWaysWithTheirCompletion)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // Each row is one task written through the adapter; percent and completed state what the store
    // must hold afterwards.
    const struct {
        const char* name;
        uint32_t status;
        SYSTEMTIME due, start;
        double percent;          // -1: not written
        SYSTEMTIME completed;    // zero: not written
    } rows[] = {
        {"open with both dates", TASK_STATUS_OPEN, Date(2026, 5, 2), Date(2026, 4, 1), -1, SYSTEMTIME{}},
        {"done, due only", TASK_STATUS_COMPLETE, Date(2026, 5, 2), SYSTEMTIME{}, 1.0, Date(2026, 5, 2)},
        {"done, start only", TASK_STATUS_COMPLETE, SYSTEMTIME{}, Date(2026, 4, 1), 1.0, Date(2026, 4, 1)},
        {"done, both: the later", TASK_STATUS_COMPLETE, Date(2026, 3, 9), Date(2026, 4, 1), 1.0, Date(2026, 4, 1)},
        {"done, same month: the later day", TASK_STATUS_COMPLETE, Date(2026, 4, 20), Date(2026, 4, 3), 1.0,
         Date(2026, 4, 20)},
        {"done, no dates", TASK_STATUS_COMPLETE, SYSTEMTIME{}, SYSTEMTIME{}, -1, SYSTEMTIME{}},
    };
    // The rows trace the completion date. An open task gets none. A done task takes its due date,
    // or its start date, or the later of the two when both are set, down to the day within one
    // month. A done task with neither date gets no date and no percent, yet its complete flag
    // still follows the status.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CTask t;
        t.SetSummary(u"Report");
        t.SetDescription(u"Write the report");
        t.SetStatus(static_cast<TASK_STATUS_TYPE>(row.status));
        t.SetDueDate(row.due);
        t.SetStartDate(row.start);
        uint64_t id = 0;
        ASSERT_EQ(AddInbox(t, ITEM_TYPE_TASK, &id), MSG_INTERFACE_RET_OK);
        // m_lastAdded holds the descriptor of the last add; it must be a MAPIItem with an entry id
        // and a non-zero timestamp.
        auto* added = dynamic_cast<MAPIItem*>(m_lastAdded.get());
        ASSERT_NE(added, nullptr);
        EXPECT_FALSE(added->m_EntryID.isempty());
        EXPECT_NE(added->m_timestamp, 0u);
        auto back = ReadById<CTask>(id, ITEM_TYPE_TASK);
        ASSERT_TRUE(back);
        // The task read back must compare equal to the one written, so status, text and both dates
        // survive the round trip.
        EXPECT_TRUE(*back == t);
        double percent;
        SYSTEMTIME completed;
        bool complete;
        Completion(id, &percent, &completed, &complete);
        // The double is compared exactly; -1 means no percent was stored.
        EXPECT_EQ(percent, row.percent);
        EXPECT_EQ(completed.wYear, row.completed.wYear);
        EXPECT_EQ(completed.wMonth, row.completed.wMonth);
        EXPECT_EQ(completed.wDay, row.completed.wDay);
        // The boolean is true for every done row, including the one without dates.
        EXPECT_EQ(complete, row.status == TASK_STATUS_COMPLETE);
    }
}

TEST_F(PimTasks, TasksAndNotesStayListedAndTakeServerUpdates)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CTask t;
    t.SetSummary(u"Report");
    t.SetStatus(TASK_STATUS_OPEN);
    CNote n;
    n.SetText(u"Buy milk");
    uint64_t taskId = 0, noteId = 0;
    ASSERT_EQ(AddInbox(t, ITEM_TYPE_TASK, &taskId), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(AddInbox(n, ITEM_TYPE_NOTE, &noteId), MSG_INTERFACE_RET_OK);
    // The note is readable by its id right after the add.
    EXPECT_EQ(Text(ReadById<CNote>(noteId, ITEM_TYPE_NOTE)->GetText()), u"Buy milk");

    MSG_INTERFACE_RET_CODE r;
    // Lists the inbox as the engine does; both new items must appear, each with its own type.
    auto children = FolderChildren(FolderId(MAPI_FOLDER_INBOX), &r);
    ASSERT_EQ(r, MSG_INTERFACE_RET_OK);
    bool sawTask = false, sawNote = false;
    for (const auto& d : children) {
        if (d->Descr.Local == taskId) {
            sawTask = true;
            EXPECT_EQ(d->Descr.Type, static_cast<uint32_t>(ITEM_TYPE_TASK));
            CItemDigest expected;
            // The listing must carry the same digest that the original task computes for itself.
            ASSERT_EQ(t.GetDigest(expected), MESSAGE_ITEM_RET_OK);
            EXPECT_TRUE(d->m_Digest == expected);
        }
        if (d->Descr.Local == noteId) {
            sawNote = true;
            EXPECT_EQ(d->Descr.Type, static_cast<uint32_t>(ITEM_TYPE_NOTE));
        }
    }
    EXPECT_TRUE(sawTask);
    EXPECT_TRUE(sawNote);

    // Server updates through engine records (no entry id).
    CTask done = t;
    // A copy with a new status and summary goes in through a descriptor without an entry id, so
    // the adapter has to find the message by type, id and parent alone.
    done.SetStatus(TASK_STATUS_COMPLETE);
    done.SetSummary(u"Report (sent)");
    CDBFTItem taskRecord;
    taskRecord.Descr.Type = ITEM_TYPE_TASK;
    taskRecord.Descr.Local = taskId;
    taskRecord.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
    EXPECT_EQ(m_adapter->CommandUpdate(&taskRecord, &done), MSG_INTERFACE_RET_OK);
    // The whole task read back must equal the updated copy.
    EXPECT_TRUE(*ReadById<CTask>(taskId, ITEM_TYPE_TASK) == done);
    CNote changed;
    changed.SetText(u"Buy oat milk");
    CDBFTItem noteRecord;
    noteRecord.Descr.Type = ITEM_TYPE_NOTE;
    noteRecord.Descr.Local = noteId;
    noteRecord.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
    // The note update replaces its text outright.
    EXPECT_EQ(m_adapter->CommandUpdate(&noteRecord, &changed), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(Text(ReadById<CNote>(noteId, ITEM_TYPE_NOTE)->GetText()), u"Buy oat milk");
    EXPECT_EQ(m_sink.Count(), 0u) << "the adapter's own writes are not reported";
}

TEST_F(PimTasks, RefusedWritesFailAndLeaveNothing)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    MSG_INTERFACE_RET_CODE r;
    // The inbox count before any failed write is the baseline that each row is checked against.
    const size_t before = FolderChildren(FolderId(MAPI_FOLDER_INBOX), &r).size();
    ASSERT_EQ(r, MSG_INTERFACE_RET_OK);
    CTask t;
    t.SetSummary(u"Report");
    CNote n;
    n.SetText(u"x");
    // Each row makes one MAPI operation of the add fail with MAPI_E_DISK_ERROR; the task rows also
    // cover GetIDsFromNames, and the note rows do not.
    const struct {
        MapiOp op;
        const CItemBase* item;
        MESSAGE_ITEM_TYPE type;
    } rows[] = {
        {MapiOp::SetProps, &t, ITEM_TYPE_TASK},
        {MapiOp::SaveChanges, &t, ITEM_TYPE_TASK},
        {MapiOp::CreateMessage, &t, ITEM_TYPE_TASK},
        {MapiOp::GetIDsFromNames, &t, ITEM_TYPE_TASK},
        {MapiOp::SetProps, &n, ITEM_TYPE_NOTE},
        {MapiOp::SaveChanges, &n, ITEM_TYPE_NOTE},
        {MapiOp::CreateMessage, &n, ITEM_TYPE_NOTE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.op));
        InjectMapiFault(row.op, MAPI_E_DISK_ERROR, 1);
        uint64_t id = 0;
        // Every injected failure must surface as MSG_INTERFACE_RET_STORE_ERROR.
        EXPECT_EQ(AddInbox(*row.item, row.type, &id), MSG_INTERFACE_RET_STORE_ERROR);
        // Faults are cleared before the listing, so the listing runs without injection and no
        // fault reaches the next row.
        ClearMapiFaults();
        // An unchanged count means no message created before the failing step was left in the
        // folder.
        EXPECT_EQ(FolderChildren(FolderId(MAPI_FOLDER_INBOX), &r).size(), before) << "no orphan message";
    }
    uint64_t id = 0;
    // A clean add after the rows must succeed, so no injected fault remains.
    ASSERT_EQ(AddInbox(t, ITEM_TYPE_TASK, &id), MSG_INTERFACE_RET_OK);
    CDBFTItem record;
    record.Descr.Type = ITEM_TYPE_TASK;
    record.Descr.Local = id;
    record.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
    CTask changed = t;
    changed.SetSummary(u"changed");
    // A failing SetProps during an update returns a store error, and the stored summary stays
    // "Report".
    InjectMapiFault(MapiOp::SetProps, MAPI_E_DISK_ERROR, 1);
    EXPECT_EQ(m_adapter->CommandUpdate(&record, &changed), MSG_INTERFACE_RET_STORE_ERROR);
    ClearMapiFaults();
    EXPECT_EQ(Text(ReadById<CTask>(id, ITEM_TYPE_TASK)->GetSummary()), u"Report");
}

}  // namespace
}  // namespace adaptertest
