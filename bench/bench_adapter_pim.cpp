// The adapter's contacts and calendar as an initial synchronisation uses them:
// CommandAdd of n appointments with distinct global object ids and two attendees on
// a fresh device root (n = 2,000 and 4,000; goal: 4,000 take at most 2.2 times as
// long as 2,000), CommandAdd of 5,000 contacts, and GetChildrenDB of both folders
// (goal: at least 2,000 items/s). Printed beside a raw SQLite reference: one
// transaction per inserted row, as each Save is. Wall-clock rates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/Calendar.h"
#include "Items/Contact.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "Platform/DeviceRoot.h"

namespace {

using namespace plat;

// Unlike the mail benchmark's account, no sync rules are set here.
CMAAccount BenchAccount()
{
    CMAAccount a;
    a.SetType(MA_ACCOUNT_TYPE_OTHER_MAIL);
    a.SetLocal(4000000001ull);
    a.SetUser(u"user");
    a.SetIncUser(u"bench.user@example.com");
    a.SetEmail(u"bench.user@example.com");
    int flags[FOLDER_TYPE_COUNT] = {0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0};
    a.SetFolderTypesToSync(flags);
    return a;
}

// A fresh device root with an initialised adapter; removed with it.
struct Device {
    std::filesystem::path root;
    DbgLogger logger{-1};
    CMAAccount account = BenchAccount();
    std::unique_ptr<CMapiImpl> adapter;
    Device()
    {
        char tmpl[] = "/tmp/kavro-bench-adapter-XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "/tmp/kavro-bench-adapter";
        std::filesystem::create_directories(root / "data");
        SetDeviceRoot(root.string());
        const std::string d = (root / "data").string();
        const std::u16string data(d.begin(), d.end());
        adapter = std::make_unique<CMapiImpl>(&logger, nullptr, data.c_str());
        // `ok` reports only Init; AddItems skips when it is false.
        ok = adapter->Init(CRMString(data.c_str()), &account) == MSG_INTERFACE_RET_OK;
        adapter->SetPeerMAPI(nullptr, static_cast<HOVRA_MAPI_TYPE>(2));
    }
    ~Device()
    {
        adapter.reset();
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Contacts go to the contacts folder and every other type to the calendar folder. As in the
    // mail benchmark, a replacement item returned by CommandAdd is deleted here.
    bool Add(const CItemBase& item, MESSAGE_ITEM_TYPE type)
    {
        CDBFTItem original;
        original.Descr.Type = type;
        original.Descr.Parent = type == ITEM_TYPE_CONTACT ? POOM_CONTACTS_FOLDER_ID : POOM_CALENDAR_FOLDER_ID;
        CDBFTItem* added = &original;
        const bool done = adapter->CommandAdd(added, &item) == MSG_INTERFACE_RET_OK;
        if (added != &original)
            delete added;
        return done;
    }
    // Returns how many children GetChildrenDB reported, or 0 if it failed; the caller owns the
    // returned items and their objects, and each is deleted before returning.
    size_t List(uint64_t folder)
    {
        CDBFTItem parent;
        parent.Descr.Type = ITEM_TYPE_FOLDER;
        parent.Descr.Local = folder;
        CRMArray<CDBFTItem*, CDBFTItem*&> children;
        if (adapter->GetChildrenDB(&parent, children) != MSG_INTERFACE_RET_OK)
            return 0;
        const size_t n = static_cast<size_t>(children.GetSize());
        for (int i = 0; i < children.GetSize(); ++i) {
            delete children[i]->m_pItem;
            delete children[i];
        }
        return n;
    }
    bool ok = false;
};

CCalendar Meeting(int i)
{
    CCalendar c;
    c.SetSummary(u"Meeting");
    SYSTEMTIME start{};
    start.wYear = 2026;
    // Dates cycle through months 1 to 12, days 1 to 28 and start hours 8 to 15, each meeting
    // lasting one hour.
    start.wMonth = static_cast<WORD>(1 + i % 12);
    start.wDay = static_cast<WORD>(1 + i % 28);
    start.wHour = static_cast<WORD>(8 + i % 8);
    SYSTEMTIME end = start;
    end.wHour = static_cast<WORD>(start.wHour + 1);
    c.SetStartDate(start);
    c.SetEndDate(end);
    unsigned char gid[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00};
    // Bytes 12 to 15 hold `i` little-endian (i = 258 gives 02 01 00 00), so the ids stay distinct
    // for all i below 2^32.
    for (int b = 0; b < 4; ++b)
        gid[12 + b] = static_cast<unsigned char>(i >> (8 * b));
    c.SetGlobaObjectId(gid, sizeof gid);
    c.SetOrganizer(CRecipient(u"Boss", u"boss@example.com"));
    CRecipientArray attendees;
    CRecipient a(u"Ann", u"ann@example.com", 1, 0);
    CRecipient b(u"Bob", u"bob@example.com", 2, 0);
    attendees.Add(a);
    attendees.Add(b);
    c.SetAttendees(attendees);
    c.SetMeetingStatus(CCalendar::MEETING_STATUS_RECEIVED);
    return c;
}

CContact Person(int i)
{
    CContact c;
    // First names repeat every 26 contacts: "FirstA" to "FirstZ".
    c.SetFirstName(CRMString(u"First") + CRMString(static_cast<WCHAR>(u'A' + i % 26)));
    c.SetLastName(u"Family");
    c.SetPrefEmail(u"someone@example.com");
    c.SetWorkPhone(u"+49 30 1234567");
    return c;
}

// Adds range(0) items made by `make` to a fresh device, timing only the adds.
template <typename Make>
void AddItems(benchmark::State& state, MESSAGE_ITEM_TYPE type, Make make)
{
    // Device creation and teardown are paused out, so only the n adds are timed. On a failure the
    // loop stops, but items processed is still reported as iterations times n.
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto device = std::make_unique<Device>();
        if (!device->ok) {
            state.SkipWithError("Init failed");
            break;
        }
        state.ResumeTiming();
        for (int i = 0; i < n; ++i) {
            if (!device->Add(make(i), type)) {
                state.SkipWithError("CommandAdd failed");
                break;
            }
        }
        state.PauseTiming();
        device.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_AdapterAddAppointments(benchmark::State& state)
{
    AddItems(state, ITEM_TYPE_CALENDAR, Meeting);
}
BENCHMARK(BM_AdapterAddAppointments)->Arg(2000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdapterAddContacts(benchmark::State& state)
{
    AddItems(state, ITEM_TYPE_CONTACT, Person);
}
BENCHMARK(BM_AdapterAddContacts)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One device with 5,000 contacts and 4,000 appointments, listed through GetChildrenDB.
Device& Filled()
{
    // Filled once on first use, before any list benchmark's timed loop, and kept for the whole
    // process; add failures are not checked here but show up as a wrong count.
    static Device* d = [] {
        auto* device = new Device;
        for (int i = 0; i < 5000; ++i)
            device->Add(Person(i), ITEM_TYPE_CONTACT);
        for (int i = 0; i < 4000; ++i)
            device->Add(Meeting(i), ITEM_TYPE_CALENDAR);
        return device;
    }();
    return *d;
}

void BM_AdapterListContacts(benchmark::State& state)
{
    Device& d = Filled();
    size_t n = 0;
    for (auto _ : state) {
        // The count check catches a store holding fewer or more contacts than were added.
        n = d.List(POOM_CONTACTS_FOLDER_ID);
        if (n != 5000)
            state.SkipWithError("wrong count");
    }
    // Uses the count of the last listing.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AdapterListContacts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdapterListAppointments(benchmark::State& state)
{
    Device& d = Filled();
    size_t n = 0;
    for (auto _ : state) {
        n = d.List(POOM_CALENDAR_FOLDER_ID);
        if (n != 4000)
            state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AdapterListAppointments)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: n rows inserted into a fresh SQLite file, one transaction per row.
void BM_ReferenceSqliteInsertPerRow(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    // Opening, table creation and cleanup are paused out; only the inserts are timed.
    for (auto _ : state) {
        state.PauseTiming();
        char tmpl[] = "/tmp/kavro-bench-sqlite-XXXXXX";
        const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        sqlite3* db = nullptr;
        sqlite3_open((dir + "/ref.db").c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB);", nullptr,
                     nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(a, b) VALUES(?1, ?2)", -1, &ins, nullptr);
        state.ResumeTiming();
        // With no explicit BEGIN, each step is its own autocommit transaction, so every row pays a
        // commit as each Save does. The text is bound as static and the 4-byte blob of `i` is
        // copied by SQLite.
        for (int i = 0; i < n; ++i) {
            sqlite3_bind_text(ins, 1, "Meeting", -1, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 2, &i, sizeof i, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        state.PauseTiming();
        sqlite3_finalize(ins);
        sqlite3_close(db);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
// Same n values as the appointment adds, so each reference row count sits beside the matching
// adapter run.
BENCHMARK(BM_ReferenceSqliteInsertPerRow)->Arg(2000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
