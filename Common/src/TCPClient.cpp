#include "Common/TCPClient.h"

#include <algorithm>
#include <cstring>

#include "Platform/Clock.h"
#include "Platform/Thread.h"

namespace {

// Longest single poll inside a time-limited read: the limit is re-checked on the
// (possibly virtual) tick between polls. Data ends a poll at once.
constexpr DWORD kPollSliceMs = 200;

}  // namespace

// Allocates the socket that the destructor deletes; every member function still checks m_pSocket
// before using it.
CTCPClient::CTCPClient() : m_pSocket(new CRMSocket) {}

CTCPClient::~CTCPClient()
{
    delete m_pSocket;  // closes: joins the monitor, then closes the descriptor
}

bool CTCPClient::IsOwnerThread() const
{
    DWORD owner = m_ownerTid.load();
    // An owner id of 0 means no call has taken ownership yet, so every thread counts as the owner
    // until the first call records one.
    return owner == 0 || owner == plat::GetCurrentThreadId();
}

void CTCPClient::TakeOwnership()
{
    m_ownerTid = plat::GetCurrentThreadId();
}

bool CTCPClient::ApplyPendingCancel(bool reconnect)
{
    // The exchange clears the request as it reads it, so each cancel from another thread is
    // applied exactly once.
    int pending = m_pendingCancel.exchange(kNone);
    if (pending == kNone)
        return false;
    m_nPos = m_nCount = 0;
    // Reads and writes pass reconnect as true, so the socket stays closed only on a keep-closed
    // request; Connect passes false, so the socket is always closed and Connect opens a fresh one.
    m_pSocket->CancelOperation(!reconnect || pending == kKeepClosed);
    return true;
}

void CTCPClient::SetReadDeadline(DWORD timeoutMs)
{
    m_deadlineStart = plat::TickCount();
    m_deadlineMs = timeoutMs;
    m_bDeadline = true;
}

DWORD CTCPClient::TimeLeft(DWORD start) const
{
    const DWORD now = plat::TickCount();
    // Unsigned subtraction survives tick wraparound: with start 0xFFFFFF00 and now 0x100, elapsed
    // is 0x200.
    const DWORD elapsed = now - start;
    if (elapsed >= kTimeLimitMs)
        return 0;
    DWORD left = kTimeLimitMs - elapsed;
    if (m_bDeadline) {
        const DWORD used = now - m_deadlineStart;
        // The deadline caps the per-call limit: with m_deadlineMs 1000 and 700 ms used, left
        // becomes at most 300; at 1000 or more used it is 0.
        left = used >= m_deadlineMs ? 0 : std::min(left, m_deadlineMs - used);
    }
    return left;
}

int CTCPClient::WaitWithin(DWORD start)
{
    const DWORD left = TimeLeft(start);
    if (left == 0)
        return 0;
    // Returns 0 when no time is left, 2 when a slice passed without data but time remains, and
    // otherwise the result of WaitReadable.
    int r = m_pSocket->WaitReadable(std::min(left, kPollSliceMs));
    if (r == 0 && TimeLeft(start) > 0)
        return 2;  // a slice passed without data; the caller polls again
    return r;
}

bool CTCPClient::Open(void* /*context*/)
{
    if (!m_pSocket)
        return false;
    TakeOwnership();
    // A newly opened socket starts with no pending cancel and no buffered bytes.
    m_pendingCancel = kNone;
    m_nPos = m_nCount = 0;
    if (!m_pSocket->Open(RM_SOCKET_STREAM))
        return false;
    int one = 1;
    // Results of both options are ignored; a failed option does not fail Open.
    m_pSocket->SetOpt(plat::HS_SOL_SOCKET, plat::HS_SO_KEEPALIVE, &one, sizeof(one));
    m_pSocket->SetOpt(plat::HS_IPPROTO_TCP, plat::HS_TCP_NODELAY, &one, sizeof(one));
    return true;
}

