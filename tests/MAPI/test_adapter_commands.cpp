// The engine's commands on the adapter (folders, updates, deletes, the Outbox,
// requested attachments, ClearPersistentData), the reports of the user's changes,
// the report gate and the pending-download file.
#include <fstream>
#include <iterator>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

#include "adapter_fixture.h"
#include "store_helper.h"
#include "Common/RMSafeFile.h"
#include "Platform/Clock.h"
#include "Platform/StringResources.h"

namespace adaptertest {
namespace {

// Builds the string from exactly GetLength() characters of the CRMString's buffer.
std::u16string U(const CRMString& s)
{
    return std::u16string(static_cast<const WCHAR*>(s), static_cast<size_t>(s.GetLength()));
}

// Copies an entry id's raw bytes into a std::string, the form StoreHelper takes; Eid below turns
// such bytes back into an entry id.
std::string Bytes(const mapi_TEntryid& id)
{
    return std::string(reinterpret_cast<const char*>(id.bytes()), id.size());
}

mapi_TEntryid Eid(const std::string& bytes)
{
    mapi_TEntryid id;
    id.set(static_cast<ULONG>(bytes.size()), reinterpret_cast<const ENTRYID*>(bytes.data()));
    return id;
}

using AdapterCommands = AdapterTest;

TEST_F(AdapterCommands, FoldersUnderTheAccountMapOntoExistingOnes)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // Each row gives a folder type and path added under the account root, the expected result, and
    // the id the folder should map onto.
    struct Row {
        FOLDER_TYPE type;
        const char16_t* path;
        MSG_INTERFACE_RET_CODE result;
        uint64_t id;
    } rows[] = {
        {FOLDER_TYPE_CALENDAR, u"Calendar", MSG_INTERFACE_RET_OK, POOM_CALENDAR_FOLDER_ID},
        {FOLDER_TYPE_CONTACTS, u"Contacts", MSG_INTERFACE_RET_OK, POOM_CONTACTS_FOLDER_ID},
        {FOLDER_TYPE_OTHER, u"Inbox", MSG_INTERFACE_RET_OK, FolderId(MAPI_FOLDER_INBOX)},
        {FOLDER_TYPE_SENT, u"Sent", MSG_INTERFACE_RET_OK, FolderId(MAPI_FOLDER_SENT)},
        {FOLDER_TYPE_OTHER, u"Elsewhere", MSG_INTERFACE_RET_FAILED, UNDEFINED_KEY},
    };
    for (const Row& r : rows) {
        // Narrows the UTF-16 path character by character for the trace label; this is enough for
        // the ASCII paths in the table.
        SCOPED_TRACE(std::string(r.path, r.path + std::char_traits<char16_t>::length(r.path)));
        CDirectory dir;
        dir.SetFolderType(r.type);
        dir.SetPath(r.path);
        dir.SetName(r.path);
        CDBFTItem original;
        original.Descr.Type = ITEM_TYPE_FOLDER;
        original.Descr.Parent = kAccountLocal;
        CDBFTItem* item = &original;
        // Inbox and Sent map onto the store's existing folders, Calendar and Contacts onto the
        // fixed POOM ids, and the unknown "Elsewhere" path is refused.
        EXPECT_EQ(m_adapter->CommandAdd(item, &dir), r.result);
        // CommandAdd replaces the item even when it fails, so each round deletes the replacement.
        ASSERT_NE(item, &original);
        if (r.result == MSG_INTERFACE_RET_OK) {
            EXPECT_EQ(item->Descr.Local, r.id);
        }
        delete item;
    }
    CDBFTItem original;
    original.Descr.Type = ITEM_TYPE_MAIL;
    CDBFTItem* item = &original;
    // A mail with no content is refused.
    EXPECT_EQ(m_adapter->CommandAdd(item, nullptr), MSG_INTERFACE_RET_FAILED);
    // With the type cast from 10, even a non-null mail is refused.
    original.Descr.Type = static_cast<MESSAGE_ITEM_TYPE>(10);
    CMail mail;
    EXPECT_EQ(m_adapter->CommandAdd(item, &mail), MSG_INTERFACE_RET_FAILED);
    delete item;
}

TEST_F(AdapterCommands, NewSubfolderTakesMailAtOnceAndCanBeRenamed)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CDirectory dir;
    dir.SetName(u"Projects");
    dir.SetPath(u"Inbox\\Projects");
    CDBFTItem original;
    original.Descr.Type = ITEM_TYPE_FOLDER;
    original.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
    CDBFTItem* item = &original;
    // The add returns a new item through `item`; ownership passes to `folder` on the next line.
    ASSERT_EQ(m_adapter->CommandAdd(item, &dir), MSG_INTERFACE_RET_OK);
    std::unique_ptr<CDBFTItem> folder(item);
    const uint64_t id = folder->Descr.Local;
    // The folder's id is derived from its entry id together with the Inbox's id through
    // MapiSubfolderId.
    EXPECT_EQ(id, MapiSubfolderId(dynamic_cast<MAPIItem*>(item)->m_EntryID, FolderId(MAPI_FOLDER_INBOX)));
    // A mail can go into the new folder straight after it is created.
    EXPECT_EQ(AddMail(SampleMail(), id), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(FolderChildren(id).size(), 1u);
    // It is a child of the Inbox now.
    const auto inboxChildren = FolderChildren(FolderId(MAPI_FOLDER_INBOX));
    ASSERT_EQ(inboxChildren.size(), 1u);
    EXPECT_EQ(inboxChildren[0]->Descr.Local, id);

    CDirectory renamed;
    // The update carries only the new name; the path read back is rebuilt under the parent, for
    // example Inbox\Projects becomes Inbox\Archive.
    renamed.SetName(u"Archive");
    CDBFTItem update;
    update.Descr.Type = ITEM_TYPE_FOLDER;
    update.Descr.Local = id;
    update.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
    ASSERT_EQ(m_adapter->CommandUpdate(&update, &renamed), MSG_INTERFACE_RET_OK);
    CItemBase* out = nullptr;
    ASSERT_EQ(m_adapter->GetItem(&update, &out, 0), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(U(dynamic_cast<CDirectory*>(out)->GetPath()), u"Inbox\\Archive");
    delete out;
}

TEST_F(AdapterCommands, UpdatesOfMail)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(SampleMail(), FolderId(MAPI_FOLDER_INBOX), &d), MSG_INTERFACE_RET_OK);
    StoreHelper store(u"kavro.user@example.com");
    IMessage* msg = store.Message(Bytes(dynamic_cast<MAPIItem*>(d.get())->m_EntryID));
    ASSERT_NE(msg, nullptr);
    // The read state either way, from the descriptor's flag; a plain record works too.
    CDBFTItem record;
    // A plain CDBFTItem has no entry id, so the adapter has to find the message by its Local id.
    record.Descr = d->Descr;
    // Setting read, then unread, then read again shows the flag being written in both directions
    // and not only turned on.
    for (bool read : {true, false, true}) {
        record.Descr.Flags = read ? DB_FLAG_READ : 0;
        ASSERT_EQ(m_adapter->CommandUpdate(&record, nullptr), MSG_INTERFACE_RET_OK);
        EXPECT_EQ(StoreHelper::Long(msg, PR_MESSAGE_FLAGS) & MSGFLAG_READ, read ? 1u : 0u);
    }
    // The whole mail.
    CMail changed = SampleMail();
    changed.SetSubject(u"Changed subject");
    // Updating with a whole CMail rewrites the message; the single recipient of SampleMail
    // survives the rewrite.
    ASSERT_EQ(m_adapter->CommandUpdate(d.get(), &changed), MSG_INTERFACE_RET_OK);
    auto back = ReadMail(*d);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(U(back->GetSubject()), u"Changed subject");
    EXPECT_EQ(back->GetTo().GetSize(), 1);
    msg->Release();
    // Nothing reported for the adapter's own changes.
    m_sink.WaitFor(1, 300);
    EXPECT_EQ(m_sink.Count(), 0u);
    // Parent UNDEFINED_KEY: nothing to do; a message gone: not found.
    record.Descr.Parent = UNDEFINED_KEY;
    // With the Parent set to UNDEFINED_KEY the update succeeds without touching the store.
    EXPECT_EQ(m_adapter->CommandUpdate(&record, nullptr), MSG_INTERFACE_RET_OK);
    record.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
    record.Descr.Local = 1234;
    // The unknown Local 1234 in a known folder gives NOT_FOUND.
    EXPECT_EQ(m_adapter->CommandUpdate(&record, nullptr), MSG_INTERFACE_RET_NOT_FOUND);
}

