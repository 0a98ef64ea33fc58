// The adapter's write batch: the engine's batch (BeginWriteBatch/EndWriteBatch) and
// the batch level each CommandAdd runs in.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <thread>

#include "adapter_fixture.h"
#include "store_helper.h"

namespace adaptertest {
namespace {

using AdapterBatch = AdapterTest;

// Builds the string from exactly GetLength() characters of the CRMString's buffer, so subjects and
// bodies compare character for character.
std::u16string U(const CRMString& s)
{
    return std::u16string(static_cast<const WCHAR*>(s), static_cast<size_t>(s.GetLength()));
}

// Starts from SampleMail() and changes only the subject, so each add can be told apart by its
// subject when the Inbox is read back.
CMail MailWithSubject(const char16_t* subject)
{
    CMail m = SampleMail();
    m.SetSubject(subject);
    return m;
}

// The subjects of the messages in a folder, read by the user's own session.
std::vector<std::u16string> Subjects(IMAPIFolder* folder)
{
    // Returns an empty list when the contents table cannot be opened, so a failure there looks the
    // same as an empty folder.
    std::vector<std::u16string> out;
    IMAPITable* t = nullptr;
    if (FAILED(folder->GetContentsTable(0, &t)))
        return out;
    // Asks for the subject column only, so lpProps[0] below is always the subject slot of each
    // row.
    SizedSPropTagArray(1, cols) = {1, {PR_SUBJECT}};
    LPSRowSet rows = nullptr;
    // With no restriction, no sort and a row limit of 0, HrQueryAllRows returns every row of the
    // table.
    if (HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows) == S_OK) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue& v = rows->aRow[i].lpProps[0];
            // A row whose subject is not a Unicode string is recorded as "-", so the row still
            // counts and the list keeps its length.
            out.push_back(PROP_TYPE(v.ulPropTag) == PT_UNICODE ? std::u16string(v.Value.lpszW) : u"-");
        }
        FreeProws(rows);
    }
    // The table is released whether or not the query succeeded.
    t->Release();
    return out;
}

// Reads through a fresh StoreHelper session of the user rather than through the adapter, so the
// check sees what was really written to the store.
std::vector<std::u16string> InboxSubjects()
{
    StoreHelper store(u"kavro.user@example.com");
    IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
    // A missing Inbox yields the one-entry list "no inbox", which fails both the empty and the
    // exact-list checks with a readable value.
    auto out = inbox ? Subjects(inbox) : std::vector<std::u16string>{u"no inbox"};
    ReleaseIf(inbox);
    return out;
}

TEST_F(AdapterBatch, FailedMailInsideTheEngineBatchIsUndoneWhileItsNeighboursStay)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const uint64_t inbox = FolderId(MAPI_FOLDER_INBOX);
    ASSERT_EQ(m_adapter->BeginWriteBatch(), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(AddMail(MailWithSubject(u"first"), inbox), MSG_INTERFACE_RET_OK);
    // Arms a disk error on the recipients step, so the second mail fails partway through being
    // written.
    InjectMapiFault(MapiOp::ModifyRecipients, MAPI_E_DISK_ERROR, 1);
    EXPECT_EQ(AddMail(MailWithSubject(u"failed"), inbox), MSG_INTERFACE_RET_STORE_ERROR);
    // The add after the failure still succeeds inside the same open batch.
    EXPECT_EQ(AddMail(MailWithSubject(u"third"), inbox), MSG_INTERFACE_RET_OK);
    // Passing 1 commits the batch; the rollback test below passes 0 instead.
    ASSERT_EQ(m_adapter->EndWriteBatch(1), MSG_INTERFACE_RET_OK);
    // Only the failed mail was undone: the commit keeps the mails added before and after it.
    EXPECT_EQ(InboxSubjects(), (std::vector<std::u16string>{u"first", u"third"}));
    // The adapter's own adds are no user changes: nothing is reported.
    EXPECT_FALSE(m_sink.WaitFor(1, 300));
    // No batch is open any more.
    EXPECT_EQ(m_adapter->EndWriteBatch(1), MSG_INTERFACE_RET_FAILED);
}

