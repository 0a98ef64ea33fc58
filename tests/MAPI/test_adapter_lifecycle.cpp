// The adapter's start-up and folder list: Init's failures and provisioning, the
// folder walk and its keep rules, the account's children, GetItem of the account
// and of folders, and the default meeting transport.
#include <fstream>
#include <iterator>

#include "adapter_fixture.h"
#include "store_helper.h"

namespace adaptertest {
namespace {

// Reads the file as raw bytes and joins each pair of bytes into one UTF-16 unit, low byte first.
// For example, the bytes 0x41 0x00 become u"A". A file that cannot be opened yields no bytes and
// so an empty string.
std::u16string ReadLog(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    // The condition `i + 1 < size` stops before an odd trailing byte, so a file of odd length
    // loses its last byte instead of reading past the end.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    return text;
}

// Counts every occurrence, overlapping ones included, because each new search starts one unit
// after the previous hit and not after its end. For example, u"aa" is found twice in u"aaa".
size_t CountOf(const std::u16string& text, const std::u16string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::u16string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

using AdapterLifecycle = AdapterTest;

// The adapter is built by hand, without the fixture's Start, and given a null account. Init must
// report a store error instead of starting without one.
TEST_F(AdapterLifecycle, InitWithoutAccountIsStoreError)
{
    m_adapter = std::make_unique<TestAdapter>(&m_logger, &m_watcher, DataPath().c_str());
    EXPECT_EQ(m_adapter->Init(CRMString(u"x"), nullptr), MSG_INTERFACE_RET_STORE_ERROR);
}

TEST_F(AdapterLifecycle, LibraryFaultsMakeInitFail)
{
    // Each pass makes one MAPI library call fail, so that Init inside Start reports a store error.
    for (MapiOp op : {MapiOp::Initialize, MapiOp::Logon}) {
        SCOPED_TRACE(static_cast<int>(op));
        InjectMapiFault(op, MAPI_E_CALL_FAILED);
        EXPECT_EQ(Start(), MSG_INTERFACE_RET_STORE_ERROR);
        // Destroy and ClearMapiFaults reset the adapter and the fault table before the next op.
        // Without them the first injected fault would still be active in the second pass.
        Destroy();
        ClearMapiFaults();
    }
}

TEST_F(AdapterLifecycle, ProvisionsTheMissingStoreKavroOnlyWithTheTransportKey)
{
    // There are two passes: first without the transport registry key, then with it. TearDown at
    // the end of each pass pairs with the SetUp at its start.
    for (bool transportInstalled : {false, true}) {
        SCOPED_TRACE(transportInstalled);
        SetUp();  // a fresh device root for each row
        HKEY key = nullptr;
        if (transportInstalled) {
            // Only the key's existence is checked by this pass, so the handle is closed at once.
            ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Inbox\\Svc\\Kavro", 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS_CODE);
            RegCloseKey(key);
        }
        const std::filesystem::path logFile = m_root / "log.txt";
        // A separate logger writes to log.txt under the fresh root, so the provisioning calls can
        // be counted afterwards. The path is widened one char at a time, which gives the right
        // text only for an ASCII path.
        DbgLogger logger(2);
        const std::string logName = logFile.string();
        const std::u16string wideLog(logName.begin(), logName.end());
        logger.SetFiles(wideLog.c_str(), nullptr, nullptr);
        m_adapter = std::make_unique<TestAdapter>(&logger, &m_watcher, DataPath().c_str());
        ASSERT_EQ(m_adapter->Init(CRMString(DataPath().c_str()), &m_account), MSG_INTERFACE_RET_OK);
        // The adapter holds a pointer to the local `logger`. It is released here, before the log
        // is read and before `logger` goes out of scope at the end of the pass.
        m_adapter.reset();

        const std::u16string log = ReadLog(logFile);
        // Refused "Kavro" and accepted "IMAP4", or "Kavro" at once; the same GUID.
        EXPECT_EQ(CountOf(log, u"DMProcessConfigXML hr = "), transportInstalled ? 1u : 2u);
        EXPECT_EQ(CountOf(log, u"value=\"Kavro\""), transportInstalled ? 1u : 0u);
        EXPECT_EQ(CountOf(log, u"value=\"IMAP4\""), transportInstalled ? 0u : 1u);
        // In both passes the store must exist afterwards. It is named for the account address, and
        // its PR_EMAIL_ADDRESS holds that address in angle brackets.
        StoreHelper store(u"kavro.user@example.com");
        ASSERT_NE(store.store, nullptr);
        EXPECT_EQ(store.StoreText(PR_EMAIL_ADDRESS), u"<kavro.user@example.com>");
        TearDown();
    }
}

// With incoming user, email and user all empty, the store gets no name. Start still returns OK,
// but the account has no children and GetFolders is empty. Children reports OK here, not an error.
TEST_F(AdapterLifecycle, StoreThatCannotBeCreatedLeavesNoFolders)
{
    CMAAccount nameless = m_account;
    nameless.SetIncUser(u"");
    nameless.SetEmail(u"");
    nameless.SetUser(u"");
    ASSERT_EQ(Start(&nameless), MSG_INTERFACE_RET_OK);
    // Only the type and the fixture's account id are set. The test expects these two fields alone
    // to address the account.
    CDBFTItem account;
    account.Descr.Type = ITEM_TYPE_ACCOUNT;
    account.Descr.Local = kAccountLocal;
    MSG_INTERFACE_RET_CODE r;
    EXPECT_TRUE(Children(account, &r).empty());
    EXPECT_EQ(r, MSG_INTERFACE_RET_OK);
    EXPECT_TRUE(m_adapter->GetFolders().empty());
}

// The rows trace how GetStoreName chooses a name. Enterprise and PC connector accounts take User.
// Gmail takes IncUser, falls back to Email when IncUser is empty, and to User when both are empty.
TEST_F(AdapterLifecycle, StoreNameByAccountType)
{
    struct Row {
        MA_ACCOUNT_TYPE type;
        const char16_t* incUser;
        const char16_t* email;
        const char16_t* user;
        const char16_t* storeName;
    } rows[] = {
        {MA_ACCOUNT_TYPE_ENTERPRISE, u"inc", u"mail@x", u"usr", u"usr"},
        {MA_ACCOUNT_TYPE_PC_CONNECTOR, u"inc", u"mail@x", u"usr", u"usr"},
        {MA_ACCOUNT_TYPE_GMAIL, u"inc", u"mail@x", u"usr", u"inc"},
        {MA_ACCOUNT_TYPE_GMAIL, u"", u"mail@x", u"usr", u"mail@x"},
        {MA_ACCOUNT_TYPE_GMAIL, u"", u"", u"usr", u"usr"},
    };
    for (const Row& r : rows) {
        CMAAccount a = m_account;
        a.SetType(r.type);
        a.SetIncUser(r.incUser);
        a.SetEmail(r.email);
        a.SetUser(r.user);
        // The adapter is never started in this loop; SetAccount alone is enough for GetStoreName
        // to answer.
        TestAdapter adapter(&m_logger, &m_watcher, DataPath().c_str());
        adapter.SetAccount(a);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(adapter.GetStoreName())), r.storeName);
    }
}

// Start creates the store once. The adapter is then destroyed so folders can be added directly
// through the store helper, and the second Start walks the tree that now contains them.
TEST_F(AdapterLifecycle, FolderWalkKeepRules)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    Destroy();
    {
        // The enclosing block releases the helper and every folder handle before the second Start
        // opens the store again.
        StoreHelper store(u"kavro.user@example.com");
        IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
        IMAPIFolder* outbox = store.FolderByTag(PR_IPM_OUTBOX_ENTRYID);
        IMAPIFolder* root = store.FolderByTag(PR_IPM_SUBTREE_ENTRYID);
        ASSERT_TRUE(inbox && outbox && root);
        const std::string work = StoreHelper::CreateFolder(inbox, u"Work");
        IMAPIFolder* workFolder = store.Folder(work);
        StoreHelper::CreateFolder(workFolder, u"Drafts");  // deep: keeps the Inbox kind
        StoreHelper::CreateFolder(outbox, u"Hidden");       // nothing below the Outbox
        StoreHelper::CreateFolder(root, u"Junk");           // top level of no kind
        workFolder->Release();
        inbox->Release();
        outbox->Release();
        root->Release();
    }
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const std::vector<mapi_TFolderInfo> folders = m_adapter->GetFolders();
    ASSERT_FALSE(folders.empty());
    // In the walked list the Outbox comes first.
    EXPECT_EQ(folders.front().kind, MAPI_FOLDER_OUTBOX);
    auto find = [&](const std::u16string& path) -> const mapi_TFolderInfo* {
        for (const auto& f : folders)
            if (std::u16string(static_cast<const WCHAR*>(f.path)) == path)
                return &f;
        return nullptr;
    };
    // Each of the five top-level mail folders must be listed. The streamed text names the folder
    // that is missing.
    for (const char16_t* top : {u"Inbox", u"Outbox", u"Sent Items", u"Deleted Items", u"Drafts"})
        EXPECT_NE(find(top), nullptr) << std::string(top, top + std::char_traits<char16_t>::length(top));
    // Nothing below the Outbox and no top-level folder without a kind is kept.
    EXPECT_EQ(find(u"Outbox\\Hidden"), nullptr);
    EXPECT_EQ(find(u"Junk"), nullptr);
    const mapi_TFolderInfo* inbox = find(u"Inbox");
    const mapi_TFolderInfo* work = find(u"Inbox\\Work");
    const mapi_TFolderInfo* deep = find(u"Inbox\\Work\\Drafts");
    ASSERT_TRUE(inbox && work && deep);
    // A subfolder takes the kind of its top-level ancestor. So Inbox\Work\Drafts is of Inbox kind,
    // not Drafts, despite its name. Depth counts levels below the top folder: Work is 1 and its
    // Drafts is 2.
    EXPECT_EQ(work->kind, MAPI_FOLDER_INBOX);
    EXPECT_EQ(deep->kind, MAPI_FOLDER_INBOX);
    EXPECT_EQ(work->depth, 1);
    EXPECT_EQ(deep->depth, 2);
    EXPECT_EQ(work->parentId, inbox->id);
    // A subfolder's id is derived by MapiSubfolderId from its own entry id and its parent's id, so
    // the same folder always gets the same id under the same parent.
    EXPECT_EQ(work->id, MapiSubfolderId(work->entryId, inbox->id));
    EXPECT_EQ(deep->parentId, work->id);
    EXPECT_EQ(find(u"Drafts")->kind, MAPI_FOLDER_DRAFTS);
    // The contacts and calendar folders appear in the same list, with the fixed POOM ids and not
    // ids derived from entry ids.
    EXPECT_EQ(find(u"Contacts")->id, POOM_CONTACTS_FOLDER_ID);
    EXPECT_EQ(find(u"Calendars")->id, POOM_CALENDAR_FOLDER_ID);

