// Shared fixture of the handset simulator's tests: a device root with one provisioned
// mail store opened in this process, a way to run the simulator on it, and a sink that
// records the store's notifications.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/Provisioning.h"
#include "tool_runner.h"

#ifdef KAVRO_TOOL_HANDSET

namespace handsettest {

using namespace plat;
using tooltest::Field;
using tooltest::RunTool;

// Path of the simulator executable, fixed at build time by this macro; everything in this header
// compiles only when the macro is defined.
inline const std::string kTool = KAVRO_TOOL_HANDSET;

// Lowercase hex with two digits per byte, high nibble first; for example the bytes 0x0A 0xFF give
// "0aff". Entry IDs go to the tool on its command line in this form.
inline std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o.push_back(d[c >> 4]);
        o.push_back(d[c & 15]);
    }
    return o;
}

// Copies exactly cb bytes, so embedded zero bytes in an entry ID are kept. A null pointer gives
// "", so an ID absent from a notification compares equal to an empty string.
inline std::string Bytes(const void* p, ULONG cb)
{
    return p ? std::string(static_cast<const char*>(p), cb) : std::string();
}

// One notification flattened into owned copies. OnNotify only sees the notification buffer during
// the call, and these copies let the events outlive it.
struct Event {
    ULONG type = 0;
    std::string entryId, parent, oldParent;
    // Stays 0 when the notification carries no tag array or an empty one.
    ULONG firstTag = 0;
};

// Collects the notifications the store sends after Advise. OnNotify and WaitFor take the same
// mutex, and the condition variable wakes a waiting test when a batch arrives.
class RecordingSink : public IMAPIAdviseSink {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++m_refs; }
    // Release never deletes, so the sink must stay alive until Unadvise has returned.
    ULONG Release() override { return --m_refs; }  // lives on the test's stack
    ULONG OnNotify(ULONG count, LPNOTIFICATION n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ULONG i = 0; i < count; ++i) {
            // Every entry is read as an object notification. The tests subscribe only to modified
            // and moved events, which carry that form.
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
        // Waiters are woken once per batch, after all of its entries are stored.
        m_cv.notify_all();
        return S_OK;
    }
    // Waits (bounded, so a lost event fails instead of hanging) for `count` events.
    std::vector<Event> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // After 20 seconds whatever has arrived is returned, even if it is fewer than count. The
        // caller then checks the size, so a missing event shows as a size mismatch. The returned
        // vector is a copy taken under the lock.
        m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    // Starts at 1 for the reference the test itself holds.
    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

// handset works only in a device root: the file `kavro-device create` writes first.
inline void MarkDeviceRoot(const std::string& root)
{
    // The file's content is only a comment line. The temporary stream flushes and closes at the
    // end of the statement, before the platform looks for the file.
    std::ofstream(root + "/device.profile") << "# a device root made by the tests\n";
}

