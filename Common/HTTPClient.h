// CHTTPClient: the network client of the transport. A CTCPClient that also
// understands what may stand in front of a server message on the wire: SOCKS4
// and SOCKS5 proxy replies, the response head of an HTTP proxy or tunnel, and
// the framing of chunked transfer coding.
//
// ParseResponse consumes whatever precedes the next message, reports what it
// found in flag bits (HTTP_FLAG_*) and hands over the 4-byte MTP header of the
// message that follows. It reads only through the client's own (virtual) Read
// and Peek, one byte at a time for heads and lines, so that nothing beyond
// them is taken from the socket.
//
// Chunked transfer coding is decoded as such: once a head names "chunked",
// every chunk-size line (with its extensions), the CR LF after each chunk's
// data and the trailer of the last chunk are removed, and the chunk data is
// kept byte for byte, whatever it contains. The decoder's state lives in the
// client, so a chunk may end anywhere between two calls of ParseResponse and
// SkipChunkHeaders. After the last chunk the next head is parsed as a head.
//
// Threads: as CTCPClient (one owner thread; only Cancel from another).
// Ownership: the client owns its socket; buffers passed in stay the caller's.
#pragma once

#include "Common/TCPClient.h"
#include "Platform/PlatformTypes.h"

enum EHTTPVersion : int32_t {
    HTTP_VERSION_1_0 = 0,
    HTTP_VERSION_1_1 = 1,
};

// Kept for the transport; no operation reads it.
enum EConnectionType : int32_t {
    CONNECTION_TYPE_DEFAULT = 0,
};

enum ERequestType : int32_t {
    REQUEST_TYPE_GET = 1,
    REQUEST_TYPE_POST = 2,
    REQUEST_TYPE_HEAD = 3,
};

// The proxy protocol given at construction.
constexpr LONG HTTP_PROXY_NONE = 0;    // direct, or an HTTP proxy
constexpr LONG HTTP_PROXY_SOCKS4 = 1;
constexpr LONG HTTP_PROXY_SOCKS5 = 2;

// Result flags of ParseResponse.
constexpr LONG HTTP_FLAG_AUTH_BASIC = 0x1;        // 407 naming Basic; failed SOCKS5 user/password step
constexpr LONG HTTP_FLAG_AUTH_NTLM = 0x2;         // 407 naming NTLM (and not Basic)
constexpr LONG HTTP_FLAG_NO_MESSAGE = 0x4;        // no message follows this head
constexpr LONG HTTP_FLAG_CHUNK_END = 0x8;         // chunk framing consumed, nothing more waiting
constexpr LONG HTTP_FLAG_REDIRECT = 0x10;         // location copied out
constexpr LONG HTTP_FLAG_UNAUTHORIZED = 0x20;     // 401
constexpr LONG HTTP_FLAG_PROXY_AUTH_OTHER = 0x40; // 407 naming neither Basic nor NTLM
constexpr LONG HTTP_FLAG_TUNNEL_READY = 0x80;     // "connection established", nothing behind it
constexpr LONG HTTP_FLAG_SERVER_ERROR = 0x100;    // 409 or 500; a server code is handed out

class CHTTPClient : public CTCPClient {
public:
    static constexpr DWORD kHeadSize = 1024;     // longest head examined
    static constexpr DWORD kNonceSize = 10;      // the first 8 bytes take the NTLM challenge
    static constexpr DWORD kDefaultLocationSize = 260;

    // proxyProtocol: HTTP_PROXY_NONE, _SOCKS4 or _SOCKS5. version 1 gives "1.1",
    // anything else "1.0".
    CHTTPClient(LONG proxyProtocol, EHTTPVersion version, EConnectionType type);
    ~CHTTPClient() override;

    // Bounds each ParseResponse as a whole (a SOCKS reply, an HTTP head, chunk
    // framing) to timeoutMs, however its bytes trickle in; default 30000 ms.
    void SetHeadTimeout(DWORD timeoutMs) { m_nHeadTimeoutMs = timeoutMs; }

    // Consumes what precedes the next message. available: the bytes the caller
    // saw waiting (its Peek). socksStage: the caller's SOCKS stage, read and
    // advanced here. mtpHeader (4 bytes), location (locationSize bytes, the
    // copy is terminated within them) and serverCode may be null. flags and
    // consumed (every byte taken from the client) are set from 0. type is not
    // consulted. false for a failed read, a refused SOCKS step, an HTTP error
    // status and malformed chunk framing; the flags tell why.
    bool ParseResponse(ERequestType type, unsigned char* mtpHeader, LONG available, LONG& socksStage, LONG& flags,
                       char* location, DWORD& consumed, DWORD* serverCode, DWORD locationSize = kDefaultLocationSize);

    // Removes the chunked-transfer framing from `length` bytes the caller read
    // from this client after a message's MTP header, moving the chunk data to
    // the front of `data`; count receives how many data bytes remain. Never
    // touches data[length] or beyond. false when data is null, count is below 2
    // on entry, length is negative or the framing is malformed. Outside chunked
    // mode count becomes length and nothing moves.
    bool SkipChunkHeaders(unsigned char* data, LONG length, DWORD& count);

    // Arms the capture of the next NTLM challenge (see GetNonce).
    void SetParseChallenge() { m_bParseChallenge = true; }
    // kNonceSize bytes; the first 8 hold the server challenge of the last NTLM
    // challenge taken (zero when it was shorter than 32 bytes or malformed).
    char* GetNonce() { return m_nonce; }

    bool IsChunked() const { return m_bChunked; }
    const char* GetHttpVersion() const { return m_szHttpVersion; }
    LONG GetProxyProtocol() const { return m_nProxyProtocol; }
    EConnectionType GetConnectionType() const { return m_eConnectionType; }

private:
    DWORD m_nHeadTimeoutMs = kTimeLimitMs;

    // State of the chunked-transfer decoder.
    enum class Chunk {
        Idle,       // not inside a chunked body: the next bytes are a head
        Size,       // hex digits of a chunk-size line
        Extension,  // after the size (extension or blanks) up to LF
        SizeLF,     // CR seen at the end of the size line
        Data,       // chunk data, m_nChunkLeft bytes to go
        DataCR,     // expecting the CR after a chunk's data
        DataLF,     // expecting the LF after it
        Trailer,    // after the last chunk: trailer lines up to an empty one
        TrailerLine,
        TrailerLF,
    };
    enum class Feed { Data, Framing, Error };

    // One raw byte through the decoder.
    Feed FeedChunkByte(unsigned char b);
    // Reads exactly `size` bytes (Read may return fewer); counts them.
    bool ReadExact(unsigned char* buffer, DWORD size, DWORD& consumed);
    // Reads one payload byte in chunked mode, consuming framing before it.
    bool ReadDecodedByte(unsigned char& b, DWORD& consumed);
    bool ReadMtpHeader(unsigned char* mtpHeader, DWORD& consumed);
    // 1 handled (result in `result`), 0 go on with the head.
    int ParseSocks(LONG& socksStage, LONG& flags, DWORD& consumed, bool& result);
    void TakeNtlmChallenge(const char* lowerHead, const char* head, DWORD headLen);

    LONG m_nProxyProtocol;
    char m_szHttpVersion[6];
    EConnectionType m_eConnectionType;
    bool m_bChunked = false;
    bool m_bParseChallenge = false;
    char m_nonce[kNonceSize] = {};
    Chunk m_chunk = Chunk::Idle;
    DWORD m_nChunkLeft = 0;
    DWORD m_nSizeDigits = 0;
};
