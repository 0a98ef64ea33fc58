// CWireCheck: an independent decoder and checker of one direction of a
// handset <-> server connection, for tests that watch the bytes on the wire.
//
// It is deliberately written without the client's or the server's code: its own
// CRC-32 table, its own key derivation, AES-128-ECB through libcrypto's EVP and
// zlib's uncompress, its own HTTP head reader and its own folder-tree message
// parser. A fault shared by the client and the server therefore shows up here.
//
// Feed the bytes of one direction in any split (Feed may be called with one
// byte at a time); every complete unit is decoded at once into Units(), and
// every rule broken is described in Faults(). Finish() marks the end of the
// stream: a unit cut short is then a fault too.
//
// What it understands:
//   handset -> server, raw:   login block, then data messages (sender 0),
//                             keep-alives (00 03 00 00), soft disconnects
//                             (kind 4, code 0).
//   handset -> server, HTTP:  POST requests whose Content-Length body holds whole
//                             MTP units (the first one starts with the login
//                             block); GET of /docs/hovra.oct as a keep-alive.
//   server -> handset, raw:   status messages (peer connected/disconnected, bad
//                             login, redirect with its host), data messages
//                             (sender 1), keep-alive answers, errors.
//   server -> handset, HTTP:  200 answers (chunked or Content-Length) holding
//                             whole MTP messages, 204, 401, 400, 500 CODE,
//                             302 with Location.
// The link kind (raw or HTTP) is recognised from the first bytes of the
// handset's direction; the server's direction is told it by the caller (or by
// the relay, which sees both).
//
// Data messages: the length field counts everything after offset 8; the header
// CRC covers bytes 0-7, the body CRC the whole encrypted block; the block is
// N (u32), then AES-128-ECB blocks of L (u32) + N payload bytes + fill; the
// payload is always zlib-compressed and must inflate to exactly L bytes
// (L <= 10,000,000). The plain payload is a folder-tree block: u32 length + one
// message, repeated, each checked for its command's size rules; a block above
// 122,880 bytes holds exactly one message. Item bodies (ADD, UPDATE WHOLE, GET
// ACK with result 1000) start with the item version, which must equal
// SOptions::itemVersion.
//
// Threads: one object is fed by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wirecheck {

enum class EFlow { HandsetToServer, ServerToHandset };
enum class ELink { Unknown, Raw, Http };

struct SOptions {
    // The account's password as UTF-8 (Windows-1252 on the wire): the AES key
    // and the login digest. The key's fill cycle is the protocol's constant
    // unless the handsets are configured with another.
    std::string password;
    std::string keyFillCycle = "K7v#Rq2m!Xp9@Lz";
    // When not empty, the login block must name this user (UTF-8).
    std::string user;
    // The version every item body must carry.
    uint32_t itemVersion = 6;
    // ServerToHandset: the link kind (the handset's direction shows it).
    ELink link = ELink::Unknown;
};

// Folder-tree command ids.
enum ECommand : uint32_t {
    kAdd = 0, kDelete, kUpdateWhole, kUpdateRead, kGet, kAddAck, kDeleteAck, kUpdateWholeAck, kUpdateReadAck,
    kGetAck, kPd, kPdAck, kInit, kDbid, kDbidAck, kInitCrc, kInitAck,
};
const char* CommandName(uint32_t command);

struct SDescriptor {
    uint64_t local = 0, remote = 0, parent = 0;
    uint32_t type = 0, state = 0, flags = 0;
};

struct SPair {
    uint64_t local = 0, remote = 0;
    uint32_t type = 0;
};

struct SMessage {
    uint32_t command = 0;
    uint32_t length = 0;            // bytes of the message, command id included
    SDescriptor descr;              // item commands (ids 0-9)
    uint32_t result = 0;            // ACKs with a result field
    uint32_t offset = 0, last = 0;  // GET (offset, mode in `last`), GET ACK
    uint32_t pdId = 0, pdPriority = 0, pdType = 0;   // PD; PD ACK: pdId
    uint32_t value = 0;             // DBID identity, DBID ACK payload, INIT CRC
    uint8_t isNew = 0;              // DBID
    std::vector<uint8_t> data;      // PD data; ADD/UPDATE WHOLE ACK payload
    bool hasBody = false;           // ADD, UPDATE WHOLE, GET ACK 1000
    uint32_t bodyVersion = 0;
    std::vector<uint8_t> body;      // the item body
    std::vector<SPair> pairs;       // INIT, INIT ACK
};

