// Synchronisation objects: thin wrappers over the platform's kernel objects that
// share the base CRMSyncObject, the two multi-lock objects that tell one waiting
// thread which slot was signalled, and the scoped guard CRMGuardMutex.
//
// Results: Lock returns 0 when the object was signalled, 258 on time-out, 128
// when it was an abandoned mutex (the caller now owns it) and 129 on any other
// failure (no object created, wrong handle). Other operations return what their
// comment says. Every failure also stores a packed error in CRMObject (area 2,
// component 1 semaphore / 2 event / 6 mutex / 8 critical section / 10 waits;
// codes 12 create, 14 unlock, 15 close, 16 time-out, 17 abandoned, 18 wait
// failed or unlock unsupported, 19 reset, 20 set, 26 allocation).
//
// Threads: the objects are meant to be shared between threads; their operations
// are the platform's thread-safe calls. The recorded last error is a plain field:
// read it only on the thread that made the failing call, and only when no other
// thread makes failing calls on the same object at the same time.
//
// Objects are created empty (no platform object) and become usable after Create;
// the destructor closes the platform object. They cannot be copied.
#pragma once

#include <atomic>
#include <memory>

#include "Common/RMObject.h"
#include "Platform/PlatformTypes.h"
#include "Platform/Sync.h"

enum ESyncType {
    RM_SYNC_EVENT = 0,
    RM_SYNC_SEMAPHORE = 1,
    RM_SYNC_MUTEX = 2,
    RM_SYNC_THREAD = 3,
    RM_SYNC_CRITICAL_SECTION = 4,
};

// Packed-error parts used by the synchronisation objects.
constexpr LONG RM_SYNC_ERROR_AREA = 2;
constexpr DWORD RM_SYNC_COMPONENT_SEMAPHORE = 1;
constexpr DWORD RM_SYNC_COMPONENT_EVENT = 2;
constexpr DWORD RM_SYNC_COMPONENT_MUTEX = 6;
constexpr DWORD RM_SYNC_COMPONENT_CRITICAL_SECTION = 8;
constexpr DWORD RM_SYNC_COMPONENT_WAIT = 10;
constexpr WORD RM_SYNC_ERR_CREATE = 12;
constexpr WORD RM_SYNC_ERR_UNLOCK = 14;
constexpr WORD RM_SYNC_ERR_CLOSE = 15;
constexpr WORD RM_SYNC_ERR_TIMEOUT = 16;
constexpr WORD RM_SYNC_ERR_ABANDONED = 17;
constexpr WORD RM_SYNC_ERR_WAIT_FAILED = 18;
constexpr WORD RM_SYNC_ERR_RESET = 19;
constexpr WORD RM_SYNC_ERR_SET = 20;
constexpr WORD RM_SYNC_ERR_ALLOC = 26;

// Lock results.
constexpr DWORD RM_LOCK_SIGNALLED = 0;
constexpr DWORD RM_LOCK_ABANDONED = 128;
constexpr DWORD RM_LOCK_FAILED = 129;
constexpr DWORD RM_LOCK_TIMEOUT = 258;

class CRMSyncObject : public CRMObject {
public:
    explicit CRMSyncObject(ESyncType type) : m_type(type) {}
    virtual ~CRMSyncObject();
    CRMSyncObject(const CRMSyncObject&) = delete;
    CRMSyncObject& operator=(const CRMSyncObject&) = delete;

    // Waits up to timeoutMs (plat::INFINITE: without limit); see the results above.
    virtual DWORD Lock(DWORD timeoutMs = plat::INFINITE);
    // Not supported by the base: records code 18 and returns 129.
    virtual LONG Unlock(LONG count = 1, LONG* previous = nullptr);
    virtual plat::HANDLE GetHandle() const { return m_hObject; }
    // Lock(0) == 0; consumes the signal of an auto-reset event or a semaphore unit.
    virtual bool IsSignal();
    virtual bool IsMannual() const { return false; }
    virtual ESyncType GetType() const { return m_type; }

protected:
    // Closes the platform object, if any, and forgets it.
    void CloseObject();

    plat::HANDLE m_hObject = nullptr;
    ESyncType m_type;
};

class CRMEvent : public CRMSyncObject {
public:
    CRMEvent() : CRMSyncObject(RM_SYNC_EVENT) {}

    // Creates the platform event, replacing one created before. true on success.
    bool Create(bool manualReset = false, bool initialState = false, const WCHAR* name = nullptr);
    bool Set();    // true on success
    bool Reset();  // true on success
    bool IsMannual() const override { return m_bManual; }

protected:
    bool m_bManual = false;
};

