// CFakeMailPIM: an in-memory store adapter for the engine's tests, benchmarks and
// fuzz targets. It holds one account with the handset's standard folders, and
// mails (plain and HTML, with attachments), contacts and appointments under them.
// Ids look like the store's (a CRC-32 of a counter), so records land anywhere in
// the database's index.
//
// Faults: SetFault(op, result, count) makes the next `count` calls of an
// operation return `result` (1001, 1004, 1005, 1012, 1024, ...) without doing
// anything; FailNextCommit makes the next EndWriteBatch fail (the batch's writes
// are undone: a batch keeps the prior state of each object it writes, the first
// time it writes it, so a batch costs what it touches, not the store's size); ReplacePointerOnFailure makes a failing CommandAdd still hand back
// a new descriptor. Every call is recorded (Calls) and the time spent inside the
// fake is summed (OwnNanoseconds), so a benchmark can subtract it.
//
// OnAdd, when set, is called at the start of every CommandAdd (on the caller's
// thread, before any fault answers it): a benchmark stamps the moment an item
// reaches the store.
//
// The engine's tests use it as a scripted table too: an empty store (kEmpty),
// objects put with the caller's Locals (Put, PutFolder, SetAccounts), listed in
// insertion order (SetListOrder), results on cue (SetResult, SetInitResult),
// deletes recorded in order (Deleted), the peer's OS and MAPI kind recorded, and
// account reports into the engine's sink (Notify, NotifyFromOwnThread).
//
// Threads: every operation takes the fake's lock, so runner threads may call it
// at once. SetEventSink waits for a report in progress.
//
// Ownership: descriptors and items handed out are new heap objects the caller
// owns; the fake never keeps a caller's pointer. LiveObjects counts the
// descriptors, folder and account items handed out and not yet deleted; the
// count is shared with those objects, so they may outlive the fake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Items/Account.h"
#include "Items/Attachment.h"
#include "Items/DBItem.h"
#include "Items/FolderType.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"

namespace ftharness {

class CFakeMailPIM : public IMAMailPIM {
public:
    enum Op { kGetChildren, kGetItem, kGetChunk, kAdd, kUpdate, kDelete, kOpCount };

    struct Object {
        ItemDescriptor descr;                  // Local, Parent, Type, Flags as the store has them
        std::unique_ptr<CItemBase> item;       // the content (folders: a CDirectory)
        uint32_t timestamp = 1;
        uint32_t restrictTime = 0;             // delivery time / start (0 = unknown)
        uint32_t endTime = 0;                  // appointments
        uint8_t virtualDeleted = 0;
        // Listed under this parent instead of descr.Parent (a store that files an
        // object under a folder its descriptor does not name).
        uint64_t listedUnder = UNDEFINED_KEY;
        uint64_t seq = 0;                      // order of creation
    };
    // How children are listed: folders first, each group by Local (the store's
    // order), or everything in the order it was put into the store.
    enum ListOrder { kFoldersThenLocal, kInsertion };
    struct EmptyStore {};
    static constexpr EmptyStore kEmpty{};

    // An account with Local `accountLocal` and the folders Inbox, Outbox, Sent
    // Items, Deleted Items, Drafts, Contacts and Calendar.
    explicit CFakeMailPIM(uint64_t accountLocal = 1234567);
    // No objects at all; listed in insertion order.
    explicit CFakeMailPIM(EmptyStore);
    ~CFakeMailPIM() override;

    // ----- building the store
    uint64_t AccountLocal() const { return m_account.GetLocal(); }
    CMAAccount& Account() { return m_account; }
    uint64_t Folder(FOLDER_TYPE type) const;  // the standard folder of a kind
    uint64_t AddFolder(uint64_t parent, const char16_t* name, FOLDER_TYPE type);
    // A mail in `folder`; `attachments` restricted attachments of the given sizes
    // (their data is generated and readable in chunks).
    uint64_t AddMail(uint64_t folder, const char16_t* subject, bool html = false,
                     const std::vector<unsigned int>& attachments = {}, bool read = false);
    uint64_t NewId();
    // A contact (type 1) or appointment (type 2) under `folder`.
    uint64_t AddPimItem(uint64_t folder, MESSAGE_ITEM_TYPE type, const char16_t* title);
    void SetTimes(uint64_t local, uint32_t restrictTime, uint32_t endTime = 0);
    // Makes the next failing GetChildrenDB (SetFault) first append this many
    // children, as a listing that breaks off in its second batch does.
    void SetPartialListing(int children) { m_partialListing = children; }

