// handset: the simulator acting on a provisioned store from its own process, and the
// notifications its changes cause in another process (this test program).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/Provisioning.h"
#include "tool_runner.h"

#ifdef KAVRO_TOOL_HANDSET

namespace {

using namespace plat;
using tooltest::Field;
using tooltest::RunTool;

const std::string kTool = KAVRO_TOOL_HANDSET;

std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o.push_back(d[c >> 4]);
        o.push_back(d[c & 15]);
    }
    return o;
}

std::string Bytes(const void* p, ULONG cb)
{
    return p ? std::string(static_cast<const char*>(p), cb) : std::string();
}

struct Event {
    ULONG type = 0;
    std::string entryId, parent, oldParent;
    ULONG firstTag = 0;
};

class RecordingSink : public IMAPIAdviseSink {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }  // lives on the test's stack
    ULONG OnNotify(ULONG count, LPNOTIFICATION n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ULONG i = 0; i < count; ++i) {
            const OBJECT_NOTIFICATION& o = n[i].info.obj;
            Event e;
            e.type = n[i].ulEventType;
            e.entryId = Bytes(o.lpEntryID, o.cbEntryID);
            e.parent = Bytes(o.lpParentID, o.cbParentID);
            e.oldParent = Bytes(o.lpOldParentID, o.cbOldParentID);
            if (o.lpPropTagArray && o.lpPropTagArray->cValues)
                e.firstTag = o.lpPropTagArray->aulPropTag[0];
            m_events.push_back(e);
        }
        m_cv.notify_all();
        return S_OK;
    }
    // Waits (bounded, so a lost event fails instead of hanging) for `count` events.
    std::vector<Event> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

class HandsetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavro-handset-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        SetDeviceRoot(m_root);
        Email2Account a;
        a.guid = u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}";
        a.serviceName = u"Kavro Mail";
        a.serviceType = u"IMAP4";
        a.replyAddress = u"pat@example.org";
        ASSERT_EQ(DMProcessConfigXML(BuildEmail2AddDocument(a).c_str(), CFGFLAG_PROCESS, nullptr),
                  S_OK);
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &m_session), S_OK);
        IMAPITable* t = nullptr;
        ASSERT_EQ(m_session->GetMsgStoresTable(MAPI_UNICODE, &t), S_OK);
        SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0,
                                 &rows),
                  S_OK);
        t->Release();
        ASSERT_EQ(rows->cRows, 1u);
        const SBinary& sid = rows->aRow[0].lpProps[0].Value.bin;
        ASSERT_EQ(m_session->OpenMsgStore(0, sid.cb, reinterpret_cast<LPENTRYID>(sid.lpb), nullptr,
                                          MAPI_BEST_ACCESS, &m_store),
                  S_OK);
        FreeProws(rows);
        m_inbox = StoreProp(PR_CE_IPM_INBOX_ENTRYID);
        m_deleted = StoreProp(PR_IPM_WASTEBASKET_ENTRYID);
        m_outbox = StoreProp(PR_IPM_OUTBOX_ENTRYID);
        m_drafts = StoreProp(PR_CE_IPM_DRAFTS_ENTRYID);
        ASSERT_FALSE(m_inbox.empty());
    }

    void TearDown() override
    {
        if (m_store)
            m_store->Release();
        if (m_session)
            m_session->Release();
        MAPIUninitialize();
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    std::string StoreProp(ULONG tag)
    {
        SizedSPropTagArray(1, tags) = {1, {tag}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        std::string out;
        if (m_store->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v) == S_OK)
            out = Bytes(v[0].Value.bin.lpb, v[0].Value.bin.cb);
        MAPIFreeBuffer(v);
        return out;
    }

    template <class T>
    T* Open(const std::string& id)
    {
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        EXPECT_EQ(m_session->OpenEntry(static_cast<ULONG>(id.size()),
                                       reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                                       nullptr, MAPI_BEST_ACCESS, &type, &unk),
                  S_OK);
        return static_cast<T*>(unk);
    }

    // A message in the Inbox with a subject and, when asked, one attachment.
    std::string AddMessage(const char16_t* subject, bool withAttachment = false)
    {
        IMAPIFolder* inbox = Open<IMAPIFolder>(m_inbox);
        IMessage* m = nullptr;
        EXPECT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
        SPropValue p[3] = {};
        p[0].ulPropTag = PR_SUBJECT;
        p[0].Value.lpszW = const_cast<LPWSTR>(subject);
        p[1].ulPropTag = PR_MESSAGE_FLAGS;
        p[1].Value.ul = 0;
        p[2].ulPropTag = PR_MSG_STATUS;
        p[2].Value.ul = 0;
        EXPECT_EQ(m->SetProps(3, p, nullptr), S_OK);
        if (withAttachment) {
            ULONG num = 99;
            IAttach* a = nullptr;
            EXPECT_EQ(m->CreateAttach(nullptr, 0, &num, &a), S_OK);
            EXPECT_EQ(num, 0u);
            SPropValue ap[2] = {};
            ap[0].ulPropTag = PR_ATTACH_FILENAME;
            ap[0].Value.lpszW = const_cast<LPWSTR>(u"report.pdf");
            ap[1].ulPropTag = PR_MSG_STATUS;
            ap[1].Value.ul = 0x10000;
            EXPECT_EQ(a->SetProps(2, ap, nullptr), S_OK);
            a->Release();
        }
        EXPECT_EQ(m->SaveChanges(0), S_OK);
        SizedSPropTagArray(1, tags) = {1, {PR_ENTRYID}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        EXPECT_EQ(m->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v), S_OK);
        std::string id = Bytes(v[0].Value.bin.lpb, v[0].Value.bin.cb);
        MAPIFreeBuffer(v);
        m->Release();
        inbox->Release();
        return id;
    }

    tooltest::ToolResult Handset(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--root", m_root});
        return RunTool(kTool, args);
    }

    std::string m_root;
    IMAPISession* m_session = nullptr;
    IMsgStore* m_store = nullptr;
    std::string m_inbox, m_deleted, m_outbox, m_drafts;
};

