/*
 * Keeps the server's ids and device state in one SQLite connection guarded by a recursive mutex.
 * Open creates the file and its tables, and Book gives each account a CAccountBook that routes the
 * ISidBook calls back into FolderSid, MessageSid, NewSid and the batch calls here. Ids come from
 * each account's counter in id_alloc through NewSidLocked, and folder and message lookups reuse a
 * stored id or allocate and insert one. BeginBatch holds the mutex and one open transaction until
 * EndBatch, so id calls and SaveDevice made in between join it rather than committing alone.
 * LoadDevice and SaveDevice read and replace one device's rows across the device, mapping,
 * handset_add and suppressed tables.
 */
#include "tools/kavro-server/StateDb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tools/kavro-server/MailStore.h"

namespace kserver {

namespace {

// A prepared statement, finalised on scope exit.
class CStmt {
public:
    // When preparation fails m_stmt stays null: Ok reports it, Step returns SQLITE_ERROR, and
    // finalising a null statement does nothing.
    CStmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~CStmt() { sqlite3_finalize(m_stmt); }
    CStmt(const CStmt&) = delete;
    CStmt& operator=(const CStmt&) = delete;
    bool Ok() const { return m_stmt != nullptr; }
    CStmt& Bind(int i, const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may die before Step; passing
        // the size instead of -1 keeps any embedded NUL.
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    CStmt& Bind(int i, uint64_t v)
    {
        // Values of 2^63 and above are stored as negative integers and come back unchanged through
        // the reverse cast in U64.
        sqlite3_bind_int64(m_stmt, i, static_cast<sqlite3_int64>(v));
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    // Reset and clear after the single step let one prepared statement be reused in a loop, as
    // SaveDevice does; only SQLITE_DONE counts as success, so a statement that yields a row
    // reports false.
    bool Run()
    {
        const int rc = Step();
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        return rc == SQLITE_DONE;
    }
    uint64_t U64(int col) const { return static_cast<uint64_t>(sqlite3_column_int64(m_stmt, col)); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Run on every Open; IF NOT EXISTS lets an existing file keep its data. sqlite3_exec runs all the
// statements in one call.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS id_alloc(account TEXT PRIMARY KEY, next INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folder(account TEXT, dir TEXT, sid INTEGER NOT NULL, PRIMARY KEY(account, dir));"
    "CREATE TABLE IF NOT EXISTS message(account TEXT, folder INTEGER, uniq TEXT, sid INTEGER NOT NULL,"
    " PRIMARY KEY(account, folder, uniq));"
    "CREATE TABLE IF NOT EXISTS device(user TEXT, a INTEGER, has_identity INTEGER, identity INTEGER,"
    " PRIMARY KEY(user, a));"
    "CREATE TABLE IF NOT EXISTS mapping(user TEXT, a INTEGER, sid INTEGER, parent INTEGER, is_folder INTEGER,"
    " hid INTEGER, type INTEGER, confirmed INTEGER, op INTEGER, attempts INTEGER, failed INTEGER,"
    " read_sent INTEGER, PRIMARY KEY(user, a, sid));"
    "CREATE TABLE IF NOT EXISTS handset_add(user TEXT, a INTEGER, h_local INTEGER, h_parent INTEGER,"
    " type INTEGER, sid INTEGER, PRIMARY KEY(user, a, h_local, h_parent, type));"
    "CREATE TABLE IF NOT EXISTS suppressed(user TEXT, a INTEGER, sid INTEGER, PRIMARY KEY(user, a, sid));";

// Binds one account name to the database's calls. The instances live in m_books, so the pointer
// Book returns stays valid while that map does.
class CAccountBook final : public ISidBook {
public:
    CAccountBook(CStateDb& db, std::string account) : m_db(db), m_account(std::move(account)) {}
    uint64_t FolderSid(const std::string& dir) override { return m_db.FolderSid(m_account, dir); }
    uint64_t MessageSid(uint64_t folderSid, const std::string& unique) override
    {
        return m_db.MessageSid(m_account, folderSid, unique);
    }
    uint64_t NewSid() override { return m_db.NewSid(m_account); }
    void BeginBatch() override { m_db.BeginBatch(); }
    void EndBatch() override { m_db.EndBatch(); }

private:
    CStateDb& m_db;
    const std::string m_account;
};

}  // namespace

// Defined here so the header needs nothing of CAccountBook.
struct CStateDb::Books {
    std::map<std::string, std::unique_ptr<CAccountBook>> byAccount;
};

CStateDb::CStateDb() = default;

CStateDb::~CStateDb()
{
    // Every CStmt is scoped to one call, so no prepared statement is left to keep the connection
    // from closing.
    if (m_db)
        sqlite3_close(m_db);
}

std::string CStateDb::Error() const { return m_error; }

// The message from sqlite3_exec is allocated by SQLite and must go back through sqlite3_free; when
// it is null, the connection's last error text is used instead.
bool CStateDb::Exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    m_error = message ? message : sqlite3_errmsg(m_db);
    sqlite3_free(message);
    return false;
}

// The database is opened without SQLITE_OPEN_CREATE, so the file must exist first. The open call's
// mode is reduced by the umask, while fchmod sets exactly 0600, also on a file that already
// existed with wider bits.
bool CStateDb::Open(const std::string& path, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The file is created 0600 before SQLite opens it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path;
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    // sqlite3_open_v2 can return a handle even when it fails, which must still be closed; a null
    // handle means it could not allocate one.
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "no memory");
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    // A lock held by another connection is waited for up to 5000 ms before a statement fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 5000);
    if (!Exec("PRAGMA journal_mode=WAL;") || !Exec("PRAGMA synchronous=FULL;") || !Exec(kSchema)) {
        error = "cannot prepare " + path + ": " + m_error;
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    // Created only on success: Book checks m_db first, so it never reaches a null m_books.
    m_books = std::make_unique<Books>();
    return true;
}

ISidBook* CStateDb::Book(const std::string& account)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db)
        return nullptr;
    // operator[] inserts an empty pointer on first use, which is filled on the next line; later
    // calls for the same account return the same book.
    auto& book = m_books->byAccount[account];
    if (!book)
        book = std::make_unique<CAccountBook>(*this, account);
    return book.get();
}

void CStateDb::BeginBatch()
{
    // The recursive mutex lets the same thread nest batches and make the id calls inside one. Two
    // BeginBatch calls leave m_batch at 2 with one BEGIN, and the second EndBatch commits.
    m_mutex.lock();   // held until EndBatch: the batch is one transaction
    if (m_batch++ == 0)
        Exec("BEGIN IMMEDIATE;");
}

void CStateDb::EndBatch()
{
    // Must be paired with a BeginBatch on the same thread, since it unlocks the mutex that call
    // locked.
    if (--m_batch == 0)
        Exec("COMMIT;");
    m_mutex.unlock();
}

// Caller holds m_mutex. With no row the account starts at kFirstServerId: the first call returns
// it and stores kFirstServerId + 1. Zero means the counter could not be written.
uint64_t CStateDb::NewSidLocked(const std::string& account)
{
    CStmt read(m_db, "SELECT next FROM id_alloc WHERE account = ?1");
    read.Bind(1, account);
    uint64_t next = kFirstServerId;
    if (read.Step() == SQLITE_ROW)
        next = read.U64(0);
    CStmt write(m_db, "INSERT OR REPLACE INTO id_alloc(account, next) VALUES(?1, ?2)");
    if (!write.Bind(1, account).Bind(2, next + 1).Run())
        return 0;
    return next;
}

uint64_t CStateDb::NewSid(const std::string& account)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_db ? NewSidLocked(account) : 0;
}

// A known dir keeps its id. Otherwise an id is taken first and then recorded; if the insert fails,
// that id is already consumed and is not handed out again.
uint64_t CStateDb::FolderSid(const std::string& account, const std::string& dir)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db)
        return 0;
    CStmt read(m_db, "SELECT sid FROM folder WHERE account = ?1 AND dir = ?2");
    read.Bind(1, account).Bind(2, dir);
    if (read.Step() == SQLITE_ROW)
        return read.U64(0);
    const uint64_t sid = NewSidLocked(account);
    CStmt write(m_db, "INSERT INTO folder(account, dir, sid) VALUES(?1, ?2, ?3)");
    return sid != 0 && write.Bind(1, account).Bind(2, dir).Bind(3, sid).Run() ? sid : 0;
}

