// CDirectory: a folder's body and equality.

#include "Items/Directory.h"

#include "Items/ItemWire.h"
#include "Items/SRC/ItemFieldIO.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;
using itemwire::Get;
using itemwire::Put;

namespace {

}  // namespace

// A new folder starts as FOLDER_TYPE_OTHER with both sharing flags on (1), so an item built here
// and never assigned reports itself as shared both locally and remotely.
CDirectory::CDirectory()
    : CItemBase(ITEM_TYPE_FOLDER, ITEM_CURRENT_VERSION), m_FolderType(FOLDER_TYPE_OTHER), m_bLocalSharing(1),
      m_bRemoteSharing(1)
{
}

CDirectory::CDirectory(const CDirectory& other)
    : CItemBase(other), m_FolderType(other.m_FolderType), m_bLocalSharing(other.m_bLocalSharing),
      m_bRemoteSharing(other.m_bRemoteSharing), m_Name(other.m_Name), m_Path(other.m_Path)
{
}

// CopyBasePart copies only the version flags and attachments and never the item type, so each
// object keeps the type it was constructed with.
CDirectory& CDirectory::operator=(const CDirectory& other)
{
    if (this != &other) {
        CopyBasePart(other);
        m_FolderType = other.m_FolderType;
        m_bLocalSharing = other.m_bLocalSharing;
        m_bRemoteSharing = other.m_bRemoteSharing;
        m_Name = other.m_Name;
        m_Path = other.m_Path;
    }
    return *this;
}

CDirectory::~CDirectory() = default;

bool CDirectory::operator==(const CDirectory& other) const
{
    // Sharing flags compare by truth value, so 1 and 2 count as equal; the base part (version
    // flags and attachments) takes no part in the comparison.
    return m_FolderType == other.m_FolderType && (m_bLocalSharing != 0) == (other.m_bLocalSharing != 0) &&
           (m_bRemoteSharing != 0) == (other.m_bRemoteSharing != 0) && m_Name == other.m_Name &&
           m_Path == other.m_Path;
}

unsigned int CDirectory::NeedSerializeSpace() const
{
    // Size: the version word, three u32 words for folder type and the two sharing flags, then the
    // two counted strings; a 5-character name adds its count word plus 10 bytes.
    CItemSpace space(itemwire::kVersionSize);
    space += 3 * itemwire::kU32Size;
    space += GetSerializeSpace(m_Name);
    space += GetSerializeSpace(m_Path);
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CDirectory::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    CItemWriter w(buf, size ? *size : 0);
    const MESSAGE_ITEM_RET_CODE rc = itemwire::BeginSerialize(*this, buf, size, w);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    // Field order must match AssignItem: folder type, local sharing, remote sharing, name, path;
    // the && chain stops at the first write that fails.
    const bool ok = w.U32(m_FolderType) && w.U32(static_cast<uint32_t>(m_bLocalSharing)) &&
                    w.U32(static_cast<uint32_t>(m_bRemoteSharing)) && Put(*this, w, m_Name) && Put(*this, w, m_Path);
    return itemwire::EndSerialize(ok, w, size);
}

MESSAGE_ITEM_RET_CODE CDirectory::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    unsigned int n = *size;
    // The base reads the version word and leaves in n how many bytes it took; the reader below
    // restarts at buf and skips them, so *size ends as the total consumed.
    MESSAGE_ITEM_RET_CODE rc = CItemBase::AssignItem(buf, &n);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    CItemReader r(buf, *size);
    if (!r.Skip(n)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    uint32_t folderType, localSharing, remoteSharing;
    if (!r.U32(folderType) || !r.U32(localSharing) || !r.U32(remoteSharing)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // The folder type is stored without a range check. Fields set here keep their new values even
    // if reading a later string fails.
    m_FolderType = static_cast<FOLDER_TYPE>(folderType);
    m_bLocalSharing = static_cast<int>(localSharing);
    m_bRemoteSharing = static_cast<int>(remoteSharing);
    if ((rc = Get(*this, r, m_Name)) != MESSAGE_ITEM_RET_OK) return rc;
    if ((rc = Get(*this, r, m_Path)) != MESSAGE_ITEM_RET_OK) return rc;
    *size = r.Consumed();
    return MESSAGE_ITEM_RET_OK;
}
