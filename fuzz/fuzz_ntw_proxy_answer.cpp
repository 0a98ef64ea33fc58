// The transport in client mode on random answers: the proxy's answers to
// CONNECT and to absolute-URL requests (with Basic and NTLM challenges), the
// SOCKS4 and SOCKS5 replies, and the server's answers to the login (status,
// redirect, error and data messages), through every proxy mode.
//
// Input: byte 0 chooses the setting: bits 0-2 the proxy mode (0..5, 6 and 7
// count as 0 and 5), bit 3 HTTP tunnelling, bit 4 proxy credentials. The rest
// is everything the peer (proxy or server) sends on the first connection,
// followed by the end of the stream; later connections (after a 407) get an
// empty answer. The transport is driven as the folder tree drives it: Connect,
// SendAuthHeader, then GetMessage until it closes the link.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/ScratchDir.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "kavrolib/src/Settings.h"

namespace {

constexpr int kMaxCalls = 2000;

// A loopback listener for one input. The first connection accepted gets the
// answer; the peer writes it, ends its side and reads whatever the transport
// sends until the transport closes. Later connections get nothing.
class Peer {
public:
    Peer(const uint8_t* data, size_t size) : m_answer(data, data + size)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            abort();
        m_port = ntohs(a.sin_port);
        m_accepter = std::thread([this] { Run(); });
    }
    // Call only after the transport has closed every connection.
    ~Peer()
    {
        m_stop = true;
        m_accepter.join();
        for (std::thread& t : m_servers) t.join();
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    // Waits (up to a second) until the answer is out, so that what the transport
    // reads does not depend on thread timing.
    void WaitWritten()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_written.wait_for(guard, std::chrono::seconds(1), [this] { return m_done; });
    }

private:
    void Run()
    {
        bool first = true;
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 5) != 1) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const bool answer = first;
            first = false;
            m_servers.emplace_back([this, fd, answer] { Serve(fd, answer); });
        }
    }
    void Serve(int fd, bool answer)
    {
        size_t done = 0;
        while (answer && done < m_answer.size()) {
            const ssize_t n = ::send(fd, m_answer.data() + done, m_answer.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        if (answer) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
            m_written.notify_all();
        }
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }

    const std::vector<uint8_t> m_answer;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accepter;
    std::vector<std::thread> m_servers;  // the accepting thread's only
    std::mutex m_lock;
    std::condition_variable m_written;
    bool m_done = false;
};

void SetWide(WCHAR* field, const char* text)
{
    size_t i = 0;
    for (; text[i]; ++i)
        field[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    field[i] = 0;
}

// Fresh settings for every input: a redirect in the previous one rewrote them.
void WriteSettings(int mode, bool tunnelling, bool credentials, uint16_t port)
{
    const std::string dir = fuzz::ScratchDir("proxy");
    const std::string server = mode == 0 ? "127.0.0.1:" + std::to_string(port) : std::string("127.0.0.1");
    const std::string init = "ServerAddress " + server + "\r\n";
    FILE* f = std::fopen((dir + "/init_sett.txt").c_str(), "wbe");
    if (!f) abort();
    std::fwrite(init.data(), 1, init.size(), f);
    std::fclose(f);
    CurrentSettings s;
    FillDefaultCurrentSettings(s);
    s.ProxyMode = mode;
    SetWide(s.ProxyServer, "127.0.0.1");
    s.ProxyPort = port;
    s.UseHttpTunneling = tunnelling ? 1 : 0;
    s.ProxyNeedUserPsw = credentials ? 1 : 0;
    if (credentials) {
        SetWide(s.ProxyUser, "CORP\\user");
        SetWide(s.ProxyPwd, "proxy-pw");
    }
    if (!WriteCurrentSettings(s, CRMString(dir.c_str()))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    static DbgLogger logger(-1);
    int mode = data[0] & 7;
    if (mode > 5) mode = mode == 6 ? 0 : 5;
    Peer peer(data + 1, size - 1);
    WriteSettings(mode, (data[0] & 8) != 0, (data[0] & 16) != 0, peer.Port());

    CMAAccount account;
    account.SetLocal(7);
    account.SetUser(CRMString("user@example.com"));
    account.SetPwd(CRMString("secret"));
    const std::string dir = fuzz::ScratchDir("proxy");
    CNtwImpl ntw(&logger, nullptr, nullptr, CRMString(dir.c_str()), CRMString(), &account, nullptr);
    if (ntw.Connect(nullptr) == NTW_INTERFACE_RET_OK && ntw.SendAuthHeader() == NTW_INTERFACE_RET_OK) {
        peer.WaitWritten();
        for (int i = 0; i < kMaxCalls && ntw.IsConnected(); ++i) {
            unsigned char* body = nullptr;
            DWORD length = 0;
            const NTW_INTERFACE_RET r = ntw.GetMessage(body, length);
            if (r == NTW_INTERFACE_RET_OK) {
                volatile unsigned char sum = 0;
                for (DWORD k = 0; k < length; ++k)
                    sum = static_cast<unsigned char>(sum + body[k]);
                ntw.ReleaseMessage();
            }
        }
    }
    ntw.Disconnect(true);
    return 0;
}
