// The message store across threads and processes: notifications in this process and
// from another one, identity and named properties seen by another process, and a
// writer killed at random moments.
//
// Child processes are this test program started again with KAVRO_MSGSTORE_CHILD set;
// a static initialiser runs the child's part and exits before any test starts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "test_msgstore_fixture.h"

// Tests that a message store's change notifications, named-property ids, entry ids and write
// batches hold across threads, sessions and processes, and that a writer killed with SIGKILL
// leaves only whole messages. A test that needs another process calls SpawnChild, which reruns
// this executable with KAVRO_MSGSTORE_CHILD naming a role. In the child, g_isChild's initialiser
// opens the store through ChildOpen, dispatches through RunChild to one Child* function and _exits
// with its code, which the parent reads with WaitExit unless it kills the child. Arguments travel
// as environment variables with binary ids in hex, and results come back as an exit code, a report
// file or a ready byte on a pipe. RecordingSink collects notifications under a mutex for checking,
// and MessageStoreRace runs a child from inside a call slowed by the fixture's delay injection.
extern char** environ;

namespace {

using namespace msgtest;

// ------------------------------------------------------------ child processes

std::vector<std::string> SplitList(const char* s)
{
    // Splits on commas: a null pointer gives an empty list, an empty field between two commas
    // stays as "", and a trailing comma adds no empty last item, so "a,,b," gives {"a", "", "b"}.
    std::vector<std::string> out;
    std::stringstream in(s ? s : "");
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(item);
    return out;
}

// Opens the store named by KAVRO_MSGSTORE_STORE in a new session.
bool ChildOpen(IMAPISession** session, IMsgStore** store)
{
    // Each step runs only if the one before returned S_OK; any failure makes RunChild exit with
    // code 1 before a role runs.
    const std::string storeId = Unhex(getenv("KAVRO_MSGSTORE_STORE"));
    return MAPIInitialize(nullptr) == S_OK &&
           MAPILogonEx(0, nullptr, nullptr, 0x62, session) == S_OK &&
           (*session)->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), Eid(storeId), nullptr,
                                    MDB_NO_DIALOG | MAPI_BEST_ACCESS, store) == S_OK;
}

// Opens an entry by its raw id bytes through the session and casts the result to T without
// checking the returned object type, so callers must pass an id of the matching kind; any failure
// gives null.
template <class T>
T* ChildOpenEntry(IMAPISession* s, const std::string& id)
{
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    if (s->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, MAPI_BEST_ACCESS, &type,
                     &unk) != S_OK)
        return nullptr;
    return static_cast<T*>(unk);
}

// Marks A read, moves B from the first folder to the second, asks for C's attachment.
int ChildNotify(IMAPISession* s)
{
    // Exactly five hex fields, in the order the parent writes them: message A, B, C, then the
    // source and destination folders. Each failing step returns its own code (2 to 5), so the
    // parent's WaitExit value names the step.
    auto args = SplitList(getenv("KAVRO_MSGSTORE_ARGS"));
    if (args.size() != 5)
        return 2;
    const std::string a = Unhex(args[0]), b = Unhex(args[1]), c = Unhex(args[2]);
    IMessage* ma = ChildOpenEntry<IMessage>(s, a);
    // The parent expects this save as its first event: a modification of A whose first tag is
    // PR_MESSAGE_FLAGS.
    if (!ma || SetLong(ma, PR_MESSAGE_FLAGS, MSGFLAG_READ) != S_OK || ma->SaveChanges(0) != S_OK)
        return 3;
    ma->Release();
    IMAPIFolder* from = ChildOpenEntry<IMAPIFolder>(s, Unhex(args[3]));
    IMAPIFolder* to = ChildOpenEntry<IMAPIFolder>(s, Unhex(args[4]));
    SBinary bin = Bin(b);
    ENTRYLIST list{1, &bin};
    // A one-entry list moves B alone, which the parent sees as one fnevObjectMoved carrying both
    // the new and the old parent.
    if (!from || !to || from->CopyMessages(&list, nullptr, to, 0, nullptr, MESSAGE_MOVE) != S_OK)
        return 4;
    from->Release();
    to->Release();
    IMessage* mc = ChildOpenEntry<IMessage>(s, c);
    IAttach* att = nullptr;
    // Attachment 0 exists because the parent created one on C before spawning; the parent expects
    // this write to show as a modification of message C with PR_MSG_STATUS as its first tag.
    if (!mc || mc->OpenAttach(0, nullptr, MAPI_MODIFY, &att) != S_OK ||
        SetLong(att, PR_MSG_STATUS, 0x10000) != S_OK)
        return 5;
    att->Release();
    mc->Release();
    return 0;
}

// Writes the ids of the named properties it is given (as "set:name" pairs) and the
// contents of a folder to the output file.
int ChildReport(IMAPISession* s, IMsgStore* store)
{
    // The parent reads this file back with ReadLines, split by the "named " and "entry " prefixes.
    std::ofstream out(getenv("KAVRO_MSGSTORE_OUT"));
    // The same property set GUID the parent uses, so both processes ask about names in one
    // namespace.
    static GUID pub = {0x00020328, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    std::vector<std::u16string> names;
    // Each name is widened one char at a time, which holds only for ASCII names such as those the
    // parent passes.
    for (const auto& n : SplitList(getenv("KAVRO_MSGSTORE_NAMES")))
        names.emplace_back(n.begin(), n.end());
    // ids is sized once before pointers into it are taken, so no reallocation can leave ptrs
    // dangling; names must outlive GetIDsFromNames because each lpwstrName points into its
    // strings.
    std::vector<MAPINAMEID> ids(names.size());
    std::vector<LPMAPINAMEID> ptrs;
    for (size_t i = 0; i < names.size(); ++i) {
        ids[i].lpguid = &pub;
        ids[i].ulKind = MNID_STRING;
        ids[i].Kind.lpwstrName = names[i].data();
        ptrs.push_back(&ids[i]);
    }
    if (!ptrs.empty()) {
        LPSPropTagArray tags = nullptr;
        // MAPI_CREATE gives a name the store does not know a new id; the tags come back in the
        // order asked, so report line k belongs to name k.
        if (store->GetIDsFromNames(static_cast<ULONG>(ptrs.size()), ptrs.data(), MAPI_CREATE,
                                   &tags) != S_OK)
            return 3;
        for (ULONG i = 0; i < tags->cValues; ++i)
            out << "named " << tags->aulPropTag[i] << "\n";
        MAPIFreeBuffer(tags);
    }
    const char* folder = getenv("KAVRO_MSGSTORE_FOLDER");
    if (folder) {
        IMAPIFolder* f = ChildOpenEntry<IMAPIFolder>(s, Unhex(folder));
        IMAPITable* t = nullptr;
        if (!f || f->GetContentsTable(0, &t) != S_OK)
            return 4;
        // Only PR_ENTRYID is read, one line per row in table order, which the parent compares with
        // the ids of the messages it created in that order.
        SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        if (HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0,
                           &rows) != S_OK)
            return 5;
        for (ULONG i = 0; i < rows->cRows; ++i)
            out << "entry " << Hex(Bytes(rows->aRow[i].lpProps[0].Value.bin)) << "\n";
        FreeProws(rows);
        t->Release();
        f->Release();
    }
    // A write error on the report gives exit code 6, distinct from the MAPI failures above.
    return out.good() ? 0 : 6;
}

