// Notifications of the contacts/calendar database across processes: another process
// adds, changes and deletes a contact and an appointment, and a window of this
// process receives the created / changed / deleted messages with the right ids and
// folders; this process's own changes produce none.
//
// The other process is this test program started again with KAVRO_POOM_CHILD set; a
// static initialiser runs its part and exits before any test starts.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "test_poom_fixture.h"

// Declared here for SpawnChild, which copies this process's environment into the child's.
extern char** environ;

namespace {

using namespace poomtest;

// ------------------------------------------------------------ the other process

template <class T>
T* ChildCreate(IPOutlookApp* app, INT kind, REFIID iid)
{
    // Same steps as the fixture's Create, but with an explicit application object because the
    // child process has no fixture.
    IUnknown* unk = nullptr;
    if (app->CreateItem(kind, &unk) != S_OK)
        return nullptr;
    T* t = As<T>(unk, iid);
    unk->Release();
    return t;
}

// Adds a contact and an appointment, changes both, deletes both; writes the two OIDs.
int RunChild()
{
    // Each failing step returns its own code from 1 to 8. WaitExit hands that code back, so a
    // failed check on the exit status shows which step broke.
    void* p = nullptr;
    if (CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp, &p) !=
        S_OK)
        return 1;
    auto* app = static_cast<IPOutlookApp*>(p);
    if (app->Logon(nullptr) != S_OK)
        return 2;
    IContact* c = ChildCreate<IContact>(app, olContactItem, IID_IContact);
    IAppointment* a = ChildCreate<IAppointment>(app, olAppointmentItem, IID_IAppointment);
    if (!c || !a)
        return 3;
    // The last name and subject are set before the first Save, so they belong to the creation.
    // Clearing the first name and setting the busy status come after a Save, so they count as
    // changes.
    BSTR name = SysAllocString(u"Child");
    c->put_LastName(name);
    a->put_Subject(name);
    SysFreeString(name);
    LONG co = 0, ao = 0;
    // The steps run in this order: contact created, contact changed, appointment created,
    // appointment changed, contact deleted, appointment deleted. The parent's expected list
    // follows this order.
    if (c->Save() != S_OK || c->get_Oid(&co) != S_OK)
        return 4;
    if (c->put_FirstName(nullptr) != S_OK || c->Save() != S_OK)
        return 5;
    if (a->Save() != S_OK || a->get_Oid(&ao) != S_OK || a->put_BusyStatus(olBusy) != S_OK ||
        a->Save() != S_OK)
        return 6;
    if (c->Delete() != S_OK || a->Delete() != S_OK)
        return 7;
    // The OIDs are written only after every change has succeeded. The stream is closed when
    // RunChild returns, so the file is complete before _exit.
    std::ofstream out(getenv("KAVRO_POOM_OUT"));
    out << co << " " << ao << "\n";
    c->Release();
    a->Release();
    app->Release();
    return out.good() ? 0 : 8;
}

// This runs during static initialisation, before the test runner starts. In the child, _exit ends
// the process with RunChild's code, without running tests or static destructors; in the normal run
// it does nothing.
[[maybe_unused]] const bool g_isChild = [] {
    if (!getenv("KAVRO_POOM_CHILD"))
        return false;
    _exit(RunChild());
}();

// Returns -1 when the spawn fails; callers assert that the pid is positive.
pid_t SpawnChild(const std::string& root, const std::string& outFile)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // rfind(prefix, 0) == 0 tests for a prefix. Inherited variables with these prefixes are
        // dropped, so the child sees only the three set below.
        if (kv.rfind("KAVRO_DEVICE_ROOT=", 0) != 0 && kv.rfind("KAVRO_POOM_", 0) != 0 &&
            kv.rfind("KAVRO_MSGSTORE_", 0) != 0)
            env.push_back(kv);
    }
    env.push_back("KAVRO_DEVICE_ROOT=" + root);
    env.push_back("KAVRO_POOM_CHILD=1");
    env.push_back("KAVRO_POOM_OUT=" + outFile);
    // envp points into the strings held by env, which stay alive and unchanged until posix_spawn
    // has copied them.
    std::vector<char*> envp;
    for (auto& kv : env)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    // Re-runs this same test binary. The arrays are writable because posix_spawn takes char*; argv
    // carries only the program path.
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // Returns -1 if waitpid fails and -2 if the child did not exit normally, for example after a
    // signal; otherwise it returns the child's exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// ------------------------------------------------------------ the receiving window