    // ----- the store as a table (the caller's Locals)
    // Puts (or replaces) an object without content; the returned object may be
    // changed until the next call.
    Object& Put(uint64_t local, uint64_t parent, MESSAGE_ITEM_TYPE type);
    Object& PutFolder(uint64_t local, uint64_t parent, FOLDER_TYPE type);
    // The accounts listed under the root, in this order (replacing those there).
    void SetAccounts(const std::vector<uint64_t>& locals);
    // Removes every object (the account object included).
    void Clear();
    void SetListOrder(ListOrder order);

    // ----- the user's actions on the handset. Each changes the store and returns
    // the report the store adapter makes of it (a new heap descriptor the caller
    // owns; Remote undefined), or null when the action makes none.
    // The read state of an Inbox mail changed: State 2, Flags 0x2 when read.
    CDBFTItem* UserSetRead(uint64_t mail, bool read);
    // An Inbox mail moved to Deleted Items: State 3 with its digest and times,
    // Parent the Inbox.
    CDBFTItem* UserDeleteInboxMail(uint64_t mail);
    // A new mail moved into the Outbox: State 1 with the whole mail as content.
    CDBFTItem* UserSendMail(const char16_t* subject, uint64_t* local = nullptr);
    // The whole of a mail asked for: type 0, State 4, Flags 0x400, Parent its folder.
    CDBFTItem* UserRequestWholeMail(uint64_t mail);
    // The attachment `number` of a mail asked for: type 6, State 4, Local the
    // attachment's id, Parent the mail, content a restricted CAttachment of the
    // store's size.
    CDBFTItem* UserRequestAttachment(uint64_t mail, int number);
    // Contacts and appointments (window notifications): created State 1, changed
    // State 2, deleted State 3; with digest and times.
    CDBFTItem* UserAddPimItem(MESSAGE_ITEM_TYPE type, const char16_t* title, uint64_t* local = nullptr);
    CDBFTItem* UserChangePimItem(uint64_t local);
    CDBFTItem* UserDeletePimItem(uint64_t local);
    // An object that disappears without a report (found missing after a restart).
    void UserVanish(uint64_t local);
    // A user's move between mail folders: not reported.
    void UserMove(uint64_t local, uint64_t folder);
    // ----- looking at it
    const Object* Find(uint64_t local) const;
    std::vector<const Object*> Children(uint64_t parent) const;
    size_t CountItems(uint64_t folder, MESSAGE_ITEM_TYPE type = ITEM_TYPE_MAIL) const;
    // How many mails in the whole store have this subject.
    size_t CountSubject(const char16_t* subject) const;
    // The attachment `id` of mail `mail`, or null.
    const CAttachment* FindAttachment(uint64_t mail, uint64_t id) const;
    const std::vector<std::string>& Calls() const { return m_calls; }
    // Locals of every CommandDelete, in order (also those a fault answered).
    std::vector<uint64_t> Deleted() const;
    void ClearDeleted();
    int LiveObjects() const { return m_live->load(); }
    int InitCalls() const { return m_initCalls.load(); }
    HOVRA_OS PeerOS() const { return m_peerOS.load(); }
    HOVRA_MAPI_TYPE PeerMAPI() const { return m_peerMapi.load(); }
    int CallCount(Op op) const { return m_count[op]; }
    int ClearPersistentCalls() const { return m_clearCalls; }
    long long OwnNanoseconds() const { return m_ownNs; }
    bool InBatch() const { return m_inBatch; }
    int Commits() const { return m_commits; }

    // ----- faults
    void SetFault(Op op, MSG_INTERFACE_RET_CODE result, int count);
    // Every call of `op` returns `result` from now on (MSG_INTERFACE_RET_OK: works again).
    void SetResult(Op op, MSG_INTERFACE_RET_CODE result);
    void SetInitResult(MSG_INTERFACE_RET_CODE result) { m_initResult = result; }
    void FailNextCommit() { m_failCommit = true; }
    void ReplacePointerOnFailure(bool on) { m_replaceOnFailure = on; }
    void SetLastError(MSG_INTERFACE_RET_CODE code) { m_lastError = code; }

    // ----- observing
    std::function<void(const CDBFTItem& descr, const CItemBase* data)> OnAdd;