// Writes whole messages into a folder until it is killed; says "ready" on stdout once
// the store is open.
int ChildWriter(IMAPISession* s)
{
    // The parent blocks reading the pipe until the single byte below, which is written only after
    // the session, store and folder are open.
    IMAPIFolder* f = ChildOpenEntry<IMAPIFolder>(s, Unhex(getenv("KAVRO_MSGSTORE_FOLDER")));
    if (!f)
        return 3;
    // Fd 1 is the pipe end SpawnChild duplicated onto standard output; a direct write bypasses
    // stdio buffering, so the byte reaches the parent at once.
    if (write(1, "r", 1) != 1)
        return 4;
    // KAVRO_MSGSTORE_BATCH set: each message is written in a write batch of its own.
    const bool batch = getenv("KAVRO_MSGSTORE_BATCH") != nullptr;
    // Runs until killed, with values derived from n: for n = 53 the subject is "message B", the
    // body is 203 characters, PR_IMPORTANCE is 203, and the attachment holds 1053 bytes of 'b'.
    for (ULONG n = 0;; ++n) {
        if (batch && HrBeginWriteBatch(s) != S_OK)
            return 10;
        IMessage* m = nullptr;
        if (f->CreateMessage(nullptr, 0, &m) != S_OK)
            return 5;
        const std::u16string subject = u"message " + std::u16string(1, u'A' + n % 26);
        const std::u16string body(200 + n % 50, u'b');
        SPropValue v[3] = {};
        v[0].ulPropTag = PR_SUBJECT;
        v[0].Value.lpszW = const_cast<LPWSTR>(subject.c_str());
        v[1].ulPropTag = PR_BODY;
        v[1].Value.lpszW = const_cast<LPWSTR>(body.c_str());
        v[2].ulPropTag = PR_IMPORTANCE;
        v[2].Value.l = static_cast<LONG>(body.size());  // ties the three together
        // All three properties go in one SetProps, so a reader can require all or none of them to
        // be present.
        if (m->SetProps(3, v, nullptr) != S_OK)
            return 6;
        IAttach* a = nullptr;
        ULONG num = 0;
        if (m->CreateAttach(nullptr, 0, &num, &a) != S_OK)
            return 7;
        const std::string data(1000 + n % 3000, static_cast<char>('a' + n % 26));
        SPropValue name{};
        name.ulPropTag = PR_ATTACH_SIZE;  // the size the data must have
        name.Value.l = static_cast<LONG>(data.size());
        LPUNKNOWN unk = nullptr;
        // The size is set before the stream is opened, so a stream shorter than PR_ATTACH_SIZE
        // shows a write cut off between the two steps.
        if (a->SetProps(1, &name, nullptr) != S_OK ||
            a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE, &unk) != S_OK)
            return 8;
        IStream* st = static_cast<IStream*>(unk);
        ULONG w = 0;
        if (st->Write(data.data(), static_cast<ULONG>(data.size()), &w) != S_OK || st->Commit(0) != S_OK)
            return 9;
        st->Release();
        a->Release();
        // In batch mode this save falls inside the batch that HrEndWriteBatch below commits, so a
        // kill before that end must leave nothing of this message.
        m->SaveChanges(0);
        m->Release();
        if (batch && HrEndWriteBatch(s, TRUE, FALSE) != S_OK)
            return 11;
    }
}

// Changes the store as another process would inside a slowed call's window:
// "delmsg" deletes message B from folder A, "delfolder" deletes folder B from folder
// A, "mkdir" creates folder "Race" in folder A.
int ChildRace(IMAPISession* s)
{
    // Three fields: the action word, the hex id of the folder to act in, and the hex id of the
    // target; an unknown action keeps hr at E_FAIL and exits with 4.
    auto args = SplitList(getenv("KAVRO_MSGSTORE_ARGS"));
    if (args.size() != 3)
        return 2;
    IMAPIFolder* f = ChildOpenEntry<IMAPIFolder>(s, Unhex(args[1]));
    if (!f)
        return 3;
    const std::string target = Unhex(args[2]);
    SBinary bin = Bin(target);
    ENTRYLIST list{1, &bin};
    HRESULT hr = E_FAIL;
    if (args[0] == "delmsg") {
        hr = f->DeleteMessages(&list, 0, nullptr, 0);
    } else if (args[0] == "delfolder") {
        hr = f->DeleteFolder(static_cast<ULONG>(target.size()), Eid(target), 0, nullptr, 0);
    } else if (args[0] == "mkdir") {
        // The name is "Race" while the parent creates "RACE", so the parent's call meets a name
        // that differs only in letter case; the target id plays no part here.
        IMAPIFolder* made = nullptr;
        hr = f->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"Race"), nullptr, nullptr,
                             MAPI_UNICODE, &made);
        if (made)
            made->Release();
    }
    f->Release();
    return hr == S_OK ? 0 : 4;
}

