// The binary layout of the folder-tree database: one record, and the file hvdb.bin.
// Shared by the record classes (DBItem.h) and the loader/saver (DBArray.h), so every
// offset and size is named once. All integers are little-endian.
//
// Record (one per CDBItem in the file):
//   offset 0          u32   record length L, these 5 header bytes included
//   offset 4          u8    serial item type: 0 CDBItem, 1 CDBItemEx, 2 CDBFTItem
//   offset 5          36    ItemDescriptor: Local u64, Remote u64, Parent u64,
//                           Type u32, State u32, Flags u32
//   offset 41         u32   m_timestamp
//   offset 45         u32   m_restrictTime
//   offset 49         u32   m_itemTime
//   offset 53         u32   m_endTime
//   offset 57         u8    m_retriesLeft (only from database version 2 on)
//   offset 58         u32   n, the number of attachment cells
//   offset 62         16*n  cells: Local u64, Remote u64
//   offset 62 + 16n   u8    m_bVirtualDeleted (types 1 and 2 only)
//
// File (the data of a CRMSafeFile):
//   offset 0   u32  m_dbID (0xFFFFFFFF: none)
//   offset 4   u32  format version (written: 2)
//   offset 8   u32  record count
//   offset 12       the records: every folder-array record, then every item-array
//                   record, each in array order
#pragma once

#include <cstdint>

namespace cdbformat {

constexpr uint32_t kRecordHeaderSize = 5;    // length + type byte
constexpr uint32_t kDescriptorSize = 36;
constexpr uint32_t kTimesSize = 16;          // four u32 times
constexpr uint32_t kRetriesSize = 1;         // version 2 on
constexpr uint32_t kCellCountSize = 4;
constexpr uint32_t kAttachCellSize = 16;
constexpr uint32_t kVirtualDeletedSize = 1;  // CDBItemEx and CDBFTItem

// Body sizes (without the 5 header bytes) of a version 2 record with no cells.
constexpr uint32_t kBaseBodySize = kDescriptorSize + kTimesSize + kRetriesSize + kCellCountSize;  // 57
constexpr uint32_t kExBodySize = kBaseBodySize + kVirtualDeletedSize;                              // 58

// The shortest record a load accepts: every record becomes a CDBFTItem, whose
// smallest form is a version 1 record without cells (5 + 36 + 16 + 4 + 1).
constexpr uint32_t kMinLoadRecordLength =
    kRecordHeaderSize + kDescriptorSize + kTimesSize + kCellCountSize + kVirtualDeletedSize;  // 62

// Serial item types (the byte at offset 4).
constexpr uint8_t kTypeDBItem = 0;
constexpr uint8_t kTypeDBItemEx = 1;
constexpr uint8_t kTypeDBFTItem = 2;

// File header.
constexpr uint32_t kFileHeaderSize = 12;
constexpr uint32_t kVersion1 = 1;             // records without m_retriesLeft
constexpr uint32_t kCurrentVersion = 2;       // the version this system writes
constexpr uint32_t kNoDBID = 0xFFFFFFFFu;

}  // namespace cdbformat
