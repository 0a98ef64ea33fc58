// The handset's message store: sessions, stores, folders, messages, recipients,
// attachments, streams, tables and notifications, under the names of the messaging
// API, kept in one SQLite database ("messagestore.db") in the device root and shared
// by every process of the device.
//
// Objects are reference counted (AddRef/Release); every call returns an HRESULT
// (Platform/MapiTypes.h) and never throws. An out-parameter object belongs to the
// caller, who releases it; returned arrays are MAPIAllocateBuffer blocks the caller
// frees with MAPIFreeBuffer (row sets with FreeProws).
//
// Durability: writes are not transacted per message. CreateMessage, CreateFolder,
// CreateAttach, SetProps, DeleteProps, ModifyRecipients and stream Commit each
// persist at once in one SQLite transaction; SaveChanges only stamps the
// modification time. A process killed at any moment leaves every object as its last
// completed call left it. A write batch (HrBeginWriteBatch) groups calls into one
// transaction.
//
// Races with other processes: every writer looks the objects it names up inside its
// own write transaction. A message or folder that another process removed first is
// MAPI_E_NOT_FOUND (CopyMessages, DeleteMessages, DeleteFolder, ModifyRecipients)
// with no effect and no notification; two CreateFolder calls of one name never both
// create.
//
// Identity: an entry id is 24 bytes: 4 zero flag bytes, the store's 16-byte unique
// id, and a 4-byte little-endian counter. Folders and messages get the next
// counter of their store when created; it is never reused, and a counter whose
// entry id would have the CRC-32 (start 0, no inversion) 0 or 0xFFFFFFFF is skipped,
// so the CRCs of a store's entry ids are distinct and never those two values. An
// entry id stays the same for the object's life, also across moves. The store's own
// entry id carries counter 0. PR_INSTANCE_KEY and PR_RECORD_KEY equal the entry id.
//
// Modification time: SaveChanges of a message or folder, and a move of a message,
// stamp its PR_LAST_MODIFICATION_TIME once per call from plat::WallFileTime(); when
// that is not later than the stored time by at least a whole second, the stored time
// moves one second on, so "changed since" stays detectable in whole seconds (an
// object saved k times within one second leads the clock by at most k seconds).
// The writes of one save cycle (SetProps, DeleteProps, CreateAttach, DeleteAttach,
// ModifyRecipients, stream Commit, and everything done to its attachments) do not
// stamp, so a message with thousands of attachments is not pushed into the future.
// A time the caller wrote itself in the cycle is kept by that save. CreateMessage
// and CreateFolder set both times to the clock.
//
// Notifications: IMsgStore::Advise registers a sink on the whole store. Events are
// fnevObjectModified (SetProps, DeleteProps and stream Commit of a folder or
// message; those of an attachment report its message; the changed-tag list holds the
// caller's tags in the caller's order, a Commit the streamed tag), fnevObjectMoved
// (CopyMessages with MESSAGE_MOVE, same entry id, new and old parent),
// fnevObjectCopied, fnevObjectCreated (CreateMessage, CreateFolder) and
// fnevObjectDeleted. CreateAttach, DeleteAttach, ModifyRecipients, SaveChanges and
// SubmitMessage report nothing. All are delivered on the process's one notification
// thread. A change made in this process is delivered before the writing call returns
// (waiting at most 2 s, and not at all when the writer is the notification thread);
// a change made by another process arrives through the store's change log.
//
// Threads: a session and every object opened through it may be used from any thread;
// calls are serialised per process. Sessions must not be carried across fork(): a
// child opens its own.
#pragma once

#include <string>

#include "Platform/MapiTypes.h"

namespace plat {

class IMAPITable;
class IMsgStore;

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

// The receiver of notifications. OnNotify runs on the notification thread; the
// array and everything it points to are valid for the call only.
class IMAPIAdviseSink : public IUnknown {
public:
    virtual ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) = 0;
};

class IStream : public IUnknown {
public:
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
    // Stores the written content as the property value (one transaction).
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD statFlag) = 0;
};

