// CMASyncRules: defaults, body and comparison.
#include <initializer_list>

#include "Items/SyncRules.h"

#include "Items/ItemWire.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;

namespace {
// Number of 32-bit settings written after the base part; the words arrays in SerializeItem and
// AssignItem and the size in NeedSerializeSpace all depend on it.
constexpr uint32_t kRulesWordCount = 11;
}

CMASyncRules::CMASyncRules()
    : CItemBase(ITEM_TYPE_RULES, ITEM_CURRENT_VERSION),
      m_nDaysAhead(21),
      m_nDaysBack(7),
      m_nTruncateSize(1048576),
      m_bUnreadOnly(0),
      m_bDeleteOnMobileOnly(1),
      m_nKeepLast(100),
      m_nCleanupDays(21),
      m_nOptionA(1),
      m_nMaxAttachSize(1048576),
      m_nAttachSize(0),
      m_bSyncBody(1)
{
}

// Delegating to the default constructor gives every member a value before operator= overwrites
// them.
CMASyncRules::CMASyncRules(const CMASyncRules& other) : CMASyncRules()
{
    *this = other;
}

CMASyncRules& CMASyncRules::operator=(const CMASyncRules& other)
{
    if (&other == this) return *this;
    // The base part is copied before the eleven settings and all five string lists.
    CopyBasePart(other);
    m_nDaysAhead = other.m_nDaysAhead;
    m_nDaysBack = other.m_nDaysBack;
    m_nTruncateSize = other.m_nTruncateSize;
    m_bUnreadOnly = other.m_bUnreadOnly;
    m_bDeleteOnMobileOnly = other.m_bDeleteOnMobileOnly;
    m_nKeepLast = other.m_nKeepLast;
    m_nCleanupDays = other.m_nCleanupDays;
    m_nOptionA = other.m_nOptionA;
    m_nMaxAttachSize = other.m_nMaxAttachSize;
    m_nAttachSize = other.m_nAttachSize;
    m_aStrings1.Copy(other.m_aStrings1);
    m_aStrings2.Copy(other.m_aStrings2);
    m_bSyncBody = other.m_bSyncBody;
    m_aStrings3.Copy(other.m_aStrings3);
    m_aStrings4.Copy(other.m_aStrings4);
    m_aStrings5.Copy(other.m_aStrings5);
    return *this;
}

CMASyncRules::~CMASyncRules() = default;

unsigned int CMASyncRules::NeedSerializeSpace() const
{
    // Fixed part is the version plus eleven words; each string list's space is added on top, and
    // an overflowing total reaches SerializeItem as ITEM_SIZE_OVERFLOW.
    CItemSpace space(itemwire::kVersionSize + kRulesWordCount * itemwire::kU32Size);
    for (const CStringArray* list : {&m_aStrings1, &m_aStrings2, &m_aStrings3, &m_aStrings4, &m_aStrings5})
        space += GetSerializeSpace(*list);
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CMASyncRules::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    // *size is the buffer capacity on entry and the number of bytes written on success.
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = NeedSerializeSpace();
    // The whole size is checked before anything is written, so a short buffer fails without
    // partial output.
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CItemWriter out(buf, *size);
    unsigned int part = out.Remaining();
    // The base part is written at the cursor with all remaining space as its capacity, then
    // skipped by the length it reports.
    MESSAGE_ITEM_RET_CODE rc = CItemBase::SerializeItem(out.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    out.Skip(part);
    // Wire order differs from declaration order: m_bSyncBody comes second, right after
    // m_nDaysAhead; the pointer array in AssignItem must list the same order.
    const uint32_t words[kRulesWordCount] = {m_nDaysAhead,   m_bSyncBody,          m_nDaysBack, m_nTruncateSize,
                                             m_bUnreadOnly,  m_bDeleteOnMobileOnly, m_nKeepLast, m_nCleanupDays,
                                             m_nOptionA,     m_nMaxAttachSize,      m_nAttachSize};
    for (uint32_t w : words)
        if (!out.U32(w)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // The five string lists follow in order 1 to 5, each getting what is left of the buffer and
    // reporting its own length.
    for (const CStringArray* list : {&m_aStrings1, &m_aStrings2, &m_aStrings3, &m_aStrings4, &m_aStrings5}) {
        part = out.Remaining();
        rc = Serialize(*list, out.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        out.Skip(part);
    }
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CMASyncRules::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    // Reads are bounded by *size; if one fails partway, the fields already read keep their new
    // values.
    CItemReader in(buf, *size);
    unsigned int part = in.Remaining();
    MESSAGE_ITEM_RET_CODE rc = CItemBase::AssignItem(in.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    in.Skip(part);
    // Same order as the words written by SerializeItem.
    uint32_t* const words[kRulesWordCount] = {&m_nDaysAhead,  &m_bSyncBody,          &m_nDaysBack, &m_nTruncateSize,
                                              &m_bUnreadOnly, &m_bDeleteOnMobileOnly, &m_nKeepLast, &m_nCleanupDays,
                                              &m_nOptionA,    &m_nMaxAttachSize,      &m_nAttachSize};
    for (uint32_t* w : words)
        if (!in.U32(*w)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    for (CStringArray* list : {&m_aStrings1, &m_aStrings2, &m_aStrings3, &m_aStrings4, &m_aStrings5}) {
        part = in.Remaining();
        rc = Assign(*list, in.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        in.Skip(part);
    }
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

int CMASyncRules::operator==(const CMASyncRules& other) const
{
    // Only the eleven scalar settings are compared; the base part and the five string lists take
    // no part, so rules differing only in lists compare equal.
    return m_nDaysAhead == other.m_nDaysAhead && m_nDaysBack == other.m_nDaysBack &&
           m_nTruncateSize == other.m_nTruncateSize && m_bUnreadOnly == other.m_bUnreadOnly &&
           m_bDeleteOnMobileOnly == other.m_bDeleteOnMobileOnly && m_nKeepLast == other.m_nKeepLast &&
           m_nCleanupDays == other.m_nCleanupDays && m_nOptionA == other.m_nOptionA &&
           m_nMaxAttachSize == other.m_nMaxAttachSize && m_nAttachSize == other.m_nAttachSize &&
           m_bSyncBody == other.m_bSyncBody;
}