TEST_F(AdapterCommands, AccountUpdateWritesReplyAddressAndTellsTheWatcher)
{
    // With an empty address, Start writes the reply address as "<>".
    CMAAccount noAddress = m_account;
    noAddress.SetEmail(u"");
    ASSERT_EQ(Start(&noAddress), MSG_INTERFACE_RET_OK);
    {
        StoreHelper store(u"kavro.user@example.com");
        EXPECT_EQ(store.StoreText(PR_EMAIL_ADDRESS), u"<>");
    }
    CMAAccount server = m_account;
    server.SetEmail(u"New.Address@Example.com");
    CDBFTItem item;
    item.Descr.Type = ITEM_TYPE_ACCOUNT;
    item.Descr.Local = kAccountLocal;
    ASSERT_EQ(m_adapter->CommandUpdate(&item, &server), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(m_watcher.calls, 1);
    EXPECT_EQ(U(m_watcher.last.GetEmail()), u"New.Address@Example.com");
    StoreHelper store(u"kavro.user@example.com");
    EXPECT_EQ(store.StoreText(PR_EMAIL_ADDRESS), u"<new.address@example.com>");
    // Without data the rules are unlocked.
    CMAAccount locked = m_account;
    locked.SetLockRules(1);
    m_adapter->SetAccount(locked);
    // An account update with no content clears the rule lock set just before and notifies the
    // watcher a second time.
    ASSERT_EQ(m_adapter->CommandUpdate(&item, nullptr), MSG_INTERFACE_RET_OK);
    CMAAccount now;
    // GetAccount returns 1 here together with the copied account.
    ASSERT_EQ(m_adapter->GetAccount(now), 1);
    EXPECT_EQ(now.GetLockRules(), 0);
    EXPECT_EQ(m_watcher.calls, 2);
}

TEST_F(AdapterCommands, Deletes)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    StoreHelper store(u"kavro.user@example.com");
    IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
    IMAPIFolder* deleted = store.FolderByTag(PR_IPM_WASTEBASKET_ENTRYID);
    IMAPIFolder* outbox = store.FolderByTag(PR_IPM_OUTBOX_ENTRYID);
    IMAPIFolder* sent = store.FolderByTag(PR_IPM_SENTMAIL_ENTRYID);
    ASSERT_TRUE(inbox && deleted && outbox && sent);

    std::unique_ptr<CDBFTItem> a;
    ASSERT_EQ(AddMail(SampleMail(), FolderId(MAPI_FOLDER_INBOX), &a), MSG_INTERFACE_RET_OK);
    // A delete in the Inbox moves the message into Deleted Items; it does not erase it.
    ASSERT_EQ(m_adapter->CommandDelete(a.get()), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(StoreHelper::Count(inbox), 0u);
    EXPECT_EQ(StoreHelper::Count(deleted), 1u);
    // Gone now: the same delete again finds nothing.
    EXPECT_EQ(m_adapter->CommandDelete(a.get()), MSG_INTERFACE_RET_NOT_FOUND);

    // A record of the engine's database (no entry id) is found by its id.
    std::unique_ptr<CDBFTItem> b;
    ASSERT_EQ(AddMail(SampleMail(), FolderId(MAPI_FOLDER_INBOX), &b), MSG_INTERFACE_RET_OK);
    CDBFTItem record;
    record.Descr = b->Descr;
    // The record found by its Local id also lands in Deleted Items, bringing that folder's count
    // to 2.
    ASSERT_EQ(m_adapter->CommandDelete(&record), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(StoreHelper::Count(deleted), 2u);

    // Outbox -> Sent Items (the message stays the server's sent mail).
    const std::string composed = StoreHelper::MakeMessage(outbox, u"composed");
    MAPIItem outItem;
    outItem.Descr.Type = ITEM_TYPE_MAIL;
    outItem.Descr.Parent = FolderId(MAPI_FOLDER_OUTBOX);
    outItem.Descr.Local = MapiObjectId(Eid(composed));
    outItem.m_EntryID = Eid(composed);
    // Deleting from the Outbox moves the message into Sent Items.
    ASSERT_EQ(m_adapter->CommandDelete(&outItem), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(StoreHelper::Count(outbox), 0u);
    EXPECT_EQ(StoreHelper::Count(sent), 1u);

    struct Row {
        const char* name;
        uint64_t parent;
        MESSAGE_ITEM_TYPE type;
        uint64_t local;
        MSG_INTERFACE_RET_CODE result;
    } rows[] = {
        {"no parent", UNDEFINED_KEY, ITEM_TYPE_MAIL, 1, MSG_INTERFACE_RET_OK},
        {"a folder", FolderId(MAPI_FOLDER_INBOX), ITEM_TYPE_FOLDER, 5, MSG_INTERFACE_RET_OK},
        {"no entry id, no id", FolderId(MAPI_FOLDER_INBOX), ITEM_TYPE_MAIL, UNDEFINED_KEY, MSG_INTERFACE_RET_OK},
        {"unknown folder", 42, ITEM_TYPE_MAIL, 1, MSG_INTERFACE_RET_FAILED},
        {"gone", FolderId(MAPI_FOLDER_INBOX), ITEM_TYPE_MAIL, 1, MSG_INTERFACE_RET_NOT_FOUND},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CDBFTItem i;
        i.Descr.Parent = r.parent;
        i.Descr.Type = r.type;
        i.Descr.Local = r.local;
        EXPECT_EQ(m_adapter->CommandDelete(&i), r.result);
    }
    // The target folder cannot be opened: deleted outright.
    std::unique_ptr<CDBFTItem> c;
    ASSERT_EQ(AddMail(SampleMail(), FolderId(MAPI_FOLDER_INBOX), &c), MSG_INTERFACE_RET_OK);
    // With opening of the target folder made to fail, the Deleted Items count stays 2 while the
    // Inbox is emptied, so the message is removed without a move.
    InjectMapiFault(MapiOp::OpenEntry, MAPI_E_NOT_FOUND, 1, 1);
    ASSERT_EQ(m_adapter->CommandDelete(c.get()), MSG_INTERFACE_RET_OK);
    ClearMapiFaults();
    EXPECT_EQ(StoreHelper::Count(inbox), 0u);
    EXPECT_EQ(StoreHelper::Count(deleted), 2u);
    for (IMAPIFolder* f : {inbox, deleted, outbox, sent})
        f->Release();
    // None of the deletes above are reported, since they are the adapter's own writes.
    m_sink.WaitFor(1, 300);
    EXPECT_EQ(m_sink.Count(), 0u);
}

TEST_F(AdapterCommands, OutboxAddIsSubmittedAndReportedAsDeleted)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(SampleMail(), FolderId(MAPI_FOLDER_OUTBOX), &d), MSG_INTERFACE_RET_OK);
    // The submitted mail is reported as deleted from the Outbox, under the Local id the add
    // returned.
    ASSERT_TRUE(m_sink.WaitFor(1));
    EXPECT_EQ(m_sink.At(0).descr.State, DB_STATE_DELETE);
    EXPECT_EQ(m_sink.At(0).descr.Local, d->Descr.Local);
    EXPECT_EQ(m_sink.At(0).descr.Parent, FolderId(MAPI_FOLDER_OUTBOX));
    EXPECT_EQ(m_adapter->selfRestarts, 0);

    // A failed submission restarts the application; should the process survive, the
    // message is removed and the add fails.
    InjectMapiFault(MapiOp::SubmitMessage, MAPI_E_CALL_FAILED);
    EXPECT_EQ(AddMail(SampleMail(), FolderId(MAPI_FOLDER_OUTBOX)), MSG_INTERFACE_RET_STORE_ERROR);
    // The failed submission asks for one restart, and the add still returns a store error.
    EXPECT_EQ(m_adapter->selfRestarts, 1);
    StoreHelper store(u"kavro.user@example.com");
    IMAPIFolder* outbox = store.FolderByTag(PR_IPM_OUTBOX_ENTRYID);
    EXPECT_EQ(StoreHelper::Count(outbox), 1u);  // the first one only
    outbox->Release();
}

using AdapterRestartDeathTest = AdapterTest;

TEST_F(AdapterRestartDeathTest, FailedSubmissionEndsTheProcessWithCodeZero)
{
    // The "threadsafe" style re-runs the test binary for the death statement, so the child starts
    // from a clean process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat::SetDeviceRoot(m_root.string());
            CMapiImpl adapter(nullptr, nullptr, DataPath().c_str());
            if (adapter.Init(CRMString(DataPath().c_str()), &m_account) != MSG_INTERFACE_RET_OK)
                std::_Exit(3);
            InjectMapiFault(MapiOp::SubmitMessage, MAPI_E_CALL_FAILED);
            plat::VirtualClock clock(1000, plat::WallFileTime());  // the 2 s wait passes at once
            CMail mail = SampleMail();
            CDBFTItem original;
            original.Descr.Type = ITEM_TYPE_MAIL;
            original.Descr.Parent = adapter.FolderIdOfKind(MAPI_FOLDER_OUTBOX);
            CDBFTItem* item = &original;
            adapter.CommandAdd(item, &mail);
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AdapterCommands, RequestedAttachmentArrives)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CMail mail = SampleMail();
    CAttachmentArray list;
    CAttachment first;
    // Both attachments are added without data, with sizes 6 and 8, so the stored mail has them
    // only as placeholders.
    first.Add(u"wanted.bin", u"", nullptr, 6);
    first.SetId(70);
    CAttachment second;
    second.Add(u"failing.bin", u"", nullptr, 8);
    second.SetId(71);
    list.Add(first);
    list.Add(second);
    mail.SetAttachments(list);
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX), &d), MSG_INTERFACE_RET_OK);
    const uint64_t messageId = d->Descr.Local;
    StoreHelper store(u"kavro.user@example.com");
    IMessage* msg = store.Message(Bytes(dynamic_cast<MAPIItem*>(d.get())->m_EntryID));
    ASSERT_NE(msg, nullptr);
    // The user asked for both.
    for (int i = 0; i < 2; ++i) {
        IAttach* att = nullptr;
        ASSERT_EQ(msg->OpenAttach(static_cast<ULONG>(d->m_attachCells[i].Local), nullptr, MAPI_MODIFY, &att), S_OK);
        // Marks each attachment as requested with no data, as a user's request would, and
        // registers it as a pending download.
        StoreHelper::SetLong(att, PR_MSG_STATUS, CMapiImpl::kAttRequested | CMapiImpl::kAttNoData);
        att->Release();
        m_adapter->AddDownload(messageId, d->m_attachCells[i].Local);
    }
    StoreHelper::SetLong(msg, PR_MSG_STATUS,
                         CMapiImpl::kMsgFromService | CMapiImpl::kMsgAttachRequested | CMapiImpl::kMsgAttachMissing);
    // Lets the reports caused by these status writes arrive, then drops them so the later counts
    // start from zero.
    m_sink.WaitFor(2, 1000);
    m_sink.Clear();

    // The first arrives with its data.
    CAttachment arrived;
    arrived.Add(u"wanted.bin", u"", reinterpret_cast<const unsigned char*>("abcdef"), 6);
    CDBFTItem item;
    item.Descr.Type = ITEM_TYPE_ATTACHMENT;
    // An attachment update is addressed by the message's Local id as Parent and the attachment's
    // cell as Local.
    item.Descr.Parent = messageId;
    item.Descr.Local = d->m_attachCells[0].Local;
    ASSERT_EQ(m_adapter->CommandUpdate(&item, &arrived), MSG_INTERFACE_RET_OK);
    // The arrived attachment leaves the pending list; the second one stays in it.
    EXPECT_FALSE(m_adapter->IsAlreadyDownloading(messageId, d->m_attachCells[0].Local));
    EXPECT_TRUE(m_adapter->IsAlreadyDownloading(messageId, d->m_attachCells[1].Local));
    ULONG status = StoreHelper::Long(msg, PR_MSG_STATUS);
    EXPECT_TRUE(status & CMapiImpl::kMsgAttachRequested);  // the second is still asked for
    // The second cannot be sent by the server.
    CAttachment failed;
    failed.Add(u"failing.bin", u"", nullptr, 8);
    // A download the server cannot deliver is marked with SetErrDwnload.
    failed.SetErrDwnload(true);
    item.Descr.Local = d->m_attachCells[1].Local;
    ASSERT_EQ(m_adapter->CommandUpdate(&item, &failed), MSG_INTERFACE_RET_OK);
    status = StoreHelper::Long(msg, PR_MSG_STATUS);
    // Once no request is left, the message's requested bit is cleared, while its missing bit stays
    // because the failed attachment has no data.
    EXPECT_EQ(status & CMapiImpl::kMsgAttachRequested, 0u);
    EXPECT_TRUE(status & CMapiImpl::kMsgAttachMissing);  // the failed one has no data
    EXPECT_TRUE(m_adapter->GetDownloads().empty());
    for (int i = 0; i < 2; ++i) {
        IAttach* att = nullptr;
        ASSERT_EQ(msg->OpenAttach(static_cast<ULONG>(d->m_attachCells[i].Local), nullptr, 0, &att), S_OK);
        // The delivered attachment's status drops to 0; the failed one keeps only the no-data bit.
        EXPECT_EQ(StoreHelper::Long(att, PR_MSG_STATUS), i == 0 ? 0u : CMapiImpl::kAttNoData);
        att->Release();
    }
    msg->Release();
    // The data is there to be read.
    auto back = ReadMail(*d);
    ASSERT_NE(back, nullptr);
    // The mail read back lists one attachment, the one whose data arrived.
    ASSERT_EQ(back->GetAttachments().GetSize(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->GetAttachments()[0].GetInfoStruct()->data), 6), "abcdef");
    // The adapter's writes were not reported back.
    m_sink.WaitFor(1, 300);
    EXPECT_EQ(m_sink.Count(), 0u);
    // A message that is gone: nothing to do.
    item.Descr.Parent = 99;
    // Parent 99 is not a message of the store, and the update succeeds as a no-op.
    EXPECT_EQ(m_adapter->CommandUpdate(&item, &arrived), MSG_INTERFACE_RET_OK);
}

