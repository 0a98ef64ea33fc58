/*
 * Reads a proxy's or server's reply on a connection that carries messages with a 4-byte header,
 * optionally inside HTTP chunked transfer coding. ParseResponse works in a fixed order: the SOCKS
 * reply, the framing left between chunks, the HTTP head, the status, the first chunk-size line,
 * then the message header. The chunk state (m_chunk, m_nChunkLeft, m_nSizeDigits) is shared by
 * FeedChunkByte, ReadDecodedByte, ReadMtpHeader and SkipChunkHeaders. That state persists across
 * calls, so framing from one read is finished by the next. ReadExact adds every byte it reads to
 * the caller's consumed counter.
 */
#include "Common/HTTPClient.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD kMaxChunkSizeDigits = 8;     // chunk sizes fit in 32 bits
constexpr DWORD kMaxFramingPerByte = 4096;   // framing tolerated before one payload byte
// Caps the framing bytes the between-chunk step of ParseResponse reads in one call.
constexpr DWORD kMaxChunkEndBytes = 1024;

// Returns -1 for any byte that is not a hex digit; FeedChunkByte uses that to end the size digits.
int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict Base64: whole groups of four, "=" only at the end and at most two.
bool DecodeBase64(const char* text, DWORD length, std::vector<unsigned char>& out)
{
    if (length == 0 || length % 4 != 0)
        return false;
    DWORD fill = 0;
    while (fill < length && text[length - 1 - fill] == '=')
        ++fill;
    if (fill > 2)
        return false;
    // Each group of four characters gives three bytes, less one per '='. For example, "QQ==" gives
    // 3 - 2 = 1 byte.
    const DWORD decoded = length / 4 * 3 - fill;
    out.assign(decoded + 4, 0);
    DWORD o = 0;
    for (DWORD i = 0; i < length; i += 4) {
        DWORD triple = 0;
        for (DWORD k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            // '=' counts as zero bits only in the trailing fill positions; anywhere else
            // Base64Value rejects it.
            int v = (c == '=' && i + k >= length - fill) ? 0 : Base64Value(c);
            if (v < 0)
                return false;
            triple = (triple << 6) | static_cast<DWORD>(v);
        }
        // Shifts of 16, 8 and 0 take the three bytes of the group. For "QQ==", triple is 0x410000
        // and only 0x41 is kept because o stops at decoded.
        for (int k = 0; k < 3 && o < decoded; ++k)
            out[o++] = static_cast<unsigned char>(triple >> (16 - 8 * k));
    }
    out.resize(decoded);
    return true;
}

}  // namespace

CHTTPClient::CHTTPClient(LONG proxyProtocol, EHTTPVersion version, EConnectionType type)
    : m_nProxyProtocol(proxyProtocol), m_eConnectionType(type)
{
    // Any version other than HTTP_VERSION_1_1 is written as "1.0".
    std::strcpy(m_szHttpVersion, version == HTTP_VERSION_1_1 ? "1.1" : "1.0");
}

CHTTPClient::~CHTTPClient()
{
    Disconnect();
}

