// Types, property tags, flags and result codes of the handset's messaging API as the
// message store of this platform provides it (Platform/MessageStore.h).
//
// Layouts follow the messaging API: a property value is a tag plus a union, arrays
// are counted records with a trailing array, memory handed out by the store is one
// MAPIAllocateBuffer block (with MAPIAllocateMore children) freed by one
// MAPIFreeBuffer. The numeric values of the result codes and of the tags are fixed
// here; the tags the system's adapter names by number keep exactly those numbers.
//
// Wide text is UTF-16 (WCHAR). PT_STRING8 text is in the ANSI code page.
#pragma once

#include <cstddef>

#include "Platform/PlatformTypes.h"

namespace plat {

// Gives the layouts, numbers and helpers that callers of the message store build and receive. A
// property tag packs a 16-bit type in its low half and an id in its high half. An SPropValue pairs
// such a tag with the union _PV, and the tag's type decides which union member is meaningful.
// Counted arrays (SPropTagArray, SRowSet, ADRLIST) declare one trailing element and are sized with
// the matching CbNew helper, so a count of n fits in one allocated block. Results are HRESULTs
// whose sign decides failure, which lets warnings count as success.
typedef HRESULT SCODE;
typedef ULONG FLAGS;
typedef BYTE* LPBYTE;
typedef ULONG BOOKMARK;

#ifndef KAVRO_GUID_DEFINED
#define KAVRO_GUID_DEFINED
// The guard macro lets a header that defines GUID under the same macro skip this definition and
// the equality operator with it.
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
// Compares field by field and all eight Data4 bytes, so two GUIDs are equal only when every one of
// their 16 value bytes matches.
inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
#endif
typedef GUID IID;
typedef GUID* LPGUID;
typedef const IID* LPCIID;
typedef const IID& REFIID;

// QuadPart and u share storage; on a little-endian target LowPart overlays the low 32 bits, so
// QuadPart 0x100000002 reads as LowPart 2, HighPart 1, with HighPart signed.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
// Same overlay as LARGE_INTEGER, with an unsigned high half, as used for stream sizes and
// positions.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

// ---------------------------------------------------------------- results
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// The hex values are cast from unsigned so the set top bit makes them negative, which is what
// FAILED tests.
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
// These MAPI names are aliases with identical values, so a caller cannot tell MAPI_E_CALL_FAILED
// from E_FAIL by comparing codes.
constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE;
constexpr HRESULT MAPI_E_NO_ACCESS = E_ACCESSDENIED;
constexpr HRESULT MAPI_E_NO_SUPPORT = static_cast<HRESULT>(0x80040102u);
constexpr HRESULT MAPI_E_BAD_CHARWIDTH = static_cast<HRESULT>(0x80040103u);
constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = static_cast<HRESULT>(0x80040106u);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = static_cast<HRESULT>(0x80040107u);
constexpr HRESULT MAPI_E_INVALID_OBJECT = static_cast<HRESULT>(0x80040108u);
constexpr HRESULT MAPI_E_OBJECT_DELETED = static_cast<HRESULT>(0x8004010Au);
constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010Fu);
constexpr HRESULT MAPI_E_DISK_ERROR = static_cast<HRESULT>(0x80040116u);
constexpr HRESULT MAPI_E_TOO_BIG = static_cast<HRESULT>(0x80040305u);
constexpr HRESULT MAPI_E_COLLISION = static_cast<HRESULT>(0x80040604u);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605u);
constexpr HRESULT MAPI_E_TABLE_TOO_BIG = static_cast<HRESULT>(0x80040403u);
// Top bit clear, so this warning passes SUCCEEDED; the caller must still look for PT_ERROR values
// in the returned array.
constexpr HRESULT MAPI_W_ERRORS_RETURNED = static_cast<HRESULT>(0x00040380u);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);
constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);

// A pure sign test: S_FALSE (1) and MAPI_W_ERRORS_RETURNED count as success, and every code above
// with the top bit set counts as failure.
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// ---------------------------------------------------------------- property tags
constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFFu; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }
// Keeps the id and swaps the type: PR_DISPLAY_NAME 0x3001001F with PT_STRING8 gives 0x3001001E,
// which is PR_DISPLAY_NAME_A.
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }

