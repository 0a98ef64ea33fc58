/*
 * Wraps platform waitable handles in a CRMSyncObject base that owns one handle, closes it on
 * destruction and turns each wait result into an RM_LOCK_* code, recording failures with
 * RMSetLastError. Event, semaphore and mutex objects open their handle in Create, which first
 * closes any earlier one; the critical section opens its own in the constructor. The two
 * multi-lock classes add an array of per-slot flags to an event or semaphore: Set(slot) marks a
 * slot and then signals, and Lock waits on the handle and then claims the lowest marked slot.
 * CRMGuardMutex holds a mutex for the life of a scope.
 */
#include "Common/RMSync.h"

#include <new>

// --- CRMSyncObject ----------------------------------------------------------------

CRMSyncObject::~CRMSyncObject()
{
    CloseObject();
}

void CRMSyncObject::CloseObject()
{
    if (m_hObject) {
        if (!plat::CloseHandle(m_hObject))
            RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_WAIT, RM_SYNC_ERR_CLOSE);
        // The handle is dropped even when closing it failed, so a later CloseObject or the
        // destructor never passes the same value to CloseHandle again.
        m_hObject = nullptr;
    }
}

DWORD CRMSyncObject::Lock(DWORD timeoutMs)
{
    if (m_hObject == nullptr) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_WAIT, RM_SYNC_ERR_WAIT_FAILED);
        return RM_LOCK_FAILED;
    }
    DWORD r = plat::WaitForSingleObject(m_hObject, timeoutMs);
    // Only one handle is waited on, so WAIT_OBJECT_0 and WAIT_ABANDONED_0 are the only success
    // codes handled; any other result counts as a failed wait.
    switch (r) {
    case plat::WAIT_OBJECT_0: return RM_LOCK_SIGNALLED;
    case plat::WAIT_TIMEOUT:
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_WAIT, RM_SYNC_ERR_TIMEOUT);
        return RM_LOCK_TIMEOUT;
    case plat::WAIT_ABANDONED_0:
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_WAIT, RM_SYNC_ERR_ABANDONED);
        return RM_LOCK_ABANDONED;
    default:
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_WAIT, RM_SYNC_ERR_WAIT_FAILED);
        return RM_LOCK_FAILED;
    }
}

// The base object has nothing to release: this records a failed-wait error and returns
// RM_LOCK_FAILED as a LONG, while semaphore, mutex and critical section define their own Unlock.
LONG CRMSyncObject::Unlock(LONG /*count*/, LONG* /*previous*/)
{
    RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_WAIT, RM_SYNC_ERR_WAIT_FAILED);
    return static_cast<LONG>(RM_LOCK_FAILED);
}

bool CRMSyncObject::IsSignal()
{
    // A zero-timeout wait, so a non-signalled object also leaves RM_SYNC_ERR_TIMEOUT as the last
    // error; on an auto-reset event or a semaphore a successful probe uses up the signal, and on a
    // mutex it takes ownership.
    return Lock(0) == RM_LOCK_SIGNALLED;
}

// --- CRMEvent -----------------------------------------------------------------------

bool CRMEvent::Create(bool manualReset, bool initialState, const WCHAR* name)
{
    CloseObject();
    m_hObject = plat::CreateEvent(manualReset, initialState, name);
    if (!m_hObject) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_EVENT, RM_SYNC_ERR_CREATE);
        return false;
    }
    m_bManual = manualReset;
    return true;
}

bool CRMEvent::Set()
{
    if (!plat::SetEvent(m_hObject)) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_EVENT, RM_SYNC_ERR_SET);
        return false;
    }
    return true;
}

bool CRMEvent::Reset()
{
    if (!plat::ResetEvent(m_hObject)) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_EVENT, RM_SYNC_ERR_RESET);
        return false;
    }
    return true;
}

// --- Slots of the multi-lock objects ------------------------------------------------