// ------------------------------------------------------------------ reports of the user's changes

class AdapterReports : public AdapterTest {
protected:
    // Starts the adapter first, then opens the Inbox, Outbox and Deleted Items through a separate
    // session of the user, whose writes count as user changes.
    void SetUp() override
    {
        AdapterTest::SetUp();
        ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
        m_store = std::make_unique<StoreHelper>(u"kavro.user@example.com");
        m_inbox = m_store->FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
        m_outbox = m_store->FolderByTag(PR_IPM_OUTBOX_ENTRYID);
        m_deleted = m_store->FolderByTag(PR_IPM_WASTEBASKET_ENTRYID);
        ASSERT_TRUE(m_inbox && m_outbox && m_deleted);
    }
    void TearDown() override
    {
        // The folders are released before the session that opened them is reset, and both happen
        // before the adapter fixture is torn down.
        for (IMAPIFolder* f : {m_inbox, m_outbox, m_deleted})
            if (f)
                f->Release();
        m_store.reset();
        AdapterTest::TearDown();
    }
    void Move(const std::string& id, IMAPIFolder* from, IMAPIFolder* to)
    {
        // Wraps the one entry id as the single element of an ENTRYLIST; MESSAGE_MOVE takes the
        // message out of `from`.
        SBinary bin{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(id.data()))};
        ENTRYLIST list{1, &bin};
        ASSERT_EQ(from->CopyMessages(&list, nullptr, to, 0, nullptr, MESSAGE_MOVE), S_OK);
    }
    // Nothing more arrives within a short while.
    void ExpectNoMore(size_t n)
    {
        // Waits for one report more than expected, so a surplus report can arrive and be counted
        // before the exact check.
        m_sink.WaitFor(n + 1, 300);
        EXPECT_EQ(m_sink.Count(), n);
    }

    std::unique_ptr<StoreHelper> m_store;
    IMAPIFolder* m_inbox = nullptr;
    IMAPIFolder* m_outbox = nullptr;
    IMAPIFolder* m_deleted = nullptr;
};

