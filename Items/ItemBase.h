// The item base: item types, result codes, CItemBase with its virtual
// operations, the primitive encoders every item body is built from, the item
// checksum and the field-merge helpers that write merge-conflict notes.
//
// Wire conventions (see Items/ItemWire.h): flat little-endian bodies; every body
// starts with the 4 bytes of m_versionFlags; a string is a u32 character count
// followed by that many UTF-16LE code units, no terminator; a SYSTEMTIME is its
// 16 raw bytes; a list is a u32 count followed by its elements.
//
// Size contract of every SerializeItem / AssignItem / Serialize / Assign:
// `*size` holds on entry the room in the buffer (writing) or the bytes available
// (reading); on MESSAGE_ITEM_RET_OK it holds the bytes written or consumed. A
// writer refuses a buffer smaller than it needs with
// MESSAGE_ITEM_RET_BUFFER_TOO_SMALL; a reader checks before every field (and
// before sizing any list from a count) that the bytes are there, and fails with
// the same code otherwise, never reading past buf + *size. On failure `*size`
// is left unchanged and the object may hold the fields read before the one that
// failed: callers discard it.
//
// Threads: items are plain values; one object must not be used by two threads
// at once without the caller's lock.
#pragma once

#include <cstdint>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

class CAttachment;
class CRecipient;
class CRecurrence;
class CItemDigest;
enum _EDigestCompareMode : int32_t;

enum MESSAGE_ITEM_TYPE : uint32_t {
    ITEM_TYPE_MAIL = 0,
    ITEM_TYPE_CONTACT = 1,
    ITEM_TYPE_CALENDAR = 2,
    ITEM_TYPE_TASK = 3,
    ITEM_TYPE_NOTE = 4,
    ITEM_TYPE_FOLDER = 5,
    ITEM_TYPE_ATTACHMENT = 6,
    ITEM_TYPE_HTML_MAIL = 7,
    ITEM_TYPE_HTML_ATTACHMENT = 8,
    ITEM_TYPE_ACCOUNT = 9,
    ITEM_TYPE_RULES = 10,
    ITEM_TYPE_UNKNOWN = 11,  // no type: fresh digests and descriptors, CAttachment's own m_type
    ITEM_TYPE_MEETING_REQUEST = 12,
    ITEM_TYPE_MEETING_RESPONSE = 13,
};

// The text the logs print for a type ("MAIL", ..., "MEETING RESPONSE");
// "UNKNOWN" for a value above 13. The pointer is to static text.
const WCHAR* GetItemTypeName(MESSAGE_ITEM_TYPE type);

enum MESSAGE_ITEM_RET_CODE : uint32_t {
    MESSAGE_ITEM_RET_OK = 2000,
    MESSAGE_ITEM_RET_NO_MEMORY = 2001,
    MESSAGE_ITEM_RET_BAD_ARGUMENT = 2002,
    MESSAGE_ITEM_RET_BUFFER_TOO_SMALL = 2003,
    MESSAGE_ITEM_RET_NO_DATA = 2004,
    MESSAGE_ITEM_RET_NOT_SUPPORTED = 2005,
};

// Appointment sensitivity and busy status; stored and sent as these numbers.
// Declared here because the base merge helpers name them.
enum ECalSensitivity : uint32_t {
    SENSITIVITY_NONE = 0,
    SENSITIVITY_PERSONAL = 1,
    SENSITIVITY_PRIVATE = 2,
    SENSITIVITY_CONFIDENTIAL = 3,
};

enum ECalBusyStatus : uint32_t {
    BUSY_FREE = 0,
    BUSY_TENTATIVE = 1,
    BUSY_BUSY = 2,
    BUSY_OUT_OF_OFFICE = 3,
};

// The format version every item class passes to the base constructor.
constexpr unsigned int ITEM_CURRENT_VERSION = 6;

typedef CRMArray<CAttachment, CAttachment&> CAttachmentArray;
typedef CRMArray<CRMString, CRMString&> CStringArray;

class CItemBase {
public:
    CItemBase(MESSAGE_ITEM_TYPE type, unsigned int versionFlags);
    // Copies type, version flags and attachments.
    CItemBase(const CItemBase& other);

