// The records of the folder-tree database: the description of one synchronised
// object (the account, a folder, an item, an attachment of a mail) with the identifier
// the peer uses for it and its synchronisation state.
//
//   ItemDescriptor  the 36-byte description (Descr) used in the database, on the wire
//                   and across IMAMailPIM
//   DbAttachCell    Local and Remote identifier of one attachment of a mail
//   CDBItem         the base record (serial type 0)
//   CDBItemEx       + m_bVirtualDeleted (saved) and m_pItem (memory only) (type 1)
//   CDBFTItem       + dbPresent and m_bQueued (memory only) (type 2); the type of every
//                   record in the database
//
// The file form of a record is in DBFormat.h.
//
// Ownership: a record never owns m_pItem. Copies (constructor and assignment) copy
// the pointer as it is, so after a copy two records point at one item; whoever
// deletes records (the folder tree) deletes each item exactly once and clears the
// other pointers. The digest and the attachment cells are deep-copied.
//
// Threads: none of these classes locks; a record is used by one thread at a time.
#pragma once

#include <cstdint>

#include "Common/RMArray.h"
#include "Items/DBFormat.h"
#include "Items/ItemBase.h"
#include "Items/ItemDigest.h"

// An identifier that is not known: low 32 bits set, high 32 bits zero.
constexpr uint64_t UNDEFINED_KEY = 0x00000000FFFFFFFFull;

// `State` values.
enum : uint32_t {
    DB_STATE_SYNCED = 0,   // in step with the peer
    DB_STATE_ADD = 1,      // new on this side: must be added on the peer
    DB_STATE_UPDATE = 2,   // changed on this side: must be updated on the peer
    DB_STATE_DELETE = 3,   // deleted on this side: must be deleted on the peer
    DB_STATE_GET = 4,      // the user asked for the content: request it from the peer
};

// `Flags` bits the engine uses; the store adapter may set others, all 32 bits are kept.
constexpr uint32_t DIRTY_FLAG_MAIL_WHOLE = 0x1;      // the whole item changed, not only its read state
constexpr uint32_t DB_FLAG_READ = 0x2;               // read
constexpr uint32_t DB_FLAG_WHOLE_REQUESTED = 0x400;  // the user asked for the whole message

struct ItemDescriptor {
    uint64_t Local = UNDEFINED_KEY;
    uint64_t Remote = UNDEFINED_KEY;
    uint64_t Parent = UNDEFINED_KEY;
    MESSAGE_ITEM_TYPE Type = ITEM_TYPE_UNKNOWN;
    uint32_t State = DB_STATE_SYNCED;
    uint32_t Flags = 0;

    // 36.
    static int Size() { return static_cast<int>(cdbformat::kDescriptorSize); }
    // Writes the 36 bytes and returns 36; 0 (nothing written) when buf is null or
    // len is below 36.
    int ToBuffer(unsigned char* buf, int len) const;
    // Reads 36 bytes and returns 36; 0 (descriptor unchanged) when buf is null or len
    // is below 36. The version does not change the descriptor's form.
    int Assign(const unsigned char* buf, int len, unsigned int dbVersion);

    bool operator==(const ItemDescriptor& other) const = default;
};

struct DbAttachCell {
    uint64_t Local = UNDEFINED_KEY;
    uint64_t Remote = UNDEFINED_KEY;

    bool operator==(const DbAttachCell& other) const = default;
};

typedef CRMArray<DbAttachCell, DbAttachCell&> CDbAttachCellArray;

class CDBItem {
public:
    CDBItem();
    CDBItem(const CDBItem& other);
    CDBItem& operator=(const CDBItem& other);
    virtual ~CDBItem();