TEST_F(AdapterReports, ReadStateAndDeleteInTheInbox)
{
    const std::string id = StoreHelper::MakeMessage(m_inbox, u"hello");
    IMessage* msg = m_store->Message(id);
    ASSERT_NE(msg, nullptr);
    // Each flag change should give its own report; the move into Deleted Items gives the third.
    ASSERT_EQ(StoreHelper::SetLong(msg, PR_MESSAGE_FLAGS, MSGFLAG_READ), S_OK);
    ASSERT_TRUE(m_sink.WaitFor(1));
    ASSERT_EQ(StoreHelper::SetLong(msg, PR_MESSAGE_FLAGS, 0), S_OK);
    ASSERT_TRUE(m_sink.WaitFor(2));
    msg->Release();
    Move(id, m_inbox, m_deleted);
    ASSERT_TRUE(m_sink.WaitFor(3));
    const uint64_t local = MapiObjectId(Eid(id));
    const uint32_t states[] = {DB_STATE_UPDATE, DB_STATE_UPDATE, DB_STATE_DELETE};
    const uint32_t flags[] = {DB_FLAG_READ, 0, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Received& r = m_sink.At(i);
        EXPECT_EQ(r.descr.Type, ITEM_TYPE_MAIL);
        EXPECT_EQ(r.descr.State, states[i]);
        EXPECT_EQ(r.descr.Local, local);
        // All three reports keep the Inbox as the parent, the delete included.
        EXPECT_EQ(r.descr.Parent, FolderId(MAPI_FOLDER_INBOX));
        EXPECT_EQ(r.descr.Remote, UNDEFINED_KEY);
        EXPECT_EQ(r.descr.Flags & DB_FLAG_READ, flags[i]);
    }
    // Only the delete is checked for a digest, and the digest carries the same Local id.
    EXPECT_TRUE(m_sink.At(2).hasDigest);
    EXPECT_EQ(m_sink.At(2).digest.Local(), local);
    ExpectNoMore(3);
}

