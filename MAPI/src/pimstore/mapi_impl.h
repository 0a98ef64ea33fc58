// CMapiImpl: the store adapter, the one implementation of IMAMailPIM. It logs on to
// the account's message store and to the contacts/calendar database, keeps the list
// of the account's mail folders, turns stored messages into items and descriptors and
// back, and reports the user's changes to the engine's sink.
//
// Lifecycle: constructed by the application with its logger, account watcher and
// data path (nothing is opened); Init once, on a thread that afterwards dispatches
// window messages (the contacts/calendar database posts its change notices to a
// hidden window of that thread); SetEventSink after a successful Init; destroyed by
// the application after the engine has stopped calling it (SetEventSink(nullptr)
// comes first).
//
// Threads and locks (acquire in this order, never the other way round):
//   store lock     serialises every engine operation that reads or writes the stores
//                  (recursive: operations call each other)
//   account lock   the account copy, the reply address and its "missing" flag, the
//                  signature, and the folder list for readers outside the store lock
//                  (the folder list changes only under both locks)
//   download lock  the pending-download list and downloads.bin
//   suppress lock  the multiset of entry ids the adapter is writing (innermost)
// The notification handlers (the store's notification thread, the window thread)
// never take the store lock. The engine's sink is called with no adapter lock held,
// through the report gate (see SetEventSink).
//
// Results are MSG_INTERFACE_RET_CODEs (IMAMailPIM.h); nothing throws.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/RMString.h"
#include "Items/Account.h"
#include "Items/DBItem.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "MAPI/src/pimstore/MAPIItem.h"
#include "MAPI/src/pimstore/MAccountWacher.h"
#include "MAPI/src/pimstore/MeetingRequestsQueue.h"
#include "MAPI/src/pimstore/mapi_TEntryid.h"
#include "MAPI/src/pimstore/mapi_utils.h"
#include "Platform/MessageStore.h"
#include "Platform/Poom.h"
#include "Platform/TimeZoneInfo.h"
#include "Platform/WindowMessages.h"

class CAttachment;
class CCalendar;
class CContact;
class CMail;
class CMeetingReq;
class CMeetingResponse;
class DbgLogger;
class MAPITableAdviseSink;

// One folder of the account's message store as the adapter lists it.
struct mapi_TFolderInfo {
    int depth = 0;              // 0: directly below the top of the information store
    CRMString name;             // PR_DISPLAY_NAME
    CRMString path;             // parent's path + '\' + name; the name at depth 0
    mapi_TFolderType kind = MAPI_FOLDER_OTHER;
    mapi_TEntryid entryId;
    mapi_TEntryid parentEntryId;
    uint64_t parentId = UNDEFINED_KEY;  // UNDEFINED_KEY at depth 0
    uint64_t id = UNDEFINED_KEY;
};

// One message store of the session.
struct mapi_TStoreInfo {
    CRMString name;
    mapi_TEntryid entryId;
};

// One pending download: a whole message (attachment UNDEFINED_KEY) or one attachment
// (its number) of a message.
struct TDowloadInfo {
    uint64_t message = UNDEFINED_KEY;
    uint64_t attachment = UNDEFINED_KEY;
    bool operator==(const TDowloadInfo& other) const = default;
};

// One row of a message's attachment listing.
struct TAttacmentInfo {
    ULONG size = 0;
    ULONG number = 0;
    ULONGLONG identity = 0;   // the 0x3F880014 value, 0 when absent
    ULONG status = 0;         // PR_MSG_STATUS
    CRMString fileName;
    CRMString mime;
};

class CMapiImpl : public IMAMailPIM {
public:
    // The class of the hidden window that receives the contacts/calendar notices.
    static constexpr const WCHAR* kNotificationWindowClass = u"{81FE06BA-137E-4fb6-89A7-B03E9A8DE13A}";
    // The store name of an account whose type is neither 0 nor 1 comes from these
    // account fields in order; types 0 and 1 always use the user name.
    static constexpr ULONG kLogonFlags = 0x80000062;  // UNICODE | EXTENDED | USE_DEFAULT | NEW_SESSION
    static constexpr int kContentsBatch = 255;        // rows per contents-table read
    static constexpr ULONG kMaxRecipientRows = 500;

