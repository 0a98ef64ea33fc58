// Threads and the two thread runners.
//
// CRMThread wraps one platform thread. CRMOsThread drives an IController: it
// calls Execute, then waits Interval() milliseconds on its stop event (or until
// the controller's wake-up semaphore is released), again and again until the last
// reference is released. CThreadJob is a start/stop/pause job skeleton whose
// derived class supplies the unit of work. CControlObject is the base of objects
// that receive error messages.
#pragma once

#include <atomic>

#include "Common/RMObject.h"
#include "Common/RMSync.h"
#include "Platform/PlatformTypes.h"
#include "Platform/Thread.h"

// A unit of work run over and over by a CRMOsThread.
class IController {
public:
    // Hands the controller a semaphore that wakes its runner before the interval
    // has passed (released once: Execute runs again at once). nullptr takes it
    // back; the controller must not use it after that.
    virtual void AssignSema(CRMSemaphore* sema) = 0;
    // One step of work; runs on the runner thread only. Exceptions are swallowed.
    virtual void Execute() = 0;
    // Milliseconds to wait before the next Execute: 0 runs again at once,
    // plat::INFINITE (-1) waits until stopped or woken.
    virtual LONG Interval() = 0;
    virtual void Reset() = 0;
    virtual ~IController() {}
};

class CRMThread : public CRMSyncObject {
public:
    CRMThread() : CRMSyncObject(RM_SYNC_THREAD) {}
    // Closes the handle: a thread that still runs keeps running on its own.
    ~CRMThread() override = default;

    // Closes any previous handle, starts proc(param) and keeps the handle and the
    // thread id. true on success. stackSize is a hint the platform ignores;
    // creationFlags may hold plat::CREATE_SUSPENDED.
    bool CreateThread(DWORD stackSize, plat::THREAD_START_ROUTINE proc, void* param, DWORD creationFlags);
    // Always fails on this platform (a thread is never killed: it may hold a
    // lock); exitCode is left unchanged.
    bool TerminateThread(DWORD* exitCode);
    // Cooperative: the thread is held at its next plat::HonourSuspend() call.
    bool ResumeThread();
    bool SuspendThread();
    bool SetThreadPriority(int priority);
    DWORD GetThreadId() const { return m_dwThreadId; }
    // Closes and forgets the handle; false when there was none.
    bool CloseHandle();

protected:
    DWORD m_dwThreadId = 0;
};

// Reference-counted runner of one controller.
//
// Threads: CreateThread, AddRef, Release and Close are called on the thread that
// owns the runner (the counts are plain). The controller must outlive the
// runner's thread. Release of the last reference blocks until the controller's
// current Execute has returned and the thread has ended.
class CRMOsThread : public CRMThread {
public:
    CRMOsThread() = default;
    // Stops and joins a thread that still runs before anything is freed.
    ~CRMOsThread() override;

    // AddRef, sets the running flag, stores the controller, creates the stop event
    // (manual reset, not signalled) and the wake-up semaphore, assigns the
    // semaphore to the controller and starts the run loop. 0 on success, 1 when
    // the thread did not start (the reference stays taken: the caller releases).
    virtual LONG CreateThread(DWORD stackSize, IController* controller, void* reserved, DWORD creationFlags);
    virtual LONG Close() { return Release(); }
    // Decrements; at 0 sets the stop event, waits without limit for the thread,
    // takes the wake-up semaphore back from the controller. Returns the new count.
    virtual LONG Release();
    virtual LONG AddRef() { return ++m_nRef; }

    bool IsRunning() const { return m_bRunning.load(); }
    // The semaphore that wakes the run loop early; a producer (for instance a
    // socket's readability monitor) may release it from any thread.
    CRMSemaphore* GetWakeSemaphore() { return &m_wakeSema; }

private:
    static DWORD RunLoop(void* self);
    void StopAndJoin();

    IController* m_pController = nullptr;
    CRMEvent m_stopEvent;
    CRMSemaphore m_wakeSema;
    LONG m_nRef = 0;
    std::atomic<bool> m_bRunning{false};
};

// Results of the CThreadJob operations.
enum RMPMessages {
    RMP_OK = 0,
    RMP_THREAD_START_FAILED = 7,
    RMP_THREAD_SUSPEND_FAILED = 8,
    RMP_THREAD_RESUME_FAILED = 9,
    RMP_EVENT_FAILED = 10,
    RMP_THREAD_STOP_TIMEOUT = 13,
    RMP_CLOSE_HANDLE_FAILED = 15,
    RMP_NOT_RUNNING = 107,
    RMP_NOT_INITIALIZED = 108,
    RMP_WRONG_STATE = 110,
};

// Job states.
enum RMPThreadState {
    RMP_STATE_NONE = 0,
    RMP_STATE_INITIALIZED = 1,
    RMP_STATE_RUNNING = 2,
    RMP_STATE_FINISHED = 3,
};

// A start/stop/pause job. The thread calls DoStartThread once, then
// DoThreadedJob while it returns 0 and the stop event is not signalled, then
// DoFinishThread once.
//
// Threads: the control operations are called from one controlling thread.
// StopThread waits up to 1500 ms; a thread that has not ended by then keeps its
// handle and stays "running" (RMP_THREAD_STOP_TIMEOUT), and the destructor waits
// for it without limit, so the object is never freed under its thread. A
// derived class whose destructor frees what DoThreadedJob uses must stop the
// thread first (StopThread until it returns RMP_OK).
class CThreadJob {
public:
    CThreadJob() = default;
    virtual ~CThreadJob();
    CThreadJob(const CThreadJob&) = delete;
    CThreadJob& operator=(const CThreadJob&) = delete;

    virtual RMPMessages InitializeThread();
    virtual RMPMessages StartThread();
    virtual RMPMessages StopThread();
    virtual RMPMessages CloseHandle();
    virtual RMPMessages PauseThread(bool pause);
    virtual DWORD MemberThreadProc();
    // One unit of work: 0 to continue, anything else to finish.
    virtual LONG DoThreadedJob() { return 1; }
    virtual bool DoStartThread() { return true; }
    virtual bool DoFinishThread() { return true; }

    bool IsThreadInitialized() const { return GetThreadState() != RMP_STATE_NONE; }
    bool IsThreadStarted() const { return GetThreadState() == RMP_STATE_RUNNING; }
    bool IsThreadPaused() const { return m_bPaused; }
    LONG GetThreadState() const { return m_nState.load(); }
    DWORD GetThreadId() const { return m_thread.GetThreadId(); }

protected:
    static constexpr DWORD kStopWaitMs = 1500;

    static DWORD ThreadProc(void* self);

    CRMThread m_thread;
    CRMEvent m_stopEvent;
    std::atomic<LONG> m_nState{RMP_STATE_NONE};
    bool m_bPaused = false;
};

// Base of objects that receive the error messages built by CRMObject::BuildError.
class CControlObject : public CRMObject {
public:
    CControlObject() = default;
    ~CControlObject() override = default;

    // The base accepts no message: false.
    virtual bool SetMessage(DWORD code, DWORD value, DWORD id, bool flag, void* out);
    void SetAudio(bool audio) { m_bAudio = audio; }
    bool GetAudio() const { return m_bAudio; }

protected:
    CRMCriticalSection m_cs;
    bool m_bAudio = false;
};