bool CTCPClient::Connect(const char* host, DWORD /*reserved*/, DWORD port, void* context)
{
    if (!m_pSocket)
        return false;
    TakeOwnership();
    if (ApplyPendingCancel(false) && (host || port))
        Open(context);  // the cancelled socket was shut down: connect a fresh one
    if (!host && !port) {
        Disconnect();
        Open(context);
    }
    // Cleared before connecting, so only a Cancel issued during this attempt stops the
    // reopen-and-pause below.
    m_bCancel = false;
    m_nPos = m_nCount = 0;
    bool ok = m_pSocket->Connect(host, port);
    // After a failure not caused by Cancel, the socket is reopened so the next Connect starts
    // clean, and there is a pause of kRetryPauseMs; the result is still false.
    if (!ok && !m_bCancel.load()) {
        m_pSocket->Close();
        Open(context);
        plat::SleepMs(kRetryPauseMs);
    }
    return ok;
}

bool CTCPClient::Disconnect()
{
    if (!m_pSocket)
        return false;
    TakeOwnership();
    m_pendingCancel = kNone;
    m_nPos = m_nCount = 0;
    return m_pSocket->Close();
}

bool CTCPClient::Write(const char* data, DWORD length, DWORD* written)
{
    if (!m_pSocket)
        return false;
    TakeOwnership();
    ApplyPendingCancel(true);
    int n = m_pSocket->Send(data, length);
    if (written)
        *written = n < 0 ? 0 : static_cast<DWORD>(n);
    return n >= 0;
}

bool CTCPClient::Read(char* buffer, DWORD size, LONG* read)
{
    // A null buffer is accepted only when size is 0, and that request succeeds at once with 0
    // read.
    if (!m_pSocket || (buffer == nullptr && size > 0))
        return false;
    TakeOwnership();
    ApplyPendingCancel(true);
    LONG dummy;
    if (!read)
        read = &dummy;
    // Buffered bytes cover the request: with m_nPos 10, m_nCount 50 and size 20, bytes 10 to 29
    // are copied, leaving m_nPos 30 and m_nCount 30.
    if (m_nCount >= size) {
        std::memcpy(buffer, m_buffer + m_nPos, size);
        m_nPos = static_cast<WORD>(m_nPos + size);
        m_nCount = static_cast<WORD>(m_nCount - size);
        *read = static_cast<LONG>(size);
        return true;
    }
    const DWORD copied = m_nCount;
    std::memcpy(buffer, m_buffer + m_nPos, copied);
    m_nPos = m_nCount = 0;
    *read = static_cast<LONG>(copied);
    const DWORD remaining = size - copied;

    m_bCancel = false;
    const DWORD start = plat::TickCount();
    for (;;) {
        if (m_bCancel.load())
            return false;
        int r = WaitWithin(start);
        if (r == 2)
            continue;
        if (r <= 0 || m_bCancel.load())
            return false;
        DWORD waiting = 0;
        if (!m_pSocket->IOCtl(RM_SOCKET_NREAD, &waiting))
            return false;
        // When more is waiting than needed and the rest fits in m_buffer, a whole buffer is read
        // and the excess is kept: with remaining 100 and Receive returning 500, 100 bytes are
        // copied, leaving m_nPos 100 and m_nCount 400.
        if (waiting > 0 && remaining < waiting && remaining < kBufferSize) {
            int n = m_pSocket->Receive(m_buffer, kBufferSize);
            if (n <= 0)
                return false;
            DWORD take = std::min(remaining, static_cast<DWORD>(n));
            std::memcpy(buffer + copied, m_buffer, take);
            m_nPos = static_cast<WORD>(take);
            m_nCount = static_cast<WORD>(static_cast<DWORD>(n) - take);
            *read = static_cast<LONG>(copied + take);
            return true;
        }
        // Never more than the room left after the buffered bytes.
        int n = m_pSocket->Receive(buffer + copied, remaining);
        if (n <= 0)
            return false;  // end of stream (peer closed or cancelled) or failure
        *read = static_cast<LONG>(copied + static_cast<DWORD>(n));
        return true;
    }
}

