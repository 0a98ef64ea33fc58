// The user in another process: the handset tool changes the store and the
// contacts database while the adapter runs here; every change arrives as a report
// (the store's through its change log, the contacts database's as window messages
// to the adapter's hidden window on this thread).
#include <functional>
#include <map>

#include "adapter_fixture.h"
#include "Platform/DeviceProfile.h"
#include "store_helper.h"
#include "tests/tools/tool_runner.h"

namespace adaptertest {
namespace {

std::string Hex(const std::string& bytes)
{
    // Each byte becomes two lowercase digits, high nibble first; 0x3A gives "3a". Entry ids are
    // passed to the handset tool this way.
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class AdapterProcess : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        // The handset tool works only in a device root, which its profile marks.
        ASSERT_TRUE(plat::SaveProfile(plat::DeviceProfile{}, (m_root / plat::kProfileFileName).string()));
    }
    tooltest::ToolResult Handset(std::vector<std::string> args)
    {
        // Every call targets this test's device root, the same one the adapter under test uses.
        args.insert(args.begin(), {"--root", m_root.string()});
        return tooltest::RunTool(KAVRO_TOOL_HANDSET, args);
    }
};

TEST_F(AdapterProcess, MailChangesOfAnotherProcess)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    std::string id;
    {
        StoreHelper store(u"kavro.user@example.com");
        IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
        id = StoreHelper::MakeMessage(inbox, u"from the server");
        inbox->Release();
    }
    mapi_TEntryid eid;
    eid.set(static_cast<ULONG>(id.size()), reinterpret_cast<const ENTRYID*>(id.data()));
    // Computed the same way the adapter derives its local id, so the reports can be matched to
    // this message.
    const uint64_t local = MapiObjectId(eid);
    struct Row {
        std::vector<std::string> args;
        uint32_t state;
        uint32_t flags;
    } rows[] = {
        {{"read", Hex(id)}, DB_STATE_UPDATE, DB_FLAG_READ},
        {{"unread", Hex(id)}, DB_STATE_UPDATE, 0},
        {{"request-message", Hex(id)}, DB_STATE_GET, DB_FLAG_WHOLE_REQUESTED},
        {{"request-message", Hex(id)}, 0, 0},  // asked again: no second report
        {{"delete", Hex(id)}, DB_STATE_DELETE, 0},
    };
    size_t expected = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        const auto result = Handset(r.args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // A zero state marks a step that must produce no report: wait up to 500 ms for one more
        // and require the count to be unchanged.
        if (r.state == 0) {
            m_sink.WaitFor(expected + 1, 500);
            EXPECT_EQ(m_sink.Count(), expected);
            continue;
        }
        // Pre-increment: expected is now the number of reports so far, and the newest one is at
        // expected - 1.
        ASSERT_TRUE(m_sink.WaitFor(++expected));
        const Received& got = m_sink.At(expected - 1);
        EXPECT_EQ(got.descr.State, r.state);
        EXPECT_EQ(got.descr.Local, local);
        EXPECT_EQ(got.descr.Parent, FolderId(MAPI_FOLDER_INBOX));
        // Only the two flags under test are compared, so other flags the adapter sets do not
        // matter.
        EXPECT_EQ(got.descr.Flags & (DB_FLAG_READ | DB_FLAG_WHOLE_REQUESTED), r.flags);
    }
    // A mail composed and sent by the user is a new mail of the Outbox.
    const auto composed = Handset({"--json", "compose", "kavro.user@example.com", "--to", "friend@example.com",
                                   "--subject", "sent by the user", "--body", "text"});
    ASSERT_EQ(composed.exitCode, 0) << composed.err;
    std::string draft;
    {
        StoreHelper store(u"kavro.user@example.com");
        // Compose leaves the new mail in Drafts; exactly one entry there identifies it for the
        // send step.
        IMAPIFolder* drafts = store.Folder(store.StoreBinary(PR_CE_IPM_DRAFTS_ENTRYID));
        const auto ids = StoreHelper::EntryIds(drafts);
        drafts->Release();
        ASSERT_EQ(ids.size(), 1u);
        draft = ids[0];
    }
    ASSERT_EQ(Handset({"send", Hex(draft)}).exitCode, 0);
    // Sending moves the draft, and the adapter reports it as an addition to the Outbox rather than
    // as a change to Drafts.
    ASSERT_TRUE(m_sink.WaitFor(++expected));
    const Received& sent = m_sink.At(expected - 1);
    EXPECT_EQ(sent.descr.State, DB_STATE_ADD);
    EXPECT_EQ(sent.descr.Parent, FolderId(MAPI_FOLDER_OUTBOX));
    auto* mail = dynamic_cast<CMail*>(sent.content.get());
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(mail->GetSubject())), u"sent by the user");
    ASSERT_EQ(mail->GetTo().GetSize(), 1);
}

