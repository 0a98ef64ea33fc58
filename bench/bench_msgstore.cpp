// Message store throughput: insert messages (body + one attachment) through the
// store, list a folder of 10,000 messages through its contents table, and insert the
// same rows into a plain SQLite table for comparison (items/s in each report).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"

namespace {

using namespace plat;

constexpr int kMessages = 10000;

struct Root {
    std::string path;
    Root()
    {
        char tmpl[] = "/tmp/kavro-bench-XXXXXX";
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
        session->CreateMsgStore(u"Bench", &cb, &id);
        session->OpenMsgStore(0, cb, id, nullptr, 0, &store);
        MAPIFreeBuffer(id);
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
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

const std::u16string kBody(400, u'b');
const std::string kAttachment(2000, 'a');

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
BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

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
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreListContents)->Unit(benchmark::kMillisecond);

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
        for (int i = 0; i < kMessages; ++i) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_bind_blob(m, 1, u"Benchmark subject", 34, SQLITE_STATIC);
            sqlite3_bind_blob(m, 2, u"IPM.Note", 16, SQLITE_STATIC);
            sqlite3_bind_int(m, 3, 1);
            sqlite3_bind_blob(m, 4, kBody.data(), static_cast<int>(kBody.size() * 2), SQLITE_STATIC);
            sqlite3_step(m);
            sqlite3_reset(m);
            sqlite3_bind_int64(a, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_blob(a, 2, kAttachment.data(), static_cast<int>(kAttachment.size()),
                              SQLITE_STATIC);
            sqlite3_step(a);
            sqlite3_reset(a);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        sqlite3_finalize(m);
        sqlite3_finalize(a);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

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
            const sqlite3_int64 m = newObject(1, 2);
            setProp(m, 0x3007, nullptr, 0);
            setProp(m, 0x3008, nullptr, 0);
            logChange(m);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            setProp(m, 0x0037, u"Benchmark subject", 34);
            setProp(m, 0x001A, u"IPM.Note", 16);
            setProp(m, 0x0E07, nullptr, 0);
            setProp(m, 0x1000, kBody.data(), static_cast<int>(kBody.size() * 2));
            setProp(m, 0x3008, nullptr, 0);
            logChange(m);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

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
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSqliteInsertPerCall)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