    // The folder's children: its subfolders, then its messages.
    const auto children = FolderChildren(work->id);
    // Work holds one subfolder and no messages, so the single child must be that folder.
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]->Descr.Local, deep->id);
    EXPECT_EQ(children[0]->Descr.Parent, work->id);
    EXPECT_EQ(children[0]->Descr.Type, ITEM_TYPE_FOLDER);
}

// A default CDBFTItem acts as the root. Its only child is the account item, with the fixture's
// account id.
TEST_F(AdapterLifecycle, ChildrenOfRootAndAccount)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CDBFTItem root;
    const auto top = Children(root);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0]->Descr.Type, ITEM_TYPE_ACCOUNT);
    EXPECT_EQ(top[0]->Descr.Local, kAccountLocal);

    // GetChildrenDB hands back raw pointers. The loop deletes each item and the CDirectory it
    // carries once it has checked them.
    CRMArray<CDBFTItem*, CDBFTItem*&> raw;
    ASSERT_EQ(m_adapter->GetChildrenDB(top[0].get(), raw), MSG_INTERFACE_RET_OK);
    std::vector<std::pair<uint64_t, FOLDER_TYPE>> got;
    for (int i = 0; i < raw.GetSize(); ++i) {
        auto* dir = dynamic_cast<CDirectory*>(raw[i]->m_pItem);
        ASSERT_NE(dir, nullptr);
        EXPECT_EQ(raw[i]->Descr.Parent, kAccountLocal);
        EXPECT_EQ(raw[i]->Descr.State, DB_STATE_SYNCED);
        EXPECT_EQ(dir->GetLocalSharing(), 1);
        got.emplace_back(raw[i]->Descr.Local, dir->GetFolderType());
        delete raw[i]->m_pItem;
        delete raw[i];
    }
    // Seven folders are expected: five mail folders plus contacts and calendar. The Outbox leads,
    // as it does in GetFolders.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].second, FOLDER_TYPE_OUTBOX);
    std::vector<FOLDER_TYPE> kinds;
    for (const auto& g : got)
        kinds.push_back(g.second);
    for (FOLDER_TYPE t : {FOLDER_TYPE_INBOX, FOLDER_TYPE_SENT, FOLDER_TYPE_DELETED, FOLDER_TYPE_DRAFTS,
                          FOLDER_TYPE_CONTACTS, FOLDER_TYPE_CALENDAR})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), t), kinds.end()) << t;
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(POOM_CONTACTS_FOLDER_ID, FOLDER_TYPE_CONTACTS)),
              got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(POOM_CALENDAR_FOLDER_ID, FOLDER_TYPE_CALENDAR)),
              got.end());
}