namespace {

std::unique_ptr<std::atomic<BYTE>[]> MakeSlots(LONG count)
{
    if (count <= 0)
        return nullptr;
    // nothrow new yields null instead of throwing; each slot is then stored as 0 explicitly so it
    // starts unmarked, with relaxed order since no other thread sees the array yet.
    std::unique_ptr<std::atomic<BYTE>[]> slots(new (std::nothrow) std::atomic<BYTE>[static_cast<size_t>(count)]);
    if (slots) {
        for (LONG i = 0; i < count; ++i)
            slots[i].store(0, std::memory_order_relaxed);
    }
    return slots;
}

// Lowest marked slot + 1 after clearing it, or 0.
DWORD TakeLowestSlot(std::atomic<BYTE>* slots, LONG count)
{
    for (LONG i = 0; i < count; ++i) {
        // exchange reads and clears a mark in one step, so two waiters released together never
        // claim the same slot. Example: marks {0,1,1} give 2 and leave {0,0,1}.
        if (slots[i].exchange(0, std::memory_order_acq_rel) != 0)
            return static_cast<DWORD>(i) + 1;
    }
    return 0;
}

}  // namespace

// --- CRMEventMultiLock --------------------------------------------------------------

bool CRMEventMultiLock::Create(LONG count, bool manualReset, bool initialState, const WCHAR* name)
{
    // Replacing m_pSlots frees the previous array, and m_nCount is 0 whenever no array exists, so
    // Set and Reset then reject every slot other than -1.
    m_pSlots = MakeSlots(count);
    m_nCount = m_pSlots ? count : 0;
    if (count > 0 && !m_pSlots) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_EVENT, RM_SYNC_ERR_CREATE);
        return false;
    }
    return CRMEvent::Create(manualReset, initialState, name);
}

bool CRMEventMultiLock::Set(LONG slot)
{
    if (slot == -1)
        return CRMEvent::Set();
    if (slot < -1 || slot >= m_nCount)
        return false;
    // The mark is stored with release order before the event is signalled, so a waiter woken by
    // that signal sees it when it claims slots.
    m_pSlots[slot].store(1, std::memory_order_release);
    return CRMEvent::Set();
}

bool CRMEventMultiLock::Reset(LONG slot)
{
    if (slot == -1)
        return CRMEvent::Reset();
    if (slot < -1 || slot >= m_nCount)
        return false;
    // Only the slot's mark is cleared; the event keeps its signalled state, which only Reset(-1)
    // changes.
    m_pSlots[slot].store(0, std::memory_order_release);
    return true;
}

DWORD CRMEventMultiLock::Lock(DWORD timeoutMs)
{
    DWORD r = CRMEvent::Lock(timeoutMs);
    if (r != RM_LOCK_SIGNALLED)
        return r;
    // On success the result is the claimed slot plus one, or 0 when nothing was marked, not
    // RM_LOCK_SIGNALLED. Example: Set(2) then Lock gives 3.
    return TakeLowestSlot(m_pSlots.get(), m_nCount);
}

// --- CRMSemaphore -------------------------------------------------------------------

bool CRMSemaphore::Create(LONG initial, LONG maximum, const WCHAR* name)
{
    CloseObject();
    m_hObject = plat::CreateSemaphore(initial, maximum, name);
    if (!m_hObject) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_SEMAPHORE, RM_SYNC_ERR_CREATE);
        return false;
    }
    return true;
}

bool CRMSemaphore::Reset()
{
    if (!m_hObject)
        return false;
    // Each successful zero-timeout wait takes one unit, so the loop ends once the count is zero;
    // true is returned even when there was nothing to take.
    while (plat::WaitForSingleObject(m_hObject, 0) == plat::WAIT_OBJECT_0) {
    }
    return true;
}

// Returns 0 on success and 1 on failure, the reverse sense of the bool methods; previous receives
// the count as the platform reports it.
LONG CRMSemaphore::Unlock(LONG count, LONG* previous)
{
    if (!plat::ReleaseSemaphore(m_hObject, count, previous)) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_SEMAPHORE, RM_SYNC_ERR_UNLOCK);
        return 1;
    }
    return 0;
}

