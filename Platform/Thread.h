// Threads of the handset platform over pthreads.
//
// A thread handle is a waitable kernel object (Platform/Sync.h): it becomes
// signalled when the thread's start routine has returned. CloseHandle on a thread
// handle joins the thread when it has ended (so no finished thread lingers) and
// detaches it when it still runs; the running thread keeps its own reference, so
// closing the handle never frees anything the thread uses.
//
// Thread identifiers are the kernel's thread ids (gettid) truncated to 32 bits.
//
// Suspension is cooperative: SuspendThread only raises a count that the thread
// honours at its own safe points (HonourSuspend) and before its start routine
// runs (CREATE_SUSPENDED). A thread is never stopped at an arbitrary instruction,
// and TerminateThread is refused: killing a thread that may hold a lock is unsafe.
#pragma once

#include "Platform/PlatformTypes.h"
#include "Platform/Sync.h"

namespace plat {

typedef DWORD (*THREAD_START_ROUTINE)(void* parameter);

constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
constexpr DWORD STILL_ACTIVE = 259;

// Starts proc(parameter) on a new thread. stackSize is a hint and ignored (the
// sanitizers need more stack than the handset gave). Stores the new thread's id
// through threadId when given. nullptr with the last error set on failure.
HANDLE CreateThread(DWORD stackSize, THREAD_START_ROUTINE proc, void* parameter,
                    DWORD creationFlags, DWORD* threadId);

// The calling thread's id.
DWORD GetCurrentThreadId();
// Id of the thread behind a thread handle; 0 for any other handle.
DWORD GetThreadId(HANDLE thread);

// Exit code of the start routine, or STILL_ACTIVE while it runs.
bool GetExitCodeThread(HANDLE thread, DWORD* exitCode);

// Cooperative suspension. Both return the suspend count before the call, or
// 0xFFFFFFFF (last error set) for a handle that is not a thread of this platform.
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);
// Called by a thread at a point where it may be held: blocks while its suspend
// count is above 0. Does nothing in threads not started by CreateThread.
void HonourSuspend();

// Accepted and ignored (true) for a thread handle; false otherwise.
bool SetThreadPriority(HANDLE thread, int priority);

// Always fails with ERROR_NOT_SUPPORTED; the thread keeps running.
bool TerminateThread(HANDLE thread, DWORD exitCode);

}  // namespace plat
