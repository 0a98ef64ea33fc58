// The registry on SQLite (see Platform/Registry.h).
//
// Schema: key(id, parent, name, fold) where fold is the name upper-cased per code
// unit and (parent, fold) is unique; value(key, name, fold, type, data). Names are
// stored as UTF-16LE blobs so that every code unit survives unchanged. Deleting a
// key cascades through foreign keys to its sub-keys and values.
#include "Platform/Registry.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "MessageStoreSql.h"
#include "Platform/DeviceRoot.h"
#include "Platform/WideChar.h"

namespace plat {

// The object behind each non-root handle. RegOpenKeyEx and RegCreateKeyEx allocate one holding the
// row id of the key, and RegCloseKey deletes it. The four root handles are not RegKey objects:
// RootName recognises them by value, so no code dereferences them.
struct RegKey {
    int64_t id;
};

namespace {

using sql::SqlDb;
using sql::Stmt;
using sql::Txn;

// Run on every open; IF NOT EXISTS lets it run again on an existing file. The unique index goes
// through ifnull(parent, 0) because SQLite treats NULLs as distinct in a unique index, and without
// it the INSERT OR IGNORE of the root rows would add a fresh copy of each root on every open. The
// value table's primary key (key, fold) is the conflict target of the upsert in RegSetValueEx.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS key("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER REFERENCES key(id) ON DELETE CASCADE,"
    " name BLOB NOT NULL, fold BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS key_fold ON key(ifnull(parent, 0), fold);"
    "CREATE TABLE IF NOT EXISTS value("
    " key INTEGER NOT NULL REFERENCES key(id) ON DELETE CASCADE,"
    " name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;";

// Process-wide connection. A forked child abandons its parent's state (the mutex may
// have been held by another thread at fork time) and starts afresh.
struct State {
    // Serialises every registry call: EnsureOpen, each statement and each transaction run while it
    // is held.
    std::mutex mutex;
    SqlDb db;
    // Path of the open database, left empty until an open fully succeeds, so that EnsureOpen
    // retries after a failure.
    std::string path;
};

// Created by InitState on first use and replaced in a forked child; it is never freed.
State* g_state = nullptr;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Installed as the child handler of pthread_atfork, so it runs in the child alone. The inherited
// connection gets Abandon rather than Close, and the child never locks the old mutex, which may
// have been held by a thread that does not exist in the child.
void AbandonInChild()
{
    if (g_state)
        g_state->db.Abandon();
    g_state = new State;  // the old one is leaked on purpose
}

// Runs once per process through g_once, so the fork handler is registered only once and only after
// the registry is first used.
void InitState()
{
    g_state = new State;
    pthread_atfork(nullptr, nullptr, AbandonInChild);
}

State& TheState()
{
    // pthread_once makes concurrent first calls create a single State.
    pthread_once(&g_once, InitState);
    return *g_state;
}

// Writes each code unit low byte first, so u"Ab" becomes the four bytes 41 00 62 00; unpaired
// surrogates and any other unit are kept unchanged.
std::string Utf16Blob(const std::u16string& s)
{
    std::string out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Upper-cases each code unit on its own through ToUpper, with no pairing of surrogates. "Software"
// and "SOFTWARE" give the same blob, so both find the same key or value row.
std::string FoldBlob(const std::u16string& s)
{
    std::u16string up(s);
    for (auto& c : up)
        c = ToUpper(c);
    return Utf16Blob(up);
}

// A null name becomes the empty string, so a null value name and u"" address the same value row.
std::u16string FromPtr(LPCWSTR s)
{
    return s ? std::u16string(s, WideLength(s)) : std::u16string();
}

// Splits on backslashes and drops empty segments: "\\A\\\\B\\" gives {"A", "B"}. A null or empty
// subKey gives no parts, which makes OpenOrCreate return the handle's own key.
std::vector<std::u16string> SplitPath(LPCWSTR subKey)
{
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (const WCHAR* p = subKey; p && *p; ++p) {
        if (*p == u'\\') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// Any other handle gives null, which is how callers tell a RegKey pointer from a root.
const char16_t* RootName(HKEY h)
{
    if (h == HKEY_CLASSES_ROOT)
        return u"HKEY_CLASSES_ROOT";
    if (h == HKEY_CURRENT_USER)
        return u"HKEY_CURRENT_USER";
    if (h == HKEY_LOCAL_MACHINE)
        return u"HKEY_LOCAL_MACHINE";
    if (h == HKEY_USERS)
        return u"HKEY_USERS";
    return nullptr;
}

// Opens the database of the current device root when it is not open yet. Caller
// holds the state mutex.
bool EnsureOpen(State& st)
{
    // Computed on every call, so a change of DeviceRoot closes the old database and opens the one
    // under the new root.
    std::string path = DeviceRoot() + "/" + kRegistryFileName;
    if (st.db.IsOpen() && st.path == path)
        return true;
    st.db.Close();
    // Cleared before the open, so any failure below leaves the path empty and the next call tries
    // again.
    st.path.clear();
    if (st.db.Open(path) != SQLITE_OK)
        return false;
    if (st.db.Exec(kSchema) != SQLITE_OK) {
        st.db.Close();
        return false;
    }
    // The roots exist from the start, so that every handle resolves to a row.
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
        // INSERT OR IGNORE depends on the unique index on (ifnull(parent, 0), fold) to skip roots
        // made by an earlier open.
        const std::u16string name = RootName(root);
        Stmt s(st.db, "INSERT OR IGNORE INTO key(parent, name, fold) VALUES(NULL, ?1, ?2)");
        s.BindBlob(1, Utf16Blob(name)).BindBlob(2, FoldBlob(name));
        if (!s.Run()) {
            st.db.Close();
            return false;
        }
    }
    // Set only after the schema and every root row succeeded.
    st.path = path;
    return true;
}

// Finds the child named `name` of `parent` (0: the table of roots); 0 when missing,
// -1 on a database error.
int64_t FindChild(SqlDb& db, int64_t parent, const std::u16string& name)
{
    // With parent 0, ifnull matches the root rows, whose parent is NULL. Comparing fold makes the
    // lookup ignore case.
    Stmt s(db, "SELECT id FROM key WHERE ifnull(parent, 0) = ?1 AND fold = ?2");
    s.Bind(1, parent).BindBlob(2, FoldBlob(name));
    int rc = s.Step();
    if (rc == SQLITE_ROW)
        return s.Int(0);
    // A rowid that SQLite assigns to an INTEGER PRIMARY KEY starts at 1, so 0 can mean "missing".
    return rc == SQLITE_DONE ? 0 : -1;
}

// Parent 0 is stored as NULL, making a root row. The original name is kept for display and the
// fold for lookup. A unique-index conflict or any other failure gives -1.
int64_t InsertChild(SqlDb& db, int64_t parent, const std::u16string& name)
{
    Stmt s(db, "INSERT INTO key(parent, name, fold) VALUES(?1, ?2, ?3)");
    if (parent)
        s.Bind(1, parent);
    else
        s.BindNull(1);
    s.BindBlob(2, Utf16Blob(name)).BindBlob(3, FoldBlob(name));
    return s.Run() ? db.LastInsertId() : -1;
}

bool KeyExists(SqlDb& db, int64_t id)
{
    Stmt s(db, "SELECT 1 FROM key WHERE id = ?1");
    s.Bind(1, id);
    return s.Step() == SQLITE_ROW;
}

// The database id of a handle (roots are rows made when the database is opened).
LONG ResolveHandle(SqlDb& db, HKEY h, int64_t* id)
{
    // Checked before RootName, so a null handle is never dereferenced.
    if (!h)
        return static_cast<LONG>(ERROR_INVALID_HANDLE_CODE);
    if (const char16_t* root = RootName(h)) {
        // Roots are looked up by name on each call. 0 or -1 means the root rows are absent or the
        // query failed, and both report a bad database.
        int64_t found = FindChild(db, 0, root);
        if (found <= 0)
            return static_cast<LONG>(ERROR_BADDB_CODE);
        *id = found;
        return static_cast<LONG>(ERROR_SUCCESS_CODE);
    }
    // A key deleted after the handle was opened, directly or by cascade from an ancestor, leaves
    // its handle stale.
    if (!KeyExists(db, h->id))
        return static_cast<LONG>(ERROR_KEY_DELETED_CODE);
    *id = h->id;
    return static_cast<LONG>(ERROR_SUCCESS_CODE);
}

// Shared by RegOpenKeyEx (create false) and RegCreateKeyEx (create true). Resolving the handle and
// every lookup and insert along the path happen inside one transaction, which is committed only
// after the whole path has resolved.
LONG OpenOrCreate(HKEY hKey, LPCWSTR subKey, bool create, PHKEY result, DWORD* disposition)
{
    if (!result)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE);
    *result = nullptr;
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!EnsureOpen(st))
        return static_cast<LONG>(ERROR_BADDB_CODE);
    Txn txn(st.db);
    if (!txn.Ok())
        return static_cast<LONG>(ERROR_BUSY_CODE);
    int64_t cur = 0;
    LONG rc = ResolveHandle(st.db, hKey, &cur);
    if (rc != 0)
        return rc;
    // Set when any segment is inserted. With "A\\B", where A exists and B does not, the
    // disposition is REG_CREATED_NEW_KEY.
    bool created = false;
    for (const auto& part : SplitPath(subKey)) {
        int64_t next = FindChild(st.db, cur, part);
        if (next < 0)
            return static_cast<LONG>(ERROR_BADDB_CODE);
        if (next == 0) {
            if (!create)
                return static_cast<LONG>(ERROR_FILE_NOT_FOUND_CODE);
            next = InsertChild(st.db, cur, part);
            if (next < 0)
                return static_cast<LONG>(ERROR_BADDB_CODE);
            created = true;
        }
        cur = next;
    }
    if (!txn.Commit())
        return static_cast<LONG>(ERROR_BADDB_CODE);
    *result = new (std::nothrow) RegKey{cur};
    if (!*result)
        return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY_CODE);
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return static_cast<LONG>(ERROR_SUCCESS_CODE);
}

}  // namespace

