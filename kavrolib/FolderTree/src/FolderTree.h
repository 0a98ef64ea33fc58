// CFolderTree: the synchronisation engine of one account. It owns the account's
// folder-tree database (CDBArray), the queues of item commands in both directions,
// the PD queue and the account's transport, applies what the peer sends to the
// handset's stores through the store adapter (IMAMailPIM) and sends the handset's
// changes. The engine controller drives it through IFolderTreeControl.
//
// OWNERSHIP (kept by every path):
// - The folder tree owns every record in m_DataBase and every m_pItem of those
//   records, except the account descriptor m_pAccDescr (the controller's) whose
//   m_pItem is the account object. Exactly one path deletes a record: the one that
//   removed it from the database. A queued record (m_bQueued 1) is never deleted
//   while its element exists: the element goes first (RemoveFromOutgoing), or the
//   whole queue is cleared when all records go.
// - An incoming element owns its record (which is not in the database) and that
//   record's m_pItem until the item moves. Content that moves (into a database
//   record, into a command) is nulled at its source at once; replacing a record's
//   content deletes the old content once.
// - The account object m_pAccount is the folder tree's and keeps its address once
//   created: a received, re-read or acknowledged account is assigned into it, so
//   the transport's and the descriptor's pointers stay valid. An account given to
//   Init becomes the folder tree's only when Init returns FT_RET_OK. Destruction
//   clears m_pAccDescr->m_pItem before it deletes the account object.
// - Account descriptors are the controller's: never deleted here. A record of the
//   account read from the database file is the folder tree's and Init deletes it.
// - A stored record's Local, Parent and Type change only through the database
//   (remove, change, add again), so the database's index stays right.
//
// Write batch: applying the incoming queue in one step runs inside one store write
// batch. While it is open the output is held (no acknowledgement of the step leaves
// and no database save happens before the commit). A failed commit withdraws the
// held output, reloads the database and returns FT_RET_COMM_ERROR: the controller
// reconnects and the peer sends the unacknowledged commands again.
//
// Threads: the account's engine thread only (see IFolderTreeControl for the two
// exceptions, which touch nothing but the database and the statistics).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Common/RMString.h"
#include "Items/DBArray.h"
#include "Items/DBItem.h"
#include "kavrolib/FolderTree/src/FolderTreeNtw.h"
#include "kavrolib/FolderTree/src/PrivateData.h"
#include "kavrolib/Ntw/src/NtwTrafficSink.h"
#include "kavrolib/src/FolderTreeControl.h"

#include "Items/Statistics.h"
#include "Items/SyncRules.h"

class CMAAccount;
class IMAMailPIM;
class IMAUIAccess;
class IPlugInManager;

class CFolderTree : public CFolderTreeNtw, public IFolderTreeControl, public INtwTrafficSink {
public:
    static constexpr DWORD kQueueLimit = 30;               // a pass adds no more above this
    static constexpr DWORD kResendInterval = 240;          // seconds
    static constexpr DWORD kMaxSends = 6;                  // sends before giving up
    static constexpr DWORD kMaxAttachmentSends = 2;        // attachment requests
    static constexpr DWORD kSaveInterval = 300;            // seconds
    static constexpr DWORD kStoreCheckInterval = 300;      // seconds
    static constexpr DWORD kPdResendInterval = 120;        // seconds
    static constexpr DWORD kPdMaxAttempts = 40;
    static constexpr DWORD kServeChunk = 0x19000;          // 102400 bytes of an attachment per GET ACK
    static constexpr DWORD kMaxDownloadSize = 64u << 20;   // without the store's size of the attachment
    static constexpr DWORD kBatchOutputLimit = 1u << 20;   // held output that commits the batch early
    static constexpr DWORD kLoginElsewherePdSize = 520;

