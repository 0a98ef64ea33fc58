/*
 * Runs a loopback sync peer on its own thread for transport tests: Start binds a kernel-chosen
 * port, and Run polls the listening socket, a wake pipe and every open connection. Incoming bytes
 * collect per connection and Process classifies them as a SOCKS handshake, an HTTP request
 * (CONNECT tunnel or a body of framed messages) or raw frames, while ProcessMtp parses frames,
 * checks logins and CRCs and builds answers. Tests queue answers with the Cue methods from their
 * own thread; m_mutex guards the cue queue and every recorded observation, and Wake makes the poll
 * loop notice new cues, drops and Stop at once. CTransportSandbox gives a scratch directory with
 * settings files, a logger and an account whose credentials match the default server options.
 */
#include "tests/kavrolib/FakeSyncServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <system_error>
#include <thread>

#include "Common/Crc32.h"
#include "Common/RMString.h"
#include "kavrolib/Ntw/src/EncComp.h"
#include "kavrolib/Ntw/src/NtwFormat.h"

namespace ntwtest {

namespace {

// Upper bound on both an HTTP Content-Length and a data frame body; anything larger is treated as
// a broken frame and the connection is closed.
constexpr size_t kMaxBody = 64u * 1024u * 1024u;
// Size of each chunk in a chunked HTTP answer.
constexpr size_t kChunk = 1000;

// Reads the big-endian length field of a data frame.
DWORD BigEndian(const uint8_t* p)
{
    return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

// Reads the little-endian CRC fields of a data frame.
DWORD LittleEndian(const uint8_t* p)
{
    return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

void Append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

void Append(Bytes& to, const std::string& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// Case-insensitive search in a head.
const char* FindNoCase(const std::string& text, const char* what)
{
    const size_t n = std::strlen(what);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, what, n) == 0)
            return text.c_str() + i;
    return nullptr;
}

}  // namespace

// The options are fixed for the server's life; the thread and sockets appear only with Start.
CFakeSyncServer::CFakeSyncServer(SFakeServerOptions options) : m_options(std::move(options)) {}

CFakeSyncServer::~CFakeSyncServer()
{
    // Joins the server thread before any member it reads is destroyed.
    Stop();
}

bool CFakeSyncServer::Start()
{
    // Listens on loopback only, with a port of zero so the kernel picks a free one that
    // getsockname then reports in m_port.
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listen, 16) != 0)
        return false;
    socklen_t len = sizeof(addr);
    if (::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    m_port = ntohs(addr.sin_port);
    // The wake pipe is non-blocking so Run can drain it until empty and Wake never blocks when it
    // is already full.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    m_stop = false;
    // The thread starts last, after every descriptor it polls exists.
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CFakeSyncServer::Stop()
{
    // Setting m_stop and waking makes poll return at once instead of after its 200 ms timeout;
    // connections are closed only after the join, when no thread reads them anymore.
    if (m_thread.joinable()) {
        m_stop = true;
        Wake();
        m_thread.join();
    }
    for (Conn& c : m_conns)
        ::close(c.fd);
    m_conns.clear();
    if (m_listen >= 0)
        ::close(m_listen);
    m_listen = -1;
    for (int& fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void CFakeSyncServer::Wake()
{
    // A failed or short write is ignored: a full pipe already holds a pending wake.
    if (m_wake[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake[1], &b, 1);
    }
}

void CFakeSyncServer::Push(Cue cue)
{
    {
        // The cue is queued under the lock but the wake is sent outside it, so the server thread
        // may take the lock as soon as it wakes.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cues.push_back(std::move(cue));
    }
    Wake();
}

// ----- cues -----

void CFakeSyncServer::CueData(const Bytes& payload)
{
    // Data cues are built now with the current password and key fill cycle, not when they are
    // sent.
    Push({false, DataMessage(payload)});
}

void CFakeSyncServer::CueRaw(const Bytes& bytes)
{
    Push({false, bytes});
}

void CFakeSyncServer::CueKeepAliveAnswer()
{
    Push({false, KeepAliveMessage()});
}

void CFakeSyncServer::CueError(uint16_t code)
{
    Push({false, ErrorMessage(code)});
}

void CFakeSyncServer::CueStatus(uint8_t status)
{
    Push({false, StatusMessage(status)});
}

void CFakeSyncServer::CueRedirect(const std::string& host)
{
    Push({false, RedirectMessage(host)});
}

void CFakeSyncServer::CueHttpHead(const std::string& head)
{
    // Marked as a head: SendHttpAnswer sends it alone in place of the generated HTTP answer; on a
    // raw link FlushCues writes it like any other cue.
    Push({true, Bytes(head.begin(), head.end())});
}

void CFakeSyncServer::CueBadHeaderCrc(const Bytes& payload)
{
    // Corrupts the header CRC so the receiver must reject the frame.
    Push({false, DataMessageWith(payload, m_options.password, m_options.keyFillCycle, true, false)});
}

void CFakeSyncServer::CueBadPayloadCrc(const Bytes& payload)
{
    Push({false, DataMessageWith(payload, m_options.password, m_options.keyFillCycle, false, true)});
}

void CFakeSyncServer::DropConnections()
{
    // Run closes every connection at the start of its next turn; the wake makes that turn come
    // now.
    m_drop = true;
    Wake();
}

// ----- builders -----

Bytes CFakeSyncServer::DataMessage(const Bytes& payload) const
{
    return DataMessageWith(payload, m_options.password, m_options.keyFillCycle, false, false);
}

Bytes CFakeSyncServer::DataMessageWith(const Bytes& payload, const std::string& password, const std::string& cycle,
                                       bool corruptHeaderCrc, bool corruptPayloadCrc)
{
    // CompressAndEncrypt leaves kDataHeaderSize free bytes at the front of out and updates length
    // to the encoded size, so the message is that header space followed by length encoded bytes,
    // and BuildDataHeader then fills the header over the encoded block.
    CEncComp enc;
    if (!cycle.empty())
        enc.SetKeyFillCycle(cycle.c_str());
    unsigned char* out = nullptr;
    LONG length = static_cast<LONG>(payload.size());
    if (enc.CompressAndEncrypt(CRMString(password.c_str()), payload.data(), out,
                               static_cast<LONG>(ntw::kDataHeaderSize), length, 1) != ENC_COMP_OK)
        return {};
    Bytes msg(out, out + ntw::kDataHeaderSize + static_cast<size_t>(length));
    ntw::BuildDataHeader(msg.data(), 1, 0, msg.data() + ntw::kDataHeaderSize, static_cast<DWORD>(length));
    // Bytes 8 and 12 lie in the header CRC and payload CRC fields that ProcessMtp reads at offsets
    // 8 and 12, so each flip breaks exactly one of the two checks.
    if (corruptHeaderCrc)
        msg[8] ^= 0x5A;
    if (corruptPayloadCrc)
        msg[12] ^= 0x5A;
    return msg;
}

Bytes CFakeSyncServer::StatusMessage(uint8_t status)
{
    // Status frames are always eight bytes, which is what ProcessMtp consumes for them.
    return Bytes{status, ntw::NTW_KIND_STATUS, 0, 0, 0, 0, 0, 0};
}

Bytes CFakeSyncServer::RedirectMessage(const std::string& host)
{
    const DWORD n = static_cast<DWORD>(host.size());
    // Bytes 4 to 7 carry the host length big-endian, followed by the host itself; a four-character
    // host gives 0, 0, 0, 4.
    Bytes msg{ntw::NTW_STATUS_REDIRECT, ntw::NTW_KIND_STATUS, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16),
              uint8_t(n >> 8), uint8_t(n)};
    Append(msg, host);
    return msg;
}

Bytes CFakeSyncServer::ErrorMessage(uint16_t code)
{
    // The code goes little-endian into bytes 2 and 3; ProcessMtp counts an error frame with code
    // zero as a soft disconnect.
    return Bytes{1, ntw::NTW_KIND_ERROR, uint8_t(code & 0xFF), uint8_t(code >> 8)};
}

Bytes CFakeSyncServer::KeepAliveMessage()
{
    // Keep-alive frames are four bytes, as ProcessMtp consumes them.
    return Bytes{1, ntw::NTW_KIND_KEEP_ALIVE, 0, 0};
}

// ----- observations -----

std::vector<Bytes> CFakeSyncServer::Received() const
{
    // Returns a copy taken under the lock, because the server thread keeps appending.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

size_t CFakeSyncServer::ReceivedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

std::vector<std::string> CFakeSyncServer::RequestHeads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heads;
}

std::vector<Bytes> CFakeSyncServer::ProxyRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_proxyRequests;
}

Bytes CFakeSyncServer::LastLoginBlock() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastLogin;
}

bool CFakeSyncServer::WaitFor(const std::function<bool()>& cond, int timeoutMs)
{
    // Polls every 2 ms, and checks once more after the deadline so a condition met in the final
    // interval still counts; a timeout of zero or less makes that one check the only one.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// ----- the server thread -----

bool CFakeSyncServer::SendAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE; EINTR
        // is retried, and any other error or a zero-byte send ends with false.
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void CFakeSyncServer::Accept()
{
    // Called only after poll reported the listening socket readable, so accept does not block; a
    // failure is simply skipped.
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    Conn c;
    c.fd = fd;
    // Every connection gets the next serial, and m_connections counts all accepted ones, including
    // those already closed.
    c.serial = ++m_nextSerial;
    m_conns.push_back(std::move(c));
    ++m_connections;
}

void CFakeSyncServer::Run()
{
    // One buffer serves all connections; each recv moves up to 256 KiB into that connection's own
    // input.
    std::vector<uint8_t> buffer(256 * 1024);
    while (!m_stop) {
        // exchange clears the flag while reading it, so one DropConnections closes the connections
        // open now and later ones stay.
        if (m_drop.exchange(false)) {
            for (Conn& c : m_conns)
                ::close(c.fd);
            m_conns.clear();
        }
        std::vector<pollfd> fds;
        // The listening socket and the wake pipe always occupy slots 0 and 1, so connection i is
        // slot i + 2.
        fds.push_back({m_listen, POLLIN, 0});
        fds.push_back({m_wake[0], POLLIN, 0});
        for (const Conn& c : m_conns)
            fds.push_back({c.fd, POLLIN, 0});
        // The 200 ms timeout bounds how long a stop goes unnoticed without a wake; a poll error
        // other than EINTR ends the thread.
        if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            char sink[64];
            // Drains every pending wake byte so the pipe does not stay readable and spin the loop.
            while (::read(m_wake[0], sink, sizeof(sink)) > 0) {
            }
        }
        std::vector<size_t> dead;
        for (size_t i = 0; i < m_conns.size(); ++i) {
            // A hang-up or error also leads to recv, which then returns zero or less and marks the
            // connection dead.
            if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Conn& c = m_conns[i];
            ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                dead.push_back(i);
                continue;
            }
            m_bytesReceived += static_cast<uint64_t>(n);
            c.in.insert(c.in.end(), buffer.begin(), buffer.begin() + n);
            if (!Process(c))
                dead.push_back(i);
        }
        // Dead indices are erased from the back so each erase leaves the remaining indices valid.
        for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
            ::close(m_conns[*it].fd);
            m_conns.erase(m_conns.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        // Accepting after the scan keeps the poll slots matching m_conns for the loop above.
        if (fds[0].revents & POLLIN)
            Accept();
        // Cues go unasked only to the newest connection, and only once it has shown raw framing;
        // HTTP links get theirs inside SendHttpAnswer.
        if (!m_conns.empty() && m_conns.back().mode == LinkMode::Raw)
            FlushCues(m_conns.back());
    }
}

void CFakeSyncServer::FlushCues(Conn& c)
{
    // All queued cues are taken in one swap and written without holding the lock, so tests can
    // keep queueing meanwhile.
    std::deque<Cue> cues;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        cues.swap(m_cues);
    }
    for (const Cue& cue : cues) {
        SendAll(c.fd, cue.bytes.data(), cue.bytes.size());
        // The time after each write is kept for tests that check when cues reached the wire.
        const auto written = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cueWrites.push_back(written);
    }
}