// An event with count slots (0 .. count-1). A producer marks its slot and sets
// the event; the single consumer's Lock reports the lowest marked slot + 1 and
// clears that slot (0 when no slot was marked).
class CRMEventMultiLock : public CRMEvent {
public:
    CRMEventMultiLock() = default;

    // Allocates count zeroed slots (none when count <= 0), then creates the event.
    bool Create(LONG count, bool manualReset, bool initialState, const WCHAR* name = nullptr);
    // slot -1: only sets the event; slot >= count or < -1: false; otherwise marks
    // the slot and sets the event.
    bool Set(LONG slot = -1);
    // slot -1: resets the event; slot >= count or < -1: false; otherwise clears
    // the slot flag only.
    bool Reset(LONG slot = -1);
    // A non-zero wait result comes back unchanged; after a successful wait the
    // lowest marked slot + 1, or 0 when none is marked.
    DWORD Lock(DWORD timeoutMs = plat::INFINITE) override;
    LONG GetSlotCount() const { return m_nCount; }

private:
    std::unique_ptr<std::atomic<BYTE>[]> m_pSlots;
    LONG m_nCount = 0;
};

class CRMSemaphore : public CRMSyncObject {
public:
    CRMSemaphore() : CRMSyncObject(RM_SYNC_SEMAPHORE) {}

    // Creates the platform semaphore, replacing one created before. true on success.
    virtual bool Create(LONG initial, LONG maximum, const WCHAR* name = nullptr);
    // Takes units with zero time-out until none is left. true when a semaphore exists.
    virtual bool Reset();
    // Releases count units; the count before goes to *previous. 0 on success, 1
    // (code 14) when the semaphore is missing or would pass its maximum.
    LONG Unlock(LONG count = 1, LONG* previous = nullptr) override;
};

// A semaphore with slots: Set(slot) marks the slot and releases one unit; Lock
// reports slots like CRMEventMultiLock.
class CRMSemaphoreMultiLock : public CRMSemaphore {
public:
    CRMSemaphoreMultiLock() = default;

    bool Create(LONG count, LONG initial, LONG maximum, const WCHAR* name = nullptr);
    bool Create(LONG initial, LONG maximum, const WCHAR* name = nullptr) override
    {
        return Create(0, initial, maximum, name);
    }
    // slot -1: only releases a unit; slot >= count or < -1: false.
    bool Set(LONG slot = -1);
    // slot -1: drains the semaphore; otherwise clears the slot flag only.
    bool Reset(LONG slot);
    bool Reset() override { return Reset(-1); }
    DWORD Lock(DWORD timeoutMs = plat::INFINITE) override;
    LONG GetSlotCount() const { return m_nCount; }

private:
    std::unique_ptr<std::atomic<BYTE>[]> m_pSlots;
    LONG m_nCount = 0;
};

class CRMMutex : public CRMSyncObject {
public:
    CRMMutex() : CRMSyncObject(RM_SYNC_MUTEX) {}

    // Creates the platform mutex (recursive), owned by the caller when
    // initialOwner is set. true on success.
    bool Create(bool initialOwner = false, const WCHAR* name = nullptr);
    // Releases one level of ownership. 0 on success, 1 (code 14) when the caller
    // does not own it or it was never created.
    LONG Unlock(LONG count = 1, LONG* previous = nullptr) override;
};

// A recursive lock, allocated by the constructor. Lock enters (waiting without
// limit whatever the time-out), Unlock leaves; both return 0, or 1 when the
// section could not be allocated (code 26 recorded by the constructor).
class CRMCriticalSection : public CRMSyncObject {
public:
    CRMCriticalSection();

    DWORD Lock(DWORD timeoutMs = plat::INFINITE) override;
    LONG Unlock(LONG count = 1, LONG* previous = nullptr) override;
};

// Holds a CRMMutex for its scope when Lock(timeout) succeeded (result 0, or 128:
// an abandoned mutex is owned by the waiter too); the destructor releases it only
// then. After a time-out nothing is released. The mutex must outlive the guard.
class CRMGuardMutex {
public:
    CRMGuardMutex(CRMMutex& mutex, DWORD timeoutMs);
    ~CRMGuardMutex();
    CRMGuardMutex(const CRMGuardMutex&) = delete;
    CRMGuardMutex& operator=(const CRMGuardMutex&) = delete;

    bool GetLockFlag() const { return m_bLock; }

private:
    CRMMutex& m_mutex;
    bool m_bLock;
};
