// Push latency: how long a mail the server writes takes to reach the store.
//
// BM_EnginePushLatency: one engine of the real dispatcher on a real runner thread,
// with its folder tree and transport (CFolderTree over CNtwImpl), the in-memory
// store adapter and the test sync server on loopback. The server side is the
// policy-driven peer: it answers the handshake (account ADD ACK, DBID ACK, the
// checksum of its map, an INIT ACK when the handset starts a pair exchange, PD
// ACKs, ACKs of the handset's items), maps the Inbox and then writes N single-mail ADD blocks at
// random gaps of 0-20 ms, so that blocks land while the runner waits, while it
// steps and while the socket monitor pauses after a wake. Each latency is from
// the moment the server's write of a block finished (its own stamp) to the folder
// tree handing that mail to the store (CommandAdd). Printed: p50, p90, p99 and
// max in milliseconds, beside the goals p50 <= 5 ms and p99 <= 50 ms. The
// account's directory (the folder tree's database file, saved in every step that
// writes to the store) is on tmpfs (tmpfs:1, where there is one) or under /tmp
// (tmpfs:0, the disk's cost included).
//
// BM_ReferenceLoopbackWake: the floor under the same schedule: a thread blocked
// in poll() on a loopback TCP connection reads each block a writer sends at the
// same random gaps; the latency is from the end of the write to the end of the
// read.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Common/RMThread.h"
#include "DbgLogger/DbgLogger.h"
#include "FakeFtPeer.h"
#include "FtHarness.h"
#include "Items/Mail.h"
#include "Platform/CodePage.h"
#include "kavrolib/src/EngineInterfaces.h"
#include "tests/kavrolib/FakeSyncServer.h"

using namespace ftharness;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSrvInbox = 0x5000000001ull;
constexpr uint64_t kSrvMail = 0x7000000000ull;
constexpr uint32_t kSeed = 20261214;
int g_pairExchanges = 0;  // INITs the handset sent (0 when the handshake checksum matched)

// The random gaps between pushes, the same for the engine and the reference.
std::vector<int> Gaps(size_t n)
{
    std::mt19937 rng(kSeed);
    std::uniform_int_distribution<int> gap(0, 20);
    std::vector<int> out(n);
    for (int& g : out) g = gap(rng);
    return out;
}

void ReportPercentiles(benchmark::State& state, std::vector<double> ms)
{
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p90_ms"] = at(0.90);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
}

// The application around the engine: hands out the in-memory store for every
// account and a fresh runner per engine (deleted after the dispatcher).
class BenchHost : public CFakeHost {
public:
    ~BenchHost() override
    {
        for (CRMOsThread* r : runners) delete r;
    }
    CRMOsThread* CreateEngineThread() override
    {
        runners.push_back(new CRMOsThread());
        return runners.back();
    }
    std::vector<CRMOsThread*> runners;
};

// The server's side: the policy-driven peer reads every block the server received
// and its answers (account ADD ACK, DBID ACK with the checksum of its map, INIT ACK,
// PD ACKs, ACKs of the handset's items) are cued into the server. Every cue is
// counted, so a pushed block's write time is found by its own cue number.
struct ServerSide {
    ServerSide(ntwtest::CFakeSyncServer& s, uint64_t accountLocal) : server(s), peer(accountLocal) {}
    void Cue(const ntwtest::Bytes& block)
    {
        server.CueData(block);
        ++cues;
    }
    ntwtest::CFakeSyncServer& server;
    CFakeFtPeer peer;
    size_t taken = 0;  // blocks of the server's received ones the peer has read
    size_t cues = 0;
};