    // Message status bits (PR_MSG_STATUS) this adapter uses.
    static constexpr ULONG kMsgWholeRequested = 0x1000;
    static constexpr ULONG kMsgAttachRequested = 0x200000;
    static constexpr ULONG kMsgAttachMissing = 0x4000000;
    static constexpr ULONG kMsgFromService = 0x20000;
    static constexpr ULONG kMsgHasBody = 0x10000000;
    static constexpr ULONG kMsgHasHtml = 0x80000000;
    static constexpr ULONG kMsgBodyCut = 0x100000;
    static constexpr ULONG kAttRequested = 0x1000;
    static constexpr ULONG kAttNoData = 0x10000;

    // Stores the arguments (the path is copied); opens nothing.
    CMapiImpl(DbgLogger* logger, MAccountWacher* watcher, const WCHAR* dataPath);
    // Clears the sink, unregisters the store notifications (waiting for a batch in
    // flight), logs off the contacts/calendar database, clears and destroys the
    // hidden window, releases the store and the session.
    ~CMapiImpl() override;

    // ----- IMAMailPIM
    MSG_INTERFACE_RET_CODE Init(const CRMString& dataDir, CMAAccount* account) override;
    MSG_INTERFACE_RET_CODE GetChildrenDB(const CDBFTItem* parent,
                                         CRMArray<CDBFTItem*, CDBFTItem*&>& children) override;
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* attachment, const CDBFTItem* mail, unsigned char* buffer,
                                   unsigned int offset, unsigned int& length, int& last) override;
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* item, CItemBase** out, int flags) override;
    MSG_INTERFACE_RET_CODE CommandAdd(CDBFTItem*& item, const CItemBase* data) override;
    MSG_INTERFACE_RET_CODE CommandUpdate(CDBFTItem* item, const CItemBase* data) override;
    MSG_INTERFACE_RET_CODE CommandDelete(const CDBFTItem* item) override;
    // The report gate: under its mutex a report reads the sink and counts itself in
    // flight, then calls the sink outside every adapter lock. Setting null returns
    // once no report is in flight on another thread (at once when called from inside
    // a report); after it returns no report starts.
    void SetEventSink(IEngineSink* sink) override;
    void SetPeerOS(const CDBFTItem* item, HOVRA_OS os) override;
    HOVRA_OS GetPeerOS(const CDBFTItem* item) override;
    void SetPeerMAPI(const CDBFTItem* item, HOVRA_MAPI_TYPE type) override;
    HOVRA_MAPI_TYPE GetPeerMAPI(const CDBFTItem* item) override;
    int GetAccount(CMAAccount& out) override;
    // Cancels every pending download: the store's marks are cleared, the list emptied
    // and saved.
    void ClearPersistentData(const CDBFTItem* item) override;
    // The write batch: takes the store lock and holds it (so the batch is bound to the
    // calling thread and other threads' operations wait), and opens a level of the
    // store's write batch. 1004 when the store cannot open one.
    MSG_INTERFACE_RET_CODE BeginWriteBatch() override;
    // Commits the level (the outermost durably: on disk when it returns) or undoes it.
    // Reports the adapter made inside the level reach the sink after the outermost
    // commit and are dropped when the level is undone; folder records made or renamed
    // in an undone level are restored. 1004 when the commit failed (the level is
    // undone), 1001 when the thread has no batch open.
    MSG_INTERFACE_RET_CODE EndWriteBatch(int commit) override;

    // ----- hooks the application's subclass overrides (slots after 19)
    virtual MSG_INTERFACE_RET_CODE AddMeetingResponse(MAPIItem& item, const CItemBase* data);
    virtual MSG_INTERFACE_RET_CODE AddMeetingRequest(MAPIItem& item, const CItemBase* data);
    virtual MSG_INTERFACE_RET_CODE AddMail(plat::IMAPIFolder* folder, MAPIItem& item, const CItemBase* data,
                                           FOLDER_TYPE folderType);
    // Writes the mail's attachments into a new message; false when a write the
    // message needs failed (an attachment whose data cannot be stored is kept in
    // the restricted form and does not count as a failure).
    virtual bool SetAttachments(plat::IUnknown* message, const CItemBase* data, CDBItem& item);
    virtual void ApplayAttachment(plat::IUnknown* message, CItemBase* data, const MAPIItem& item,
                                  unsigned int flags, FOLDER_TYPE folderType);

    // ----- called by the application
    // Logs "UPDATING ACCOUNT " with the store name, then copies the account.
    void SetAccount(const CMAAccount& account);
    // Keeps the signature; with the store open writes it there at once.
    void SetSignature(const WCHAR* text);
    // The module and the string ids of the attachments-removed notice and the two tag
    // lines (LoadString); -1 leaves a text unset.
    void SetSignatreIDs(plat::HINSTANCE module, int removedNoticeId, int tagLineId, int tagLine2Id);
    plat::ICEMAPISession* GetSession() const { return m_pSession; }

    // ----- pending downloads (download lock)
    void AddDownload(uint64_t message, uint64_t attachment);
    void RemoveDownload(uint64_t message, uint64_t attachment);
    bool IsAlreadyDownloading(uint64_t message, uint64_t attachment);
    std::vector<TDowloadInfo> GetDownloads();

    // The hidden window's procedure (contacts and calendar change notices).
    static LRESULT WndProcPOOMNotification(plat::HWND hwnd, UINT message, WPARAM wParam,
                                                 LPARAM lParam);

    // ----- for the advise sink and the tests
    // Whether the adapter is writing the message with this entry id.
    bool IsSuppressed(const mapi_TEntryid& entryId);
    // Hands a report to the engine's sink through the gate; the report (and its
    // m_pItem content) is deleted when there is no sink or the sink refuses it.
    void Report(CDBFTItem* report);
    // Whether the folder kind is synchronised (the account's flag array).
    bool IsFolderWatched(FOLDER_TYPE type);
    const mapi_TEntryid& InboxId() const { return m_InboxId; }
    const mapi_TEntryid& OutboxId() const { return m_OutboxId; }
    const mapi_TEntryid& SentId() const { return m_SentId; }
    const mapi_TEntryid& DeletedId() const { return m_DeletedId; }
    uint64_t FolderIdOfKind(mapi_TFolderType kind);
    std::vector<mapi_TFolderInfo> GetFolders();
    CRMString GetStoreName();
    CRMString DownloadsPath() const;
    plat::HWND GetNotificationWindow() const { return m_hWnd; }
    DbgLogger* Logger() const { return m_pLogger; }

    // ----- readers used by notifications (no store lock)
    MSG_INTERFACE_RET_CODE GetInBoxMsgDetails(const mapi_TEntryid& folder, plat::IUnknown* message,
                                              CItemBase** out, MAPIItem& item);
    MSG_INTERFACE_RET_CODE GetOutBoxMsgDetails(const mapi_TEntryid& folder, plat::IUnknown* message,
                                               CItemBase** out, MAPIItem& item);
    // The attachments of `message` marked for download (0x1000) (with `onlyNew`, only
    // those not pending yet), recorded as pending and returned as type-6 State-4
    // descriptors whose item is a restricted CAttachment with the stored size.
    void CollectAttachmentRequests(plat::IMessage* message, uint64_t messageId, std::vector<MAPIItem*>& out,
                                   bool onlyNew);

    // ----- mail (Part of the public surface for tests; store lock held by callers)
    MSG_INTERFACE_RET_CODE GetMail(plat::IUnknown* message, CItemBase** out, MAPIItem& item, unsigned int flags,
                                   FOLDER_TYPE folderType);
    MSG_INTERFACE_RET_CODE SetMail(plat::IUnknown* message, CDBItem& item, const CItemBase* data,
                                   FOLDER_TYPE folderType, int reserved);
    MSG_INTERFACE_RET_CODE MakeDRBody(plat::IMessage* message, CRMString& text);
    MSG_INTERFACE_RET_CODE MakeNDRBody(plat::IMessage* message, CRMString& text);
    MSG_INTERFACE_RET_CODE MakeRNBody(plat::IMessage* message, CRMString& text);
    CRMString MakeAttRemovedStr(uint64_t size);
    // The listing of a message's attachments (every row).
    bool GetMailAttachments(plat::IMessage* message, std::vector<TAttacmentInfo>& out);