// Classifies one raw byte of a chunked body as payload (Data), framing, or Error. Error also
// returns the machine to Idle. In Idle every byte counts as payload, so bytes outside chunked
// coding pass straight through. Example: "1A\r\n" gives three Framing results and sets
// m_nChunkLeft to 26; the next 26 bytes are Data, and the CRLF after them brings the machine back
// to Size.
CHTTPClient::Feed CHTTPClient::FeedChunkByte(unsigned char b)
{
    // A size of zero marks the last chunk, so the machine goes to the trailer rather than to data.
    // Because of this, the Data state is only ever entered with m_nChunkLeft above zero.
    auto endSizeLine = [this]() {
        m_nSizeDigits = 0;
        m_chunk = m_nChunkLeft == 0 ? Chunk::Trailer : Chunk::Data;
        return Feed::Framing;
    };
    auto fail = [this]() {
        m_chunk = Chunk::Idle;
        return Feed::Error;
    };
    switch (m_chunk) {
    case Chunk::Idle:
        return Feed::Data;
    case Chunk::Size: {
        int v = HexValue(b);
        if (v >= 0) {
            // Eight hex digits fill 32 bits; a ninth digit fails rather than overflowing
            // m_nChunkLeft.
            if (m_nSizeDigits >= kMaxChunkSizeDigits)
                return fail();
            m_nChunkLeft = (m_nChunkLeft << 4) | static_cast<DWORD>(v);
            ++m_nSizeDigits;
            return Feed::Framing;
        }
        // A size line must start with at least one hex digit; an empty line or a leading separator
        // fails.
        if (m_nSizeDigits == 0)
            return fail();
        if (b == ';' || b == ' ' || b == '\t') {
            m_chunk = Chunk::Extension;
            return Feed::Framing;
        }
        if (b == '\r') {
            m_chunk = Chunk::SizeLF;
            return Feed::Framing;
        }
        if (b == '\n')
            return endSizeLine();
        return fail();
    }
    // An extension is skipped byte by byte up to the line end, whatever it contains.
    case Chunk::Extension:
        if (b == '\r')
            m_chunk = Chunk::SizeLF;
        else if (b == '\n')
            return endSizeLine();
        return Feed::Framing;
    case Chunk::SizeLF:
        if (b != '\n')
            return fail();
        return endSizeLine();
    case Chunk::Data:
        if (--m_nChunkLeft == 0)
            m_chunk = Chunk::DataCR;
        return Feed::Data;
    case Chunk::DataCR:
        if (b == '\r') {
            m_chunk = Chunk::DataLF;
            return Feed::Framing;
        }
        if (b != '\n')
            return fail();
        // A bare LF after the chunk data is accepted the same as CRLF.
        [[fallthrough]];
    case Chunk::DataLF:
        if (b != '\n')
            return fail();
        m_chunk = Chunk::Size;
        m_nChunkLeft = 0;
        m_nSizeDigits = 0;
        return Feed::Framing;
    // Each non-empty trailer line is skipped through TrailerLine. The first empty line, LF or
    // CRLF, ends the body.
    case Chunk::Trailer:
        if (b == '\r')
            m_chunk = Chunk::TrailerLF;
        else if (b == '\n')
            m_chunk = Chunk::Idle;  // the chunked body has ended
        else
            m_chunk = Chunk::TrailerLine;
        return Feed::Framing;
    case Chunk::TrailerLine:
        if (b == '\n')
            m_chunk = Chunk::Trailer;
        return Feed::Framing;
    case Chunk::TrailerLF:
        // A CR that is not followed by LF is taken as the start of a trailer line.
        m_chunk = b == '\n' ? Chunk::Idle : Chunk::TrailerLine;
        return Feed::Framing;
    }
    // Only reached for a state value outside the cases listed above.
    return fail();
}

// Loops until exactly size bytes are read. A failed read, or one that returns zero or less, fails
// the whole call. consumed keeps the bytes read before the failure.
bool CHTTPClient::ReadExact(unsigned char* buffer, DWORD size, DWORD& consumed)
{
    DWORD done = 0;
    while (done < size) {
        LONG got = 0;
        if (!Read(reinterpret_cast<char*>(buffer + done), size - done, &got) || got <= 0)
            return false;
        if (static_cast<DWORD>(got) > size - done)
            return false;  // a client that claims more than it was asked for
        done += static_cast<DWORD>(got);
        consumed += static_cast<DWORD>(got);
    }
    return true;
}

// Skips framing until one payload byte arrives. It reads at most kMaxFramingPerByte + 1 raw bytes
// before giving up, and fails if the body ends or the framing is malformed.
bool CHTTPClient::ReadDecodedByte(unsigned char& b, DWORD& consumed)
{
    for (DWORD framing = 0; framing <= kMaxFramingPerByte; ++framing) {
        if (m_chunk == Chunk::Idle)
            return false;  // the chunked body ended before the byte
        if (!ReadExact(&b, 1, consumed))
            return false;
        Feed f = FeedChunkByte(b);
        if (f == Feed::Data)
            return true;
        if (f == Feed::Error)
            return false;
    }
    return false;
}

// Outside chunked coding the four bytes are read raw. Inside it, they are read through the chunk
// machine, so a header split across two chunks still comes out whole.
bool CHTTPClient::ReadMtpHeader(unsigned char* mtpHeader, DWORD& consumed)
{
    if (m_chunk == Chunk::Idle)
        return ReadExact(mtpHeader, 4, consumed);
    for (int i = 0; i < 4; ++i)
        if (!ReadDecodedByte(mtpHeader[i], consumed))
            return false;
    return true;
}

