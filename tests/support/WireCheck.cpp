/*
 * Checks one direction of a byte stream between a handset and a server. Feed appends bytes to
 * m_in, and Step decides from the first byte whether the link is raw or HTTP, then repeatedly cuts
 * complete units off the front of the buffer. Raw units and HTTP bodies pass through DecodeLogin
 * (the handset's first unit) and DecodeUnit. Data messages are CRC-checked, AES-decrypted with the
 * key derived from the password, inflated with zlib, and split into commands by DecodePayload and
 * DecodeMessage. Each problem becomes a line in m_faults; problems that lose the framing set
 * m_broken, after which input is only counted. EncodeDataMessage builds the same data framing
 * forwards.
 */
#include "WireCheck.h"

#include <iconv.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>

namespace wirecheck {

namespace {

// An id value that ADD may not carry as the sender's local id.
constexpr uint64_t kUndef = 0x00000000FFFFFFFFull;
// How large an unfinished HTTP head may grow before the stream is declared broken.
constexpr size_t kMaxHead = 16 * 1024;
// Upper bound on the plain length a data block may declare; above it the block is reported and is
// not inflated.
constexpr uint32_t kMaxPlain = 10000000;
// Plain size above which a block may hold only one message; DecodePayload checks this.
constexpr size_t kBlockBuffer = 122880;
// Largest encrypted block of the largest payload at zlib's worst case.
constexpr uint64_t kMaxBlock = 10100000;
// The 64 symbols EncodeText and AlphabetIndex share; a byte is written as two of them.
constexpr const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Little-endian reads. The top byte is cast first so that the shift into bit 31 is done on an
// unsigned value.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }
// Big-endian read, used for the length fields inside MTP headers.
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Lookup table for Crc32: each entry is its byte value pushed through eight shift-and-xor rounds,
// low bit first.
std::array<uint32_t, 256> MakeTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

// Lower-case hex, two digits per byte, used in fault texts.
std::string Hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns an empty string when iconv_open fails. The output is sized at four bytes per input byte
// plus four, and the unused tail is cut off at the end.
std::string Convert(const char* to, const char* from, const std::string& text)
{
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* o = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        if (::iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) {
            // The output is full, so the loop keeps what was converted so far and stops.
            if (outLeft == 0)
                break;
            // A character without a form in the target: '?' and go on.
            *o++ = '?';
            --outLeft;
            ++in;
            --inLeft;
            while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
                ++in;
                --inLeft;
            }
        }
    }
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

// Two alphabet characters per byte, cut at 100 characters.
std::string EncodeText(const std::vector<uint8_t>& bytes)
{
    std::string s;
    for (uint8_t b : bytes) {
        // Each byte adds two characters, so at most 50 bytes are encoded. Example: 0xC5 gives
        // kAlphabet[3], kAlphabet[5], that is "DF".
        if (s.size() + 2 > 100)
            break;
        s += kAlphabet[b >> 6];
        s += kAlphabet[b & 63];
    }
    return s;
}

// strchr also finds the terminating NUL of kAlphabet, so c == 0 is excluded explicitly and gives
// -1.
int AlphabetIndex(uint8_t c)
{
    const char* p = std::strchr(kAlphabet, c);
    return (c != 0 && p) ? static_cast<int>(p - kAlphabet) : -1;
}

// Digests the parts in order as one message. It returns false if any OpenSSL step fails, and out
// is not valid then.
bool Md5(const std::vector<std::pair<const uint8_t*, size_t>>& parts, uint8_t out[16])
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
    for (const auto& [p, n] : parts)
        if (EVP_DigestUpdate(ctx.get(), p, n) != 1)
            return false;
    return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == 16;
}

// AES-128 in ECB mode with padding off, so n must be a multiple of 16. It returns true only when
// exactly n bytes came out.
bool Aes(bool encrypt, const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0, fin = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1)
        return false;
    return EVP_CipherFinal_ex(ctx.get(), out + len, &fin) == 1 && static_cast<size_t>(len + fin) == n;
}

// Position of the blank line ending an HTTP head, or npos.
size_t HeadEnd(const std::vector<uint8_t>& in)
{
    static const uint8_t pat[] = {'\r', '\n', '\r', '\n'};
    auto it = std::search(in.begin(), in.end(), pat, pat + 4);
    // The result is the index just past the second CRLF, which is the length of the whole head.
    return it == in.end() ? std::string::npos : static_cast<size_t>(it - in.begin()) + 4;
}

// fields keeps the wire order and any duplicates; Get returns the first field with that lower-case
// name, or null if there is none.
struct SHead {
    std::string first;                                   // request or status line
    std::vector<std::pair<std::string, std::string>> fields;   // lower-case names
    std::string raw;
    const std::string* Get(const std::string& name) const
    {
        for (const auto& f : fields)
            if (f.first == name)
                return &f.second;
        return nullptr;
    }
};