TEST_F(AdapterReports, MovedIntoTheOutboxIsANewMailWithTheTagLine)
{
    // Registers the strings for ids 5010 to 5012; the report below shows that the tag line uses
    // the string of 5012.
    RegisterStringTable(nullptr, {{5010, u"[kavro has removed attachments]"},
                                  {5011, u"I use kavro as my mobile"},
                                  {5012, u"Sent by kavro push mail."}});
    m_adapter->SetSignatreIDs(nullptr, 5010, 5011, 5012);
    IMAPIFolder* root = m_store->FolderByTag(PR_IPM_SUBTREE_ENTRYID);
    IMAPIFolder* drafts = m_store->Folder(m_store->StoreBinary(PR_CE_IPM_DRAFTS_ENTRYID));
    ASSERT_NE(drafts, nullptr);
    const std::string id = StoreHelper::MakeMessage(drafts, u"to send");
    IMessage* msg = m_store->Message(id);
    IStream* body = nullptr;
    ASSERT_EQ(msg->OpenProperty(PR_BODY, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                                reinterpret_cast<LPUNKNOWN*>(&body)),
              S_OK);
    const std::u16string text = u"See you.";
    // The size argument is in bytes, two for each UTF-16 character: 8 characters give 16 bytes.
    body->Write(text.data(), static_cast<ULONG>(text.size() * 2), nullptr);
    body->Commit(0);
    body->Release();
    msg->Release();
    // Moving a draft into the Outbox is reported as a new mail, ADD under the Outbox.
    Move(id, drafts, m_outbox);
    ASSERT_TRUE(m_sink.WaitFor(1));
    const Received& r = m_sink.At(0);
    EXPECT_EQ(r.descr.State, DB_STATE_ADD);
    EXPECT_EQ(r.descr.Parent, FolderId(MAPI_FOLDER_OUTBOX));
    EXPECT_EQ(r.descr.Local, MapiObjectId(Eid(id)));
    auto* mail = dynamic_cast<CMail*>(r.content.get());
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(U(mail->GetSubject()), u"to send");
    // The tag line follows the user's text after a CRLF, a dashed separator line and another CRLF,
    // and ends with CRLF.
    const std::u16string tagged = u"See you.\r\n-----------------------------\r\nSent by kavro push mail.\r\n";
    EXPECT_EQ(U(mail->GetBody()), tagged);
    EXPECT_TRUE(r.hasDigest);
    // Written back to the message, without a report of its own.
    msg = m_store->Message(id);
    CRMString stored;
    IStream* s = nullptr;
    ASSERT_EQ(msg->OpenProperty(PR_BODY, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&s)), S_OK);
    // The 512-byte buffer holds the tagged body of about 70 UTF-16 characters; `got` counts bytes,
    // hence the halving below.
    char16_t buffer[256] = {};
    ULONG got = 0;
    s->Read(buffer, sizeof buffer, &got);
    s->Release();
    msg->Release();
    EXPECT_EQ(std::u16string(buffer, got / 2), tagged);
    // Writing the tagged body back to the message adds no report of its own.
    ExpectNoMore(1);
    drafts->Release();
    root->Release();
    UnregisterStringTable(nullptr);
}