std::vector<std::chrono::steady_clock::time_point> CFakeSyncServer::CueWriteTimes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cueWrites;
}

void CFakeSyncServer::SendHttpAnswer(Conn& c, const Bytes& produced, bool keepAliveRequest)
{
    Bytes body = produced;
    Bytes head;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A head cue at the front replaces the whole answer, dropping what ProcessMtp produced;
        // otherwise every data cue up to the next head cue is appended after the produced frames.
        if (!m_cues.empty() && m_cues.front().head) {
            head = m_cues.front().bytes;
            m_cues.pop_front();
        } else {
            while (!m_cues.empty() && !m_cues.front().head) {
                Append(body, m_cues.front().bytes);
                m_cues.pop_front();
            }
        }
    }
    if (!head.empty()) {
        SendAll(c.fd, head.data(), head.size());
        return;
    }
    (void)keepAliveRequest;
    Bytes answer;
    // Nothing to send still answers the request, with an empty 204.
    if (body.empty()) {
        Append(answer, std::string("HTTP/1.1 204 No Content\r\n\r\n"));
    } else if (m_options.chunked) {
        Append(answer, std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n"));
        // Splits the body into 1000-byte chunks with hex size lines: 2500 bytes give chunks of
        // 3e8, 3e8 and 1f4, then the zero-size terminator.
        for (size_t at = 0; at < body.size(); at += kChunk) {
            const size_t n = std::min(kChunk, body.size() - at);
            char line[32];
            std::snprintf(line, sizeof(line), "%zx\r\n", n);
            Append(answer, std::string(line));
            answer.insert(answer.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                          body.begin() + static_cast<std::ptrdiff_t>(at + n));
            Append(answer, std::string("\r\n"));
        }
        Append(answer, std::string("0\r\n\r\n"));
    } else {
        char head2[160];
        std::snprintf(head2, sizeof(head2),
                      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %zu\r\n\r\n",
                      body.size());
        Append(answer, std::string(head2));
        Append(answer, body);
    }
    SendAll(c.fd, answer.data(), answer.size());
}