// Returns 1 if the store cannot be opened, 2 for an unknown role, otherwise the role's own code;
// the store and session are released only after the role returns.
int RunChild(const std::string& role)
{
    IMAPISession* s = nullptr;
    IMsgStore* store = nullptr;
    if (!ChildOpen(&s, &store))
        return 1;
    int rc = 2;
    if (role == "notify")
        rc = ChildNotify(s);
    else if (role == "report")
        rc = ChildReport(s, store);
    else if (role == "writer")
        rc = ChildWriter(s);
    else if (role == "race")
        rc = ChildRace(s);
    store->Release();
    s->Release();
    return rc;
}

// Runs during static initialisation, before main and so before any test. _exit ends the child
// without static destructors or atexit handlers, and the parent sees only the role's return code.
// In the parent the value is false and is never read.
[[maybe_unused]] const bool g_isChild = [] {
    const char* role = getenv("KAVRO_MSGSTORE_CHILD");
    if (!role)
        return false;
    _exit(RunChild(role));
}();

// Starts this program as a child with the given extra environment; stdoutFd (if not
// -1) becomes the child's standard output.
pid_t SpawnChild(const std::string& root, const std::vector<std::string>& extra, int stdoutFd = -1)
{
    // Inherited KAVRO_DEVICE_ROOT and KAVRO_MSGSTORE_ variables are dropped, so the child sees
    // only the root and the variables passed here, never one left in the parent's environment.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (kv.rfind("KAVRO_DEVICE_ROOT=", 0) != 0 && kv.rfind("KAVRO_MSGSTORE_", 0) != 0)
            env.push_back(kv);
    }
    env.push_back("KAVRO_DEVICE_ROOT=" + root);
    env.insert(env.end(), extra.begin(), extra.end());
    // envp points into env's strings, which stay alive and unchanged until posix_spawn has used
    // them.
    std::vector<char*> envp;
    for (auto& kv : env)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    // On Linux, /proc/self/exe names the running executable, so the child is this same test
    // binary.
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without a descriptor the child keeps the parent's standard output. The callers' pipe2
    // descriptors carry O_CLOEXEC, so only this dup2 copy survives exec.
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    pid_t pid = -1;
    // posix_spawn reports failure by its return value; any failure becomes -1, which callers
    // reject with ASSERT_GT(pid, 0).
    if (posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Returns the child's exit code, -1 if waitpid fails, and -2 if the child ended by a signal, so a
// crash never reads as success (0).
int WaitExit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// ------------------------------------------------------------ a recording sink

struct Event {
    // A copy of one object notification. Ids are copied into strings, so a recorded event holds no
    // pointer into the notification, and an absent id becomes an empty string.
    ULONG type = 0, objType = 0;
    std::string entryId, parentId, oldParentId;
    std::vector<ULONG> tags;
};

// Records every notification in arrival order and lets a test wait for a count. AddRef and Release
// only count and never delete, because each sink lives on a test's stack; tests check the count is
// back to 1 after Unadvise.
class RecordingSink : public IMAPIAdviseSink {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
            AddRef();
            *ppv = this;
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }  // lives on the test's stack

    // Reads info.obj for every notification, which fits only object events; the tests subscribe to
    // nothing else.
    ULONG OnNotify(ULONG n, LPNOTIFICATION notes) override
    {
        for (ULONG i = 0; i < n; ++i) {
            const OBJECT_NOTIFICATION& o = notes[i].info.obj;
            Event e;
            e.type = notes[i].ulEventType;
            e.objType = o.ulObjType;
            auto bytes = [](LPENTRYID id, ULONG cb) {
                return id ? std::string(reinterpret_cast<const char*>(id), cb) : std::string();
            };
            e.entryId = bytes(o.lpEntryID, o.cbEntryID);
            e.parentId = bytes(o.lpParentID, o.cbParentID);
            e.oldParentId = bytes(o.lpOldParentID, o.cbOldParentID);
            if (o.lpPropTagArray)
                e.tags.assign(o.lpPropTagArray->aulPropTag,
                              o.lpPropTagArray->aulPropTag + o.lpPropTagArray->cValues);
            {
                // The lock covers only the push. onEvent runs after it is released, so a callback
                // that writes and re-enters OnNotify on the same thread does not block on the
                // non-recursive mutex.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back(e);
            }
            if (onEvent)
                onEvent(e);
        }
        // Wakes waiters once per call, after every event of the call has been recorded.
        m_cv.notify_all();
        return 0;
    }

    // Waits (up to a generous bound) for at least n events; returns a copy of them.
    std::vector<Event> WaitFor(size_t n)
    {
        // Returns after 20 seconds even with fewer than n events, so callers assert the size;
        // returning a copy keeps later notifications from changing what the test reads.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_events.size() >= n; });
        return m_events;
    }
    // A snapshot without waiting, for checks that a change was delivered before its write
    // returned.
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    // Called on the notifying thread for each event, outside the mutex; it may be left empty.
    std::function<void(const Event&)> onEvent;
    std::atomic<ULONG> m_refs{1};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

using MessageStoreProcess = StoreFixture;

// Subscribing only to modified and moved keeps NewMessage's creation out of the events. Each later
// write then adds exactly one event, so the counts 1, 2 and 3 tie each event to its call.
TEST_F(MessageStoreProcess, InProcessChangeIsDeliveredBeforeTheWriteReturns)
{
    RecordingSink sink;
    ULONG conn = 0;
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectModified | fnevObjectMoved, &sink, &conn), S_OK);
    EXPECT_NE(conn, 0u);
    IMessage* m = NewMessage(m_inbox);  // creation is not subscribed
    const std::string id = EntryIdOf(m);
    EXPECT_TRUE(sink.Events().empty());

    SPropValue v[3] = {};
    v[0].ulPropTag = PR_SUBJECT;
    v[0].Value.lpszW = const_cast<LPWSTR>(u"s");
    v[1].ulPropTag = PR_MESSAGE_FLAGS;
    v[1].Value.ul = 1;
    v[2].ulPropTag = PR_MSG_STATUS;
    v[2].Value.ul = 0;
    ASSERT_EQ(m->SetProps(3, v, nullptr), S_OK);
    auto events = sink.Events();  // no waiting: already delivered
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, fnevObjectModified);
    EXPECT_EQ(events[0].objType, MAPI_MESSAGE);
    EXPECT_EQ(events[0].entryId, id);
    EXPECT_EQ(events[0].parentId, EntryIdOf(m_inbox));
    // The caller's tags in the caller's order, nothing added.
    EXPECT_EQ(events[0].tags, (std::vector<ULONG>{PR_SUBJECT, PR_MESSAGE_FLAGS, PR_MSG_STATUS}));

    SBinary b = Bin(id);
    ENTRYLIST list{1, &b};
    // MESSAGE_MOVE through CopyMessages gives fnevObjectMoved with the deleted folder as parent
    // and the inbox as old parent.
    ASSERT_EQ(m_inbox->CopyMessages(&list, nullptr, m_deleted, 0, nullptr, MESSAGE_MOVE), S_OK);
    events = sink.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, fnevObjectMoved);
    EXPECT_EQ(events[1].entryId, id);
    EXPECT_EQ(events[1].parentId, EntryIdOf(m_deleted));
    EXPECT_EQ(events[1].oldParentId, EntryIdOf(m_inbox));

    // A change through another session of this process arrives the same way.
    IMAPISession* other = nullptr;
    // A second session of the same process; its write must still reach the first session's sink
    // before the write returns.
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &other), S_OK);
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    ASSERT_EQ(other->OpenEntry(24, Eid(id), nullptr, 0, &type, &unk), S_OK);
    ASSERT_EQ(SetLong(static_cast<IMessage*>(unk), PR_MSG_STATUS, 0x1000), S_OK);
    events = sink.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].tags, std::vector<ULONG>{PR_MSG_STATUS});
    EXPECT_EQ(events[2].parentId, EntryIdOf(m_deleted));
    unk->Release();
    other->Release();

    ASSERT_EQ(m_store->Unadvise(conn), S_OK);
    // Unadvise of a connection that is already gone reports MAPI_E_NOT_FOUND instead of succeeding
    // twice.
    EXPECT_EQ(m_store->Unadvise(conn), MAPI_E_NOT_FOUND);
    // After Unadvise a write adds no event, and the store holds no reference to the sink, so the
    // stack object may be destroyed.
    ASSERT_EQ(SetLong(m, PR_IMPORTANCE, 2), S_OK);
    EXPECT_EQ(sink.Events().size(), 3u);
    EXPECT_EQ(sink.m_refs.load(), 1u);  // the store let go of the sink
    m->Release();
}

