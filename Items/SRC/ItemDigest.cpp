// CItemDigest: owned data copy, flat form and Base64 printable form.
#include "Items/ItemDigest.h"

#include "Common/RMUtils.h"
#include "Items/ItemWire.h"

using itemwire::CItemReader;
using itemwire::CItemWriter;

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character; 0 for a character outside the alphabet.
unsigned int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

}  // namespace

// An empty digest has no data, size 0, and kNoIdentifier for both identifiers.
CItemDigest::CItemDigest()
    : m_type(ITEM_TYPE_UNKNOWN), m_pData(nullptr), m_nSize(0), m_local(kNoIdentifier), m_parent(kNoIdentifier)
{
}

CItemDigest::CItemDigest(MESSAGE_ITEM_TYPE type, const void* data, unsigned int size) : CItemDigest()
{
    // freeOld is 0 because the delegated default constructor has just left m_pData null.
    Set(type, data, size, 0);
}

CItemDigest::CItemDigest(const CRMString& printable) : CItemDigest()
{
    // The text is decoded as Base64 in groups of four characters; a CRLF pair is skipped only
    // where a group would start.
    char* text = printable.toLPSTR();
    if (!text) return;
    const size_t length = CRMUtils::strlen(text);
    // Every four characters give at most three bytes.
    unsigned char* bytes = static_cast<unsigned char*>(CRMUtils::malloc(length / 4 * 3 + 3));
    if (!bytes) {
        CRMUtils::free(text);
        return;
    }
    size_t out = 0;
    size_t pos = 0;
    while (pos < length) {
        if (text[pos] == '\r' && pos + 1 < length && text[pos + 1] == '\n') {
            pos += 2;
            continue;
        }
        // The last group may be shorter than four characters when the text does not end on a group
        // boundary.
        const size_t groupChars = length - pos < 4 ? length - pos : 4;
        unsigned int values[4] = {0, 0, 0, 0};
        size_t dataChars = groupChars;  // characters before the first '='
        for (size_t i = 0; i < groupChars; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[pos + i]);
            if (c == '=') {
                if (dataChars == groupChars) dataChars = i;
                continue;
            }
            // Characters after the first '=' in a group are ignored.
            if (dataChars == groupChars) values[i] = Base64Value(c);
        }
        const unsigned int bits = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        // 2 characters carry one byte, 3 carry two, 4 carry three.
        const size_t produced = dataChars >= 2 ? dataChars - 1 : 0;
        // Byte i is bits 23..16, 15..8, then 7..0; the cast keeps only the low eight bits of the
        // shifted value.
        for (size_t i = 0; i < produced; ++i) bytes[out++] = static_cast<unsigned char>(bits >> (16 - 8 * i));
        pos += groupChars;
        if (dataChars < groupChars) break;  // a padded group ends the text
    }
    // Only the bytes survive the printable form: the type becomes UNKNOWN and both identifiers
    // stay kNoIdentifier.
    Set(ITEM_TYPE_UNKNOWN, bytes, static_cast<unsigned int>(out), 0);
    CRMUtils::free(bytes);
    CRMUtils::free(text);
}

CItemDigest::CItemDigest(const CItemDigest& other) : CItemDigest()
{
    *this = other;
}

CItemDigest& CItemDigest::operator=(const CItemDigest& other)
{
    if (&other == this) return *this;
    // freeOld is 1 because this object may already own a block.
    Set(other.m_type, other.m_pData, other.m_nSize, 1);
    m_local = other.m_local;
    m_parent = other.m_parent;
    return *this;
}

CItemDigest::~CItemDigest()
{
    CRMUtils::free(m_pData);
}

void CItemDigest::Set(MESSAGE_ITEM_TYPE type, const void* data, unsigned int size, int freeOld)
{
    // The copy is made before the old block goes, so `data` may point into it.
    unsigned char* copy = nullptr;
    if (data && size) {
        copy = static_cast<unsigned char*>(CRMUtils::malloc(size));
        if (copy) CRMUtils::memcpy(copy, data, size);
    }
    // If malloc fails the old block is still freed, leaving the digest with no data and size 0.
    if (freeOld) CRMUtils::free(m_pData);
    m_pData = copy;
    m_nSize = copy ? size : 0;
    m_type = type;
    // The cached printable text no longer matches the data, so it is cleared.
    m_printable.Empty();
}

void CItemDigest::GetRO(MESSAGE_ITEM_TYPE& type, const void*& data, unsigned int& size) const
{
    type = m_type;
    // The pointer is borrowed: it stays valid only until the next Set, Assign or destruction.
    data = m_pData;
    size = m_nSize;
}