// Parses one frame at data and returns the bytes it used, zero when more input is needed, or -1
// when the connection must be closed; answers are appended to answer.
int64_t CFakeSyncServer::ProcessMtp(const uint8_t* data, size_t size, Bytes& answer)
{
    if (size < 4)
        return 0;
    const uint8_t kind = data[1];
    if (kind == 0) {
        // Login block.
        if (size < 5)
            return 0;
        // A login block is five bytes, then l bytes of user name, the challenge, the digest and
        // four more bytes; its full size must be present before it is checked.
        const size_t l = data[4];
        const size_t total = 5 + l + ntw::kChallengeSize + ntw::kDigestSize + 4;
        if (size < total)
            return 0;
        char user[ntw::kMaxEncodedText + 1];
        char password[ntw::kMaxEncodedText + 1];
        const DWORD userLen = ntw::EncodeLoginText(m_options.user.c_str(), user);
        const DWORD passwordLen = ntw::EncodeLoginText(m_options.password.c_str(), password);
        const uint8_t* challenge = data + 5 + l;
        const BYTE* parts[3] = {data + 5, challenge, reinterpret_cast<const BYTE*>(password)};
        const size_t lengths[3] = {l, ntw::kChallengeSize, passwordLen};
        BYTE digest[ntw::kDigestSize] = {};
        // Accepted only when the user name matches the encoded configured user and the MD5 of user
        // name, challenge and encoded configured password equals the digest that follows the
        // challenge.
        const bool ok = l == userLen && std::memcmp(data + 5, user, l) == 0 && ntw::Md5(parts, lengths, 3, digest) &&
                        std::memcmp(digest, challenge + ntw::kChallengeSize, ntw::kDigestSize) == 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Kept whether or not the login succeeded, so tests can inspect a rejected block too.
            m_lastLogin.assign(data, data + total);
        }
        if (ok) {
            ++m_goodLogins;
            if (m_options.answerPeerConnected)
                Append(answer, StatusMessage(ntw::NTW_STATUS_PEER_CONNECTED));
        } else {
            ++m_badLogins;
            Append(answer, StatusMessage(ntw::NTW_STATUS_AUTH_FAILED));
        }
        return static_cast<int64_t>(total);
    }
    switch (kind) {
    case ntw::NTW_KIND_KEEP_ALIVE:
        ++m_keepAlives;
        if (m_options.answerKeepAlives)
            Append(answer, KeepAliveMessage());
        return 4;
    case ntw::NTW_KIND_ERROR:
        if (data[2] == 0 && data[3] == 0)
            ++m_softDisconnects;
        return 4;
    case ntw::NTW_KIND_STATUS:
        return size < 8 ? 0 : 8;
    case ntw::NTW_KIND_DATA: {
        if (size < ntw::kDataHeaderSize)
            return 0;
        const DWORD length = BigEndian(data + 4);
        // The length field counts kLengthOverhead as well as the body; a length below it or a body
        // above kMaxBody cannot be framed, so the connection ends.
        if (length < ntw::kLengthOverhead || length - ntw::kLengthOverhead > kMaxBody) {
            ++m_badFrames;
            return -1;
        }
        const size_t body = length - ntw::kLengthOverhead;
        if (size < ntw::kDataHeaderSize + body)
            return 0;
        const uint8_t* block = data + ntw::kDataHeaderSize;
        const bool headerOk = LittleEndian(data + 8) == ntw::HeaderCrc(data);
        const bool bodyOk = LittleEndian(data + 12) == CCrc32::Update(0, block, body);
        // A CRC mismatch still consumes the whole frame, so the link carries on with the next
        // frame and only m_badFrames records it.
        if (!headerOk || !bodyOk) {
            ++m_badFrames;
            return static_cast<int64_t>(ntw::kDataHeaderSize + body);
        }
        CEncComp enc;
        if (!m_options.keyFillCycle.empty())
            enc.SetKeyFillCycle(m_options.keyFillCycle.c_str());
        unsigned char* out = nullptr;
        LONG outLen = static_cast<LONG>(body);
        if (enc.DecompressAndDecrypt(CRMString(m_options.password.c_str()), block, out, outLen, 1) != ENC_COMP_OK) {
            ++m_badFrames;
            return static_cast<int64_t>(ntw::kDataHeaderSize + body);
        }
        Bytes payload(out, out + outLen);
        // With echo, the decoded payload goes back re-encoded with the server's own settings.
        if (m_options.echo)
            Append(answer, DataMessage(payload));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(std::move(payload));
        }
        return static_cast<int64_t>(ntw::kDataHeaderSize + body);
    }
    default:
        ++m_badFrames;
        return -1;
    }
}