TEST_F(MessageStoreProcess, SinkMayWriteFromInsideItsOwnNotification)
{
    RecordingSink sink;
    IMessage* first = NewMessage(m_inbox);
    IMessage* second = NewMessage(m_inbox);
    const std::string secondId = EntryIdOf(second);
    std::atomic<bool> wrote{false};
    sink.onEvent = [&](const Event& e) {
        // The notification thread writes: it must not wait for itself.
        if (e.entryId != secondId && !wrote.exchange(true)) {
            EXPECT_EQ(SetLong(second, PR_MESSAGE_FLAGS, 1), S_OK);
        }
    };
    ULONG conn = 0;
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectModified, &sink, &conn), S_OK);
    ASSERT_EQ(SetLong(first, PR_MESSAGE_FLAGS, 1), S_OK);
    // Waits for both events: the first write's, and the one from the write made inside its
    // notification. wrote.exchange lets only the first event start that nested write, and the
    // second message's own event is skipped by its id.
    auto events = sink.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].entryId, EntryIdOf(first));
    EXPECT_EQ(events[1].entryId, secondId);
    ASSERT_EQ(m_store->Unadvise(conn), S_OK);
    first->Release();
    second->Release();
}

TEST_F(MessageStoreProcess, ChangesOfAnotherProcessArriveInOrder)
{
    IMessage* a = NewMessage(m_inbox, u"A");
    IMessage* b = NewMessage(m_inbox, u"B");
    IMessage* c = NewMessage(m_inbox, u"C");
    IAttach* att = nullptr;
    ULONG num = 0;
    // The attachment lets the child's OpenAttach(0) on C succeed.
    ASSERT_EQ(c->CreateAttach(nullptr, 0, &num, &att), S_OK);
    att->Release();
    const std::string ida = EntryIdOf(a), idb = EntryIdOf(b), idc = EntryIdOf(c);
    const std::string inbox = EntryIdOf(m_inbox), deleted = EntryIdOf(m_deleted);
    RecordingSink sink;
    ULONG conn = 0;
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectModified | fnevObjectMoved, &sink, &conn), S_OK);

    // The arguments go in the order ChildNotify reads them: A, B, C, then the source and
    // destination folders.
    pid_t pid = SpawnChild(m_root, {"KAVRO_MSGSTORE_CHILD=notify",
                                    "KAVRO_MSGSTORE_STORE=" + Hex(m_storeId),
                                    "KAVRO_MSGSTORE_ARGS=" + Hex(ida) + "," + Hex(idb) + "," +
                                        Hex(idc) + "," + Hex(inbox) + "," + Hex(deleted)});
    ASSERT_GT(pid, 0);
    // The child has exited, but its notifications may reach this process later, so the test waits
    // for them.
    ASSERT_EQ(WaitExit(pid), 0);
    auto events = sink.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, fnevObjectModified);
    EXPECT_EQ(events[0].entryId, ida);
    EXPECT_EQ(events[0].parentId, inbox);
    ASSERT_FALSE(events[0].tags.empty());
    EXPECT_EQ(events[0].tags[0], PR_MESSAGE_FLAGS);
    EXPECT_EQ(events[1].type, fnevObjectMoved);
    EXPECT_EQ(events[1].entryId, idb);
    EXPECT_EQ(events[1].parentId, deleted);
    EXPECT_EQ(events[1].oldParentId, inbox);
    EXPECT_EQ(events[2].type, fnevObjectModified);
    EXPECT_EQ(events[2].entryId, idc);
    EXPECT_EQ(events[2].objType, MAPI_MESSAGE);
    EXPECT_EQ(events[2].parentId, inbox);
    ASSERT_FALSE(events[2].tags.empty());
    EXPECT_EQ(events[2].tags[0], PR_MSG_STATUS);
    // The other process's change is in this process's view too.
    SPropValue v;
    ASSERT_EQ(GetOne(a, PR_MESSAGE_FLAGS, &v), S_OK);
    EXPECT_EQ(v.Value.ul, MSGFLAG_READ);
    ASSERT_EQ(m_store->Unadvise(conn), S_OK);
    a->Release();
    b->Release();
    c->Release();
}

