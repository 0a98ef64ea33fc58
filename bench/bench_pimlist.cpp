// Walking the contacts and the calendar as a synchronisation does: Items, then
// Item(1)..Item(n), reading a few fields of each. Budget: 20,000 items in under 0.5 s
// each on the reference machine; printed beside a raw SQLite scan of the same items'
// properties in the same database (wall-clock rates).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/Poom.h"

namespace {

using namespace plat;

constexpr int kItems = 20000;

// SysAllocStringLen copies exactly s.size() UTF-16 units, so the source does not need a
// terminator.
BSTR Str(const std::u16string& s)
{
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// Returns the iid interface with its own reference, or nullptr for a null unk or a failed
// QueryInterface. The caller still releases unk.
template <class T>
T* As(IUnknown* unk, REFIID iid)
{
    void* p = nullptr;
    if (!unk || unk->QueryInterface(iid, &p) != S_OK)
        return nullptr;
    return static_cast<T*>(p);
}

// A device root with 20,000 contacts and 20,000 appointments, built once.
struct PimRoot {
    std::string path;
    IPOutlookApp* app = nullptr;
    // The device root is set before the application object is created, so every item goes into
    // this root's store. Each pass of the loop saves one contact and one appointment.
    PimRoot()
    {
        char tmpl[] = "/tmp/kavro-bench-pim-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
        SetDeviceRoot(path);
        void* p = nullptr;
        CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp, &p);
        app = static_cast<IPOutlookApp*>(p);
        app->Logon(nullptr);
        for (int i = 0; i < kItems; ++i) {
            const std::u16string n = u"Name" + std::u16string(1, u'A' + i % 26);
            IUnknown* unk = nullptr;
            app->CreateItem(olContactItem, &unk);
            IContact* c = As<IContact>(unk, IID_IContact);
            unk->Release();
            BSTR first = Str(n), last = Str(u"Family" + n), mail = Str(u"someone@example.com");
            c->put_FirstName(first);
            c->put_LastName(last);
            c->put_Email1Address(mail);
            SysFreeString(first);
            SysFreeString(last);
            SysFreeString(mail);
            c->Save();
            c->Release();

            app->CreateItem(olAppointmentItem, &unk);
            IAppointment* a = As<IAppointment>(unk, IID_IAppointment);
            unk->Release();
            BSTR subject = Str(u"Meeting " + n), where = Str(u"Room 1");
            a->put_Subject(subject);
            a->put_Location(where);
            // Start dates are 0.1 day (2.4 hours) apart, and each appointment lasts 0.05 day (72
            // minutes).
            a->put_Start(45000.0 + i * 0.1);
            a->put_End(45000.05 + i * 0.1);
            SysFreeString(subject);
            SysFreeString(where);
            a->Save();
            a->Release();
        }
    }
};

PimRoot& Root()
{
    // The heap object is never deleted, so the root directory and its database stay in place until
    // the process exits.
    static PimRoot* r = new PimRoot;  // kept for the process: every case uses it
    return *r;
}

IPOutlookItemCollection* ItemsOf(INT folderId)
{
    IFolder* folder = nullptr;
    Root().app->GetDefaultFolder(folderId, &folder);
    IPOutlookItemCollection* items = nullptr;
    folder->get_Items(&items);
    folder->Release();
    return items;
}

// Walks one folder's items through the collection as the adapter does, handing
// each item's interface to `visit`, once per iteration.
template <typename Item, typename Visit>
void WalkFolder(benchmark::State& state, INT folderId, REFIID iid, Visit visit)
{
    // Calling Root() before the loop builds the 40,000 items outside timing on the first case to
    // run.
    Root();
    for (auto _ : state) {
        IPOutlookItemCollection* items = ItemsOf(folderId);
        INT n = 0;
        items->get_Count(&n);
        // Item indexes are 1-based and run up to the Count read at the start of this iteration.
        for (INT i = 1; i <= n; ++i) {
            IUnknown* unk = nullptr;
            if (items->Item(i, &unk) != S_OK) {
                state.SkipWithError("Item failed");
                break;
            }
            Item* item = As<Item>(unk, iid);
            unk->Release();
            visit(item);
            item->Release();
        }
        items->Release();
        // Anything other than exactly 20,000 items in the folder marks the case as failed.
        if (n != kItems)
            state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_PoomWalkContacts(benchmark::State& state)
{
    size_t chars = 0;
    WalkFolder<IContact>(state, olFolderContacts, IID_IContact, [&](IContact* c) {
        BSTR first = nullptr, last = nullptr;
        LONG oid = 0;
        c->get_FirstName(&first);
        c->get_LastName(&last);
        c->get_Oid(&oid);
        // Adding the string lengths and the low bit of the OID uses every field read, so the calls
        // cannot be optimised away.
        chars += SysStringLen(first) + SysStringLen(last) + static_cast<size_t>(oid & 1);
        SysFreeString(first);
        SysFreeString(last);
    });
    benchmark::DoNotOptimize(chars);
}
BENCHMARK(BM_PoomWalkContacts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoomWalkAppointments(benchmark::State& state)
{
    double sum = 0;
    WalkFolder<IAppointment>(state, olFolderCalendar, IID_IAppointment, [&](IAppointment* a) {
        BSTR subject = nullptr;
        DATE start = 0;
        a->get_Subject(&subject);
        a->get_Start(&start);
        sum += start + SysStringLen(subject);
        SysFreeString(subject);
    });
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PoomWalkAppointments)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: every property row of one kind's items in OID order, one query.
void RawScan(benchmark::State& state, int kind)
{
    Root();
    sqlite3* db = nullptr;
    // The scan opens the store's database file read-only, next to the connection the collections
    // use.
    sqlite3_open_v2((Root().path + "/" + kMessageStoreFileName).c_str(), &db,
                    SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    // One row per item and property with sub = 0, in OID order. The item-type constant passed in
    // is bound as the kind.
    sqlite3_prepare_v2(db,
                       "SELECT i.oid, p.id, p.type, p.value FROM poom_item i"
                       " JOIN poom_prop p ON p.oid = i.oid AND p.sub = 0"
                       " WHERE i.kind = ?1 ORDER BY i.oid",
                       -1, &q, nullptr);
    size_t bytes = 0;
    for (auto _ : state) {
        sqlite3_bind_int(q, 1, kind);
        // Summing each value's length and the OID's low bit forces every row's columns to be read.
        while (sqlite3_step(q) == SQLITE_ROW)
            bytes += static_cast<size_t>(sqlite3_column_bytes(q, 3)) +
                     static_cast<size_t>(sqlite3_column_int64(q, 0) & 1);
        sqlite3_reset(q);
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(q);
    sqlite3_close(db);
    // Items are counted as kItems per iteration, the same unit as the walks, although each item
    // yields several rows.
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_RawSqliteScanContacts(benchmark::State& state)
{
    RawScan(state, olContactItem);
}
BENCHMARK(BM_RawSqliteScanContacts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSqliteScanAppointments(benchmark::State& state)
{
    RawScan(state, olAppointmentItem);
}
BENCHMARK(BM_RawSqliteScanAppointments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
