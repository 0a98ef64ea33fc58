// IFolderTreeControl: the engine controller's view of its account's folder tree.
//
// The controller (CMAEngineController) owns exactly one folder tree and reaches it
// only through this interface; CFolderTree implements it. Controllers create their
// folder tree through a FolderTreeFactory that the dispatcher hands down (tests
// replace it to plug in a fake).
//
// Ownership across the seam:
// - The controller owns its current account descriptor. The folder tree keeps it in
//   its database but never deletes it: UpdateAccount only removes the old descriptor
//   from the database and the queues, and the controller deletes it afterwards.
// - Deleting an account descriptor never deletes its m_pItem: that is the folder
//   tree's account object, which keeps its address for the folder tree's lifetime.
// - An item notification (a descriptor whose type is not 9) is different: whoever
//   deletes the descriptor deletes its m_pItem with it.
//
// Threads: every operation runs on the controller's runner thread, except
// - IsOwnItem: on the store adapter's notification threads, while the controller
//   holds its queue lock. It takes no lock but the database's own, innermost lock,
//   and touches nothing but a by-value query of the database.
// - ResetStatistics and GetLastStatisticsResetTime: on the application's thread. They
//   take no lock but the statistics lock.
#pragma once

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "Platform/PlatformTypes.h"
#include "kavrolib/FolderTree/src/FolderTreeTypes.h"

class CDBFTItem;
class CItemBase;
class CMAAccount;
class CPrivateData;
class CRMSyncObject;
class DbgLogger;
class IMAEngineDispatcher;

class IFolderTreeControl {
public:
    virtual ~IFolderTreeControl() = default;

    // Loads the account's database and readies the folder tree. `accountDescr` is the
    // controller's (null for a connection test or a server-mode engine); `login`
    // becomes the folder tree's only when the result is FT_RET_OK, and stays the
    // caller's otherwise. Without an account the result is FT_RET_FATAL.
    virtual FT_RET Init(IMAEngineDispatcher* dispatcher, CDBFTItem* accountDescr, CItemBase* login) = 0;

    // Makes a new transport, connects and logs in: FT_RET_OK when logged in, else
    // FT_RET_COMM_ERROR.
    virtual FT_RET Connect() = 0;
    // The transport's result (an NTW_INTERFACE_RET value) of the last Connect()
    // that failed, 0 when none is known. Not pure, so that implementations made
    // before it keep compiling.
    virtual DWORD GetLastConnectResult() { return 0; }
    // Ends the connection; `skipSoftDisconnect` leaves out the goodbye to the peer
    // (used after a connection failure). true when a connection was ended.
    virtual bool Disconnect(bool skipSoftDisconnect) = 0;
    // One work step; `phase` receives the synchronisation phase (2 = synchronised).
    virtual FT_RET Work(DWORD& phase) = 0;

    // Queues a PD for the peer (the folder tree gives it its ID); the data is copied.
    virtual FT_RET QueuePD(const CPrivateData& pd) = 0;
    // Moves the oldest PD received from the peer into `pd`; false when none waits.
    virtual bool TakeReceivedPD(CPrivateData& pd) = 0;

    // Hands queued item notifications over. The folder tree takes each item it
    // removes from the array (and deletes it or keeps it); what is left in the array
    // stays the caller's and is offered again before the next step.
    virtual FT_RET AcceptNotifications(CRMArray<CDBFTItem*, CDBFTItem*&>& items) = 0;
    // Whether a store report concerns this account; may fill in an undefined
    // Parent. Called on notification threads (see above).
    virtual bool IsOwnItem(CDBFTItem* item) = 0;

    // Replaces the account descriptor (the old one stays the controller's).
    virtual FT_RET UpdateAccount(CDBFTItem* accountDescr) = 0;
    // Deletes every record and the database file.
    virtual void ResetDB() = 0;

    virtual FT_RET ResetStatistics() = 0;
    virtual FT_RET GetLastStatisticsResetTime(SYSTEMTIME& time) = 0;

    // Connects, logs in, waits for the peer's "connected" within the transport's
    // response time-out, and disconnects. true when the peer answered.
    virtual bool TestConnection() = 0;

    // The folder tree's account object (stays the folder tree's); null when none.
    virtual CMAAccount* GetAccount() = 0;
    // The stored record with the descriptor's Local, Parent and Type, or null.
    // Runner thread only; the record stays the folder tree's.
    virtual CDBFTItem* FindRecord(const CDBFTItem& descr) = 0;

    virtual DWORD GetCapabilities() = 0;
    virtual void SetPeerCapabilities(DWORD capabilities) = 0;
    virtual void SetPeer(HOVRA_OS os, HOVRA_MAPI_TYPE mapi) = 0;

    // Handed to every transport the folder tree creates, so that data arriving on
    // the connection wakes the controller's runner. Not owned; null takes it back.
    virtual void SetReadableWaiter(CRMSyncObject* waiter) = 0;
};

// Makes a controller's folder tree; null when it cannot be made.
using FolderTreeFactory = IFolderTreeControl* (*)(DbgLogger* logger, const CRMString& dataDir);