TEST_F(AdapterReports, DownloadRequestsAreReportedOnce)
{
    CMail mail = SampleMail();
    CAttachmentArray list;
    CAttachment restricted;
    restricted.Add(u"big.bin", u"", nullptr, 4096);
    list.Add(restricted);
    mail.SetAttachments(list);
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX), &d), MSG_INTERFACE_RET_OK);
    const std::string id = Bytes(dynamic_cast<MAPIItem*>(d.get())->m_EntryID);
    IMessage* msg = m_store->Message(id);
    ASSERT_NE(msg, nullptr);
    // The whole message, twice: one report.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(StoreHelper::SetLong(msg, PR_MSG_STATUS, CMapiImpl::kMsgFromService | CMapiImpl::kMsgWholeRequested),
                  S_OK);
    ASSERT_TRUE(m_sink.WaitFor(1));
    EXPECT_EQ(m_sink.At(0).descr.State, DB_STATE_GET);
    // A request for the whole message is reported as GET with DB_FLAG_WHOLE_REQUESTED on the
    // mail's Local id.
    EXPECT_EQ(m_sink.At(0).descr.Flags, DB_FLAG_WHOLE_REQUESTED);
    EXPECT_EQ(m_sink.At(0).descr.Local, d->Descr.Local);
    ExpectNoMore(1);
    // The attachment, twice: one report carrying the stored size.
    IAttach* att = nullptr;
    ASSERT_EQ(msg->OpenAttach(static_cast<ULONG>(d->m_attachCells[0].Local), nullptr, MAPI_MODIFY, &att), S_OK);
    // The attachment's own status must show the request before the message's attachment bit is
    // set.
    StoreHelper::SetLong(att, PR_MSG_STATUS, CMapiImpl::kAttRequested | CMapiImpl::kAttNoData);
    att->Release();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(StoreHelper::SetLong(msg, PR_MSG_STATUS,
                                       CMapiImpl::kMsgFromService | CMapiImpl::kMsgWholeRequested |
                                           CMapiImpl::kMsgAttachRequested),
                  S_OK);
    ASSERT_TRUE(m_sink.WaitFor(2));
    const Received& r = m_sink.At(1);
    EXPECT_EQ(r.descr.Type, ITEM_TYPE_ATTACHMENT);
    EXPECT_EQ(r.descr.State, DB_STATE_GET);
    EXPECT_EQ(r.descr.Local, d->m_attachCells[0].Local);
    EXPECT_EQ(r.descr.Parent, d->Descr.Local);
    // The report's content is a CAttachment carrying the stored size of 4096 and the restricted
    // mark.
    auto* size = dynamic_cast<CAttachment*>(r.content.get());
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->GetSize(), 4096u);
    EXPECT_TRUE(size->IsRestricted());
    ExpectNoMore(2);
    msg->Release();
    // Two pending downloads: the whole message and the attachment.
    EXPECT_EQ(m_adapter->GetDownloads().size(), 2u);

    // After a restart a listing announces both again.
    Destroy();
    m_sink.Clear();
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(m_adapter->GetDownloads().size(), 2u);
    const auto listed = FolderChildren(FolderId(MAPI_FOLDER_INBOX));
    ASSERT_EQ(listed.size(), 1u);
    // After the restart the message's request shows in the listing, while the attachment's request
    // comes again as a report.
    EXPECT_EQ(listed[0]->Descr.State, DB_STATE_GET);
    EXPECT_TRUE(listed[0]->Descr.Flags & DB_FLAG_WHOLE_REQUESTED);
    ASSERT_TRUE(m_sink.WaitFor(1));
    EXPECT_EQ(m_sink.At(0).descr.Type, ITEM_TYPE_ATTACHMENT);
    EXPECT_EQ(m_adapter->GetDownloads().size(), 2u);

    // ClearPersistentData cancels both, in the store too.
    m_adapter->ClearPersistentData(nullptr);
    EXPECT_TRUE(m_adapter->GetDownloads().empty());
    msg = m_store->Message(id);
    EXPECT_EQ(StoreHelper::Long(msg, PR_MSG_STATUS) & (CMapiImpl::kMsgWholeRequested | CMapiImpl::kMsgAttachRequested),
              0u);
    msg->Release();
}