TEST_F(AdapterProcess, AttachmentRequestOfAnotherProcess)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CMail mail = SampleMail();
    CAttachmentArray list;
    CAttachment later;
    // A null buffer with size 2048 stores an attachment whose content is not yet on the handset,
    // which is what the tool requests.
    later.Add(u"later.pdf", u"", nullptr, 2048);
    later.SetId(55);
    list.Add(later);
    mail.SetAttachments(list);
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX), &d), MSG_INTERFACE_RET_OK);
    const std::string id(reinterpret_cast<const char*>(dynamic_cast<MAPIItem*>(d.get())->m_EntryID.bytes()),
                         dynamic_cast<MAPIItem*>(d.get())->m_EntryID.size());
    // The tool addresses the attachment by the local number of the mail's attachment cell.
    const std::string number = std::to_string(d->m_attachCells[0].Local);
    for (int i = 0; i < 2; ++i) {
        const auto r = Handset({"request-attachment", Hex(id), number});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    ASSERT_TRUE(m_sink.WaitFor(1));
    // The result is ignored; this only waits long enough for a second report to arrive if one were
    // made.
    m_sink.WaitFor(2, 500);
    ASSERT_EQ(m_sink.Count(), 1u);  // the second request is not reported again
    const Received& got = m_sink.At(0);
    EXPECT_EQ(got.descr.Type, ITEM_TYPE_ATTACHMENT);
    EXPECT_EQ(got.descr.State, DB_STATE_GET);
    EXPECT_EQ(got.descr.Local, d->m_attachCells[0].Local);
    EXPECT_EQ(got.descr.Parent, d->Descr.Local);
    auto* size = dynamic_cast<CAttachment*>(got.content.get());
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->GetSize(), 2048u);
    // The request is also recorded as a pending download for this mail and attachment.
    EXPECT_TRUE(m_adapter->IsAlreadyDownloading(d->Descr.Local, d->m_attachCells[0].Local));
}