struct Received {
    UINT message;
    // Taken from wParam; the expectations compare it with the OIDs the child reports.
    WPARAM oid;
    LPARAM folder;
};

// Each test points this at its local vector and sets it back to null before the vector dies.
// NotifyProc runs on this thread when DispatchMessage delivers.
thread_local std::vector<Received>* t_received = nullptr;

LRESULT NotifyProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only messages in the remote-notification range are recorded, and only while a vector is set.
    // The expected list contains deleted messages too, so their id must lie in this range.
    if (message >= PIM_ITEM_CREATED_REMOTE && message <= PIM_ITEM_CHANGED_REMOTE && t_received)
        t_received->push_back(Received{message, wParam, lParam});
    return DefWindowProc(hwnd, message, wParam, lParam);
}

using PoomProcess = PoomFixture;

TEST_F(PoomProcess, OtherProcessesChangesArriveAsWindowMessages)
{
    // RegisterClass's result is ignored because both tests register the same class name; only
    // CreateWindow is checked.
    WNDCLASS wc{};
    wc.lpfnWndProc = NotifyProc;
    wc.lpszClassName = u"KavroPoomNotify";
    RegisterClass(&wc);
    HWND hwnd =
        CreateWindow(u"KavroPoomNotify", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    std::vector<Received> received;
    t_received = &received;

    // This object carries the window; the fixture's m_app has none and serves below as a second
    // writer.
    IPOutlookApp* app = NewApp(hwnd);
    ASSERT_NE(app, nullptr);
    for (INT folder : {olFolderCalendar, olFolderContacts}) {
        IFolder* f = nullptr;
        ASSERT_EQ(app->GetDefaultFolder(folder, &f), S_OK);
        IItem* props = As<IItem>(f, IID_IItem);
        ASSERT_NE(props, nullptr);
        CEPROPVAL v{};
        v.propid = PIMPR_FOLDERNOTIFICATIONS;
        v.val.ulVal = PIMFOLDERNOTIFICATION_LOCAL;
        // Local notifications are refused with E_NOTIMPL. The remote setting is then accepted and
        // read back.
        EXPECT_EQ(props->SetProps(0, 1, &v), E_NOTIMPL);
        v.val.ulVal = PIMFOLDERNOTIFICATION_REMOTE;
        ASSERT_EQ(props->SetProps(0, 1, &v), S_OK);
        CEPROPVAL* got = nullptr;
        const CEPROPID id = PIMPR_FOLDERNOTIFICATIONS;
        // GetProps allocates got, which is freed with MAPIFreeBuffer.
        ASSERT_EQ(props->GetProps(&id, 0, 1, &got, nullptr), S_OK);
        EXPECT_EQ(got[0].val.ulVal, PIMFOLDERNOTIFICATION_REMOTE);
        MAPIFreeBuffer(got);
        props->Release();
        f->Release();
    }

    // This process's own writes (through this and another application object) come
    // before the other process's and must produce nothing.
    LONG own = 0;
    // Each writer creates, changes and deletes one contact. own ends as the OID from the fixture's
    // object, the later of the two.
    for (IPOutlookApp* writer : {app, m_app}) {
        IUnknown* unk = nullptr;
        ASSERT_EQ(writer->CreateItem(olContactItem, &unk), S_OK);
        IContact* c = As<IContact>(unk, IID_IContact);
        unk->Release();
        ASSERT_EQ(c->Save(), S_OK);
        c->put_LastName(Bstr(u"Own"));
        ASSERT_EQ(c->Save(), S_OK);
        c->get_Oid(&own);
        ASSERT_EQ(c->Delete(), S_OK);
        c->Release();
    }

    const std::string outFile = m_root + "/child.out";
    pid_t pid = SpawnChild(m_root, outFile);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitExit(pid), 0);
    LONG co = 0, ao = 0;
    std::ifstream(outFile) >> co >> ao;
    // The child saves after the local writes, and saves its contact before its appointment. A
    // missing or short output file leaves zeros and fails these checks.
    ASSERT_GT(co, own);
    ASSERT_GT(ao, co);

    // Pump until the six messages are there (bounded, so a lost message fails
    // instead of hanging).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MSG msg;
    // The loop polls rather than blocks: it drains the queue, sleeps 10 ms, and stops at six
    // messages or after 30 seconds.
    while (received.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<Received> expect = {
        {PIM_ITEM_CREATED_REMOTE, WPARAM(co), olFolderContacts},
        {PIM_ITEM_CHANGED_REMOTE, WPARAM(co), olFolderContacts},
        {PIM_ITEM_CREATED_REMOTE, WPARAM(ao), olFolderCalendar},
        {PIM_ITEM_CHANGED_REMOTE, WPARAM(ao), olFolderCalendar},
        {PIM_ITEM_DELETED_REMOTE, WPARAM(co), olFolderContacts},
        {PIM_ITEM_DELETED_REMOTE, WPARAM(ao), olFolderCalendar},
    };
    ASSERT_EQ(received.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(received[i].message, expect[i].message) << i;
        EXPECT_EQ(received[i].oid, expect[i].oid) << i;
        EXPECT_EQ(received[i].folder, expect[i].folder) << i;
    }

    // After Logoff nothing more is posted.
    ASSERT_EQ(app->Logoff(), S_OK);
    // The second run overwrites the same output file. Its six changes must add nothing once this
    // object has logged off.
    pid = SpawnChild(m_root, outFile);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitExit(pid), 0);
    // The message store's hub would deliver within its 50 ms poll; give it ample room.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    EXPECT_EQ(received.size(), expect.size());

    // t_received is cleared before the local vector goes out of scope, so no later message can
    // reach a dead vector.
    app->Release();
    t_received = nullptr;
    DestroyWindow(hwnd);
}