// The account is started as a PC connector, yet the copy that GetItem returns reports the
// enterprise type, together with the fixture's account id.
TEST_F(AdapterLifecycle, GetItemOfAccountAndFolders)
{
    CMAAccount connector = m_account;
    connector.SetType(MA_ACCOUNT_TYPE_PC_CONNECTOR);
    connector.SetUser(u"connector.user");
    ASSERT_EQ(Start(&connector), MSG_INTERFACE_RET_OK);
    CDBFTItem account;
    account.Descr.Type = ITEM_TYPE_ACCOUNT;
    account.Descr.Local = kAccountLocal;
    CItemBase* out = nullptr;
    ASSERT_EQ(m_adapter->GetItem(&account, &out, 0), MSG_INTERFACE_RET_OK);
    auto* copy = dynamic_cast<CMAAccount*>(out);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetType(), MA_ACCOUNT_TYPE_ENTERPRISE);
    EXPECT_EQ(copy->GetLocal(), kAccountLocal);
    delete out;
    // A null output pointer makes GetItem fail instead of creating a copy.
    EXPECT_EQ(m_adapter->GetItem(&account, nullptr, 0), MSG_INTERFACE_RET_FAILED);

    // Only the Sent rows vary the peer OS value. With 3 or 7 both sharing values are 0; with 0 or
    // 2 they are 1. The other kinds keep 1 with value 3. Local and remote sharing are equal in
    // every row.
    struct Row {
        mapi_TFolderType kind;
        uint32_t peerOs;
        FOLDER_TYPE type;
        int sharing;
        const char16_t* name;
    } rows[] = {
        {MAPI_FOLDER_INBOX, 3, FOLDER_TYPE_INBOX, 1, u"Inbox"},
        {MAPI_FOLDER_SENT, 0, FOLDER_TYPE_SENT, 1, u"Sent Items"},
        {MAPI_FOLDER_SENT, 3, FOLDER_TYPE_SENT, 0, u"Sent Items"},
        {MAPI_FOLDER_SENT, 7, FOLDER_TYPE_SENT, 0, u"Sent Items"},
        {MAPI_FOLDER_SENT, 2, FOLDER_TYPE_SENT, 1, u"Sent Items"},
        {MAPI_FOLDER_CONTACTS, 3, FOLDER_TYPE_CONTACTS, 1, u"Contacts"},
        {MAPI_FOLDER_CALENDAR, 3, FOLDER_TYPE_CALENDAR, 1, u"Calendar"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.kind << " os " << r.peerOs);
        // The peer OS value persists across rows. The last row leaves it at 3, which GetPeerOS
        // reports after the loop.
        m_adapter->SetPeerOS(nullptr, static_cast<HOVRA_OS>(r.peerOs));
        CDBFTItem folder;
        folder.Descr.Type = ITEM_TYPE_FOLDER;
        folder.Descr.Local = FolderId(r.kind);
        CItemBase* item = nullptr;
        ASSERT_EQ(m_adapter->GetItem(&folder, &item, 0), MSG_INTERFACE_RET_OK);
        auto* dir = dynamic_cast<CDirectory*>(item);
        ASSERT_NE(dir, nullptr);
        EXPECT_EQ(dir->GetFolderType(), r.type);
        EXPECT_EQ(dir->GetLocalSharing(), r.sharing);
        EXPECT_EQ(dir->GetRemoteSharing(), r.sharing);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(dir->GetName())), r.name);
        delete item;
    }
    CDBFTItem missing;
    missing.Descr.Type = ITEM_TYPE_FOLDER;
    missing.Descr.Local = 12345;
    CItemBase* item = nullptr;
    // An id that matches no folder gives NOT_FOUND, which is distinct from the FAILED result for a
    // bad argument.
    EXPECT_EQ(m_adapter->GetItem(&missing, &item, 0), MSG_INTERFACE_RET_NOT_FOUND);
    EXPECT_EQ(m_adapter->GetPeerOS(nullptr), static_cast<HOVRA_OS>(3));
    m_adapter->SetPeerMAPI(nullptr, static_cast<HOVRA_MAPI_TYPE>(4));
    EXPECT_EQ(m_adapter->GetPeerMAPI(nullptr), static_cast<HOVRA_MAPI_TYPE>(4));
}

