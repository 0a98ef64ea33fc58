// Internals of the message store shared by its source files.
//
// Schema (one database per device root):
//   store(id, uid, next_counter, next_named, next_pos)
//   object(id, store, kind, parent, counter, num, pos, next_child, submitted, next_row)
//       kind: 0 store, 1 folder, 2 message, 3 recipient, 4 attachment. Stores,
//       folders and messages have a counter (entry id); recipients and attachments a
//       number within their message. pos orders folder contents (insertion order,
//       renewed by a move). next_child / next_row: the next attachment number /
//       recipient row id of a message (never reused).
//   prop(object, id, type, value)  keyed by property id; value by type:
//       integers for PT_I2/LONG/BOOLEAN/ERROR/I8/SYSTIME, a real for PT_DOUBLE, a blob
//       otherwise (UTF-16LE for PT_UNICODE, the 16 GUID bytes for PT_CLSID, and for
//       multi-valued types: a 4-byte count, then per value a 4-byte length and bytes).
//       A blob longer than kBigValueBytes is kept in bigvalue instead (value NULL
//       here): large values in the property B-tree made every write of a message
//       rebalance several of its pages. Databases written before keep theirs inline.
//   bigvalue(key, value)  key = object * 65536 + property id; its rows go with their
//       object (trigger object_bigvalue) and with their property (DeleteProp).
//   named(store, guid, kind, lid, name, propid)
//   changelog(seq, at, pid, session, source, event, objtype, entryid, parent,
//             oldid, oldparent, tags)  -- append-only; read by other processes' notification
//             threads; pruned by age.
//   abentry(id, name, addrtype, address, proxies)  -- the address book; UTF-16LE
//             texts, proxies in the multi-valued blob form.
//
// Lock order: StoreDb::mutex, then the notification hub's own locks. A writer
// publishes its changes only after releasing StoreDb::mutex, because sinks open
// objects through the same session. Inside a write batch the changes are held and
// published by the batch's outermost end, after it has released StoreDb::mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageStoreSql.h"
#include "Platform/MessageStore.h"
#include "Platform/MessageStoreFaults.h"

namespace plat {
namespace mstore {

enum ObjKind : int { kStore = 0, kFolder = 1, kMessage = 2, kRecipient = 3, kAttachment = 4 };

constexpr ULONG kEntryIdSize = 24;
// Blobs longer than this go to the bigvalue table (see the schema above).
constexpr size_t kBigValueBytes = 256;
inline int64_t BigKey(int64_t obj, ULONG propId)
{
    return obj * 65536 + static_cast<int64_t>(propId & 0xFFFF);
}
constexpr size_t kUidSize = 16;

// One change as it goes into the change log and out to sinks.
struct Change {
    std::string source;  // the store's 16-byte uid
    ULONG event = 0;
    ULONG objType = 0;
    std::string entryId, parentId, oldId, oldParentId;  // oldId: copies only
    std::vector<ULONG> tags;
};

// A property value held by the store, independent of MAPI memory.
struct Value {
    ULONG type = PT_NULL;
    int64_t i = 0;
    double d = 0;
    std::string bytes;  // blob forms (see the schema above)
    size_t length = 0;  // of the stored blob, also when it was not read
    bool unread = false;  // the blob was not read (too long for a table, or length only)
};

// Properties of several objects: object id -> property id -> value.
typedef std::map<int64_t, std::map<ULONG, Value>> PropsByObject;

// The database of one device root, shared by all sessions of the process.
class StoreDb {
public:
    static std::shared_ptr<StoreDb> Open(const std::string& path, HRESULT* hr);
    std::recursive_mutex mutex;
    sql::SqlDb db;
    std::string path;
    uint64_t sessionCounter = 0;

    // The write batch (HrBeginWriteBatch): its thread holds `mutex` from the outermost
    // begin to the outermost end, so every other thread's call waits for it. The
    // changes of its calls wait in batchChanges until the outermost commit;
    // batchMarks[k] is where level k's changes start (dropped by its rollback).
    std::atomic<std::thread::id> batchOwner{};
    int batchDepth = 0;
    std::vector<Change> batchChanges;
    std::vector<size_t> batchMarks;
    // What a writer calls after its commit: inside this thread's batch the changes wait
    // for the batch's commit; otherwise they are delivered now (PublishLocal).
    void Publish(const std::vector<Change>& changes);

    // Entry ids.
    static std::string MakeEntryId(const std::string& uid, uint32_t counter);
    static bool ParseEntryId(ULONG cb, const void* id, std::string* uid, uint32_t* counter);
    // Allocates the next counter of a store (within the caller's transaction).
    bool NextCounter(int64_t store, uint32_t* counter);
    bool NextPos(int64_t store, int64_t* pos);
    bool NextCounterAndPos(int64_t store, uint32_t* counter, int64_t* pos);

    // Object rows.
    struct Obj {
        int64_t id = 0, store = 0, parent = 0, num = 0;
        int kind = -1;
        uint32_t counter = 0;
        bool hasCounter = false;
    };
    bool LoadObj(int64_t id, Obj* o);
    bool FindByEntryId(ULONG cb, const void* id, Obj* o);
    std::string StoreUid(int64_t store);
    std::string EntryIdOf(const Obj& o);   // folders, messages, stores; "" otherwise
    int64_t InsertObject(int64_t store, int kind, int64_t parent, bool counter, int64_t num);