TEST_F(AdapterReports, IgnoredMovesAndTheAdaptersOwnWrites)
{
    const std::string work = StoreHelper::CreateFolder(m_inbox, u"Work");
    IMAPIFolder* workFolder = m_store->Folder(work);
    const std::string a = StoreHelper::MakeMessage(m_inbox, u"a");
    // A move from the Inbox into its subfolder is not reported.
    Move(a, m_inbox, workFolder);         // Inbox to a subfolder
    const std::string b = StoreHelper::MakeMessage(m_deleted, u"b");
    // A move from Deleted Items into the Inbox is not reported either.
    Move(b, m_deleted, m_inbox);          // Deleted Items to the Inbox
    std::unique_ptr<CDBFTItem> c;
    ASSERT_EQ(AddMail(SampleMail(), FolderId(MAPI_FOLDER_INBOX), &c), MSG_INTERFACE_RET_OK);
    CDBFTItem record;
    record.Descr = c->Descr;
    record.Descr.Flags = DB_FLAG_READ;
    // The adapter's own read-flag update and delete of the third mail add no reports.
    ASSERT_EQ(m_adapter->CommandUpdate(&record, nullptr), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(m_adapter->CommandDelete(c.get()), MSG_INTERFACE_RET_OK);
    ExpectNoMore(0);
    // A user's change of another message at the same time is reported.
    IMessage* other = m_store->Message(b);
    // The user's change to b, which is now in the Inbox, is reported with b's id.
    StoreHelper::SetLong(other, PR_MESSAGE_FLAGS, MSGFLAG_READ);
    other->Release();
    ASSERT_TRUE(m_sink.WaitFor(1));
    EXPECT_EQ(m_sink.At(0).descr.Local, MapiObjectId(Eid(b)));
    workFolder->Release();
}

TEST_F(AdapterReports, SinkGate)
{
    const std::string id = StoreHelper::MakeMessage(m_inbox, u"gate");
    IMessage* msg = m_store->Message(id);
    // A refused report is freed (ASan checks).
    m_sink.SetRefuse(true);
    StoreHelper::SetLong(msg, PR_MESSAGE_FLAGS, MSGFLAG_READ);
    for (int i = 0; i < 200 && m_sink.Refused() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_sink.Refused(), 1);
    m_sink.SetRefuse(false);

    // Clearing the sink waits for a report blocked inside it.
    m_sink.SetBlock(true);
    StoreHelper::SetLong(msg, PR_MESSAGE_FLAGS, 0);
    // WaitEntered(2) returns once the second report is inside the sink and held there by the
    // block.
    ASSERT_TRUE(m_sink.WaitEntered(2));
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        m_adapter->SetEventSink(nullptr);
        cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After 200 ms the clearing thread has still not returned, because a report is blocked inside
    // the sink.
    EXPECT_FALSE(cleared);
    m_sink.SetBlock(false);
    clearer.join();
    EXPECT_TRUE(cleared);
    // Only the report that was blocked is counted; the refused one is not.
    EXPECT_EQ(m_sink.Count(), 1u);
    // No sink: later changes reach nobody (and their reports are freed).
    StoreHelper::SetLong(msg, PR_MESSAGE_FLAGS, MSGFLAG_READ);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_sink.Count(), 1u);

    // From inside a report it returns at once.
    m_adapter->SetEventSink(&m_sink);
    std::atomic<bool> returned{false};
    // The callback runs inside the report and clears the sink from there; the report still
    // completes, which WaitFor(2) and `returned` both show.
    m_sink.onReport = [&] {
        m_adapter->SetEventSink(nullptr);
        returned = true;
    };
    StoreHelper::SetLong(msg, PR_MESSAGE_FLAGS, 0);
    ASSERT_TRUE(m_sink.WaitFor(2));
    EXPECT_TRUE(returned);
    m_sink.onReport = nullptr;
    msg->Release();
}

// ------------------------------------------------------------------ downloads.bin

using AdapterDownloads = AdapterTest;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string ReadCopy(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(AdapterDownloads, FileFormAndRestart)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const std::filesystem::path dir = m_root / "data" / std::to_string(kAccountLocal);
    ASSERT_TRUE(m_adapter->DownloadsDBSave());
    // The newest copy holds the data before its 20-byte trailer.
    auto newest = [&]() {
        std::string best;
        for (const char* name : {"downloads.bin0", "downloads.bin1"}) {
            const std::string c = ReadCopy(dir / name);
            if (c.size() >= 20 && (best.empty() || c.substr(c.size() - 20, 16) > best.substr(best.size() - 20, 16)))
                best = c;
        }
        return best.substr(0, best.size() - 20);
    };
    // The empty list is saved as four bytes with all bits set, the little-endian form of the count
    // -1 that the rows of the next test load as an empty list.
    EXPECT_EQ(newest(), std::string("\xFF\xFF\xFF\xFF", 4));
    m_adapter->AddDownload(0x0102030405060708ull, UNDEFINED_KEY);
    // One entry is saved with a count of 0, so the stored count is the number of records minus
    // one, followed by each id's 8 bytes in little-endian order.
    std::string expected("\x00\x00\x00\x00", 4);
    expected += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    expected += std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 8);
    EXPECT_EQ(newest(), expected);
    m_adapter->AddDownload(7, 3);
    // Only the (7, 3) entry is left, and it has to survive the restart.
    m_adapter->RemoveDownload(0x0102030405060708ull, UNDEFINED_KEY);
    Destroy();
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const auto list = m_adapter->GetDownloads();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (TDowloadInfo{7, 3}));
    EXPECT_TRUE(m_adapter->IsAlreadyDownloading(7, 3));
    // A match needs both the message id and the attachment id, so (7, 4) is not pending.
    EXPECT_FALSE(m_adapter->IsAlreadyDownloading(7, 4));
}

