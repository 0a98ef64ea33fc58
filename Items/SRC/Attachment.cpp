// CAttachment: shared AttachInfo record, state flags and the attachment body.
#include <initializer_list>

#include "Items/Attachment.h"

#include <new>

#include "Common/RMUtils.h"
#include "Items/ItemWire.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;

namespace {

// A heap block for `size` bytes. A 0-byte block is still a real block (one
// spare byte), so "data present" survives for empty attachments.
unsigned char* NewBlock(unsigned int size)
{
    return static_cast<unsigned char*>(CRMUtils::malloc(size ? size : 1));
}

// Frees the block and the record whatever the count is. Callers use it only on a fresh record or
// when they hold the last reference. Null is ignored.
void FreeInfo(AttachInfo* info)
{
    if (!info) return;
    CRMUtils::free(info->data);
    delete info;
}

}  // namespace

AttachInfo* CAttachment::NewInfo()
{
    // Returns null when allocation fails. The count starts at 1 for the creating holder.
    AttachInfo* info = new (std::nothrow) AttachInfo();
    if (info) {
        info->refCount = 1;
        info->data = nullptr;
        info->size = 0;
    }
    return info;
}

// Starts without a record, so name, mime and size read as empty or 0 until data is added or
// assigned.
CAttachment::CAttachment(unsigned int flags, uint64_t id)
    : CItemBase(ITEM_TYPE_UNKNOWN, ITEM_CURRENT_VERSION), m_stateFlags(flags), m_id(id), m_pInfo(nullptr)
{
}

CAttachment::CAttachment(const CAttachment& other)
    : CItemBase(other), m_stateFlags(other.m_stateFlags), m_id(other.m_id), m_pInfo(nullptr)
{
    // The copy shares the record: Add raises its count instead of copying the bytes.
    Add(other.m_pInfo);
}

CAttachment& CAttachment::operator=(const CAttachment& other)
{
    if (&other == this) return *this;
    CopyBasePart(other);
    m_stateFlags = other.m_stateFlags;
    m_id = other.m_id;
    Add(other.m_pInfo);
    return *this;
}

CAttachment::~CAttachment()
{
    // Lets go of the record. The last holder frees it.
    Add(static_cast<AttachInfo*>(nullptr));
}

void CAttachment::Add(AttachInfo* info)
{
    // Count the new record first: `info` may be the record held now.
    if (info) ++info->refCount;
    // Example: with two copies sharing a record at count 2, destroying one leaves 1 and destroying
    // the other frees it. Add(m_pInfo) at count 1 goes to 2 and back to 1, keeping the record.
    if (m_pInfo) {
        if (m_pInfo->refCount <= 1)
            FreeInfo(m_pInfo);
        else
            --m_pInfo->refCount;
    }
    m_pInfo = info;
}