enum class EUnit {
    Login,          // login block
    Data,           // data message (messages decoded)
    Status,         // kind 2 (status, host for a redirect)
    KeepAlive,      // kind 3, or an HTTP keep-alive GET
    Error,          // kind 4 (code; 0 = soft disconnect)
    HttpEmpty,      // 204
    HttpRefused,    // 401, 400, 500 (httpStatus, code), 302 (host)
};

struct SUnit {
    EUnit kind = EUnit::Data;
    bool http = false;              // carried inside HTTP
    // Login
    std::string user;               // decoded, as UTF-8
    uint8_t accountType = 0;
    bool digestOk = false;
    // Status, Error, HttpRefused
    uint8_t status = 0;
    uint16_t code = 0;
    int httpStatus = 0;
    std::string host;
    // Data
    uint32_t plainLength = 0;
    std::vector<SMessage> messages;
};

class CWireCheck {
public:
    CWireCheck(EFlow flow, SOptions options);
    ~CWireCheck();
    CWireCheck(const CWireCheck&) = delete;
    CWireCheck& operator=(const CWireCheck&) = delete;
    CWireCheck(CWireCheck&&) = default;
    CWireCheck& operator=(CWireCheck&&) = default;

    void Feed(const uint8_t* data, size_t length);
    void Feed(const std::vector<uint8_t>& bytes) { Feed(bytes.data(), bytes.size()); }
    // End of the stream: bytes of an unfinished unit are a fault.
    void Finish();

    EFlow Flow() const { return m_flow; }
    ELink Link() const { return m_link; }
    void SetLink(ELink link) { m_link = link; }
    const std::vector<SUnit>& Units() const { return m_units; }
    const std::vector<std::string>& Faults() const { return m_faults; }
    // Every decoded message of every data unit, in order.
    std::vector<SMessage> Messages() const;
    // One line per unit and message, for failure messages.
    std::string Describe() const;
    // Bytes fed so far.
    uint64_t Bytes() const { return m_fed; }

private:
    void Step();
    bool StepRaw();
    bool StepHttpRequest();
    bool StepHttpAnswer();
    // Decodes MTP units from a complete buffer (an HTTP body); false on a fault.
    void DecodeUnits(const std::vector<uint8_t>& body, bool http, bool loginFirst);
    // One MTP unit at the front of `p`: its size, 0 when more bytes are needed,
    // SIZE_MAX when broken (fault recorded).
    size_t DecodeUnit(const uint8_t* p, size_t n, bool http, bool complete);
    size_t DecodeLogin(const uint8_t* p, size_t n, bool http);
    void DecodeData(const uint8_t* p, size_t n, bool http);
    void DecodePayload(const std::vector<uint8_t>& plain, SUnit& unit);
    bool DecodeMessage(const uint8_t* p, uint32_t n, SMessage& m);
    void Fault(const std::string& text);

    EFlow m_flow;
    SOptions m_options;
    ELink m_link = ELink::Unknown;
    std::vector<uint8_t> m_in;
    std::vector<SUnit> m_units;
    std::vector<std::string> m_faults;
    uint64_t m_fed = 0;
    bool m_loginSeen = false;
    bool m_broken = false;          // framing lost: the rest is not decoded
    std::vector<uint8_t> m_password;   // Windows-1252
    uint8_t m_key[16] = {};
};

// Independent encoders for golden comparisons: the CRC-32 step of the wire
// (table of the reflected polynomial 0xEDB88320, caller's start value, no
// inversion), the AES key of a Windows-1252 password, and a whole data message
// (sender 0 or 1) of a plain payload, compressed at zlib's default level.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t start = 0);
void KeyFromPassword(const std::vector<uint8_t>& password, const std::string& fillCycle, uint8_t key[16]);
std::vector<uint8_t> EncodeDataMessage(const std::vector<uint8_t>& password1252, const std::string& fillCycle,
                                       uint8_t sender, const std::vector<uint8_t>& plain);
// UTF-8 -> Windows-1252 (characters outside it become '?').
std::vector<uint8_t> ToWindows1252(const std::string& utf8);

}  // namespace wirecheck
