// Kernel synchronisation objects of the handset platform: events, semaphores,
// mutexes, critical sections and the waits on them.
//
// Every object is reached through a HANDLE. Handles are reference counted: a wait
// holds its own reference while it blocks, so CloseHandle from another thread never
// frees an object under a waiter (the wait simply goes on until its object is
// signalled or its time runs out). Closing the same handle twice, or using a handle
// after its last CloseHandle, is the caller's fault as on the handset.
//
// All time-outs are measured on CLOCK_MONOTONIC (they are not shortened or
// stretched by wall-clock changes, nor by the virtual test clock). INFINITE waits
// without limit.
//
// Object names are accepted and ignored: nothing in the system shares an event,
// semaphore or mutex between processes through its name (the objects that must do
// that live in Platform/ProcessObjects.h). Creation clears the last error, so a
// caller testing for ERROR_ALREADY_EXISTS sees a fresh object.
//
// Failures set the platform's last error (Platform/LastError.h).
#pragma once

#include "Platform/LastError.h"
#include "Platform/PlatformTypes.h"

namespace plat {

struct KernelObject;
typedef KernelObject* HANDLE;

constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Results of the wait functions.
constexpr DWORD WAIT_OBJECT_0 = 0;       // + index of the signalled object
constexpr DWORD WAIT_ABANDONED_0 = 128;  // + index of a mutex whose owner ended holding it
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Most handles one wait may name, as on the handset.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Error numbers these functions leave in the last error, besides those of
// Platform/LastError.h (ERROR_INVALID_HANDLE_CODE, ERROR_INVALID_PARAMETER_CODE).
constexpr DWORD ERROR_NOT_SUPPORTED_CODE = 50;
constexpr DWORD ERROR_NOT_OWNER_CODE = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS_CODE = 298;

// --- Events -------------------------------------------------------------------
// A manual-reset event stays signalled until ResetEvent and releases every waiter;
// an auto-reset event releases exactly one waiter and becomes unsignalled again.
HANDLE CreateEvent(bool manualReset, bool initialState, const WCHAR* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// --- Semaphores ---------------------------------------------------------------
// Fails (nullptr, ERROR_INVALID_PARAMETER) unless 0 <= initial <= maximum and
// maximum > 0. A successful wait takes one unit.
HANDLE CreateSemaphore(LONG initial, LONG maximum, const WCHAR* name);
// Adds count (> 0) units and stores the count before the call through previous
// (may be null). Fails with ERROR_TOO_MANY_POSTS, changing nothing, when the count
// would pass the maximum.
bool ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous);

// --- Mutexes ------------------------------------------------------------------
// Recursive: the owner may wait again and must release once per successful wait.
// When the owning thread ends while holding it, the mutex is "abandoned": the next
// successful wait gets it with WAIT_ABANDONED_0 (+ index) instead of WAIT_OBJECT_0
// and owns it from then on.
HANDLE CreateMutex(bool initialOwner, const WCHAR* name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
bool ReleaseMutex(HANDLE mutex);

// --- Critical sections --------------------------------------------------------
// A recursive lock that is entered and left, never waited on (WaitForSingleObject
// on one fails). Re-entrant by its owning thread; each Enter needs a Leave.
HANDLE CreateCriticalSection();
void EnterCriticalSection(HANDLE section);
bool TryEnterCriticalSection(HANDLE section);
void LeaveCriticalSection(HANDLE section);

// --- Waits --------------------------------------------------------------------
// Event, semaphore, mutex and thread handles can be waited on (a thread handle is
// signalled once its thread has ended). Returns WAIT_OBJECT_0, WAIT_ABANDONED_0,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set (null or unwaitable handle).
DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs);

// waitAll false: returns when any one object is signalled, taking only that one
// (the lowest index wins when several are); the result is WAIT_OBJECT_0 + index or
// WAIT_ABANDONED_0 + index.
// waitAll true: returns when all are signalled at the same moment and takes all of
// them together (never some of them); WAIT_OBJECT_0, or WAIT_ABANDONED_0 + the
// index of an abandoned mutex among them. The same object twice fails.
// count must be 1 .. MAXIMUM_WAIT_OBJECTS.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, bool waitAll,
                             DWORD timeoutMs);

// Drops this handle's reference; the object goes when the last reference does.
// For a thread handle see Platform/Thread.h. false for a null handle.
bool CloseHandle(HANDLE object);

}  // namespace plat