constexpr ULONG PT_UNSPECIFIED = 0x0000;
constexpr ULONG PT_NULL = 0x0001;
constexpr ULONG PT_I2 = 0x0002;
constexpr ULONG PT_LONG = 0x0003;
constexpr ULONG PT_DOUBLE = 0x0005;
constexpr ULONG PT_ERROR = 0x000A;
constexpr ULONG PT_BOOLEAN = 0x000B;
constexpr ULONG PT_OBJECT = 0x000D;
constexpr ULONG PT_I8 = 0x0014;
constexpr ULONG PT_STRING8 = 0x001E;
constexpr ULONG PT_UNICODE = 0x001F;
constexpr ULONG PT_SYSTIME = 0x0040;
constexpr ULONG PT_CLSID = 0x0048;
constexpr ULONG PT_BINARY = 0x0102;
// ORed into a base type to mark a multi-valued property, e.g. PT_MV_UNICODE is 0x101F and its
// values live in the MVszW member.
constexpr ULONG MV_FLAG = 0x1000;
constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;
constexpr ULONG PT_MV_BINARY = MV_FLAG | PT_BINARY;
// Fixed to the wide type, so a PT_TSTRING tag always reads through lpszW.
constexpr ULONG PT_TSTRING = PT_UNICODE;

constexpr ULONG PR_NULL = 0;
// Identity (computed by the store, never stored).
constexpr ULONG PR_ENTRYID = 0x0FFF0102;
constexpr ULONG PR_INSTANCE_KEY = 0x0FF60102;
constexpr ULONG PR_RECORD_KEY = 0x0FF90102;
constexpr ULONG PR_STORE_ENTRYID = 0x0FFB0102;
constexpr ULONG PR_PARENT_ENTRYID = 0x0E090102;
constexpr ULONG PR_OBJECT_TYPE = 0x0FFE0003;
constexpr ULONG PR_SUBFOLDERS = 0x360A000B;
constexpr ULONG PR_CONTENT_COUNT = 0x36020003;
constexpr ULONG PR_FOLDER_TYPE = 0x36010003;
constexpr ULONG PR_ROWID = 0x30000003;
constexpr ULONG PR_ATTACH_NUM = 0x0E210003;
// Messages.
constexpr ULONG PR_MESSAGE_CLASS = 0x001A001F;
constexpr ULONG PR_SUBJECT = 0x0037001F;
constexpr ULONG PR_BODY = 0x1000001F;
constexpr ULONG PR_BODY_HTML = 0x1013001F;
constexpr ULONG PR_REPORT_TEXT = 0x1001001F;
constexpr ULONG PR_MESSAGE_FLAGS = 0x0E070003;
constexpr ULONG PR_MSG_STATUS = 0x0E170003;
constexpr ULONG PR_CREATION_TIME = 0x30070040;
constexpr ULONG PR_LAST_MODIFICATION_TIME = 0x30080040;
constexpr ULONG PR_MESSAGE_DELIVERY_TIME = 0x0E060040;
constexpr ULONG PR_CLIENT_SUBMIT_TIME = 0x00390040;
constexpr ULONG PR_REPORT_TIME = 0x00320040;
constexpr ULONG PR_ORIGINAL_SUBJECT = 0x0049001F;
constexpr ULONG PR_ORIGINAL_SUBMIT_TIME = 0x004E0040;
constexpr ULONG PR_ORIGINAL_DISPLAY_TO = 0x0074001F;
constexpr ULONG PR_SUPPLEMENTARY_INFO = 0x0C1B001F;
constexpr ULONG PR_IMPORTANCE = 0x00170003;
constexpr ULONG PR_LAST_VERB_EXECUTED = 0x10810003;
constexpr ULONG PR_SENDER_NAME = 0x0C1A001F;
constexpr ULONG PR_SENDER_EMAIL_ADDRESS = 0x0C1F001F;
constexpr ULONG PR_SENDER_ADDRTYPE = 0x0C1E001F;
constexpr ULONG PR_SENDER_ENTRYID = 0x0C190102;
constexpr ULONG PR_SENT_REPRESENTING_NAME = 0x0042001F;
constexpr ULONG PR_SENT_REPRESENTING_EMAIL_ADDRESS = 0x0065001F;
constexpr ULONG PR_SENT_REPRESENTING_ADDRTYPE = 0x0064001F;
constexpr ULONG PR_RECEIVED_BY_NAME = 0x0040001F;
constexpr ULONG PR_RECEIVED_BY_ENTRYID = 0x003F0102;
constexpr ULONG PR_RECEIVED_BY_EMAIL_ADDRESS = 0x0076001F;
constexpr ULONG PR_TRANSPORT_MESSAGE_HEADERS = 0x007D001F;
constexpr ULONG PR_INTERNET_MESSAGE_ID = 0x1035001F;
constexpr ULONG PR_IN_REPLY_TO_ID = 0x1042001F;
constexpr ULONG PR_INTERNET_REFERENCES = 0x1039001F;
constexpr ULONG PR_RTF_IN_SYNC = 0x0E1F000B;
constexpr ULONG PR_START_DATE = 0x00600040;
constexpr ULONG PR_END_DATE = 0x00610040;
constexpr ULONG PR_OWNER_APPT_ID = 0x00620003;
// Recipients and addresses.
constexpr ULONG PR_DISPLAY_NAME = 0x3001001F;
constexpr ULONG PR_DISPLAY_NAME_A = 0x3001001E;
constexpr ULONG PR_ADDRTYPE = 0x3002001F;
constexpr ULONG PR_EMAIL_ADDRESS = 0x3003001F;
constexpr ULONG PR_RECIPIENT_TYPE = 0x0C150003;
// Id 0x800F lies at or above kFirstNamedPropId, like the PR_CE_ ids further down, yet it is a
// fixed tag rather than one GetIDsFromNames hands out.
constexpr ULONG PR_EMS_AB_PROXY_ADDRESSES = 0x800F101F;
// Contacts.
constexpr ULONG PR_GIVEN_NAME = 0x3A06001F;
constexpr ULONG PR_SURNAME = 0x3A11001F;
// Attachments.
constexpr ULONG PR_ATTACH_SIZE = 0x0E200003;
constexpr ULONG PR_ATTACH_FILENAME = 0x3704001F;
constexpr ULONG PR_ATTACH_METHOD = 0x37050003;
constexpr ULONG PR_ATTACH_DATA_BIN = 0x37010102;
constexpr ULONG PR_ATTACH_MIME_TAG = 0x370E001F;
// Type 0x0014 is PT_I8, so the value is read through the li member.
constexpr ULONG PR_ATTACH_SEND_IDENTITY = 0x3F880014;  // 64-bit identity for sending
// Stores.
constexpr ULONG PR_IPM_SUBTREE_ENTRYID = 0x35E00102;
constexpr ULONG PR_IPM_OUTBOX_ENTRYID = 0x35E20102;
constexpr ULONG PR_IPM_WASTEBASKET_ENTRYID = 0x35E30102;
constexpr ULONG PR_IPM_SENTMAIL_ENTRYID = 0x35E40102;
constexpr ULONG PR_CE_IPM_INBOX_ENTRYID = 0x81060102;
constexpr ULONG PR_CE_IPM_DRAFTS_ENTRYID = 0x81070102;
constexpr ULONG PR_CE_ITEM_FROM_SERVICE = 0x8112000B;  // written TRUE on stored mail
constexpr ULONG PR_CE_ACCOUNT_GUID = 0x81130048;
constexpr ULONG PR_CE_MEETING_KIND = 0x81180003;
constexpr ULONG PR_CE_SIGNATURE = 0x8119001F;
constexpr ULONG PR_CE_USE_SIGNATURE = 0x811A000B;
constexpr ULONG PR_CE_USE_SIGNATURE_REPLY = 0x811B000B;