TEST_F(HandsetTest, ChangesFromTheSimulatorReachASinkInAnotherProcessInOrder)
{
    const std::string a = AddMessage(u"A");
    const std::string b = AddMessage(u"B");
    const std::string c = AddMessage(u"C", true);
    RecordingSink sink;
    ULONG connection = 0;
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectModified | fnevObjectMoved, &sink, &connection),
              S_OK);

    auto r1 = Handset({"read", Hex(a)});
    ASSERT_EQ(r1.exitCode, 0) << r1.err;
    auto r2 = Handset({"move", Hex(b), "Deleted Items"});
    ASSERT_EQ(r2.exitCode, 0) << r2.err;
    auto r3 = Handset({"request-attachment", Hex(c), "0"});
    ASSERT_EQ(r3.exitCode, 0) << r3.err;

    // Read: one modification. Move: one move. Attachment request: the attachment's
    // change (reported for its message), then the message's own.
    const std::vector<Event> events = sink.WaitFor(4);
    ASSERT_EQ(m_store->Unadvise(connection), S_OK);
    ASSERT_EQ(events.size(), 4u);

    EXPECT_EQ(events[0].type, fnevObjectModified);
    EXPECT_EQ(events[0].entryId, a);
    EXPECT_EQ(events[0].parent, m_inbox);
    EXPECT_EQ(events[0].firstTag, PR_MESSAGE_FLAGS);

    EXPECT_EQ(events[1].type, fnevObjectMoved);
    EXPECT_EQ(events[1].entryId, b);
    EXPECT_EQ(events[1].parent, m_deleted);
    EXPECT_EQ(events[1].oldParent, m_inbox);

    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(events[i].type, fnevObjectModified) << i;
        EXPECT_EQ(events[i].entryId, c) << i;
        EXPECT_EQ(events[i].parent, m_inbox) << i;
        EXPECT_EQ(events[i].firstTag, PR_MSG_STATUS) << i;
    }

    // And the store holds what the simulator did.
    auto shown = Handset({"show", Hex(c)});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(Field(shown.out, "status"), std::to_string(0x200000));
    EXPECT_EQ(Field(shown.out, "attachment.0"), "0 report.pdf size 0 status " +
                                                     std::to_string(0x10000 | 0x1000));
    EXPECT_EQ(Field(Handset({"show", Hex(a)}).out, "read"), "yes");
    EXPECT_EQ(Field(Handset({"show", Hex(b)}).out, "parent"), Hex(m_deleted));
}

