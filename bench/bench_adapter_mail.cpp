// The adapter's mail path as an initial synchronisation drives it: CommandAdd of
// 10,000 mails from a fixed-seed generator (plain bodies of 1-8 KB of word text, a
// subject, From, 1-3 To, 0-2 Cc; 9 % with one 20-60 KB binary attachment) into the
// Inbox of a provisioned store on a fresh device root, with an engine sink attached.
// Two patterns:
//   - engine batches of 100 mails (BeginWriteBatch, 100 CommandAdd, EndWriteBatch,
//     whose commit is durable);
//   - CommandAdd alone (each mail its own batch, the store's usual durability).
// Each is printed beside raw SQLite writing the rows the store ended up holding (the
// mails' object, property, large-value and change-log rows, same schema) in the same
// transaction pattern with the same syncs, and once more with the closing checkpoint
// (the log copied into the database file) counted in. Wall-clock rates, and a goal
// line for the batches: at least 3,000 mails/s and at least 50 % of the raw rate.
//   bench_adapter_mail
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/Attachment.h"
#include "Items/Mail.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "kavrolib/src/EngineInterfaces.h"

namespace {

using namespace plat;
using Clock = std::chrono::steady_clock;

constexpr int kMails = 10000;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// ------------------------------------------------------------------ the mails

const char* const kWords[] = {"the",    "figures", "meeting", "report",  "quarter", "project", "review",
                              "please", "attached", "budget", "customer", "schedule", "update", "team",
                              "tomorrow", "office", "contract", "numbers", "draft",  "agreed", "call",
                              "week",   "plan",     "sales",  "thanks",   "regards", "issue",  "server"};

// Appends words drawn from kWords until the text reaches `bytes` code units, so it may overshoot
// by one word and its separator (at most 10 for the longest words here, which the extra 16
// reserved covers). A line break (CRLF) replaces the space once the running line length passes 72;
// the same generator state always gives the same text.
std::u16string Words(std::mt19937& rng, size_t bytes)
{
    std::u16string out;
    out.reserve(bytes + 16);
    size_t line = 0;
    while (out.size() < bytes) {
        const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        for (const char* p = w; *p; ++p)
            out.push_back(static_cast<char16_t>(*p));
        line += std::char_traits<char>::length(w) + 1;
        if (line > 72) {
            out += u"\r\n";
            line = 0;
        } else {
            out.push_back(u' ');
        }
    }
    return out;
}

CRMString Address(std::mt19937& rng)
{
    const std::u16string name = Words(rng, 6);
    const std::u16string user(name.begin(), name.begin() + static_cast<long>(name.find(u' ')));
    return CRMString((u"\"" + name.substr(0, name.find(u'\r')) + u"\" <" + user + u"." +
                      std::u16string(1, static_cast<char16_t>(u'a' + rng() % 26)) + u"@example.com>")
                         .c_str());
}

// All mails are generated from one fixed seed, so every run and both patterns add identical
// content. Bodies are 1,024 to 8,192 code units, subjects 20 to 59, and about 9 in 100 mails get
// one random attachment of 20,480 to 61,440 bytes.
struct Mails {
    std::vector<CMail> mails;
    // Text is counted in code units and attachments in bytes; Report turns this into the MB/s
    // figure, so it reflects the generated content, not the rows the store writes.
    double bytes = 0;  // bodies, subjects, addresses and attachment data as generated
    Mails()
    {
        // The seed must stay fixed for runs to be comparable.
        std::mt19937 rng(20261214);
        mails.resize(kMails);
        for (CMail& m : mails) {
            SYSTEMTIME t{};
            t.wYear = 2026;
            t.wMonth = static_cast<WORD>(1 + rng() % 12);
            t.wDay = static_cast<WORD>(1 + rng() % 28);
            t.wHour = static_cast<WORD>(rng() % 24);
            m.SetCreationDate(t);
            m.SetSendDate(t);
            m.SetDeliveryDate(t);
            const std::u16string subject = Words(rng, 20 + rng() % 40);
            // The subject is cut at the first line break, if any, so it stays one line.
            m.SetSubject(CRMString(subject.substr(0, subject.find(u'\r')).c_str()));
            const CRMString from = Address(rng);
            m.SetFrom(from);
            bytes += subject.size() + from.GetLength();
            CStringArray to, cc;
            for (unsigned i = 0, n = 1 + rng() % 3; i < n; ++i) {
                CRMString a = Address(rng);
                bytes += a.GetLength();
                to.Add(a);
            }
            for (unsigned i = 0, n = rng() % 3; i < n; ++i) {
                CRMString a = Address(rng);
                bytes += a.GetLength();
                cc.Add(a);
            }
            m.SetTo(to);
            m.SetCc(cc);
            const std::u16string body = Words(rng, 1024 + rng() % 7169);
            m.SetBody(CRMString(body.c_str()));
            bytes += body.size();
            if (rng() % 100 < 9) {
                std::string data(20480 + rng() % 40961, '\0');
                for (char& c : data)
                    c = static_cast<char>(rng());
                CAttachment a;
                a.Add(u"data.bin", u"application/octet-stream", reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<unsigned>(data.size()));
                CAttachmentArray list;
                list.Add(a);
                m.SetAttachments(list);
                bytes += data.size();
            }
        }
    }
};

// Built on the first call and never destroyed, so the expensive generation happens once per
// process and both benchmark arguments share it.
const Mails& TheMails()
{
    static const Mails* m = new Mails;
    return *m;
}

// ------------------------------------------------------------------ the adapter

CMAAccount BenchAccount()
{
    CMAAccount a;
    a.SetType(MA_ACCOUNT_TYPE_OTHER_MAIL);
    a.SetLocal(4000000001ull);
    a.SetUser(u"user");
    a.SetIncUser(u"bench.user@example.com");
    a.SetEmail(u"bench.user@example.com");
    int flags[FOLDER_TYPE_COUNT] = {0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0};
    a.SetFolderTypesToSync(flags);
    CMASyncRules rules;
    rules.m_nMaxAttachSize = 1048576;
    rules.m_nAttachSize = 1048576;
    for (unsigned t = 0; t < FOLDER_TYPE_COUNT; ++t)
        a.SetRulesForFolderType(static_cast<FOLDER_TYPE>(t), rules);
    return a;
}

// The engine's side of the reports: takes each one (the adapter's own adds make none).
class CountingSink : public IEngineSink {
public:
    // The two overloads that are not the single-item one refuse their reports.
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem*, const _SNotifyData&) override { return MSG_INTERFACE_RET_FAILED; }
    MSG_INTERFACE_RET_CODE OnNotify(const CRMArray<CDBFTItem*, CDBFTItem*>&) override
    {
        return MSG_INTERFACE_RET_FAILED;
    }
    // Takes ownership of the report: the item and the object it carries are deleted here, and only
    // the count is kept.
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem* item) override
    {
        ++reports;
        delete item->m_pItem;
        delete item;
        return MSG_INTERFACE_RET_OK;
    }
    std::atomic<int> reports{0};
};