protected:
    // Creates the message store for the account through a provisioning document
    // ("Kavro", then "IMAP4" with the same GUID); the last HRESULT.
    long AddAccount(const CMAAccount& account);
    void DownloadsDBLoad();
    bool DownloadsDBSave();
    // Ends the process after a failed submission (exit code 0, the watchdog starts the
    // application again). A test overrides it to take the "process survives" path.
    virtual void SelfRestart();

    // ----- seams of the contacts, calendar, tasks, notes and meetings (the base
    // answers MSG_INTERFACE_RET_STORE_ERROR: not available)
    virtual MSG_INTERFACE_RET_CODE PimListFolder(uint64_t folderId, CRMArray<CDBFTItem*, CDBFTItem*&>& children);
    virtual MSG_INTERFACE_RET_CODE PimGetItem(const CDBFTItem* item, CItemBase** out, int flags);
    virtual MSG_INTERFACE_RET_CODE PimCommandAdd(MAPIItem& item, const CItemBase* data, plat::IMAPIFolder* folder);
    virtual MSG_INTERFACE_RET_CODE PimCommandUpdate(CDBFTItem* item, const CItemBase* data);
    virtual MSG_INTERFACE_RET_CODE PimCommandDelete(const CDBFTItem* item);
    virtual MSG_INTERFACE_RET_CODE PimRewriteMessage(plat::IMessage* message, CDBFTItem* item, const CItemBase* data);
    // Fills the times and digest of an appointment report; the base leaves the
    // descriptor's fields only.
    virtual void PimDescribeAppointment(MAPIItem& report, UINT message);
    // The time-zone start-up of Init: the handset's zone index and record.
    virtual void PimStartTimeZone();

    // ----- contacts and appointments (the contacts/calendar database) and tasks and
    // notes (messages of the store); store lock held by the callers. Without the
    // database's application object every operation on contacts and appointments
    // answers 1004: an empty listing would make the engine delete them on the server.
    MSG_INTERFACE_RET_CODE GetContactsDB(CRMArray<CDBFTItem*, CDBFTItem*&>& out, uint64_t parentId);
    void GetContactAttrib(plat::IContact* contact, CContact* item);
    // 0 when saved; the HRESULT of the failed Save otherwise.
    long SaveContactAttrib(const CContact* item, plat::IContact* contact);
    MSG_INTERFACE_RET_CODE AddContact(MAPIItem& item, const CItemBase* data);
    MSG_INTERFACE_RET_CODE UpdateContactItem(long oid, const CItemBase* data);
    MSG_INTERFACE_RET_CODE GetCalendarDB(CRMArray<CDBFTItem*, CDBFTItem*&>& out, uint64_t parentId);
    void GetCalendarAttrib(plat::IAppointment* appointment, CCalendar* item);
    // 0 when every write the appointment needs succeeded; 1 for a missing argument;
    // the failing HRESULT otherwise.
    long SaveCalendarAttrib(const CCalendar* item, plat::IAppointment* appointment, bool responseOnly,
                            const FILETIME* stamp);
    MSG_INTERFACE_RET_CODE AddCalendar(MAPIItem& item, const CItemBase* data);
    MSG_INTERFACE_RET_CODE UpdateCalendarItem(long oid, const CItemBase* data);
    // The appointment with that global object id (the caller releases it), or null.
    // The appointment with the global id, or null. *failed (when given) tells a lookup
    // the database refused (null then means "unknown", not "none").
    plat::IAppointment* FindAppointment(const unsigned char* globalId, unsigned int length,
                                        bool* failed = nullptr);
    // The start, the end (the single appointment's, the rule's last day, or
    // 4500-12-31 23:59:00 for an endless rule) and the digest of an appointment.
    void DescribeAppointment(MAPIItem& descriptor, const CCalendar& item);
    // The busy-status correction: a busy appointment takes its intended status.
    void CorrectBusyStatus(plat::IAppointment* appointment);
    MSG_INTERFACE_RET_CODE GetTask(plat::IUnknown* message, CItemBase** out);
    MSG_INTERFACE_RET_CODE SetTask(plat::IUnknown* message, const CItemBase* data);
    MSG_INTERFACE_RET_CODE AddTask(plat::IMAPIFolder* folder, MAPIItem& item, const CItemBase* data);
    MSG_INTERFACE_RET_CODE GetNote(plat::IUnknown* message, CItemBase** out);
    MSG_INTERFACE_RET_CODE SetNote(plat::IUnknown* message, const CItemBase* data);
    MSG_INTERFACE_RET_CODE AddNote(plat::IMAPIFolder* folder, MAPIItem& item, const CItemBase* data);
    // The id of a named property of the contacts/calendar database (0 when it cannot
    // be had); `type` is the value type.
    plat::CEPROPID PoomNamedProp(const WCHAR* name, WORD type);
    // The calendar rules' body switch.
    bool SyncCalendarBody();
    int PeerKind();

    // ----- meeting requests and responses: messages of the store linked to their
    // appointments by the meeting's global object id (store lock held by callers,
    // except the notification paths, which take none).
    // Readers: 1001 for a null message or output, 1004 when the meeting properties
    // cannot be read, else 1000 with a new item in *out (the caller owns it).
    MSG_INTERFACE_RET_CODE GetMeetingRequest(plat::IUnknown* message, CItemBase** out, MAPIItem& item,
                                             unsigned int flags, FOLDER_TYPE folderType);
    MSG_INTERFACE_RET_CODE GetMeetingResponse(plat::IUnknown* message, CItemBase** out, MAPIItem& item,
                                              unsigned int flags, FOLDER_TYPE folderType);
    // Writers: false when a write the meeting needs failed (the properties, the
    // recipients, the body, the attachments, the appointment, its stamp, its intended
    // busy status, the message's appointment id).
    bool SetMeetingRequest(const CMeetingReq* data, plat::IAppointment* appointment, plat::IMessage* message,
                           CDBItem& item, bool readOnly, bool checkStamp);
    bool SetMeetingResponse(const CMeetingResponse* data, plat::IAppointment* appointment,
                            plat::IMessage* message, CDBItem& item);
    // CommandUpdate of a type-12 / type-13 message: without data only the read flag.
    MSG_INTERFACE_RET_CODE UpdateMeetingRequest(plat::IMessage* message, CDBItem& item, const CItemBase* data);
    MSG_INTERFACE_RET_CODE UpdateMeetingResponse(plat::IMessage* message, CDBItem& item, const CItemBase* data);
    // The meeting's global object id as the message holds it; false when it cannot
    // be read (or is empty).
    bool ReadMeetingGlobalId(plat::IMessage* message, std::string& id);
    // An appointment with attendees reached the engine: its waiting request goes out
    // now, or a mark tells the request seen later to go at once.
    void SendMeetings(const unsigned char* globalId, unsigned int length);
    // An outgoing request was seen: true when its appointment already reached the
    // server; otherwise `request` (with its digest) waits in the queue.
    bool CalendarSent(const unsigned char* globalId, unsigned int length, const MAPIItem& request);
    // The report of a meeting item moved into the Outbox (type 12 or 13), or null:
    // an item without a readable global id and a forwarded request are deleted from
    // the Outbox, a request whose appointment the server lacks waits in the queue.
    CDBFTItem* PimOutgoingMeeting(plat::IMessage* message, const mapi_TEntryid& entryId, MESSAGE_ITEM_TYPE type);
    // The meeting digest of a listed message of type 12 or 13 (the global id only).
    void PimMeetingDigest(plat::IMessage* message, MAPIItem& descriptor);
    // The item type of a message class as change reports see it: 0 mail, 12, 13, or
    // ITEM_TYPE_UNKNOWN for a class that is not reported.
    MESSAGE_ITEM_TYPE ReportedTypeOfClass(const CRMString& messageClass);
    CMeetingRequestsQueue m_MeetingQueue;

    // The index of global object ids -> appointment OIDs that spares FindAppointment
    // a walk of the calendar per add. Built by one walk on first use; kept by the
    // adapter's own writes and by the notices of other processes' changes; an entry
    // is checked by reading the id back before it is used.
    void RememberAppointment(const unsigned char* globalId, unsigned int length, LONG oid);
    void ForgetAppointment(LONG oid);
    std::mutex m_apptIndexLock;
    bool m_bApptIndexBuilt = false;
    std::map<std::string, LONG> m_ApptByGlobalId;
    // Named properties of the database, resolved once per adapter (0: not yet).
    std::atomic<plat::CEPROPID> m_propOrgEmail{0};
    std::atomic<plat::CEPROPID> m_propIntendedBusy{0};

    // The handset's time zone, set by PimStartTimeZone: the table position (-1 when
    // unknown) and the record.
    int m_TZIndex = -1;
    plat::TIME_ZONE_INFORMATION m_TimeZone{};

    // Registers the message's entry id as being written by the adapter while alive.
    class SuppressScope {
    public:
        SuppressScope(CMapiImpl* impl, const mapi_TEntryid& entryId);
        ~SuppressScope();
        SuppressScope(const SuppressScope&) = delete;
        SuppressScope& operator=(const SuppressScope&) = delete;
        void Add(const mapi_TEntryid& entryId);

    private:
        CMapiImpl* m_pImpl;
        std::vector<std::string> m_ids;
    };

    // Holds the store lock. Reports made while this thread holds it are kept and
    // handed to the sink once the outermost StoreLock of the thread is released, so
    // the sink never runs under the store lock.
    class StoreLock {
    public:
        explicit StoreLock(CMapiImpl* impl);
        ~StoreLock();
        StoreLock(const StoreLock&) = delete;
        StoreLock& operator=(const StoreLock&) = delete;

    private:
        CMapiImpl* m_pImpl;
    };