// Plays the server until `done` holds for a message the handset sent, or `seconds`
// pass (0: one round). False on time-out.
bool PlayServer(ServerSide& side, const std::function<bool(const CFolderTreeCommand&)>& done, int seconds)
{
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    do {
        const std::vector<ntwtest::Bytes> received = side.server.Received();
        bool finished = false;
        for (; side.taken < received.size(); ++side.taken) {
            const size_t before = side.peer.Received().size();
            const ntwtest::Bytes answer = side.peer.Receive(received[side.taken]);
            if (!answer.empty()) side.Cue(answer);
            for (size_t k = before; k < side.peer.Received().size(); ++k)
                finished = finished || done(*side.peer.Received()[k]);
        }
        if (finished) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (SteadyClock::now() < end);
    return false;
}

void BM_EnginePushLatency(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<int> gaps = Gaps(n);
    std::vector<double> latencies;
    g_pairExchanges = 0;
    for (auto _ : state) {
        ntwtest::CFakeSyncServer server;
        if (!server.Start()) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::error_code ec;
        const bool tmpfs = state.range(1) != 0 && std::filesystem::is_directory("/dev/shm", ec);
        ntwtest::CTransportSandbox box(tmpfs ? "/dev/shm" : "/tmp");
        box.WriteInit(server.Port());
        CFakeMailPIM store;
        const uint64_t local = store.AccountLocal();
        store.Account() = box.Account();
        store.Account().SetLocal(local);
        store.Account().SetActive(1);
        store.Account().SetWeekDaysMask(0x7F);
        store.Account().SetStartMin(0);
        store.Account().SetEndMin(1439);
        store.Account().SetPeriodMin(0);
        const std::filesystem::path accountDir = std::filesystem::path(box.Dir()) / std::to_string(local);
        std::filesystem::create_directories(accountDir);
        for (const auto& e : std::filesystem::directory_iterator(box.Dir()))
            if (e.is_regular_file())
                std::filesystem::copy_file(e.path(), accountDir / e.path().filename(),
                                           std::filesystem::copy_options::overwrite_existing);

        // Each mail's subject is its number; the store stamps its arrival.
        std::unique_ptr<std::atomic<int64_t>[]> arrived(new std::atomic<int64_t>[n]);
        for (size_t i = 0; i < n; ++i) arrived[i] = 0;
        std::atomic<size_t> arrivals{0};
        store.OnAdd = [&](const CDBFTItem& d, const CItemBase* data) {
            const auto now = SteadyClock::now().time_since_epoch().count();
            const auto* mail = dynamic_cast<const CMail*>(data);
            if (!mail || d.Descr.Type == ITEM_TYPE_FOLDER) return;
            const std::string subject = plat::WideToUtf8(
                std::u16string(static_cast<const WCHAR*>(mail->GetSubject()), mail->GetSubject().GetLength()));
            const size_t i = std::strtoul(subject.c_str(), nullptr, 10);
            if (i < n && arrived[i].exchange(now) == 0) ++arrivals;
        };
        BenchHost host;
        host.store = &store;
        DbgLogger log(0);
        log.SetFiles(CRMString((box.Dir() + "/engine.txt").c_str()), nullptr, nullptr);
        IMAEngineDispatcher* engine = IMAEngineDispatcher::CreateEngine(&log);
        bool ok = engine && engine->Init(&host, &host, box.DirW(), nullptr) == 0;
        ServerSide side(server, local);
        // Handshake, then the Inbox mapped (its ADD acknowledged).
        ok = ok && PlayServer(side, [](const CFolderTreeCommand& c) {
                 return c.GetCommand() == FOLDER_TREE_COMMAND_ADD && static_cast<const CFTItemCommand&>(c).m_Descr.Type ==
                                                                          ITEM_TYPE_ACCOUNT;
             }, 30);
        ok = ok && PlayServer(side, [](const CFolderTreeCommand& c) {
                 return c.GetCommand() == FOLDER_TREE_COMMAND_DBID;
             }, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (ok) side.Cue(Block({FolderAddMsg(kSrvInbox, local, u"Inbox", FOLDER_TYPE_INBOX)}));
        ok = ok && PlayServer(side, [](const CFolderTreeCommand& c) {
                 return c.GetCommand() == FOLDER_TREE_COMMAND_ADD_ACK &&
                        static_cast<const CFTDescrCommand&>(c).m_Descr.Remote == kSrvInbox;
             }, 30);
        if (!ok) {
            IMAEngineDispatcher::DeleteEngine(engine);
            std::filesystem::remove_all(accountDir, ec);
            std::filesystem::remove(std::filesystem::path(box.Dir()) / "engine.txt", ec);
            state.SkipWithError("the engine did not complete the handshake");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        // The pushes, at the random gaps; the server stamps each write.
        std::vector<ntwtest::Bytes> blocks;
        blocks.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            std::unique_ptr<CMail> m(MakeMail(plat::Utf8ToWide(std::to_string(i)).c_str()));
            blocks.push_back(Block({AddMsg(kSrvMail + i, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *m)}));
        }
        const size_t writesBefore = server.CueWriteTimes().size();
        const size_t cuesBefore = side.cues;
        std::vector<size_t> mailWrite(n);  // index of each pushed block's write time
        for (size_t i = 0; i < n; ++i) {
            mailWrite[i] = writesBefore + (side.cues - cuesBefore);
            side.Cue(blocks[i]);
            // The peer answers meanwhile (PDs, the handset's items), as a server does.
            (void)PlayServer(side, [](const CFolderTreeCommand&) { return false; }, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(gaps[i]));
        }
        const auto end = SteadyClock::now() + std::chrono::seconds(30);
        while (arrivals.load() < n && SteadyClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::vector<SteadyClock::time_point> writes = server.CueWriteTimes();
        IMAEngineDispatcher::DeleteEngine(engine);
        std::filesystem::remove_all(accountDir, ec);
        std::filesystem::remove(std::filesystem::path(box.Dir()) / "engine.txt", ec);

        g_pairExchanges += side.peer.Count(FOLDER_TREE_COMMAND_INIT);
        if (arrivals.load() < n || writes.size() <= mailWrite[n - 1]) {
            state.SkipWithError("not every pushed mail reached the store");
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            const auto written = writes[mailWrite[i]].time_since_epoch().count();
            latencies.push_back(
                std::chrono::duration<double, std::milli>(SteadyClock::duration(arrived[i].load() - written)).count());
        }
    }
    ReportPercentiles(state, latencies);
    state.counters["pair_exchanges"] = g_pairExchanges;
    state.counters["goal_p50_ms"] = 5;
    state.counters["goal_p99_ms"] = 50;
    state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
}
BENCHMARK(BM_EnginePushLatency)->ArgNames({"mails", "tmpfs"})->Args({2000, 1})->Args({2000, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connected loopback TCP pair; false on failure.
bool LoopbackPair(int& writer, int& reader)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    writer = ok ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && writer >= 0 && ::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    reader = ok ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    if (!ok || reader < 0) {
        if (writer >= 0) ::close(writer);
        return false;
    }
    const int one = 1;
    (void)::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void BM_ReferenceLoopbackWake(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<int> gaps = Gaps(n);
    std::vector<double> latencies;
    for (auto _ : state) {
        int writer = -1, reader = -1;
        if (!LoopbackPair(writer, reader)) {
            state.SkipWithError("no loopback connection");
            return;
        }
        // A block of the size of one pushed mail.
        const std::vector<unsigned char> block(400, 0x5A);
        std::vector<SteadyClock::time_point> readAt(n);
        std::thread reading([&] {
            std::vector<unsigned char> buf(block.size());
            for (size_t i = 0; i < n; ++i) {
                size_t got = 0;
                while (got < buf.size()) {
                    pollfd p{reader, POLLIN, 0};
                    if (::poll(&p, 1, 10000) <= 0) return;
                    const ssize_t r = ::read(reader, buf.data() + got, buf.size() - got);
                    if (r <= 0) return;
                    got += static_cast<size_t>(r);
                }
                readAt[i] = SteadyClock::now();
            }
        });
        std::vector<SteadyClock::time_point> writtenAt(n);
        for (size_t i = 0; i < n; ++i) {
            if (::write(writer, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
            writtenAt[i] = SteadyClock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(gaps[i]));
        }
        reading.join();
        ::close(writer);
        ::close(reader);
        for (size_t i = 0; i < n; ++i)
            latencies.push_back(std::chrono::duration<double, std::milli>(readAt[i] - writtenAt[i]).count());
    }
    ReportPercentiles(state, latencies);
    state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
}
BENCHMARK(BM_ReferenceLoopbackWake)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