// The first non-empty line is taken as the request or status line. Lines without a colon are
// skipped. Names are lower-cased, and values are trimmed of spaces and tabs but otherwise kept.
// Only a trailing CR is removed, so bare-LF lines parse the same way.
SHead ParseHead(const std::vector<uint8_t>& in, size_t end)
{
    SHead h;
    h.raw.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(end));
    std::istringstream lines(h.raw);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (first) {
            h.first = line;
            first = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        h.fields.emplace_back(Lower(line.substr(0, colon)), value);
    }
    return h;
}

// Accepts 1 to 12 decimal digits only: no sign, no spaces. Twelve digits cannot overflow a
// uint64_t. An empty text gives false.
bool ParseLength(const std::string& text, uint64_t& out)
{
    if (text.empty() || text.size() > 12)
        return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The table is built once, on first use; a local static is initialised thread-safely.
const std::array<uint32_t, 256>& Table()
{
    static const std::array<uint32_t, 256> table = MakeTable();
    return table;
}

}  // namespace

// No inversion is done here: the result is the register after the last byte, starting from start.
// Callers compare it directly with the stored CRC fields.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t start)
{
    const auto& t = Table();
    uint32_t c = start;
    for (size_t i = 0; i < length; ++i)
        c = (c >> 8) ^ t[(c ^ data[i]) & 0xFF];
    return c;
}

