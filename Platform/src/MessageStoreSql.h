// Thin RAII layer over SQLite shared by the registry and the message store.
//
// Every statement is a literal prepared once per connection and run with bound
// parameters only: no SQL text is ever built from names or values.
//
// A SqlDb is used by one thread at a time (its owner serialises calls with its own
// mutex). Connections are never carried across fork(): a child abandons the
// parent's connection (closing it could checkpoint or unlink the parent's WAL) and
// opens its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {
namespace sql {

class Stmt;

class SqlDb {
public:
    SqlDb() = default;
    ~SqlDb();
    SqlDb(const SqlDb&) = delete;
    SqlDb& operator=(const SqlDb&) = delete;

    // Opens (creating when missing) the database at a native path in WAL mode with a
    // busy time-out and foreign keys on. Returns an SQLite result code.
    int Open(const std::string& path, int busyTimeoutMs = 10000);
    void Close();
    // Leaves the connection unclosed: used by a forked child for its parent's handle.
    void Abandon() { m_db = nullptr; m_cache.clear(); m_depth = 0; }
    bool IsOpen() const { return m_db != nullptr; }
    sqlite3* Handle() const { return m_db; }

    // Runs a fixed script (schema, pragmas). Returns an SQLite result code.
    int Exec(const char* sql);
    // The prepared statement for a literal (cached per connection), reset and with
    // its bindings cleared; nullptr when it cannot be prepared.
    sqlite3_stmt* Prepare(const char* literal);

    // Transactions nest: the outermost Begin is BEGIN IMMEDIATE, an inner one a
    // savepoint, so that an inner Rollback undoes only what followed its Begin and an
    // inner Commit keeps it for the outermost COMMIT to decide.
    int Begin();
    int Commit();
    void Rollback();
    int Depth() const { return m_depth; }
    // Syncs the write-ahead log to stable storage (the last commit is then durable
    // whatever PRAGMA synchronous says).
    int SyncLog();

    int64_t LastInsertId() const { return sqlite3_last_insert_rowid(m_db); }
    int Changes() const { return sqlite3_changes(m_db); }

private:
    int Step(const char* literal);  // a statement without rows: SQLITE_OK when done

    sqlite3* m_db = nullptr;
    int m_depth = 0;  // open transaction levels
    std::unordered_map<const char*, sqlite3_stmt*> m_cache;
};

// One use of a cached statement; resets it when it goes out of scope.
class Stmt {
public:
    Stmt(SqlDb& db, const char* literal) : m_st(db.Prepare(literal)) {}
    ~Stmt()
    {
        if (m_st) {
            sqlite3_reset(m_st);
            sqlite3_clear_bindings(m_st);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool Ok() const { return m_st != nullptr; }
    Stmt& Bind(int i, int64_t v) { sqlite3_bind_int64(m_st, i, v); return *this; }
    Stmt& BindDouble(int i, double v) { sqlite3_bind_double(m_st, i, v); return *this; }
    Stmt& BindNull(int i) { sqlite3_bind_null(m_st, i); return *this; }
    Stmt& BindBlob(int i, const void* p, size_t n)
    {
        // A zero-length blob stays a blob (never NULL), so "empty" and "absent" differ.
        static const char kEmpty = 0;
        sqlite3_bind_blob64(m_st, i, n ? p : &kEmpty, n, SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBlob(int i, const std::string& s) { return BindBlob(i, s.data(), s.size()); }
    Stmt& BindText(int i, const std::string& s)
    {
        sqlite3_bind_text64(m_st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code (a missing statement gives SQLITE_ERROR).
    int Step() { return m_st ? sqlite3_step(m_st) : SQLITE_ERROR; }
    // Runs to completion; true when it ended in SQLITE_DONE.
    bool Run()
    {
        int rc;
        while ((rc = Step()) == SQLITE_ROW) {
        }
        return rc == SQLITE_DONE;
    }

    int64_t Int(int c) const { return sqlite3_column_int64(m_st, c); }
    double Double(int c) const { return sqlite3_column_double(m_st, c); }
    int Type(int c) const { return sqlite3_column_type(m_st, c); }
    std::string Blob(int c) const
    {
        const void* p = sqlite3_column_blob(m_st, c);
        int n = sqlite3_column_bytes(m_st, c);
        return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                          : std::string();
    }

private:
    sqlite3_stmt* m_st;
};

// Commits on Commit(); rolls back when it goes out of scope uncommitted. Inside an
// open transaction (a write batch) it is a savepoint of it.
class Txn {
public:
    explicit Txn(SqlDb& db) : m_db(db), m_open(db.Begin() == SQLITE_OK) {}
    ~Txn()
    {
        if (m_open)
            m_db.Rollback();
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;
    bool Ok() const { return m_open; }
    bool Commit()
    {
        if (!m_open)
            return false;
        m_open = false;
        if (m_db.Commit() == SQLITE_OK)
            return true;
        m_db.Rollback();
        return false;
    }

private:
    SqlDb& m_db;
    bool m_open;
};

}  // namespace sql
}  // namespace plat
