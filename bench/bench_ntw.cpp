// Round trips of 64 KiB messages through CNtwImpl on a direct loopback link to
// the fake sync server, which decrypts each message and sends it back. A round
// trip holds four CEncComp passes (client encrypts, server decrypts and
// encrypts again, client decrypts); BM_EncCompFourPasses does exactly those on
// the same body, so the transport's own cost is the difference between the two.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "kavrolib/Ntw/src/EncComp.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "tests/kavrolib/FakeSyncServer.h"

namespace {

constexpr size_t kBodySize = 64 * 1024;

// Mail-like text, compressible as mail is.
std::vector<unsigned char> Body()
{
    static const char* words[] = {"the",    "meeting", "is",      "moved",  "to",   "Thursday", "please",
                                  "confirm", "regards", "from",   "sent",   "attachment", "report", "quarter"};
    std::vector<unsigned char> out;
    uint32_t seed = 12345;
    while (out.size() < kBodySize) {
        seed = seed * 1103515245u + 12345u;
        const char* w = words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))];
        while (*w)
            out.push_back(static_cast<unsigned char>(*w++));
        out.push_back((seed >> 28) == 0 ? '\n' : ' ');
    }
    out.resize(kBodySize);
    return out;
}

void BM_NtwRoundTrip64K(benchmark::State& state)
{
    ntwtest::SFakeServerOptions options;
    options.echo = true;
    ntwtest::CFakeSyncServer server(options);
    ntwtest::CTransportSandbox box;
    if (!server.Start()) {
        state.SkipWithError("fake server did not start");
        return;
    }
    box.WriteInit(server.Port());
    box.Logger().SetGlobalLevel(-1);
    CNtwImpl ntw(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(), nullptr);
    if (ntw.Connect(nullptr) != NTW_INTERFACE_RET_OK || ntw.SendAuthHeader() != NTW_INTERFACE_RET_OK) {
        state.SkipWithError("cannot connect");
        return;
    }
    unsigned char* data = nullptr;
    DWORD length = 0;
    NTW_INTERFACE_RET r = NTW_INTERFACE_RET_NO_MESSAGE;
    while ((r = ntw.GetMessage(data, length)) == NTW_INTERFACE_RET_NO_MESSAGE)
        std::this_thread::yield();
    if (r != NTW_INTERFACE_RET_STATUS) {
        state.SkipWithError("no login answer");
        return;
    }
    const std::vector<unsigned char> body = Body();
    for (auto _ : state) {
        if (ntw.PutMessage(body.data(), static_cast<DWORD>(body.size())) != NTW_INTERFACE_RET_OK) {
            state.SkipWithError("send failed");
            break;
        }
        while ((r = ntw.GetMessage(data, length)) == NTW_INTERFACE_RET_NO_MESSAGE) {
        }
        if (r != NTW_INTERFACE_RET_OK || length != body.size()) {
            state.SkipWithError("receive failed");
            break;
        }
        ntw.ReleaseMessage();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBodySize));
}
BENCHMARK(BM_NtwRoundTrip64K)->UseRealTime();

void BM_EncCompFourPasses(benchmark::State& state)
{
    const std::vector<unsigned char> body = Body();
    const CRMString password(u"secret");
    CEncComp client;
    CEncComp server;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            CEncComp& enc = side == 0 ? client : server;
            CEncComp& dec = side == 0 ? server : client;
            unsigned char* out = nullptr;
            LONG len = static_cast<LONG>(body.size());
            enc.CompressAndEncrypt(password, body.data(), out, 16, len, 1);
            std::vector<unsigned char> block(out + 16, out + 16 + len);
            unsigned char* plain = nullptr;
            LONG plainLen = len;
            dec.DecompressAndDecrypt(password, block.data(), plain, plainLen, 1);
            benchmark::DoNotOptimize(plain);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBodySize));
}
BENCHMARK(BM_EncCompFourPasses);

}  // namespace
