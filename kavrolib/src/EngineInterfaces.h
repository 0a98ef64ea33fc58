// The abstract interfaces between the engine library, the client application and
// the PIM store adapter.
//
//   IMAUISink       status receiver (the application implements it)
//   IMAUIAccess     IMAUISink plus the handset's data connection (application)
//   IPlugInManager  data sources, runner threads, mode and server-account
//                   services (application)
//   IEngineSink     item and account notifications into the engine (the engine
//                   implements it; the store adapter and the application call it)
//   IMAEngineDispatcher  the engine's public object: IMAUIAccess first (its
//                   table continues IMAUIAccess's), then IEngineSink and
//                   IPlugInManager; created and destroyed only through its two
//                   static factory functions.
//
// The order of the virtual operations is part of the contract (slot 0 is always
// the destructor); add nothing in between.
//
// Ownership: whoever creates an object across an interface frees it; the engine
// never frees an IMAMailPIM, IMAUIAccess or IPlugInManager. Descriptors handed to
// the engine:
// - Deleting an item notification (a descriptor whose type is not 9) deletes its
//   m_pItem with it; deleting an account descriptor never deletes its m_pItem.
// - The dispatcher's OnNotify(CDBFTItem*) takes every non-null item on every
//   path, whatever it returns. When several engines are offered an item, those
//   after the one that accepted it get a descriptor-only copy (m_pItem null); the
//   original's item is deleted only when no engine took the original.
// - OnNotify(item, data) always takes `item`; the dispatcher deletes it when no
//   engine matches.
// - The two array forms leave the array and its items with the caller: each
//   element is offered as a descriptor-only copy through the single-item form.
// - TryLogin (engine creation) takes `account` and `login` even when it fails:
//   they go with the engine's controller, or are deleted at once when none could
//   be made.
// - A controller's own OnNotify(CDBFTItem*) takes the item only when it returns
//   MSG_INTERFACE_RET_OK.
//
// Threads: IMAUIAccess and IPlugInManager are called from engine threads
// (controllers, folder trees, transports), never from the application's own
// thread; IEngineSink is called from the store adapter's notification threads
// and from the application. An account notification (a descriptor of type 9
// through OnNotify(CDBFTItem*) or an array) must never be made from an engine
// thread: it may stop and join engines. Item notifications may come from any
// thread, an engine's own step included.
#pragma once

#include <cstdint>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Items/Account.h"
#include "Platform/PlatformTypes.h"
#include "kavrolib/src/EngineTypes.h"

class CDBFTItem;
class CHVStatistics;
class CItemBase;
class CMAAccount;
class CRMOsThread;
class DbgLogger;
class IMAMailPIM;

class IMAUISink {
public:
    virtual ~IMAUISink() = default;
    // Statistics of an account changed; both pointers stay the caller's.
    virtual void OnNotifyStatistics(const CDBFTItem* account, const CHVStatistics* stats) = 0;
    // The account's engine changed state; see MA_STATUC_CODE for value and text.
    virtual void OnStatusChange(const CDBFTItem* account, MA_STATUC_CODE status, int value,
                                const CRMString& text) = 0;
};

class IMAUIAccess : public IMAUISink {
public:
    // Opens the handset's data connection for engine `id`; `connection` receives
    // the application's handle. Non-zero on success.
    virtual int ConnectWireless(void*& connection, ULONGLONG id) = 0;
    virtual int DisconnectWireless(ULONGLONG id) = 0;
    // Non-zero while another application holds the data connection.
    virtual int IsConnectionBusy() { return 0; }
};

class IPlugInManager {
public:
    virtual ~IPlugInManager() = default;
    // Non-zero when the engine runs in server mode (it serves a desktop-side peer).
    virtual int IsServer() = 0;
    virtual eTypeServer GetTypeServer() { return TYPE_SERVER_DEFAULT; }
    // The application's external socket handle; 0xFFFFFFFF when there is none.
    virtual unsigned GetExternalSocket() = 0;
    virtual void GetKavroUserData(_SKavroUserData& data) = 0;
    // The store adapter of an account; GetDataSource(0, 8) gives the account-list
    // source. The adapter stays the application's.
    virtual IMAMailPIM* GetDataSource(ULONGLONG accountId, MA_ACCOUNT_TYPE type) = 0;
    // A fresh runner for each engine; the caller starts it with
    // CreateThread(0, controller, 0, 0) and ends it with Release.
    virtual CRMOsThread* CreateEngineThread() = 0;
    virtual unsigned GetClientModeMask() = 0;
    virtual void SetClientModeMask(unsigned mask) = 0;
    virtual void SetServerAccount(CMAAccount* account) = 0;
    virtual void GetServerAccount(CMAAccount& account) = 0;
};

class IEngineSink {
public:
    virtual ~IEngineSink() = default;
    // A request about an account (password, wipe acknowledgements); always takes `item`.
    virtual MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem* item, const _SNotifyData& data) = 0;
    // Changes; the array and its items stay the caller's (descriptor-only copies
    // are offered one by one).
    virtual MSG_INTERFACE_RET_CODE OnNotify(const CRMArray<CDBFTItem*, CDBFTItem*>& items) = 0;
    // One changed handset item or account. The dispatcher takes every non-null
    // item; a controller takes it only when the result is MSG_INTERFACE_RET_OK.
    virtual MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem* item) = 0;
};

class IMAEngineDispatcher : public IMAUIAccess, public IEngineSink, public IPlugInManager {
public:
    ~IMAEngineDispatcher() override = default;

    // Starts the engines: 0 or a negative error code (the user messages of
    // FormatError). The two interfaces stay the application's and must outlive
    // the dispatcher; serverAccount is copied.
    virtual int Init(IPlugInManager* plugInManager, IMAUIAccess* uiAccess, const CRMString& dataDir,
                     const CMAAccount* serverAccount) = 0;
    virtual int Destroy() = 0;
    virtual int SetMode(int mode) = 0;
    virtual int ResetStatistics(const CDBFTItem* account) = 0;
    virtual int GetLastStatisticsResetTime(const CDBFTItem* account, SYSTEMTIME& time) = 0;
    // Sets the logger's global level; returns the previous one.
    virtual unsigned SelectLogLevel(unsigned level) = 0;
    // The user message of a (negative) error code.
    virtual CRMString FormatError(unsigned code) = 0;
    // Starts an engine for `account` with `login`; takes both on every path.
    virtual int TryLogin(CDBFTItem* account, CItemBase* login) = 0;
    virtual int TryConnect() = 0;

    // A new dispatcher sharing `logger` (null when memory runs out).
    static IMAEngineDispatcher* CreateEngine(DbgLogger* logger);
    // Destroys a dispatcher made by CreateEngine; null is ignored.
    static void DeleteEngine(IMAEngineDispatcher* engine);
};