    // One element of the incoming or outgoing queue.
    struct QueueElement {
        DWORD lastSend = 0;     // seconds; 0 = never (due at once)
        DWORD attempts = 0;
        CDBFTItem* record = nullptr;
        DWORD bytes = 0;        // content requests: bytes so far (the next offset)
        std::vector<unsigned char> buffer;
        FOLDER_TREE_COMMAND kind = FOLDER_TREE_COMMAND_ADD;  // incoming: the command it came as
    };
    using Queue = std::list<QueueElement>;

    CFolderTree(DbgLogger* logger, const CRMString& dataDir);
    ~CFolderTree() override;

    // IFolderTreeControl
    FT_RET Init(IMAEngineDispatcher* dispatcher, CDBFTItem* accountDescr, CItemBase* login) override;
    FT_RET Connect() override;  // Reconnect: new connection and login
    bool Disconnect(bool skipSoftDisconnect) override;
    FT_RET Work(DWORD& phase) override;
    FT_RET QueuePD(const CPrivateData& pd) override;
    bool TakeReceivedPD(CPrivateData& pd) override;
    FT_RET AcceptNotifications(CRMArray<CDBFTItem*, CDBFTItem*&>& items) override;
    bool IsOwnItem(CDBFTItem* item) override;
    FT_RET UpdateAccount(CDBFTItem* accountDescr) override;
    void ResetDB() override;
    FT_RET ResetStatistics() override;
    FT_RET GetLastStatisticsResetTime(SYSTEMTIME& time) override;
    bool TestConnection() override;
    CMAAccount* GetAccount() override { return m_pAccount; }
    CDBFTItem* FindRecord(const CDBFTItem& descr) override;
    DWORD GetCapabilities() override { return 0; }
    void SetPeerCapabilities(DWORD capabilities) override { m_peerCapabilities = capabilities; }
    void SetPeer(HOVRA_OS os, HOVRA_MAPI_TYPE mapi) override;
    void SetReadableWaiter(CRMSyncObject* waiter) override;

    // INtwTrafficSink
    void OnTraffic(DWORD received, DWORD sent) override;

    // Init with the two faces of the dispatcher the folder tree uses.
    FT_RET Init(IMAUIAccess* ui, IPlugInManager* plugIns, CDBFTItem* accountDescr, CItemBase* login);

    // New connection and login; false when either failed (the transport's result
    // is kept in GetLastConnectResult).
    bool Reconnect();
    // The transport's result of the last failed connect or login (4005, 4007, ...);
    // 4000 after a successful one, 0 before any.
    DWORD GetLastConnectResult() override { return m_lastConnectResult; }

    // State observed by the controller and tests.
    DWORD GetPhase() const { return m_phase; }
    CDBArray& GetDatabase() { return m_DataBase; }
    const Queue& GetOutgoing() const { return m_aOutgoing; }
    const Queue& GetIncoming() const { return m_aIncoming; }
    const std::vector<CPrivateData>& GetPDQueue() const { return m_aPD; }
    const CRMString& GetDbPath() const { return m_dbPath; }
    const CRMString& GetDataDir() const { return m_dataDir; }
    bool IsHandshakeSeen() const { return m_bHandshakeSeen; }
    bool IsDbReady() const { return m_bDbReady; }
    CDBFTItem* GetAccountDescr() const { return m_pAccDescr; }
    INtwInterface* GetTransport() const { return m_pNetObj.get(); }
    // Number of database saves since construction.
    DWORD GetSaveCount() const { return m_saveCount; }