// --- CRMSemaphoreMultiLock ----------------------------------------------------------

bool CRMSemaphoreMultiLock::Create(LONG count, LONG initial, LONG maximum, const WCHAR* name)
{
    m_pSlots = MakeSlots(count);
    m_nCount = m_pSlots ? count : 0;
    if (count > 0 && !m_pSlots) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_SEMAPHORE, RM_SYNC_ERR_CREATE);
        return false;
    }
    return CRMSemaphore::Create(initial, maximum, name);
}

bool CRMSemaphoreMultiLock::Set(LONG slot)
{
    // Each Set adds one unit, so n calls let n Lock calls through. Example: Set(1) then Set(0)
    // give two units and marks {1,1}; the first Lock returns 1, the second 2.
    if (slot < -1 || slot >= m_nCount)
        return false;
    if (slot >= 0)
        m_pSlots[slot].store(1, std::memory_order_release);
    return Unlock(1, nullptr) == 0;
}

bool CRMSemaphoreMultiLock::Reset(LONG slot)
{
    if (slot == -1)
        return CRMSemaphore::Reset();
    if (slot < -1 || slot >= m_nCount)
        return false;
    m_pSlots[slot].store(0, std::memory_order_release);
    return true;
}

DWORD CRMSemaphoreMultiLock::Lock(DWORD timeoutMs)
{
    DWORD r = CRMSemaphore::Lock(timeoutMs);
    if (r != RM_LOCK_SIGNALLED)
        return r;
    return TakeLowestSlot(m_pSlots.get(), m_nCount);
}

// --- CRMMutex -----------------------------------------------------------------------

bool CRMMutex::Create(bool initialOwner, const WCHAR* name)
{
    CloseObject();
    m_hObject = plat::CreateMutex(initialOwner, name);
    if (!m_hObject) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_MUTEX, RM_SYNC_ERR_CREATE);
        return false;
    }
    return true;
}

LONG CRMMutex::Unlock(LONG /*count*/, LONG* /*previous*/)
{
    if (!plat::ReleaseMutex(m_hObject)) {
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_MUTEX, RM_SYNC_ERR_UNLOCK);
        return 1;
    }
    return 0;
}

// --- CRMCriticalSection -------------------------------------------------------------

CRMCriticalSection::CRMCriticalSection() : CRMSyncObject(RM_SYNC_CRITICAL_SECTION)
{
    try {
        // A bad_alloc from creation is caught so the constructor does not throw; a null handle
        // then makes Lock and Unlock return 1.
        m_hObject = plat::CreateCriticalSection();
    } catch (const std::bad_alloc&) {
        m_hObject = nullptr;
    }
    if (!m_hObject)
        RMSetLastError(RM_SYNC_ERROR_AREA, RM_SYNC_COMPONENT_CRITICAL_SECTION, RM_SYNC_ERR_ALLOC);
}

DWORD CRMCriticalSection::Lock(DWORD /*timeoutMs*/)
{
    if (!m_hObject)
        return 1;
    plat::EnterCriticalSection(m_hObject);
    return 0;
}

LONG CRMCriticalSection::Unlock(LONG /*count*/, LONG* /*previous*/)
{
    if (!m_hObject)
        return 1;
    plat::LeaveCriticalSection(m_hObject);
    return 0;
}

// --- CRMGuardMutex ------------------------------------------------------------------

CRMGuardMutex::CRMGuardMutex(CRMMutex& mutex, DWORD timeoutMs)
    : m_mutex(mutex), m_bLock(false)
{
    // An abandoned mutex is owned by the waiter as well; the guard must give it
    // back too, or this thread would keep it for ever.
    DWORD r = mutex.Lock(timeoutMs);
    m_bLock = r == RM_LOCK_SIGNALLED || r == RM_LOCK_ABANDONED;
}

CRMGuardMutex::~CRMGuardMutex()
{
    if (m_bLock)
        m_mutex.Unlock(1, nullptr);
}