// A user edit during an engine write: while the adapter's CommandUpdate of A is
// slowed (the user acts inside the window), the user marks B read and deletes C in
// another process. Both are reported; A's own change is not.
TEST_F(AdapterProcess, UserEditDuringAnEngineWriteIsReported)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    std::string a, b, c;
    {
        StoreHelper store(u"kavro.user@example.com");
        IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
        a = StoreHelper::MakeMessage(inbox, u"A");
        b = StoreHelper::MakeMessage(inbox, u"B");
        c = StoreHelper::MakeMessage(inbox, u"C");
        inbox->Release();
    }
    auto local = [](const std::string& id) {
        mapi_TEntryid eid;
        eid.set(static_cast<ULONG>(id.size()), reinterpret_cast<const ENTRYID*>(id.data()));
        return MapiObjectId(eid);
    };
    struct Window {
        std::function<int(std::vector<std::string>)> handset;
        std::string b, c;
        int calls = 0;
        int readExit = -1, deleteExit = -1;
    } w{[this](std::vector<std::string> args) { return Handset(std::move(args)).exitCode; }, b, c};
    // The observer runs inside the slowed MAPI call, so both handset commands finish while
    // CommandUpdate of A is still in progress.
    SetMapiDelayObserver(
        [](MapiOp, void* context) {
            auto* w = static_cast<Window*>(context);
            // Only the first delayed call acts; later observer calls just count.
            if (w->calls++)
                return;
            w->readExit = w->handset({"read", Hex(w->b)});
            w->deleteExit = w->handset({"delete", Hex(w->c)});
        },
        &w);
    // Only SetProps is slowed, the call CommandUpdate makes to write the read flag.
    InjectMapiDelay(MapiOp::SetProps, 1000, 1);
    MAPIItem descriptor;
    descriptor.Descr.Type = ITEM_TYPE_MAIL;
    descriptor.Descr.Local = local(a);
    descriptor.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
    descriptor.Descr.Flags = DB_FLAG_READ;
    descriptor.m_EntryID.set(static_cast<ULONG>(a.size()), reinterpret_cast<const ENTRYID*>(a.data()));
    ASSERT_EQ(m_adapter->CommandUpdate(&descriptor, nullptr), MSG_INTERFACE_RET_OK);
    // Cleared before w's checks so no later MAPI call, such as those during teardown, reaches the
    // observer.
    SetMapiDelayObserver(nullptr, nullptr);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.readExit, 0);
    EXPECT_EQ(w.deleteExit, 0);
    ASSERT_TRUE(m_sink.WaitFor(2));
    // Waits for a possible third report, which would be A's.
    m_sink.WaitFor(3, 500);
    ASSERT_EQ(m_sink.Count(), 2u);
    // Keyed by local id because the two reports may arrive in either order.
    std::map<uint64_t, uint32_t> states;
    for (size_t i = 0; i < 2; ++i)
        states[m_sink.At(i).descr.Local] = m_sink.At(i).descr.State;
    EXPECT_EQ(states.count(local(a)), 0u) << "the adapter's own write was reported";
    EXPECT_EQ(states[local(b)], static_cast<uint32_t>(DB_STATE_UPDATE));
    EXPECT_EQ(states[local(c)], static_cast<uint32_t>(DB_STATE_DELETE));
    StoreHelper store(u"kavro.user@example.com");
    IMessage* msg = store.Message(a);
    ASSERT_NE(msg, nullptr);
    // A's own update still reached the store despite the interleaved edits.
    EXPECT_EQ(StoreHelper::Long(msg, PR_MESSAGE_FLAGS) & MSGFLAG_READ, static_cast<ULONG>(MSGFLAG_READ));
    msg->Release();
}

TEST_F(AdapterProcess, ContactsOfAnotherProcessReachTheWindow)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    ASSERT_NE(m_adapter->GetNotificationWindow(), nullptr);
    ASSERT_EQ(Handset({"add-contact", "FirstName=Ann", "LastName=Lee"}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(1));
    // The id from the add report is the one the tool accepts for change and delete.
    const uint64_t oid = m_sink.At(0).descr.Local;
    EXPECT_EQ(m_sink.At(0).descr.State, DB_STATE_ADD);
    EXPECT_EQ(m_sink.At(0).descr.Type, ITEM_TYPE_CONTACT);
    EXPECT_EQ(m_sink.At(0).descr.Parent, POOM_CONTACTS_FOLDER_ID);
    ASSERT_EQ(Handset({"change-contact", std::to_string(oid), "FirstName=Anne"}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(2));
    EXPECT_EQ(m_sink.At(1).descr.State, DB_STATE_UPDATE);
    ASSERT_EQ(Handset({"delete-contact", std::to_string(oid)}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(3));
    EXPECT_EQ(m_sink.At(2).descr.State, DB_STATE_DELETE);
    EXPECT_EQ(m_sink.At(2).descr.Local, oid);

    // Contacts not watched: nothing.
    CMAAccount unwatched = m_account;
    // Turns off syncing for the folder types whose entries are 0; the expectation below requires
    // contacts to be among them.
    int flags[FOLDER_TYPE_COUNT] = {0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0};
    unwatched.SetFolderTypesToSync(flags);
    m_adapter->SetAccount(unwatched);
    ASSERT_EQ(Handset({"add-contact", "FirstName=Bo"}).exitCode, 0);
    // Waits up to a second for a fourth report that must not come.
    m_sink.WaitFor(4, 1000);
    EXPECT_EQ(m_sink.Count(), 3u);
}

}  // namespace
}  // namespace adaptertest