// First property id of the named-property range.
constexpr ULONG kFirstNamedPropId = 0x8000;

// ---------------------------------------------------------------- flags
constexpr ULONG MAPI_UNICODE = 0x80000000u;
constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
constexpr ULONG MAPI_EXTENDED = 0x00000020;
constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;
// Several flags share the values 1 and 2 (MAPI_MODIFY, MDB_NO_DIALOG, MESSAGE_MOVE, MAPI_CREATE,
// MAPI_NEW_SESSION and others), so a flag's meaning depends on the call it is passed to.
constexpr ULONG MAPI_MODIFY = 0x00000001;
constexpr ULONG MAPI_CREATE = 0x00000002;
constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
constexpr ULONG MDB_NO_DIALOG = 0x00000001;
constexpr ULONG CONVENIENT_DEPTH = 0x00000001;
constexpr ULONG MESSAGE_MOVE = 0x00000001;
constexpr ULONG OPEN_IF_EXISTS = 0x00000001;
constexpr ULONG KEEP_OPEN_READONLY = 0x00000001;
constexpr ULONG KEEP_OPEN_READWRITE = 0x00000004;
constexpr ULONG FORCE_SAVE = 0x00000008;
constexpr ULONG MODRECIP_ADD = 0x00000002;
constexpr ULONG MODRECIP_MODIFY = 0x00000004;
constexpr ULONG MODRECIP_REMOVE = 0x00000008;
constexpr ULONG FOLDER_ROOT = 0;
constexpr ULONG FOLDER_GENERIC = 1;
constexpr ULONG TBL_NOADVANCE = 0x00000001;
constexpr ULONG MAPI_TO = 1;
constexpr ULONG MAPI_CC = 2;
constexpr ULONG MAPI_BCC = 3;
constexpr ULONG MSGFLAG_READ = 0x00000001;
constexpr ULONG MSGFLAG_UNSENT = 0x00000008;
constexpr ULONG ATTACH_BY_VALUE = 1;
constexpr ULONG MNID_ID = 0;
constexpr ULONG MNID_STRING = 1;
// Origins for IMAPITable::SeekRow: table start, current cursor, table end.
constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
constexpr BOOKMARK BOOKMARK_CURRENT = 1;
constexpr BOOKMARK BOOKMARK_END = 2;