// Handles one step of the proxy handshake with the same return rule as ProcessMtp, advancing
// c.socks between steps; Process guarantees c.in is not empty.
int64_t CFakeSyncServer::ProcessSocks(Conn& c)
{
    const Bytes& in = c.in;
    auto record = [this](const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_proxyRequests.emplace_back(p, p + n);
    };
    if (c.socks == SocksState::None && in[0] == 4) {
        // SOCKS4: VN CD DSTPORT DSTIP USERID 0 [HOST 0]
        if (in.size() < 9)
            return 0;
        // The request ends at the zero byte after the user id, searched from byte 8 on.
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(in.data() + 8, 0, in.size() - 8));
        if (!end)
            return 0;
        size_t total = static_cast<size_t>(end - in.data()) + 1;
        // An address of the form 0.0.0.x with x not zero announces a host name after the user id,
        // so the request then ends at a second zero byte.
        if (in[4] == 0 && in[5] == 0 && in[6] == 0 && in[7] != 0) {
            const uint8_t* hostEnd =
                static_cast<const uint8_t*>(std::memchr(in.data() + total, 0, in.size() - total));
            if (!hostEnd)
                return 0;
            total = static_cast<size_t>(hostEnd - in.data()) + 1;
        }
        record(in.data(), total);
        // The reply echoes the requested port and address bytes from the request.
        const uint8_t reply[8] = {0, 0x5A, in[2], in[3], in[4], in[5], in[6], in[7]};
        SendAll(c.fd, reply, sizeof(reply));
        return static_cast<int64_t>(total);
    }
    if (c.socks == SocksState::None) {
        // SOCKS5 greeting: 5 NMETHODS METHODS
        if (in.size() < 2 || in.size() < 2u + in[1])
            return 0;
        const size_t total = 2u + in[1];
        record(in.data(), total);
        const bool wantAuth = !m_options.socksUser.empty();
        bool offered = false;
        // A SOCKS user in the options requires method 2 to be offered, otherwise method 0; the
        // reply names that method, or 0xFF and a closed connection when it is missing.
        for (size_t i = 2; i < total; ++i)
            offered = offered || in[i] == (wantAuth ? 2 : 0);
        const uint8_t reply[2] = {5, static_cast<uint8_t>(offered ? (wantAuth ? 2 : 0) : 0xFF)};
        SendAll(c.fd, reply, 2);
        if (!offered)
            return -1;
        c.socks = wantAuth ? SocksState::Socks5Auth : SocksState::Socks5Connect;
        return static_cast<int64_t>(total);
    }
    if (c.socks == SocksState::Socks5Auth) {
        // Waits until the user length, the user name, the password length and the password have
        // all arrived.
        if (in.size() < 2 || in.size() < 3u + in[1] || in.size() < 3u + in[1] + in[2u + in[1]])
            return 0;
        const size_t ulen = in[1];
        const size_t plen = in[2 + ulen];
        const size_t total = 3 + ulen + plen;
        record(in.data(), total);
        // Both the user name and the password must equal the configured SOCKS credentials; a
        // mismatch is answered with status 1 and the connection is closed.
        const bool ok = std::string(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(ulen)) ==
                            m_options.socksUser &&
                        std::string(in.begin() + 3 + static_cast<std::ptrdiff_t>(ulen),
                                    in.begin() + static_cast<std::ptrdiff_t>(total)) == m_options.socksPassword;
        const uint8_t reply[2] = {1, static_cast<uint8_t>(ok ? 0 : 1)};
        SendAll(c.fd, reply, 2);
        if (!ok)
            return -1;
        c.socks = SocksState::Socks5Connect;
        return static_cast<int64_t>(total);
    }
    // SOCKS5 connect: 5 1 0 ATYP ADDR PORT
    if (in.size() < 5)
        return 0;
    size_t total = 0;
    // Address type 1 is a four-byte address and type 3 a name with a length byte; any other type
    // closes the connection.
    if (in[3] == 1)
        total = 4 + 4 + 2;
    else if (in[3] == 3)
        total = 4 + 1 + in[4] + 2u;
    else
        return -1;
    if (in.size() < total)
        return 0;
    record(in.data(), total);
    const uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    SendAll(c.fd, reply, sizeof(reply));
    // The handshake is complete: later bytes go to the HTTP or frame parsing.
    c.socks = SocksState::None;
    return static_cast<int64_t>(total);
}