TEST_F(AdapterBatch, ReportsComeAfterTheCommitAndAreDroppedWithARollback)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const uint64_t inbox = FolderId(MAPI_FOLDER_INBOX);
    const uint64_t outbox = FolderId(MAPI_FOLDER_OUTBOX);

    // Rolled back: the submitted mail, a new subfolder and a mail in the Inbox leave
    // nothing in the store, no report, and no folder record.
    ASSERT_EQ(m_adapter->BeginWriteBatch(), MSG_INTERFACE_RET_OK);
    // An Outbox add is submitted, and its report would normally arrive at once; here it has to
    // wait for the batch to end.
    ASSERT_EQ(AddMail(SampleMail(), outbox), MSG_INTERFACE_RET_OK);
    CDirectory dir;
    dir.SetName(u"Projects");
    dir.SetPath(u"Inbox\\Projects");
    CDBFTItem folderItem;
    folderItem.Descr.Type = ITEM_TYPE_FOLDER;
    folderItem.Descr.Parent = inbox;
    // CommandAdd takes the pointer by reference and can swap in a new heap item; that replacement
    // is read and then deleted below.
    CDBFTItem* made = &folderItem;
    ASSERT_EQ(m_adapter->CommandAdd(made, &dir), MSG_INTERFACE_RET_OK);
    // The id is kept before the delete, because the new folder is used as a target twice later.
    const uint64_t projects = made->Descr.Local;
    delete made;
    ASSERT_EQ(AddMail(SampleMail(), projects), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(AddMail(SampleMail(), inbox), MSG_INTERFACE_RET_OK);
    EXPECT_FALSE(m_sink.WaitFor(1, 300)) << "a report came inside the batch";
    ASSERT_EQ(m_adapter->EndWriteBatch(0), MSG_INTERFACE_RET_OK);
    EXPECT_FALSE(m_sink.WaitFor(1, 300)) << "a report of a rolled-back batch";
    EXPECT_TRUE(InboxSubjects().empty());
    for (const auto& child : FolderChildren(inbox))
        EXPECT_NE(child->Descr.Type, ITEM_TYPE_FOLDER) << "the undone folder is listed";
    // Adding to the folder's old id fails after the rollback, which shows the folder is gone from
    // the adapter's own records as well as from the store.
    EXPECT_EQ(AddMail(SampleMail(), projects), MSG_INTERFACE_RET_FAILED);

    // Committed: the submission's report arrives once the batch is in the store.
    ASSERT_EQ(m_adapter->BeginWriteBatch(), MSG_INTERFACE_RET_OK);
    std::unique_ptr<CDBFTItem> sent;
    ASSERT_EQ(AddMail(SampleMail(), outbox, &sent), MSG_INTERFACE_RET_OK);
    EXPECT_FALSE(m_sink.WaitFor(1, 300)) << "a report came inside the batch";
    ASSERT_EQ(m_adapter->EndWriteBatch(1), MSG_INTERFACE_RET_OK);
    // After the commit the single delayed report arrives, with the DELETE state that an Outbox
    // submission is reported with.
    ASSERT_TRUE(m_sink.WaitFor(1));
    EXPECT_EQ(m_sink.Count(), 1u);
    EXPECT_EQ(m_sink.At(0).descr.State, DB_STATE_DELETE);
    EXPECT_EQ(m_sink.At(0).descr.Local, sent->Descr.Local);
}

TEST_F(AdapterBatch, FailedCommitUndoesTheBatchAndOtherThreadsWaitForIt)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const uint64_t inbox = FolderId(MAPI_FOLDER_INBOX);
    ASSERT_EQ(m_adapter->BeginWriteBatch(), MSG_INTERFACE_RET_OK);
    // This mail is written inside the batch and is expected to vanish when the commit fails.
    ASSERT_EQ(AddMail(MailWithSubject(u"in the batch"), inbox), MSG_INTERFACE_RET_OK);
    // An engine thread's add waits for the batch, and so stays out of it.
    std::atomic<bool> started{false}, finished{false};
    // Starts as FAILED, so an add that never finished cannot pass the check at the end.
    MSG_INTERFACE_RET_CODE other = MSG_INTERFACE_RET_FAILED;
    std::thread engine([&] {
        started = true;
        other = AddMail(MailWithSubject(u"other thread"), inbox);
        finished = true;
    });
    // The spin until `started` is set, followed by the 200 ms sleep, gives the engine thread time
    // to reach the add and block on the open batch.
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(finished) << "another thread's add ran inside the batch";
    // The commit itself is made to fail with a disk error.
    InjectMapiFault(MapiOp::EndWriteBatch, MAPI_E_DISK_ERROR, 1);
    // The failed commit is reported as a store error and undoes the whole batch.
    EXPECT_EQ(m_adapter->EndWriteBatch(1), MSG_INTERFACE_RET_STORE_ERROR);
    engine.join();
    EXPECT_EQ(other, MSG_INTERFACE_RET_OK);
    // Only the other thread's mail remains: it ran after the undone batch, outside it.
    EXPECT_EQ(InboxSubjects(), std::vector<std::u16string>{u"other thread"});
}