    // ----- the account's rules (also used by the walk and the sender)
    // Whether a folder's content (a CDirectory) is shared on the handset and its kind
    // is switched on in the account's folder kinds to synchronise.
    bool IsFolderSynced(const CItemBase* content) const;
    // Whether `record` lies outside the date window of `folder` (a folder record with
    // content); a time of 0 is unknown and never puts a record outside.
    bool IsOutsideRestriction(const CDBFTItem* record, const CDBFTItem* folder) const;
    // Whether a deletion on the handset is absorbed ("Mobile only") instead of sent.
    bool TryVirtualDelete(CDBFTItem* record);
    // Shortens a mail's body to its folder's truncation size.
    void TruncateBody(CDBFTItem* record, const CDBFTItem* parent);
    // The rules of a folder kind (defaults above 10 or without an account).
    CMASyncRules RulesFor(DWORD folderType) const;
    // A copy of the statistics taken under the statistics lock.
    CHVStatistics GetStatisticsCopy();

    // The database check: every record has m_bQueued 0 or 1. On failure logs the
    // first bad record and forgets the database identity.
    bool CheckDB();
    // The checksum of INIT CRC over the records the handshake compares.
    DWORD ComputeInitCRC();

protected:
    // Makes the transport (default: CNtwImpl over the dispatcher's faces, the two
    // directories, the account and this folder tree as traffic sink). Tests
    // replace it. The folder tree owns the result.
    virtual INtwInterface* CreateTransport();

    // Puts a stored record into the outgoing queue (at the head for the account);
    // its m_bQueued becomes 1. The record must not be queued already.
    void QueueOutgoing(CDBFTItem* record, bool atHead);

    // CFolderTreeNtw hooks.
    bool OnRedirect() override;
    DWORD GetLocalDBID() const override { return m_DataBase.GetDBID(); }
    bool IsAwaitingAccount() const override { return m_phase == 0 && !m_pAccount; }

private:
    // ----- lifecycle (FolderTree.cpp)
    FT_RET LoadDatabase();
    FT_RET PrepareAccountDescr(CDBFTItem* descr);
    void ResetConnectionState();
    void DropContentRequests();
    FT_RET SyncStep();
    FT_RET CheckStoreError();
    bool SaveDB(bool force, const char* why);
    // Deletes every record but the account descriptor; empties the outgoing queue
    // but for the account's element; adds the account descriptor again.
    void DeleteAllRecords();
    // Reloads the database from its file (used after a failed commit).
    void ReloadDatabase();
    IMAMailPIM* GetStore();
    void ReportStatus(MA_STATUC_CODE status, int value, const CRMString& text);
    void ApplyReadableWaiter();

