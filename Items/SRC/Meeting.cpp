// CMeetingReq and CMeetingResponse: appointments with meeting members.

#include "Items/Meeting.h"

#include <cstring>

#include "Common/RMUtils.h"
#include "Items/ItemWire.h"
#include "Items/SRC/ItemFieldIO.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;
using itemwire::Get;
using itemwire::Put;

namespace {

// Little-endian: the bytes 01 00 00 00 read as 1. Used to split the 8-byte digest into two words.
uint32_t ReadLE32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// ------------------------------------------------------------ CMeetingReq

CMeetingReq::CMeetingReq() : m_DeliveryDate{}
{
    // Replaces the type that the CCalendar base set.
    m_type = ITEM_TYPE_MEETING_REQUEST;
}

// Copies the calendar part, the delivery date and the sender.
CMeetingReq::CMeetingReq(const CMeetingReq& other)
    : CCalendar(other), m_DeliveryDate(other.m_DeliveryDate), m_Sender(other.m_Sender)
{
}

// Copies through CopyCalendarPart, then the sender. Self-assignment does nothing.
CMeetingReq& CMeetingReq::operator=(const CMeetingReq& other)
{
    if (this != &other) {
        CopyCalendarPart(other);
        m_Sender = other.m_Sender;
    }
    return *this;
}

// Assigning a plain CCalendar copies only its calendar part; the request's own members keep their
// values.
CMeetingReq& CMeetingReq::operator=(const CCalendar& other)
{
    if (this != &other) CopyCalendarPart(other);
    return *this;
}

CMeetingReq::~CMeetingReq() = default;

unsigned int CMeetingReq::NeedSerializeSpace() const
{
    // Below kVersionBody the item has no body: the room needed is 0, and SerializeItem writes
    // nothing.
    if (m_versionFlags < kVersionBody) return 0;
    CItemSpace space(CalendarSpace());
    space += itemwire::kSystemTimeSize;
    space += GetSerializeSpace(m_Sender);
    return space.Get();
}

// Layout: the calendar part from WriteCalendar, then the delivery date and the sender through the
// item's encoders. An object below kVersionBody reports size 0 and succeeds without writing.
MESSAGE_ITEM_RET_CODE CMeetingReq::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    if (m_versionFlags < kVersionBody) {
        *size = 0;
        return MESSAGE_ITEM_RET_OK;
    }
    const unsigned int need = NeedSerializeSpace();
    // The room check comes before the null-buffer check, so a null buffer with too small a size
    // reports BUFFER_TOO_SMALL rather than BAD_ARGUMENT.
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if (!buf) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    unsigned int written = 0;
    // WriteCalendar reports in written how many bytes it used at the front of buf.
    if (!WriteCalendar(buf, *size, written)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // A second writer over the same buffer skips the calendar bytes, so the remaining fields land
    // right after them.
    CItemWriter w(buf, *size);
    if (!w.Skip(written) || !Put(*this, w, m_DeliveryDate) || !Put(*this, w, m_Sender))
        return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = w.Written();
    return MESSAGE_ITEM_RET_OK;
}

// Reverses SerializeItem. Fields already read stay changed if a later field fails.
MESSAGE_ITEM_RET_CODE CMeetingReq::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    // The object's own version decides, before the input's is read.
    if (m_versionFlags < kVersionBody) {
        *size = 0;
        return MESSAGE_ITEM_RET_OK;
    }
    unsigned int consumed = 0;
    MESSAGE_ITEM_RET_CODE rc = ReadCalendar(buf, *size, consumed);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    // The reader starts over the whole input and is moved past the bytes that ReadCalendar
    // reported.
    CItemReader r(buf, *size);
    r.Skip(consumed);
    if ((rc = Get(*this, r, m_DeliveryDate)) != MESSAGE_ITEM_RET_OK) return rc;
    if ((rc = Get(*this, r, m_Sender)) != MESSAGE_ITEM_RET_OK) return rc;
    *size = r.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

// The 8 bytes come from MakeCalDigest; IsItemTheSame reads them back as two little-endian 32-bit
// words.
MESSAGE_ITEM_RET_CODE CMeetingReq::GetDigest(CItemDigest& digest) const
{
    unsigned char data[8];
    MakeCalDigest(data);
    digest.Set(ITEM_TYPE_MEETING_REQUEST, data, sizeof(data), 1);
    return MESSAGE_ITEM_RET_OK;
}

int CMeetingReq::IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode /*mode*/) const
{
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    // A wrong type, a size other than 8, or null data gives 0.
    if (type != ITEM_TYPE_MEETING_REQUEST || size != 8 || !data) return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const uint32_t first = ReadLE32(bytes);
    const uint32_t second = ReadLE32(bytes + 4);
    // With a global object id, the match is on the meeting class and the id's CRC. Without one, it
    // is on the start time in time_t seconds and the summary CRC.
    if (m_GlobalObjectId.GetSize() != 0) return (first == MeetingClass() && second == GlobalObjectIdCrc()) ? 1 : 0;
    return (first == CRMUtils::SystemTime2TimeT(m_StartDate) && second == SummaryCrc()) ? 1 : 0;
}

// ------------------------------------------------------- CMeetingResponse