class IMAPIProp : public IUnknown {
public:
    // tags null: every stored property. A missing property comes back as PT_ERROR with
    // MAPI_E_NOT_FOUND and the call returns MAPI_W_ERRORS_RETURNED. A string asked
    // for as PT_STRING8 or PT_UNICODE is converted from the other width;
    // PT_UNSPECIFIED returns the stored type.
    virtual HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* cValues,
                             LPSPropValue* props) = 0;
    virtual HRESULT SetProps(ULONG cValues, LPSPropValue props, LPSPropProblemArray* problems) = 0;
    virtual HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) = 0;
    virtual HRESULT SaveChanges(ULONG flags) = 0;
    // Streams over PR_BODY, PR_BODY_HTML, PR_ATTACH_DATA_BIN or any PT_BINARY /
    // PT_UNICODE / PT_STRING8 property (iid IID_IStream). flags MAPI_CREATE starts
    // empty, MAPI_MODIFY allows writing. A PT_UNICODE property streams as its UTF-16LE
    // code units without terminator.
    virtual HRESULT OpenProperty(ULONG propTag, LPCIID iid, ULONG interfaceOptions, ULONG flags,
                                 LPUNKNOWN* unknown) = 0;
    // Names to property tags (type PT_UNSPECIFIED) of this object's store; with
    // MAPI_CREATE unknown names get the next free id from 0x8000 on, else id 0 and
    // MAPI_W_ERRORS_RETURNED. The same (set, name) always gives the same id.
    virtual HRESULT GetIDsFromNames(ULONG cNames, LPMAPINAMEID* names, ULONG flags,
                                    LPSPropTagArray* tags) = 0;
};

class IMAPIContainer : public IMAPIProp {
public:
    // Folder rows: immediate children only, whatever the flags.
    virtual HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) = 0;
    virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;
};

class IMessage;

class IMAPIFolder : public IMAPIContainer {
public:
    virtual HRESULT CreateMessage(LPCIID iid, ULONG flags, IMessage** message) = 0;
    // MESSAGE_MOVE moves (entry ids unchanged); otherwise copies with new entry ids.
    // MAPI_E_NOT_FOUND when a listed message is not in this folder.
    virtual HRESULT CopyMessages(LPENTRYLIST msgList, LPCIID iid, void* destFolder, ULONG uiParam,
                                 void* progress, ULONG flags) = 0;
    virtual HRESULT DeleteMessages(LPENTRYLIST msgList, ULONG uiParam, void* progress,
                                   ULONG flags) = 0;
    // Without MAPI_UNICODE the name is PT_STRING8 text (cast to LPWSTR as the API
    // does); OPEN_IF_EXISTS opens an existing child of that name.
    virtual HRESULT CreateFolder(ULONG folderType, LPWSTR folderName, LPWSTR comment, LPCIID iid,
                                 ULONG flags, IMAPIFolder** folder) = 0;
    // Deletes a child folder with everything in it.
    virtual HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID entryID, ULONG uiParam, void* progress,
                                 ULONG flags) = 0;
};

class IAttach : public IMAPIProp {};

class IMessage : public IMAPIProp {
public:
    virtual HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) = 0;
    virtual HRESULT OpenAttach(ULONG attachNum, LPCIID iid, ULONG flags, IAttach** attach) = 0;
    // Numbers are assigned by the store from 0, stable for the message's life.
    virtual HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* attachNum, IAttach** attach) = 0;
    virtual HRESULT DeleteAttach(ULONG attachNum, ULONG uiParam, void* progress, ULONG flags) = 0;
    virtual HRESULT GetRecipientTable(ULONG flags, IMAPITable** table) = 0;
    // MODRECIP_ADD appends rows (PR_ROWID assigned), MODRECIP_REMOVE removes the rows
    // named by PR_ROWID, MODRECIP_MODIFY replaces them, 0 replaces the whole list.
    virtual HRESULT ModifyRecipients(ULONG flags, LPADRLIST mods) = 0;
    // Marks the message submitted (it stays where it is).
    virtual HRESULT SubmitMessage(ULONG flags) = 0;
};