// Keyed by the folder's id as well, so the same unique name in another folder gets a new id.
uint64_t CStateDb::MessageSid(const std::string& account, uint64_t folderSid, const std::string& unique)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db)
        return 0;
    CStmt read(m_db, "SELECT sid FROM message WHERE account = ?1 AND folder = ?2 AND uniq = ?3");
    read.Bind(1, account).Bind(2, folderSid).Bind(3, unique);
    if (read.Step() == SQLITE_ROW)
        return read.U64(0);
    const uint64_t sid = NewSidLocked(account);
    CStmt write(m_db, "INSERT INTO message(account, folder, uniq, sid) VALUES(?1, ?2, ?3, ?4)");
    return sid != 0 && write.Bind(1, account).Bind(2, folderSid).Bind(3, unique).Bind(4, sid).Run() ? sid : 0;
}

// Nothing is cleared: rows are added to `out` and overwrite entries with the same key. When there
// is no device row it returns false and leaves `out` untouched.
bool CStateDb::LoadDevice(const std::string& user, uint64_t a, DeviceState& out)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db)
        return false;
    CStmt dev(m_db, "SELECT has_identity, identity FROM device WHERE user = ?1 AND a = ?2");
    dev.Bind(1, user).Bind(2, a);
    if (dev.Step() != SQLITE_ROW)
        return false;
    out.hasIdentity = dev.U64(0) != 0;
    out.identity = static_cast<uint32_t>(dev.U64(1));
    CStmt maps(m_db, "SELECT sid, parent, is_folder, hid, type, confirmed, op, attempts, failed, read_sent"
                     " FROM mapping WHERE user = ?1 AND a = ?2");
    maps.Bind(1, user).Bind(2, a);
    while (maps.Step() == SQLITE_ROW) {
        Mapping m;
        m.sid = maps.U64(0);
        m.parent = maps.U64(1);
        m.folder = maps.U64(2) != 0;
        m.hid = maps.U64(3);
        m.type = static_cast<uint32_t>(maps.U64(4));
        m.confirmed = maps.U64(5) != 0;
        // A command that was in flight is sent again on this connection.
        m.op = static_cast<int>(maps.U64(6));
        m.attempts = static_cast<uint32_t>(maps.U64(7));
        m.failed = maps.U64(8) != 0;
        // read_sent is stored through int64, so a negative value such as -1 survives the round
        // trip.
        m.readSent = static_cast<int>(static_cast<int64_t>(maps.U64(9)));
        out.mappings[m.sid] = m;
    }
    CStmt adds(m_db, "SELECT h_local, h_parent, type, sid FROM handset_add WHERE user = ?1 AND a = ?2");
    adds.Bind(1, user).Bind(2, a);
    while (adds.Step() == SQLITE_ROW)
        out.handsetAdds[{adds.U64(0), adds.U64(1), static_cast<uint32_t>(adds.U64(2))}] = adds.U64(3);
    CStmt sup(m_db, "SELECT sid FROM suppressed WHERE user = ?1 AND a = ?2");
    sup.Bind(1, user).Bind(2, a);
    while (sup.Step() == SQLITE_ROW)
        out.suppressed.insert(sup.U64(0));
    return true;
}

