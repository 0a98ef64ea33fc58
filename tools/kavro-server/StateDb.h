// CStateDb: the server's durable state, one SQLite file (state/kavro-server.db,
// 0600, WAL journal, synchronous FULL so that a commit survives a crash):
//   id_alloc(account, next)                    next server id of each account
//   folder(account, dir, sid)                  Maildir folder -> id
//   message(account, folder, uniq, sid)        message file -> id
//   device(user, a, has_identity, identity)    each handset database (user, A)
//   mapping(user, a, sid, ...)                 what the handset holds (Mapping)
//   handset_add(user, a, h_local, h_parent, type, sid)   handset ADDs applied
//   suppressed(user, a, sid)                   objects never pushed to a device
// Server ids are 2^40 + n per account and never given out twice. Nothing is
// stored for the login-test account (A = 65535): its sessions have no device.
//
// Results are booleans (false: logged by the caller with Error()).
//
// Threads: one connection guarded by one lock; every operation may be called
// from any thread. A device's state is written whole in one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tools/kavro-server/DeviceRegistry.h"
#include "tools/kavro-server/SidBook.h"

struct sqlite3;

namespace kserver {

class CStateDb {
public:
    CStateDb();
    ~CStateDb();
    CStateDb(const CStateDb&) = delete;
    CStateDb& operator=(const CStateDb&) = delete;

    // Opens (creating) the database file with its tables.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return m_db != nullptr; }
    std::string Error() const;

    // The id book of one account's mail store (owned by the database).
    ISidBook* Book(const std::string& account);

    // Reads the stored state of (user, a) into `out`; false when none is stored.
    bool LoadDevice(const std::string& user, uint64_t a, DeviceState& out);
    // Replaces the stored state of (user, a) with `state` (the caller holds its mutex).
    bool SaveDevice(const std::string& user, uint64_t a, const DeviceState& state);

    // Book operations (see ISidBook) for `account`.
    uint64_t FolderSid(const std::string& account, const std::string& dir);
    uint64_t MessageSid(const std::string& account, uint64_t folderSid, const std::string& unique);
    uint64_t NewSid(const std::string& account);
    void BeginBatch();
    void EndBatch();

private:
    bool Exec(const char* sql);
    uint64_t NewSidLocked(const std::string& account);

    std::recursive_mutex m_mutex;
    sqlite3* m_db = nullptr;
    int m_batch = 0;
    std::string m_error;
    struct Books;
    std::unique_ptr<Books> m_books;
};

}  // namespace kserver