bool CFakeSyncServer::Process(Conn& c)
{
    // Consumes as many whole units from c.in as it holds; returning false closes the connection,
    // true keeps it waiting for more.
    while (!c.in.empty()) {
        // The proxy roles come first on a fresh connection.
        if ((c.first && (c.in[0] == 4 || c.in[0] == 5)) || c.socks != SocksState::None) {
            int64_t n = ProcessSocks(c);
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            c.in.erase(c.in.begin(), c.in.begin() + n);
            // c.first stays set only while a SOCKS5 step is still pending, so bytes after the
            // handshake are never taken for a new one.
            c.first = c.socks != SocksState::None;
            continue;
        }
        c.first = false;
        const uint8_t b = c.in[0];
        // An uppercase ASCII first byte marks an HTTP request, since no frame begins that way in
        // the handling below.
        if (b >= 'A' && b <= 'Z') {
            static const uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
            auto at = std::search(c.in.begin(), c.in.end(), kEnd, kEnd + 4);
            // A head with no blank line within 16384 bytes closes the connection.
            if (at == c.in.end())
                return c.in.size() < 16384;
            const size_t headLen = static_cast<size_t>(at - c.in.begin()) + 4;
            const std::string head(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(headLen));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_heads.push_back(head);
            }
            if (head.compare(0, 8, "CONNECT ") == 0) {
                std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
                // Configured CONNECT answers are used in order, one per CONNECT, then the default
                // 200; any answer without 200 closes the connection.
                if (m_connectAnswerIndex < m_options.connectAnswers.size())
                    answer = m_options.connectAnswers[m_connectAnswerIndex++];
                c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(headLen));
                SendAll(c.fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
                // The tunnel's first bytes decide the mode afresh.
                c.mode = LinkMode::Unknown;
                if (answer.find(" 200 ") == std::string::npos)
                    return false;
                continue;
            }
            size_t contentLength = 0;
            if (const char* cl = FindNoCase(head, "content-length:"))
                contentLength = std::strtoul(cl + 15, nullptr, 10);
            if (contentLength > kMaxBody) {
                ++m_badFrames;
                return false;
            }
            // Waits until the whole body has arrived before answering.
            if (c.in.size() < headLen + contentLength)
                return true;
            c.mode = LinkMode::Http;
            Bytes produced;
            const uint8_t* body = c.in.data() + headLen;
            size_t at2 = 0;
            // The body is read as a row of frames; a frame that is incomplete or broken ends the
            // row, and the frames before it are still answered.
            while (at2 < contentLength) {
                int64_t n = ProcessMtp(body + at2, contentLength - at2, produced);
                if (n <= 0) {
                    ++m_badFrames;
                    break;
                }
                at2 += static_cast<size_t>(n);
            }
            // GET requests count as keep-alive polls.
            const bool keepAlive = head.compare(0, 4, "GET ") == 0;
            if (keepAlive)
                ++m_keepAlives;
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(headLen + contentLength));
            SendHttpAnswer(c, produced, keepAlive);
            continue;
        }
        Bytes answer;
        // Raw bytes are parsed straight as frames and answered at once; the first whole frame
        // marks the link raw so Run starts flushing cues to it.
        int64_t n = ProcessMtp(c.in.data(), c.in.size(), answer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        c.mode = LinkMode::Raw;
        c.in.erase(c.in.begin(), c.in.begin() + n);
        if (!answer.empty())
            SendAll(c.fd, answer.data(), answer.size());
    }
    return true;
}