// Object types.
constexpr ULONG MAPI_STORE = 1;
constexpr ULONG MAPI_FOLDER = 3;
constexpr ULONG MAPI_MESSAGE = 5;
constexpr ULONG MAPI_MAILUSER = 6;
constexpr ULONG MAPI_ATTACH = 7;

// Notification events.
constexpr ULONG fnevCriticalError = 0x00000001;
constexpr ULONG fnevNewMail = 0x00000002;
constexpr ULONG fnevObjectCreated = 0x00000004;
constexpr ULONG fnevObjectDeleted = 0x00000008;
constexpr ULONG fnevObjectModified = 0x00000010;
constexpr ULONG fnevObjectMoved = 0x00000020;
constexpr ULONG fnevObjectCopied = 0x00000040;

// Streams.
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STGTY_STREAM = 2;

// ---------------------------------------------------------------- records
struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
};
typedef ENTRYID* LPENTRYID;

// cb bytes starting at lpb; cb 0 is an empty value.
struct SBinary {
    ULONG cb;
    LPBYTE lpb;
};
typedef SBinary* LPSBinary;

struct SBinaryArray {
    ULONG cValues;
    SBinary* lpbin;
};
// An entry list is a counted array of SBinary ids, as CopyMessages and DeleteMessages take.
typedef SBinaryArray ENTRYLIST;
typedef SBinaryArray* LPENTRYLIST;

struct SWStringArray {
    ULONG cValues;
    LPWSTR* lppszW;
};

// The member to read follows PROP_TYPE of the tag: PT_I2 i, PT_LONG l, PT_DOUBLE dbl, PT_BOOLEAN
// b, PT_SYSTIME ft, PT_STRING8 lpszA, PT_UNICODE lpszW, PT_BINARY bin, PT_CLSID lpguid, PT_I8 li,
// PT_ERROR err, PT_MV_UNICODE MVszW, PT_MV_BINARY MVbin.
union _PV {
    short int i;
    LONG l;
    ULONG ul;
    double dbl;
    unsigned short int b;
    FILETIME ft;
    LPSTR lpszA;
    SBinary bin;
    LPWSTR lpszW;
    LPGUID lpguid;
    LARGE_INTEGER li;
    SWStringArray MVszW;
    SBinaryArray MVbin;
    SCODE err;
    LONG x;
};

struct SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    union _PV Value;
};
typedef SPropValue* LPSPropValue;

// Allocate with CbNewSPropTagArray for a count other than one; indexing beyond the declared slot
// relies on that larger block.
struct SPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[1];
};
typedef SPropTagArray* LPSPropTagArray;

// Declares a named struct with n slots and the same leading layout, so its address can be cast to
// LPSPropTagArray for a fixed list without allocating.
#define SizedSPropTagArray(n, name) \
    struct _SPropTagArray_##name {  \
        ::ULONG cValues;            \
        ::ULONG aulPropTag[n];      \
    } name
