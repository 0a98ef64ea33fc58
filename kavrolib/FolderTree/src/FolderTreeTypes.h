// Folder-tree result codes, the command identifiers of the folder-tree messages
// and the byte layout of every message, named once for the writer and the reader.
//
// The numbers are fixed: result codes reach the engine controller, command
// identifiers and layouts are the protocol.
#pragma once

#include <cstdint>

#include "Platform/PlatformTypes.h"

// Results of the folder tree's operations.
enum FT_RET_CODE : uint32_t {
    FT_RET_OK = 3000,
    FT_RET_COMM_ERROR = 3005,        // the transport failed to send or receive, or a message was malformed
    FT_RET_RECURSION = 3006,         // the tree walk went deeper than 50 levels
    FT_RET_STORE_ERROR = 3007,       // the handset store failed
    FT_RET_FATAL = 3010,             // internal error (no account, no adapter, unserialisable item, unknown command)
    FT_RET_ACCOUNT_REJECTED = 3011,  // the peer answered the account's ADD negatively
    FT_RET_ITEM_REJECTED = 3013,     // the peer answered an item's ADD negatively
    FT_RET_TRY_LATER = 3014,         // out of memory, or the transport cannot take or give data now
    FT_RET_STORE_BUSY = 3016,        // the store adapter asked to retry later (its 1012)
    FT_RET_NTW_4008 = 3017,          // the transport's receive reported 4008
    FT_RET_NTW_4011 = 3018,          // the transport's receive reported 4011
};
using FT_RET = FT_RET_CODE;

// The u32 at offset 0 of every message.
enum FOLDER_TREE_COMMAND : uint32_t {
    FOLDER_TREE_COMMAND_ADD = 0,
    FOLDER_TREE_COMMAND_DELETE = 1,
    FOLDER_TREE_COMMAND_UPDATE_WHOLE = 2,
    FOLDER_TREE_COMMAND_UPDATE_READ = 3,
    FOLDER_TREE_COMMAND_GET = 4,
    FOLDER_TREE_COMMAND_ADD_ACK = 5,
    FOLDER_TREE_COMMAND_DELETE_ACK = 6,
    FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK = 7,
    FOLDER_TREE_COMMAND_UPDATE_READ_ACK = 8,
    FOLDER_TREE_COMMAND_GET_ACK = 9,
    FOLDER_TREE_COMMAND_PD = 10,
    FOLDER_TREE_COMMAND_PD_ACK = 11,
    FOLDER_TREE_COMMAND_INIT = 12,
    FOLDER_TREE_COMMAND_DBID = 13,
    FOLDER_TREE_COMMAND_DBID_ACK = 14,
    FOLDER_TREE_COMMAND_INIT_CRC = 15,
    FOLDER_TREE_COMMAND_INIT_ACK = 16,
    FOLDER_TREE_COMMAND_COUNT = 17,  // ids from here on are unknown (a newer peer)
};

// Message layouts. Offsets are from the start of a message (its command id);
// all integers little-endian. In a block every message is preceded by its u32
// length; the block has no count and no terminator.
//
//   ADD               0 id; 4 D; 40 item body                                  40 + body
//   DELETE            0 id; 4 D                                                40
//   UPDATE WHOLE      0 id; 4 D; 40 u8 0; 41 item body; 4 filler bytes         45 + body
//   UPDATE READ       0 id; 4 D; 40 u8 0 (read state in Flags 0x2)             41
//   GET               0 id; 4 D; 40 u32 offset; 44 u32 mode                    48
//   ADD ACK           0 id; 4 D; 40 u32 result; 44 u32 n; 48 n bytes           48 + n
//   DELETE ACK        0 id; 4 D; 40 u32 result                                 44
//   UPDATE WHOLE ACK  as ADD ACK (received from 44 bytes on: no payload)       48 + n
//   UPDATE READ ACK   0 id; 4 D; 40 u32 result                                 44
//   GET ACK           0 id; 4 D; 40 u32 offset; 44 u32 last; 48 u32 result;
//                     52 item body when result is 1000                         52 + body
//   PD                0 id; 4 u32 ID; 8 u32 priority; 12 u32 CmdTypeID; 16 data 16 + n
//   PD ACK            0 id; 4 u32 ID                                           8
//   INIT, INIT ACK    0 id; 4 u32 n; 8 n pairs {u64 Local, u64 Remote, u32 Type}
//                     length field 24n + 4 for n > 0 (zero filler), 8 for n = 0
//   DBID              0 id; 4 u32 identity; 8 u8 new flag                      9
//   DBID ACK          0 id; 4 u32 payload                                      8
//   INIT CRC          0 id; 4 u32 checksum                                     8
//
// D is an ItemDescriptor (36 bytes) in the sender's view.
namespace ftwire {

constexpr uint32_t kLengthSize = 4;     // the u32 before every message in a block
constexpr uint32_t kIdSize = 4;
constexpr uint32_t kDescrOffset = 4;
constexpr uint32_t kDescrEnd = 40;      // first byte after the descriptor

constexpr uint32_t kAddHeader = 40;
constexpr uint32_t kDeleteSize = 40;
constexpr uint32_t kUpdateWholeHeader = 41;
constexpr uint32_t kUpdateWholeFiller = 4;
constexpr uint32_t kUpdateReadSize = 41;
constexpr uint32_t kGetSize = 48;
constexpr uint32_t kResultAckSize = 44;          // DELETE ACK, UPDATE READ ACK
constexpr uint32_t kPayloadAckHeader = 48;       // ADD ACK, UPDATE WHOLE ACK
constexpr uint32_t kPayloadAckResultOffset = 40;
constexpr uint32_t kPayloadAckCountOffset = 44;
constexpr uint32_t kGetAckHeader = 52;
constexpr uint32_t kPDHeader = 16;
constexpr uint32_t kPDAckSize = 8;
constexpr uint32_t kInitHeader = 8;
constexpr uint32_t kInitPairSize = 20;
constexpr uint32_t kInitPairLengthStep = 24;     // the length field counts 24 bytes a pair, + 4
constexpr uint32_t kDBIDSize = 9;
constexpr uint32_t kDBIDAckSize = 8;
constexpr uint32_t kInitCRCSize = 8;

// The largest message a block can carry: its length and the 4-byte length
// field must fit 32 bits.
constexpr uint64_t kMaxMessageSize = 0xFFFFFFFFull - kLengthSize;

}  // namespace ftwire
