// The folder tree's walk over the handset's store and a handset change from report
// to acknowledgement, over the in-memory store and the in-process link:
//   - BM_WalkPass: one work step (one walk pass) over a synchronised database with
//     nothing to send, N records spread over 10 folders; per record. Goal: at most
//     100 ns per record at logger level 0. Reference: a bare scan of the same
//     records' states.
//   - BM_FirstWalk: the first walk of a store of 10,000 mails (enumeration and
//     merge, nothing sent) until the walk comes to rest; per mail, with the fake
//     store's own share apart.
//   - BM_ReadMarkToAck: 1,000 read-state changes reported against a database of
//     10,000 mails, each from the report to its acknowledgement (UPDATE READ sent,
//     ACK applied); per change, with the fake store's share apart. Goal: the folder
//     tree's own share at most 25 us per change at logger level 0.
// Each run prints a goal line: measured, reference, goal, met or MISSED.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "FtHarness.h"
#include "Items/DBArray.h"
#include "Items/Directory.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"

using namespace ftharness;

namespace {

constexpr uint64_t kSrvFolder = 0x5000000000ull;
constexpr uint64_t kSrvMail = 0x7000000000ull;
constexpr int kFolders = 10;

std::string ScratchBase()
{
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// The goal lines, printed once at the end: a benchmark function runs several times
// while the library settles its iteration count, and its last run is the one reported.
class GoalLines {
public:
    ~GoalLines()
    {
        for (const auto& [what, line] : m_lines) std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    void Set(const std::string& what, const std::string& line) { m_lines[what] = line; }

private:
    std::map<std::string, std::string> m_lines;
};
GoalLines g_goalLines;

void GoalLine(const char* what, double measured, const char* unit, double reference, const char* referenceName,
              double goal)
{
    char line[512];
    std::snprintf(line, sizeof line, "goal: %s: %.1f %s (reference %s: %.1f %s), goal <= %.1f %s: %s", what,
                  measured, unit, referenceName, reference, unit, goal, unit, measured <= goal ? "met" : "MISSED");
    g_goalLines.Set(what, line);
}

// A folder tree after its handshake, with the peer's folders mapped onto the
// store's seven standard folders and three peer folders below the Inbox (ten
// folders, all walked), in a fresh directory.
class WalkSession {
public:
    WalkSession(int level, int storeMails) : m_clock(100000, 133000000000000000ull), m_log(level)
    {
        std::string tmpl = ScratchBase() + "/kavro-bench-walk-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) std::abort();
        m_dir = buf.data();
        m_log.SetFiles(plat::Utf8ToWide(m_dir + "/log.txt").c_str(), nullptr, nullptr);
        int kinds[FOLDER_TYPE_COUNT];
        for (int& k : kinds) k = 1;
        store.Account().SetFolderTypesToSync(kinds);
        store.Account().SetFlags(0);
        for (int i = 0; i < storeMails; ++i) (void)store.AddMail(store.Folder(FOLDER_TYPE_INBOX), u"stored");
    }
    // Init, Connect, the handshake and the peer's folders.
    void Start()
    {
        m_host.store = &store;
        m_accDescr.Descr = D(store.AccountLocal(), UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
        tree = std::make_unique<CTestFolderTree>(&m_log, CRMString(plat::Utf8ToWide(m_dir).c_str()));
        driver = std::make_unique<CNotifyDriver>(tree.get());
        if (tree->Init(&m_host, &m_host, &m_accDescr, nullptr) != FT_RET_OK || tree->Connect() != FT_RET_OK)
            std::abort();
        Step();
        Push({AccountAddAck(store.AccountLocal())});
        Step();
        Push({DBIDAckMsg(MSG_INTERFACE_RET_OK), InitCRCMsg(tree->ComputeInitCRC())});
        Step();
        if (!tree->IsHandshakeSeen()) std::abort();
        const FOLDER_TYPE kinds7[] = {FOLDER_TYPE_INBOX,   FOLDER_TYPE_OUTBOX, FOLDER_TYPE_SENT,
                                      FOLDER_TYPE_DELETED, FOLDER_TYPE_DRAFTS, FOLDER_TYPE_CONTACTS,
                                      FOLDER_TYPE_CALENDAR};
        std::vector<Bytes> block;
        for (FOLDER_TYPE k : kinds7) block.push_back(FolderAddMsg(kSrvFolder + k, store.AccountLocal(), u"f", k));
        Push(block);
        Step();
        block.clear();
        for (int i = 0; i < kFolders - 7; ++i)
            block.push_back(FolderAddMsg(kSrvFolder + 100 + i, kSrvFolder + FOLDER_TYPE_INBOX, u"sub",
                                         FOLDER_TYPE_INBOX, 1, 1));
        Push(block);
        Step();
        (void)tree->link->TakeSent();
    }
    ~WalkSession()
    {
        driver.reset();
        tree.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void Push(const std::vector<Bytes>& messages) { tree->link->inbox.push_back(Block(messages)); }
    FT_RET Step()
    {
        (void)driver->Deliver();
        const FT_RET r = tree->Work(m_phase);
        if (r == FT_RET_COMM_ERROR && tree->Connect() != FT_RET_OK) std::abort();
        return r;
    }
    // Steps until a step in phase 2 makes no store call and changes nothing in the
    // database; the steps taken.
    int RunToRest(int maxSteps = 100000)
    {
        for (int i = 0; i < maxSteps; ++i) {
            const int calls = StoreCalls();
            const uint64_t changes = tree->GetDatabase().GetChangeCount();
            (void)Step();
            if (m_phase == 2 && tree->GetOutgoing().empty() && StoreCalls() == calls &&
                tree->GetDatabase().GetChangeCount() == changes)
                return i + 1;
        }
        std::abort();
    }
    int StoreCalls() const
    {
        int n = 0;
        for (int op = 0; op < CFakeMailPIM::kOpCount; ++op) n += store.CallCount(static_cast<CFakeMailPIM::Op>(op));
        return n;
    }
    // The ten folders' handset ids.
    std::vector<uint64_t> Folders()
    {
        std::vector<uint64_t> out;
        CDBArray& db = tree->GetDatabase();
        for (unsigned i = 0; i < db.GetFolderCount(); ++i)
            if (db.GetFolderAt(i)->Descr.Type == ITEM_TYPE_FOLDER) out.push_back(db.GetFolderAt(i)->Descr.Local);
        return out;
    }
    // Gives every mail record the peer's id: a synchronised database.
    void PeerKnowsEveryMail()
    {
        CDBArray& db = tree->GetDatabase();
        for (unsigned i = 0; i < db.GetItemCount(); ++i) {
            CDBFTItem* p = db.GetItemAt(i);
            db.SetRemote(p, kSrvMail + i);
            p->Descr.State = DB_STATE_SYNCED;
        }
    }

    CFakeMailPIM store;
    std::unique_ptr<CTestFolderTree> tree;
    std::unique_ptr<CNotifyDriver> driver;

private:
    std::string m_dir;
    plat::VirtualClock m_clock;
    DbgLogger m_log;
    CFakeHost m_host;
    CDBFTItem m_accDescr;
    DWORD m_phase = 0;
};

void BM_WalkPass(benchmark::State& state)
{
    const unsigned n = static_cast<unsigned>(state.range(0));
    WalkSession s(0, 0);
    s.Start();
    (void)s.RunToRest();
    const std::vector<uint64_t> folders = s.Folders();
    if (folders.size() != kFolders) {
        state.SkipWithError("the folders were not mapped");
        return;
    }
    CDBArray& db = s.tree->GetDatabase();
    for (unsigned i = 0; i < n; ++i) {
        auto* r = new CDBFTItem();
        r->Descr = D(0x100000 + static_cast<uint64_t>(i) * 7919, kSrvMail + i, folders[i % kFolders], ITEM_TYPE_MAIL);
        r->dbPresent = 1;
        if (!db.Add(r)) std::abort();
    }
    (void)s.RunToRest();
    double ns = 0, passes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)s.Step();
        const auto t1 = std::chrono::steady_clock::now();
        ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        ++passes;
    }
    if (!s.tree->GetOutgoing().empty()) state.SkipWithError("the pass queued something");
    // Reference: a bare scan of the same records' states.
    std::vector<const CDBFTItem*> records;
    for (unsigned i = 0; i < db.GetItemCount(); ++i) records.push_back(db.GetItemAt(i));
    const auto r0 = std::chrono::steady_clock::now();
    unsigned pending = 0;
    constexpr int kScans = 50;
    for (int k = 0; k < kScans; ++k) {
        for (const CDBFTItem* p : records) pending += p->Descr.State != DB_STATE_SYNCED;
        benchmark::DoNotOptimize(pending);
    }
    const auto r1 = std::chrono::steady_clock::now();
    const double perRecord = ns / passes / n;
    const double refPerRecord = std::chrono::duration<double, std::nano>(r1 - r0).count() / kScans / records.size();
    state.counters["ns_per_record"] = perRecord;
    state.counters["scan_ns_per_record"] = refPerRecord;
    state.counters["goal_ns"] = 100.0;
    char what[64];
    std::snprintf(what, sizeof what, "walk pass, %u records in %d folders", n, kFolders);
    GoalLine(what, perRecord, "ns/record", refPerRecord, "bare scan of the states", 100.0);
}
BENCHMARK(BM_WalkPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FirstWalk(benchmark::State& state)
{
    constexpr int kMails = 10000;
    const int level = static_cast<int>(state.range(0));
    double totalNs = 0, storeNs = 0, mails = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<WalkSession>(level, kMails);
        const long long storeBefore = s->store.OwnNanoseconds();
        state.ResumeTiming();
        // From Init: the handshake's few messages are part of any first walk.
        const auto t0 = std::chrono::steady_clock::now();
        s->Start();
        (void)s->RunToRest();
        const auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        if (s->tree->GetDatabase().GetItemCount() < static_cast<unsigned>(kMails))
            state.SkipWithError("not every mail was taken in");
        totalNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        storeNs += static_cast<double>(s->store.OwnNanoseconds() - storeBefore);
        mails += kMails;
        s.reset();
        state.ResumeTiming();
    }
    state.counters["total_us_per_mail"] = totalNs / mails / 1000.0;
    state.counters["store_us_per_mail"] = storeNs / mails / 1000.0;
    state.counters["own_us_per_mail"] = (totalNs - storeNs) / mails / 1000.0;
    char what[64], line[256];
    std::snprintf(what, sizeof what, "first walk of %d mails, logger level %d", kMails, level);
    std::snprintf(line, sizeof line, "figure: %s: %.2f us/mail, of which the fake store %.2f us (no goal set)", what,
                  totalNs / mails / 1000.0, storeNs / mails / 1000.0);
    g_goalLines.Set(what, line);
}
BENCHMARK(BM_FirstWalk)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadMarkToAck(benchmark::State& state)
{
    constexpr int kMails = 10000;
    constexpr int kChanges = 1000;
    const int level = static_cast<int>(state.range(0));
    double totalNs = 0, storeNs = 0, changes = 0, saves = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<WalkSession>(level, kMails);
        s->Start();
        (void)s->RunToRest();
        s->PeerKnowsEveryMail();
        (void)s->RunToRest();
        const uint64_t inbox = s->store.Folder(FOLDER_TYPE_INBOX);
        // The reports and the peer's acknowledgements, made before the clock runs.
        std::vector<CDBFTItem*> reports;
        std::vector<Bytes> acks;
        CDBArray& db = s->tree->GetDatabase();
        for (unsigned i = 0; i < db.GetItemCount() && reports.size() < kChanges; ++i) {
            const CDBFTItem* p = db.GetItemAt(i);
            if (p->Descr.Parent != inbox) continue;
            CDBFTItem* r = s->store.UserSetRead(p->Descr.Local, true);
            if (!r) std::abort();
            reports.push_back(r);
            acks.push_back(Block({ItemAck(FOLDER_TREE_COMMAND_UPDATE_READ_ACK, p->Descr.Remote, p->Descr.Local,
                                          kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, MSG_INTERFACE_RET_OK)}));
        }
        if (reports.size() != kChanges) std::abort();
        const long long storeBefore = s->store.OwnNanoseconds();
        const DWORD savesBefore = s->tree->GetSaveCount();
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kChanges; ++i) {
            if (!s->driver->Report(reports[i])) std::abort();
            (void)s->Step();  // merged, queued, UPDATE READ sent
            s->tree->link->inbox.push_back(std::move(acks[i]));
            (void)s->Step();  // the ACK applied: State 0
        }
        const auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (!s->tree->GetOutgoing().empty()) state.SkipWithError("a change was not acknowledged");
        totalNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        storeNs += static_cast<double>(s->store.OwnNanoseconds() - storeBefore);
        saves += s->tree->GetSaveCount() - savesBefore;
        changes += kChanges;
        s.reset();
        state.ResumeTiming();
    }
    const double ownUs = (totalNs - storeNs) / changes / 1000.0;
    state.counters["total_us_per_change"] = totalNs / changes / 1000.0;
    state.counters["store_us_per_change"] = storeNs / changes / 1000.0;
    state.counters["own_us_per_change"] = ownUs;
    // Database saves (each writes the whole database) inside the measured time.
    state.counters["saves_per_change"] = saves / changes;
    char what[128];
    std::snprintf(what, sizeof what, "read mark from report to ack, 10,000 mails, logger level %d (own share, %.1f saves)",
                  level, saves / changes);
    if (level == 0) {
        GoalLine(what, ownUs, "us/change", storeNs / changes / 1000.0, "the fake store's share", 25.0);
    } else {
        char line[256];
        std::snprintf(line, sizeof line, "figure: %s: %.2f us/change, fake store %.2f us (goal only at level 0)",
                      what, ownUs, storeNs / changes / 1000.0);
        g_goalLines.Set(what, line);
    }
}
BENCHMARK(BM_ReadMarkToAck)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