    // ----- queues and store access (FolderTreeWork.cpp)
    Queue::iterator FindOutgoing(const ItemDescriptor& d);
    Queue::iterator FindOutgoingRecord(const CDBFTItem* record);
    // Removes the element of `d` (Parent and Local); logs either way.
    void RemoveFromOutgoing(const ItemDescriptor& d);
    Queue::iterator EraseOutgoing(Queue::iterator it);
    void ClearOutgoing(bool keepAccount);
    void ClearIncoming();
    void FreeIncomingRecord(CDBFTItem* record);
    void DropContent(CDBFTItem* record);
    // Removes a stored record from the database (its element first) and deletes it
    // with its content.
    void DestroyRecord(CDBFTItem* record);
    // Sets State 0 on a stored record, removing its element when it is queued.
    void SetSynced(CDBFTItem* record);
    void RemoveAttachmentRecords(CDBFTItem* record);
    CDBFTItem* FindParentRecord(const ItemDescriptor& d);
    CDBFTItem* FindFolder(uint64_t local);
    CDBFTItem* FindFolderByRemote(uint64_t remote);
    CDBFTItem* FindItemByRemote(uint64_t remote, const MESSAGE_ITEM_TYPE* type = nullptr);
    CDBFTItem* FindItemByRemoteAndParent(uint64_t remote, uint64_t parent, bool folder);
    MSG_INTERFACE_RET_CODE StoreCall(int op, IMAMailPIM* store, CDBFTItem*& record, CItemBase** out, int flags);
    MSG_INTERFACE_RET_CODE LoadItem(IMAMailPIM* store, CDBFTItem* record, CItemBase** out, int flags);
    MSG_INTERFACE_RET_CODE CheckStoreResult(MSG_INTERFACE_RET_CODE code);
    // A folder's (or the account's) content from the store, for a walk or a
    // listing: FT_RET_OK with *content set; FT_RET_STORE_BUSY when the store asks to
    // retry; FT_RET_STORE_ERROR, logged, on any other failure (*content null).
    FT_RET LoadFolderContent(IMAMailPIM* store, CDBFTItem* node, CItemBase** content);
    FT_RET LoadChildren(CDBFTItem* node);
    void IntegrateChange(CDBFTItem* descriptor);
    FT_RET PrepareOutgoingQueue();
    FT_RET SendOutgoing();
    // ----- the walk (FolderTreeWalk.cpp)
    FT_RET WalkNode(CDBFTItem* node);
    // One pass of the walk from the account descriptor (PrepareOutgoingQueue).
    FT_RET WalkPass();
    FT_RET WorkPrepareOutgoingQueueByLevels(IMAMailPIM* store, CDBFTItem* parent);
    void ResetMailWholeFlag(CDBFTItem* record, DWORD folderType);
    // Groups the records by parent again when the database changed since the last
    // grouping.
    void EnsureWalkGroups();
    // ----- statistics (FolderTreeStats.cpp)
    // Counts one item moved (direction 0 received, 1 sent) by its container's kind
    // and reports the statistics.
    void CountItem(CDBFTItem* container, const ItemDescriptor& d, unsigned direction);
    void ReportStatistics(const CHVStatistics& copy);
    // Assigns `from` into the account object under the statistics lock (made when
    // there is none; its address is kept otherwise). `keepOwn` keeps the object's
    // statistics and Local. False when memory ran out.
    bool ReplaceAccount(const CMAAccount& from, bool keepOwn);
    // Gives up an element as "too many attempts" does; returns the next element.
    Queue::iterator GiveUp(Queue::iterator it, const char* why);
    FT_RET SendElement(QueueElement& element, bool& removed, Queue::iterator& next, Queue::iterator it);

    // ----- incoming (FolderTreeWork.cpp)
    FT_RET ProcessReceived();
    FT_RET HandleCommand(CFolderTreeCommand* command);
    FT_RET HandleItemCommand(CFTDescrCommand* command);
    FT_RET HandleAccountAdd(CFTItemCommand* command);
    FT_RET HandleAccountUpdate(CFTItemCommand* command);
    // Converts the descriptor to the handset's view. False when the parent is
    // unknown: the command has then been answered with one negative ACK 1001.
    bool PrepareIncoming(CDBFTItem* record, FOLDER_TREE_COMMAND kind);
    FT_RET ApplyIncoming();
    // Applies one element; `remove` tells whether it is done.
    FT_RET ApplyElement(IMAMailPIM* store, QueueElement& element, bool& remove);
    FT_RET ApplyAdd(IMAMailPIM* store, QueueElement& element);
    FT_RET ApplyUpdate(IMAMailPIM* store, QueueElement& element);
    FT_RET ApplyDelete(IMAMailPIM* store, QueueElement& element);
    FT_RET ServeWholeMail(IMAMailPIM* store, QueueElement& element, bool& remove);
    FT_RET ServeAttachment(IMAMailPIM* store, QueueElement& element, bool& remove);
    FT_RET SendAck(FOLDER_TREE_COMMAND kind, const ItemDescriptor& d, DWORD result);
    FT_RET SendGetAck(const ItemDescriptor& d, DWORD offset, DWORD last, DWORD result, CItemBase* item);
    // Converts an acknowledgement's descriptor; the stored record or null.
    CDBFTItem* ConvertAck(ItemDescriptor& d);
    FT_RET HandleAddAck(CFTPayloadAckCommand* ack);
    FT_RET HandleAccountAck(CFTPayloadAckCommand* ack);
    FT_RET HandleUpdateAck(CFTDescrCommand* ack, bool whole);
    FT_RET HandleDeleteAck(CFTResultAckCommand* ack);
    FT_RET HandleGetAck(CFTGetAckCommand* ack);
    // Assigns a serialised account (the payload) into the account object.
    bool TakeAccountPayload(const std::vector<unsigned char>& payload);
    // The handshake.
    FT_RET SendDBID();
    FT_RET HandleDBID(CFTDBIDCommand* command);
    FT_RET HandleDBIDAck(CFTDBIDAckCommand* command);
    FT_RET HandleInitCRC(CFTInitCRCCommand* command);
    FT_RET HandleInit(CFTPairListCommand* command);
    FT_RET HandleInitAck(CFTPairListCommand* command);
    void ClearForNewIdentity(const char* why, DWORD peerId);
    // The records INIT and INIT CRC compare (folders first).
    void CollectHandshakeRecords(std::vector<CDBFTItem*>& out, bool logAttachments);
    // PDs.
    FT_RET SendDuePDs();
    FT_RET HandlePD(CFTPDCommand* command);
    void HandlePDAck(CFTPDAckCommand* command);