LONG RegOpenKeyEx(HKEY hKey, LPCWSTR subKey, DWORD, REGSAM, PHKEY result)
{
    // The options and access mask are ignored; opening never creates a key.
    return OpenOrCreate(hKey, subKey, false, result, nullptr);
}

LONG RegCreateKeyEx(HKEY hKey, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, void*,
                    PHKEY result, DWORD* lpdwDisposition)
{
    // The class, options, access mask and security arguments are ignored.
    return OpenOrCreate(hKey, subKey, true, result, lpdwDisposition);
}

LONG RegQueryValueEx(HKEY hKey, LPCWSTR valueName, DWORD*, DWORD* lpType, BYTE* lpData,
                     DWORD* lpcbData)
{
    // A buffer without a size cannot be bounds-checked, so the call is refused. lpData null with
    // lpcbData set is a size query.
    if (lpData && !lpcbData)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE);
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!EnsureOpen(st))
        return static_cast<LONG>(ERROR_BADDB_CODE);
    int64_t key = 0;
    LONG rc = ResolveHandle(st.db, hKey, &key);
    if (rc != 0)
        return rc;
    // A single SELECT needs no transaction.
    Stmt s(st.db, "SELECT type, data FROM value WHERE key = ?1 AND fold = ?2");
    s.Bind(1, key).BindBlob(2, FoldBlob(FromPtr(valueName)));
    int step = s.Step();
    if (step == SQLITE_DONE)
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND_CODE);
    if (step != SQLITE_ROW)
        return static_cast<LONG>(ERROR_BADDB_CODE);
    const DWORD type = static_cast<DWORD>(s.Int(0));
    const std::string data = s.Blob(1);
    // The stored size must fit the DWORD that the caller receives.
    if (data.size() > 0xFFFFFFFFu)
        return static_cast<LONG>(ERROR_BADDB_CODE);
    const DWORD size = static_cast<DWORD>(data.size());
    if (lpType)
        *lpType = type;
    if (lpData) {
        // For a stored value of 10 bytes and *lpcbData of 4, this sets *lpcbData to 10, returns
        // ERROR_MORE_DATA and copies nothing.
        if (*lpcbData < size) {
            *lpcbData = size;
            return static_cast<LONG>(ERROR_MORE_DATA_CODE);
        }
        if (size)
            std::memcpy(lpData, data.data(), size);
    }
    if (lpcbData)
        *lpcbData = size;
    return static_cast<LONG>(ERROR_SUCCESS_CODE);
}

