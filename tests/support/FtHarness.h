// The folder tree's test harness: a host playing the dispatcher's two faces, an
// in-process transport, a folder tree that uses it, and the peer at message
// level (builders of its messages, a reader of what the handset sent).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeMailPIM.h"
#include "Items/Mail.h"
#include "kavrolib/FolderTree/src/FolderTreeUtils.h"
#include "kavrolib/FolderTree/src/FolderTree.h"
#include "kavrolib/FolderTree/src/FolderTreeCommands.h"
#include "kavrolib/src/EngineInterfaces.h"

namespace ftharness {

using Bytes = std::vector<unsigned char>;

// IMAUIAccess and IPlugInManager of a test: hands out the fake adapter (or none)
// and records status reports.
class CFakeHost : public IMAUIAccess, public IPlugInManager {
public:
    struct Status {
        MA_STATUC_CODE status;
        int value;
        std::u16string text;
    };
    IMAMailPIM* store = nullptr;
    std::vector<Status> statuses;
    unsigned clientModeMask = 0;
    int dataSourceCalls = 0;

    void OnNotifyStatistics(const CDBFTItem*, const CHVStatistics*) override {}
    void OnStatusChange(const CDBFTItem*, MA_STATUC_CODE status, int value, const CRMString& text) override;
    int ConnectWireless(void*& connection, ULONGLONG) override
    {
        connection = nullptr;
        return 1;
    }
    int DisconnectWireless(ULONGLONG) override { return 1; }
    int IsServer() override { return 0; }
    unsigned GetExternalSocket() override { return 0xFFFFFFFFu; }
    void GetKavroUserData(_SKavroUserData&) override {}
    IMAMailPIM* GetDataSource(ULONGLONG, MA_ACCOUNT_TYPE) override
    {
        ++dataSourceCalls;
        return store;
    }
    CRMOsThread* CreateEngineThread() override { return nullptr; }
    unsigned GetClientModeMask() override { return clientModeMask; }
    void SetClientModeMask(unsigned mask) override { clientModeMask = mask; }
    void SetServerAccount(CMAAccount*) override {}
    void GetServerAccount(CMAAccount&) override {}
};

// The transport of the in-process link: blocks pushed by the test are received,
// sent blocks are kept. Connect, login, the state check and "peer connected" are
// set by the test.
class CLinkNtw : public INtwInterface {
public:
    std::deque<Bytes> inbox;                 // blocks the handset will receive
    std::vector<Bytes> sent;                 // blocks the handset sent
    NTW_INTERFACE_RET connectResult = NTW_INTERFACE_RET_OK;
    NTW_INTERFACE_RET authResult = NTW_INTERFACE_RET_OK;
    NTW_INTERFACE_RET keepAliveResult = NTW_INTERFACE_RET_OK;
    NTW_INTERFACE_RET putResult = NTW_INTERFACE_RET_OK;
    std::deque<NTW_INTERFACE_RET> receiveResults;  // consumed before the inbox (4009, 4001, ...)
    bool peerConnected = true;
    int connects = 0;
    int disconnects = 0;
    bool* alive = nullptr;  // cleared when the folder tree deletes the transport

    ~CLinkNtw() override
    {
        if (alive) *alive = false;
    }
    NTW_INTERFACE_RET GetMessage(unsigned char*& data, DWORD& length) override;
    NTW_INTERFACE_RET ReleaseMessage() override;
    NTW_INTERFACE_RET PutMessage(const unsigned char* data, DWORD length) override;
    NTW_INTERFACE_RET Connect(void*) override
    {
        ++connects;
        return connectResult;
    }
    NTW_INTERFACE_RET Disconnect(bool) override
    {
        ++disconnects;
        return NTW_INTERFACE_RET_OK;
    }
    NTW_INTERFACE_RET KeepAlive() override { return keepAliveResult; }
    NTW_INTERFACE_RET SendAuthHeader() override { return authResult; }
    bool IsPeerConnected() override { return peerConnected; }
    bool HasPendingData() override { return false; }
    bool IsReadable() override { return !inbox.empty(); }
    bool IsJ2MEClient() override { return false; }
    void SetAccount(CMAAccount*) override {}
    void SetConnectionTag(DWORD) override {}
    DWORD GetConnectionTag() override { return 0; }
    bool GetServerAddress(DWORD& ip) override
    {
        ip = 0;
        return false;
    }