constexpr size_t CbNewSPropTagArray(ULONG n)
{
    // A count of 0 still reserves one slot, matching the declared array; for n 3 the size is the
    // offset of aulPropTag plus three ULONGs.
    return offsetof(SPropTagArray, aulPropTag) + sizeof(ULONG) * (n ? n : 1);
}

// ulIndex is the position of the failing value in the caller's array and scode the reason.
struct SPropProblem {
    ULONG ulIndex;
    ULONG ulPropTag;
    SCODE scode;
};
struct SPropProblemArray {
    ULONG cProblem;
    SPropProblem aProblem[1];
};
typedef SPropProblemArray* LPSPropProblemArray;

// Has the same member shape as ADRENTRY (ULONG, ULONG, property array), so a row and an address
// entry line up field for field.
struct SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    LPSPropValue lpProps;
};
typedef SRow* LPSRow;

struct SRowSet {
    ULONG cRows;
    SRow aRow[1];
};
typedef SRowSet* LPSRowSet;
// Like CbNewSPropTagArray: header plus n rows, and n 0 still counts one row.
constexpr size_t CbNewSRowSet(ULONG n)
{
    return offsetof(SRowSet, aRow) + sizeof(SRow) * (n ? n : 1);
}

struct ADRENTRY {
    ULONG ulReserved1;
    ULONG cValues;
    LPSPropValue rgPropVals;
};
struct ADRLIST {
    ULONG cEntries;
    ADRENTRY aEntries[1];
};
typedef ADRLIST* LPADRLIST;
constexpr size_t CbNewADRLIST(ULONG n)
{
    return offsetof(ADRLIST, aEntries) + sizeof(ADRENTRY) * (n ? n : 1);
}

// ulKind selects the Kind member: lID for MNID_ID, lpwstrName for MNID_STRING; lpguid names the
// property set the id or name belongs to.
struct MAPINAMEID {
    LPGUID lpguid;
    ULONG ulKind;  // MNID_ID or MNID_STRING
    union {
        LONG lID;
        LPWSTR lpwstrName;
    } Kind;
};
typedef MAPINAMEID* LPMAPINAMEID;

// Filled by IStream::Stat; with STATFLAG_NONAME pwcsName is not filled in.
struct STATSTG {
    LPWSTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    GUID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

// Which id pairs carry data depends on the event type of the enclosing NOTIFICATION.
struct OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    LPENTRYID lpEntryID;
    ULONG ulObjType;
    ULONG cbParentID;
    LPENTRYID lpParentID;
    ULONG cbOldID;
    LPENTRYID lpOldID;
    ULONG cbOldParentID;
    LPENTRYID lpOldParentID;
    LPSPropTagArray lpPropTagArray;  // modified: the tags the writer passed, in its order
};

// info.obj is the union's only member and serves every object event (created, deleted, modified,
// moved, copied).
struct NOTIFICATION {
    ULONG ulEventType;
    ULONG ulAlignPad;
    union {
        OBJECT_NOTIFICATION obj;
    } info;
};
typedef NOTIFICATION* LPNOTIFICATION;

// Interface identifiers.
extern const IID IID_IUnknown;
extern const IID IID_IMAPIAdviseSink;
extern const IID IID_IMAPIProp;
extern const IID IID_IMAPIContainer;
extern const IID IID_IMAPIFolder;
extern const IID IID_IMsgStore;
extern const IID IID_IMessage;
extern const IID IID_IAttachment;
extern const IID IID_IMAPITable;
extern const IID IID_IStream;
extern const IID IID_IMAPISession;

// ---------------------------------------------------------------- memory
// One block with its children: MAPIAllocateMore ties a child to the block that
// `lpObject` belongs to (the root or any child of it); MAPIFreeBuffer on the root
// frees all of them. Every array a store call returns is such a block.
SCODE MAPIAllocateBuffer(ULONG cbSize, void** lppBuffer);
SCODE MAPIAllocateMore(ULONG cbSize, void* lpObject, void** lppBuffer);
ULONG MAPIFreeBuffer(void* lpBuffer);
// Frees a row set from QueryRows/HrQueryAllRows: each row's property array and the set.
void FreeProws(LPSRowSet rows);
void FreePadrlist(LPADRLIST list);

}  // namespace plat
