// Storage of the contacts/calendar database (see PoomImpl.h for the schema).
#include <cstring>

#include "Platform/DeviceRoot.h"
#include "PoomImpl.h"

namespace plat {
namespace poom {

// Sixteen bytes, including three trailing NULs that the length argument keeps. It tags this
// database's change-log entries and is the source AdviseStore is given.
const std::string kPoomSource("kavro.poom.db\0\0\0", 16);

namespace {

using sql::Stmt;

// poom_prop and poom_exception rows are keyed by sub: sub 0 is the item itself and sub n is its
// n-th exception. poom_named maps a UTF-16 name blob to a unique id and a type.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS poom_item("
    " oid INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL, folder INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS poom_item_kind ON poom_item(kind, oid);"
    "CREATE TABLE IF NOT EXISTS poom_prop("
    " oid INTEGER NOT NULL REFERENCES poom_item(oid) ON DELETE CASCADE,"
    " sub INTEGER NOT NULL, id INTEGER NOT NULL, type INTEGER NOT NULL, value,"
    " PRIMARY KEY(oid, sub, id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS poom_recip("
    " oid INTEGER NOT NULL REFERENCES poom_item(oid) ON DELETE CASCADE,"
    " pos INTEGER NOT NULL, name BLOB NOT NULL, address BLOB NOT NULL,"
    " type INTEGER NOT NULL, status INTEGER NOT NULL, PRIMARY KEY(oid, pos)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS poom_recur("
    " oid INTEGER PRIMARY KEY REFERENCES poom_item(oid) ON DELETE CASCADE,"
    " type INTEGER NOT NULL, interval INTEGER NOT NULL, mask INTEGER NOT NULL,"
    " dom INTEGER NOT NULL, instance INTEGER NOT NULL, moy INTEGER NOT NULL,"
    " pstart REAL NOT NULL, pend REAL NOT NULL, noend INTEGER NOT NULL, occ INTEGER NOT NULL,"
    " stime REAL NOT NULL, etime REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS poom_exception("
    " oid INTEGER NOT NULL REFERENCES poom_item(oid) ON DELETE CASCADE,"
    " sub INTEGER NOT NULL, original REAL NOT NULL, deleted INTEGER NOT NULL,"
    " PRIMARY KEY(oid, sub)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS poom_named("
    " name BLOB PRIMARY KEY, id INTEGER NOT NULL UNIQUE, type INTEGER NOT NULL);";

// Named-property ids start here. NamedIds places the id in the high 16 bits of a CEPROPID.
constexpr DWORD kFirstNamedId = 0x8000;
// Save rejects rowids above this, because OIDs leave as DWORDs.
constexpr int64_t kLastOid = 0xFFFFFFFEll;  // 0xFFFFFFFF is "no object"

// Produces the entry and parent id format that OnNotify decodes; for example, 42 gives bytes 2A 00
// 00 00.
std::string Le32(DWORD v)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

// Values of these types are stored as SQLite integers, FILETIME as its 64-bit count.
bool IsIntegerType(WORD t)
{
    return t == CEVT_I2 || t == CEVT_UI2 || t == CEVT_I4 || t == CEVT_UI4 || t == CEVT_BOOL ||
           t == CEVT_FILETIME;
}

bool IsKnownType(WORD t)
{
    return IsIntegerType(t) || t == CEVT_R8 || t == CEVT_LPWSTR || t == CEVT_BLOB;
}

// Writes one row per property: R8 as a real, integer types as integers, and text or blobs as a
// blob. It returns false at the first failed insert, and Save then returns before committing.
bool WriteProps(sql::SqlDb& db, int64_t oid, int64_t sub, const PropMap& props)
{
    for (const auto& entry : props) {
        const Value& v = entry.second;
        Stmt s(db, "INSERT INTO poom_prop(oid, sub, id, type, value) VALUES(?1,?2,?3,?4,?5)");
        s.Bind(1, oid).Bind(2, sub).Bind(3, entry.first).Bind(4, v.type);
        if (IsIntegerType(v.type))
            s.Bind(5, v.i);
        else if (v.type == CEVT_R8)
            s.BindDouble(5, v.d);
        else
            s.BindBlob(5, v.bytes);
        if (!s.Run())
            return false;
    }
    return true;
}

}  // namespace

// Text is stored as UTF-16 bytes; this reverses Utf16Bytes.
std::u16string TextOf(const Value& v)
{
    return mstore::BytesUtf16(v.bytes);
}

Value TextValue(const std::u16string& s)
{
    Value v;
    v.type = CEVT_LPWSTR;
    v.bytes = mstore::Utf16Bytes(s);
    return v;
}

// The type comes from the property id, not from the CEPROPVAL. Unknown types return false. A null
// lpwstr becomes empty text, and a blob with a nonzero count but a null pointer is refused.
bool ToValue(const CEPROPVAL& pv, Value* v)
{
    v->type = TypeFromPropId(pv.propid);
    switch (v->type) {
    case CEVT_I2:
        v->i = pv.val.iVal;
        return true;
    case CEVT_UI2:
        v->i = pv.val.uiVal;
        return true;
    case CEVT_I4:
        v->i = pv.val.lVal;
        return true;
    case CEVT_UI4:
        v->i = pv.val.ulVal;
        return true;
    case CEVT_BOOL:
        v->i = pv.val.boolVal ? 1 : 0;
        return true;
    case CEVT_FILETIME:
        v->i = static_cast<int64_t>(FileTimeToU64(pv.val.filetime));
        return true;
    case CEVT_R8:
        v->d = pv.val.dblVal;
        return true;
    case CEVT_LPWSTR: {
        std::u16string s;
        for (const WCHAR* p = pv.val.lpwstr; p && *p; ++p)
            s.push_back(*p);
        v->bytes = mstore::Utf16Bytes(s);
        return true;
    }
    case CEVT_BLOB:
        if (pv.val.blob.dwCount && !pv.val.blob.lpb)
            return false;
        v->bytes.assign(reinterpret_cast<const char*>(pv.val.blob.lpb), pv.val.blob.dwCount);
        return true;
    default:
        return false;
    }
}

// Opens the message store file under the device root and creates any missing tables. Each Db gets
// its own session id, which it passes to LogChanges.
std::shared_ptr<Db> Db::Open(HRESULT* hr)
{
    auto store = mstore::StoreDb::Open(DeviceRoot() + "/" + kMessageStoreFileName, hr);
    if (!store)
        return nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(store->mutex);
        if (store->db.Exec(kSchema) != SQLITE_OK) {
            *hr = MAPI_E_DISK_ERROR;
            return nullptr;
        }
    }
    auto db = std::make_shared<Db>();
    db->store = std::move(store);
    db->session = mstore::NewSessionId();
    *hr = S_OK;
    return db;
}

// Returns the highest change-log sequence, or 0 when the log is empty or the query fails.
int64_t Db::LastChange()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    Stmt s(store->db, "SELECT ifnull(max(seq), 0) FROM changelog");
    return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

// Reuses LoadMany so a single read and a walk's batch build ItemData the same way. *item is
// overwritten only when the row exists.
HRESULT Db::Load(DWORD oid, ItemData* item)
{
    // One reader for one item and for a walk's batch, so the two never differ.
    std::map<DWORD, std::shared_ptr<ItemData>> found;
    const HRESULT hr = LoadMany({oid}, &found);
    if (FAILED(hr))
        return hr;
    auto it = found.find(oid);
    if (it == found.end())
        return MAPI_E_NOT_FOUND;
    *item = std::move(*it->second);
    return S_OK;
}

namespace {

// A JSON array of OIDs, bound as the list of an IN (SELECT value FROM json_each(?)).
std::string OidList(const std::vector<DWORD>& oids)
{
    std::string out = "[";
    for (size_t i = 0; i < oids.size(); ++i) {
        if (i)
            out.push_back(',');
        out += std::to_string(oids[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace

// Runs one query per table for the whole batch rather than per item. OIDs without a poom_item row
// are absent from *out. On a step error it returns MAPI_E_DISK_ERROR with *out partly filled.
HRESULT Db::LoadMany(const std::vector<DWORD>& oids, std::map<DWORD, std::shared_ptr<ItemData>>* out)
{
    out->clear();
    if (oids.empty())
        return S_OK;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    sql::SqlDb& db = store->db;
    const std::string list = OidList(oids);
    bool anyAppointment = false;
    {
        Stmt s(db, "SELECT oid, kind FROM poom_item WHERE oid IN (SELECT value FROM json_each(?1))");
        s.BindText(1, list);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            auto item = std::make_shared<ItemData>();
            item->oid = static_cast<DWORD>(s.Int(0));
            item->kind = static_cast<int>(s.Int(1));
            // Decides whether the appointment-only queries below run at all.
            anyAppointment = anyAppointment || item->kind == olAppointmentItem;
            (*out)[item->oid] = std::move(item);
        }
        if (rc != SQLITE_DONE)
            return MAPI_E_DISK_ERROR;
    }
    // Exception properties (sub > 0) wait here until their exception rows are read.
    std::map<DWORD, std::map<int64_t, PropMap>> subProps;
    {
        Stmt s(db, "SELECT oid, sub, id, type, value FROM poom_prop"
                   " WHERE oid IN (SELECT value FROM json_each(?1))");
        s.BindText(1, list);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            auto it = out->find(static_cast<DWORD>(s.Int(0)));
            if (it == out->end())
                continue;
            Value v;
            v.type = static_cast<WORD>(s.Int(3));
            if (IsIntegerType(v.type))
                v.i = s.Int(4);
            else if (v.type == CEVT_R8)
                v.d = s.Double(4);
            else
                v.bytes = s.Blob(4);
            const int64_t sub = s.Int(1);
            const CEPROPID id = static_cast<CEPROPID>(s.Int(2));
            // Sub 0 properties go straight to the item. Exception properties are kept by oid and
            // sub until the exception pass.
            if (sub == 0)
                it->second->props[id] = std::move(v);
            else
                subProps[it->first][sub][id] = std::move(v);
        }
        if (rc != SQLITE_DONE)
            return MAPI_E_DISK_ERROR;
    }
    // Attendees, recurrence and exceptions exist only for appointments.
    if (!anyAppointment)
        return S_OK;
    {
        Stmt s(db, "SELECT oid, name, address, type, status FROM poom_recip"
                   " WHERE oid IN (SELECT value FROM json_each(?1)) ORDER BY oid, pos");
        s.BindText(1, list);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            auto it = out->find(static_cast<DWORD>(s.Int(0)));
            // Rows for items that are not appointments are skipped. ORDER BY pos keeps attendees
            // in the order Save wrote them.
            if (it == out->end() || it->second->kind != olAppointmentItem)
                continue;
            auto r = std::make_shared<RecipData>();
            r->name = mstore::BytesUtf16(s.Blob(1));
            r->address = mstore::BytesUtf16(s.Blob(2));
            r->type = static_cast<LONG>(s.Int(3));
            r->status = static_cast<LONG>(s.Int(4));
            it->second->recips.push_back(std::move(r));
        }
        if (rc != SQLITE_DONE)
            return MAPI_E_DISK_ERROR;
    }
    {
        Stmt s(db, "SELECT oid, type, interval, mask, dom, instance, moy, pstart, pend, noend, occ,"
                   " stime, etime FROM poom_recur WHERE oid IN (SELECT value FROM json_each(?1))");
        s.BindText(1, list);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            auto it = out->find(static_cast<DWORD>(s.Int(0)));
            if (it == out->end() || it->second->kind != olAppointmentItem)
                continue;
            auto p = std::make_shared<RecurData>();
            p->type = static_cast<LONG>(s.Int(1));
            p->interval = static_cast<LONG>(s.Int(2));
            p->mask = static_cast<LONG>(s.Int(3));
            p->dom = static_cast<LONG>(s.Int(4));
            p->instance = static_cast<LONG>(s.Int(5));
            p->moy = static_cast<LONG>(s.Int(6));
            p->pstart = s.Double(7);
            p->pend = s.Double(8);
            p->noEnd = s.Int(9) != 0;
            p->occ = static_cast<LONG>(s.Int(10));
            p->stime = s.Double(11);
            p->etime = s.Double(12);
            it->second->pattern = std::move(p);
            // Records that a pattern row exists in the store for this item.
            it->second->savedRecurring = true;
        }
        if (rc != SQLITE_DONE)
            return MAPI_E_DISK_ERROR;
    }
    {
        Stmt s(db, "SELECT oid, sub, original, deleted FROM poom_exception"
                   " WHERE oid IN (SELECT value FROM json_each(?1)) ORDER BY oid, sub");
        s.BindText(1, list);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            auto it = out->find(static_cast<DWORD>(s.Int(0)));
            if (it == out->end() || it->second->kind != olAppointmentItem)
                continue;
            ExcData e;
            e.original = s.Double(2);
            e.deleted = s.Int(3) != 0;
            // operator[] yields an empty PropMap for an exception with no properties. ORDER BY sub
            // puts the exception with sub i+1 at position i, matching Save.
            e.props = subProps[it->first][s.Int(1)];
            it->second->exceptions.push_back(std::move(e));
        }
        if (rc != SQLITE_DONE)
            return MAPI_E_DISK_ERROR;
    }
    return S_OK;
}

// Writes a whole item in one transaction. An unsaved item (oid 0) gets a new poom_item row; an
// existing item has its property, attendee, recurrence and exception rows deleted and rewritten.
// Every failure returns before Commit.
HRESULT Db::Save(ItemData* item)
{
    if (item->deleted)
        return MAPI_E_OBJECT_DELETED;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    sql::SqlDb& db = store->db;
    sql::Txn txn(db);
    if (!txn.Ok())
        return MAPI_E_DISK_ERROR;
    int64_t oid = item->oid;
    mstore::Change change;
    change.source = kPoomSource;
    change.objType = static_cast<ULONG>(item->kind);
    if (oid == 0) {
        Stmt s(db, "INSERT INTO poom_item(kind, folder) VALUES(?1, ?2)");
        s.Bind(1, item->kind).Bind(2, FolderOfKind(item->kind));
        if (!s.Run())
            return MAPI_E_DISK_ERROR;
        oid = db.LastInsertId();
        // A rowid outside 1 to 0xFFFFFFFE cannot be handed out as a DWORD OID.
        if (oid < 1 || oid > kLastOid)
            return MAPI_E_DISK_ERROR;  // the 32-bit ids are used up
        change.event = fnevObjectCreated;
    } else {
        Stmt s(db, "SELECT 1 FROM poom_item WHERE oid = ?1");
        s.Bind(1, oid);
        if (s.Step() != SQLITE_ROW)
            return MAPI_E_OBJECT_DELETED;  // deleted by someone else meanwhile
        change.event = fnevObjectModified;
        for (const char* del : {"DELETE FROM poom_prop WHERE oid = ?1",
                                "DELETE FROM poom_recip WHERE oid = ?1",
                                "DELETE FROM poom_recur WHERE oid = ?1",
                                "DELETE FROM poom_exception WHERE oid = ?1"}) {
            Stmt d(db, del);
            d.Bind(1, oid);
            if (!d.Run())
                return MAPI_E_DISK_ERROR;
        }
    }
    if (!WriteProps(db, oid, 0, item->props))
        return MAPI_E_DISK_ERROR;
    for (size_t i = 0; i < item->recips.size(); ++i) {
        const RecipData& r = *item->recips[i];
        Stmt s(db, "INSERT INTO poom_recip(oid, pos, name, address, type, status)"
                   " VALUES(?1,?2,?3,?4,?5,?6)");
        s.Bind(1, oid).Bind(2, static_cast<int64_t>(i));
        s.BindBlob(3, mstore::Utf16Bytes(r.name)).BindBlob(4, mstore::Utf16Bytes(r.address));
        s.Bind(5, r.type).Bind(6, r.status);
        if (!s.Run())
            return MAPI_E_DISK_ERROR;
    }
    // Exceptions are written only under a pattern. Without one they are left out of the store and,
    // after the commit, cleared from the item.
    if (item->pattern) {
        const RecurData& p = *item->pattern;
        Stmt s(db, "INSERT INTO poom_recur(oid, type, interval, mask, dom, instance, moy, pstart,"
                   " pend, noend, occ, stime, etime) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
        s.Bind(1, oid).Bind(2, p.type).Bind(3, p.interval).Bind(4, p.mask).Bind(5, p.dom);
        s.Bind(6, p.instance).Bind(7, p.moy).BindDouble(8, p.pstart).BindDouble(9, p.pend);
        s.Bind(10, p.noEnd ? 1 : 0).Bind(11, p.occ).BindDouble(12, p.stime).BindDouble(13, p.etime);
        if (!s.Run())
            return MAPI_E_DISK_ERROR;
        for (size_t i = 0; i < item->exceptions.size(); ++i) {
            const ExcData& e = item->exceptions[i];
            // Subs start at 1 because sub 0 holds the item's own properties.
            const int64_t sub = static_cast<int64_t>(i) + 1;
            Stmt x(db, "INSERT INTO poom_exception(oid, sub, original, deleted) VALUES(?1,?2,?3,?4)");
            x.Bind(1, oid).Bind(2, sub).BindDouble(3, e.original).Bind(4, e.deleted ? 1 : 0);
            if (!x.Run() || !WriteProps(db, oid, sub, e.props))
                return MAPI_E_DISK_ERROR;
        }
    }
    change.entryId = Le32(static_cast<DWORD>(oid));
    change.parentId = Le32(static_cast<DWORD>(FolderOfKind(item->kind)));
    // The change is logged before the commit, so a failed log write leaves the save uncommitted.
    if (!store->LogChanges({change}, session) || !txn.Commit())
        return MAPI_E_DISK_ERROR;
    // The item's fields change only after the commit succeeds.
    item->oid = static_cast<DWORD>(oid);
    item->savedRecurring = item->pattern != nullptr;
    if (!item->pattern)
        item->exceptions.clear();
    return S_OK;
}

// Only the poom_item row is deleted here.
HRESULT Db::Delete(ItemData* item)
{
    if (item->deleted || item->oid == 0)
        return MAPI_E_OBJECT_DELETED;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    sql::SqlDb& db = store->db;
    sql::Txn txn(db);
    if (!txn.Ok())
        return MAPI_E_DISK_ERROR;
    Stmt d(db, "DELETE FROM poom_item WHERE oid = ?1");
    d.Bind(1, item->oid);
    if (!d.Run())
        return MAPI_E_DISK_ERROR;
    // No row was removed, meaning the item was already gone.
    if (db.Changes() == 0)
        return MAPI_E_OBJECT_DELETED;
    mstore::Change change;
    change.source = kPoomSource;
    change.event = fnevObjectDeleted;
    change.objType = static_cast<ULONG>(item->kind);
    change.entryId = Le32(item->oid);
    change.parentId = Le32(static_cast<DWORD>(FolderOfKind(item->kind)));
    if (!store->LogChanges({change}, session) || !txn.Commit())
        return MAPI_E_DISK_ERROR;
    // Later Save or Delete calls on this item then return MAPI_E_OBJECT_DELETED.
    item->deleted = true;
    return S_OK;
}

HRESULT Db::Count(int kind, INT* count)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    Stmt s(store->db, "SELECT count(*) FROM poom_item WHERE kind = ?1");
    s.Bind(1, kind);
    if (s.Step() != SQLITE_ROW)
        return MAPI_E_DISK_ERROR;
    *count = static_cast<INT>(s.Int(0));
    return S_OK;
}

// Appends without clearing; ItemsImpl clears the vector first. Ascending order keeps the Item
// indexes stable for one snapshot.
HRESULT Db::Oids(int kind, std::vector<DWORD>* oids)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    Stmt s(store->db, "SELECT oid FROM poom_item WHERE kind = ?1 ORDER BY oid");
    s.Bind(1, kind);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW)
        oids->push_back(static_cast<DWORD>(s.Int(0)));
    return rc == SQLITE_DONE ? S_OK : MAPI_E_DISK_ERROR;
}

