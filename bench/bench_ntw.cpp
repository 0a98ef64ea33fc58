// Round trips of 64 KiB messages through CNtwImpl on a direct loopback link.
//
// BM_NtwRoundTrip64K: the peer is a bare mirror that sends every data message
// back as it came (the client can read its own message: same password). A round
// trip then holds two CEncComp passes, the client's encryption and decryption;
// BM_EncCompTwoPasses does exactly those on the same body, so the transport's
// own cost (framing, CRCs, buffers, loopback) is the difference between them.
//
// BM_NtwRoundTrip64KFakeServer: the same against the test fake server, which
// decrypts, records and encrypts again (four passes; BM_EncCompFourPasses).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <memory>
#include <thread>
#include <vector>

#include "kavrolib/Ntw/src/EncComp.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "tests/kavrolib/FakeSyncServer.h"

namespace {

// Each round trip sends exactly this many bytes each way, and the byte rate counts it once per
// iteration.
constexpr size_t kBodySize = 64 * 1024;

// Mail-like text, compressible as mail is.
std::vector<unsigned char> Body()
{
    static const char* words[] = {"the",    "meeting", "is",      "moved",  "to",   "Thursday", "please",
                                  "confirm", "regards", "from",   "sent",   "attachment", "report", "quarter"};
    std::vector<unsigned char> out;
    // A fixed linear congruential sequence (multiplier 1103515245, increment 12345) makes the same
    // text on every call and run.
    uint32_t seed = 12345;
    while (out.size() < kBodySize) {
        seed = seed * 1103515245u + 12345u;
        const char* w = words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))];
        while (*w)
            out.push_back(static_cast<unsigned char>(*w++));
        // A newline follows a word when the top four bits of the seed are zero, on average one
        // word in 16. Otherwise a space follows.
        out.push_back((seed >> 28) == 0 ? '\n' : ' ');
    }
    // The last word usually overshoots, so the body is cut to exactly 64 KiB, possibly mid-word.
    out.resize(kBodySize);
    return out;
}

