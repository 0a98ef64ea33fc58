// The folder tree applying pushed mails: N incoming ADDs of typical mails (1 KB
// bodies, three recipients, one in ten with a 20 KB attachment) in blocks of at most
// 122,880 bytes into one folder, through the in-process link and the in-memory store,
// the account's directory on tmpfs where there is one. Printed per mail: the total,
// the store's share (its own counted time), the folder tree's own share (the rest)
// and the database saves, at logger level 0 (the shipped default) and 3. Goal: the
// own share at most 25 us per mail at 10,000 mails and level 0, and the per-mail cost
// at 100,000 at most 1.2 times the cost at 10,000.
// Also: an INIT of 10,000 pairs against 10,000 records, beside a bare
// std::unordered_map build and probe of the same pairs (the floor of any pairing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "FtHarness.h"
#include "Common/Crc32.h"
#include "Items/Attachment.h"
#include "Items/DBArray.h"
#include "Items/Mail.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"

using namespace ftharness;

namespace {

constexpr uint64_t kSrvInbox = 0x5000000001ull;
constexpr uint64_t kSrvMail = 0x7000000000ull;
constexpr size_t kMaxBlock = 122880;

std::string ScratchBase()
{
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A folder tree after its handshake with the Inbox mapped, in a fresh directory.
class Session {
public:
    explicit Session(int level) : m_clock(100000, 133000000000000000ull), m_log(level)
    {
        std::string tmpl = ScratchBase() + "/kavro-bench-ft-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) std::abort();
        m_dir = buf.data();
        m_log.SetFiles(plat::Utf8ToWide(m_dir + "/log.txt").c_str(), nullptr, nullptr);
        m_host.store = &m_store;
        m_accDescr.Descr = D(m_store.AccountLocal(), UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
        tree = std::make_unique<CTestFolderTree>(&m_log, CRMString(plat::Utf8ToWide(m_dir).c_str()));
        if (tree->Init(&m_host, &m_host, &m_accDescr, nullptr) != FT_RET_OK || tree->Connect() != FT_RET_OK)
            std::abort();
        Step();
        Push(Block({AccountAddAck(m_store.AccountLocal())}));
        Step();
        Push(Block({DBIDAckMsg(MSG_INTERFACE_RET_OK), InitCRCMsg(tree->ComputeInitCRC())}));
        Step();
        Push(Block({FolderAddMsg(kSrvInbox, m_store.AccountLocal(), u"Inbox", FOLDER_TYPE_INBOX)}));
        Step();
        if (!tree->IsHandshakeSeen()) std::abort();
        (void)tree->link->TakeSent();
    }
    ~Session()
    {
        tree.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void Push(Bytes block) { tree->link->inbox.push_back(std::move(block)); }
    FT_RET Step()
    {
        DWORD phase = 0;
        const FT_RET r = tree->Work(phase);
        if (r == FT_RET_COMM_ERROR && tree->Connect() != FT_RET_OK) std::abort();
        return r;
    }
    CFakeMailPIM& Store() { return m_store; }

    std::unique_ptr<CTestFolderTree> tree;

private:
    std::string m_dir;
    plat::VirtualClock m_clock;
    DbgLogger m_log;
    CFakeMailPIM m_store;
    CFakeHost m_host;
    CDBFTItem m_accDescr;
};

// CPU time of the calling thread: beside the wall clock, it shows the cost on a
// machine that other work keeps busy.
double ThreadCpuNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The own share per mail of each finished level-0 run, by N, for the scaling goal.
std::map<size_t, double>& OwnShareByCount()
{
    static std::map<size_t, double> shares;
    return shares;
}

// The reference for the scaling goal: the database's own insert of n mail records
// with store-like ids (a CRC-32 of a counter, so they land anywhere in the index)
// and server ids, in a bare CDBArray; wall-clock nanoseconds per record.
double CdbInsertNsPerRecord(size_t n)
{
    std::vector<std::unique_ptr<CDBFTItem>> records;
    records.reserve(n);
    for (uint32_t i = 1; records.size() < n; ++i) {
        const DWORD id = CCrc32::Update(0xFFFFFFFFu, &i, sizeof(i)) ^ 0xFFFFFFFFu;
        auto r = std::make_unique<CDBFTItem>();
        r->Descr = D(id, kSrvMail + i, 0x1234, ITEM_TYPE_MAIL);
        r->dbPresent = 1;
        records.push_back(std::move(r));
    }
    CDBArray db;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& r : records)
        if (!db.Add(r.get())) std::abort();
    const auto t1 = std::chrono::steady_clock::now();
    db.RemoveAllItems();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

std::map<size_t, double>& InsertByCount()
{
    static std::map<size_t, double> inserts;
    return inserts;
}

// The peer's blocks of n ADDs.
std::vector<Bytes> MailBlocks(size_t n)
{
    CStringArray to;
    for (const char16_t* r : {u"Ann Example <ann@example.com>", u"Bob Example <bob@example.com>",
                              u"Carol Example <carol@example.com>"}) {
        CRMString s(r);
        to.Add(s);
    }
    std::u16string body;
    while (body.size() < 1024) body += u"A line of an ordinary mail body, some words. ";
    body.resize(1024);
    std::vector<Bytes> blocks;
    std::vector<Bytes> messages;
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        std::unique_ptr<CMail> m(MakeMail(u"A typical subject line", false, body.c_str()));
        m->SetTo(to);
        if (i % 10 == 0) {
            CAttachmentArray atts;
            CAttachment a(0, 77);
            (void)a.Add(CRMString(u"report.pdf"), CRMString(u"application/pdf"), nullptr, 20 * 1024);
            atts.Add(a);
            m->SetAttachments(atts);
        }
        Bytes msg = AddMsg(kSrvMail + i, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *m);
        if (!messages.empty() && bytes + msg.size() + 4 > kMaxBlock) {
            blocks.push_back(Block(messages));
            messages.clear();
            bytes = 0;
        }
        bytes += msg.size() + 4;
        messages.push_back(std::move(msg));
    }
    if (!messages.empty()) blocks.push_back(Block(messages));
    return blocks;
}

void BM_IncomingAdds(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    const std::vector<Bytes> blocks = MailBlocks(n);
    double totalNs = 0, storeNs = 0, cpuNs = 0, saves = 0, mails = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = std::make_unique<Session>(level);
        const long long storeBefore = session->Store().OwnNanoseconds();
        const DWORD savesBefore = session->tree->GetSaveCount();
        const int addsBefore = session->Store().CallCount(CFakeMailPIM::kAdd);
        const uint64_t inbox = session->Store().Folder(FOLDER_TYPE_INBOX);
        // The peer's blocks wait in the link before the clock starts: copying them
        // is the test's cost, not the folder tree's.
        for (const Bytes& b : blocks) session->Push(b);
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = ThreadCpuNs();
        for (int guard = 0; session->Store().CallCount(CFakeMailPIM::kAdd) - addsBefore < static_cast<int>(n) &&
                            guard < 100000;
             ++guard)
            (void)session->Step();
        (void)session->Step();  // the step after the last block: the save the Part requires
        const double c1 = ThreadCpuNs();
        const auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (session->Store().CountItems(inbox) != n) state.SkipWithError("not every mail arrived");
        totalNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        cpuNs += c1 - c0;
        storeNs += static_cast<double>(session->Store().OwnNanoseconds() - storeBefore);
        saves += session->tree->GetSaveCount() - savesBefore;
        mails += static_cast<double>(n);
        session.reset();
        state.ResumeTiming();
    }
    const double own = (totalNs - storeNs) / mails / 1000.0;
    const double insert = level == 0 ? CdbInsertNsPerRecord(n) / 1000.0 : 0.0;
    state.counters["total_us_per_mail"] = totalNs / mails / 1000.0;
    state.counters["store_us_per_mail"] = storeNs / mails / 1000.0;
    state.counters["own_us_per_mail"] = own;
    state.counters["cpu_total_us_per_mail"] = cpuNs / mails / 1000.0;
    state.counters["own_goal_us"] = 25.0;
    state.counters["saves"] = saves / static_cast<double>(state.iterations());
    if (level == 0) state.counters["cdb_insert_us_per_mail"] = insert;
    state.SetItemsProcessed(static_cast<int64_t>(mails));
    if (level != 0) return;
    OwnShareByCount()[n] = own;
    InsertByCount()[n] = insert;
    if (n == 10000) {
        std::printf("GOAL own share at 10,000 mails (level 0): measured %.2f us/mail, goal <= 25 us/mail: %s\n",
                    own, own <= 25.0 ? "met" : "MISSED");
    }
    auto ten = OwnShareByCount().find(10000);
    if (n == 100000 && ten != OwnShareByCount().end()) {
        const double ratio = own / ten->second;
        std::printf("GOAL own share at 100,000 mails: measured %.2f us/mail, reference (10,000) %.2f us/mail, "
                    "ratio %.2f, goal <= 1.2: %s\n",
                    own, ten->second, ratio, ratio <= 1.2 ? "met" : "MISSED");
        // The growth the goal allows: the database's own insert, measured beside.
        const double tenInsert = InsertByCount()[10000];
        const double rest = own - insert, tenRest = ten->second - tenInsert;
        const double restRatio = rest / tenRest;
        std::printf("GOAL own share less the database's own insert (%.2f us at 100,000, %.2f us at 10,000): "
                    "measured %.2f us/mail, reference (10,000) %.2f us/mail, ratio %.2f, goal <= 1.2: %s\n",
                    insert, tenInsert, rest, tenRest, restRatio, restRatio <= 1.2 ? "met" : "MISSED");
    }
    std::fflush(stdout);
}
BENCHMARK(BM_IncomingAdds)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({1000, 3})
    ->Args({10000, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An INIT of 10,000 pairs (half of them known) against 10,000 records.
void BM_InitPairs(benchmark::State& state)
{
    constexpr uint64_t kRecords = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = std::make_unique<Session>(0);
        const uint64_t inbox = session->Store().Folder(FOLDER_TYPE_INBOX);
        std::vector<FTInitPair> peer = {{kSrvInbox, inbox, ITEM_TYPE_FOLDER}};
        for (uint64_t i = 0; i < kRecords; ++i) {
            auto* r = new CDBFTItem();
            r->Descr = D(0x100000 + i * 7919, kSrvMail + i, inbox, ITEM_TYPE_MAIL);
            r->dbPresent = 1;
            if (!session->tree->GetDatabase().Add(r)) std::abort();
            peer.push_back(FTInitPair{kSrvMail + i, 0x100000 + i * 7919, ITEM_TYPE_MAIL});
        }
        session->Push(Block({InitMsg(peer)}));
        state.ResumeTiming();
        (void)session->Step();
        state.PauseTiming();
        session.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_InitPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the pairing as a bare hash map build and probe of the same pairs.
void BM_ReferenceHashPairing(benchmark::State& state)
{
    constexpr uint64_t kRecords = 10000;
    for (auto _ : state) {
        std::unordered_map<uint64_t, uint64_t> peer;
        peer.reserve(kRecords);
        for (uint64_t i = 0; i < kRecords; ++i) peer.emplace(kSrvMail + i, 0x100000 + i * 7919);
        uint64_t matched = 0;
        for (uint64_t i = 0; i < kRecords; ++i) {
            auto f = peer.find(kSrvMail + i);
            matched += f != peer.end() && f->second == 0x100000 + i * 7919;
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ReferenceHashPairing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