// Packs each result as (id << 16) | type. For existing names the type is the stored one; for new
// names it comes from the low 16 bits of flags. An empty or unknown name leaves ids[i] at 0 and
// makes the result E_FAIL while the other names still resolve.
HRESULT Db::NamedIds(ULONG count, const LPCWSTR* names, ULONG flags, CEPROPID* ids)
{
    if (!ids || (count && !names))
        return E_INVALIDARG;
    const WORD type = static_cast<WORD>(flags & 0xFFFF);
    const bool create = (flags & PIM_CREATE) != 0;
    if (create && !IsKnownType(type))
        return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    sql::SqlDb& db = store->db;
    sql::Txn txn(db);
    if (!txn.Ok())
        return MAPI_E_DISK_ERROR;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < count; ++i) {
        ids[i] = 0;
        std::u16string name;
        for (LPCWSTR p = names[i]; p && *p; ++p)
            name.push_back(*p);
        if (name.empty()) {
            hr = E_FAIL;
            continue;
        }
        const std::string key = mstore::Utf16Bytes(name);
        Stmt s(db, "SELECT id, type FROM poom_named WHERE name = ?1");
        s.BindBlob(1, key);
        if (s.Step() == SQLITE_ROW) {
            ids[i] = (static_cast<DWORD>(s.Int(0)) << 16) | static_cast<DWORD>(s.Int(1));
            continue;
        }
        if (!create) {
            hr = E_FAIL;
            continue;
        }
        Stmt n(db, "SELECT ifnull(max(id) + 1, ?1) FROM poom_named");
        n.Bind(1, kFirstNamedId);
        // The next id is max + 1, or 0x8000 when the table is empty. Past 0xFFFF the whole call
        // fails.
        if (n.Step() != SQLITE_ROW || n.Int(0) > 0xFFFF)
            return MAPI_E_DISK_ERROR;  // no id left
        const int64_t id = n.Int(0);
        Stmt ins(db, "INSERT INTO poom_named(name, id, type) VALUES(?1, ?2, ?3)");
        ins.BindBlob(1, key).Bind(2, id).Bind(3, type);
        if (!ins.Run())
            return MAPI_E_DISK_ERROR;
        ids[i] = (static_cast<DWORD>(id) << 16) | type;
    }
    if (!txn.Commit())
        return MAPI_E_DISK_ERROR;
    return hr;
}

}  // namespace poom
}  // namespace plat