    // Every message the handset sent since the last call, parsed.
    std::vector<std::unique_ptr<CFolderTreeCommand>> TakeSent();

private:
    std::unique_ptr<unsigned char[]> m_block;
    size_t m_taken = 0;
};

// A folder tree whose transport is a CLinkNtw (made again when the folder tree
// drops its transport).
class CTestFolderTree : public CFolderTree {
public:
    CTestFolderTree(DbgLogger* logger, const CRMString& dataDir) : CFolderTree(logger, dataDir) {}
    CLinkNtw* link = nullptr;
    bool linkAlive = false;
    int transportsMade = 0;
    // Settings copied into every new link.
    bool startConnected = true;

    // Queues a stored record for the sender, as the change detection does.
    void QueueForSend(CDBFTItem* record) { QueueOutgoing(record, false); }

protected:
    INtwInterface* CreateTransport() override
    {
        auto* l = new CLinkNtw();
        l->peerConnected = startConnected;
        l->alive = &linkAlive;
        linkAlive = true;
        link = l;
        ++transportsMade;
        return l;
    }
};

// The controller's notification path: a reporting thread offers each report
// (IsOwnItem under the queue lock, as the controller does); before each work step
// the engine thread moves the queue out under the lock, hands it to
// AcceptNotifications without the lock and puts back what is left in front of what
// came meanwhile. Reports still queued at the end are deleted.
class CNotifyDriver {
public:
    explicit CNotifyDriver(IFolderTreeControl* tree) : m_tree(tree) {}
    ~CNotifyDriver();
    CNotifyDriver(const CNotifyDriver&) = delete;
    CNotifyDriver& operator=(const CNotifyDriver&) = delete;

    // Any thread. True when the report was taken (the driver owns it); false when
    // it is not the folder tree's (the report is deleted) or null.
    bool Report(CDBFTItem* item);
    // Engine thread: hands the queued reports over; returns AcceptNotifications'
    // result.
    FT_RET Deliver();
    size_t Pending();

private:
    IFolderTreeControl* m_tree;
    std::mutex m_lock;
    CRMArray<CDBFTItem*, CDBFTItem*&> m_queue;
};

// ----- messages of the peer

Bytes Pack(const CFolderTreeCommand& c);
Bytes Block(const std::vector<Bytes>& messages);
ItemDescriptor D(uint64_t local, uint64_t remote, uint64_t parent, MESSAGE_ITEM_TYPE type, uint32_t state = 0,
                 uint32_t flags = 0);

// The peer's view of the handset's account: its own id for the account equals the
// handset's Local.
Bytes AccountAddAck(uint64_t accountLocal, DWORD result = MSG_INTERFACE_RET_OK, const Bytes& payload = {});
Bytes DBIDMsg(DWORD id, bool isNew);
Bytes DBIDAckMsg(DWORD payload);
Bytes InitCRCMsg(DWORD crc);
Bytes InitMsg(const std::vector<FTInitPair>& pairs);
Bytes InitAckMsg(const std::vector<FTInitPair>& pairs);
// An ADD of the peer: its id `serverId`, the handset id it knows (UNDEFINED_KEY
// when none), its id of the parent; `item` is copied.
Bytes AddMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, MESSAGE_ITEM_TYPE type,
             const CItemBase& item, uint32_t flags = 0);
Bytes FolderAddMsg(uint64_t serverId, uint64_t serverParent, const char16_t* name, FOLDER_TYPE type,
                   int localSharing = 1, int remoteSharing = 0);
Bytes UpdateWholeMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, MESSAGE_ITEM_TYPE type,
                     const CItemBase& item, uint32_t flags = 0);
Bytes UpdateReadMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, bool read);
Bytes DeleteMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, MESSAGE_ITEM_TYPE type);
Bytes GetMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, MESSAGE_ITEM_TYPE type, DWORD offset,
             uint32_t flags = 0);
// A GET ACK chunk of the peer for the handset's request of attachment `handsetId`
// of the mail the peer knows as `serverMail`.
Bytes GetAckChunk(uint64_t serverId, uint64_t handsetId, uint64_t serverMail, DWORD offset, const Bytes& data,
                  bool last, DWORD result = MSG_INTERFACE_RET_OK);
Bytes ItemAck(FOLDER_TREE_COMMAND kind, uint64_t serverId, uint64_t handsetId, uint64_t serverParent,
              MESSAGE_ITEM_TYPE type, DWORD result, const Bytes& payload = {});
Bytes PDMsg(DWORD id, DWORD priority, DWORD type, const Bytes& data);
Bytes PDAckMsg(DWORD id);

// A mail with a subject, body and optionally HTML form.
CMail* MakeMail(const char16_t* subject, bool html = false, const char16_t* body = u"body of the mail");

}  // namespace ftharness