// Only a subscribed folder reports.
TEST_F(PoomProcess, UnsubscribedFolderStaysQuiet)
{
    WNDCLASS wc{};
    wc.lpfnWndProc = NotifyProc;
    wc.lpszClassName = u"KavroPoomNotify";
    RegisterClass(&wc);
    HWND hwnd =
        CreateWindow(u"KavroPoomNotify", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    std::vector<Received> received;
    t_received = &received;
    IPOutlookApp* app = NewApp(hwnd);
    ASSERT_NE(app, nullptr);
    IFolder* f = nullptr;
    ASSERT_EQ(app->GetDefaultFolder(olFolderCalendar, &f), S_OK);
    IItem* props = As<IItem>(f, IID_IItem);
    CEPROPVAL v{};
    v.propid = PIMPR_FOLDERNOTIFICATIONS;
    v.val.ulVal = PIMFOLDERNOTIFICATION_REMOTE;
    // Only the calendar is subscribed; the contacts folder keeps its default, which this test
    // expects to stay silent.
    ASSERT_EQ(props->SetProps(0, 1, &v), S_OK);
    props->Release();
    f->Release();

    const std::string outFile = m_root + "/child.out";
    pid_t pid = SpawnChild(m_root, outFile);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitExit(pid), 0);
    LONG co = 0, ao = 0;
    std::ifstream(outFile) >> co >> ao;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MSG msg;
    // Waiting stops at three messages, the number the calendar alone should produce.
    while (received.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The calendar's three arrive; the contact's three were dropped before them.
    ASSERT_EQ(received.size(), 3u);
    // Every recorded message carries the appointment's OID and the calendar folder.
    for (const Received& r : received) {
        EXPECT_EQ(r.oid, WPARAM(ao));
        EXPECT_EQ(r.folder, olFolderCalendar);
    }
    app->Release();
    t_received = nullptr;
    DestroyWindow(hwnd);
}

}  // namespace