// Returns, in file order, the rest of each line that starts with prefix; a missing file gives an
// empty list.
std::vector<std::string> ReadLines(const std::string& path, const std::string& prefix)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

TEST_F(MessageStoreProcess, NamedIdsAndEntryIdsAreTheSameInAnotherProcess)
{
    // The same set GUID as ChildReport's, so both processes refer to the same names.
    static GUID pub = {0x00020328, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    // This process defines two names; the child asks for them and a third one.
    MAPINAMEID n1{&pub, MNID_STRING, {0}}, n2{&pub, MNID_STRING, {0}}, n3{&pub, MNID_STRING, {0}};
    n1.Kind.lpwstrName = const_cast<LPWSTR>(u"PR_SPLUS_WHERE");
    n2.Kind.lpwstrName = const_cast<LPWSTR>(u"Meeting:AllDay");
    n3.Kind.lpwstrName = const_cast<LPWSTR>(u"PR_SPLUS_TIME_ZONE");
    LPMAPINAMEID two[] = {&n1, &n2};
    LPSPropTagArray tags = nullptr;
    ASSERT_EQ(m_inbox->GetIDsFromNames(2, two, MAPI_CREATE, &tags), S_OK);
    const ULONG t1 = tags->aulPropTag[0], t2 = tags->aulPropTag[1];
    MAPIFreeBuffer(tags);
    std::vector<std::string> ids;
    // Five messages whose hex ids, in creation order, are what the child's contents table must
    // list.
    for (int i = 0; i < 5; ++i) {
        IMessage* m = NewMessage(m_inbox);
        ids.push_back(Hex(EntryIdOf(m)));
        m->Release();
    }
    const std::string out = m_root + "/report.txt";
    pid_t pid = SpawnChild(m_root, {"KAVRO_MSGSTORE_CHILD=report",
                                    "KAVRO_MSGSTORE_STORE=" + Hex(m_storeId),
                                    "KAVRO_MSGSTORE_OUT=" + out,
                                    "KAVRO_MSGSTORE_NAMES=Meeting:AllDay,PR_SPLUS_TIME_ZONE,"
                                    "PR_SPLUS_WHERE",
                                    "KAVRO_MSGSTORE_FOLDER=" + Hex(EntryIdOf(m_inbox))});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitExit(pid), 0);
    EXPECT_EQ(ReadLines(out, "entry "), ids);
    const auto named = ReadLines(out, "named ");
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(std::stoul(named[0]), t2);
    EXPECT_EQ(std::stoul(named[2]), t1);
    // The name the child created is known here under the same id.
    LPMAPINAMEID third[] = {&n3};
    // Flag 0 instead of MAPI_CREATE: the lookup must find the id the child created, not make a new
    // one.
    ASSERT_EQ(m_inbox->GetIDsFromNames(1, third, 0, &tags), S_OK);
    EXPECT_EQ(tags->aulPropTag[0], std::stoul(named[1]));
    MAPIFreeBuffer(tags);
}

TEST_F(MessageStoreProcess, WriterKilledAtRandomMomentsLeavesWholeMessages)
{
    const std::string folderHex = Hex(EntryIdOf(m_inbox));
    // A fixed seed makes the kill delays, 0 to 20 ms after the ready byte, the same on every run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    for (int round = 0; round < 100; ++round) {
        int fds[2];
        // O_CLOEXEC keeps both original pipe descriptors out of the child; only the dup2 copy on
        // its fd 1 survives.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_t pid = SpawnChild(m_root, {"KAVRO_MSGSTORE_CHILD=writer",
                                        "KAVRO_MSGSTORE_STORE=" + Hex(m_storeId),
                                        "KAVRO_MSGSTORE_FOLDER=" + folderHex},
                               fds[1]);
        // Closing the write end here leaves the child as its only writer, so a child that dies
        // before writing makes read return 0 instead of blocking.
        close(fds[1]);
        ASSERT_GT(pid, 0);
        char ready = 0;
        ASSERT_EQ(read(fds[0], &ready, 1), 1) << "writer did not start in round " << round;
        close(fds[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        // SIGKILL gives the writer no chance to finish the message it is writing.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // An error exit would mean the writer stopped on its own and the kill tested nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself in round " << round;
    }
    // A fresh session opens the store and reads every message.
    IMAPISession* s = nullptr;
    // The session is used only for OpenEntry below; the table comes from the fixture's inbox.
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &s), S_OK);
    IMAPITable* t = nullptr;
    ASSERT_EQ(m_inbox->GetContentsTable(0, &t), S_OK);
    SizedSPropTagArray(4, cols) = {4, {PR_ENTRYID, PR_SUBJECT, PR_BODY, PR_IMPORTANCE}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
              S_OK);
    ASSERT_GT(rows->cRows, 0u);
    int complete = 0;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* p = rows->aRow[i].lpProps;
        // A column the row lacks comes back with another property type, so the type test tells
        // presence.
        const bool hasSubject = PROP_TYPE(p[1].ulPropTag) == PT_UNICODE;
        const bool hasBody = PROP_TYPE(p[2].ulPropTag) == PT_UNICODE;
        const bool hasImp = PROP_TYPE(p[3].ulPropTag) == PT_LONG;
        // One SetProps wrote the three: all or none.
        ASSERT_EQ(hasSubject, hasBody);
        ASSERT_EQ(hasBody, hasImp);
        if (hasBody) {
            // Body length must equal PR_IMPORTANCE, as ChildWriter writes them, for example 203
            // and 203 when n = 53.
            ASSERT_EQ(std::u16string(p[2].Value.lpszW).size(), static_cast<size_t>(p[3].Value.l));
            ++complete;
        }
        // Attachment data, when there, has the size written before it.
        const std::string id = Bytes(p[0].Value.bin);
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        ASSERT_EQ(s->OpenEntry(24, Eid(id), nullptr, 0, &type, &unk), S_OK);
        IMessage* m = static_cast<IMessage*>(unk);
        IAttach* a = nullptr;
        // Without a batch, a kill may fall between CreateMessage and the attachment, so a missing
        // attachment, size or stream is allowed; only data that exists must have the size written
        // before it.
        if (m->OpenAttach(0, nullptr, 0, &a) == S_OK) {
            SPropValue size;
            if (GetOne(a, PR_ATTACH_SIZE, &size) == S_OK &&
                a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0, &unk) == S_OK) {
                STATSTG st;
                ASSERT_EQ(static_cast<IStream*>(unk)->Stat(&st, STATFLAG_NONAME), S_OK);
                EXPECT_EQ(st.cbSize.QuadPart, static_cast<ULONGLONG>(size.Value.l));
                unk->Release();
            }
            a->Release();
        }
        m->Release();
    }
    // At least one of the hundred rounds must have got a message through its SetProps.
    EXPECT_GT(complete, 0);
    FreeProws(rows);
    t->Release();
    s->Release();
}

}  // namespace