LONG RegSetValueEx(HKEY hKey, LPCWSTR valueName, DWORD, DWORD type, const BYTE* lpData,
                   DWORD cbData)
{
    // Only these three types can be stored; any other type is refused before the database is
    // touched.
    if (type != REG_SZ && type != REG_BINARY && type != REG_DWORD)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE);
    // A REG_DWORD must be exactly 4 bytes, and null data is allowed only with a length of 0.
    if ((type == REG_DWORD && cbData != 4) || (cbData && !lpData))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE);
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!EnsureOpen(st))
        return static_cast<LONG>(ERROR_BADDB_CODE);
    Txn txn(st.db);
    if (!txn.Ok())
        return static_cast<LONG>(ERROR_BUSY_CODE);
    int64_t key = 0;
    LONG rc = ResolveHandle(st.db, hKey, &key);
    if (rc != 0)
        return rc;
    const std::u16string name = FromPtr(valueName);
    // The upsert matches case-insensitively through fold but updates only type and data. After
    // "Color" and then "COLOR" are written, the row keeps the name "Color" with the newer data.
    Stmt s(st.db,
           "INSERT INTO value(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
           " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.Bind(1, key).BindBlob(2, Utf16Blob(name)).BindBlob(3, FoldBlob(name)).Bind(4, type);
    s.BindBlob(5, lpData, cbData);
    if (!s.Run() || !txn.Commit())
        return static_cast<LONG>(ERROR_BADDB_CODE);
    return static_cast<LONG>(ERROR_SUCCESS_CODE);
}

