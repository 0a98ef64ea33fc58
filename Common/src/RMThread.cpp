/*
 * CRMThread owns one platform thread handle and its id. CRMOsThread runs a loop on it that calls
 * an IController's Execute, then waits for the controller's Interval, a wake-up semaphore lent to
 * the controller, or a stop event; StopAndJoin sets the stop event and waits for the thread to
 * end. CThreadJob moves through NONE, INITIALIZED, RUNNING and FINISHED: InitializeThread must
 * come first, StartThread runs DoStartThread, then DoThreadedJob repeatedly until it returns
 * nonzero or StopThread signals, then DoFinishThread.
 */
#include "Common/RMThread.h"

// --- CRMThread ----------------------------------------------------------------------

bool CRMThread::CreateThread(DWORD stackSize, plat::THREAD_START_ROUTINE proc, void* param, DWORD creationFlags)
{
    CloseHandle();
    DWORD id = 0;
    plat::HANDLE h = plat::CreateThread(stackSize, proc, param, creationFlags, &id);
    if (!h)
        return false;
    m_hObject = h;
    m_dwThreadId = id;
    return true;
}

bool CRMThread::TerminateThread(DWORD* /*exitCode*/)
{
    // The exitCode argument is ignored; the thread is ended with exit code 0xFFFFFFFF.
    return m_hObject != nullptr && plat::TerminateThread(m_hObject, 0xFFFFFFFFu);
}

bool CRMThread::ResumeThread()
{
    // The platform reports failure as 0xFFFFFFFF; any other value counts as success.
    return m_hObject != nullptr && plat::ResumeThread(m_hObject) != 0xFFFFFFFFu;
}

bool CRMThread::SuspendThread()
{
    return m_hObject != nullptr && plat::SuspendThread(m_hObject) != 0xFFFFFFFFu;
}

bool CRMThread::SetThreadPriority(int priority)
{
    return m_hObject != nullptr && plat::SetThreadPriority(m_hObject, priority);
}

bool CRMThread::CloseHandle()
{
    if (!m_hObject)
        return false;
    bool ok = plat::CloseHandle(m_hObject);
    m_hObject = nullptr;
    m_dwThreadId = 0;
    return ok;
}

// --- CRMOsThread --------------------------------------------------------------------

CRMOsThread::~CRMOsThread()
{
    StopAndJoin();
}

LONG CRMOsThread::CreateThread(DWORD stackSize, IController* controller, void* /*reserved*/, DWORD creationFlags)
{
    // A reference is taken on every call, failing ones included.
    AddRef();
    StopAndJoin();  // a runner started again must not leave its old thread behind
    m_bRunning = true;
    m_pController = controller;
    // Both objects are created anew only after the old thread was joined, since it waits on their
    // handles; the semaphore's maximum of 1 folds several wake-ups before one wait into a single
    // one.
    if (!m_stopEvent.Create(true, false) || !m_wakeSema.Create(0, 1)) {
        m_bRunning = false;
        return 1;
    }
    if (controller)
        controller->AssignSema(&m_wakeSema);
    if (!CRMThread::CreateThread(stackSize, RunLoop, this, creationFlags)) {
        m_bRunning = false;
        if (controller)
            controller->AssignSema(nullptr);
        return 1;
    }
    return 0;
}

LONG CRMOsThread::Release()
{
    LONG n = --m_nRef;
    if (n == 0)
        StopAndJoin();
    return n;
}

void CRMOsThread::StopAndJoin()
{
    if (!m_hObject)
        return;
    // The stop event stays set; the next CreateThread replaces it with a fresh, unset one.
    m_stopEvent.Set();
    plat::WaitForSingleObject(m_hObject, plat::INFINITE);
    CRMThread::CloseHandle();
    if (m_pController)
        m_pController->AssignSema(nullptr);
}

DWORD CRMOsThread::RunLoop(void* p)
{
    auto* self = static_cast<CRMOsThread*>(p);
    IController* controller = self->m_pController;
    if (!controller)
        return 0;
    // The stop event sits at index 0 because only WAIT_OBJECT_0 ends the loop; a release of the
    // semaphore only cuts the current interval short.
    plat::HANDLE waits[] = {self->m_stopEvent.GetHandle(), self->m_wakeSema.GetHandle()};
    while (self->m_bRunning.load()) {
        try {
            controller->Execute();
        } catch (...) {
            // A failing step must not end the runner; the next turn tries again.
        }
        LONG interval = 0;
        try {
            interval = controller->Interval();
        } catch (...) {
            interval = 0;
        }
        // Interval 0 runs Execute back to back; a negative interval turns into a very large
        // timeout, e.g. -1 becomes 0xFFFFFFFF.
        DWORD r = plat::WaitForMultipleObjects(2, waits, false, static_cast<DWORD>(interval));
        if (r == plat::WAIT_OBJECT_0)
            break;
        // Time-out, a wake-up, or a failed wait: run the next step.
    }
    self->m_bRunning = false;
    return 0;
}