namespace {

// ------------------------------------------------------------ races inside a slowed call

struct RaceCase {
    // what names the test instance, op is the slowed call, and expected is what that call must
    // return once the other process has changed the store.
    const char* what;
    MapiOp op;
    const char* childAction;  // what the other process does inside the window
    HRESULT expected;
};

// A Window is the delay observer's context. childExit starts at -100, which neither an exit code
// nor WaitExit's -1 or -2 can be, so a 0 proves the child ran and succeeded.
class MessageStoreRace : public StoreFixture, public ::testing::WithParamInterface<RaceCase> {
protected:
    struct Window {
        std::string root;
        std::vector<std::string> env;
        int childExit = -100;
        int calls = 0;
    };
    // Runs the other process to completion from inside the slowed call.
    static void InWindow(MapiOp, void* context)
    {
        // Runs on the thread of the slowed call, inside its delay. The child is spawned and waited
        // for here, so its change is complete before the slowed call goes on; calls counts how
        // often this happened.
        auto* w = static_cast<Window*>(context);
        ++w->calls;
        w->childExit = WaitExit(SpawnChild(w->root, w->env));
    }
};

TEST_P(MessageStoreRace, ObjectRemovedByAnotherProcessBeforeTheWriteIsNotFound)
{
    const RaceCase& c = GetParam();
    IMessage* m = NewMessage(m_inbox, u"raced");
    const std::string msgId = EntryIdOf(m);
    IMAPIFolder* sub = MakeFolder(m_inbox, u"Sub");
    const std::string subId = EntryIdOf(sub);
    const std::string action = c.childAction;
    Window w;
    w.root = m_root;
    // delmsg removes the message under test and delfolder the Sub folder; mkdir ignores the
    // target, so any valid hex will do.
    const std::string target = action == "delmsg" ? msgId : action == "delfolder" ? subId : "00";
    w.env = {"KAVRO_MSGSTORE_CHILD=race", "KAVRO_MSGSTORE_STORE=" + Hex(m_storeId),
             "KAVRO_MSGSTORE_ARGS=" + action + "," + Hex(EntryIdOf(m_inbox)) + "," + Hex(target)};
    RecordingSink sink;
    ULONG conn = 0;
    // Subscribes to moved, copied and created so that any event the failed call let through about
    // the message is caught.
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectMoved | fnevObjectCopied | fnevObjectCreated,
                              &sink, &conn),
              S_OK);
    // One delay of 0 ms on the next call of c.op: it exists only to run InWindow, and a later call
    // is not slowed.
    InjectMapiDelay(c.op, 0, 1);
    SetMapiDelayObserver(&MessageStoreRace::InWindow, &w);

    SBinary b = Bin(msgId);
    ENTRYLIST list{1, &b};
    HRESULT hr = E_FAIL;
    IMAPIFolder* made = nullptr;
    switch (c.op) {
    case MapiOp::CopyMessages:
        hr = m_inbox->CopyMessages(&list, nullptr, m_deleted, 0, nullptr, MESSAGE_MOVE);
        break;
    case MapiOp::DeleteMessages:
        hr = m_inbox->DeleteMessages(&list, 0, nullptr, 0);
        break;
    case MapiOp::ModifyRecipients: {
        SPropValue v{};
        v.ulPropTag = PR_EMAIL_ADDRESS;
        v.Value.lpszW = const_cast<LPWSTR>(u"x@y.example");
        // One recipient row with only an e-mail address; what matters is that the message is gone
        // before the write.
        ADRLIST l{1, {ADRENTRY{0, 1, &v}}};
        hr = m->ModifyRecipients(MODRECIP_ADD, &l);
        break;
    }
    case MapiOp::DeleteFolder:
        hr = m_inbox->DeleteFolder(static_cast<ULONG>(subId.size()), Eid(subId), 0, nullptr, 0);
        break;
    case MapiOp::CreateFolder:
        hr = m_inbox->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"RACE"), nullptr, nullptr,
                                   MAPI_UNICODE, &made);
        break;
    default:
        FAIL() << "no driver";
    }
    // Cleared before the checks, so later calls in this test do not run the observer.
    SetMapiDelayObserver(nullptr, nullptr);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.childExit, 0);
    EXPECT_EQ(hr, c.expected);
    // made must stay null in every case, including the collision.
    EXPECT_EQ(made, nullptr);
    // A change of this process is delivered before its call returns: none was made.
    for (const auto& e : sink.Events())
        EXPECT_NE(e.entryId, msgId) << "event " << e.type;
    // Nothing of the failed call is left: the moved-to folder is empty, one "Race".
    EXPECT_TRUE(Contents(m_deleted).empty());
    if (c.op == MapiOp::CreateFolder) {
        IMAPITable* t = nullptr;
        ASSERT_EQ(m_inbox->GetHierarchyTable(0, &t), S_OK);
        auto names = FirstColumn(t, PR_DISPLAY_NAME);
        t->Release();
        // The child's "Race" exists once and this process's "RACE" was refused, so the name clash
        // ignores letter case.
        EXPECT_EQ(std::count(names.begin(), names.end(), "Race"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "RACE"), 0);
    }
    ASSERT_EQ(m_store->Unadvise(conn), S_OK);
    sub->Release();
    m->Release();
}