    // Slot 0: releases m_attachments.
    virtual ~CItemBase();
    // Slot 1.
    virtual MESSAGE_ITEM_TYPE GetItemType() const;
    // Slots 2, 3: size of attachment data left out of a message; the base keeps none.
    virtual void SetTrunkedAttachSize(unsigned int size);
    virtual unsigned int GetTrunkedAttachSize() const;
    // Slot 4: empties m_attachments, then copies every element of `attachments`.
    virtual void SetAttachments(const CAttachmentArray& attachments);
    // Slots 5, 6.
    virtual CAttachmentArray& GetAttachments();
    virtual const CAttachmentArray& GetAttachments() const;
    // Slot 7: exact bytes SerializeItem writes (4 for the base part);
    // itemwire::ITEM_SIZE_OVERFLOW when the size does not fit 32 bits.
    virtual unsigned int NeedSerializeSpace() const;
    // Slot 8: reads the version word (fewer than 4 bytes: 2003). Derived
    // classes call it first, so the version just read governs the rest.
    virtual MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size);
    // Slot 9: writes the version word (room below 4: 2003).
    virtual MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const;
    // Slots 10, 11: the bytes the checksum covers; by default the whole body.
    virtual unsigned int NeedSerializeSpaceForCrc() const;
    virtual MESSAGE_ITEM_RET_CODE SerializeItemForCrc(unsigned char* buf, unsigned int* size) const;
    // Slot 12: CRC-32 register (start 0, no inversion) over SerializeItemForCrc's
    // bytes; 0 when the work buffer cannot be had.
    virtual unsigned int MakeCrc() const;
    // Slot 13: the base leaves `digest` untouched and returns OK.
    virtual MESSAGE_ITEM_RET_CODE GetDigest(CItemDigest& digest) const;
    // Slots 14, 15: the base recognises nothing (0).
    virtual int IsItemTheSame(const CItemBase* other, int mode) const;
    virtual int IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode mode) const;
    // Slot 16: the base returns MESSAGE_ITEM_RET_NOT_SUPPORTED.
    virtual MESSAGE_ITEM_RET_CODE Merge(const CItemBase* other, int fromDevice, int appendConflicts);

    // False when the types differ; for types 0 to 5 the equality of CMail,
    // CContact, CCalendar, CTask, CNote or CDirectory; true for every other type.
    bool operator==(const CItemBase& other) const;
    bool operator!=(const CItemBase& other) const { return !(*this == other); }
    // Nothing when the types differ; for types 0 to 5 the assignment of the
    // class above; nothing for every other type.
    //
    // Derived classes must define their own operator= and operator== and must
    // not call these two from them (they dispatch back to the derived class);
    // they copy the base part with CopyBasePart instead.
    CItemBase& operator=(const CItemBase& other);

    // The shared equality of two date-times: year, month, day, hour, minute,
    // second and milliseconds; the day of the week is ignored.
    static bool IsSameDate(const SYSTEMTIME& a, const SYSTEMTIME& b);
    // wYear 0 marks an empty date-time.
    static bool IsEmptyDate(const SYSTEMTIME& a) { return a.wYear == 0; }

    unsigned int GetVersionFlags() const { return m_versionFlags; }
    void SetVersionFlags(unsigned int versionFlags) { m_versionFlags = versionFlags; }

    // Primitive encoders. GetSerializeSpace gives the bytes `x` needs
    // (saturating at itemwire::ITEM_SIZE_OVERFLOW); Serialize writes `x`;
    // Assign reads it. Size contract as at the top of this file.
    unsigned int GetSerializeSpace(const CRMString& x) const;
    MESSAGE_ITEM_RET_CODE Serialize(const CRMString& x, unsigned char* buf, unsigned int* size) const;
    MESSAGE_ITEM_RET_CODE Assign(CRMString& x, const unsigned char* buf, unsigned int* size);

    unsigned int GetSerializeSpace(const SYSTEMTIME& x) const;  // always 16
    MESSAGE_ITEM_RET_CODE Serialize(const SYSTEMTIME& x, unsigned char* buf, unsigned int* size) const;
    MESSAGE_ITEM_RET_CODE Assign(SYSTEMTIME& x, const unsigned char* buf, unsigned int* size);

    // Name, address, kind, status.
    unsigned int GetSerializeSpace(const CRecipient& x) const;
    MESSAGE_ITEM_RET_CODE Serialize(const CRecipient& x, unsigned char* buf, unsigned int* size) const;
    MESSAGE_ITEM_RET_CODE Assign(CRecipient& x, const unsigned char* buf, unsigned int* size);

    // The 76-byte fixed part, a u16 exception count, the exceptions.
    // Implemented with CRecurrence (Items/SRC/Recurrence.cpp).
    unsigned int GetSerializeSpace(const CRecurrence& x) const;
    MESSAGE_ITEM_RET_CODE Serialize(const CRecurrence& x, unsigned char* buf, unsigned int* size) const;
    MESSAGE_ITEM_RET_CODE Assign(CRecurrence& x, const unsigned char* buf, unsigned int* size);

    // Lists of strings (u32 count, then the strings). Assign refuses a count
    // the remaining input cannot hold at 4 bytes a string before resizing.
    unsigned int GetSerializeSpace(const CRMArray<CRMString, CRMString&>& x) const;
    MESSAGE_ITEM_RET_CODE Serialize(const CRMArray<CRMString, CRMString&>& x, unsigned char* buf,
                                    unsigned int* size) const;
    MESSAGE_ITEM_RET_CODE Assign(CRMArray<CRMString, CRMString&>& x, const unsigned char* buf,
                                 unsigned int* size);

    // Lists of recipients (u32 count, then the recipients; 16 bytes at least each).
    unsigned int GetSerializeSpace(const CRMArray<CRecipient, CRecipient&>& x) const;
    MESSAGE_ITEM_RET_CODE Serialize(const CRMArray<CRecipient, CRecipient&>& x, unsigned char* buf,
                                    unsigned int* size) const;
    MESSAGE_ITEM_RET_CODE Assign(CRMArray<CRecipient, CRecipient&>& x, const unsigned char* buf,
                                 unsigned int* size);

    // Lists of attachments (u32 count, then each attachment's own body; 28
    // bytes at least each). Used for m_attachments by mail and calendar.
    unsigned int GetSerializeSpace(const CAttachmentArray& x) const;
    MESSAGE_ITEM_RET_CODE Serialize(const CAttachmentArray& x, unsigned char* buf, unsigned int* size) const;
    MESSAGE_ITEM_RET_CODE Assign(CAttachmentArray& x, const unsigned char* buf, unsigned int* size);

    // Field merging. Each returns the merged value of (previous = this item's
    // value, next = the incoming item's value) and appends a conflict warning
    // to `conflicts` when two different non-empty values meet; the merged value
    // is then `next`.
    static CRMString MergeStr(const WCHAR* field, const CRMString& previous, const CRMString& next,
                              int fromDevice, CRMString& conflicts);
    // Empty means wYear 0; equal means all 16 bytes equal.
    static SYSTEMTIME MergeDates(const WCHAR* field, const SYSTEMTIME& previous, const SYSTEMTIME& next,
                                 int fromDevice, CRMString& conflicts);
    // Both zero or both non-zero: previous; otherwise next with a warning.
    static int MergeBOOL(const WCHAR* field, int previous, int next, int fromDevice, CRMString& conflicts);
    static ECalSensitivity MergeSensitivity(const WCHAR* field, ECalSensitivity previous,
                                            ECalSensitivity next, int fromDevice, CRMString& conflicts);
    static ECalBusyStatus MergeBusyStatus(const WCHAR* field, ECalBusyStatus previous, ECalBusyStatus next,
                                          int fromDevice, CRMString& conflicts);
    // "\r\n\r\nMerge conflict occured:"
    static CRMString MakeConflictHeader();
    // "\r\nField: F\r\nPrevious S value: P\r\nNew S value: N" with S "device" or
    // "PC"; "\r\nField: F\r\nValues are too large to display." when either
    // value is longer than 4096 characters.
    static CRMString MakeConflictWarning(const WCHAR* field, const CRMString& previous, const CRMString& next,
                                         int fromDevice);

protected:
    // Copies version flags and attachments (not the type) from `other`; for the
    // assignment operators of derived classes.
    void CopyBasePart(const CItemBase& other);

    MESSAGE_ITEM_TYPE m_type;
    unsigned int m_versionFlags;
    CAttachmentArray m_attachments;
};