class HandsetTest : public ::testing::Test {
protected:
    // The steps run in this order: make a temporary directory, mark it as a device root, point the
    // platform at it, provision one mail account from config XML, then start MAPI, log on and open
    // the single store. A failed ASSERT here stops the test before its body runs.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavro-handset-XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then holds the created path.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        MarkDeviceRoot(m_root);
        SetDeviceRoot(m_root);
        Email2Account a;
        a.guid = u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}";
        // The service name is the store name the tests pass to the tool, as "Kavro Mail".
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
        // Exactly one store is expected: the one for the account provisioned above.
        ASSERT_EQ(rows->cRows, 1u);
        const SBinary& sid = rows->aRow[0].lpProps[0].Value.bin;
        ASSERT_EQ(m_session->OpenMsgStore(0, sid.cb, reinterpret_cast<LPENTRYID>(sid.lpb), nullptr,
                                          MAPI_BEST_ACCESS, &m_store),
                  S_OK);
        // The rows are freed only after OpenMsgStore, because sid points into them.
        FreeProws(rows);
        // A missing property leaves its ID empty; only the Inbox ID is required.
        m_inbox = StoreProp(PR_CE_IPM_INBOX_ENTRYID);
        m_deleted = StoreProp(PR_IPM_WASTEBASKET_ENTRYID);
        m_outbox = StoreProp(PR_IPM_OUTBOX_ENTRYID);
        m_drafts = StoreProp(PR_CE_IPM_DRAFTS_ENTRYID);
        ASSERT_FALSE(m_inbox.empty());
    }

    // Releases the store before the session, then uninitializes MAPI and clears the device root so
    // the next test's SetUp starts afresh. Errors from remove_all are swallowed through ec.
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

    // Reads one binary property of the store as raw bytes; gives "" when GetProps does not return
    // S_OK.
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

    // Opens any entry by its raw ID through the session. A failed open counts as a non-fatal
    // failure. The returned type is not checked against T, and the caller owns the returned
    // reference.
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
        // Flags and status start at 0, so a new message is unread and has no status bits. The
        // tool's read and request commands start from this base.
        SPropValue p[3] = {};
        p[0].ulPropTag = PR_SUBJECT;
        p[0].Value.lpszW = const_cast<LPWSTR>(subject);
        p[1].ulPropTag = PR_MESSAGE_FLAGS;
        p[1].Value.ul = 0;
        p[2].ulPropTag = PR_MSG_STATUS;
        p[2].Value.ul = 0;
        EXPECT_EQ(m->SetProps(3, p, nullptr), S_OK);
        if (withAttachment) {
            // num starts at a value other than 0, so the check below shows that CreateAttach
            // really wrote the number. The first attachment is 0, the number request-attachment is
            // given.
            ULONG num = 99;
            IAttach* a = nullptr;
            EXPECT_EQ(m->CreateAttach(nullptr, 0, &num, &a), S_OK);
            EXPECT_EQ(num, 0u);
            SPropValue ap[2] = {};
            ap[0].ulPropTag = PR_ATTACH_FILENAME;
            ap[0].Value.lpszW = const_cast<LPWSTR>(u"report.pdf");
            ap[1].ulPropTag = PR_MSG_STATUS;
            // The first test expects this value back, OR-ed with 0x1000, after request-attachment.
            ap[1].Value.ul = 0x10000;
            EXPECT_EQ(a->SetProps(2, ap, nullptr), S_OK);
            a->Release();
        }
        // The entry ID is read only after SaveChanges has committed the message.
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

    // A string property of a message read in this process ("" when absent).
    std::string MessageText(const std::string& id, ULONG tag)
    {
        // Returns "" when the entry cannot be opened, and also when the property comes back with a
        // type other than PT_UNICODE (for example an error value for an absent property). The text
        // is converted to UTF-8.
        IMessage* m = Open<IMessage>(id);
        if (!m)
            return "";
        SizedSPropTagArray(1, tags) = {1, {tag}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        std::string out;
        if (m->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v) == S_OK &&
            PROP_TYPE(v[0].ulPropTag) == PT_UNICODE)
            out = WideToUtf8(v[0].Value.lpszW);
        MAPIFreeBuffer(v);
        m->Release();
        return out;
    }

    // The data of an attachment, read in this process ("" when absent).
    std::string AttachmentData(const std::string& id, ULONG number)
    {
        IMessage* m = Open<IMessage>(id);
        if (!m)
            return "";
        IAttach* a = nullptr;
        LPUNKNOWN unk = nullptr;
        std::string out;
        // The size comes from Stat and is read in a single Read. A failing Read gives "", and a
        // short read is cut to the bytes actually received.
        if (m->OpenAttach(number, nullptr, 0, &a) == S_OK &&
            a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &unk) == S_OK) {
            auto* s = static_cast<IStream*>(unk);
            STATSTG st{};
            if (s->Stat(&st, STATFLAG_NONAME) == S_OK) {
                out.resize(static_cast<size_t>(st.cbSize.QuadPart));
                ULONG got = 0;
                if (s->Read(out.data(), static_cast<ULONG>(out.size()), &got) != S_OK)
                    out.clear();
                out.resize(got);
            }
            s->Release();
        }
        // a is released even when OpenProperty failed after OpenAttach succeeded.
        if (a)
            a->Release();
        m->Release();
        return out;
    }

    tooltest::ToolResult Handset(std::vector<std::string> args)
    {
        // Every run gets --root first, so the tool works on this test's device root. args is taken
        // by value so it can be changed here.
        args.insert(args.begin(), {"--root", m_root});
        return RunTool(kTool, args);
    }

    std::string m_root;
    IMAPISession* m_session = nullptr;
    IMsgStore* m_store = nullptr;
    // These hold raw binary entry IDs; tests convert them with Hex when they compare against tool
    // output.
    std::string m_inbox, m_deleted, m_outbox, m_drafts;
};

}  // namespace handsettest

#endif
