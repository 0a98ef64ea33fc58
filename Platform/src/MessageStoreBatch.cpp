// The write batch: every call of one thread on the store database joins one SQLite
// transaction (each call in a savepoint of its own), and the batch's notifications
// are delivered after its outermost commit.
#include "MessageStoreImpl.h"

namespace plat {
namespace mstore {

void StoreDb::Publish(const std::vector<Change>& changes)
{
    if (changes.empty())
        return;
    if (batchOwner.load() == std::this_thread::get_id()) {
        // Only the owner touches the batch's lists, and it holds `mutex` throughout.
        batchChanges.insert(batchChanges.end(), changes.begin(), changes.end());
        return;
    }
    PublishLocal(path, changes);
}

HRESULT BeginBatch(StoreDb& db)
{
    HRESULT hr = CheckCall(MapiOp::BeginWriteBatch);
    if (FAILED(hr))
        return hr;
    db.mutex.lock();  // held until the matching EndBatch (the same thread)
    if (db.db.Begin() != SQLITE_OK) {
        db.mutex.unlock();
        return MAPI_E_DISK_ERROR;
    }
    db.batchMarks.push_back(db.batchChanges.size());
    if (db.batchDepth++ == 0)
        db.batchOwner.store(std::this_thread::get_id());
    return S_OK;
}

HRESULT EndBatch(StoreDb& db, bool commit, bool durable)
{
    if (db.batchOwner.load() != std::this_thread::get_id() || db.batchDepth <= 0)
        return MAPI_E_CALL_FAILED;  // no batch of this thread
    // An injected fault turns the end into a failed commit (the batch is undone), so
    // that a caller's handling of it can be tested; the level is closed either way.
    HRESULT hr = commit ? CheckCall(MapiOp::EndWriteBatch) : S_OK;
    const bool outermost = db.batchDepth == 1;
    const size_t mark = db.batchMarks.back();
    db.batchMarks.pop_back();
    if (commit && SUCCEEDED(hr)) {
        if (db.db.Commit() != SQLITE_OK) {
            db.db.Rollback();
            hr = MAPI_E_DISK_ERROR;
        }
    } else {
        db.db.Rollback();
    }
    const bool committed = commit && SUCCEEDED(hr);
    if (!committed)
        db.batchChanges.resize(mark);  // entry ids it allocated were never visible
    // The commit itself succeeded; a log that cannot be synced makes the durable
    // promise fail, so the caller must not report the batch as safely stored.
    if (committed && outermost && durable && db.db.SyncLog() != SQLITE_OK)
        hr = MAPI_E_DISK_ERROR;
    if (!outermost) {
        --db.batchDepth;
        db.mutex.unlock();
        return hr;
    }
    std::vector<Change> changes;
    changes.swap(db.batchChanges);
    db.batchDepth = 0;
    db.batchOwner.store(std::thread::id());
    db.mutex.unlock();
    // Never delivered while the database mutex is held: sinks open objects.
    PublishLocal(db.path, changes);
    return hr;
}

}  // namespace mstore
}  // namespace plat