// Characters with no Windows-1252 form become '?'. If the converter cannot be opened, the result
// is empty.
std::vector<uint8_t> ToWindows1252(const std::string& utf8)
{
    const std::string s = Convert("WINDOWS-1252", "UTF-8", utf8);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Bytes 0-14 are the password, then fillCycle from its start, then zeros; byte 15 is always 0. A
// password longer than 15 bytes is cut. Example: password "abc" with fillCycle "XYZ" gives abcXYZ
// followed by ten zero bytes.
void KeyFromPassword(const std::vector<uint8_t>& password, const std::string& fillCycle, uint8_t key[16])
{
    for (size_t i = 0; i < 15; ++i) {
        if (i < password.size())
            key[i] = password[i];
        else {
            const size_t k = i - password.size();
            key[i] = k < fillCycle.size() ? static_cast<uint8_t>(fillCycle[k]) : 0;
        }
    }
    key[15] = 0;
}

// Layout: zlib output prefixed by the 4-byte plain length and zero-padded to 16 bytes, then
// AES-encrypted. The block is the 4-byte compressed length N followed by that ciphertext. A
// 16-byte header comes first: sender, kind 1, two zero bytes, a big-endian length, the header CRC
// and the block CRC. Zlib or cipher failure returns an empty vector.
std::vector<uint8_t> EncodeDataMessage(const std::vector<uint8_t>& password1252, const std::string& fillCycle,
                                       uint8_t sender, const std::vector<uint8_t>& plain)
{
    uLongf clen = compressBound(plain.size());
    std::vector<uint8_t> comp(clen);
    if (compress(comp.data(), &clen, plain.data(), plain.size()) != Z_OK)
        return {};
    comp.resize(clen);
    std::vector<uint8_t> clear(4 + comp.size());
    const uint32_t l = static_cast<uint32_t>(plain.size());
    std::memcpy(clear.data(), &l, 4);
    std::memcpy(clear.data() + 4, comp.data(), comp.size());
    // Example: plain data that compresses to 10 bytes gives 14 clear bytes, padded to 16. The
    // block is then 20 bytes, the length field 28, and the whole message 36 bytes.
    clear.resize((clear.size() + 15) / 16 * 16, 0);
    uint8_t key[16];
    KeyFromPassword(password1252, fillCycle, key);
    std::vector<uint8_t> block(4 + clear.size());
    const uint32_t n = static_cast<uint32_t>(comp.size());
    std::memcpy(block.data(), &n, 4);
    if (!Aes(true, key, clear.data(), clear.size(), block.data() + 4))
        return {};
    std::vector<uint8_t> out(16);
    out[0] = sender;
    out[1] = 1;
    // The length counts the block plus the two CRC words, that is everything after the first 8
    // header bytes; DecodeUnit reads the total as 8 + length.
    const uint32_t length = static_cast<uint32_t>(block.size() + 8);
    out[4] = static_cast<uint8_t>(length >> 24);
    out[5] = static_cast<uint8_t>(length >> 16);
    out[6] = static_cast<uint8_t>(length >> 8);
    out[7] = static_cast<uint8_t>(length);
    // The header CRC covers bytes 0-7 only, so it is computed after the length field is filled in
    // and before either CRC word is written.
    const uint32_t hc = Crc32(out.data(), 8);
    const uint32_t bc = Crc32(block.data(), block.size());
    std::memcpy(out.data() + 8, &hc, 4);
    std::memcpy(out.data() + 12, &bc, 4);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// The names follow ids 0 to 16 in order; ids of 17 and above give "UNKNOWN".
const char* CommandName(uint32_t command)
{
    static const char* const names[] = {
        "ADD", "DELETE", "UPDATE WHOLE", "UPDATE READ", "GET", "ADD ACK", "DELETE ACK", "UPDATE WHOLE ACK",
        "UPDATE READ ACK", "GET ACK", "PD", "PD ACK", "INIT", "DBID", "DBID ACK", "INIT CRC", "INIT ACK",
    };
    return command < 17 ? names[command] : "UNKNOWN";
}

// The password is converted to Windows-1252 once, and the key derived from it is used for every
// data block of this stream.
CWireCheck::CWireCheck(EFlow flow, SOptions options) : m_flow(flow), m_options(std::move(options))
{
    m_link = m_options.link;
    m_password = ToWindows1252(m_options.password);
    KeyFromPassword(m_password, m_options.keyFillCycle, m_key);
}

CWireCheck::~CWireCheck() = default;

// The unit index is the number of units already recorded, so a fault found while decoding a unit
// carries the index that unit gets once it is pushed.
void CWireCheck::Fault(const std::string& text)
{
    std::string where = m_flow == EFlow::HandsetToServer ? "handset->server" : "server->handset";
    m_faults.push_back(where + " unit " + std::to_string(m_units.size()) + ": " + text);
}

// m_fed counts every byte, even after a break, so that Describe reports the full stream size.
void CWireCheck::Feed(const uint8_t* data, size_t length)
{
    m_fed += length;
    if (m_broken || length == 0)
        return;
    m_in.insert(m_in.end(), data, data + length);
    Step();
}

// Bytes still buffered mean the last unit never completed; the first 24 are shown in hex. The
// buffer is cleared either way, so a second call adds nothing.
void CWireCheck::Finish()
{
    if (!m_broken && !m_in.empty())
        Fault("stream ends inside a unit (" + std::to_string(m_in.size()) + " bytes left: " +
              Hex(m_in.data(), std::min<size_t>(m_in.size(), 24)) + ")");
    m_in.clear();
}

// The link is chosen once, from the first byte. Toward the handset, 'H' means HTTP and anything
// else means raw. From the handset, 0 means a raw login block, 'P' or 'G' means HTTP, and any
// other byte breaks the stream. The loop runs until a step needs more bytes.
void CWireCheck::Step()
{
    while (!m_broken && !m_in.empty()) {
        if (m_link == ELink::Unknown) {
            const uint8_t b = m_in[0];
            if (m_flow == EFlow::ServerToHandset)
                m_link = b == 'H' ? ELink::Http : ELink::Raw;
            else if (b == 0)
                m_link = ELink::Raw;
            else if (b == 'P' || b == 'G')
                m_link = ELink::Http;
            else {
                Fault("first byte 0x" + Hex(&b, 1) + " starts neither a login block nor an HTTP request");
                m_broken = true;
                return;
            }
        }
        bool progressed = false;
        if (m_link == ELink::Raw)
            progressed = StepRaw();
        else if (m_flow == EFlow::HandsetToServer)
            progressed = StepHttpRequest();
        else
            progressed = StepHttpAnswer();
        if (!progressed)
            return;
    }
}

// The decoders share one return convention: 0 means more bytes are needed, SIZE_MAX means the
// framing is lost, and any other value is the number of bytes used. The handset's first raw unit
// must be the login block.
bool CWireCheck::StepRaw()
{
    size_t used = 0;
    if (m_flow == EFlow::HandsetToServer && !m_loginSeen)
        used = DecodeLogin(m_in.data(), m_in.size(), false);
    else
        used = DecodeUnit(m_in.data(), m_in.size(), false, false);
    if (used == SIZE_MAX) {
        m_broken = true;
        return false;
    }
    if (used == 0)
        return false;
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

// A GET counts as a keep-alive unit. A POST body is decoded as MTP units, beginning with the login
// block while none has been seen. Content-Length is capped at kMaxBlock + 64.
bool CWireCheck::StepHttpRequest()
{
    const size_t end = HeadEnd(m_in);
    if (end == std::string::npos) {
        if (m_in.size() > kMaxHead) {
            Fault("HTTP request head above 16 KiB");
            m_broken = true;
        }
        return false;
    }
    const SHead head = ParseHead(m_in, end);
    std::istringstream first(head.first);
    std::string method, target, version;
    first >> method >> target >> version;
    if (version.rfind("HTTP/1.", 0) != 0) {
        Fault("bad request line \"" + head.first + "\"");
        m_broken = true;
        return false;
    }
    if (method == "GET") {
        const std::string tail = "/docs/hovra.oct";
        if (target.size() < tail.size() || target.compare(target.size() - tail.size(), tail.size(), tail) != 0)
            Fault("GET of \"" + target + "\" is not a keep-alive");
        SUnit u;
        u.kind = EUnit::KeepAlive;
        u.http = true;
        m_units.push_back(u);
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
    }
    if (method != "POST") {
        Fault("request method \"" + method + "\" is not served");
        m_broken = true;
        return false;
    }
    uint64_t length = 0;
    const std::string* cl = head.Get("content-length");
    if (!cl || !ParseLength(*cl, length) || length > kMaxBlock + 64) {
        Fault("POST without a usable Content-Length");
        m_broken = true;
        return false;
    }
    // The head stays in the buffer until the whole body has arrived, so it is parsed again on the
    // next Feed.
    if (m_in.size() < end + length)
        return false;
    const std::vector<uint8_t> body(m_in.begin() + static_cast<std::ptrdiff_t>(end),
                                    m_in.begin() + static_cast<std::ptrdiff_t>(end + length));
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(end + length));
    if (body.empty())
        Fault("POST with an empty body");
    DecodeUnits(body, true, !m_loginSeen);
    return true;
}

// The status line must read HTTP/1.1 with a status from 100 to 599. A head that is not chunked
// must not mention chunked coding, a tunnel reply or the keep-alive path.
bool CWireCheck::StepHttpAnswer()
{
    const size_t end = HeadEnd(m_in);
    if (end == std::string::npos) {
        if (m_in.size() > kMaxHead) {
            Fault("HTTP answer head above 16 KiB");
            m_broken = true;
        }
        return false;
    }
    const SHead head = ParseHead(m_in, end);
    std::istringstream first(head.first);
    std::string version, reason;
    int status = 0;
    first >> version >> status;
    std::getline(first, reason);
    reason.erase(0, reason.find_first_not_of(' '));
    if (version != "HTTP/1.1" || status < 100 || status > 599) {
        Fault("bad status line \"" + head.first + "\"");
        m_broken = true;
        return false;
    }
    const std::string* te = head.Get("transfer-encoding");
    const bool chunked = te && Lower(*te) == "chunked";
    const std::string lowerHead = Lower(head.raw);
    if (!chunked) {
        for (const char* banned : {"chunked", "connection established", "/docs/hovra.oct"})
            if (lowerHead.find(banned) != std::string::npos)
                Fault(std::string("a head without chunked coding contains \"") + banned + "\"");
    }
    // The body: chunked, Content-Length, or none.
    std::vector<uint8_t> body;
    // used starts at end, so an answer without a body consumes only its head.
    size_t used = end;
    if (chunked) {
        // The chunks are parsed from the head's end on every call until the answer is complete,
        // and body is rebuilt each time. Sizes are hex, up to 8 digits, and anything after ';' or
        // ' ' is ignored. Example: "1a;x" gives 26.
        size_t pos = end;
        for (;;) {
            const auto lineEnd = std::search(m_in.begin() + static_cast<std::ptrdiff_t>(pos), m_in.end(),
                                             std::begin("\r\n"), std::begin("\r\n") + 2);
            if (lineEnd == m_in.end()) {
                // An unfinished size line longer than 64 bytes cannot become valid, so the stream
                // is broken here rather than left to wait.
                if (m_in.size() - pos > 64) {
                    Fault("chunk-size line too long");
                    m_broken = true;
                }
                return false;
            }
            const std::string line(m_in.begin() + static_cast<std::ptrdiff_t>(pos), lineEnd);
            size_t size = 0;
            size_t digits = 0;
            for (char c : line) {
                if (c == ';' || c == ' ')
                    break;
                const int v = std::isxdigit(static_cast<unsigned char>(c))
                                  ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                                  : -1;
                if (v < 0 || ++digits > 8) {
                    Fault("bad chunk-size line \"" + line + "\"");
                    m_broken = true;
                    return false;
                }
                size = size * 16 + static_cast<size_t>(v);
            }
            if (digits == 0) {
                Fault("empty chunk-size line");
                m_broken = true;
                return false;
            }
            pos = static_cast<size_t>(lineEnd - m_in.begin()) + 2;
            // A zero-size chunk ends the body. Trailers are not accepted: the next two bytes must
            // be CRLF.
            if (size == 0) {
                if (m_in.size() < pos + 2)
                    return false;
                if (m_in[pos] != '\r' || m_in[pos + 1] != '\n') {
                    Fault("chunked body does not end with an empty line");
                    m_broken = true;
                    return false;
                }
                used = pos + 2;
                break;
            }
            if (m_in.size() < pos + size + 2)
                return false;
            body.insert(body.end(), m_in.begin() + static_cast<std::ptrdiff_t>(pos),
                        m_in.begin() + static_cast<std::ptrdiff_t>(pos + size));
            if (m_in[pos + size] != '\r' || m_in[pos + size + 1] != '\n') {
                Fault("chunk not followed by CR LF");
                m_broken = true;
                return false;
            }
            pos += size + 2;
        }
    } else if (const std::string* cl = head.Get("content-length")) {
        uint64_t length = 0;
        if (!ParseLength(*cl, length) || length > kMaxBlock * 4) {
            Fault("bad Content-Length \"" + *cl + "\"");
            m_broken = true;
            return false;
        }
        if (m_in.size() < end + length)
            return false;
        body.assign(m_in.begin() + static_cast<std::ptrdiff_t>(end),
                    m_in.begin() + static_cast<std::ptrdiff_t>(end + length));
        used = end + length;
    } else if (status == 200) {
        Fault("200 answer with neither chunked coding nor Content-Length");
        m_broken = true;
        return false;
    }
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(used));

    SUnit u;
    u.http = true;
    u.httpStatus = status;
    // A 200 answer is decoded as MTP units, with no login block. Every other status becomes a
    // single HTTP unit.
    switch (status) {
    case 200: {
        const std::string* ct = head.Get("content-type");
        if (!ct || Lower(*ct) != "application/octet-stream")
            Fault("200 answer without Content-Type application/octet-stream");
        if (body.empty())
            Fault("200 answer without an MTP message");
        DecodeUnits(body, true, false);
        return true;
    }
    case 204:
        u.kind = EUnit::HttpEmpty;
        if (!body.empty())
            Fault("204 answer with a body");
        break;
    case 302: {
        u.kind = EUnit::HttpRefused;
        const std::string* loc = head.Get("location");
        if (!loc || loc->empty())
            Fault("302 answer without Location");
        else
            u.host = *loc;
        break;
    }
    case 400:
    case 401:
        u.kind = EUnit::HttpRefused;
        break;
    // The reason phrase must be a decimal number up to 65535, which is stored as the code.
    // Example: "HTTP/1.1 500 1234" gives code 1234.
    case 500: {
        u.kind = EUnit::HttpRefused;
        uint64_t code = 0;
        if (!ParseLength(reason, code) || code > 0xFFFF)
            Fault("500 answer whose reason \"" + reason + "\" is not a code");
        u.code = static_cast<uint16_t>(code);
        break;
    }
    default:
        Fault("HTTP status " + std::to_string(status) + " is not one the handset understands");
        u.kind = EUnit::HttpRefused;
        break;
    }
    m_units.push_back(u);
    return true;
}

// The HTTP framing has already delimited the body, so a truncated unit here is recorded as a fault
// without breaking the stream. The rest of the body after a fault is dropped.
void CWireCheck::DecodeUnits(const std::vector<uint8_t>& body, bool http, bool loginFirst)
{
    size_t pos = 0;
    if (loginFirst) {
        const size_t used = DecodeLogin(body.data(), body.size(), http);
        if (used == 0) {
            Fault("HTTP body ends inside the login block");
            return;
        }
        if (used == SIZE_MAX)
            return;
        pos = used;
    }
    while (pos < body.size()) {
        const size_t used = DecodeUnit(body.data() + pos, body.size() - pos, http, true);
        if (used == 0) {
            Fault("HTTP body ends inside an MTP unit (" + std::to_string(body.size() - pos) + " bytes left)");
            return;
        }
        if (used == SIZE_MAX)
            return;
        pos += used;
    }
}

// Layout: three zero bytes, the account type, L, then L alphabet characters of the user name, a
// 16-byte challenge, a 16-byte digest and 4 zero bytes, 41 + L bytes in all. Example: L = 8 gives
// 49 bytes.
size_t CWireCheck::DecodeLogin(const uint8_t* p, size_t n, bool http)
{
    if (m_flow != EFlow::HandsetToServer) {
        Fault("login block from the server");
        return SIZE_MAX;
    }
    if (n < 5)
        return 0;
    const size_t l = p[4];
    if (l > 100) {
        Fault("login block with L = " + std::to_string(l));
        return SIZE_MAX;
    }
    const size_t size = 5 + l + 36;
    if (n < size)
        return 0;
    SUnit u;
    u.kind = EUnit::Login;
    u.http = http;
    u.accountType = p[3];
    if (p[0] != 0 || p[1] != 0 || p[2] != 0)
        Fault("login block bytes 0-2 are " + Hex(p, 3));
    if (l % 2 != 0)
        Fault("login block with odd L = " + std::to_string(l));
    std::string user1252;
    // Each pair decodes to hi * 64 + lo, with hi limited to 0-3. Example: "DF" gives 197. A last
    // character of an odd L is ignored.
    for (size_t i = 0; i + 1 < l; i += 2) {
        const int hi = AlphabetIndex(p[5 + i]);
        const int lo = AlphabetIndex(p[6 + i]);
        if (hi < 0 || hi > 3 || lo < 0) {
            Fault("login user name has a character outside the alphabet at " + std::to_string(i));
            break;
        }
        user1252 += static_cast<char>(hi * 64 + lo);
    }
    u.user = Convert("UTF-8", "WINDOWS-1252", user1252);
    const uint8_t* challenge = p + 5 + l;
    const uint8_t* digest = challenge + 16;
    // The expected digest is MD5 over the encoded name as sent, the challenge, and EncodeText of
    // the password. digestOk keeps its default when MD5 fails.
    const std::string encPassword = EncodeText(m_password);
    uint8_t expect[16];
    if (Md5({{p + 5, l}, {challenge, 16}, {reinterpret_cast<const uint8_t*>(encPassword.data()), encPassword.size()}},
            expect))
        u.digestOk = std::memcmp(expect, digest, 16) == 0;
    if (U32(digest + 16) != 0)
        Fault("login block tail is " + Hex(digest + 16, 4));
    if (!m_options.user.empty() && u.user != m_options.user)
        Fault("login names \"" + u.user + "\", expected \"" + m_options.user + "\"");
    // The login counts as seen even when the digest or the name is wrong; those are only faults,
    // and decoding goes on.
    m_loginSeen = true;
    m_units.push_back(std::move(u));
    return size;
}

// Byte 1 selects the kind: 1 data, 2 status (from the server only), 3 keep-alive, 4 error. Byte 0
// is the sender, 1 for the server and 0 for the handset.
size_t CWireCheck::DecodeUnit(const uint8_t* p, size_t n, bool http, bool complete)
{
    (void)complete;
    if (n < 4)
        return 0;
    const bool fromServer = m_flow == EFlow::ServerToHandset;
    const uint8_t sender = fromServer ? 1 : 0;
    switch (p[1]) {
    case 1: {
        if (n < 16)
            return 0;
        if (p[0] != sender)
            Fault("data message with sender byte " + std::to_string(p[0]));
        if (p[2] != 0 || p[3] != 0)
            Fault("data message with bytes 2-3 " + Hex(p + 2, 2));
        // The header CRC is checked before the length field is trusted; a mismatch means the
        // framing is lost.
        if (Crc32(p, 8) != U32(p + 8)) {
            Fault("data message with a wrong header CRC");
            return SIZE_MAX;
        }
        const uint32_t length = Be32(p + 4);
        // Rejecting length < 8 first keeps length - 8 from wrapping around.
        if (length < 8 || length - 8 > kMaxBlock) {
            Fault("data message with length field " + std::to_string(length));
            return SIZE_MAX;
        }
        const size_t total = 8 + static_cast<size_t>(length);
        if (n < total)
            return 0;
        DecodeData(p, total, http);
        return total;
    }
    case 2: {
        if (!fromServer) {
            Fault("status message from the handset");
            return SIZE_MAX;
        }
        if (n < 8)
            return 0;
        SUnit u;
        u.kind = EUnit::Status;
        u.http = http;
        u.status = p[0];
        if (p[2] != 0 || p[3] != 0)
            Fault("status message with bytes 2-3 " + Hex(p + 2, 2));
        size_t size = 8;
        // Status 5 carries a host of hl bytes after the 8-byte header; example: hl = 9 gives 17
        // bytes. Statuses 0, 1 and 4 are exactly 8 bytes.
        if (p[0] == 5) {
            const uint32_t hl = Be32(p + 4);
            if (hl == 0 || hl > 4096) {
                Fault("redirect with a host of " + std::to_string(hl) + " bytes");
                return SIZE_MAX;
            }
            size += hl;
            if (n < size)
                return 0;
            u.host.assign(reinterpret_cast<const char*>(p + 8), hl);
        } else if (p[0] != 0 && p[0] != 1 && p[0] != 4) {
            Fault("status code " + std::to_string(p[0]) + " is not one the handset understands");
        }
        m_units.push_back(std::move(u));
        return size;
    }
    case 3: {
        if (p[0] != sender || p[2] != 0 || p[3] != 0)
            Fault("keep-alive bytes " + Hex(p, 4));
        SUnit u;
        u.kind = EUnit::KeepAlive;
        u.http = http;
        m_units.push_back(u);
        return 4;
    }
    case 4: {
        SUnit u;
        u.kind = EUnit::Error;
        u.http = http;
        // The error code is little-endian in bytes 2-3. The handset may only send code 0.
        u.code = static_cast<uint16_t>(p[2] | p[3] << 8);
        if (p[0] != sender)
            Fault("error message with sender byte " + std::to_string(p[0]));
        if (!fromServer && u.code != 0)
            Fault("handset error message with code " + std::to_string(u.code));
        m_units.push_back(u);
        return 4;
    }
    default:
        Fault("MTP header " + Hex(p, 4) + " of an unknown kind");
        return SIZE_MAX;
    }
}

// Every outcome pushes exactly one Data unit, and a faulty one has no messages, so the unit list
// still matches the messages on the wire.
void CWireCheck::DecodeData(const uint8_t* p, size_t n, bool http)
{
    SUnit u;
    u.kind = EUnit::Data;
    u.http = http;
    const uint8_t* block = p + 16;
    const size_t blen = n - 16;
    if (Crc32(block, blen) != U32(p + 12)) {
        Fault("data message with a wrong body CRC");
        m_units.push_back(std::move(u));
        return;
    }
    // The block is the 4-byte N plus whole 16-byte cipher blocks, at least one: 20, 36, 52 bytes
    // and so on.
    if (blen < 20 || (blen - 4) % 16 != 0) {
        Fault("encrypted block of " + std::to_string(blen) + " bytes");
        m_units.push_back(std::move(u));
        return;
    }
    const uint32_t nComp = U32(block);
    std::vector<uint8_t> clear(blen - 4);
    if (!Aes(false, m_key, block + 4, clear.size(), clear.data())) {
        Fault("block does not decrypt");
        m_units.push_back(std::move(u));
        return;
    }
    const uint32_t l = U32(clear.data());
    // N must fit behind the 4-byte plain length and leave less than 16 bytes of padding. Example:
    // 32 clear bytes allow N from 13 to 28. A wrong key usually fails here or at the next check.
    if (nComp > clear.size() - 4 || clear.size() - 4 - nComp >= 16) {
        Fault("block N = " + std::to_string(nComp) + " does not match its " + std::to_string(clear.size()) +
              " cipher bytes (wrong key or length)");
        m_units.push_back(std::move(u));
        return;
    }
    if (l > kMaxPlain) {
        Fault("block does not decrypt to a payload: plain length " + std::to_string(l) + " above the limit");
        m_units.push_back(std::move(u));
        return;
    }
    // At least one byte is allocated so that data() is usable when l is 0.
    std::vector<uint8_t> plain(std::max<size_t>(l, 1));
    uLongf outLen = l;
    const int rc = uncompress(plain.data(), &outLen, clear.data() + 4, nComp);
    if (rc != Z_OK || outLen != l) {
        Fault("block does not decrypt to a payload: it does not inflate to its " + std::to_string(l) +
              " bytes (zlib " + std::to_string(rc) + ")");
        m_units.push_back(std::move(u));
        return;
    }
    plain.resize(l);
    u.plainLength = l;
    DecodePayload(plain, u);
    m_units.push_back(std::move(u));
}

// The payload is a run of 4-byte little-endian lengths, each followed by that many bytes of
// message. Decoding stops at the first bad message, and the messages before it are kept.
void CWireCheck::DecodePayload(const std::vector<uint8_t>& plain, SUnit& unit)
{
    size_t pos = 0;
    while (pos < plain.size()) {
        if (plain.size() - pos < 4) {
            Fault("block ends inside a message length");
            return;
        }
        const uint32_t len = U32(plain.data() + pos);
        pos += 4;
        if (len > plain.size() - pos) {
            Fault("message of " + std::to_string(len) + " bytes runs past the block's end");
            return;
        }
        SMessage m;
        if (!DecodeMessage(plain.data() + pos, len, m))
            return;
        unit.messages.push_back(std::move(m));
        pos += len;
    }
    if (plain.size() > kBlockBuffer && unit.messages.size() > 1)
        Fault("block of " + std::to_string(plain.size()) + " bytes holds " + std::to_string(unit.messages.size()) +
              " messages");
}

// bad() records a fault and returns false. Where its result is ignored, the message is still
// accepted with the fault noted. Commands up to GET ACK begin with a 40-byte descriptor: command,
// three 8-byte ids, then type, state and flags.
bool CWireCheck::DecodeMessage(const uint8_t* p, uint32_t n, SMessage& m)
{
    if (n < 4) {
        Fault("message of " + std::to_string(n) + " bytes");
        return false;
    }
    m.command = U32(p);
    m.length = n;
    const std::string name = CommandName(m.command);
    auto bad = [&](const std::string& why) {
        Fault(name + " of " + std::to_string(n) + " bytes: " + why);
        return false;
    };
    auto exact = [&](uint32_t want) { return n == want ? true : bad("expected " + std::to_string(want)); };
    auto descr = [&]() {
        m.descr.local = U64(p + 4);
        m.descr.remote = U64(p + 12);
        m.descr.parent = U64(p + 20);
        m.descr.type = U32(p + 28);
        m.descr.state = U32(p + 32);
        m.descr.flags = U32(p + 36);
    };
    // The body is stored even when it is too short or its version does not match, so Describe and
    // the tests can still see it.
    auto body = [&](const uint8_t* b, size_t len) {
        m.hasBody = true;
        m.body.assign(b, b + len);
        if (len < 4)
            return bad("item body of " + std::to_string(len) + " bytes");
        m.bodyVersion = U32(b);
        if (m.bodyVersion != m_options.itemVersion)
            return bad("item body at version " + std::to_string(m.bodyVersion));
        return true;
    };
    if (m.command <= kGetAck && n < 40)
        return bad("shorter than its descriptor");
    switch (m.command) {
    case kAdd:
        descr();
        if (m.descr.local == kUndef)
            bad("the sender's id is UNDEF");
        return body(p + 40, n - 40);
    case kDelete:
        descr();
        return exact(40);
    // Byte 40 is reserved and the last 4 bytes are not part of the body. Example: n = 60 gives 15
    // body bytes at offsets 41-55.
    case kUpdateWhole:
        descr();
        if (n < 45)
            return bad("no room for body and filler");
        if (p[40] != 0)
            bad("reserved byte " + std::to_string(p[40]));
        return body(p + 41, n - 45);
    case kUpdateRead:
        descr();
        if (!exact(41))
            return false;
        if (p[40] != 0)
            bad("reserved byte " + std::to_string(p[40]));
        return true;
    case kGet:
        descr();
        if (!exact(48))
            return false;
        m.offset = U32(p + 40);
        m.last = U32(p + 44);
        return true;
    case kAddAck:
    case kUpdateWholeAck: {
        descr();
        // UPDATE WHOLE ACK may be exactly 44 bytes, holding only the result. Otherwise both acks
        // carry the result, a length k and k payload bytes, 48 + k in all.
        if (m.command == kUpdateWholeAck && n == 44) {
            m.result = U32(p + 40);
            return true;
        }
        if (n < 48)
            return bad("no room for result and payload length");
        m.result = U32(p + 40);
        const uint32_t k = U32(p + 44);
        if (static_cast<uint64_t>(k) + 48 != n)
            return bad("payload length " + std::to_string(k));
        m.data.assign(p + 48, p + n);
        return true;
    }
    case kDeleteAck:
    case kUpdateReadAck:
        descr();
        if (!exact(44))
            return false;
        m.result = U32(p + 40);
        return true;
    case kGetAck:
        descr();
        if (n < 52)
            return bad("no room for offset, last and result");
        m.offset = U32(p + 40);
        m.last = U32(p + 44);
        m.result = U32(p + 48);
        // Only result 1000 carries an item body; any other result requires exactly 52 bytes.
        if (m.result == 1000)
            return body(p + 52, n - 52);
        if (n != 52)
            return bad("a body with result " + std::to_string(m.result));
        return true;
    case kPd:
        if (n < 16)
            return bad("shorter than 16");
        m.pdId = U32(p + 4);
        m.pdPriority = U32(p + 8);
        m.pdType = U32(p + 12);
        m.data.assign(p + 16, p + n);
        if (m.data.empty())
            return bad("PD without data");
        return true;
    case kPdAck:
        if (!exact(8))
            return false;
        m.pdId = U32(p + 4);
        return true;
    case kInit:
    case kInitAck: {
        // A count of 0 requires exactly 8 bytes. Pairs are read from byte 8, 20 bytes apart: two
        // 8-byte values and a 4-byte one.
        if (n < 8)
            return bad("shorter than 8");
        const uint32_t count = U32(p + 4);
        const uint64_t want = count == 0 ? 8 : 24ull * count + 4;
        if (want != n)
            return bad(std::to_string(count) + " pairs need " + std::to_string(want));
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* q = p + 8 + 20 * static_cast<size_t>(i);
            m.pairs.push_back({U64(q), U64(q + 8), U32(q + 16)});
        }
        return true;
    }
    case kDbid:
        if (!exact(9))
            return false;
        m.value = U32(p + 4);
        // A new flag above 1 is recorded as a fault, but the message is still accepted.
        m.isNew = p[8];
        if (m.isNew > 1)
            bad("new flag " + std::to_string(m.isNew));
        return true;
    case kDbidAck:
    case kInitCrc:
        if (!exact(8))
            return false;
        m.value = U32(p + 4);
        return true;
    default:
        return bad("unknown command id " + std::to_string(m.command));
    }
}

