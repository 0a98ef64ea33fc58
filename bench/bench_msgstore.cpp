// Message store throughput: insert messages (body + one attachment) through the
// store, list a folder of 10,000 messages through its contents table, and insert the
// same rows into a plain SQLite table for comparison (items/s in each report, wall
// clock). The mail listing runs beside a raw SQLite query of the same columns on the
// same database and reports the peak memory growth of the listing. Prints the insert
// goal line at exit when both insert rates of it were measured:
//   bench_msgstore --benchmark_filter='StoreInsertBatchPerMessage|RawSqliteInsert/'

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"

namespace {

using namespace plat;

constexpr int kMessages = 10000;

// Sets a fresh temporary directory as the device root for the lifetime of one benchmark case. The
// destructor clears the device root before deleting the directory tree. Declaring a Root ahead of
// a Store makes the Store, which is destroyed first, close while its files still exist.
struct Root {
    std::string path;
    Root()
    {
        char tmpl[] = "/tmp/kavro-bench-XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place and returns null on failure, so path copies
        // the filled-in template only on success.
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
        SetDeviceRoot(path);
    }
    ~Root()
    {
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Logs on, creates and opens a store named Bench, and creates an Inbox under the store's root
// folder. Only the Inbox pointer is kept: the root folder is released once it has served as the
// parent. The destructor releases the folder, store and session in the reverse of that order and
// then uninitialises MAPI.
struct Store {
    IMAPISession* session = nullptr;
    IMsgStore* store = nullptr;
    IMAPIFolder* folder = nullptr;
    Store()
    {
        MAPIInitialize(nullptr);
        MAPILogonEx(0, nullptr, nullptr, 0x62, &session);
        ULONG cb = 0;
        LPENTRYID id = nullptr;
        // CreateMsgStore allocates the entry id. It must be freed with MAPIFreeBuffer after
        // OpenMsgStore has used it.
        session->CreateMsgStore(u"Bench", &cb, &id);
        session->OpenMsgStore(0, cb, id, nullptr, 0, &store);
        MAPIFreeBuffer(id);
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        // A null entry id opens the store's root folder, which comes back as an IUnknown and is
        // cast to a folder.
        store->OpenEntry(0, nullptr, nullptr, 0, &type, &unk);
        IMAPIFolder* root = static_cast<IMAPIFolder*>(unk);
        root->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"Inbox"), nullptr, nullptr,
                           MAPI_UNICODE, &folder);
        root->Release();
    }
    ~Store()
    {
        folder->Release();
        store->Release();
        session->Release();
        MAPIUninitialize();
    }
};

// Wall-clock rates measured by the insert benchmarks, and the goal line printed at
// exit from them: batched store writes at least a third of the raw rate.
struct InsertGoal {
    double storeBatchPerMessage = 0;  // messages/s
    double rawPerMessage = 0;
    ~InsertGoal()
    {
        // Each rate is set only by its own benchmark, so the line is printed only when both ran
        // and neither stopped with an error. This destructor runs at static destruction, after
        // every benchmark has finished.
        if (storeBatchPerMessage <= 0 || rawPerMessage <= 0)
            return;
        // Example: 3,000 msg/s in batches against 8,000 msg/s raw gives a ratio of 0.375, printed
        // as 1/2.67 and "met". 2,000 against 8,000 gives 0.25, printed as 1/4.00 and "MISSED".
        const double ratio = storeBatchPerMessage / rawPerMessage;
        std::printf("goal: store insert, one write batch per message: %.0f msg/s; reference raw SQLite, "
                    "one transaction per message: %.0f msg/s; 1/%.2f of raw; goal >= 1/3: %s\n",
                    storeBatchPerMessage, rawPerMessage, 1 / ratio, ratio >= 1.0 / 3 ? "met" : "MISSED");
    }
} g_insertGoal;

// Wall-clock seconds elapsed since since, on the monotonic clock used by both insert rates.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 400 UTF-16 units make an 800-byte body. The raw SQLite cases bind the same buffer as
// kBody.size() * 2 bytes.
const std::u16string kBody(400, u'b');
const std::string kAttachment(2000, 'a');

// Writes one message the way every insert case does: four properties, one attachment whose
// 2,000-byte data goes through a committed stream, then SaveChanges. The stream and attachment are
// released before the message is saved and released.
void InsertOne(IMAPIFolder* folder)
{
    IMessage* m = nullptr;
    folder->CreateMessage(nullptr, 0, &m);
    SPropValue v[4] = {};
    v[0].ulPropTag = PR_SUBJECT;
    v[0].Value.lpszW = const_cast<LPWSTR>(u"Benchmark subject");
    v[1].ulPropTag = PR_MESSAGE_CLASS;
    v[1].Value.lpszW = const_cast<LPWSTR>(u"IPM.Note");
    v[2].ulPropTag = PR_MESSAGE_FLAGS;
    v[2].Value.ul = 1;
    v[3].ulPropTag = PR_BODY;
    v[3].Value.lpszW = const_cast<LPWSTR>(kBody.c_str());
    m->SetProps(4, v, nullptr);
    IAttach* a = nullptr;
    ULONG num = 0;
    m->CreateAttach(nullptr, 0, &num, &a);
    LPUNKNOWN unk = nullptr;
    a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE, &unk);
    IStream* s = static_cast<IStream*>(unk);
    ULONG w = 0;
    s->Write(kAttachment.data(), static_cast<ULONG>(kAttachment.size()), &w);
    s->Commit(0);
    s->Release();
    a->Release();
    m->SaveChanges(0);
    m->Release();
}