TEST_F(HandsetTest, ListsStoresFoldersAndMessages)
{
    const std::string a = AddMessage(u"Hello & welcome");
    auto stores = Handset({"stores"});
    ASSERT_EQ(stores.exitCode, 0) << stores.err;
    EXPECT_EQ(Field(stores.out, "stores"), "1");
    EXPECT_EQ(Field(stores.out, "name"), "Kavro Mail");

    auto folders = Handset({"folders", "kavro MAIL"});
    ASSERT_EQ(folders.exitCode, 0) << folders.err;
    EXPECT_EQ(Field(folders.out, "folders"), "5");
    for (const char* name : {"Inbox", "Outbox", "Sent Items", "Deleted Items", "Drafts"})
        EXPECT_NE(folders.out.find(std::string("path: ") + name + "\n"), std::string::npos) << name;

    auto list = Handset({"--json", "list", "Kavro Mail", "Inbox"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out.rfind("{\"messages\": [{", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("\"entryid\": \"" + Hex(a) + "\""), std::string::npos);
    EXPECT_NE(list.out.find("\"subject\": \"Hello & welcome\""), std::string::npos);
    EXPECT_NE(list.out.find("\"read\": \"no\""), std::string::npos);

    EXPECT_EQ(Handset({"list", "Kavro Mail", "Nowhere"}).exitCode, 1);
    EXPECT_EQ(Handset({"list", "No Such Store", "Inbox"}).exitCode, 1);
}

TEST_F(HandsetTest, ComposeSendDeleteAndReadStates)
{
    auto composed = Handset({"compose", "Kavro Mail", "--to", "bob@example.org", "--subject",
                             "Lunch?", "--body", "At noon"});
    ASSERT_EQ(composed.exitCode, 0) << composed.err;
    const std::string id = Field(composed.out, "entryid");
    EXPECT_EQ(Field(composed.out, "folder"), Hex(m_drafts));
    auto shown = Handset({"show", id});
    EXPECT_EQ(Field(shown.out, "subject"), "Lunch?");
    EXPECT_EQ(Field(shown.out, "body"), "At noon");
    EXPECT_EQ(Field(shown.out, "class"), "IPM.Note");
    EXPECT_EQ(Field(shown.out, "recipient.0"), "to bob@example.org");

    ASSERT_EQ(Handset({"send", id}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", id}).out, "parent"), Hex(m_outbox));

    ASSERT_EQ(Handset({"unread", id}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", id}).out, "read"), "no");
    ASSERT_EQ(Handset({"read", id}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", id}).out, "read"), "yes");

    ASSERT_EQ(Handset({"delete", id}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", id}).out, "parent"), Hex(m_deleted));

    const std::string m = AddMessage(u"Whole please");
    ASSERT_EQ(Handset({"request-message", Hex(m)}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", Hex(m)}).out, "status"), std::to_string(0x1000));
}

TEST_F(HandsetTest, BadInputIsRefused)
{
    const std::string a = AddMessage(u"A");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{}, 2},
        {{"fly"}, 2},
        {{"show"}, 2},
        {{"show", "xyz"}, 2},
        {{"show", "abc"}, 2},
        {{"show", std::string(48, '0')}, 1},
        {{"request-attachment", Hex(a), "-1"}, 2},
        {{"request-attachment", Hex(a), "7"}, 1},
        {{"compose", "Kavro Mail", "--subject", "x"}, 2},
        {{"move", Hex(a), "Nowhere"}, 1},
    };
    for (const auto& c : cases) {
        auto r = Handset(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << testing::PrintToString(c.args) << r.err;
    }
}

}  // namespace

#endif
