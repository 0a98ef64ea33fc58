// Internals of the contacts/calendar database shared by its source files.
//
// Schema (tables in the message store's database file):
//   poom_item(oid INTEGER PRIMARY KEY AUTOINCREMENT, kind, folder)
//       AUTOINCREMENT: an OID is never handed out twice, even after deletes.
//       Collections list a kind's items ordered by oid (= order of first save).
//   poom_prop(oid, sub, id, type, value)   sub 0: the item, k > 0: its exception k
//       value by type: integers (I2, I4, UI4, BOOL, FILETIME), a real (R8), a blob
//       (UTF-16LE text without terminator, or the bytes).
//   poom_recip(oid, pos, name, address, type, status)
//   poom_recur(oid, type, interval, mask, dom, instance, moy, pstart, pend, noend,
//              occ, stime, etime)
//   poom_exception(oid, sub, original, deleted)
//   poom_named(name, id, type)                 ids from 0x8000
// Every Save and Delete appends one row to the shared change log (source kPoomSource,
// event fnevObjectCreated / fnevObjectModified / fnevObjectDeleted, entry id = the
// OID and parent = the folder, each as 4 little-endian bytes) in the same
// transaction, for other processes' notification threads.
//
// Locking: every object call holds the database's recursive mutex
// (mstore::StoreDb::mutex) for its whole duration.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MessageStoreImpl.h"
#include "Platform/Poom.h"
#include "Platform/PoomFaults.h"

namespace plat {
namespace poom {

// The change log's source name of this database (no store uid looks like it).
extern const std::string kPoomSource;

struct Value {
    WORD type = 0;
    int64_t i = 0;
    double d = 0;
    std::string bytes;
};
using PropMap = std::map<CEPROPID, Value>;

// Property ids of the object model's own properties (never reachable by SetProps).
constexpr CEPROPID BuiltIn(WORD type, DWORD id) { return (id << 16) | type; }
constexpr DWORD kContactTextBase = 0x0100;
constexpr CEPROPID kBirthday = BuiltIn(CEVT_R8, 0x0140);
constexpr CEPROPID kSubject = BuiltIn(CEVT_LPWSTR, 0x0200);
constexpr CEPROPID kLocation = BuiltIn(CEVT_LPWSTR, 0x0201);
constexpr CEPROPID kBody = BuiltIn(CEVT_LPWSTR, 0x0202);
constexpr CEPROPID kStart = BuiltIn(CEVT_R8, 0x0210);
constexpr CEPROPID kEnd = BuiltIn(CEVT_R8, 0x0211);
constexpr CEPROPID kAllDay = BuiltIn(CEVT_BOOL, 0x0212);
constexpr CEPROPID kBusy = BuiltIn(CEVT_I4, 0x0213);
constexpr CEPROPID kSensitivity = BuiltIn(CEVT_I4, 0x0214);
constexpr CEPROPID kReminderSet = BuiltIn(CEVT_BOOL, 0x0215);
constexpr CEPROPID kReminderMinutes = BuiltIn(CEVT_I4, 0x0216);
inline bool IsBuiltIn(CEPROPID id) { return (id >> 16) >= 0x0100 && (id >> 16) < 0x0400; }

struct RecipData {
    std::u16string name, address;
    LONG type = olRequired;
    LONG status = olResponseNone;
};

struct RecurData {
    LONG type = olRecursWeekly, interval = 1, mask = 0, dom = 0, instance = 0, moy = 0;
    DATE pstart = 0, pend = 0;
    bool noEnd = true;
    LONG occ = 0;
    DATE stime = 0, etime = 0;
};

struct ExcData {
    DATE original = 0;
    bool deleted = false;
    PropMap props;
};

// One item as an object holds it between loads and saves.
struct ItemData {
    DWORD oid = 0;  // 0: never saved
    int kind = 0;   // olAppointmentItem or olContactItem
    PropMap props;
    std::vector<std::shared_ptr<RecipData>> recips;
    bool savedRecurring = false;
    std::shared_ptr<RecurData> pattern;  // non-null: recurring once saved
    std::vector<ExcData> exceptions;
    bool deleted = false;
};

inline INT FolderOfKind(int kind) { return kind == olAppointmentItem ? olFolderCalendar : olFolderContacts; }

// The database of one device root as the object model uses it.
class Db {
public:
    static std::shared_ptr<Db> Open(HRESULT* hr);
    std::shared_ptr<mstore::StoreDb> store;
    uint64_t session = 0;

    std::recursive_mutex& Mutex() { return store->mutex; }
    HRESULT Load(DWORD oid, ItemData* item);
    // Loads several items with one statement per table (a walk reads ahead with it):
    // (*out)[oid] for each of `oids` that exists; the others are absent.
    HRESULT LoadMany(const std::vector<DWORD>& oids, std::map<DWORD, std::shared_ptr<ItemData>>* out);
    HRESULT Save(ItemData* item);
    HRESULT Delete(ItemData* item);
    HRESULT Count(int kind, INT* count);
    // Every OID of a kind, in order.
    HRESULT Oids(int kind, std::vector<DWORD>* oids);
    HRESULT NamedIds(ULONG count, const LPCWSTR* names, ULONG flags, CEPROPID* ids);
    int64_t LastChange();
};

// Property values <-> CEPROPVAL.
bool ToValue(const CEPROPVAL& pv, Value* v);
std::u16string TextOf(const Value& v);
Value TextValue(const std::u16string& s);

// Creates the COM object for a loaded or new item.
HRESULT NewItemObject(const std::shared_ptr<Db>& db, std::shared_ptr<ItemData> data,
                      IUnknown** out);

// Notification state of one application object.
class Notifier;

// The injected fault of an operation (S_OK when none fires); see PoomFaults.h.
HRESULT CheckOpFault(PoomOp op);
void ClearOpFaults();

}  // namespace poom
}  // namespace plat