    // ----- IMAMailPIM
    MSG_INTERFACE_RET_CODE Init(const CRMString& dataDir, CMAAccount* account) override;
    MSG_INTERFACE_RET_CODE GetChildrenDB(const CDBFTItem* parent, CRMArray<CDBFTItem*, CDBFTItem*&>& children) override;
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* attachment, const CDBFTItem* mail, unsigned char* buffer,
                                   unsigned int offset, unsigned int& length, int& last) override;
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* item, CItemBase** out, int flags) override;
    MSG_INTERFACE_RET_CODE CommandAdd(CDBFTItem*& item, const CItemBase* data) override;
    MSG_INTERFACE_RET_CODE CommandUpdate(CDBFTItem* item, const CItemBase* data) override;
    MSG_INTERFACE_RET_CODE CommandDelete(const CDBFTItem* item) override;
    void SetPeerOS(const CDBFTItem*, HOVRA_OS os) override { m_peerOS = os; }
    HOVRA_OS GetPeerOS(const CDBFTItem*) override { return m_peerOS; }
    void SetPeerMAPI(const CDBFTItem*, HOVRA_MAPI_TYPE type) override { m_peerMapi = type; }
    HOVRA_MAPI_TYPE GetPeerMAPI(const CDBFTItem*) override { return m_peerMapi; }
    int GetAccount(CMAAccount& out) override;
    void ClearPersistentData(const CDBFTItem* item) override;
    void GetLastError(MSG_INTERFACE_RET_CODE& code, CRMString& text) override;
    MSG_INTERFACE_RET_CODE BeginWriteBatch() override;
    MSG_INTERFACE_RET_CODE EndWriteBatch(int commit) override;
    // Waits for a report in progress before the sink changes.
    void SetEventSink(IEngineSink* sink) override;

    // ----- reports into the engine
    // A report on the caller's thread; 1001 (the item deleted) without a sink.
    MSG_INTERFACE_RET_CODE Notify(CDBFTItem* item);
    // The same report made from a thread of the fake's own (as the store's
    // notification thread does); returns once it was handled.
    MSG_INTERFACE_RET_CODE NotifyFromOwnThread(CDBFTItem* item);
    IEngineSink* Sink();

private:
    // Records the call; true (with `result`) when a fault answers it.
    bool Enter(Op op, const char* name, MSG_INTERFACE_RET_CODE& result);
    CDBFTItem* MakeDescr(const Object& o) const;
    CDBFTItem* NewDescr() const;
    Object& Insert(Object o);
    bool IsListedUnder(const Object& o, uint64_t parent) const;
    // Inside a write batch: keeps the state of `local` before the batch's first
    // write to it (absent when the object does not exist yet).
    void Touch(uint64_t local);
    void UndoBatch();

    mutable std::recursive_mutex m_mutex;
    std::mutex m_sinkMutex;
    std::shared_ptr<std::atomic<int>> m_live = std::make_shared<std::atomic<int>>(0);
    CMAAccount m_account;
    std::map<uint64_t, Object> m_objects;
    uint64_t m_seq = 0;
    ListOrder m_order = kFoldersThenLocal;
    std::vector<uint64_t> m_deleted;
    MSG_INTERFACE_RET_CODE m_initResult = MSG_INTERFACE_RET_OK;
    std::atomic<int> m_initCalls{0};
    std::atomic<HOVRA_OS> m_peerOS{HOVRA_OS_UNKNOWN};
    std::atomic<HOVRA_MAPI_TYPE> m_peerMapi{HOVRA_MAPI_UNKNOWN};
    // The batch's undo log: each object's state before the batch's first write to it.
    std::map<uint64_t, std::optional<Object>> m_undo;
    CMAAccount m_accountBefore;
    uint32_t m_counter = 0;
    struct Fault {
        MSG_INTERFACE_RET_CODE result = MSG_INTERFACE_RET_OK;
        int count = 0;  // calls still answered; negative: every call
    };
    Fault m_faults[kOpCount];
    int m_count[kOpCount] = {};
    std::vector<std::string> m_calls;
    bool m_inBatch = false;
    bool m_failCommit = false;
    bool m_replaceOnFailure = false;
    int m_partialListing = 0;
    CDBFTItem* Report(const Object& o, uint32_t state, uint64_t parent) const;
    int m_commits = 0;
    int m_clearCalls = 0;
    MSG_INTERFACE_RET_CODE m_lastError = MSG_INTERFACE_RET_OK;
    long long m_ownNs = 0;
};

}  // namespace ftharness