class IMAPITable : public IUnknown {
public:
    virtual HRESULT SetColumns(LPSPropTagArray columns, ULONG flags) = 0;
    virtual HRESULT QueryColumns(ULONG flags, LPSPropTagArray* columns) = 0;
    virtual HRESULT GetRowCount(ULONG flags, ULONG* count) = 0;
    virtual HRESULT SeekRow(BOOKMARK origin, LONG rowCount, LONG* rowsSought) = 0;
    // Up to rowCount rows from the cursor, advancing it (TBL_NOADVANCE: not). No row
    // left: S_OK with cRows 0. Rows of a contents table come in insertion order.
    // Only the columns set are read. A stored value longer than kMaxTableValueBytes
    // (a body, attachment data) is not put in a row: its column is PT_ERROR with
    // MAPI_E_NOT_ENOUGH_MEMORY; GetProps of that tag or OpenProperty reads it.
    // PR_ATTACH_SIZE never needs the data read.
    virtual HRESULT QueryRows(LONG rowCount, ULONG flags, LPSRowSet* rows) = 0;
    // No restriction language: MAPI_E_NO_SUPPORT.
    virtual HRESULT Restrict(void* restriction, ULONG flags) = 0;
};

class IMsgStore : public IMAPIProp {
public:
    // Whole store only (cbEntryID 0). The connection number is never 0.
    virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID entryID, ULONG eventMask,
                           IMAPIAdviseSink* sink, ULONG* connection) = 0;
    // Returns once no batch is being delivered to the connection (except when called
    // from inside that connection's OnNotify); the sink is released.
    virtual HRESULT Unadvise(ULONG connection) = 0;
    virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID iid, ULONG flags,
                              ULONG* objType, LPUNKNOWN* unknown) = 0;
    virtual HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2,
                                    ULONG flags, ULONG* result) = 0;
};

// The session's address book: the directory entries (global address list) that
// non-SMTP senders and recipients refer to by entry id. An entry is read only; its
// properties are PR_ENTRYID, PR_OBJECT_TYPE (MAPI_MAILUSER), PR_DISPLAY_NAME,
// PR_ADDRTYPE, PR_EMAIL_ADDRESS and PR_EMS_AB_PROXY_ADDRESSES (PT_MV_UNICODE, as
// given: "SMTP:" marks the primary SMTP address, "smtp:" others, other prefixes
// other address types). Entries come from IMAPISession::CreateAddressBookEntry (what
// the device's directory service would provide); a device without any has an empty
// address book, and every lookup fails with MAPI_E_NOT_FOUND.
class IMailUser : public IMAPIProp {};

class IAddrBook : public IUnknown {
public:
    // An entry by its entry id (objType MAPI_MAILUSER, the object an IMailUser).
    // MAPI_E_INVALID_ENTRYID for an id that is not an address-book id,
    // MAPI_E_NOT_FOUND for one the book does not hold.
    virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID iid, ULONG flags,
                              ULONG* objType, LPUNKNOWN* unknown) = 0;
};
typedef IAddrBook* LPADRBOOK;

class IMAPISession : public IUnknown {
public:
    // Columns include PR_DISPLAY_NAME, PR_ENTRYID and any store property.
    virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) = 0;
    virtual HRESULT OpenMsgStore(ULONG uiParam, ULONG cbEntryID, LPENTRYID entryID, LPCIID iid,
                                 ULONG flags, IMsgStore** store) = 0;
    // Folders (objType MAPI_FOLDER) and messages (MAPI_MESSAGE) of any store.
    virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID iid, ULONG flags,
                              ULONG* objType, LPUNKNOWN* unknown) = 0;
    virtual HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2,
                                    ULONG flags, ULONG* result) = 0;
    virtual HRESULT Logoff(ULONG uiParam, ULONG flags, ULONG reserved) = 0;

    // Store management (what device provisioning does): a new store with the display
    // name and its IPM subtree folder (PR_IPM_SUBTREE_ENTRYID). The entry id is a
    // MAPIAllocateBuffer block.
    virtual HRESULT CreateMsgStore(LPCWSTR displayName, ULONG* cbEntryID, LPENTRYID* entryID) = 0;
    // Deletes a store with all its content.
    virtual HRESULT DeleteMsgStore(ULONG cbEntryID, LPENTRYID entryID) = 0;

    // The address book (iid null, IID_IAddrBook or IID_IUnknown).
    virtual HRESULT OpenAddressBook(ULONG uiParam, LPCIID iid, ULONG flags, LPADRBOOK* book) = 0;
    // Directory management: a new address-book entry. addrType and address may be
    // empty; proxies holds cProxies strings (may be 0). The entry id (24 bytes, never
    // reused) is a MAPIAllocateBuffer block.
    virtual HRESULT CreateAddressBookEntry(LPCWSTR displayName, LPCWSTR addrType,
                                           LPCWSTR address, ULONG cProxies, LPCWSTR* proxies,
                                           ULONG* cbEntryID, LPENTRYID* entryID) = 0;
};
typedef IMAPISession ICEMAPISession;

