/*
 * Carries the session's messages over HTTP. ParseHttpRequest cuts whole requests from the input
 * buffer, and GetMessage splits POST bodies into MTP data units, checks their CRCs and decrypts
 * them, one per call. PutMessage encrypts, frames and queues outgoing messages in m_due. EndPass
 * then answers the requests counted in m_owed, with one 200 carrying m_due or with 204s, depending
 * on the push mode. Close marks the link dead by setting m_fd to -1, which the other methods check
 * first.
 */
#include "tools/kavro-server/HttpLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Common/Crc32.h"
#include "Platform/CodePage.h"
#include "kavrolib/Ntw/src/NtwFormat.h"

namespace kserver {

const char kHttpNoContent[] = "HTTP/1.1 204 No Content\r\n\r\n";
const char kHttpUnauthorized[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
const char kHttpBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

namespace {

// Largest POST body accepted: one data header plus the largest body.
constexpr uint64_t kMaxFrame = ntw::kDataHeaderSize + ntw::kMaxBodyLength;

uint32_t BigEndian(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t LittleEndian(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool EqualsNoCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

CRMString Wide(const std::string& utf8)
{
    const std::u16string w = plat::Utf8ToWide(utf8);
    return CRMString(reinterpret_cast<const WCHAR*>(w.c_str()));
}

}  // namespace

HttpParse ParseHttpRequest(const uint8_t* data, size_t n, HttpRequest& out)
{
    const char* text = reinterpret_cast<const char*>(data);
    size_t headEnd = std::string::npos;
    // The blank line ending the head must appear within the first kMaxHttpHead bytes. Past that
    // without one the request is Bad; before that, more bytes may still complete it.
    const size_t scan = std::min(n, kMaxHttpHead);
    for (size_t i = 0; i + 3 < scan; ++i)
        if (std::memcmp(text + i, "\r\n\r\n", 4) == 0) {
            headEnd = i + 4;
            break;
        }
    if (headEnd == std::string::npos)
        return n >= kMaxHttpHead ? HttpParse::Bad : HttpParse::NeedMore;
    const std::string head(text, headEnd);
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    // The method runs to the first space and the target lies between the first and last spaces, so
    // "POST /a b HTTP/1.1" gives the target "/a b". The last word must start with HTTP/.
    if (sp1 == std::string::npos || sp2 == sp1 || line.compare(sp2 + 1, 5, "HTTP/") != 0)
        return HttpParse::Bad;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool haveLength = false;
    uint64_t length = 0;
    size_t pos = lineEnd + 2;
    // Header fields run until the empty line whose CRLF ends at headEnd, and each field needs a
    // colon.
    while (pos < headEnd - 2) {
        const size_t end = head.find("\r\n", pos);
        const std::string field = head.substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = field.find(':');
        if (colon == std::string::npos)
            return HttpParse::Bad;
        const std::string name = field.substr(0, colon);
        const std::string value = Trim(field.substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length")) {
            // At most twelve digits keeps stoull from overflowing.
            if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
                return HttpParse::Bad;
            length = std::stoull(value);
            haveLength = true;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            return HttpParse::Bad;   // a handset sends whole bodies
        }
    }
    if (out.method == "GET") {
        if (out.target.find("/docs/hovra.oct") == std::string::npos)
            return HttpParse::Bad;
        out.keepAliveGet = true;
        // A GET may carry a Content-Length only if it is zero.
        length = haveLength ? length : 0;
        if (length != 0)
            return HttpParse::Bad;
    } else if (out.method == "POST") {
        if (!haveLength || length > kMaxFrame)
            return HttpParse::Bad;
        out.keepAliveGet = false;
    } else {
        return HttpParse::Bad;
    }
    // The body must be fully buffered. size then covers head and body, so the caller can erase
    // exactly this request.
    if (n - headEnd < length)
        return HttpParse::NeedMore;
    out.body.assign(data + headEnd, data + headEnd + length);
    out.size = headEnd + static_cast<size_t>(length);
    return HttpParse::Complete;
}

std::string HttpOkHead(HttpAnswers mode, size_t length)
{
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (mode == HttpAnswers::Chunked)
        head += "Transfer-Encoding: chunked\r\n\r\n";
    else
        head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return head;
}

std::vector<uint8_t> HttpOk(HttpAnswers mode, const std::vector<uint8_t>& body)
{
    const std::string head = HttpOkHead(mode, body.size());
    std::vector<uint8_t> out(head.begin(), head.end());
    // One chunk holds the whole body, followed by the terminating zero chunk. A 10-byte body
    // becomes "a", CRLF, the ten bytes, CRLF, "0" and two CRLFs.
    if (mode == HttpAnswers::Chunked) {
        char size[24];
        std::snprintf(size, sizeof(size), "%zx\r\n", body.size());
        out.insert(out.end(), size, size + std::strlen(size));
        out.insert(out.end(), body.begin(), body.end());
        static const char kEnd[] = "\r\n0\r\n\r\n";
        out.insert(out.end(), kEnd, kEnd + 7);
    } else {
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

CHttpLink::CHttpLink(int fd, const std::string& password, const std::string& keyFillCycle, HttpAnswers answers,
                     HttpPush push, std::vector<uint8_t> leftover)
    : m_fd(fd), m_password(Wide(password)), m_answers(answers), m_push(push), m_in(std::move(leftover))
{
    if (!keyFillCycle.empty())
        m_encComp.SetKeyFillCycle(keyFillCycle.c_str());
}

CHttpLink::~CHttpLink()
{
    Close();
}

void CHttpLink::Close()
{
    // Setting m_fd to -1 turns later calls, including the destructor's, into no-ops.
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_fd = -1;
    }
}

bool CHttpLink::WriteAll(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    // Loops until every byte is sent. EINTR retries; any other failure or a zero-byte send returns
    // false. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    while (m_fd >= 0 && done < bytes.size()) {
        const ssize_t w = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return m_fd >= 0;
}

bool CHttpLink::WriteAll(const std::string& text)
{
    return WriteAll(std::vector<uint8_t>(text.begin(), text.end()));
}

bool CHttpLink::ReadAvailable()
{
    uint8_t buf[16384];
    for (;;) {
        // Drains everything the socket holds without blocking. Returns false only on end of stream
        // or a real error, and true once the socket would block.
        const ssize_t got = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (got > 0) {
            m_in.insert(m_in.end(), buf, buf + got);
            if (m_in.size() > kMaxFrame + kMaxHttpHead)
                return true;   // the parser refuses it
            continue;
        }
        if (got == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

bool CHttpLink::SplitUnits(const std::vector<uint8_t>& body)
{
    size_t pos = 0;
    while (pos < body.size()) {
        // Each unit starts with an MTP header whose second byte is its kind. A keep-alive is the
        // bare header, an error unit marks a soft disconnect and ends parsing, and a data unit
        // needs a full data header.
        if (body.size() - pos < ntw::kMtpHeaderSize)
            return false;
        const uint8_t* mtp = body.data() + pos;
        if (mtp[1] == ntw::NTW_KIND_KEEP_ALIVE) {
            pos += ntw::kMtpHeaderSize;
            continue;
        }
        if (mtp[1] == ntw::NTW_KIND_ERROR) {
            m_softDisconnect = true;
            return true;
        }
        if (mtp[1] != ntw::NTW_KIND_DATA || body.size() - pos < ntw::kDataHeaderSize)
            return false;
        if (LittleEndian(mtp + 8) != ntw::HeaderCrc(mtp))
            return false;   // the length cannot be trusted
        // The big-endian length at offset 4 counts kLengthOverhead besides the body, so a length
        // of kLengthOverhead + 100 gives a unit of kDataHeaderSize + 100 bytes. A body running
        // past the POST fails the whole request.
        const uint32_t length = BigEndian(mtp + 4);
        if (length < ntw::kLengthOverhead || length - ntw::kLengthOverhead > body.size() - pos - ntw::kDataHeaderSize)
            return false;
        const size_t total = ntw::kDataHeaderSize + (length - ntw::kLengthOverhead);
        m_units.emplace_back(body.begin() + static_cast<long>(pos), body.begin() + static_cast<long>(pos + total));
        pos += total;
    }
    return true;
}

NTW_INTERFACE_RET CHttpLink::GetMessage(unsigned char*& data, DWORD& length)
{
    data = nullptr;
    length = 0;
    if (m_fd < 0)
        return NTW_INTERFACE_RET_ERROR;
    for (;;) {
        // Units queued by earlier requests are handed out first, one per call. The returned
        // pointer stays valid in m_received until ReleaseMessage or the next message.
        while (!m_units.empty()) {
            std::vector<uint8_t> unit = std::move(m_units.front());
            m_units.erase(m_units.begin());
            const uint8_t* block = unit.data() + ntw::kDataHeaderSize;
            const DWORD blockLength = static_cast<DWORD>(unit.size() - ntw::kDataHeaderSize);
            // The body CRC sits little-endian at offset 12 of the data header.
            if (CCrc32::Update(0, block, blockLength) != LittleEndian(unit.data() + 12))
                continue;   // a wrong body CRC drops that message only
            unsigned char* out = nullptr;
            LONG outLength = static_cast<LONG>(blockLength);
            const int rc = m_encComp.DecompressAndDecrypt(m_password, block, out, outLength, 1);
            if (rc != ENC_COMP_OK) {
                m_encComp.FreeDecBuffers();
                Close();
                return NTW_INTERFACE_RET_ERROR;
            }
            m_received.assign(out, out + outLength);
            m_encComp.FreeDecBuffers();
            data = m_received.data();
            length = static_cast<DWORD>(m_received.size());
            return NTW_INTERFACE_RET_OK;
        }
        // A soft disconnect takes effect only after the data units before it have been handed out.
        if (m_softDisconnect) {
            Close();
            return NTW_INTERFACE_RET_SERVER_ERROR;
        }
        HttpRequest request;
        HttpParse parsed = ParseHttpRequest(m_in.data(), m_in.size(), request);
        // Reads from the socket only when the buffer holds no whole request, and only once per
        // call, so a quiet link returns NO_MESSAGE instead of blocking.
        if (parsed == HttpParse::NeedMore) {
            if (!ReadAvailable()) {
                Close();
                return NTW_INTERFACE_RET_ERROR;
            }
            parsed = ParseHttpRequest(m_in.data(), m_in.size(), request);
            if (parsed == HttpParse::NeedMore)
                return NTW_INTERFACE_RET_NO_MESSAGE;
        }
        if (parsed == HttpParse::Bad) {
            WriteAll(std::string(kHttpBadRequest));
            Close();
            return NTW_INTERFACE_RET_ERROR;
        }
        // Every request, GET or POST, adds one owed answer that EndPass must write. A GET carries
        // no units, so the loop moves on to the next buffered request.
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(request.size));
        ++m_requests;
        ++m_owed;
        if (!request.keepAliveGet && !SplitUnits(request.body)) {
            Close();
            return NTW_INTERFACE_RET_ERROR;
        }
    }
}

NTW_INTERFACE_RET CHttpLink::ReleaseMessage()
{
    m_received.clear();
    return NTW_INTERFACE_RET_OK;
}

NTW_INTERFACE_RET CHttpLink::PutMessage(const unsigned char* data, DWORD length)
{
    if (length == 0)
        return NTW_INTERFACE_RET_OK;
    if (m_fd < 0 || !data)
        return NTW_INTERFACE_RET_ERROR;
    unsigned char* out = nullptr;
    LONG blockLength = static_cast<LONG>(length);
    // The block is written after kDataHeaderSize free bytes at the start of out, and blockLength
    // comes back as the encrypted size. A memory failure maps to NO_MEMORY, any other failure to
    // ERROR.
    const int rc = m_encComp.CompressAndEncrypt(m_password, data, out, ntw::kDataHeaderSize, blockLength, 1);
    if (rc != ENC_COMP_OK) {
        m_encComp.FreeEncBuffers();
        return rc == ENC_COMP_ERR_MEMORY ? NTW_INTERFACE_RET_NO_MEMORY : NTW_INTERFACE_RET_ERROR;
    }
    ntw::BuildDataHeader(out, 1, 0, out + ntw::kDataHeaderSize, static_cast<DWORD>(blockLength));
    // Framed messages wait in m_due until EndPass writes them as one answer.
    m_due.insert(m_due.end(), out, out + ntw::kDataHeaderSize + blockLength);
    m_encComp.FreeEncBuffers();
    return NTW_INTERFACE_RET_OK;
}

bool CHttpLink::EndPass()
{
    if (m_fd < 0)
        return false;
    // Due data goes out if a request waits, or in push mode even without one, where it becomes an
    // extra 200. For example, paired mode with three owed requests and data due writes one 200 and
    // one 204 and keeps the third open. Push mode with two owed and nothing due writes two 204s.
    if (!m_due.empty() && (m_owed > 0 || m_push == HttpPush::Push)) {
        if (!WriteAll(HttpOk(m_answers, m_due)))
            return false;
        m_due.clear();
        if (m_owed > 0)
            --m_owed;
    }
    // Push mode answers every request now; paired mode keeps one request open
    // for data to come, unless more than one waits.
    const uint32_t keep = m_push == HttpPush::Paired ? 1 : 0;
    while (m_owed > keep) {
        if (!WriteAll(std::string(kHttpNoContent)))
            return false;
        --m_owed;
    }
    return true;
}

NTW_INTERFACE_RET CHttpLink::Disconnect(bool skipSoftDisconnect)
{
    if (m_fd >= 0 && !skipSoftDisconnect) {
        // A four-byte unit whose second byte is NTW_KIND_ERROR, the kind SplitUnits reads as a
        // soft disconnect.
        const std::vector<uint8_t> bye{1, ntw::NTW_KIND_ERROR, 0, 0};
        WriteAll(HttpOk(m_answers, bye));
    }
    Close();
    return NTW_INTERFACE_RET_OK;
}

void CHttpLink::SendErrorAndClose(uint16_t code)
{
    // The server error code becomes the reason text of a 500 answer.
    WriteAll("HTTP/1.1 500 " + std::to_string(code) + "\r\nContent-Length: 0\r\n\r\n");
    Close();
}

void CHttpLink::SendRedirectAndClose(const std::string& target)
{
    WriteAll("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n");
    Close();
}

}  // namespace kserver