// Messages are flattened in unit order; units without messages contribute nothing.
std::vector<SMessage> CWireCheck::Messages() const
{
    std::vector<SMessage> out;
    for (const SUnit& u : m_units)
        out.insert(out.end(), u.messages.begin(), u.messages.end());
    return out;
}

// The first line gives the direction, the link and the bytes fed. Each unit follows with its
// messages indented under it, and the faults come last. kinds is indexed by the unit kind's
// numeric value.
std::string CWireCheck::Describe() const
{
    std::ostringstream s;
    s << (m_flow == EFlow::HandsetToServer ? "handset->server" : "server->handset") << ", "
      << (m_link == ELink::Http ? "http" : m_link == ELink::Raw ? "raw" : "?") << ", " << m_fed << " bytes\n";
    static const char* const kinds[] = {"login", "data", "status", "keep-alive", "error", "http 204", "http refused"};
    for (const SUnit& u : m_units) {
        s << "  " << kinds[static_cast<int>(u.kind)];
        if (u.kind == EUnit::Login)
            s << " user=" << u.user << " type=" << int(u.accountType) << (u.digestOk ? " digest ok" : " digest wrong");
        if (u.kind == EUnit::Status)
            s << " " << int(u.status) << (u.host.empty() ? "" : " " + u.host);
        if (u.kind == EUnit::Error)
            s << " code " << u.code;
        if (u.kind == EUnit::HttpRefused)
            s << " " << u.httpStatus << " " << u.code << " " << u.host;
        s << "\n";
        for (const SMessage& m : u.messages) {
            s << "    " << CommandName(m.command) << " len " << m.length;
            if (m.command <= kGetAck)
                s << " D{" << m.descr.local << "," << m.descr.remote << "," << m.descr.parent << "," << m.descr.type
                  << "," << m.descr.state << "," << m.descr.flags << "}";
            if (m.command == kPd || m.command == kPdAck)
                s << " id " << m.pdId << " type " << m.pdType;
            s << "\n";
        }
    }
    for (const std::string& f : m_faults)
        s << "  FAULT " << f << "\n";
    return s.str();
}

}  // namespace wirecheck