// The name generator uses each case's what, so every instance is reported under a readable name
// such as MoveOfADeletedMessage.
INSTANTIATE_TEST_SUITE_P(
    EachWriter, MessageStoreRace,
    ::testing::Values(
        RaceCase{"MoveOfADeletedMessage", MapiOp::CopyMessages, "delmsg", MAPI_E_NOT_FOUND},
        RaceCase{"DeleteOfADeletedMessage", MapiOp::DeleteMessages, "delmsg", MAPI_E_NOT_FOUND},
        RaceCase{"RecipientsOfADeletedMessage", MapiOp::ModifyRecipients, "delmsg",
                 MAPI_E_NOT_FOUND},
        RaceCase{"DeleteOfADeletedFolder", MapiOp::DeleteFolder, "delfolder", MAPI_E_NOT_FOUND},
        RaceCase{"CreateOfANameJustTaken", MapiOp::CreateFolder, "mkdir", MAPI_E_COLLISION}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.what); });

TEST_F(MessageStoreProcess, DelayIsTakenPerCallWithSkipAndTimes)
{
    struct Count {
        std::vector<MapiOp> ops;
    } count;
    SetMapiDelayObserver([](MapiOp op, void* c) { static_cast<Count*>(c)->ops.push_back(op); },
                         &count);
    // Per the checks below: GetProps lets one call pass, then waits 30 ms on each of the next two.
    // The observer sees only delayed calls, so four calls record two entries.
    InjectMapiDelay(MapiOp::GetProps, 30, 2, 1);
    IMessage* m = NewMessage(m_inbox, u"slow");
    SPropValue v;
    std::vector<double> ms;
    for (int i = 0; i < 4; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(GetOne(m, PR_SUBJECT, &v), S_OK);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                         .count());
    }
    // The first call passes, the next two wait, the last is normal again.
    EXPECT_EQ(count.ops, (std::vector<MapiOp>{MapiOp::GetProps, MapiOp::GetProps}));
    EXPECT_GE(ms[1], 30.0);
    EXPECT_GE(ms[2], 30.0);
    // A fault of the same call wins over its delay.
    InjectMapiDelay(MapiOp::SetProps, 0, 0);
    // The faulted call returns E_FAIL without reaching the delay, so the observer count stays at
    // 2; the next call is delayed and counted as 3.
    InjectMapiFault(MapiOp::SetProps, E_FAIL, 1);
    EXPECT_EQ(SetLong(m, PR_IMPORTANCE, 1), E_FAIL);
    EXPECT_EQ(count.ops.size(), 2u);
    EXPECT_EQ(SetLong(m, PR_IMPORTANCE, 1), S_OK);
    EXPECT_EQ(count.ops.size(), 3u);
    ClearMapiFaults();
    EXPECT_EQ(SetLong(m, PR_IMPORTANCE, 2), S_OK);
    EXPECT_EQ(count.ops.size(), 3u);
    m->Release();
}


// ------------------------------------------------------------ the write batch

std::vector<std::string> Subjects(IMAPIFolder* folder)
{
    // Returns subjects in table order, narrowing each UTF-16 unit to a char, so only ASCII
    // subjects compare as written. A row without a subject gives "-", and a failed table gives an
    // empty list.
    std::vector<std::string> out;
    IMAPITable* t = nullptr;
    if (folder->GetContentsTable(0, &t) != S_OK)
        return out;
    SizedSPropTagArray(1, cols) = {1, {PR_SUBJECT}};
    LPSRowSet rows = nullptr;
    if (HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows) ==
        S_OK) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue& v = rows->aRow[i].lpProps[0];
            std::u16string w = PROP_TYPE(v.ulPropTag) == PT_UNICODE ? v.Value.lpszW : u"-";
            out.emplace_back(w.begin(), w.end());
        }
        FreeProws(rows);
    }
    t->Release();
    return out;
}

TEST_F(MessageStoreProcess, WriteBatchUndoesOnlyAnInnerLevelAndNotifiesAfterItsCommit)
{
    RecordingSink sink;
    ULONG conn = 0;
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectCreated | fnevObjectModified, &sink, &conn),
              S_OK);
    // Nesting trace: the outer level creates A, and an inner level creates B and renames A, then
    // is rolled back. A faulted SetProps fails on its own, and a committed inner level with C
    // waits for the outermost commit, which delivers A's and C's events in order and nothing of B.
    ASSERT_EQ(HrBeginWriteBatch(m_session), S_OK);
    IMessage* a = NewMessage(m_inbox, u"A");
    const std::string aId = EntryIdOf(a);
    // An inner level: a new message and a change of A, then undone.
    ASSERT_EQ(HrBeginWriteBatch(m_session), S_OK);
    IMessage* b = NewMessage(m_inbox, u"B");
    ASSERT_EQ(SetText(a, PR_SUBJECT, u"A changed"), S_OK);
    EXPECT_EQ(Subjects(m_inbox), (std::vector<std::string>{"A changed", "B"}));
    // FALSE undoes only this inner level; A, created in the outer level, survives with its old
    // subject.
    ASSERT_EQ(HrEndWriteBatch(m_session, FALSE, FALSE), S_OK);
    EXPECT_EQ(Subjects(m_inbox), std::vector<std::string>{"A"});
    // A call that fails is undone and the batch goes on.
    InjectMapiFault(MapiOp::SetProps, MAPI_E_DISK_ERROR, 1);
    // The batch stays open after the failure, and the subject stays "A", as the final listing
    // shows.
    EXPECT_EQ(SetText(a, PR_SUBJECT, u"lost"), MAPI_E_DISK_ERROR);
    // A committed inner level stays for the outermost commit.
    ASSERT_EQ(HrBeginWriteBatch(m_session), S_OK);
    IMessage* c = NewMessage(m_inbox, u"C");
    const std::string cId = EntryIdOf(c);
    // Committing an inner level delivers nothing yet; its changes join the outer level.
    ASSERT_EQ(HrEndWriteBatch(m_session, TRUE, FALSE), S_OK);
    EXPECT_TRUE(sink.Events().empty()) << "a change was delivered before the batch's commit";
    ASSERT_EQ(HrEndWriteBatch(m_session, TRUE, TRUE), S_OK);
    // Delivered before the end returned, in order; nothing of the undone level.
    const auto events = sink.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, fnevObjectCreated);
    EXPECT_EQ(events[0].entryId, aId);
    EXPECT_EQ(events[1].type, fnevObjectModified);
    EXPECT_EQ(events[1].entryId, aId);
    EXPECT_EQ(events[2].type, fnevObjectCreated);
    EXPECT_EQ(events[2].entryId, cId);
    EXPECT_EQ(events[3].type, fnevObjectModified);
    EXPECT_EQ(events[3].entryId, cId);
    // (The undone level's entry id was never visible: C may be given it again.)
    EXPECT_EQ(Subjects(m_inbox), (std::vector<std::string>{"A", "C"}));
    // No batch open any more.
    EXPECT_EQ(HrEndWriteBatch(m_session, TRUE, FALSE), MAPI_E_CALL_FAILED);
    // A null session is rejected with MAPI_E_INVALID_PARAMETER.
    EXPECT_EQ(HrBeginWriteBatch(nullptr), MAPI_E_INVALID_PARAMETER);
    for (IMessage* m : {a, b, c})
        m->Release();
    EXPECT_EQ(m_store->Unadvise(conn), S_OK);
}