bool CItemDigest::operator==(const CItemDigest& other) const
{
    // Only the type and the bytes are compared; the local and parent identifiers are not.
    if (m_type != other.m_type || m_nSize != other.m_nSize) return false;
    return m_nSize == 0 || CRMUtils::memcmp(m_pData, other.m_pData, m_nSize) == 0;
}

int CItemDigest::SerializeAlloc(unsigned char*& out, unsigned int& outSize) const
{
    out = nullptr;
    outSize = 0;
    // An empty digest yields 0 and no block; the size guard keeps the total from reaching
    // ITEM_SIZE_OVERFLOW.
    if (!m_pData || m_nSize == 0 || m_nSize > itemwire::ITEM_SIZE_OVERFLOW - itemwire::kDigestHeaderSize) return 0;
    const unsigned int total = m_nSize + itemwire::kDigestHeaderSize;
    unsigned char* block = static_cast<unsigned char*>(CRMUtils::malloc(total));
    if (!block) return 0;
    CItemWriter w(block, total);
    // Layout: total length, type, local and parent identifiers as u64, then the raw bytes. The
    // block is allocated with CRMUtils::malloc and handed to the caller.
    w.U32(total);
    w.U32(m_type);
    w.U64(m_local);
    w.U64(m_parent);
    w.Bytes(m_pData, m_nSize);
    out = block;
    outSize = total;
    return 1;
}

int CItemDigest::Assign(const unsigned char* in, unsigned int inSize)
{
    if (!in) return 0;
    CItemReader r(in, inSize);
    uint32_t total = 0, type = 0;
    uint64_t local = 0, parent = 0;
    // The leading total must cover at least the header and no more than inSize; bytes after total
    // are ignored. Once it passes, the reads below cannot run short.
    if (!r.U32(total) || total < itemwire::kDigestHeaderSize || total > inSize) return 0;
    r.U32(type);
    r.U64(local);
    r.U64(parent);
    const unsigned int dataSize = total - itemwire::kDigestHeaderSize;
    if (dataSize) {
        unsigned char* copy = static_cast<unsigned char*>(CRMUtils::malloc(dataSize));
        // On allocation failure the digest is left exactly as it was.
        if (!copy) return 0;
        CRMUtils::memcpy(copy, r.Cursor(), dataSize);
        CRMUtils::free(m_pData);
        m_pData = copy;
    } else {
        CRMUtils::free(m_pData);
        m_pData = nullptr;
    }
    m_nSize = dataSize;
    m_type = static_cast<MESSAGE_ITEM_TYPE>(type);
    m_local = local;
    m_parent = parent;
    m_printable.Empty();
    return 1;
}

CRMString CItemDigest::GetPrintable() const
{
    CRMString text;
    if (!m_pData || m_nSize == 0) return text;
    // Four characters per three bytes rounded up, e.g. 5 bytes give 8 characters; the limit keeps
    // the count inside an int. No CRLF is emitted, though the decoder accepts CRLF pairs.
    const uint64_t chars = (static_cast<uint64_t>(m_nSize) + 2) / 3 * 4;
    if (chars > 0x7FFFFFFF) return text;
    WCHAR* out = text.GetBufferSetLength(static_cast<int>(chars));
    if (!out || text.GetLength() != static_cast<int>(chars)) return CRMString();
    size_t o = 0;
    for (unsigned int i = 0; i < m_nSize; i += 3) {
        const unsigned int left = m_nSize - i;
        const unsigned int b0 = m_pData[i];
        const unsigned int b1 = left > 1 ? m_pData[i + 1] : 0;
        const unsigned int b2 = left > 2 ? m_pData[i + 2] : 0;
        const unsigned int bits = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = static_cast<WCHAR>(kAlphabet[(bits >> 18) & 63]);
        out[o++] = static_cast<WCHAR>(kAlphabet[(bits >> 12) & 63]);
        // A final group of one byte ends "==" and one of two bytes ends "=".
        out[o++] = left > 1 ? static_cast<WCHAR>(kAlphabet[(bits >> 6) & 63]) : u'=';
        out[o++] = left > 2 ? static_cast<WCHAR>(kAlphabet[bits & 63]) : u'=';
    }
    return text;
}

CItemDigest::operator const WCHAR*() const
{
    // The text is kept in m_printable so the returned pointer outlives this call; it stays valid
    // until the next call, Set or Assign.
    m_printable = GetPrintable();
    return m_printable;
}