// Returns 1 when the bytes were a SOCKS reply, with the outcome in result; it returns 0 to go on
// with HTTP parsing. The stages are 1 for the reply to the greeting, 2 for the authentication
// reply, 3 for the connect reply and 4 for done.
int CHTTPClient::ParseSocks(LONG& socksStage, LONG& flags, DWORD& consumed, bool& result)
{
    unsigned char reply[4] = {};
    if (m_nProxyProtocol == HTTP_PROXY_SOCKS4 && socksStage == 1) {
        unsigned char socks4[8] = {};
        // A SOCKS4 reply is 8 bytes, and 0x5A in its second byte means the request was granted.
        result = ReadExact(socks4, sizeof(socks4), consumed) && socks4[1] == 0x5A;
        if (result)
            socksStage = 4;
        return 1;
    }
    if (m_nProxyProtocol == HTTP_PROXY_SOCKS5) {
        if (socksStage == 1) {
            if (!ReadExact(reply, 2, consumed) || reply[0] != 5 || reply[1] == 0xFF) {
                result = false;
                return 1;
            }
            // Method 0 (no authentication) goes straight to the connect stage; method 2 (username
            // and password) goes through stage 2 first.
            if (reply[1] == 0 || reply[1] == 2) {
                socksStage = reply[1] == 0 ? 3 : 2;
                result = true;
                return 1;
            }
            return 0;  // a method we did not offer: on with the stage unchanged
        }
        if (socksStage == 2) {
            result = ReadExact(reply, 2, consumed) && reply[1] == 0;
            if (result)
                socksStage = 3;
            else
                flags |= HTTP_FLAG_AUTH_BASIC;
            return 1;
        }
        if (socksStage == 3) {
            if (!ReadExact(reply, 4, consumed) || reply[1] != 0) {
                result = false;
                return 1;
            }
            socksStage = 4;
            // The bound address follows; its length comes from the address type,
            // so the reply is consumed exactly even when it arrives in pieces.
            unsigned char rest[18 + 255] = {};
            DWORD restLen = 0;
            // Address type 1 is IPv4 and 4 is IPv6, each followed by a 2-byte port. Type 3 is a
            // domain whose length comes in one byte before it.
            if (reply[3] == 1) {
                restLen = 4 + 2;
            } else if (reply[3] == 4) {
                restLen = 16 + 2;
            } else if (reply[3] == 3) {
                unsigned char nameLen = 0;
                if (!ReadExact(&nameLen, 1, consumed)) {
                    result = false;
                    return 1;
                }
                restLen = static_cast<DWORD>(nameLen) + 2;
            } else {
                // Unknown address type: drop what waits, one byte at a time.
                while (true) {
                    // The loop ends when Peek reports 0 or all ones; every other value means more
                    // bytes to discard.
                    DWORD waiting = Peek();
                    if (waiting == 0 || waiting == 0xFFFFFFFFu)
                        break;
                    unsigned char b = 0;
                    if (!ReadExact(&b, 1, consumed)) {
                        result = false;
                        return 1;
                    }
                }
            }
            result = restLen == 0 || ReadExact(rest, restLen, consumed);
            return 1;
        }
    }
    // Reached for any protocol or stage the cases above do not handle; the stage is reset and HTTP
    // parsing goes on.
    socksStage = 0;
    return 0;
}

// Finds the NTLM header in the lowercased copy but decodes from the original head at the same
// offset. Base64 is case-sensitive, and the two copies match byte for byte in length, so the
// offsets line up.
void CHTTPClient::TakeNtlmChallenge(const char* lowerHead, const char* head, DWORD headLen)
{
    const char* line = std::strstr(lowerHead, "proxy-authenticate: ntlm");
    if (!line)
        return;
    const char* word = std::strstr(line, "ntlm");
    const char* blank = word ? std::strchr(word, ' ') : nullptr;
    if (!blank)
        return;
    while (*blank == ' ')
        ++blank;
    const DWORD start = static_cast<DWORD>(blank - lowerHead);
    DWORD end = start;
    // The token runs to the end of its line, bounded by headLen.
    while (end < headLen && head[end] != '\r' && head[end] != '\n' && head[end] != '\0')
        ++end;
    std::vector<unsigned char> message;
    if (!DecodeBase64(head + start, end - start, message))
        return;
    // Offset 24 of an NTLM challenge message: the 8-byte server challenge.
    if (message.size() >= 32)
        std::memcpy(m_nonce, message.data() + 24, 8);
}