CMeetingResponse::CMeetingResponse()
    : m_ResponseStatus(RESPONSE_NONE), m_ProposedStartTime{}, m_ProposedEndTime{}, m_DeliveryDate{}, m_nReserved(0)
{
    // Replaces the type that the CCalendar base set.
    m_type = ITEM_TYPE_MEETING_RESPONSE;
}

// Copies the calendar part through the CCalendar copy constructor, then the response members
// through CopyMeetingMembers.
CMeetingResponse::CMeetingResponse(const CMeetingResponse& other) : CCalendar(other)
{
    CopyMeetingMembers(other);
}

// Copies the calendar part, the original remote id and the response members.
CMeetingResponse& CMeetingResponse::operator=(const CMeetingResponse& other)
{
    if (this != &other) {
        CopyCalendarPart(other);
        m_OrigRemoteId = other.m_OrigRemoteId;
        CopyMeetingMembers(other);
    }
    return *this;
}

// Assigning a plain CCalendar copies only its calendar part; the response members keep their
// values.
CMeetingResponse& CMeetingResponse::operator=(const CCalendar& other)
{
    if (this != &other) CopyCalendarPart(other);
    return *this;
}

CMeetingResponse::~CMeetingResponse() = default;

// Shared by the copy constructor and operator=: copies the status, both proposed times, the
// delivery date, the reserved word and the sender.
void CMeetingResponse::CopyMeetingMembers(const CMeetingResponse& other)
{
    m_ResponseStatus = other.m_ResponseStatus;
    m_ProposedStartTime = other.m_ProposedStartTime;
    m_ProposedEndTime = other.m_ProposedEndTime;
    m_DeliveryDate = other.m_DeliveryDate;
    m_nReserved = other.m_nReserved;
    m_Sender = other.m_Sender;
}

// Equal when the global object ids hold the same bytes and the proposed times, status and reserved
// word match. Other calendar fields, the delivery date and the sender are not compared.
bool CMeetingResponse::operator==(const CMeetingResponse& other) const
{
    // memcmp runs only when the size is nonzero, so two empty ids compare equal without touching
    // their data.
    if (m_GlobalObjectId.GetSize() != other.m_GlobalObjectId.GetSize() ||
        (m_GlobalObjectId.GetSize() &&
         std::memcmp(m_GlobalObjectId.GetData(), other.m_GlobalObjectId.GetData(),
                     static_cast<size_t>(m_GlobalObjectId.GetSize())) != 0))
        return false;
    return ItemDatesEqual(m_ProposedStartTime, other.m_ProposedStartTime) &&
           ItemDatesEqual(m_ProposedEndTime, other.m_ProposedEndTime) &&
           m_ResponseStatus == other.m_ResponseStatus && m_nReserved == other.m_nReserved;
}

unsigned int CMeetingResponse::NeedSerializeSpace() const
{
    if (m_versionFlags < kVersionBody) return 0;
    CItemSpace space(CalendarSpace());
    // The status and the reserved word (two U32), plus the proposed start, the proposed end and
    // the delivery date.
    space += 2 * itemwire::kU32Size + 3 * itemwire::kSystemTimeSize;
    space += GetSerializeSpace(m_Sender);
    return space.Get();
}

// Layout after the calendar part: status (U32), proposed start, proposed end, reserved (U32),
// delivery date, sender. The && chain stops at the first field that does not fit.
MESSAGE_ITEM_RET_CODE CMeetingResponse::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    if (m_versionFlags < kVersionBody) {
        *size = 0;
        return MESSAGE_ITEM_RET_OK;
    }
    const unsigned int need = NeedSerializeSpace();
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if (!buf) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    unsigned int written = 0;
    if (!WriteCalendar(buf, *size, written)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CItemWriter w(buf, *size);
    const bool ok = w.Skip(written) && w.U32(m_ResponseStatus) && Put(*this, w, m_ProposedStartTime) &&
                    Put(*this, w, m_ProposedEndTime) && w.U32(m_nReserved) && Put(*this, w, m_DeliveryDate) &&
                    Put(*this, w, m_Sender);
    if (!ok) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = w.Written();
    return MESSAGE_ITEM_RET_OK;
}

// Reads the fields in the order SerializeItem writes them. Fields read before a failure stay
// changed.
MESSAGE_ITEM_RET_CODE CMeetingResponse::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    if (m_versionFlags < kVersionBody) {
        *size = 0;
        return MESSAGE_ITEM_RET_OK;
    }
    unsigned int consumed = 0;
    MESSAGE_ITEM_RET_CODE rc = ReadCalendar(buf, *size, consumed);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    CItemReader r(buf, *size);
    r.Skip(consumed);
    uint32_t status;
    if (!r.U32(status)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // Any 32-bit value is stored by a cast, with no check against the known EResponseStatus
    // values.
    m_ResponseStatus = static_cast<EResponseStatus>(status);
    if ((rc = Get(*this, r, m_ProposedStartTime)) != MESSAGE_ITEM_RET_OK) return rc;
    if ((rc = Get(*this, r, m_ProposedEndTime)) != MESSAGE_ITEM_RET_OK) return rc;
    if (!r.U32(m_nReserved)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if ((rc = Get(*this, r, m_DeliveryDate)) != MESSAGE_ITEM_RET_OK) return rc;
    if ((rc = Get(*this, r, m_Sender)) != MESSAGE_ITEM_RET_OK) return rc;
    *size = r.Consumed();
    return MESSAGE_ITEM_RET_OK;
}