// Library entry points.
HRESULT MAPIInitialize(void* init);
void MAPIUninitialize();
// No profile, password or window; opens (creating when missing) the store database of
// the current device root.
HRESULT MAPILogonEx(ULONG uiParam, LPWSTR profileName, LPWSTR password, FLAGS flags,
                    IMAPISession** session);
// Reads every row (crowsMax 0: no limit; more rows than crowsMax: MAPI_E_TABLE_TOO_BIG).
// Restriction and sort order must be null (MAPI_E_NO_SUPPORT otherwise).
HRESULT HrQueryAllRows(IMAPITable* table, LPSPropTagArray tags, void* restriction,
                       void* sortOrderSet, LONG crowsMax, LPSRowSet* rows);

// The write batch. HrBeginWriteBatch starts a batch of the calling thread on the
// session's database (its store, and the contacts/calendar tables in the same
// database); every call of that thread from then on joins one SQLite transaction,
// each call in a savepoint of its own, so a failing call undoes only itself. Calls
// of other threads of this process wait until the batch ends; other processes see
// nothing of it before its outermost commit and wait for the database's write lock
// (up to the busy time-out) while it is open. Batches nest: an inner batch is a
// savepoint, its rollback undoes only what followed its begin.
// HrEndWriteBatch ends the innermost level: commit FALSE (or a failed commit) undoes
// that level and drops its notifications, which are then never delivered (entry ids
// it allocated were never visible and may be given again). The outermost commit
// writes the batch's change-log rows with it, then delivers the batch's
// notifications to this process's sinks in order before it returns (waiting at most
// 2 s, never while holding the database's lock); durable TRUE: the commit has reached
// stable storage when it returns (the write-ahead log synced), otherwise the store's
// usual mode holds. A process killed inside a batch leaves none of it.
// Results: S_OK; MAPI_E_DISK_ERROR when the begin or the commit failed (the level is
// closed and undone) or a durable commit's sync failed (committed, not known to be
// on disk); MAPI_E_CALL_FAILED when the thread has no batch open; MAPI_E_INVALID_PARAMETER
// for a session this library did not make. While its batch is open the thread must
// not Unadvise a sink that may be running (the sink would wait for the batch).
HRESULT HrBeginWriteBatch(IMAPISession* session);
HRESULT HrEndWriteBatch(IMAPISession* session, BOOL commit, BOOL durable);

// The library resolved as a table of functions (the handset loads it by name); a
// test may clear entries to take the "missing functions" path.
struct MapiFunctions {
    HRESULT (*MAPIInitialize)(void*);
    void (*MAPIUninitialize)();
    HRESULT (*MAPILogonEx)(ULONG, LPWSTR, LPWSTR, FLAGS, IMAPISession**);
    SCODE (*MAPIAllocateBuffer)(ULONG, void**);
    ULONG (*MAPIFreeBuffer)(void*);
};
MapiFunctions ResolveMapiFunctions();

extern const IID IID_IAddrBook;
extern const IID IID_IMailUser;

// The longest value a table row carries (see IMAPITable::QueryRows).
constexpr ULONG kMaxTableValueBytes = 8192;

// The file name of the store database inside the device root.
constexpr const char* kMessageStoreFileName = "messagestore.db";

// The CRC-32 of an entry id as the system computes object ids (start 0, no final
// inversion, byte by byte with the reflected polynomial 0xEDB88320).
DWORD EntryIdCrc(const void* entryID, ULONG cb);

}  // namespace plat