// ----- sandbox -----

CTransportSandbox::CTransportSandbox(const std::string& base)
{
    std::string templ = base + "/kavro_ntw_XXXXXX";
    // When mkdtemp fails, m_dir stays empty and the destructor removes nothing.
    if (mkdtemp(templ.data()))
        m_dir = templ;
    m_logger = std::make_unique<DbgLogger>(3);
    const CRMString log((m_dir + "/log.txt").c_str());
    m_logger->SetFiles(log, nullptr, nullptr);
    const SFakeServerOptions defaults;
    // The account takes its credentials from default SFakeServerOptions, so it logs in to a server
    // started with default options.
    m_account.SetType(static_cast<MA_ACCOUNT_TYPE>(0));
    m_account.SetLocal(7);
    m_account.SetUser(CRMString(defaults.user.c_str()));
    m_account.SetPwd(CRMString(defaults.password.c_str()));
}

CTransportSandbox::~CTransportSandbox()
{
    // The logger goes first so nothing writes into the directory while it is removed.
    m_logger.reset();
    if (m_dir.empty())
        return;
    // Whatever ran in it (a folder tree keeps its database in a directory per
    // account) goes with it.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void CTransportSandbox::WriteInit(uint16_t serverPort, const std::string& extra)
{
    // Points the settings at the loopback server port, followed by extra as given; a file that
    // cannot be opened is skipped silently.
    std::string text = "ServerAddress 127.0.0.1:" + std::to_string(serverPort) + "\r\n" + extra;
    FILE* f = std::fopen((m_dir + "/init_sett.txt").c_str(), "wb");
    if (!f)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void CTransportSandbox::WriteCurrent(const std::function<void(CurrentSettings&)>& edit)
{
    // Starts from the defaults so edit changes only what a test cares about.
    CurrentSettings current;
    FillDefaultCurrentSettings(current);
    if (edit)
        edit(current);
    WriteCurrentSettings(current, DirW());
}

CurrentSettings CTransportSandbox::ReadCurrent() const
{
    CurrentSettings current;
    ReadCurrentSettings(current, DirW());
    return current;
}

std::string CTransportSandbox::LogText() const
{
    std::string out;
    FILE* f = std::fopen((m_dir + "/log.txt").c_str(), "rb");
    if (!f)
        return out;
    unsigned char unit[2];
    // Reads the log as 16-bit little-endian units: a unit with a zero high byte becomes that byte,
    // so 41 00 gives "A", while any other unit becomes '?' and a trailing odd byte is dropped.
    while (std::fread(unit, 1, 2, f) == 2)
        out += static_cast<char>(unit[1] == 0 ? unit[0] : '?');
    std::fclose(f);
    return out;
}

// Polls GetMessage every millisecond until it returns anything but NO_MESSAGE or the timeout
// passes; a message is copied into body when one is given and then released.
NTW_INTERFACE_RET WaitGet(INtwInterface& ntw, Bytes* body, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        unsigned char* data = nullptr;
        DWORD length = 0;
        const NTW_INTERFACE_RET r = ntw.GetMessage(data, length);
        if (r == NTW_INTERFACE_RET_OK) {
            if (!data && length != 0)
                return NTW_INTERFACE_RET_ERROR;   // a length without a body: a broken hand-over
            if (body)
                body->assign(data, data + length);
            ntw.ReleaseMessage();
        }
        if (r != NTW_INTERFACE_RET_NO_MESSAGE || std::chrono::steady_clock::now() > end)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace ntwtest