private:
    friend class MAPITableAdviseSink;
    void ReportNow(CDBFTItem* report);
    // The store lock with the thread's held-report bookkeeping (what StoreLock does).
    void LockStore();
    void UnlockStore();
    // A level of the write batch (see BeginWriteBatch/EndWriteBatch); `durable`: the
    // outermost commit syncs the store's log.
    MSG_INTERFACE_RET_CODE OpenBatchLevel();
    MSG_INTERFACE_RET_CODE CloseBatchLevel(bool commit, bool durable);
    // CommandAdd inside its own batch level.
    MSG_INTERFACE_RET_CODE AddInBatch(MAPIItem* added, const CItemBase* data);

    // Init steps.
    CRMString ComputeStoreName(const CMAAccount& account) const;
    bool FindStore(const CRMString& storeName, mapi_TEntryid& entryId, CRMString& email);
    HRESULT OpenAccountStore(const CRMString& storeName);
    bool ReadFolderIds();
    bool EnsureFolders(plat::IMAPIFolder* folder, int depth, const CRMString& parentPath,
                       mapi_TFolderType parentKind, uint64_t parentId, const mapi_TEntryid& parentEntryId);
    void RemoveDuplicateFolders();
    bool RegisterAdvise();
    bool InitPoom();
    void ShutdownPoom();
    void WriteDefMailTransport();

    // Commands.
    const mapi_TFolderInfo* FindFolder(uint64_t id) const;
    HRESULT OpenFolder(const mapi_TEntryid& entryId, bool writable, plat::IMAPIFolder** folder);
    HRESULT OpenMessage(const mapi_TEntryid& entryId, bool writable, plat::IMessage** message);
    MAPIItem* NewFolderDescriptor(const mapi_TFolderInfo& record, uint64_t parentId);
    MSG_INTERFACE_RET_CODE GetFolderDB(plat::IMAPIFolder* folder, unsigned int kind, uint64_t folderId,
                                       std::vector<MAPIItem>& out, int countOnly);
    void CheckAttachmentsStatus(plat::IMessage* message, ULONG status, uint64_t messageId,
                                std::vector<MAPIItem*>& reports);
    MSG_INTERFACE_RET_CODE GetItemByFolder(plat::IMAPIFolder* folder, const CDBFTItem* item, CItemBase** out,
                                           int flags, FOLDER_TYPE folderType);
    MSG_INTERFACE_RET_CODE FindMessageById(plat::IMAPIFolder* folder, FOLDER_TYPE folderType, uint64_t id,
                                           plat::IMessage** message);
    // The message with this id in any listed folder.
    MSG_INTERFACE_RET_CODE GetMail(uint64_t id, plat::IMessage** message, mapi_TFolderInfo* folder);
    MSG_INTERFACE_RET_CODE AddFolder(plat::IMAPIFolder* parent, MAPIItem& item, const CItemBase* directory);
    MSG_INTERFACE_RET_CODE SetFolder(plat::IMAPIFolder* folder, CDBFTItem* item, const CItemBase* directory);
    MSG_INTERFACE_RET_CODE DeleteMessage(plat::IMAPIFolder* folder, const mapi_TFolderInfo& record,
                                         const CDBFTItem* item);
    MSG_INTERFACE_RET_CODE AttachmentArrived(CDBFTItem* item, const CItemBase* data);
    bool RemoveDownloadFlagAttacment(plat::IMessage* message, plat::IAttach* attach, ULONG number, bool stored);
    void UpdateMTime(plat::IMAPIProp* message, CDBItem& item);
    void UpdateReplyAddr(const CRMString& address);
    bool UpdateSignature();
    void ReadReplyAddressFromMail(const CMail& mail);

    // Mail helpers.
    MSG_INTERFACE_RET_CODE ReadMessage(plat::IUnknown* message, CItemBase** out, MAPIItem& item, unsigned int flags,
                                       FOLDER_TYPE folderType, bool outgoing);
    bool ReadRecipients(plat::IMessage* message, CMail& mail);
    CRMString ResolveSmtpAddress(const plat::SBinary& entryId, bool* ok);
    bool ReadStreamText(plat::IMAPIProp* object, ULONG tag, CRMString& text, bool* present);
    bool WriteStream(plat::IMAPIProp* object, ULONG tag, const void* data, ULONG bytes, HRESULT* commitResult);
    bool AddRealAttachment(plat::IMessage* message, const TAttacmentInfo& info, CAttachment& out);
    bool UpdateAttachments(plat::IMessage* message, const CItemBase* data, CDBItem& item);
    bool ClearAttachments(plat::IMessage* message);
    bool HaveAttachments(plat::IMessage* message);
    // Appends the tag line to an outgoing body that has neither tag line and writes
    // the body back; true when it did.
    bool AppendTagLine(plat::IMessage* message, CRMString& body, MAPIItem& item);
    CRMString LoadAppString(int id);
    bool IsHtmlSupported();
    FOLDER_TYPE FolderTypeOfKind(mapi_TFolderType kind) const { return MapFolderType(kind); }

    void SuppressAdd(const std::string& id);
    void SuppressRemove(const std::string& id);

    // ----- state
    WCHAR m_szDataPath[261] = {};
    std::recursive_mutex m_accountLock;
    DbgLogger* m_pLogger = nullptr;
    HOVRA_OS m_PeerOS = HOVRA_OS_UNKNOWN;
    HOVRA_MAPI_TYPE m_PeerMAPI = HOVRA_MAPI_UNKNOWN;
    CRMString m_InitPath;
    CMAAccount m_Account;
    std::atomic<uint64_t> m_AccountLocal{0};  // the account's Local as Init found it
    plat::ICEMAPISession* m_pSession = nullptr;
    plat::IMsgStore* m_pMsgStore = nullptr;
    plat::IPOutlookApp* m_pPoomApp = nullptr;
    bool m_bComInitialized = false;
    bool m_bMapiInitialized = false;
    std::vector<mapi_TFolderInfo> m_Folders;
    std::vector<mapi_TStoreInfo> m_Stores;
    plat::IMAPIAdviseSink* m_pAdviseSink = nullptr;
    ULONG m_ulAdviseConnection = 0;
    MAPITableAdviseSink* m_pAdviseSinkObject = nullptr;
    mapi_TEntryid m_InboxId;
    mapi_TEntryid m_OutboxId;
    mapi_TEntryid m_SentId;
    mapi_TEntryid m_DeletedId;
    bool m_bInitialized = false;
    std::recursive_mutex m_storeLock;
    plat::HWND m_hWnd = nullptr;
    std::recursive_mutex m_meetingLock;
    bool m_bReplyAddrMissing = false;
    CRMString m_ReplyAddress;
    CRMString m_Signature;
    std::vector<TDowloadInfo> m_Downloads;
    std::recursive_mutex m_downloadLock;
    plat::HINSTANCE m_hStringModule = nullptr;
    int m_nRemovedNoticeId = -1;
    int m_nTagLineId = -1;
    int m_nTagLine2Id = -1;
    std::atomic<int64_t> m_LastAddedOid{-1};  // written by the window thread
    MAccountWacher* m_pWatcher = nullptr;
    int m_nOsMajor = 5;
    int m_nOsMinor = 2;

    // The report gate.
    std::mutex m_gateMutex;
    std::condition_variable m_gateIdle;
    int m_nReportsInFlight = 0;

    // Entry ids the adapter is writing.
    std::mutex m_suppressLock;
    std::multiset<std::string> m_Suppressed;
};