// After Start, the registry value DefMailTransport holds the account address as REG_BINARY.
TEST_F(AdapterLifecycle, DefaultMeetingTransportWhenCalendarWatched)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Calendar\\DefMailTransport", 0, KEY_READ, &key),
              ERROR_SUCCESS_CODE);
    BYTE data[256];
    DWORD size = sizeof data;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueEx(key, u"DefMailTransport", nullptr, &type, data, &size), ERROR_SUCCESS_CODE);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_BINARY);
    const std::u16string name = u"kavro.user@example.com";
    // The value is the address in UTF-16, low byte first, with a terminating zero unit. The
    // 22-character address therefore takes (22 + 1) * 2 = 46 bytes.
    ASSERT_EQ(size, (name.size() + 1) * 2);
    // The loop runs to `i == size` inclusive, so the two zero bytes of the terminator are checked
    // too.
    for (size_t i = 0; i <= name.size(); ++i) {
        const char16_t c = i < name.size() ? name[i] : 0;
        EXPECT_EQ(data[2 * i], c & 0xFF);
        EXPECT_EQ(data[2 * i + 1], c >> 8);
    }
}

// When creating POOM fails, Start still succeeds and no notification window exists. Mail can still
// be added, but listing the contacts or the calendar folder reports a store error.
TEST_F(AdapterLifecycle, PoomFaultLeavesMailWorkingAndPimFoldersFailing)
{
    InjectPoomCreateFault(E_FAIL, 0);
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(m_adapter->GetNotificationWindow(), nullptr);
    EXPECT_EQ(AddMail(SampleMail(), FolderId(MAPI_FOLDER_INBOX)), MSG_INTERFACE_RET_OK);
    MSG_INTERFACE_RET_CODE r;
    FolderChildren(POOM_CONTACTS_FOLDER_ID, &r);
    EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR);
    FolderChildren(POOM_CALENDAR_FOLDER_ID, &r);
    EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR);
}

}  // namespace
}  // namespace adaptertest