    // The byte length of the file record (62 + 16n), saturated at 0xFFFFFFFF.
    virtual unsigned int CalcLength() const;
    // Writes the whole record (header and body) into buf. len must be CalcLength():
    // any other len writes nothing. Non-zero when exactly len bytes were written.
    virtual int Serialize(unsigned char* buf, int len) const;
    // Reads a record body (the bytes after the 5-byte header) of len bytes, in the
    // form of database version dbVersion (below 2: no m_retriesLeft byte, which then
    // stays 3). Returns the bytes consumed. Never reads beyond len: when the body is
    // shorter than its fields and its announced cells need, returns -1 and leaves the
    // record unchanged. Bytes after the body are not examined; the loader compares
    // the result with the length it expected.
    virtual int Assign(const unsigned char* buf, int len, unsigned int dbVersion);

    ItemDescriptor Descr;
    CItemDigest m_Digest;          // memory only
    uint32_t m_timestamp = 0;      // the store's modification stamp, 0 = unknown
    uint32_t m_restrictTime = 0;   // time_t the date window tests
    uint32_t m_itemTime = 0;       // time_t, a second time of the object
    uint32_t m_endTime = 0;        // time_t, an appointment's end
    uint8_t m_retriesLeft = 3;     // negative ADD acknowledgements still accepted
    CDbAttachCellArray m_attachCells;

protected:
    // The body length without the 5 header bytes (57 + 16n), saturated.
    unsigned int Size() const;
    // Writes the body; returns the bytes written (Size()), 0 when buf is null or
    // len is below Size().
    int ToBuffer(unsigned char* buf, int len) const;
    // Writes the 5-byte record header.
    static void WriteHeader(unsigned char* buf, uint32_t length, uint8_t serialType);
    // Reads the body as Assign does and, when `trailer` is not null, one more byte
    // after the cells into *trailer. All or nothing: -1 (record unchanged) when the
    // input is short.
    int AssignBody(const unsigned char* buf, int len, unsigned int dbVersion, uint8_t* trailer);
};

class CDBItemEx : public CDBItem {
public:
    CDBItemEx();
    CDBItemEx(const CDBItemEx& other);
    CDBItemEx& operator=(const CDBItemEx& other);
    ~CDBItemEx() override;

    unsigned int CalcLength() const override;  // 63 + 16n
    int Serialize(unsigned char* buf, int len) const override;
    int Assign(const unsigned char* buf, int len, unsigned int dbVersion) override;

    uint8_t m_bVirtualDeleted = 0;  // saved: a handset deletion absorbed by the delete policy
    CItemBase* m_pItem = nullptr;   // memory only, not owned (see the top of this file)

protected:
    unsigned int Size() const;  // 58 + 16n, saturated
    // The base body followed by m_bVirtualDeleted; bytes written, 0 when len is short.
    int ToBuffer(unsigned char* buf, int len) const;
    // Serialize with the serial type `serialType` (1 here, 2 for CDBFTItem).
    int SerializeAs(unsigned char* buf, int len, uint8_t serialType) const;
};

class CDBFTItem : public CDBItemEx {
public:
    // Values of m_bQueued.
    static constexpr uint8_t kNotQueued = 0;
    static constexpr uint8_t kQueued = 1;
    static constexpr uint8_t kDestroyed = 3;  // set by the destructor: a stale pointer shows it

    CDBFTItem();
    // Copies every member, dbPresent and m_bQueued included.
    CDBFTItem(const CDBFTItem& other);
    CDBFTItem& operator=(const CDBFTItem& other);
    // Sets m_bQueued to 3; does not delete m_pItem.
    ~CDBFTItem() override;

    // Same form as CDBItemEx, serial type 2.
    int Serialize(unsigned char* buf, int len) const override;

    // How far the folder tree has loaded the object since the database was loaded:
    // 0 not seen in the store yet, 1 seen, 2 content loaded, 3 children enumerated,
    // 4 given up. Memory only.
    uint8_t dbPresent = 0;
    // 1 while a queue of the folder tree holds the record. Memory only.
    uint8_t m_bQueued = kNotQueued;
};