// The line is NUL-terminated and includes its '\n'. *read counts the stored bytes without the
// terminator. With size 4 and data "abcdef", the buffer gets "abc", the call returns false, and
// "def" stays buffered.
bool CTCPClient::ReadLine(char* buffer, DWORD size, DWORD* read)
{
    if (!m_pSocket || buffer == nullptr)
        return false;
    TakeOwnership();
    ApplyPendingCancel(true);
    DWORD dummy;
    if (!read)
        read = &dummy;
    m_bCancel = false;
    *read = 0;
    if (size == 0)
        return false;  // no room even for the terminator
    DWORD moved = 0;
    const DWORD start = plat::TickCount();
    for (;;) {
        while (m_nCount > 0) {
            if (moved + 1 >= size) {
                buffer[moved] = 0;
                return false;  // full without a line feed; one byte kept for the terminator
            }
            char c = m_buffer[m_nPos++];
            --m_nCount;
            buffer[moved++] = c;
            *read = moved;
            if (c == '\n') {
                buffer[moved] = 0;
                return true;
            }
        }
        if (moved + 1 >= size) {
            buffer[moved] = 0;
            return false;
        }
        if (m_bCancel.load())
            return false;
        int r = WaitWithin(start);
        if (r == 2)
            continue;
        if (r <= 0 || m_bCancel.load())
            return false;
        DWORD waiting = 0;
        if (!m_pSocket->IOCtl(RM_SOCKET_NREAD, &waiting))
            return false;
        // This point is reached only after the loop above has drained m_buffer, so refilling from
        // position 0 loses nothing.
        int n = m_pSocket->Receive(m_buffer, kBufferSize);
        if (n <= 0)
            return false;
        m_nPos = 0;
        m_nCount = static_cast<WORD>(n);
    }
}

DWORD CTCPClient::Peek()
{
    if (!m_pSocket)
        return 0xFFFFFFFFu;
    TakeOwnership();
    ApplyPendingCancel(true);
    DWORD waiting = 0;
    if (!m_pSocket->IOCtl(RM_SOCKET_NREAD, &waiting))
        return 0xFFFFFFFFu;
    // Returns 0xFFFFFFFF on error; otherwise the bytes the socket reports waiting plus those still
    // buffered here.
    return waiting + m_nCount;
}

bool CTCPClient::Cancel(bool keepClosed)
{
    // Set before anything else, so a read loop on another thread stops at its next check of
    // m_bCancel.
    m_bCancel = true;
    if (!m_pSocket)
        return false;
    if (IsOwnerThread()) {
        m_pendingCancel = kNone;
        m_nPos = m_nCount = 0;
        m_pSocket->CancelOperation(keepClosed);
    } else {
        // Only the owner may close or replace the socket; wake its blocked call
        // and leave the rest to it. keepClosed wins over a reconnect already asked.
        int want = keepClosed ? kKeepClosed : kReconnect;
        int current = m_pendingCancel.load();
        // The pending value only grows: a lower request is replaced, and an equal or higher one is
        // kept.
        while (current < want && !m_pendingCancel.compare_exchange_weak(current, want)) {
        }
        // Shutdown wakes the owner's blocked call, and the owner applies the pending cancel at the
        // start of its next call.
        m_pSocket->Shutdown();
    }
    plat::SleepMs(kRetryPauseMs);
    return true;
}

bool CTCPClient::SimpleRead(char* buffer, DWORD size, LONG* read)
{
    if (!m_pSocket)
        return false;
    TakeOwnership();
    ApplyPendingCancel(true);
    // Bypasses m_buffer and the time limit, so bytes already buffered are not returned here, and
    // *read gets the raw result, negative on failure.
    int n = m_pSocket->Receive(buffer, size);
    if (read)
        *read = n;
    return n >= 0;
}

bool CTCPClient::SetServerSock(plat::SOCKET handle)
{
    if (!m_pSocket)
        return false;
    TakeOwnership();
    m_pendingCancel = kNone;
    m_nPos = m_nCount = 0;
    // Adopts an existing handle; buffered bytes and any pending cancel belong to the previous
    // socket and are dropped first.
    m_pSocket->SetSocketAddr(handle);
    return true;
}
