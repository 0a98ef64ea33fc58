// The database records and their file form (DBFormat.h).
#include "Items/DBItem.h"

#include "Items/ItemWire.h"

using itemwire::CItemReader;
using itemwire::CItemWriter;

namespace {

// Sizes are summed in 64 bits and clamped to this 32-bit maximum; Serialize refuses a record whose
// length equals it, so a clamped size is never written as if it were exact.
constexpr uint64_t kSaturated = 0xFFFFFFFFull;

unsigned int Saturate(uint64_t n)
{
    return static_cast<unsigned int>(n > kSaturated ? kSaturated : n);
}

// A negative cell count counts as none. Example: 2 cells over a fixed part F give F + 2 *
// kAttachCellSize, summed in 64 bits so that a huge count cannot wrap before Saturate clamps it.
uint64_t BodySize(int cellCount, uint32_t fixedPart)
{
    const uint64_t cells = cellCount > 0 ? static_cast<uint64_t>(cellCount) : 0;
    return fixedPart + cells * cdbformat::kAttachCellSize;
}

}  // namespace

// ----- ItemDescriptor -----

int ItemDescriptor::ToBuffer(unsigned char* buf, int len) const
{
    // A buffer shorter than the fixed descriptor size gives 0 and nothing is written; the field
    // order here must match the read order in Assign.
    if (!buf || len < Size())
        return 0;
    CItemWriter w(buf, static_cast<uint32_t>(len));
    w.U64(Local);
    w.U64(Remote);
    w.U64(Parent);
    w.U32(static_cast<uint32_t>(Type));
    w.U32(State);
    w.U32(Flags);
    return static_cast<int>(w.Written());
}

// The descriptor layout is the same in every version. The returned byte count is what AssignBody
// compares with Size() to detect a short read.
int ItemDescriptor::Assign(const unsigned char* buf, int len, unsigned int /*dbVersion*/)
{
    if (!buf || len < Size())
        return 0;
    CItemReader r(buf, static_cast<uint32_t>(len));
    uint32_t type = 0;
    r.U64(Local);
    r.U64(Remote);
    r.U64(Parent);
    r.U32(type);
    r.U32(State);
    r.U32(Flags);
    Type = static_cast<MESSAGE_ITEM_TYPE>(type);
    return static_cast<int>(r.Consumed());
}

// ----- CDBItem -----

CDBItem::CDBItem() = default;

CDBItem::CDBItem(const CDBItem& other)
    : Descr(other.Descr),
      m_Digest(other.m_Digest),
      m_timestamp(other.m_timestamp),
      m_restrictTime(other.m_restrictTime),
      m_itemTime(other.m_itemTime),
      m_endTime(other.m_endTime),
      m_retriesLeft(other.m_retriesLeft)
{
    m_attachCells.Copy(other.m_attachCells);
}

// Self-assignment returns at once and leaves the record unchanged.
CDBItem& CDBItem::operator=(const CDBItem& other)
{
    if (this == &other)
        return *this;
    Descr = other.Descr;
    m_Digest = other.m_Digest;
    m_timestamp = other.m_timestamp;
    m_restrictTime = other.m_restrictTime;
    m_itemTime = other.m_itemTime;
    m_endTime = other.m_endTime;
    m_retriesLeft = other.m_retriesLeft;
    m_attachCells.Copy(other.m_attachCells);
    return *this;
}

CDBItem::~CDBItem() = default;

// Body length without the record header; CalcLength is the same sum plus kRecordHeaderSize, which
// is the value a header carries.
unsigned int CDBItem::Size() const
{
    return Saturate(BodySize(m_attachCells.GetSize(), cdbformat::kBaseBodySize));
}

unsigned int CDBItem::CalcLength() const
{
    return Saturate(BodySize(m_attachCells.GetSize(), cdbformat::kBaseBodySize) +
                    cdbformat::kRecordHeaderSize);
}