// --- CThreadJob ---------------------------------------------------------------------

CThreadJob::~CThreadJob()
{
    // Never free the object under a thread that still runs in it.
    if (m_thread.GetHandle()) {
        // A suspended thread is resumed first, or it could never reach the stop check the wait
        // below depends on.
        if (m_bPaused)
            m_thread.ResumeThread();
        m_stopEvent.Set();
        m_thread.Lock(plat::INFINITE);
    }
}

RMPMessages CThreadJob::InitializeThread()
{
    if (m_nState != RMP_STATE_NONE)
        return RMP_WRONG_STATE;
    if (!m_stopEvent.Create(false, false))
        return RMP_EVENT_FAILED;
    m_nState = RMP_STATE_INITIALIZED;
    return RMP_OK;
}

RMPMessages CThreadJob::StartThread()
{
    switch (m_nState.load()) {
    case RMP_STATE_NONE: return RMP_NOT_INITIALIZED;
    case RMP_STATE_RUNNING: return RMP_OK;
    case RMP_STATE_FINISHED: {
        RMPMessages r = CloseHandle();
        if (r != RMP_OK)
            return r;
        break;
    }
    default: break;
    }
    // Clears a stop signal nobody consumed, e.g. from StopThread on a job without a thread, which
    // would otherwise end the new worker at once.
    m_stopEvent.Reset();
    m_bPaused = false;
    // RUNNING is set before the thread exists, so a worker that finishes at once and sets FINISHED
    // is not overwritten afterwards.
    m_nState = RMP_STATE_RUNNING;
    if (!m_thread.CreateThread(0, ThreadProc, this, 0)) {
        m_nState = RMP_STATE_INITIALIZED;
        return RMP_THREAD_START_FAILED;
    }
    return RMP_OK;
}

RMPMessages CThreadJob::StopThread()
{
    if (!m_stopEvent.Set())
        return RMP_EVENT_FAILED;
    // Without a thread, e.g. one never started, the job goes straight to FINISHED and CloseHandle
    // returns it to INITIALIZED.
    if (m_thread.GetHandle()) {
        if (m_bPaused) {
            m_thread.ResumeThread();  // a held thread could never see the stop event
            m_bPaused = false;
        }
        // Any result other than RM_LOCK_SIGNALLED, an abandoned or failed wait included, is
        // reported as a timeout.
        if (m_thread.Lock(kStopWaitMs) != RM_LOCK_SIGNALLED)
            return RMP_THREAD_STOP_TIMEOUT;  // keep handle and state: the thread still runs
    }
    m_nState = RMP_STATE_FINISHED;
    return CloseHandle();
}

RMPMessages CThreadJob::CloseHandle()
{
    LONG state = m_nState.load();
    // Refused while a worker runs; NONE and INITIALIZED pass unchanged.
    if (state == RMP_STATE_RUNNING)
        return RMP_WRONG_STATE;
    if (state == RMP_STATE_FINISHED) {
        if (m_thread.GetHandle() && !m_thread.CloseHandle())
            return RMP_CLOSE_HANDLE_FAILED;
        m_nState = RMP_STATE_INITIALIZED;
    }
    return RMP_OK;
}

RMPMessages CThreadJob::PauseThread(bool pause)
{
    if (m_nState != RMP_STATE_RUNNING)
        return RMP_NOT_RUNNING;
    if (pause == m_bPaused)
        return RMP_OK;
    if (pause) {
        if (!m_thread.SuspendThread())
            return RMP_THREAD_SUSPEND_FAILED;
    } else if (!m_thread.ResumeThread()) {
        return RMP_THREAD_RESUME_FAILED;
    }
    m_bPaused = pause;
    return RMP_OK;
}

DWORD CThreadJob::ThreadProc(void* self)
{
    return static_cast<CThreadJob*>(self)->MemberThreadProc();
}

DWORD CThreadJob::MemberThreadProc()
{
    DoStartThread();
    m_nState = RMP_STATE_RUNNING;
    for (;;) {
        plat::HonourSuspend();  // PauseThread holds the job here, between units
        // This zero-timeout check on the auto-reset event also consumes the stop signal, and it
        // runs before the first unit as well.
        if (m_stopEvent.Lock(0) == RM_LOCK_SIGNALLED)
            break;
        if (DoThreadedJob() != 0)
            break;
    }
    m_nState = RMP_STATE_FINISHED;
    return DoFinishThread() ? 1 : 0;
}

// --- CControlObject -----------------------------------------------------------------

bool CControlObject::SetMessage(DWORD /*code*/, DWORD /*value*/, DWORD /*id*/, bool /*flag*/, void* /*out*/)
{
    // The default handler ignores every argument and reports false.
    return false;
}