// A process killed inside CommandAdd leaves no part of the mail: every mail in the
// Inbox has its subject, body, recipient and its whole attachment.
TEST_F(AdapterBatch, ProcessKilledInsideCommandAddLeavesOnlyWholeMails)
{
    const std::u16string data = DataPath();
    // A 20000-byte attachment, whose full size is checked on every mail that survives the kills.
    const std::string payload(20000, 'z');
    // The fixed seed makes the sequence of kill delays the same on every run.
    std::mt19937 random(20261214);
    for (int round = 0; round < 12; ++round) {
        int fds[2];
        // The pipe lets the child report that Init has finished, so the parent only starts timing
        // a kill once the store is open.
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            TestAdapter adapter(nullptr, nullptr, data.c_str());
            if (adapter.Init(CRMString(data.c_str()), &m_account) != MSG_INTERFACE_RET_OK)
                ::_exit(3);
            if (::write(fds[1], "r", 1) != 1)
                ::_exit(4);
            if (round == 0)
                ::_exit(0);  // the first child only provisions the store, whole
            CMail mail = SampleMail();
            CAttachmentArray list;
            CAttachment a;
            a.Add(u"data.bin", u"application/octet-stream",
                  reinterpret_cast<const unsigned char*>(payload.data()), static_cast<unsigned>(payload.size()));
            a.SetId(77);
            list.Add(a);
            mail.SetAttachments(list);
            // Adds the same mail to the Inbox without end, so the child stops only when it is
            // killed.
            for (;;) {
                CDBFTItem original;
                original.Descr.Type = ITEM_TYPE_MAIL;
                original.Descr.Parent = adapter.FolderIdOfKind(MAPI_FOLDER_INBOX);
                CDBFTItem* item = &original;
                if (adapter.CommandAdd(item, &mail) != MSG_INTERFACE_RET_OK)
                    ::_exit(5);
                // Only a replacement item that CommandAdd allocated is deleted; the stack item is
                // not.
                if (item != &original)
                    delete item;
            }
        }
        ::close(fds[1]);
        char ready = 0;
        ASSERT_EQ(::read(fds[0], &ready, 1), 1) << "round " << round;
        ::close(fds[0]);
        int status = 0;
        if (round > 0) {
            // Waits a random time under 150 ms after the ready signal, so the SIGKILL lands at
            // varying points of an add.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
            ::kill(child, SIGKILL);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself in round " << round;
        } else {
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    // The parent opens the store once all 12 rounds are done; each mail that is listed must be
    // complete.
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const auto mails = FolderChildren(FolderId(MAPI_FOLDER_INBOX));
    ASSERT_FALSE(mails.empty());
    for (const auto& d : mails) {
        auto mail = ReadMail(*d);
        ASSERT_TRUE(mail);
        EXPECT_EQ(U(mail->GetSubject()), u"Quarterly figures");
        EXPECT_EQ(U(mail->GetBody()), u"Hello,\r\nthe figures are attached.\r\n");
        EXPECT_EQ(mail->GetTo().GetSize(), 1);
        ASSERT_EQ(mail->GetAttachments().GetSize(), 1) << "a mail without its attachment";
        EXPECT_EQ(mail->GetAttachments()[0].GetSize(), payload.size());
        EXPECT_TRUE(mail->GetAttachments()[0].IsDownloaded());
    }
}

}  // namespace
}  // namespace adaptertest
