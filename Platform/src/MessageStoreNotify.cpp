// The process's notification thread.
//
// It delivers two kinds of batches, in the order they arrive:
//  - changes made in this process, handed over by PublishLocal (the writer waits for
//    their delivery, at most 2 s, unless it is this thread);
//  - changes made by other processes, read from a database's change log whenever
//    PRAGMA data_version says another connection has committed (polled every 50 ms
//    while any sink is advised on that database). Rows of this process are skipped:
//    they were delivered locally.
// The change log is generic: a row names its source (a store's uid), the event, the
// object type and ids and the changed tags; any database with such a table can be
// watched.
//
// Lock order: a store's database mutex is never held while waiting for delivery;
// the hub mutex is never held while a sink runs.
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "MessageStoreImpl.h"

namespace plat {
namespace mstore {

namespace {

struct Connection {
    ULONG id = 0;
    std::string dbPath;
    std::string uid;
    ULONG mask = 0;
    IMAPIAdviseSink* sink = nullptr;
    bool busy = false;     // OnNotify running
    bool removed = false;  // Unadvise called; the sink is released after the last call
};

struct Batch {
    std::string dbPath;
    std::vector<Change> changes;
    std::shared_ptr<bool> done;  // set under the hub mutex once delivered
};

struct Watcher {
    sql::SqlDb db;
    bool open = false;
    int64_t lastSeq = 0;
    int64_t dataVersion = -1;
};

class Hub {
public:
    std::mutex mutex;
    std::condition_variable cv;       // queue, stop
    std::condition_variable doneCv;   // batch delivered, connection idle
    std::deque<Batch> queue;
    std::map<ULONG, std::shared_ptr<Connection>> conns;
    std::map<std::string, int64_t> startSeq;  // per database: first seq to read
    ULONG nextConn = 1;
    bool running = false;
    std::thread::id threadId;

    void Start()
    {
        if (running)
            return;
        running = true;
        std::thread t([this] { Run(); });
        threadId = t.get_id();
        t.detach();  // the hub lives for the whole process
    }

    bool OnHubThread() const { return running && std::this_thread::get_id() == threadId; }

private:
    std::map<std::string, std::unique_ptr<Watcher>> m_watchers;  // hub thread only

