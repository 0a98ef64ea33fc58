// RAII layer over SQLite (see MessageStoreSql.h).
#include "MessageStoreSql.h"

namespace plat {
namespace sql {

SqlDb::~SqlDb()
{
    Close();
}

int SqlDb::Open(const std::string& path, int busyTimeoutMs)
{
    Close();
    // SQLite opens its files with O_CLOEXEC on Linux, so no descriptor of the store
    // leaks into a child process (a leaked one would keep POSIX locks reachable).
    int rc = sqlite3_open_v2(path.c_str(), &m_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        Close();
        return rc;
    }
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 0);
    rc = Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    if (rc != SQLITE_OK)
        Close();
    return rc;
}

void SqlDb::Close()
{
    m_depth = 0;
    for (auto& entry : m_cache)
        sqlite3_finalize(entry.second);
    m_cache.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

int SqlDb::Exec(const char* sqlText)
{
    if (!m_db)
        return SQLITE_MISUSE;
    return sqlite3_exec(m_db, sqlText, nullptr, nullptr, nullptr);
}

sqlite3_stmt* SqlDb::Prepare(const char* literal)
{
    if (!m_db)
        return nullptr;
    auto it = m_cache.find(literal);
    if (it != m_cache.end())
        return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(m_db, literal, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        return nullptr;
    m_cache.emplace(literal, st);
    return st;
}

int SqlDb::Step(const char* literal)
{
    sqlite3_stmt* st = Prepare(literal);
    if (!st)
        return SQLITE_ERROR;
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SqlDb::Begin()
{
    if (!m_db)
        return SQLITE_MISUSE;
    if (m_depth > 0) {
        // The enclosing transaction ended under us (SQLite rolls back by itself on some
        // errors): a savepoint now would start a transaction of its own, which the
        // caller would commit alone.
        if (sqlite3_get_autocommit(m_db))
            return SQLITE_ERROR;
        int rc = Step("SAVEPOINT nest");
        if (rc == SQLITE_OK)
            ++m_depth;
        return rc;
    }
    int rc = Step("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK)
        m_depth = 1;
    return rc;
}

int SqlDb::Commit()
{
    if (m_depth <= 0)
        return SQLITE_MISUSE;
    if (m_depth > 1) {
        int rc = Step("RELEASE nest");
        if (rc == SQLITE_OK)
            --m_depth;
        return rc;
    }
    int rc = Step("COMMIT");
    if (rc == SQLITE_OK)
        m_depth = 0;
    return rc;  // still open on failure: the caller rolls back
}

void SqlDb::Rollback()
{
    if (!m_db)
        return;
    if (m_depth > 1) {
        if (!sqlite3_get_autocommit(m_db)) {
            Step("ROLLBACK TO nest");
            Step("RELEASE nest");
        }
        --m_depth;
        return;
    }
    m_depth = 0;
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

int SqlDb::SyncLog()
{
    if (!m_db)
        return SQLITE_MISUSE;
    sqlite3_file* log = nullptr;
    int rc = sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    if (rc != SQLITE_OK)
        return rc;
    if (!log || !log->pMethods)
        return SQLITE_OK;  // no log file open: nothing was written through one
    return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

}  // namespace sql
}  // namespace plat