// A fresh temporary device root with an initialised adapter and the counting sink attached; the
// destructor removes the whole directory.
struct Device {
    std::filesystem::path root;
    DbgLogger logger{-1};
    CMAAccount account = BenchAccount();
    CountingSink sink;
    std::unique_ptr<CMapiImpl> adapter;
    bool ok = false;
    Device()
    {
        char tmpl[] = "/tmp/kavro-bench-mail-XXXXXX";
        // If mkdtemp fails, a fixed path is used instead.
        root = mkdtemp(tmpl) ? tmpl : "/tmp/kavro-bench-mail";
        std::filesystem::create_directories(root / "data");
        SetDeviceRoot(root.string());
        const std::string d = (root / "data").string();
        const std::u16string data(d.begin(), d.end());
        adapter = std::make_unique<CMapiImpl>(&logger, nullptr, data.c_str());
        // The sink is attached only after a successful Init; `ok` is false otherwise and the
        // benchmark skips.
        ok = adapter->Init(CRMString(data.c_str()), &account) == MSG_INTERFACE_RET_OK;
        if (ok)
            adapter->SetEventSink(&sink);
    }
    ~Device()
    {
        // The sink is detached before the adapter is destroyed, because the sink is declared
        // before the adapter and so outlives it only by member order.
        if (adapter)
            adapter->SetEventSink(nullptr);
        adapter.reset();
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // The store's database file lies directly under the device root, not under "data".
    std::string DbPath() const { return (root / kMessageStoreFileName).string(); }
    // CommandAdd may replace the pointer with a new item; that one is deleted here, while the
    // stack original is left alone.
    bool Add(const CMail& mail, uint64_t inbox)
    {
        CDBFTItem original;
        original.Descr.Type = ITEM_TYPE_MAIL;
        original.Descr.Parent = inbox;
        CDBFTItem* added = &original;
        const bool done = adapter->CommandAdd(added, &mail) == MSG_INTERFACE_RET_OK;
        if (added != &original)
            delete added;
        return done;
    }
};

// Copies the log into the database file (what a closing checkpoint costs).
bool Checkpoint(const std::string& path)
{
    // A separate connection, so the checkpoint works on whatever the adapter left in the log.
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// ------------------------------------------------------------------ the rows

// One row as SQLite holds it (values duplicated, so the bytes are exactly the store's).
struct Row {
    std::vector<sqlite3_value*> values;
    Row() = default;
    Row(Row&& o) noexcept : values(std::move(o.values)) {}
    Row(const Row&) = delete;
    ~Row()
    {
        for (sqlite3_value* v : values)
            sqlite3_value_free(v);
    }
};

struct MailRows {
    std::vector<Row> objects, props, bigvalues, changes;
};

// Both parameters are always bound; for statements with fewer, SQLite rejects the extra bind with
// SQLITE_RANGE, which is ignored. A statement that fails to prepare yields no rows.
std::vector<Row> Query(sqlite3* db, const char* sql, int64_t a = 0, int64_t b = 0)
{
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return out;
    sqlite3_bind_int64(st, 1, a);
    sqlite3_bind_int64(st, 2, b);
    while (sqlite3_step(st) == SQLITE_ROW) {
        Row r;
        for (int c = 0; c < sqlite3_column_count(st); ++c)
            r.values.push_back(sqlite3_value_dup(sqlite3_column_value(st, c)));
        out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
}

// The rows of every mail in the store, in the order they were added, and the schema.
struct StoreRows {
    std::vector<std::string> schema;
    std::vector<MailRows> mails;
    double bytes = 0;  // of the values of all those rows
};

// Reads back, for each mail object, its own object and child objects, their prop and bigvalue
// rows, and the change-log rows naming it, so RawWrite can write exactly these bytes.
StoreRows ReadRows(const std::string& path)
{
    StoreRows out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    {
        sqlite3_stmt* st = nullptr;
        // Tables sort first, so when RawWrite replays the schema, every index or trigger is
        // created after its table.
        sqlite3_prepare_v2(db,
                           "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'"
                           " ORDER BY type = 'table' DESC, rowid",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            out.schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    std::string uid;
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT uid FROM store ORDER BY id LIMIT 1", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW)
            uid.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
    }
    std::vector<std::pair<int64_t, int64_t>> mails;  // id, counter
    {
        sqlite3_stmt* st = nullptr;
        // Mails are objects of kind 2, taken in ascending id order.
        sqlite3_prepare_v2(db, "SELECT id, counter FROM object WHERE kind = 2 ORDER BY id", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            mails.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1));
        sqlite3_finalize(st);
    }
    // The change log's rows by the entry id they name (column 7), read in one pass.
    std::map<std::string, std::vector<Row>> changesOf;
    for (Row& r : Query(db, "SELECT * FROM changelog ORDER BY seq")) {
        const void* p = sqlite3_value_blob(r.values[7]);
        const std::string key(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_value_bytes(r.values[7])));
        changesOf[key].push_back(std::move(r));
    }
    for (const auto& [id, counter] : mails) {
        MailRows m;
        m.objects = Query(db, "SELECT * FROM object WHERE id = ?1 OR parent = ?1 ORDER BY id", id);
        for (const Row& o : m.objects) {
            const int64_t oid = sqlite3_value_int64(o.values[0]);
            for (Row& r : Query(db, "SELECT * FROM prop WHERE object = ?1", oid))
                m.props.push_back(std::move(r));
            // The big values of object `oid` are keyed in a block of 65,536: object 5, for
            // example, owns keys 327,680 to 393,215.
            for (Row& r : Query(db, "SELECT * FROM bigvalue WHERE key BETWEEN ?1 AND ?2", oid * 65536,
                                oid * 65536 + 65535))
                m.bigvalues.push_back(std::move(r));
        }
        // The entry id a change row names is four zero bytes, the store uid, then the mail's
        // counter as four little-endian bytes: counter 0x0102 gives 02 01 00 00.
        std::string entryId(4, '\0');
        entryId += uid;
        for (int i = 0; i < 4; ++i)
            entryId.push_back(static_cast<char>((counter >> (8 * i)) & 0xFF));
        // Taking by move leaves an empty list in the map; a counter that occurs once is never
        // looked up twice.
        m.changes = std::move(changesOf[entryId]);
        for (auto* rows : {&m.objects, &m.props, &m.bigvalues, &m.changes})
            for (const Row& r : *rows)
                for (sqlite3_value* v : r.values)
                    out.bytes += sqlite3_value_bytes(v) + (sqlite3_value_type(v) == SQLITE_INTEGER ? 8 : 0);
        out.mails.push_back(std::move(m));
    }
    sqlite3_close(db);
    return out;
}

// Both figures start at the first add, so `withCheckpoint` is never less than `seconds`.
struct Timing {
    double seconds = 0;            // the adds
    double withCheckpoint = 0;     // the adds and the closing checkpoint
    bool ok = false;
};

// Raw SQLite: the same rows into a fresh database of the same schema, `perCommit`
// mails per transaction, each commit synced when `durable` (what a durable batch end
// does), otherwise the store's usual mode.
Timing RawWrite(const StoreRows& rows, int perCommit, bool durable)
{
    Timing t;
    char tmpl[] = "/tmp/kavro-bench-raw-XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp/kavro-bench-raw";
    const std::string path = dir + "/raw.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // WAL with NORMAL sync and the same autocheckpoint size gives the raw reference the store's
    // usual mode; durable runs raise it to FULL after the schema exists.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=4000;",
                 nullptr, nullptr, nullptr);
    for (const std::string& sql : rows.schema)
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (durable)
        sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    // The store's triggers fire on deletes only; inserts here are plain.
    auto insertFor = [&](const char* table, size_t columns) {
        std::string sql = std::string("INSERT INTO ") + table + " VALUES(";
        for (size_t i = 0; i < columns; ++i)
            sql += i ? ",?" : "?";
        sql += ")";
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
        return st;
    };
    std::map<std::string, sqlite3_stmt*> statements;
    bool ok = true;
    // One prepared insert per table, created on first use with the column count of that first row;
    // every row of a table has the same count.
    auto insert = [&](const char* table, const std::vector<Row>& list) {
        for (const Row& r : list) {
            sqlite3_stmt*& st = statements[table];
            if (!st)
                st = insertFor(table, r.values.size());
            for (size_t c = 0; c < r.values.size(); ++c)
                sqlite3_bind_value(st, static_cast<int>(c + 1), r.values[c]);
            ok = ok && sqlite3_step(st) == SQLITE_DONE;
            sqlite3_reset(st);
        }
    };
    const auto start = Clock::now();
    // perCommit 100 gives 100 transactions of 100 mails each; perCommit 1 gives 10,000
    // transactions. BEGIN IMMEDIATE takes the write lock at the start of each transaction.
    for (size_t i = 0; i < rows.mails.size(); i += static_cast<size_t>(perCommit)) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (size_t k = i; k < rows.mails.size() && k < i + static_cast<size_t>(perCommit); ++k) {
            const MailRows& m = rows.mails[k];
            // Tables are written in the order object, prop, bigvalue, changelog for each mail.
            insert("object", m.objects);
            insert("prop", m.props);
            insert("bigvalue", m.bigvalues);
            insert("changelog", m.changes);
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    t.seconds = Seconds(start);
    for (auto& [name, st] : statements)
        sqlite3_finalize(st);
    // The same closing checkpoint Checkpoint runs on the store, timed into `withCheckpoint`.
    ok = ok && sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr) == SQLITE_OK;
    t.withCheckpoint = Seconds(start);
    sqlite3_close(db);
    t.ok = ok;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return t;
}

void Report(benchmark::State& state, const char* name, const Timing& store, const Timing& raw, double mb,
            bool goals)
{
    // Rates are mails over wall-clock seconds: 10,000 mails in 2.5 s is 4,000 mails/s.
    const double rate = kMails / store.seconds, rawRate = kMails / raw.seconds;
    state.counters["mails_per_s"] = rate;
    state.counters["MB_per_s"] = mb / store.seconds;
    state.counters["raw_mails_per_s"] = rawRate;
    state.counters["mails_per_s_with_checkpoint"] = kMails / store.withCheckpoint;
    state.counters["raw_mails_per_s_with_checkpoint"] = kMails / raw.withCheckpoint;
    std::printf("%s: %.0f mails/s, %.1f MB/s (%.0f mails/s with the closing checkpoint); reference raw SQLite, "
                "same rows and pattern: %.0f mails/s, %.1f MB/s (%.0f with the checkpoint); %.0f %% of raw\n",
                name, rate, mb / store.seconds, kMails / store.withCheckpoint, rawRate, mb / raw.seconds,
                kMails / raw.withCheckpoint, 100 * rate / rawRate);
    if (goals) {
        std::printf("goal: %s >= 3000 mails/s: %.0f mails/s: %s\n", name, rate, rate >= 3000 ? "met" : "MISSED");
        // `rate >= rawRate / 2` is the 50 % goal: 4,000 against a raw 6,000 is 67 % and met,
        // against 9,000 it is 44 % and missed.
        std::printf("goal: %s >= 50 %% of raw SQLite of the same pattern (%.0f mails/s): %.0f %%: %s\n", name,
                    rawRate, 100 * rate / rawRate, rate >= rawRate / 2 ? "met" : "MISSED");
    }
    std::fflush(stdout);
}

// range(0): mails per engine batch; 1 = CommandAdd alone (its own batch only).
void BM_AdapterMail(benchmark::State& state)
{
    // 100 wraps each group of 100 adds in BeginWriteBatch and EndWriteBatch; 1 calls CommandAdd
    // alone with no batch calls.
    const int perBatch = static_cast<int>(state.range(0));
    const Mails& mails = TheMails();
    for (auto _ : state) {
        // Building the device and finding the Inbox are kept out of the benchmark's time; an Inbox
        // id of 0 is treated as failure.
        state.PauseTiming();
        auto device = std::make_unique<Device>();
        const uint64_t inbox = device->ok ? device->adapter->FolderIdOfKind(MAPI_FOLDER_INBOX) : 0;
        if (!inbox) {
            state.SkipWithError("Init failed");
            return;
        }
        state.ResumeTiming();
        Timing store;
        // The rates come from this clock, not from the benchmark's own timer, which here also
        // includes the checkpoint.
        const auto start = Clock::now();
        for (int i = 0; i < kMails; i += perBatch) {
            if (perBatch > 1 && device->adapter->BeginWriteBatch() != MSG_INTERFACE_RET_OK) {
                state.SkipWithError("BeginWriteBatch failed");
                return;
            }
            for (int k = i; k < kMails && k < i + perBatch; ++k) {
                if (!device->Add(mails.mails[static_cast<size_t>(k)], inbox)) {
                    state.SkipWithError("CommandAdd failed");
                    return;
                }
            }
            // Ends each batch, including a short final one; the header describes this commit as
            // durable.
            if (perBatch > 1 && device->adapter->EndWriteBatch(1) != MSG_INTERFACE_RET_OK) {
                state.SkipWithError("EndWriteBatch failed");
                return;
            }
        }
        store.seconds = Seconds(start);
        if (!Checkpoint(device->DbPath())) {
            state.SkipWithError("checkpoint failed");
            return;
        }
        store.withCheckpoint = Seconds(start);
        state.PauseTiming();
        // Reads the rows back before the device is destroyed, since destroying it removes the
        // database file.
        const StoreRows rows = ReadRows(device->DbPath());
        device.reset();
        // The raw reference is only meaningful if every mail was found in the store.
        if (rows.mails.size() != static_cast<size_t>(kMails)) {
            state.SkipWithError("the store does not hold every mail");
            return;
        }
        // Replays the rows with the same grouping; only the batched pattern uses FULL sync for its
        // commits.
        const Timing raw = RawWrite(rows, perBatch, perBatch > 1);
        if (!raw.ok) {
            state.SkipWithError("raw reference failed");
            return;
        }
        Report(state, perBatch > 1 ? "engine batches of 100 mails (durable commits)" : "CommandAdd alone",
               store, raw, mails.bytes / 1e6, perBatch > 1);
        state.counters["store_rows_MB"] = rows.bytes / 1e6;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMails);
}
// Each pattern runs once, on a fresh device, with real time per iteration.
BENCHMARK(BM_AdapterMail)->Arg(100)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