    void Run();
    void Deliver(std::unique_lock<std::mutex>& lock, const std::vector<Change>& changes,
                 const std::string& dbPath);
    void Poll(std::unique_lock<std::mutex>& lock);
};

std::mutex g_hubMutex;
Hub* g_hub = nullptr;
pid_t g_hubPid = 0;

Hub& TheHub()
{
    std::lock_guard<std::mutex> lock(g_hubMutex);
    if (!g_hub || g_hubPid != ProcessId()) {
        g_hub = new Hub;  // a forked child abandons its parent's hub and thread
        g_hubPid = ProcessId();
    }
    return *g_hub;
}

std::atomic<uint64_t> g_sessionIds{1};

std::vector<ULONG> DecodeTags(const std::string& b)
{
    std::vector<ULONG> tags;
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        ULONG t = 0;
        for (int k = 0; k < 4; ++k)
            t |= static_cast<ULONG>(static_cast<unsigned char>(b[i + k])) << (8 * k);
        tags.push_back(t);
    }
    return tags;
}

// The notification records of one batch for one connection, with their storage.
struct Built {
    std::vector<NOTIFICATION> notes;
    std::vector<std::string> ids;  // stable storage for entry ids (reserved up front)
    std::vector<std::vector<ULONG>> tagArrays;
};

LPENTRYID Keep(Built& b, const std::string& id, ULONG* cb)
{
    if (id.empty()) {
        *cb = 0;
        return nullptr;
    }
    b.ids.push_back(id);
    *cb = static_cast<ULONG>(id.size());
    return reinterpret_cast<LPENTRYID>(b.ids.back().data());
}

void Build(const std::vector<Change>& changes, const Connection& c, Built* b)
{
    b->ids.reserve(changes.size() * 4);
    b->tagArrays.reserve(changes.size());
    for (const auto& ch : changes) {
        if (ch.source != c.uid || !(ch.event & c.mask))
            continue;
        NOTIFICATION n;
        std::memset(&n, 0, sizeof(n));
        n.ulEventType = ch.event;
        OBJECT_NOTIFICATION& o = n.info.obj;
        o.ulObjType = ch.objType;
        o.lpEntryID = Keep(*b, ch.entryId, &o.cbEntryID);
        o.lpParentID = Keep(*b, ch.parentId, &o.cbParentID);
        o.lpOldID = Keep(*b, ch.oldId, &o.cbOldID);
        o.lpOldParentID = Keep(*b, ch.oldParentId, &o.cbOldParentID);
        // SPropTagArray layout: the count, then the tags.
        std::vector<ULONG> arr;
        arr.push_back(static_cast<ULONG>(ch.tags.size()));
        arr.insert(arr.end(), ch.tags.begin(), ch.tags.end());
        if (ch.tags.empty())
            arr.push_back(PR_NULL);
        b->tagArrays.push_back(std::move(arr));
        o.lpPropTagArray = reinterpret_cast<LPSPropTagArray>(b->tagArrays.back().data());
        b->notes.push_back(n);
    }
}

void Hub::Deliver(std::unique_lock<std::mutex>& lock, const std::vector<Change>& changes,
                  const std::string& dbPath)
{
    std::vector<std::shared_ptr<Connection>> targets;
    for (auto& entry : conns)
        if (!entry.second->removed && entry.second->dbPath == dbPath)
            targets.push_back(entry.second);
    for (auto& c : targets) {
        if (c->removed)
            continue;
        Built b;
        Build(changes, *c, &b);
        if (b.notes.empty())
            continue;
        c->busy = true;
        lock.unlock();
        c->sink->OnNotify(static_cast<ULONG>(b.notes.size()), b.notes.data());
        lock.lock();
        c->busy = false;
        if (c->removed && c->sink) {
            // Unadvised from inside its own call: release now that it has returned.
            IMAPIAdviseSink* s = c->sink;
            c->sink = nullptr;
            lock.unlock();
            s->Release();
            lock.lock();
        }
        doneCv.notify_all();
    }
}

void Hub::Poll(std::unique_lock<std::mutex>& lock)
{
    // Databases with advised sinks.
    std::map<std::string, int64_t> wanted;
    for (auto& entry : conns)
        if (!entry.second->removed)
            wanted[entry.second->dbPath] = startSeq[entry.second->dbPath];
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        if (!wanted.count(it->first))
            it = m_watchers.erase(it);  // nobody listens any more: close it
        else
            ++it;
    }
    for (auto& w : wanted) {
        auto& slot = m_watchers[w.first];
        if (!slot) {
            slot = std::make_unique<Watcher>();
            slot->lastSeq = w.second;
        }
        Watcher& watcher = *slot;
        const std::string path = w.first;
        lock.unlock();
        std::vector<Change> changes;
        if (!watcher.open)
            watcher.open = watcher.db.Open(path) == SQLITE_OK;
        if (watcher.open) {
            int64_t version = -1;
            {
                sql::Stmt s(watcher.db, "PRAGMA data_version");
                if (s.Step() == SQLITE_ROW)
                    version = s.Int(0);
            }
            if (version != watcher.dataVersion) {
                watcher.dataVersion = version;
                sql::Stmt s(watcher.db,
                            "SELECT seq, pid, source, event, objtype, entryid, parent, oldid,"
                            " oldparent, tags FROM changelog WHERE seq > ?1 ORDER BY seq");
                s.Bind(1, watcher.lastSeq);
                while (s.Step() == SQLITE_ROW) {
                    watcher.lastSeq = s.Int(0);
                    if (s.Int(1) == ProcessId())
                        continue;  // delivered locally when it was written
                    Change c;
                    c.source = s.Blob(2);
                    c.event = static_cast<ULONG>(s.Int(3));
                    c.objType = static_cast<ULONG>(s.Int(4));
                    c.entryId = s.Blob(5);
                    c.parentId = s.Blob(6);
                    c.oldId = s.Blob(7);
                    c.oldParentId = s.Blob(8);
                    c.tags = DecodeTags(s.Blob(9));
                    changes.push_back(std::move(c));
                }
            }
        }
        lock.lock();
        if (!changes.empty())
            Deliver(lock, changes, path);
    }
}

void Hub::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        cv.wait_for(lock, std::chrono::milliseconds(50), [this] { return !queue.empty(); });
        while (!queue.empty()) {
            Batch b = std::move(queue.front());
            queue.pop_front();
            Deliver(lock, b.changes, b.dbPath);
            if (b.done)
                *b.done = true;
            doneCv.notify_all();
        }
        Poll(lock);
    }
}

}  // namespace