// The writer is bounded by Size(), so a larger len still gets exactly Size() bytes; Serialize
// compares the returned count with the body length.
int CDBItem::ToBuffer(unsigned char* buf, int len) const
{
    const unsigned int need = Size();
    if (!buf || len < 0 || need > static_cast<unsigned int>(len))
        return 0;
    CItemWriter w(buf, need);
    // The descriptor writes straight into the buffer, not through w, so the writer must be moved
    // past it by hand before the timestamps.
    Descr.ToBuffer(w.Cursor(), static_cast<int>(w.Remaining()));
    w.Skip(cdbformat::kDescriptorSize);
    w.U32(m_timestamp);
    w.U32(m_restrictTime);
    w.U32(m_itemTime);
    w.U32(m_endTime);
    // AssignBody reads this retries byte only when dbVersion is at least kCurrentVersion.
    w.U8(m_retriesLeft);
    const int n = m_attachCells.GetSize();
    w.U32(static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) {
        w.U64(m_attachCells[i].Local);
        w.U64(m_attachCells[i].Remote);
    }
    return static_cast<int>(w.Written());
}

// The header is the u32 total record length, header included, followed by the type byte; buf must
// hold kRecordHeaderSize bytes.
void CDBItem::WriteHeader(unsigned char* buf, uint32_t length, uint8_t serialType)
{
    CItemWriter w(buf, cdbformat::kRecordHeaderSize);
    w.U32(length);
    w.U8(serialType);
}

// len must equal CalcLength exactly, not merely be large enough; the result is 1 only when the
// body fills the rest of the buffer, otherwise 0, and the header is already written by then.
int CDBItem::Serialize(unsigned char* buf, int len) const
{
    const unsigned int length = CalcLength();
    if (!buf || len < 0 || static_cast<unsigned int>(len) != length || length == kSaturated)
        return 0;
    WriteHeader(buf, length, cdbformat::kTypeDBItem);
    const int body = len - static_cast<int>(cdbformat::kRecordHeaderSize);
    return ToBuffer(buf + cdbformat::kRecordHeaderSize, body) == body;
}

// Returns the bytes consumed or -1. A non-null trailer makes it read one more byte after the cells
// and hand it back through trailer.
int CDBItem::AssignBody(const unsigned char* buf, int len, unsigned int dbVersion, uint8_t* trailer)
{
    if (!buf || len < 0)
        return -1;
    CItemReader r(buf, static_cast<uint32_t>(len));

    // Everything is read into locals first: the record changes only when the whole
    // body is there.
    ItemDescriptor descr;
    if (descr.Assign(r.Cursor(), static_cast<int>(r.Remaining()), dbVersion) != ItemDescriptor::Size())
        return -1;
    r.Skip(cdbformat::kDescriptorSize);
    uint32_t timestamp = 0, restrictTime = 0, itemTime = 0, endTime = 0;
    if (!r.U32(timestamp) || !r.U32(restrictTime) || !r.U32(itemTime) || !r.U32(endTime))
        return -1;
    // Records from versions without the retries byte are given 3.
    uint8_t retries = 3;
    if (dbVersion >= cdbformat::kCurrentVersion && !r.U8(retries))
        return -1;
    uint32_t count = 0;
    if (!r.U32(count))
        return -1;
    // The announced cells (and the trailing byte) must lie within the body before
    // anything is allocated for them.
    const uint64_t cellBytes = static_cast<uint64_t>(count) * cdbformat::kAttachCellSize;
    // Example: a count of 0x10000000 with 16-byte cells announces 4 GiB; the product is computed
    // in 64 bits, so it cannot wrap, and it is rejected against a small body before SetSize is
    // reached.
    if (cellBytes + (trailer ? 1u : 0u) > r.Remaining())
        return -1;

    const int n = static_cast<int>(count);  // below len / 16, so it fits
    CDbAttachCellArray cells;
    // If SetSize does not reach n, the size check returns -1 before any member is touched.
    cells.SetSize(n);
    if (cells.GetSize() != n)
        return -1;
    for (int i = 0; i < n; ++i) {
        // These reads are not checked because the bound check above already guaranteed the bytes.
        r.U64(cells[i].Local);
        r.U64(cells[i].Remote);
    }
    uint8_t last = 0;
    if (trailer)
        r.U8(last);

    Descr = descr;
    m_timestamp = timestamp;
    m_restrictTime = restrictTime;
    m_itemTime = itemTime;
    m_endTime = endTime;
    m_retriesLeft = retries;
    m_attachCells.Copy(cells);
    // A short Copy returns -1 after the other members have already taken the new values.
    if (m_attachCells.GetSize() != n)
        return -1;
    if (trailer)
        *trailer = last;
    return static_cast<int>(r.Consumed());
}