// Accepts one connection, answers the login with "peer connected" and then
// mirrors every data message.
class Mirror {
public:
    bool Start()
    {
        // The address is bound with port 0, so the kernel picks a free loopback port, and
        // getsockname reads it back into m_port.
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(m_listen, 1) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        // The thread starts only after the socket is listening, so a client connecting as soon as
        // Start returns is queued by the backlog of 1.
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    ~Mirror()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_conn >= 0)
            ::shutdown(m_conn, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
        if (m_conn >= 0)
            ::close(m_conn);
    }
    uint16_t Port() const { return m_port; }

private:
    // recv may return fewer bytes than asked for, so it loops. A closed peer (0) or an error
    // returns false, which ends Run.
    bool ReadAll(unsigned char* p, size_t n)
    {
        while (n > 0) {
            ssize_t got = ::recv(m_conn, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    bool WriteAll(const unsigned char* p, size_t n)
    {
        while (n > 0) {
            // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
            // SIGPIPE.
            ssize_t put = ::send(m_conn, p, n, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            p += put;
            n -= static_cast<size_t>(put);
        }
        return true;
    }
    void Run()
    {
        m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_conn < 0)
            return;
        unsigned char head[5];
        std::vector<unsigned char> rest(128);
        // The login is read as a 5-byte head whose fifth byte gives a variable part, followed by
        // 36 further bytes. The bytes are read only to consume them: the reply does not depend on
        // them.
        if (!ReadAll(head, 5) || !ReadAll(rest.data(), head[4] + 36u))
            return;
        const unsigned char connected[8] = {0, 2, 0, 0, 0, 0, 0, 0};
        if (!WriteAll(connected, 8))
            return;
        std::vector<unsigned char> message;
        while (true) {
            message.resize(16);
            if (!ReadAll(message.data(), 16))
                return;
            // Bytes 4..7 of the 16-byte header hold a big-endian length that counts 8 header bytes
            // plus the payload. Example: 65,544 means 65,536 more bytes to read and 65,552 bytes
            // echoed back. Lengths below 8 or above 64 MiB end the loop.
            const uint32_t length = (uint32_t(message[4]) << 24) | (uint32_t(message[5]) << 16) |
                                    (uint32_t(message[6]) << 8) | message[7];
            if (length < 8 || length > (64u << 20))
                return;
            message.resize(16 + length - 8);
            if (!ReadAll(message.data() + 16, length - 8) || !WriteAll(message.data(), message.size()))
                return;
        }
    }

    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// One timed round trip per iteration on a logged-in transport.
void RoundTrips(benchmark::State& state, CNtwImpl& ntw)
{
    unsigned char* data = nullptr;
    DWORD length = 0;
    NTW_INTERFACE_RET r = NTW_INTERFACE_RET_NO_MESSAGE;
    // The first message must be the status answering the login before any data is sent. The wait
    // yields because it is not timed.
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
        // The reply is waited for with a busy spin, not a yield, so scheduler delays add as little
        // as possible to the timed round trip.
        while ((r = ntw.GetMessage(data, length)) == NTW_INTERFACE_RET_NO_MESSAGE) {
        }
        if (r != NTW_INTERFACE_RET_OK || length != body.size()) {
            state.SkipWithError("receive failed");
            break;
        }
        // Each received message is released before the next GetMessage.
        ntw.ReleaseMessage();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBodySize));
}

void BM_NtwRoundTrip64K(benchmark::State& state)
{
    // mirror is declared first, so ntw and box are destroyed before it, and the Mirror destructor
    // then shuts its sockets and joins its thread.
    Mirror mirror;
    ntwtest::CTransportSandbox box;
    if (!mirror.Start()) {
        state.SkipWithError("mirror did not start");
        return;
    }
    // Writes the transport's configuration into the sandbox so that the connection goes to the
    // mirror's port.
    box.WriteInit(mirror.Port());
    box.Logger().SetGlobalLevel(-1);
    CNtwImpl ntw(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(), nullptr);
    if (ntw.Connect(nullptr) != NTW_INTERFACE_RET_OK || ntw.SendAuthHeader() != NTW_INTERFACE_RET_OK) {
        state.SkipWithError("cannot connect");
        return;
    }
    RoundTrips(state, ntw);
    ntw.Disconnect(true);
}
BENCHMARK(BM_NtwRoundTrip64K)->UseRealTime();

void BM_EncCompTwoPasses(benchmark::State& state)
{
    const std::vector<unsigned char> body = Body();
    const CRMString password(u"secret");
    CEncComp enc;
    for (auto _ : state) {
        unsigned char* out = nullptr;
        LONG len = static_cast<LONG>(body.size());
        // The code reads the encrypted block as len bytes starting 16 bytes into out, and copies
        // it into its own buffer before the decryption pass.
        enc.CompressAndEncrypt(password, body.data(), out, 16, len, 1);
        std::vector<unsigned char> block(out + 16, out + 16 + len);
        unsigned char* plain = nullptr;
        LONG plainLen = len;
        enc.DecompressAndDecrypt(password, block.data(), plain, plainLen, 1);
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBodySize));
}
BENCHMARK(BM_EncCompTwoPasses)->UseRealTime();

void BM_NtwRoundTrip64KFakeServer(benchmark::State& state)
{
    ntwtest::SFakeServerOptions options;
    // With echo on, each data message comes back after the server's own decryption and
    // re-encryption, which makes four cipher passes per round trip.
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
    RoundTrips(state, ntw);
}
BENCHMARK(BM_NtwRoundTrip64KFakeServer)->UseRealTime();

void BM_EncCompFourPasses(benchmark::State& state)
{
    const std::vector<unsigned char> body = Body();
    const CRMString password(u"secret");
    CEncComp client;
    CEncComp server;
    for (auto _ : state) {
        // Side 0 is the client encrypting and the server decrypting. Side 1 is the reverse. Each
        // pass uses a different instance on each end, as a real pair of peers would.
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
BENCHMARK(BM_EncCompFourPasses)->UseRealTime();

}  // namespace
