// The message store's database: schema, entry ids, property rows and values.
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "MessageStoreImpl.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"

namespace plat {
namespace mstore {

namespace {

using sql::Stmt;

// The change log's seq is its rowid without AUTOINCREMENT: pruning never removes the
// newest entry, so max(seq) + 1 never hands out a number a reader has seen, and the
// sqlite_sequence page is not rewritten by every logged change.
#define CHANGELOG_COLUMNS                                                                       \
    " seq INTEGER PRIMARY KEY, at INTEGER NOT NULL, pid INTEGER NOT NULL,"                      \
    " session INTEGER NOT NULL, source BLOB NOT NULL, event INTEGER NOT NULL,"                  \
    " objtype INTEGER NOT NULL, entryid BLOB NOT NULL, parent BLOB NOT NULL,"                   \
    " oldid BLOB NOT NULL, oldparent BLOB NOT NULL, tags BLOB NOT NULL"

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS store("
    " id INTEGER PRIMARY KEY, uid BLOB NOT NULL UNIQUE,"
    " next_counter INTEGER NOT NULL, next_named INTEGER NOT NULL, next_pos INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS object("
    " id INTEGER PRIMARY KEY,"
    " store INTEGER NOT NULL REFERENCES store(id) ON DELETE CASCADE,"
    " kind INTEGER NOT NULL,"
    " parent INTEGER REFERENCES object(id) ON DELETE CASCADE,"
    " counter INTEGER, num INTEGER NOT NULL DEFAULT 0, pos INTEGER NOT NULL DEFAULT 0,"
    " next_child INTEGER NOT NULL DEFAULT 0, submitted INTEGER NOT NULL DEFAULT 0,"
    " next_row INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS object_counter ON object(store, counter)"
    " WHERE counter IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS object_parent ON object(parent, kind, pos);"
    "CREATE TABLE IF NOT EXISTS prop("
    " object INTEGER NOT NULL REFERENCES object(id) ON DELETE CASCADE,"
    " id INTEGER NOT NULL, type INTEGER NOT NULL, value,"
    " PRIMARY KEY(object, id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bigvalue(key INTEGER PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS object_bigvalue AFTER DELETE ON object BEGIN"
    " DELETE FROM bigvalue WHERE key BETWEEN old.id * 65536 AND old.id * 65536 + 65535; END;"
    "CREATE TABLE IF NOT EXISTS named("
    " store INTEGER NOT NULL REFERENCES store(id) ON DELETE CASCADE,"
    " guid BLOB NOT NULL, kind INTEGER NOT NULL, lid INTEGER NOT NULL, name BLOB NOT NULL,"
    " propid INTEGER NOT NULL,"
    " PRIMARY KEY(store, guid, kind, lid, name)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS changelog(" CHANGELOG_COLUMNS ");"
    "CREATE TABLE IF NOT EXISTS abentry("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, name BLOB NOT NULL, addrtype BLOB NOT NULL,"
    " address BLOB NOT NULL, proxies BLOB NOT NULL);";

// A change log made with AUTOINCREMENT is copied, seq kept, into one without (see
// CHANGELOG_COLUMNS). Another process opening the same database at once finds the
// work done inside its own write transaction.
bool RebuildAutoincrementChangeLog(sql::SqlDb& db)
{
    const char* const kOld = "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'changelog'"
                             " AND sql LIKE '%AUTOINCREMENT%'";
    {
        Stmt s(db, kOld);
        if (s.Step() != SQLITE_ROW)
            return true;
    }
    sql::Txn txn(db);
    if (!txn.Ok())
        return false;
    {
        Stmt s(db, kOld);
        if (s.Step() != SQLITE_ROW)
            return true;
    }
    return db.Exec("CREATE TABLE changelog_rebuilt(" CHANGELOG_COLUMNS ");"
                   "INSERT INTO changelog_rebuilt SELECT * FROM changelog ORDER BY seq;"
                   "DROP TABLE changelog;"
                   "ALTER TABLE changelog_rebuilt RENAME TO changelog;") == SQLITE_OK &&
           txn.Commit();
}

// Columns added after the first release, for databases created before them, and
// indexes dropped since: object(store) cost a page write per created object and served
// only the cascade of a deleted store, which may scan.
bool AddMissingColumns(sql::SqlDb& db)
{
    if (db.Exec("DROP INDEX IF EXISTS object_store;") != SQLITE_OK)
        return false;
    bool hasNextRow = false;
    {
        Stmt s(db, "SELECT 1 FROM pragma_table_info('object') WHERE name = 'next_row'");
        hasNextRow = s.Step() == SQLITE_ROW;
    }
    if (!hasNextRow &&
        db.Exec("ALTER TABLE object ADD COLUMN next_row INTEGER NOT NULL DEFAULT 0;") != SQLITE_OK)
        return false;
    return RebuildAutoincrementChangeLog(db);
}

std::mutex g_openMutex;
std::map<std::string, std::weak_ptr<StoreDb>>* g_open = nullptr;
pid_t g_openPid = 0;

void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const std::string& in, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

bool IsIntegerType(ULONG t)
{
    return t == PT_I2 || t == PT_LONG || t == PT_BOOLEAN || t == PT_ERROR || t == PT_I8 ||
           t == PT_SYSTIME;
}

// Decodes a multi-valued blob; false when a length runs past the bytes there.
bool SplitMulti(const std::string& blob, std::vector<std::string>* parts)
{
    parts->clear();
    if (blob.size() < 4)
        return false;
    uint32_t count = GetU32(blob, 0);
    size_t at = 4;
    // Each value needs at least its 4-byte length: bound the count before reserving.
    if (count > (blob.size() - 4) / 4)
        return false;
    parts->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (blob.size() - at < 4)
            return false;
        uint32_t len = GetU32(blob, at);
        at += 4;
        if (len > blob.size() - at)
            return false;
        parts->push_back(blob.substr(at, len));
        at += len;
    }
    return at == blob.size();
}

}  // namespace

std::string Utf16Bytes(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::u16string BytesUtf16(const std::string& b)
{
    std::u16string out;
    out.reserve(b.size() / 2);
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(b[i]) |
                                            (static_cast<unsigned char>(b[i + 1]) << 8)));
    return out;
}

std::shared_ptr<StoreDb> StoreDb::Open(const std::string& path, HRESULT* hr)
{
    std::lock_guard<std::mutex> lock(g_openMutex);
    // A forked child must not share its parent's connections.
    if (!g_open || g_openPid != getpid()) {
        g_open = new std::map<std::string, std::weak_ptr<StoreDb>>;  // parent's map abandoned
        g_openPid = getpid();
    }
    auto it = g_open->find(path);
    if (it != g_open->end()) {
        if (auto existing = it->second.lock()) {
            *hr = S_OK;
            return existing;
        }
    }
    auto db = std::make_shared<StoreDb>();
    // Every call of the messaging API is its own small transaction, so the log grows by
    // many frames per message; a checkpoint (and its fsyncs) every 4000 pages rather
    // than SQLite's 1000 keeps that cost down. What a commit guarantees is unchanged.
    // A write batch holds a savepoint per call and per added message: their journals
    // stay in memory (temp_store) instead of spilling to a temporary file past 64 KiB,
    // and 8 MiB of page cache keep a batch of a hundred mails from spilling dirty
    // pages into the log before its commit.
    if (db->db.Open(path) != SQLITE_OK || db->db.Exec(kSchema) != SQLITE_OK ||
        !AddMissingColumns(db->db) ||
        db->db.Exec("PRAGMA wal_autocheckpoint=4000; PRAGMA temp_store=MEMORY;"
                    " PRAGMA cache_size=-8192;") != SQLITE_OK) {
        *hr = MAPI_E_DISK_ERROR;
        return nullptr;
    }
    db->path = path;
    (*g_open)[path] = db;
    *hr = S_OK;
    return db;
}

std::string StoreDb::MakeEntryId(const std::string& uid, uint32_t counter)
{
    std::string id(4, '\0');
    id += uid;
    PutU32(id, counter);
    return id;
}

bool StoreDb::ParseEntryId(ULONG cb, const void* id, std::string* uid, uint32_t* counter)
{
    if (!id || cb != kEntryIdSize)
        return false;
    std::string bytes(static_cast<const char*>(id), cb);
    if (bytes.compare(0, 4, std::string(4, '\0')) != 0)
        return false;
    *uid = bytes.substr(4, kUidSize);
    *counter = GetU32(bytes, 4 + kUidSize);
    return true;
}

namespace {

// The first counter from `next` on whose entry id has a CRC other than 0 and
// 0xFFFFFFFF (values the system reserves); the CRC over a fixed prefix is a bijection
// of the counter, so every other counter gives a distinct CRC. False when the store
// has used up its ids.
bool UsableCounter(const std::string& uid, int64_t next, int64_t* counter)
{
    for (;; ++next) {
        if (next > 0xFFFFFFFFll)
            return false;
        const std::string id = StoreDb::MakeEntryId(uid, static_cast<uint32_t>(next));
        DWORD crc = EntryIdCrc(id.data(), static_cast<ULONG>(id.size()));
        if (crc != 0 && crc != 0xFFFFFFFFu)
            break;
    }
    *counter = next;
    return true;
}

}  // namespace

bool StoreDb::NextCounter(int64_t store, uint32_t* counter)
{
    Stmt s(db, "SELECT uid, next_counter FROM store WHERE id = ?1");
    s.Bind(1, store);
    if (s.Step() != SQLITE_ROW)
        return false;
    int64_t next = 0;
    if (!UsableCounter(s.Blob(0), s.Int(1), &next))
        return false;
    Stmt u(db, "UPDATE store SET next_counter = ?1 WHERE id = ?2");
    u.Bind(1, next + 1).Bind(2, store);
    if (!u.Run())
        return false;
    *counter = static_cast<uint32_t>(next);
    return true;
}

bool StoreDb::NextCounterAndPos(int64_t store, uint32_t* counter, int64_t* pos)
{
    // One read and one write of the store row for both (see NextPos).
    Stmt s(db, "SELECT uid, next_counter, next_pos FROM store WHERE id = ?1");
    s.Bind(1, store);
    if (s.Step() != SQLITE_ROW)
        return false;
    int64_t next = 0;
    if (!UsableCounter(s.Blob(0), s.Int(1), &next))
        return false;
    const int64_t nextPos = s.Int(2) + 1;
    Stmt u(db, "UPDATE store SET next_counter = ?1, next_pos = ?2 WHERE id = ?3");
    u.Bind(1, next + 1).Bind(2, nextPos).Bind(3, store);
    if (!u.Run())
        return false;
    *counter = static_cast<uint32_t>(next);
    *pos = nextPos;
    return true;
}

bool StoreDb::NextPos(int64_t store, int64_t* pos)
{
    // A read and a plain update rather than UPDATE .. RETURNING: RETURNING runs as a
    // trigger, which makes SQLite keep a statement journal (and allocate and free its
    // 64 KiB buffer) for every object created.
    int64_t next = 0;
    {
        Stmt s(db, "SELECT next_pos FROM store WHERE id = ?1");
        s.Bind(1, store);
        if (s.Step() != SQLITE_ROW)
            return false;
        next = s.Int(0) + 1;
    }
    Stmt u(db, "UPDATE store SET next_pos = ?1 WHERE id = ?2");
    u.Bind(1, next).Bind(2, store);
    if (!u.Run())
        return false;
    *pos = next;
    return true;
}

bool StoreDb::LoadObj(int64_t id, Obj* o)
{
    Stmt s(db, "SELECT store, kind, ifnull(parent, 0), counter, num FROM object WHERE id = ?1");
    s.Bind(1, id);
    if (s.Step() != SQLITE_ROW)
        return false;
    o->id = id;
    o->store = s.Int(0);
    o->kind = static_cast<int>(s.Int(1));
    o->parent = s.Int(2);
    o->hasCounter = s.Type(3) != SQLITE_NULL;
    o->counter = static_cast<uint32_t>(s.Int(3));
    o->num = s.Int(4);
    return true;
}

bool StoreDb::FindByEntryId(ULONG cb, const void* id, Obj* o)
{
    std::string uid;
    uint32_t counter = 0;
    if (!ParseEntryId(cb, id, &uid, &counter))
        return false;
    Stmt s(db,
           "SELECT o.id FROM store s JOIN object o ON o.store = s.id"
           " WHERE s.uid = ?1 AND o.counter = ?2");
    s.BindBlob(1, uid).Bind(2, counter);
    if (s.Step() != SQLITE_ROW)
        return false;
    return LoadObj(s.Int(0), o);
}

std::string StoreDb::StoreUid(int64_t store)
{
    Stmt s(db, "SELECT uid FROM store WHERE id = ?1");
    s.Bind(1, store);
    return s.Step() == SQLITE_ROW ? s.Blob(0) : std::string();
}

std::string StoreDb::EntryIdOf(const Obj& o)
{
    if (!o.hasCounter)
        return std::string();
    const std::string uid = StoreUid(o.store);
    return uid.size() == kUidSize ? MakeEntryId(uid, o.counter) : std::string();
}

int64_t StoreDb::InsertObject(int64_t store, int kind, int64_t parent, bool counter, int64_t num)
{
    uint32_t c = 0;
    // Only folder contents are ordered by pos; recipients and attachments go by num
    // and keep pos 0, which spares the store row a write per recipient and attachment.
    int64_t pos = 0;
    const bool ordered = kind == kFolder || kind == kMessage;
    if (counter && ordered) {
        if (!NextCounterAndPos(store, &c, &pos))
            return 0;
    } else if ((counter && !NextCounter(store, &c)) || (ordered && !NextPos(store, &pos))) {
        return 0;
    }
    Stmt s(db, "INSERT INTO object(store, kind, parent, counter, num, pos) VALUES(?1,?2,?3,?4,?5,?6)");
    s.Bind(1, store).Bind(2, kind);
    if (parent)
        s.Bind(3, parent);
    else
        s.BindNull(3);
    if (counter)
        s.Bind(4, c);
    else
        s.BindNull(4);
    s.Bind(5, num).Bind(6, pos);
    return s.Run() ? db.LastInsertId() : 0;
}

bool StoreDb::ReadProp(int64_t obj, ULONG propId, Value* v)
{
    Stmt s(db, "SELECT p.type, coalesce(p.value, (SELECT b.value FROM bigvalue b WHERE b.key = ?3))"
               " FROM prop p WHERE p.object = ?1 AND p.id = ?2");
    s.Bind(3, BigKey(obj, propId));
    s.Bind(1, obj).Bind(2, propId);
    if (s.Step() != SQLITE_ROW)
        return false;
    v->type = static_cast<ULONG>(s.Int(0));
    if (IsIntegerType(v->type))
        v->i = s.Int(1);
    else if (v->type == PT_DOUBLE)
        v->d = s.Double(1);
    else
        v->bytes = s.Blob(1);
    v->length = v->bytes.size();
    return true;
}

bool StoreDb::WriteProp(int64_t obj, ULONG propId, const Value& v)
{
    const bool big = !IsIntegerType(v.type) && v.type != PT_DOUBLE && v.bytes.size() > kBigValueBytes;
    {
        Stmt s(db, "INSERT OR REPLACE INTO prop(object, id, type, value) VALUES(?1, ?2, ?3, ?4)");
        s.Bind(1, obj).Bind(2, propId).Bind(3, v.type);
        if (IsIntegerType(v.type))
            s.Bind(4, v.i);
        else if (v.type == PT_DOUBLE)
            s.BindDouble(4, v.d);
        else if (big)
            s.BindNull(4);
        else
            s.BindBlob(4, v.bytes);
        if (!s.Run())
            return false;
    }
    if (big) {
        Stmt b(db, "INSERT OR REPLACE INTO bigvalue(key, value) VALUES(?1, ?2)");
        b.Bind(1, BigKey(obj, propId)).BindBlob(2, v.bytes);
        return b.Run();
    }
    // A blob that was large before would leave its row behind (never read: a value
    // in prop wins; removed with its object). Numbers skip the look: only a blob
    // property changes between the two forms in practice.
    if (IsIntegerType(v.type) || v.type == PT_DOUBLE)
        return true;
    Stmt d(db, "DELETE FROM bigvalue WHERE key = ?1");
    d.Bind(1, BigKey(obj, propId));
    return d.Run();
}

bool StoreDb::DeleteProp(int64_t obj, ULONG propId)
{
    Stmt s(db, "DELETE FROM prop WHERE object = ?1 AND id = ?2");
    s.Bind(1, obj).Bind(2, propId);
    if (!s.Run())
        return false;
    Stmt d(db, "DELETE FROM bigvalue WHERE key = ?1");
    d.Bind(1, BigKey(obj, propId));
    return d.Run();
}

std::vector<std::pair<ULONG, Value>> StoreDb::AllProps(int64_t obj)
{
    std::vector<std::pair<ULONG, Value>> out;
    Stmt s(db, "SELECT p.id, p.type, coalesce(p.value, (SELECT b.value FROM bigvalue b"
               " WHERE b.key = p.object * 65536 + p.id)) FROM prop p WHERE p.object = ?1 ORDER BY p.id");
    s.Bind(1, obj);
    while (s.Step() == SQLITE_ROW) {
        Value v;
        v.type = static_cast<ULONG>(s.Int(1));
        if (IsIntegerType(v.type))
            v.i = s.Int(2);
        else if (v.type == PT_DOUBLE)
            v.d = s.Double(2);
        else
            v.bytes = s.Blob(2);
        v.length = v.bytes.size();
        out.emplace_back(static_cast<ULONG>(s.Int(0)), std::move(v));
    }
    return out;
}

namespace {

// A JSON array of integers, bound as the list of an IN (SELECT value FROM json_each(?)).
template <class T>
std::string JsonList(const std::vector<T>& v)
{
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            out.push_back(',');
        out += std::to_string(v[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace

bool StoreDb::ReadProps(const std::vector<int64_t>& objs, const std::vector<ULONG>& ids,
                        size_t limit, ULONG lengthOnly, PropsByObject* out)
{
    if (objs.empty() || ids.empty())
        return true;
    // length() of a blob is taken from the record header: a long value that is not
    // returned is never read from its overflow pages.
    Stmt s(db, "SELECT object, id, type,"
               " CASE WHEN id = ?4 OR (?3 > 0 AND len > ?3) THEN NULL"
               " ELSE coalesce(value, (SELECT b.value FROM bigvalue b WHERE b.key = big)) END,"
               " len FROM (SELECT p.object, p.id, p.type, p.value, p.object * 65536 + p.id AS big,"
               " ifnull(length(p.value), (SELECT length(b.value) FROM bigvalue b"
               " WHERE b.key = p.object * 65536 + p.id)) AS len"
               " FROM prop p WHERE p.object IN (SELECT value FROM json_each(?1))"
               " AND p.id IN (SELECT value FROM json_each(?2)))");
    if (!s.Ok())
        return false;
    s.BindText(1, JsonList(objs)).BindText(2, JsonList(ids));
    s.Bind(3, static_cast<int64_t>(limit)).Bind(4, lengthOnly);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
        Value v;
        v.type = static_cast<ULONG>(s.Int(2));
        if (IsIntegerType(v.type)) {
            v.i = s.Int(3);
        } else if (v.type == PT_DOUBLE) {
            v.d = s.Double(3);
        } else {
            v.length = static_cast<size_t>(s.Int(4));
            if (s.Type(3) == SQLITE_NULL && v.length > 0)
                v.unread = true;
            else
                v.bytes = s.Blob(3);
        }
        (*out)[s.Int(0)][static_cast<ULONG>(s.Int(1))] = std::move(v);
    }
    return rc == SQLITE_DONE;
}

bool StoreDb::LoadObjs(const std::vector<int64_t>& ids, std::map<int64_t, Obj>* out)
{
    if (ids.empty())
        return true;
    Stmt s(db, "SELECT id, store, kind, ifnull(parent, 0), counter, num FROM object"
               " WHERE id IN (SELECT value FROM json_each(?1))");
    if (!s.Ok())
        return false;
    s.BindText(1, JsonList(ids));
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
        Obj o;
        o.id = s.Int(0);
        o.store = s.Int(1);
        o.kind = static_cast<int>(s.Int(2));
        o.parent = s.Int(3);
        o.hasCounter = s.Type(4) != SQLITE_NULL;
        o.counter = static_cast<uint32_t>(s.Int(4));
        o.num = s.Int(5);
        (*out)[o.id] = o;
    }
    return rc == SQLITE_DONE;
}

bool StoreDb::Stamp(int64_t obj)
{
    const ULONGLONG now = WallFileTime();
    Value old;
    ULONGLONG stamp = now;
    if (ReadProp(obj, PROP_ID(PR_LAST_MODIFICATION_TIME), &old) && old.type == PT_SYSTIME) {
        const ULONGLONG stored = static_cast<ULONGLONG>(old.i);
        // Compared in whole seconds, as the system does: a change in the same (or an
        // earlier) second moves the time exactly one second on.
        if (now / kFileTimeTicksPerSecond <= stored / kFileTimeTicksPerSecond)
            stamp = stored + kFileTimeTicksPerSecond;
    }
    Value v;
    v.type = PT_SYSTIME;
    v.i = static_cast<int64_t>(stamp);
    return WriteProp(obj, PROP_ID(PR_LAST_MODIFICATION_TIME), v);
}

bool StoreDb::CopyObjectTree(int64_t src, int64_t dstStore, int64_t dstParent, int64_t* newId)
{
    Obj o;
    if (!LoadObj(src, &o))
        return false;
    int64_t id = InsertObject(dstStore, o.kind, dstParent, o.hasCounter, o.num);
    if (!id)
        return false;
    {
        Stmt s(db, "INSERT INTO prop(object, id, type, value) SELECT ?1, id, type, value FROM prop"
                   " WHERE object = ?2");
        s.Bind(1, id).Bind(2, src);
        if (!s.Run())
            return false;
    }
    {
        Stmt s(db, "INSERT INTO bigvalue(key, value) SELECT ?1 + (key - ?2), value FROM bigvalue"
                   " WHERE key BETWEEN ?2 AND ?2 + 65535");
        s.Bind(1, BigKey(id, 0)).Bind(2, BigKey(src, 0));
        if (!s.Run())
            return false;
    }
    {
        Stmt s(db, "UPDATE object SET next_child = (SELECT next_child FROM object WHERE id = ?2)"
                   " WHERE id = ?1");
        s.Bind(1, id).Bind(2, src);
        if (!s.Run())
            return false;
    }
    std::vector<int64_t> children;
    {
        Stmt s(db, "SELECT id FROM object WHERE parent = ?1 ORDER BY pos");
        s.Bind(1, src);
        while (s.Step() == SQLITE_ROW)
            children.push_back(s.Int(0));
    }
    for (int64_t child : children) {
        int64_t copied = 0;
        if (!CopyObjectTree(child, dstStore, id, &copied))
            return false;
    }
    *newId = id;
    return true;
}

bool StoreDb::LogChanges(const std::vector<Change>& changes, uint64_t session)
{
    const int64_t at = static_cast<int64_t>(WallFileTime() / kFileTimeTicksPerSecond);
    const int64_t pid = ProcessId();
    for (const auto& c : changes) {
        std::string tags;
        for (ULONG t : c.tags)
            PutU32(tags, t);
        Stmt s(db,
               "INSERT INTO changelog(at, pid, session, source, event, objtype, entryid, parent,"
               " oldid, oldparent, tags) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        s.Bind(1, at).Bind(2, pid).Bind(3, static_cast<int64_t>(session));
        s.BindBlob(4, c.source).Bind(5, c.event).Bind(6, c.objType);
        s.BindBlob(7, c.entryId).BindBlob(8, c.parentId).BindBlob(9, c.oldId);
        s.BindBlob(10, c.oldParentId).BindBlob(11, tags);
        if (!s.Run())
            return false;
    }
    // Old entries are only of use to a reader that has been asleep for an hour. Only
    // the oldest entries are looked at (never a scan of the whole log): up to 1024 of
    // them every 256 entries written, so the log cannot outgrow its pruning.
    if (!changes.empty() && (db.LastInsertId() & 0xFF) == 0) {
        Stmt p(db, "DELETE FROM changelog WHERE seq IN (SELECT seq FROM"
                   " (SELECT seq, at FROM changelog ORDER BY seq LIMIT 1024) WHERE at < ?1)");
        p.Bind(1, at - 3600);
        p.Run();
    }
    return true;
}

bool ToValue(const SPropValue& pv, Value* v)
{
    const ULONG t = PROP_TYPE(pv.ulPropTag);
    v->type = t;
    switch (t) {
    case PT_I2:
        v->i = pv.Value.i;
        return true;
    case PT_LONG:
        v->i = static_cast<int64_t>(pv.Value.ul);
        return true;
    case PT_BOOLEAN:
        v->i = pv.Value.b ? 1 : 0;
        return true;
    case PT_I8:
        v->i = pv.Value.li.QuadPart;
        return true;
    case PT_SYSTIME:
        v->i = static_cast<int64_t>(FileTimeToU64(pv.Value.ft));
        return true;
    case PT_DOUBLE:
        v->d = pv.Value.dbl;
        return true;
    case PT_UNICODE:
        if (!pv.Value.lpszW)
            return false;
        v->bytes = Utf16Bytes(std::u16string_view(pv.Value.lpszW));
        return true;
    case PT_STRING8:
        if (!pv.Value.lpszA)
            return false;
        v->bytes = pv.Value.lpszA;
        return true;
    case PT_BINARY:
        if (pv.Value.bin.cb && !pv.Value.bin.lpb)
            return false;
        v->bytes.assign(reinterpret_cast<const char*>(pv.Value.bin.lpb), pv.Value.bin.cb);
        return true;
    case PT_CLSID:
        if (!pv.Value.lpguid)
            return false;
        v->bytes.assign(reinterpret_cast<const char*>(pv.Value.lpguid), sizeof(GUID));
        return true;
    case PT_MV_UNICODE: {
        if (pv.Value.MVszW.cValues && !pv.Value.MVszW.lppszW)
            return false;
        v->bytes.clear();
        PutU32(v->bytes, pv.Value.MVszW.cValues);
        for (ULONG i = 0; i < pv.Value.MVszW.cValues; ++i) {
            if (!pv.Value.MVszW.lppszW[i])
                return false;
            const std::string b = Utf16Bytes(std::u16string_view(pv.Value.MVszW.lppszW[i]));
            PutU32(v->bytes, static_cast<uint32_t>(b.size()));
            v->bytes += b;
        }
        return true;
    }
    case PT_MV_BINARY: {
        if (pv.Value.MVbin.cValues && !pv.Value.MVbin.lpbin)
            return false;
        v->bytes.clear();
        PutU32(v->bytes, pv.Value.MVbin.cValues);
        for (ULONG i = 0; i < pv.Value.MVbin.cValues; ++i) {
            const SBinary& b = pv.Value.MVbin.lpbin[i];
            if (b.cb && !b.lpb)
                return false;
            PutU32(v->bytes, b.cb);
            v->bytes.append(reinterpret_cast<const char*>(b.lpb), b.cb);
        }
        return true;
    }
    default:
        return false;  // PT_ERROR, PT_NULL, PT_OBJECT and unknown types are not kept
    }
}

void SetError(ULONG tag, SCODE err, SPropValue* pv)
{
    pv->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
    pv->dwAlignPad = 0;
    std::memset(&pv->Value, 0, sizeof(pv->Value));
    pv->Value.err = err;
}

namespace {

HRESULT CopyBytes(const std::string& b, void* block, size_t extraZeros, void** out)
{
    if (b.size() + extraZeros > 0xFFFFFFF0u)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(b.size() + extraZeros), block, out);
    if (FAILED(hr))
        return hr;
    if (!b.empty())
        std::memcpy(*out, b.data(), b.size());
    return S_OK;  // the rest is zero (calloc)
}

}  // namespace

HRESULT FromValue(const Value& v, ULONG tag, void* block, SPropValue* pv)
{
    ULONG want = PROP_TYPE(tag);
    if (want == PT_UNSPECIFIED)
        want = v.type;
    pv->ulPropTag = CHANGE_PROP_TYPE(tag, want);
    pv->dwAlignPad = 0;
    std::memset(&pv->Value, 0, sizeof(pv->Value));
    // Strings convert between the two widths; every other type must match.
    Value conv;
    const Value* src = &v;
    if (want != v.type) {
        if (want == PT_UNICODE && v.type == PT_STRING8) {
            conv.type = PT_UNICODE;
            conv.bytes = Utf16Bytes(AnsiToWide(v.bytes));
        } else if (want == PT_STRING8 && v.type == PT_UNICODE) {
            conv.type = PT_STRING8;
            conv.bytes = WideToAnsi(BytesUtf16(v.bytes));
        } else {
            SetError(tag, MAPI_E_NOT_FOUND, pv);
            return S_OK;
        }
        src = &conv;
    }
    void* p = nullptr;
    HRESULT hr = S_OK;
    switch (want) {
    case PT_I2:
        pv->Value.i = static_cast<short>(src->i);
        break;
    case PT_LONG:
        pv->Value.ul = static_cast<ULONG>(src->i);
        break;
    case PT_BOOLEAN:
        pv->Value.b = src->i ? 1 : 0;
        break;
    case PT_ERROR:
        pv->Value.err = static_cast<SCODE>(src->i);
        break;
    case PT_I8:
        pv->Value.li.QuadPart = src->i;
        break;
    case PT_SYSTIME:
        pv->Value.ft = U64ToFileTime(static_cast<ULONGLONG>(src->i));
        break;
    case PT_DOUBLE:
        pv->Value.dbl = src->d;
        break;
    case PT_UNICODE:
        if (FAILED(hr = CopyBytes(src->bytes, block, 2, &p)))
            return hr;
        pv->Value.lpszW = static_cast<LPWSTR>(p);
        break;
    case PT_STRING8:
        if (FAILED(hr = CopyBytes(src->bytes, block, 1, &p)))
            return hr;
        pv->Value.lpszA = static_cast<LPSTR>(p);
        break;
    case PT_BINARY:
        if (FAILED(hr = CopyBytes(src->bytes, block, 0, &p)))
            return hr;
        pv->Value.bin.cb = static_cast<ULONG>(src->bytes.size());
        pv->Value.bin.lpb = static_cast<LPBYTE>(p);
        break;
    case PT_CLSID:
        if (src->bytes.size() != sizeof(GUID)) {
            SetError(tag, MAPI_E_NOT_FOUND, pv);
            return S_OK;
        }
        if (FAILED(hr = CopyBytes(src->bytes, block, 0, &p)))
            return hr;
        pv->Value.lpguid = static_cast<LPGUID>(p);
        break;
    case PT_MV_UNICODE:
    case PT_MV_BINARY: {
        std::vector<std::string> parts;
        if (!SplitMulti(src->bytes, &parts)) {
            SetError(tag, MAPI_E_NOT_FOUND, pv);  // a damaged value is not handed out
            return S_OK;
        }
        const ULONG n = static_cast<ULONG>(parts.size());
        if (want == PT_MV_UNICODE) {
            if (FAILED(hr = MAPIAllocateMore(sizeof(LPWSTR) * (n ? n : 1), block, &p)))
                return hr;
            auto arr = static_cast<LPWSTR*>(p);
            for (ULONG i = 0; i < n; ++i) {
                void* s = nullptr;
                if (FAILED(hr = CopyBytes(parts[i], block, 2, &s)))
                    return hr;
                arr[i] = static_cast<LPWSTR>(s);
            }
            pv->Value.MVszW.cValues = n;
            pv->Value.MVszW.lppszW = arr;
        } else {
            if (FAILED(hr = MAPIAllocateMore(sizeof(SBinary) * (n ? n : 1), block, &p)))
                return hr;
            auto arr = static_cast<SBinary*>(p);
            for (ULONG i = 0; i < n; ++i) {
                void* b = nullptr;
                if (FAILED(hr = CopyBytes(parts[i], block, 0, &b)))
                    return hr;
                arr[i].cb = static_cast<ULONG>(parts[i].size());
                arr[i].lpb = static_cast<LPBYTE>(b);
            }
            pv->Value.MVbin.cValues = n;
            pv->Value.MVbin.lpbin = arr;
        }
        break;
    }
    default:
        SetError(tag, MAPI_E_NOT_FOUND, pv);
        break;
    }
    return S_OK;
}

}  // namespace mstore
}  // namespace plat