int CDBItem::Assign(const unsigned char* buf, int len, unsigned int dbVersion)
{
    return AssignBody(buf, len, dbVersion, nullptr);
}

// ----- CDBItemEx -----

CDBItemEx::CDBItemEx() = default;

CDBItemEx::CDBItemEx(const CDBItemEx& other)
    : CDBItem(other), m_bVirtualDeleted(other.m_bVirtualDeleted), m_pItem(other.m_pItem)
{
}

CDBItemEx& CDBItemEx::operator=(const CDBItemEx& other)
{
    if (this == &other)
        return *this;
    CDBItem::operator=(other);
    m_bVirtualDeleted = other.m_bVirtualDeleted;
    m_pItem = other.m_pItem;
    return *this;
}

CDBItemEx::~CDBItemEx() = default;

// Body length is kExBodySize plus the cells; ToBuffer requires it to be exactly the base body plus
// the one flag byte.
unsigned int CDBItemEx::Size() const
{
    return Saturate(BodySize(m_attachCells.GetSize(), cdbformat::kExBodySize));
}

unsigned int CDBItemEx::CalcLength() const
{
    return Saturate(BodySize(m_attachCells.GetSize(), cdbformat::kExBodySize) +
                    cdbformat::kRecordHeaderSize);
}

int CDBItemEx::ToBuffer(unsigned char* buf, int len) const
{
    const unsigned int need = Size();
    if (!buf || len < 0 || need > static_cast<unsigned int>(len))
        return 0;
    const int base = CDBItem::ToBuffer(buf, len);
    // The base record must have written exactly need - 1 bytes, leaving the last byte for the
    // virtual-deleted flag; any other count gives 0.
    if (base <= 0 || static_cast<unsigned int>(base) + 1 != need)
        return 0;
    buf[base] = m_bVirtualDeleted;
    return base + 1;
}

// Shared by CDBItemEx and CDBFTItem, which differ only in the header's type byte; the same
// exact-length rule as in CDBItem::Serialize applies.
int CDBItemEx::SerializeAs(unsigned char* buf, int len, uint8_t serialType) const
{
    const unsigned int length = CalcLength();
    if (!buf || len < 0 || static_cast<unsigned int>(len) != length || length == kSaturated)
        return 0;
    WriteHeader(buf, length, serialType);
    const int body = len - static_cast<int>(cdbformat::kRecordHeaderSize);
    return ToBuffer(buf + cdbformat::kRecordHeaderSize, body) == body;
}

int CDBItemEx::Serialize(unsigned char* buf, int len) const
{
    return SerializeAs(buf, len, cdbformat::kTypeDBItemEx);
}

int CDBItemEx::Assign(const unsigned char* buf, int len, unsigned int dbVersion)
{
    // The flag byte after the cells goes straight into m_bVirtualDeleted, and only once every
    // earlier read has succeeded.
    return AssignBody(buf, len, dbVersion, &m_bVirtualDeleted);
}

// ----- CDBFTItem -----

CDBFTItem::CDBFTItem() = default;

CDBFTItem::CDBFTItem(const CDBFTItem& other)
    : CDBItemEx(other), dbPresent(other.dbPresent), m_bQueued(other.m_bQueued)
{
}

CDBFTItem& CDBFTItem::operator=(const CDBFTItem& other)
{
    if (this == &other)
        return *this;
    CDBItemEx::operator=(other);
    dbPresent = other.dbPresent;
    m_bQueued = other.m_bQueued;
    return *this;
}

CDBFTItem::~CDBFTItem()
{
    // A volatile store, so that the mark is not optimised away as a dead write.
    *static_cast<volatile uint8_t*>(&m_bQueued) = kDestroyed;
}

// Same body as CDBItemEx; only the type byte in the header differs.
int CDBFTItem::Serialize(unsigned char* buf, int len) const
{
    return SerializeAs(buf, len, cdbformat::kTypeDBFTItem);
}