// Every row of (user, a) is deleted and written again. Outside a batch it runs in its own
// transaction. Inside one it neither commits nor rolls back, and the batch's EndBatch decides.
bool CStateDb::SaveDevice(const std::string& user, uint64_t a, const DeviceState& state)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db)
        return false;
    if (m_batch == 0 && !Exec("BEGIN IMMEDIATE;"))
        return false;
    bool ok = true;
    {
        CStmt dev(m_db, "INSERT OR REPLACE INTO device(user, a, has_identity, identity) VALUES(?1, ?2, ?3, ?4)");
        ok = dev.Bind(1, user).Bind(2, a).Bind(3, uint64_t{state.hasIdentity}).Bind(4, uint64_t{state.identity}).Run();
        // The table names come from this fixed list and are never taken from input.
        for (const char* table : {"mapping", "handset_add", "suppressed"}) {
            CStmt del(m_db, (std::string("DELETE FROM ") + table + " WHERE user = ?1 AND a = ?2").c_str());
            ok = ok && del.Bind(1, user).Bind(2, a).Run();
        }
        CStmt map(m_db, "INSERT INTO mapping(user, a, sid, parent, is_folder, hid, type, confirmed, op, attempts,"
                        " failed, read_sent) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        // Each insert loop stops at the first failed statement, so `ok` keeps the first failure.
        for (const auto& [sid, m] : state.mappings) {
            if (!ok)
                break;
            ok = map.Bind(1, user)
                     .Bind(2, a)
                     .Bind(3, sid)
                     .Bind(4, m.parent)
                     .Bind(5, uint64_t{m.folder})
                     .Bind(6, m.hid)
                     .Bind(7, uint64_t{m.type})
                     .Bind(8, uint64_t{m.confirmed})
                     .Bind(9, static_cast<uint64_t>(m.op))
                     .Bind(10, uint64_t{m.attempts})
                     .Bind(11, uint64_t{m.failed})
                     .Bind(12, static_cast<uint64_t>(static_cast<int64_t>(m.readSent)))
                     .Run();
        }
        CStmt add(m_db, "INSERT INTO handset_add(user, a, h_local, h_parent, type, sid) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        for (const auto& [key, sid] : state.handsetAdds) {
            if (!ok)
                break;
            ok = add.Bind(1, user)
                     .Bind(2, a)
                     .Bind(3, std::get<0>(key))
                     .Bind(4, std::get<1>(key))
                     .Bind(5, uint64_t{std::get<2>(key)})
                     .Bind(6, sid)
                     .Run();
        }
        CStmt sup(m_db, "INSERT INTO suppressed(user, a, sid) VALUES(?1, ?2, ?3)");
        for (uint64_t sid : state.suppressed) {
            if (!ok)
                break;
            ok = sup.Bind(1, user).Bind(2, a).Bind(3, sid).Run();
        }
    }
    // The text is read before ROLLBACK, so it describes the statement that failed.
    if (!ok)
        m_error = sqlite3_errmsg(m_db);
    if (m_batch == 0)
        ok = Exec(ok ? "COMMIT;" : "ROLLBACK;") && ok;
    return ok;
}

}  // namespace kserver