pid_t ProcessId()
{
    // getpid is a system call; the store asks for it on every logged change and every
    // object it hands out. A forked child resets the cached value before running on.
    static std::atomic<pid_t> cached{0};
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { cached = 0; }); });
    pid_t pid = cached.load(std::memory_order_relaxed);
    if (!pid) {
        pid = getpid();
        cached.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

uint64_t NewSessionId()
{
    return (static_cast<uint64_t>(ProcessId()) << 32) | g_sessionIds.fetch_add(1);
}

void PublishLocal(const std::string& dbPath, const std::vector<Change>& changes)
{
    if (changes.empty())
        return;
    Hub& hub = TheHub();
    std::unique_lock<std::mutex> lock(hub.mutex);
    bool anyone = false;
    for (auto& entry : hub.conns)
        if (!entry.second->removed && entry.second->dbPath == dbPath)
            anyone = true;
    if (!anyone)
        return;
    Batch b;
    b.dbPath = dbPath;
    b.changes = changes;
    auto done = std::make_shared<bool>(false);
    b.done = done;
    hub.queue.push_back(std::move(b));
    hub.cv.notify_all();
    if (hub.OnHubThread())
        return;  // a sink writing from inside OnNotify: its batch follows this one
    // Bounded, so that a sink blocked on a lock this writer's caller holds cannot hang
    // both: after 2 s the delivery simply completes later.
    hub.doneCv.wait_for(lock, std::chrono::seconds(2), [&] { return *done; });
}

HRESULT AdviseStore(const std::string& dbPath, const std::string& uid, ULONG mask,
                    IMAPIAdviseSink* sink, int64_t startSeq, ULONG* connection)
{
    Hub& hub = TheHub();
    std::lock_guard<std::mutex> lock(hub.mutex);
    auto c = std::make_shared<Connection>();
    c->id = hub.nextConn++;
    if (hub.nextConn == 0)
        hub.nextConn = 1;
    c->dbPath = dbPath;
    c->uid = uid;
    c->mask = mask;
    c->sink = sink;
    sink->AddRef();
    // Another process's changes count from the later of this and any earlier advise.
    auto it = hub.startSeq.find(dbPath);
    bool listened = false;
    for (auto& entry : hub.conns)
        if (!entry.second->removed && entry.second->dbPath == dbPath)
            listened = true;
    if (it == hub.startSeq.end() || !listened)
        hub.startSeq[dbPath] = startSeq;
    hub.conns[c->id] = c;
    *connection = c->id;
    hub.Start();
    hub.cv.notify_all();
    return S_OK;
}

HRESULT UnadviseStore(ULONG connection)
{
    Hub& hub = TheHub();
    std::unique_lock<std::mutex> lock(hub.mutex);
    auto it = hub.conns.find(connection);
    if (it == hub.conns.end() || it->second->removed)
        return MAPI_E_NOT_FOUND;
    std::shared_ptr<Connection> c = it->second;
    c->removed = true;
    hub.conns.erase(it);
    if (c->busy) {
        if (hub.OnHubThread())
            return S_OK;  // inside its own OnNotify: released when that returns
        hub.doneCv.wait(lock, [&] { return !c->busy; });
        if (!c->sink)
            return S_OK;
    }
    IMAPIAdviseSink* s = c->sink;
    c->sink = nullptr;
    lock.unlock();
    if (s)
        s->Release();
    return S_OK;
}

}  // namespace mstore
}  // namespace plat