// Each iteration builds a new root and store with timing paused, so only the 10,000 inserts are
// timed. Iterations(1) and UseRealTime make the reported time one wall-clock pass.
void BM_StoreInsert(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Root root;
        Store store;
        state.ResumeTiming();
        for (int i = 0; i < kMessages; ++i)
            InsertOne(store.folder);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same messages, each written in a write batch of its own: one SQLite transaction
// per message, the pattern of BM_RawSqliteInsert.
void BM_StoreInsertBatchPerMessage(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Root root;
        Store store;
        state.ResumeTiming();
        // Taken after ResumeTiming, so the rate for the goal line leaves out the store's setup
        // and, because it is read before the loop ends, the store's teardown as well.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kMessages; ++i) {
            HrBeginWriteBatch(store.session);
            InsertOne(store.folder);
            // A failed commit stops the case without setting storeBatchPerMessage, so the goal
            // line is not printed.
            if (HrEndWriteBatch(store.session, TRUE, FALSE) != S_OK) {
                state.SkipWithError("batch commit failed");
                return;
            }
        }
        g_insertGoal.storeBatchPerMessage = kMessages / Seconds(start);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreInsertBatchPerMessage)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The folder is filled once, before the timed loop, so each iteration times only opening the
// contents table and reading it to the end.
void BM_StoreListContents(benchmark::State& state)
{
    Root root;
    Store store;
    for (int i = 0; i < kMessages; ++i)
        InsertOne(store.folder);
    for (auto _ : state) {
        IMAPITable* t = nullptr;
        store.folder->GetContentsTable(MAPI_UNICODE, &t);
        SizedSPropTagArray(6, cols) = {6, {PR_ENTRYID, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_CLASS,
                                           PR_INSTANCE_KEY, PR_MESSAGE_FLAGS, PR_SUBJECT}};
        t->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0);
        size_t rowsSeen = 0;
        for (;;) {
            LPSRowSet rows = nullptr;
            // Rows are fetched 255 at a time until a call returns none. For 10,000 rows that is 39
            // full batches of 255 (9,945 rows), one batch of 55, then one empty call. A null row
            // set counts as zero rows.
            t->QueryRows(255, 0, &rows);
            const ULONG n = rows ? rows->cRows : 0;
            rowsSeen += n;
            FreeProws(rows);
            if (!n)
                break;
        }
        benchmark::DoNotOptimize(rowsSeen);
        t->Release();
    }
    // Items are credited as kMessages per iteration whatever rowsSeen came to: this case does not
    // check the count.
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreListContents)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same content (message, its properties, an attachment with data) into plain
// tables, one transaction per message. The store cannot do that: every call of the
// messaging API persists on its own (CreateMessage, SetProps, CreateAttach, the
// stream's Commit: four transactions per message, each also logging the change).
void BM_RawSqliteInsert(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Root root;
        sqlite3* db = nullptr;
        // The database goes into the root's temporary directory, so it is deleted together with it
        // at the end of each iteration.
        sqlite3_open((root.path + "/raw.db").c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE msg(id INTEGER PRIMARY KEY, subject BLOB, class BLOB,"
                     " flags INTEGER, body BLOB);"
                     "CREATE TABLE att(id INTEGER PRIMARY KEY, msg INTEGER, data BLOB);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* m = nullptr;
        sqlite3_stmt* a = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO msg(subject, class, flags, body) VALUES(?,?,?,?)", -1,
                           &m, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO att(msg, data) VALUES(?,?)", -1, &a, nullptr);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kMessages; ++i) {
            // BEGIN IMMEDIATE takes the write lock when the transaction starts. Each message and
            // its attachment row are committed together.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            // 34 bytes are the 17 UTF-16 units of the subject without the terminator. The class
            // below is 8 units, so 16 bytes. SQLITE_STATIC is used because these literals and the
            // constant buffers outlive every step.
            sqlite3_bind_blob(m, 1, u"Benchmark subject", 34, SQLITE_STATIC);
            sqlite3_bind_blob(m, 2, u"IPM.Note", 16, SQLITE_STATIC);
            sqlite3_bind_int(m, 3, 1);
            sqlite3_bind_blob(m, 4, kBody.data(), static_cast<int>(kBody.size() * 2), SQLITE_STATIC);
            sqlite3_step(m);
            sqlite3_reset(m);
            // The attachment row is linked to the message row just inserted through the
            // connection's last rowid.
            sqlite3_bind_int64(a, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_blob(a, 2, kAttachment.data(), static_cast<int>(kAttachment.size()),
                              SQLITE_STATIC);
            sqlite3_step(a);
            sqlite3_reset(a);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        // The rate is read before timing pauses, so closing the database is not part of it.
        g_insertGoal.rawPerMessage = kMessages / Seconds(start);
        state.PauseTiming();
        sqlite3_finalize(m);
        sqlite3_finalize(a);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Raw SQLite again, but with the store's transaction pattern: four transactions per
// message (create with two times, set four properties, create the attachment, commit
// its data), each stamping the message and the last three logging a change, into a
// property table keyed like the store's. Shows how much of the store's cost is the
// pattern itself rather than the store's code.
void BM_RawSqliteInsertPerCall(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Root root;
        sqlite3* db = nullptr;
        sqlite3_open((root.path + "/raw.db").c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE object(id INTEGER PRIMARY KEY, parent INTEGER, kind INTEGER);"
                     "CREATE INDEX object_parent ON object(parent, kind);"
                     "CREATE TABLE prop(object INTEGER, id INTEGER, type INTEGER, value,"
                     " PRIMARY KEY(object, id)) WITHOUT ROWID;"
                     "CREATE TABLE changelog(seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER,"
                     " entryid BLOB, tags BLOB);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* obj = nullptr;
        sqlite3_stmt* prop = nullptr;
        sqlite3_stmt* log = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO object(parent, kind) VALUES(?,?)", -1, &obj, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO prop(object, id, type, value) VALUES(?,?,?,?)",
                           -1, &prop, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO changelog(at, entryid, tags) VALUES(1, ?, ?)", -1, &log,
                           nullptr);
        // Every property is written with type 0x1F. A null p binds a fixed 64-bit integer in place
        // of a blob, which is how the time stamps are written. INSERT OR REPLACE on the (object,
        // id) key lets repeated stamps of 0x3008 overwrite one row rather than add rows.
        auto setProp = [&](sqlite3_int64 o, int id, const void* p, int n) {
            sqlite3_bind_int64(prop, 1, o);
            sqlite3_bind_int(prop, 2, id);
            sqlite3_bind_int(prop, 3, 0x1F);
            if (p)
                sqlite3_bind_blob(prop, 4, p, n, SQLITE_STATIC);
            else
                sqlite3_bind_int64(prop, 4, 133000000000000000ll);
            sqlite3_step(prop);
            sqlite3_reset(prop);
        };
        auto logChange = [&](sqlite3_int64 o) {
            sqlite3_bind_int64(log, 1, o);
            sqlite3_bind_blob(log, 2, "tags", 4, SQLITE_STATIC);
            sqlite3_step(log);
            sqlite3_reset(log);
        };
        // Returns the rowid of the new object row, which becomes the owner key of its properties.
        auto newObject = [&](sqlite3_int64 parent, int kind) {
            sqlite3_bind_int64(obj, 1, parent);
            sqlite3_bind_int(obj, 2, kind);
            sqlite3_step(obj);
            sqlite3_reset(obj);
            return sqlite3_last_insert_rowid(db);
        };
        state.ResumeTiming();
        for (int i = 0; i < kMessages; ++i) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            // Transaction one: the message object (kind 2 under parent 1), two integer properties
            // and a change-log row.
            const sqlite3_int64 m = newObject(1, 2);
            setProp(m, 0x3007, nullptr, 0);
            setProp(m, 0x3008, nullptr, 0);
            logChange(m);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

            // Transaction two: four content properties, a fresh stamp of 0x3008 and a second log
            // row.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            setProp(m, 0x0037, u"Benchmark subject", 34);
            setProp(m, 0x001A, u"IPM.Note", 16);
            setProp(m, 0x0E07, nullptr, 0);
            setProp(m, 0x1000, kBody.data(), static_cast<int>(kBody.size() * 2));
            setProp(m, 0x3008, nullptr, 0);
            logChange(m);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

            // Transaction three: the attachment object (kind 4 under the message) and a stamp on
            // the message, without a log row. That leaves three log rows per message across the
            // four transactions.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            const sqlite3_int64 a = newObject(m, 4);
            setProp(m, 0x3008, nullptr, 0);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            setProp(a, 0x3701, kAttachment.data(), static_cast<int>(kAttachment.size()));
            setProp(m, 0x3008, nullptr, 0);
            logChange(m);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        sqlite3_finalize(obj);
        sqlite3_finalize(prop);
        sqlite3_finalize(log);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    // This case does not touch g_insertGoal, so it only appears in the benchmark table, not in the
    // goal line.
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSqliteInsertPerCall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ------------------------------------------------------------ listing a mail folder

constexpr ULONG kMessageSize = 0x0E080003;  // PR_MESSAGE_SIZE as the adapter writes it

// Peak resident memory (VmHWM) and current resident memory (VmRSS) in KiB.
long StatusKb(const char* key)
{
    // Lines look like "VmHWM:" followed by whitespace and a number of kB. Skipping one character
    // past the key and letting atol skip the remaining spaces gives the number. A key that is not
    // found yields -1.
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0)
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Resets the peak to the current resident size (Linux: "5" into clear_refs).
void ResetPeak()
{
    // The temporary stream writes and closes at the end of this statement, so the reset has
    // happened before the caller reads VmRSS.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A folder of 10,000 mails as a synchronisation fills it: 1-8 KB bodies, and 9 % with
// one 20-60 KB attachment. Built once per process.
struct MailFolder {
    // root is declared before store so the device root is set before the store opens and is
    // removed only after the store has closed.
    Root root;
    Store store;
    std::string dbPath;
    MailFolder()
    {
        dbPath = root.path + "/" + kMessageStoreFileName;
        // A fixed seed gives the same body and attachment sizes on every run, so both listings and
        // repeated runs see one folder.
        std::mt19937 rng(12345);
        for (int i = 0; i < kMessages; ++i) {
            IMessage* m = nullptr;
            store.folder->CreateMessage(nullptr, 0, &m);
            const std::u16string subject = u"Subject of mail number " + std::u16string(1, u'A' + i % 26);
            // 512 + (0..3583) units give 512..4095 UTF-16 units, that is 1,024..8,190 bytes. That
            // byte count is also written as the message size below.
            const std::u16string body(512 + rng() % 3584, u'b');  // 1-8 KB as UTF-16
            SPropValue v[6] = {};
            v[0].ulPropTag = PR_SUBJECT;
            v[0].Value.lpszW = const_cast<LPWSTR>(subject.c_str());
            v[1].ulPropTag = PR_MESSAGE_FLAGS;
            // Messages whose index is a multiple of 3 get flags 0, the others flags 1.
            v[1].Value.ul = i % 3 ? 1 : 0;
            v[2].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
            // Consecutive messages are one second apart: FILETIME counts 100 ns units, 10,000,000
            // per second.
            v[2].Value.ft = U64ToFileTime(133801632000000000ULL + i * 10000000ULL);
            v[3].ulPropTag = kMessageSize;
            v[3].Value.ul = static_cast<ULONG>(body.size() * 2);
            v[4].ulPropTag = PR_BODY;
            v[4].Value.lpszW = const_cast<LPWSTR>(body.c_str());
            v[5].ulPropTag = PR_MESSAGE_CLASS;
            v[5].Value.lpszW = const_cast<LPWSTR>(u"IPM.Note");
            m->SetProps(6, v, nullptr);
            // Indexes 0..8 of every hundred get an attachment, which is 900 of the 10,000
            // messages. Their sizes run 20,000..59,999 bytes.
            if (i % 100 < 9) {
                IAttach* a = nullptr;
                ULONG num = 0;
                m->CreateAttach(nullptr, 0, &num, &a);
                LPUNKNOWN unk = nullptr;
                a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE, &unk);
                const std::string data(20000 + rng() % 40000, 'a');
                ULONG w = 0;
                static_cast<IStream*>(unk)->Write(data.data(), static_cast<ULONG>(data.size()), &w);
                static_cast<IStream*>(unk)->Commit(0);
                unk->Release();
                a->Release();
            }
            m->SaveChanges(0);
            m->Release();
        }
    }
};

MailFolder& Folder()
{
    // Built on the first call. Both callers make that call before their timed loop, so building
    // the folder is never timed.
    static MailFolder* f = new MailFolder;  // kept for the process: both listings use it
    return *f;
}

// Growth is the peak since the last ResetPeak minus the resident size read just after it,
// converted from KiB. Example: 200,000 KiB before and a 251,200 KiB peak give 50 MiB.
void ReportMemory(benchmark::State& state, long rssBeforeKb)
{
    const long peak = StatusKb("VmHWM:");
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak - rssBeforeKb) / 1024.0;
}

void BM_StoreListMailFolder(benchmark::State& state)
{
    MailFolder& f = Folder();
    SizedSPropTagArray(7, cols) = {7, {PR_ENTRYID, PR_SUBJECT, PR_LAST_MODIFICATION_TIME,
                                       PR_MESSAGE_DELIVERY_TIME, PR_MESSAGE_FLAGS, PR_MSG_STATUS,
                                       kMessageSize}};
    // The peak is reset after the folder exists, so building the folder does not count towards the
    // reported growth.
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    size_t rowsSeen = 0;
    for (auto _ : state) {
        IMAPITable* t = nullptr;
        f.store.folder->GetContentsTable(MAPI_UNICODE, &t);
        t->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0);
        for (;;) {
            LPSRowSet rows = nullptr;
            t->QueryRows(255, 0, &rows);
            const ULONG n = rows ? rows->cRows : 0;
            rowsSeen += n;
            FreeProws(rows);
            if (!n)
                break;
        }
        t->Release();
    }
    // rowsSeen adds up over all iterations, so it is checked against 10,000 times the iteration
    // count.
    if (rowsSeen != static_cast<size_t>(kMessages) * state.iterations())
        state.SkipWithError("wrong row count");
    ReportMemory(state, before);
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreListMailFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same columns of the same folder straight from the store's tables
// with one prepared query (what any listing must at least read).
void BM_RawSqliteListMailFolder(benchmark::State& state)
{
    MailFolder& f = Folder();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* folder = nullptr;
    // Picks the most recently created folder row, the Inbox, which the store creates after its
    // root folder.
    sqlite3_prepare_v2(db, "SELECT id FROM object WHERE kind = 1 ORDER BY id DESC LIMIT 1", -1,
                       &folder, nullptr);
    sqlite3_step(folder);
    const sqlite3_int64 folderRow = sqlite3_column_int64(folder, 0);
    sqlite3_finalize(folder);
    sqlite3_stmt* q = nullptr;
    // The join yields one row per message and matching property rather than one per message, and
    // runs in the folder's pos order. 0x0E08 is the id half of kMessageSize.
    sqlite3_prepare_v2(db,
                       "SELECT o.id, o.counter, p.id, p.type, p.value FROM object o"
                       " JOIN prop p ON p.object = o.id WHERE o.parent = ?1 AND o.kind = 2"
                       " AND p.id IN (0x0037, 0x3008, 0x0E06, 0x0E07, 0x0E17, 0x0E08)"
                       " ORDER BY o.pos",
                       -1, &q, nullptr);
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    size_t bytes = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(q, 1, folderRow);
        while (sqlite3_step(q) == SQLITE_ROW) {
            // Adding the counter, the value length and one for a non-null blob makes every row's
            // columns be read, so the step loop cannot be optimised away.
            bytes += static_cast<size_t>(sqlite3_column_int64(q, 1));
            const void* p = sqlite3_column_blob(q, 4);
            bytes += static_cast<size_t>(sqlite3_column_bytes(q, 4)) + (p ? 1 : 0);
        }
        sqlite3_reset(q);
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(q);
    sqlite3_close(db);
    ReportMemory(state, before);
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSqliteListMailFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