MESSAGE_ITEM_RET_CODE CAttachment::Add(const CRMString& name, const CRMString& mime, const unsigned char* data,
                                       unsigned int size)
{
    // Copies first: `name`, `mime` and `data` may belong to the record dropped below.
    const CRMString newName = name.IsEmpty() ? CRMString(u"noname.bin") : name;
    const CRMString newMime = mime;
    AttachInfo* info = NewInfo();
    if (!info) return MESSAGE_ITEM_RET_NO_MEMORY;
    // Null data gives a record with no block but with `size` recorded, and state Restricted.
    if (data) {
        info->data = NewBlock(size);
        if (!info->data) {
            FreeInfo(info);
            // On allocation failure the current record is dropped too, so the attachment ends with
            // none.
            Add(static_cast<AttachInfo*>(nullptr));
            return MESSAGE_ITEM_RET_NO_MEMORY;
        }
        if (size) CRMUtils::memcpy(info->data, data, size);
    }
    info->size = size;
    info->name = newName;
    info->mime = newMime;
    Add(static_cast<AttachInfo*>(nullptr));
    // NewInfo already set the count to 1, so calling Add(info) here would count it twice.
    m_pInfo = info;  // already counted once
    // This replaces every state bit, the error bit included.
    m_stateFlags = data ? kStateDownloaded : kStateRestricted;
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CAttachment::Get(CRMString& name, CRMString& mime, unsigned char** data,
                                       unsigned int* size) const
{
    if (!data || !size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    if (!m_pInfo) return MESSAGE_ITEM_RET_NO_DATA;
    *data = m_pInfo->data;
    *size = m_pInfo->size;
    name = m_pInfo->name;
    mime = m_pInfo->mime;
    return MESSAGE_ITEM_RET_OK;
}

CRMString CAttachment::GetName() const { return m_pInfo ? m_pInfo->name : CRMString(); }
CRMString CAttachment::GetMime() const { return m_pInfo ? m_pInfo->mime : CRMString(); }

void CAttachment::SetMime(const CRMString& mime)
{
    if (m_pInfo) m_pInfo->mime = mime;
}

unsigned int CAttachment::GetSize() const { return m_pInfo ? m_pInfo->size : 0; }

unsigned int CAttachment::AddRef() { return m_pInfo ? ++m_pInfo->refCount : 0; }

// Never frees and stops at 0, so the caller must balance this against AddRef.
unsigned int CAttachment::MinusRef()
{
    if (!m_pInfo) return 0;
    if (m_pInfo->refCount > 0) --m_pInfo->refCount;
    return m_pInfo->refCount;
}

unsigned int CAttachment::GetRefCnt() const { return m_pInfo ? m_pInfo->refCount : 0; }

// True when there is no record or this is the only holder.
bool CAttachment::CanIDeleteInfoStruct() const { return !m_pInfo || m_pInfo->refCount < 2; }

MESSAGE_ITEM_RET_CODE CAttachment::CreateInfoStruct(unsigned int size)
{
    // The current record is dropped first, so on allocation failure the attachment ends with none.
    Add(static_cast<AttachInfo*>(nullptr));
    AttachInfo* info = NewInfo();
    if (!info) return MESSAGE_ITEM_RET_NO_MEMORY;
    info->data = NewBlock(size);
    if (!info->data) {
        FreeInfo(info);
        return MESSAGE_ITEM_RET_NO_MEMORY;
    }
    // The block is zeroed, including the spare byte of a 0-size block.
    CRMUtils::memset(info->data, 0, size ? size : 1);
    info->size = size;
    m_pInfo = info;
    return MESSAGE_ITEM_RET_OK;
}

void CAttachment::DeleteInfoStruct()
{
    // Freeing a record that other copies still hold would leave them dangling:
    // those keep it, and this holder only lets go.
    Add(static_cast<AttachInfo*>(nullptr));
}

// true replaces the state bits with Restricted and keeps the others; false only ORs Downloaded in.
// SetDownloaded is the mirror image.
void CAttachment::SetResticted(bool restricted)
{
    if (restricted)
        m_stateFlags = (m_stateFlags & ~kStateMask) | kStateRestricted;
    else
        m_stateFlags |= kStateDownloaded;
}

void CAttachment::SetDownloaded(bool downloaded)
{
    if (downloaded)
        m_stateFlags |= kStateDownloaded;
    else
        m_stateFlags = (m_stateFlags & ~kStateMask) | kStateRestricted;
}

void CAttachment::SetErrDwnload(bool failed)
{
    if (failed)
        m_stateFlags |= kErrDownload;
    else
        m_stateFlags &= ~kErrDownload;
}

// Data bytes go on the wire only when the attachment is not restricted and a block exists.
bool CAttachment::WritesData() const { return !IsRestricted() && m_pInfo && m_pInfo->data; }

unsigned int CAttachment::NeedSerializeSpace() const
{
    // The fixed part is the version, the state flags (u32), the id (u64) and the data size (u32),
    // followed by the name, the mime and the data bytes if any.
    CItemSpace space(itemwire::kVersionSize + itemwire::kU32Size + itemwire::kU64Size + itemwire::kU32Size);
    space += GetSerializeSpace(GetName());
    space += GetSerializeSpace(GetMime());
    if (WritesData()) space += m_pInfo->size;
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CAttachment::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = NeedSerializeSpace();
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CItemWriter out(buf, *size);
    unsigned int part = out.Remaining();
    MESSAGE_ITEM_RET_CODE rc = CItemBase::SerializeItem(out.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    out.Skip(part);
    if (!out.U32(m_stateFlags) || !out.U64(m_id)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    for (const CRMString& s : {GetName(), GetMime()}) {
        part = out.Remaining();
        rc = Serialize(s, out.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        out.Skip(part);
    }
    const bool writesData = WritesData();
    // A non-restricted attachment without data says 0 bytes follow (see the header).
    uint32_t wireSize = 0;
    // A restricted attachment sends its recorded size with no bytes. For example, a restricted
    // 5000-byte attachment writes 5000 and nothing after it.
    if (m_pInfo && (writesData || IsRestricted())) wireSize = m_pInfo->size;
    if (!out.U32(wireSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if (writesData && !out.Bytes(m_pInfo->data, m_pInfo->size)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CAttachment::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemReader in(buf, *size);
    unsigned int part = in.Remaining();
    MESSAGE_ITEM_RET_CODE rc = CItemBase::AssignItem(in.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    in.Skip(part);
    uint32_t flags;
    uint64_t id;
    if (!in.U32(flags) || !in.U64(id)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // The flags are stored before the strings are read, so IsRestricted below sees the incoming
    // state. A later failure leaves the new flags and id with the old record.
    m_stateFlags = flags;
    m_id = id;
    CRMString name, mime;
    for (CRMString* s : {&name, &mime}) {
        part = in.Remaining();
        rc = Assign(*s, in.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        in.Skip(part);
    }
    uint32_t dataSize;
    if (!in.U32(dataSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    const bool restricted = IsRestricted();
    // Unless restricted, the declared size must fit in the rest of the input before any block is
    // allocated.
    if (!restricted && !in.Has(dataSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;

    AttachInfo* info = NewInfo();
    if (!info) return MESSAGE_ITEM_RET_NO_MEMORY;
    if (!restricted) {
        info->data = NewBlock(dataSize);
        if (!info->data) {
            FreeInfo(info);
            return MESSAGE_ITEM_RET_NO_MEMORY;
        }
        in.Bytes(info->data, dataSize);
    }
    // A restricted record keeps only the size, with no block.
    info->size = dataSize;
    info->name = name;
    info->mime = mime;
    // The old record is let go only once the new one is complete, so a failure above leaves it in
    // place.
    Add(static_cast<AttachInfo*>(nullptr));
    m_pInfo = info;
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

bool CAttachment::operator==(const CAttachment& other) const
{
    if (m_stateFlags != other.m_stateFlags || m_id != other.m_id) return false;
    // Two attachments without records are equal; one with a record and one without are not.
    if (!m_pInfo || !other.m_pInfo) return !m_pInfo && !other.m_pInfo;
    if (m_pInfo == other.m_pInfo) return true;
    // The mime is not compared. A record with data never equals one without.
    if (m_pInfo->size != other.m_pInfo->size || m_pInfo->name != other.m_pInfo->name) return false;
    if (!m_pInfo->data || !other.m_pInfo->data) return !m_pInfo->data && !other.m_pInfo->data;
    return CRMUtils::memcmp(m_pInfo->data, other.m_pInfo->data, m_pInfo->size) == 0;
}