    CMAAccount* m_pAccount = nullptr;
    CDBFTItem* m_pAccDescr = nullptr;
    std::vector<CPrivateData> m_aPD;
    IMAUIAccess* m_pUI = nullptr;
    IPlugInManager* m_pPlugIns = nullptr;
    std::unique_ptr<INtwInterface> m_pNetObj;
    CRMString m_baseDir;  // the engine's data directory
    CRMString m_dataDir;
    CRMString m_netDir;
    bool m_bAuthenticated = false;
    DWORD m_phase = 0;
    bool m_bHandshakeSeen = false;
    bool m_bDbReady = false;
    DWORD m_lastSave = 0;
    DWORD m_lastStoreCheck = 0;
    Queue m_aOutgoing;
    Queue m_aIncoming;
    CDBArray m_DataBase;
    CRMString m_dbPath;
    // The statistics lock guards m_pStats, m_lastStatsReport and the statistics
    // inside the account object (every assignment of the account object takes it).
    // Nothing is called out while it is held.
    std::mutex m_statsLock;
    std::unique_ptr<CHVStatistics> m_pStats;
    DWORD m_lastStatsReport = 0;
    // The walk's grouping of the database by parent (database order inside each
    // group), valid while the database's change count is m_walkBuiltAt.
    std::unordered_map<uint64_t, std::vector<CDBFTItem*>> m_walkItems;
    std::unordered_map<uint64_t, std::vector<CDBFTItem*>> m_walkFolders;
    std::vector<CDBFTItem*> m_walkAttachGets;  // attachment requests (State 4)
    uint64_t m_walkBuiltAt = ~0ull;
    bool m_bMergingReport = false;  // IntegrateChange runs for a report of the store
    DWORD m_walkDepth = 0;
    // Whether every folder the walk visits has been listed in this run, so that a
    // record its folder's listing did not hold is really gone from the store (and
    // not moved to a folder listed later). Cleared whenever a pass moves a node a
    // stage on; set by a whole pass that moved none.
    bool m_walkSettled = false;
    bool m_walkMoved = false;           // this pass moved a node a stage on
    bool m_walkCut = false;             // this pass left a level before its folders
    bool m_walkSkippedMissing = false;  // this pass left a missing record for later
    DWORD m_peerCapabilities = 0;
    HOVRA_OS m_peerOS = HOVRA_OS_UNKNOWN;
    HOVRA_MAPI_TYPE m_peerMapi = HOVRA_MAPI_UNKNOWN;
    CRMSyncObject* m_pReadableWaiter = nullptr;
    DWORD m_lastConnectResult = 0;
    DWORD m_saveCount = 0;
};

// The default factory of the controller's folder tree.
IFolderTreeControl* CreateFolderTree(DbgLogger* logger, const CRMString& dataDir);