    // Properties.
    bool ReadProp(int64_t obj, ULONG propId, Value* v);
    bool WriteProp(int64_t obj, ULONG propId, const Value& v);
    bool DeleteProp(int64_t obj, ULONG propId);
    std::vector<std::pair<ULONG, Value>> AllProps(int64_t obj);
    // The properties `ids` of the objects `objs`, in one statement (properties an
    // object lacks are absent from its map). A blob longer than `limit` bytes (0: no
    // limit) and the blob of `lengthOnly` (0: none) are not read: only their length.
    bool ReadProps(const std::vector<int64_t>& objs, const std::vector<ULONG>& ids,
                   size_t limit, ULONG lengthOnly, PropsByObject* out);
    // The object rows of several ids in one statement (missing ids are absent).
    bool LoadObjs(const std::vector<int64_t>& ids, std::map<int64_t, Obj>* out);
    // Stamps PR_LAST_MODIFICATION_TIME of a folder or message (strictly increasing in
    // whole seconds).
    bool Stamp(int64_t obj);
    bool CopyObjectTree(int64_t src, int64_t dstStore, int64_t dstParent, int64_t* newId);

    // Appends changes to the change log (within the caller's transaction).
    bool LogChanges(const std::vector<Change>& changes, uint64_t session);
};

// Converts between the store's values and MAPI property values.
// Returns false for types the store does not keep.
bool ToValue(const SPropValue& pv, Value* v);
// Fills pv (tag given) from v, allocating strings and arrays with MAPIAllocateMore
// on `block`. Converts between PT_UNICODE and PT_STRING8 when asked.
HRESULT FromValue(const Value& v, ULONG tag, void* block, SPropValue* pv);
void SetError(ULONG tag, SCODE err, SPropValue* pv);

std::string Utf16Bytes(std::u16string_view s);
std::u16string BytesUtf16(const std::string& b);

// Fault checks (MessageStoreFaults.cpp).
// CheckCall: the injected fault of op, if any, else waits out an injected delay; what
// every call runs at its start. A writer that looks objects up runs CheckFault at its
// start and SlowPoint just before its write transaction instead.
HRESULT CheckCall(MapiOp op);
HRESULT CheckFault(MapiOp op);
void SlowPoint(MapiOp op);
bool StreamQuotaAllows(ULONGLONG bytes);  // reserves the bytes when allowed
ULONG RecipientLimit();

// Write batch (MessageStoreBatch.cpp): a level of the calling thread's batch on db.
HRESULT BeginBatch(StoreDb& db);
HRESULT EndBatch(StoreDb& db, bool commit, bool durable);

// Notification hub (MessageStoreNotify.cpp).
// Delivers changes made in this process to its sinks and waits (at most 2 s, not on
// the notification thread) until they have been delivered.
void PublishLocal(const std::string& dbPath, const std::vector<Change>& changes);
// startSeq: the change-log position from which other processes' changes count.
HRESULT AdviseStore(const std::string& dbPath, const std::string& uid, ULONG mask,
                    IMAPIAdviseSink* sink, int64_t startSeq, ULONG* connection);
HRESULT UnadviseStore(ULONG connection);
uint64_t NewSessionId();
// getpid(), cached (and renewed in a forked child).
pid_t ProcessId();

// Address book (MessageStoreAddressBook.cpp).
HRESULT NewAddressBook(const std::shared_ptr<StoreDb>& db, IAddrBook** book);
HRESULT CreateAbEntry(StoreDb& db, LPCWSTR displayName, LPCWSTR addrType, LPCWSTR address,
                      ULONG cProxies, LPCWSTR* proxies, ULONG* cbEntryID, LPENTRYID* entryID);

// Helpers used by the object classes.
class SessionImpl;
HRESULT OpenObject(const std::shared_ptr<StoreDb>& db, const StoreDb::Obj& o, ULONG* objType,
                   LPUNKNOWN* unknown);
HRESULT NewTable(const std::shared_ptr<StoreDb>& db, int kind, int64_t owner, IMAPITable** table);
HRESULT NewPropStream(const std::shared_ptr<StoreDb>& db, int64_t obj, ULONG tag, bool create,
                      bool writable, LPUNKNOWN* unknown);
// Table kinds for NewTable.
enum TableKind : int { kStoresTable, kHierarchyTable, kContentsTable, kRecipientTable,
                       kAttachmentTable };

// Reads the properties `tags` of object o into a MAPIAllocateBuffer block (only those
// properties are read from the database; tags null: every stored property).
HRESULT GetObjectProps(StoreDb& db, const StoreDb::Obj& o, LPSPropTagArray tags, ULONG flags,
                       ULONG* cValues, LPSPropValue* props);

// Entry ids and parents met while filling many rows, so that each is read once.
struct RowContext {
    std::map<int64_t, std::string> storeUids;
    std::map<int64_t, std::string> parentIds;  // parent object -> its entry id ("": none)
    std::string EntryId(StoreDb& db, const StoreDb::Obj& o);
};

// The property ids to read for the columns `want` (computed ones need none, except
// PR_ATTACH_SIZE, which needs the data's length); *lengthOnly: the id whose length
// alone is needed (0: none).
std::vector<ULONG> StoredIdsFor(const std::vector<ULONG>& want, ULONG* lengthOnly);
// Fills out[0..want.size()) for object o from its read properties; memory from block.
// A value that was not read is PT_ERROR MAPI_E_NOT_ENOUGH_MEMORY. *errors is set when
// any entry is PT_ERROR.
HRESULT FillProps(StoreDb& db, RowContext& ctx, const StoreDb::Obj& o,
                  const std::vector<ULONG>& want, const std::map<ULONG, Value>& stored,
                  void* block, SPropValue* out, bool* errors);

}  // namespace mstore
}  // namespace plat