LONG RegDeleteValue(HKEY hKey, LPCWSTR valueName)
{
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!EnsureOpen(st))
        return static_cast<LONG>(ERROR_BADDB_CODE);
    int64_t key = 0;
    LONG rc = ResolveHandle(st.db, hKey, &key);
    if (rc != 0)
        return rc;
    Stmt s(st.db, "DELETE FROM value WHERE key = ?1 AND fold = ?2");
    s.Bind(1, key).BindBlob(2, FoldBlob(FromPtr(valueName)));
    if (!s.Run())
        return static_cast<LONG>(ERROR_BADDB_CODE);
    // Changes() counts the rows removed by this DELETE, so 0 means no value of that name existed.
    return st.db.Changes() ? static_cast<LONG>(ERROR_SUCCESS_CODE)
                           : static_cast<LONG>(ERROR_FILE_NOT_FOUND_CODE);
}

LONG RegDeleteKey(HKEY hKey, LPCWSTR subKey)
{
    const auto parts = SplitPath(subKey);
    // An empty path is refused, so this call can never delete the handle's own key or a root.
    if (parts.empty())
        return static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE);
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!EnsureOpen(st))
        return static_cast<LONG>(ERROR_BADDB_CODE);
    Txn txn(st.db);
    if (!txn.Ok())
        return static_cast<LONG>(ERROR_BUSY_CODE);
    int64_t cur = 0;
    LONG rc = ResolveHandle(st.db, hKey, &cur);
    if (rc != 0)
        return rc;
    for (const auto& part : parts) {
        int64_t next = FindChild(st.db, cur, part);
        if (next < 0)
            return static_cast<LONG>(ERROR_BADDB_CODE);
        if (next == 0)
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND_CODE);
        cur = next;
    }
    // Only the last segment is deleted: "A\\B" removes B together with its sub-keys and values and
    // leaves A in place.
    Stmt s(st.db, "DELETE FROM key WHERE id = ?1");  // sub-keys and values cascade
    s.Bind(1, cur);
    if (!s.Run() || !txn.Commit())
        return static_cast<LONG>(ERROR_BADDB_CODE);
    return static_cast<LONG>(ERROR_SUCCESS_CODE);
}

LONG RegCloseKey(HKEY hKey)
{
    if (!hKey)
        return static_cast<LONG>(ERROR_INVALID_HANDLE_CODE);
    // The roots were never allocated, so closing one succeeds without a delete.
    if (RootName(hKey))
        return static_cast<LONG>(ERROR_SUCCESS_CODE);
    delete hKey;
    return static_cast<LONG>(ERROR_SUCCESS_CODE);
}

}  // namespace plat
