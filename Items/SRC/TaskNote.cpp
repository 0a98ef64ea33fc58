// CTask and CNote: bodies, equality, and the task's digest.

#include "Items/TaskNote.h"

#include <memory>
#include <new>

#include "Common/Crc32.h"
#include "Items/Calendar.h"
#include "Items/ItemWire.h"
#include "Items/SRC/ItemFieldIO.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;
using itemwire::Get;
using itemwire::Put;

namespace {

}  // namespace

// ------------------------------------------------------------------ CTask

CTask::CTask() : CItemBase(ITEM_TYPE_TASK, ITEM_CURRENT_VERSION), m_DueDate{}, m_StartDate{}, m_Status(TASK_STATUS_TYPE(0))
{
}

CTask::CTask(const CTask& other)
    : CItemBase(other), m_Summary(other.m_Summary), m_Description(other.m_Description), m_DueDate(other.m_DueDate),
      m_StartDate(other.m_StartDate), m_Status(other.m_Status)
{
}

CTask& CTask::operator=(const CTask& other)
{
    if (this != &other) {
        // The base part goes through CopyBasePart; the guard above keeps self-assignment a no-op.
        CopyBasePart(other);
        m_Summary = other.m_Summary;
        m_Description = other.m_Description;
        m_DueDate = other.m_DueDate;
        m_StartDate = other.m_StartDate;
        m_Status = other.m_Status;
    }
    return *this;
}

CTask::~CTask() = default;

bool CTask::operator==(const CTask& other) const
{
    // Dates are compared with ItemDatesEqual rather than ==; the base part is not compared.
    return m_Summary == other.m_Summary && m_Description == other.m_Description &&
           ItemDatesEqual(m_DueDate, other.m_DueDate) && ItemDatesEqual(m_StartDate, other.m_StartDate) &&
           m_Status == other.m_Status;
}

unsigned int CTask::NeedSerializeSpace() const
{
    // Version, two strings, two system times and one status word, matching what SerializeItem
    // writes.
    CItemSpace space(itemwire::kVersionSize);
    space += GetSerializeSpace(m_Summary);
    space += GetSerializeSpace(m_Description);
    space += 2 * itemwire::kSystemTimeSize + itemwire::kU32Size;
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CTask::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    // With a null size the writer gets zero capacity, so nothing can be written through it.
    CItemWriter w(buf, size ? *size : 0);
    const MESSAGE_ITEM_RET_CODE rc = itemwire::BeginSerialize(*this, buf, size, w);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    // Field order is summary, description, due date, start date, status, the order AssignItem
    // reads; && stops at the first failed write.
    const bool ok = Put(*this, w, m_Summary) && Put(*this, w, m_Description) &&
                    Put(*this, w, m_DueDate) && Put(*this, w, m_StartDate) && w.U32(m_Status);
    return itemwire::EndSerialize(ok, w, size);
}

MESSAGE_ITEM_RET_CODE CTask::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    // n holds the whole length on the way into the base part and that part's length on the way
    // out; the reader then skips past it.
    unsigned int n = *size;
    MESSAGE_ITEM_RET_CODE rc = CItemBase::AssignItem(buf, &n);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    CItemReader r(buf, *size);
    // Skip fails if the base part reported more bytes than the buffer holds.
    if (!r.Skip(n)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if ((rc = Get(*this, r, m_Summary)) != MESSAGE_ITEM_RET_OK) return rc;
    if ((rc = Get(*this, r, m_Description)) != MESSAGE_ITEM_RET_OK) return rc;
    if ((rc = Get(*this, r, m_DueDate)) != MESSAGE_ITEM_RET_OK) return rc;
    if ((rc = Get(*this, r, m_StartDate)) != MESSAGE_ITEM_RET_OK) return rc;
    uint32_t status;
    if (!r.U32(status)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // The raw word is cast to TASK_STATUS_TYPE as it stands.
    m_Status = static_cast<TASK_STATUS_TYPE>(status);
    *size = r.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

unsigned int CTask::BodyCrc() const
{
    // The task is serialized into an exactly sized heap buffer and CRC32 is taken from seed 0;
    // overflow, failed allocation or a failed serialize all give 0.
    unsigned int n = NeedSerializeSpace();
    if (n == itemwire::ITEM_SIZE_OVERFLOW) return 0;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[n]);
    if (!buf || SerializeItem(buf.get(), &n) != MESSAGE_ITEM_RET_OK) return 0;
    // After SerializeItem, n holds the bytes actually written, so only those are hashed.
    return CCrc32::Update(0, buf.get(), n);
}

MESSAGE_ITEM_RET_CODE CTask::GetDigest(CItemDigest& digest) const
{
    const DWORD crc = BodyCrc();
    unsigned char data[4];
    // The CRC is stored least significant byte first, e.g. 0x11223344 becomes 44 33 22 11;
    // IsItemTheSame decodes in the same order.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<unsigned char>(crc >> (8 * i));
    digest.Set(ITEM_TYPE_TASK, data, sizeof(data), 1);
    return MESSAGE_ITEM_RET_OK;
}

int CTask::IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode /*mode*/) const
{
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    // The compare mode is ignored; a digest of another type, a size other than 4 or no data gives
    // 0.
    if (type != ITEM_TYPE_TASK || size != 4 || !data) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const DWORD value = static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
                        (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
    // The body CRC is recomputed on each call, so the digest is checked against the task's current
    // content.
    return value == BodyCrc() ? 1 : 0;
}

// ------------------------------------------------------------------ CNote

CNote::CNote() : CItemBase(ITEM_TYPE_NOTE, ITEM_CURRENT_VERSION) {}

CNote::CNote(const CNote& other) : CItemBase(other), m_Text(other.m_Text) {}

CNote& CNote::operator=(const CNote& other)
{
    if (this != &other) {
        CopyBasePart(other);
        m_Text = other.m_Text;
    }
    return *this;
}

CNote::~CNote() = default;

// Version plus the text; must match what SerializeItem writes after the base part.
unsigned int CNote::NeedSerializeSpace() const
{
    CItemSpace space(itemwire::kVersionSize);
    space += GetSerializeSpace(m_Text);
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CNote::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    CItemWriter w(buf, size ? *size : 0);
    const MESSAGE_ITEM_RET_CODE rc = itemwire::BeginSerialize(*this, buf, size, w);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    return itemwire::EndSerialize(Put(*this, w, m_Text), w, size);
}

MESSAGE_ITEM_RET_CODE CNote::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    unsigned int n = *size;
    // Same pattern as CTask: base part first, then skip it and read the text.
    MESSAGE_ITEM_RET_CODE rc = CItemBase::AssignItem(buf, &n);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    CItemReader r(buf, *size);
    if (!r.Skip(n)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if ((rc = Get(*this, r, m_Text)) != MESSAGE_ITEM_RET_OK) return rc;
    *size = r.Consumed();
    return MESSAGE_ITEM_RET_OK;
}