// flags and consumed are reset on every call. A return of false means a failed read, a rejected
// status, or nothing waiting. available is the count of bytes known to be waiting, and it bounds
// only the between-chunk step.
bool CHTTPClient::ParseResponse(ERequestType /*type*/, unsigned char* mtpHeader, LONG available, LONG& socksStage,
                                LONG& flags, char* location, DWORD& consumed, DWORD* serverCode, DWORD locationSize)
{
    flags = 0;
    consumed = 0;
    // One deadline for everything read here: a peer that sends a byte now and then
    // must not hold the reader for a full read time-out per byte.
    struct DeadlineScope {
        explicit DeadlineScope(CHTTPClient& client, DWORD ms) : c(client) { c.SetReadDeadline(ms); }
        ~DeadlineScope() { c.ClearReadDeadline(); }
        CHTTPClient& c;
    } deadline(*this, m_nHeadTimeoutMs);

    // 1. SOCKS replies.
    bool socksResult = false;
    if (ParseSocks(socksStage, flags, consumed, socksResult))
        return socksResult;

    // 2. The framing between two chunks (end of a chunk's data, the next size
    // line, the trailer of the last chunk), consumed as far as it is waiting.
    DWORD n = 0;
    // Stops on reaching payload or the end of the body, after kMaxChunkEndBytes bytes, or once
    // available bytes have been read. This way it never waits for framing that has not arrived.
    if (m_bChunked) {
        while (m_chunk != Chunk::Idle && m_chunk != Chunk::Data && n < kMaxChunkEndBytes &&
               static_cast<LONG>(n) < available) {
            unsigned char b = 0;
            if (!ReadExact(&b, 1, consumed))
                return false;
            ++n;
            if (FeedChunkByte(b) == Feed::Error)
                return false;
        }
    }
    // Without chunked coding, n stays 0, so this holds only when available is 0. Otherwise it
    // signals that the waiting bytes were all framing or ended inside framing.
    if (static_cast<LONG>(n) == available || (m_chunk != Chunk::Idle && m_chunk != Chunk::Data)) {
        if (!m_bChunked)
            return false;  // nothing was waiting
        flags |= HTTP_FLAG_CHUNK_END;
        return true;
    }
    // Inside a chunked body the next bytes are the message itself.
    if (m_chunk == Chunk::Data)
        return mtpHeader ? ReadMtpHeader(mtpHeader, consumed) : true;

    // 3. The head, up to its blank line. One byte more than the head for the terminator.
    char head[kHeadSize + 1] = {};
    DWORD headLen = 0;
    int lineFeeds = 0;
    bool mtpSeen = false;
    // The head is read one byte at a time so nothing past its blank line is consumed. lineFeeds
    // counts LFs with only CRs between them, so both "\r\n\r\n" and "\n\n" end the head.
    // head[kHeadSize] stays zero, so the string searches below stop inside the buffer.
    while (headLen < kHeadSize && lineFeeds < 2) {
        unsigned char b = 0;
        if (!ReadExact(&b, 1, consumed))
            return false;
        head[headLen++] = static_cast<char>(b);
        // A first byte of 0 or 1 is taken as the start of a message header rather than HTTP text.
        if (headLen == 4 && (head[0] == 0 || head[0] == 1)) {
            if (mtpHeader) {
                flags &= ~HTTP_FLAG_NO_MESSAGE;
                std::memcpy(mtpHeader, head, 4);
                return true;
            }
            mtpSeen = true;
        }
        if (b == '\n')
            ++lineFeeds;
        else if (b != '\r')
            lineFeeds = 0;
    }
    const bool complete = lineFeeds >= 2;
    if (!complete)
        flags |= HTTP_FLAG_NO_MESSAGE;
    if (mtpSeen)
        return true;

    // 4. The status.
    char lower[kHeadSize + 1] = {};
    // ASCII-only lowercasing that keeps the length, so positions found in lower index head as
    // well.
    for (DWORD i = 0; i < headLen; ++i) {
        char c = head[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (const char* http = std::strstr(lower, "http/")) {
        int major = 0, minor = 0;
        unsigned status = 0;
        // For example, "http/1.1 407" parses to a status of 407. A head that does not parse gets
        // status 0, which skips the status checks.
        if (std::sscanf(http, "http/%d.%d %u", &major, &minor, &status) != 3)
            status = 0;
        // Any status outside 2xx returns false after the flags describe why.
        if (status != 0 && (status < 200 || status >= 300)) {
            if (status == 407) {
                // The scheme is chosen by the first of "basic" or "ntlm" found anywhere in the
                // head, so "basic" wins when both appear.
                if (std::strstr(lower, "basic")) {
                    flags |= HTTP_FLAG_AUTH_BASIC;
                } else if (std::strstr(lower, "ntlm")) {
                    flags |= HTTP_FLAG_AUTH_NTLM;
                    // The challenge is taken once per m_bParseChallenge. The nonce is zeroed
                    // first, so a failed decode leaves it all zero.
                    if (m_bParseChallenge) {
                        m_bParseChallenge = false;
                        std::memset(m_nonce, 0, sizeof(m_nonce));
                        TakeNtlmChallenge(lower, head, headLen);
                    }
                } else {
                    flags |= HTTP_FLAG_PROXY_AUTH_OTHER;
                }
            } else if (status == 401) {
                flags |= HTTP_FLAG_UNAUTHORIZED;
            } else if (status == 409) {
                flags |= HTTP_FLAG_SERVER_ERROR;
                if (serverCode)
                    *serverCode = 60;
            } else if (status == 500) {
                flags |= HTTP_FLAG_SERVER_ERROR;
                int code = 0, dummyStatus = 0;
                // Reads a second number after the status; for example, "HTTP/1.1 500 12" gives a
                // code of 12. Without that number the code is 0.
                if (std::sscanf(http, "http/%d.%d %d %d", &major, &minor, &dummyStatus, &code) != 4)
                    code = 0;
                if (serverCode)
                    *serverCode = static_cast<DWORD>(code);
            } else if ((status == 301 || status == 302) && location && locationSize > 0) {
                if (const char* at = std::strstr(lower, "location:")) {
                    at += 9;
                    while (*at == ' ')
                        ++at;
                    DWORD k = 0;
                    // Copies at most locationSize - 1 characters and always terminates. The text
                    // comes from the lowercased copy, so it is lowercase.
                    while (k + 1 < locationSize && at[k] && at[k] != '\r' && at[k] != '\n') {
                        location[k] = at[k];
                        ++k;
                    }
                    location[k] = '\0';
                    flags |= HTTP_FLAG_REDIRECT;
                }
            }
            return false;
        }
        if (status == 204 || std::strstr(lower, "/docs/hovra.oct")) {
            flags |= HTTP_FLAG_NO_MESSAGE;
            return true;
        }
        if (status == 200 && std::strstr(lower, "connection established")) {
            const char* lastLf = std::strrchr(lower, '\n');
            const LONG lastLfPos = lastLf ? static_cast<LONG>(lastLf - lower) : 0;
            // Fewer than three bytes waited beyond the head's last LF. For example, with the LF at
            // 38 and available at 40, 40 is less than 42, so the tunnel is reported ready.
            flags |= available < lastLfPos + 4 ? HTTP_FLAG_TUNNEL_READY : HTTP_FLAG_NO_MESSAGE;
            return true;
        }
    }
    // HTTP_FLAG_NO_MESSAGE was already set for an incomplete head.
    if (!complete)
        return true;  // a head without its end: no message can be told from it

    // 5. Chunked transfer coding: the chunk-size line after the head.
    if (std::strstr(lower, "chunked")) {
        m_bChunked = true;
        m_chunk = Chunk::Size;
        m_nChunkLeft = 0;
        m_nSizeDigits = 0;
        while (m_chunk == Chunk::Size || m_chunk == Chunk::Extension || m_chunk == Chunk::SizeLF) {
            unsigned char b = 0;
            if (!ReadExact(&b, 1, consumed))
                return false;
            if (FeedChunkByte(b) == Feed::Error)
                return false;
        }
        // The trailer of a zero-size first chunk is left for the between-chunk step of a later
        // call.
        if (m_chunk != Chunk::Data) {
            flags |= HTTP_FLAG_NO_MESSAGE;  // a last chunk at once: an empty body
            return true;
        }
    }

    // 6. The MTP header of the message.
    if (mtpHeader) {
        flags &= ~HTTP_FLAG_NO_MESSAGE;
        if (!ReadMtpHeader(mtpHeader, consumed))
            return false;
    }
    return true;
}

// Removes chunk framing from data in place, keeping only payload bytes. out never passes i, so the
// compaction never overwrites unread input. count must be at least 2 on entry; on return it is the
// payload length, or the payload before an error. Without active chunked coding, count is simply
// set to length.
bool CHTTPClient::SkipChunkHeaders(unsigned char* data, LONG length, DWORD& count)
{
    if (!data || count < 2 || length < 0)
        return false;
    count = static_cast<DWORD>(length);
    if (!m_bChunked || m_chunk == Chunk::Idle)
        return true;
    DWORD out = 0;
    for (DWORD i = 0; i < static_cast<DWORD>(length); ++i) {
        Feed f = FeedChunkByte(data[i]);
        if (f == Feed::Error) {
            count = out;
            return false;
        }
        if (f == Feed::Data)
            data[out++] = data[i];
    }
    count = out;
    return true;
}