TEST_F(MessageStoreProcess, RolledBackBatchLeavesAndNotifiesNothingAndOtherThreadsWait)
{
    RecordingSink sink;
    ULONG conn = 0;
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectCreated | fnevObjectModified, &sink, &conn),
              S_OK);
    ASSERT_EQ(HrBeginWriteBatch(m_session), S_OK);
    IMessage* m = NewMessage(m_inbox, u"never");
    IMAPIFolder* f = MakeFolder(m_inbox, u"Never");
    // Another thread of this process reads the inbox meanwhile: it shares the
    // connection, so only by waiting for the batch can it miss the uncommitted rows.
    std::atomic<bool> started{false}, finished{false};
    std::vector<std::string> seen;
    // The reader lists the shared inbox while the batch is open. It must block until the rollback,
    // so its result is taken only after the batch is gone.
    std::thread reader([&] {
        started = true;
        seen = Subjects(m_inbox);
        finished = true;
    });
    while (!started)
        std::this_thread::yield();
    // Spins until the reader has started, then gives it 200 ms in which it must still be blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(finished) << "a call of another thread ran inside the batch";
    ASSERT_EQ(HrEndWriteBatch(m_session, FALSE, FALSE), S_OK);
    reader.join();
    // The reader, released only after the rollback, sees an empty inbox and never the uncommitted
    // "never" message.
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(Subjects(m_inbox).empty());
    EXPECT_TRUE(Contents(m_inbox).empty());
    // Nothing is delivered later either: a write after it is the first event.
    IMessage* after = NewMessage(m_inbox, u"after");
    const auto events = sink.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].entryId, EntryIdOf(after));
    after->Release();
    m->Release();
    f->Release();
    EXPECT_EQ(m_store->Unadvise(conn), S_OK);
}

TEST_F(MessageStoreProcess, WriterKilledInsideItsBatchesLeavesOnlyWholeMessages)
{
    // A process killed inside its batch leaves none of it: every message that is there
    // is whole, down to its attachment's data.
    const std::string folderHex = Hex(EntryIdOf(m_inbox));
    // The same kill loop as the unbatched test, with 40 rounds and seed 4242. Here every row must
    // be whole: subject, body, importance, and an attachment whose stream has the recorded size.
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    for (int round = 0; round < 40; ++round) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_t pid = SpawnChild(m_root, {"KAVRO_MSGSTORE_CHILD=writer", "KAVRO_MSGSTORE_BATCH=1",
                                        "KAVRO_MSGSTORE_STORE=" + Hex(m_storeId),
                                        "KAVRO_MSGSTORE_FOLDER=" + folderHex},
                               fds[1]);
        close(fds[1]);
        ASSERT_GT(pid, 0);
        char ready = 0;
        ASSERT_EQ(read(fds[0], &ready, 1), 1) << "writer did not start in round " << round;
        close(fds[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself in round " << round;
    }
    IMAPITable* t = nullptr;
    ASSERT_EQ(m_inbox->GetContentsTable(0, &t), S_OK);
    SizedSPropTagArray(4, cols) = {4, {PR_ENTRYID, PR_SUBJECT, PR_BODY, PR_IMPORTANCE}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
              S_OK);
    ASSERT_GT(rows->cRows, 0u);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* p = rows->aRow[i].lpProps;
        ASSERT_EQ(PROP_TYPE(p[1].ulPropTag), PT_UNICODE) << "message " << i << " has no subject";
        ASSERT_EQ(PROP_TYPE(p[2].ulPropTag), PT_UNICODE) << "message " << i << " has no body";
        ASSERT_EQ(PROP_TYPE(p[3].ulPropTag), PT_LONG);
        EXPECT_EQ(std::u16string(p[2].Value.lpszW).size(), static_cast<size_t>(p[3].Value.l));
        IMessage* m = Open<IMessage>(Bytes(p[0].Value.bin), MAPI_MESSAGE);
        ASSERT_NE(m, nullptr);
        IAttach* a = nullptr;
        // Unlike the unbatched test, a missing attachment is a failure here, because the batch
        // commits the message and its attachment together.
        ASSERT_EQ(m->OpenAttach(0, nullptr, 0, &a), S_OK) << "message " << i << " lost its attachment";
        SPropValue size;
        ASSERT_EQ(GetOne(a, PR_ATTACH_SIZE, &size), S_OK);
        LPUNKNOWN unk = nullptr;
        ASSERT_EQ(a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0, &unk), S_OK)
            << "message " << i << " has an attachment without data";
        STATSTG st;
        ASSERT_EQ(static_cast<IStream*>(unk)->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart, static_cast<ULONGLONG>(size.Value.l));
        unk->Release();
        a->Release();
        m->Release();
    }
    FreeProws(rows);
    t->Release();
}

}  // namespace