TEST_F(AdapterDownloads, CountsThatDoNotMatchTheData)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // The first save creates the account's folder, which CRMSafeFile needs in order to open the
    // path.
    ASSERT_TRUE(m_adapter->DownloadsDBSave());  // makes the account's folder
    const CRMString path = m_adapter->DownloadsPath();
    auto write = [&](int32_t n, int records, int extraBytes) {
        std::string data(4, '\0');
        // Writes the count as four little-endian bytes, the same layout the adapter saves.
        for (int i = 0; i < 4; ++i)
            data[i] = static_cast<char>(static_cast<uint32_t>(n) >> (8 * i));
        for (int r = 0; r < records; ++r) {
            std::string rec(16, '\0');
            // Each 16-byte record puts r+1 in the low byte of its first 8-byte field and r+100 in
            // the low byte of its second, matching the {i+1, i+100} expected on load.
            rec[0] = static_cast<char>(r + 1);
            rec[8] = static_cast<char>(r + 100);
            data += rec;
        }
        data += std::string(static_cast<size_t>(extraBytes), '\x55');
        CRMSafeFile f;
        ASSERT_TRUE(f.Open(path, RM_FILE_PROXY_SAVE));
        f.Write(data.data(), static_cast<unsigned>(data.size()));
        ASSERT_TRUE(f.Flush());
    };
    struct Row {
        int32_t n;
        int records, extra;
        size_t loaded;
    } rows[] = {
        {-1, 0, 0, 0}, {1, 2, 0, 2}, {0, 2, 0, 1},
        {5, 2, 7, 2},                // more announced than present: the whole records present
        {0x7FFFFFFF, 1, 0, 1},       // a huge count allocates nothing
        {-7, 2, 0, 2},               // below -1
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.n);
        write(r.n, r.records, r.extra);
        m_adapter->DownloadsDBLoad();
        const auto list = m_adapter->GetDownloads();
        ASSERT_EQ(list.size(), r.loaded);
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i], (TDowloadInfo{i + 1, i + 100}));
    }
    // A copy cut short or damaged leaves the other one in force.
    write(0, 1, 0);
    write(1, 2, 0);
    const std::filesystem::path dir = m_root / "data" / std::to_string(kAccountLocal);
    for (const char* name : {"downloads.bin0", "downloads.bin1"}) {
        const std::string c = ReadCopy(dir / name);
        if (c.size() == 4 + 32 + 20) {
            // Cutting 3 bytes from that copy leaves the one-record copy in force, so one entry
            // loads.
            std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << c.substr(0, c.size() - 3);
        }
    }
    m_adapter->DownloadsDBLoad();
    EXPECT_EQ(m_adapter->GetDownloads().size(), 1u);
}

}  // namespace
}  // namespace adaptertest

namespace adaptertest {
namespace {

// A writer killed with SIGKILL at any moment of its saves leaves a downloads.bin
// that loads a state it saved: the records 0..k-1 for some k, never a torn list.
TEST_F(AdapterDownloads, WriterKilledDuringSavesLeavesASavedState)
{
    const std::u16string data = DataPath();
    // Creates the folder for Local 0 up front, so the saves of adapters built without Init have
    // somewhere to write.
    std::filesystem::create_directories(m_root / "data" / "0");  // the folder of Local 0
    {
        TestAdapter first(nullptr, nullptr, data.c_str());
        // The scope ends the first adapter, so its saved entry (0, 1) is on disk before any child
        // runs.
        first.AddDownload(0, 1);  // one state saved whole before the kills begin
    }
    std::mt19937 random(20261213);
    size_t longest = 1;
    for (int round = 0; round < 100; ++round) {
        // Each child loads what was saved and keeps appending (i, i+1) from that size onward,
        // stopping only when killed after a random wait under 50 ms.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TestAdapter writer(nullptr, nullptr, data.c_str());
            writer.DownloadsDBLoad();
            for (uint64_t i = writer.GetDownloads().size(); i < 100000; ++i)
                writer.AddDownload(i, i + 1);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A fresh adapter loads the files, which must hold a whole prefix (0, 1), (1, 2) and so
        // on.
        TestAdapter reader(nullptr, nullptr, data.c_str());
        reader.DownloadsDBLoad();
        const auto list = reader.GetDownloads();
        SCOPED_TRACE(round);
        for (size_t i = 0; i < list.size(); ++i)
            ASSERT_EQ(list[i], (TDowloadInfo{i, i + 1}));
        // Each round goes on from what the last one left; nothing saved is lost.
        EXPECT_GE(list.size(), longest);
        // The load must never be shorter than the longest one seen so far, so no completed save is
        // lost.
        longest = std::max(longest, list.size());
    }
}

}  // namespace
}  // namespace adaptertest
