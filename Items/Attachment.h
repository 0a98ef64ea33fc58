// CAttachment: one attachment of a message; also a stand-alone item when the
// user downloads it later (the wire and the folder-tree database call that
// ITEM_TYPE_ATTACHMENT, while the object's own m_type is ITEM_TYPE_UNKNOWN).
//
// Name, MIME type, size and data live in an AttachInfo record shared, with a
// reference count, between copies of the attachment: copying or assigning an
// attachment shares the source's record; the last holder frees it. The record
// and its count are not thread-safe: copies sharing a record belong to one
// thread at a time.
//
// Body after the 4 version bytes: state flags (u32), id (u64), name (string),
// MIME type (string), size (u32), then `size` data bytes unless the attachment
// is restricted (state bits 1..0 = 01). 28 bytes at least.
//
// Writer and reader agree on when data bytes follow: exactly when the
// attachment is not restricted. A restricted attachment never carries data
// bytes, even when its record holds a block; a non-restricted one without a
// block is written with size 0 (it has no bytes to send).
#pragma once

#include <cstdint>

#include "Common/RMString.h"
#include "Items/ItemBase.h"

// The record shared by copies of one attachment.
struct AttachInfo {
    unsigned int refCount;  // holders of this record
    unsigned char* data;    // heap block (CRMUtils::malloc) or null
    unsigned int size;      // bytes of `data`, or of the data on the server when absent
    CRMString name;         // file name
    CRMString mime;         // MIME type
};

class CAttachment : public CItemBase {
public:
    // State flag bits.
    static constexpr unsigned int kStateMask = 0x3;        // bits 1..0: download state
    static constexpr unsigned int kStateRestricted = 0x1;  // known by name and size only
    static constexpr unsigned int kStateDownloaded = 0x3;  // data present
    static constexpr unsigned int kFromStorage = 0x4;      // data comes from local storage
    static constexpr unsigned int kErrDownload = 0x8;      // the last download failed

    // No record; the default constructor passes 0 and 0.
    CAttachment(unsigned int flags = 0, uint64_t id = 0);
    // Share `other`'s record; copy flags, id and the base part.
    CAttachment(const CAttachment& other);
    CAttachment& operator=(const CAttachment& other);
    // Releases the record as Add(nullptr) would.
    ~CAttachment() override;

    // Slots 7 to 9.
    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

    // Slot 17. An empty name becomes "noname.bin". Drops the current record;
    // with `data` makes a record holding a heap copy of `size` bytes and sets
    // the state flags to 3 (downloaded); without, a record with no data block
    // but the given size and the state flags 1 (restricted). Sets name and MIME
    // type. 2001 (and no record) when the copy cannot be allocated.
    virtual MESSAGE_ITEM_RET_CODE Add(const CRMString& name, const CRMString& mime, const unsigned char* data,
                                      unsigned int size);
    // Drops the current record (decrementing its count, freeing it when this
    // was the last holder), then takes `info` (may be null) and counts itself.
    void Add(AttachInfo* info);

    // 2002 when `data` or `size` is null, 2004 without a record; otherwise hands
    // out the record's data pointer (owned by the record, null when the data is
    // on the server), size, name and MIME type.
    MESSAGE_ITEM_RET_CODE Get(CRMString& name, CRMString& mime, unsigned char** data, unsigned int* size) const;
    // Empty without a record.
    CRMString GetName() const;
    CRMString GetMime() const;
    // Changes the record's MIME type (seen by every copy sharing it); nothing
    // without a record.
    void SetMime(const CRMString& mime);
    // The record's size; 0 without a record.
    unsigned int GetSize() const;
    AttachInfo* GetInfoStruct() const { return m_pInfo; }

    // The record's reference count (0 and no effect without a record).
    unsigned int AddRef();
    unsigned int MinusRef();
    unsigned int GetRefCnt() const;
    // True when there is no record or this is its only holder.
    bool CanIDeleteInfoStruct() const;
    // Drops the current record, then makes a new one with a zero-filled data
    // block of `size` bytes and count 1; 2001 (and no record) when the block
    // cannot be allocated.
    MESSAGE_ITEM_RET_CODE CreateInfoStruct(unsigned int size);
    // Frees the record and its data when this is its only holder; a record that
    // other copies still hold is only released by this one.
    void DeleteInfoStruct();

    unsigned int GetStateFlags() const { return m_stateFlags; }
    void SetStateFlags(unsigned int flags) { m_stateFlags = flags; }
    uint64_t GetId() const { return m_id; }
    void SetId(uint64_t id) { m_id = id; }

    bool IsNone() const { return m_stateFlags == 0; }
    bool IsRestricted() const { return (m_stateFlags & kStateMask) == kStateRestricted; }
    bool IsDownloaded() const { return (m_stateFlags & kStateMask) == kStateDownloaded; }
    bool IsFromStorage() const { return (m_stateFlags & kFromStorage) != 0; }
    bool IsErrDwnload() const { return (m_stateFlags & kErrDownload) != 0; }
    // true: bits 1..0 become 01; false: 11 is ORed in.
    void SetResticted(bool restricted);
    // true: 11 is ORed in; false: bits 1..0 become 01.
    void SetDownloaded(bool downloaded);
    void SetErrDwnload(bool failed);

    // Both without record, or both with one of equal size and name; equal flags
    // and id; and both data blocks absent or holding equal bytes.
    bool operator==(const CAttachment& other) const;
    bool operator!=(const CAttachment& other) const { return !(*this == other); }

private:
    // The data bytes that travel on the wire: those of the record's block
    // unless the attachment is restricted.
    bool WritesData() const;
    static AttachInfo* NewInfo();

    unsigned int m_stateFlags;
    uint64_t m_id;
    AttachInfo* m_pInfo;
};
