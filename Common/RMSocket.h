// CRMSocket: one IPv4 socket with error recording and a readability monitor;
// CRMHostResolver: host name to dotted address; the diagnostic socket log.
//
// Threads: a socket belongs to the thread that opens it (its owner). Only the
// owner opens, connects, closes, replaces (CancelOperation, SetSocketAddr) or
// reads and writes it. Any thread may call Shutdown, IsReadable and
// SetReadableWaiter. Close wakes the monitor thread, joins it and only then closes
// the descriptor, so a descriptor number is never reused under the monitor.
//
// Readability monitor: while a connected stream socket is open a thread polls it:
// the readable flag says whether data (or the end of the stream) was waiting at
// the last poll; each time data is seen, the waiter handed to SetReadableWaiter
// (an event is set, a semaphore gets one unit) is woken at once; then the monitor
// pauses up to 500 ms, so that data the owner has not read yet does not make it
// spin. The pause ends early as soon as the owner reads from the socket (Receive),
// so data arriving after that read wakes the waiter at once. The
// flag is true after construction and after Close.
//
// Socket log: when the library is loaded, and again on InitSocketLog, a file
// "socket_log_flag.txt" readable in the current directory switches the log on:
// "socket.log.txt" is opened for appending there and every failing socket call is
// written to it (and to standard error) as
// "hh:mm:ss.mmm   WSA error <code>, line <source line>".
//
// Results: false, -1 or 0 on failure as stated per call, with the handset's socket
// error number kept for GetLastError. Nothing throws.
#pragma once

#include <atomic>
#include <mutex>

#include <netinet/in.h>

#include "Common/RMObject.h"
#include "Common/RMSync.h"
#include "Common/RMThread.h"
#include "Platform/PlatformTypes.h"
#include "Platform/Socket.h"

enum ERMSocketType {
    RM_SOCKET_NONE = -1,
    RM_SOCKET_STREAM = 0,
    RM_SOCKET_DGRAM = 1,
};

enum ERMSocketCmd {
    RM_SOCKET_NREAD = 0,  // bytes waiting (FIONREAD)
    RM_SOCKET_NBIO = 1,   // non-blocking mode (FIONBIO)
};

class CRMSocket : public CRMObject {
public:
    static constexpr DWORD kMonitorPollMs = 100000;
    static constexpr DWORD kMonitorPauseMs = 500;
    static constexpr DWORD kDatagramReceiveBuffer = 524288;

    CRMSocket();
    ~CRMSocket() override;  // Close
    CRMSocket(const CRMSocket&) = delete;
    CRMSocket& operator=(const CRMSocket&) = delete;

    // Creates an IPv4 socket (closing one still open): stream or datagram; other
    // types fail. A datagram socket gets a 524288-byte receive buffer.
    bool Open(ERMSocketType type, void* reserved = nullptr);
    // Sets the peer from host (dotted text converted directly, any other name
    // resolved, first address) and port when they are given, then connects; a
    // datagram socket only stores the peer. Success starts the monitor.
    bool Connect(const char* host, DWORD port);
    // Bounds every later Connect of a stream socket to timeoutMs (INFINITE, the
    // default: the system's own limit). Owner only.
    void SetConnectTimeout(DWORD timeoutMs) { m_connectTimeoutMs = timeoutMs; }
    // Stops and joins the monitor, closes the socket. false when closing failed.
    bool Close();
    // Thread-safe: shuts both directions down, waking every call blocked on the
    // socket in any thread (they see the end of the stream). The owner closes.
    bool Shutdown();

    int Send(const char* data, DWORD length);       // bytes sent, -1 on failure
    int Receive(char* buffer, DWORD size);          // bytes, 0 at end of stream, -1
    // Without a host the stored peer is the destination.
    int SendTo(const char* data, DWORD length, DWORD port, const char* host);
    // host receives the sender as dotted text (16 bytes), port its port.
    int ReceiveFrom(char* buffer, DWORD size, char* host, DWORD& port);
    // Binds to the port on the dotted host, or on any address without one; a host
    // that is not dotted fails.
    bool Bind(DWORD port, const char* host = nullptr);
    bool Listen();  // backlog 5
    // Creates a new CRMSocket (owned by the caller) for the accepted connection.
    bool Accept(CRMSocket*& accepted);
    bool IOCtl(ERMSocketCmd cmd, DWORD* arg);
    // Handset level and option numbers (Platform/Socket.h HS_*).
    bool SetOpt(int level, int option, const void* value, int length);
    // Waits up to count ms for data: 0 when data waits, 258 when none came, -1
    // when the poll fails. Returns at once when data is already waiting.
    LONG Wait(DWORD count);
    // Waits up to timeoutMs for the socket to become readable: 1 readable (data,
    // end of stream or error), 0 time-out, -1 failure (no socket).
    int WaitReadable(DWORD timeoutMs);
    // Peer gone: a readable socket whose one-byte peek gives 0 bytes or fails with
    // 10052, 10053, 10054 or 10022. Anything else counts as alive.
    bool IsConnectionDropped();
    bool IsReadable() const { return m_bReadable.load(); }
    // The monitor's longest pause after a wake (kMonitorPauseMs unless changed);
    // thread-safe, takes effect at the next pause.
    void SetMonitorPause(DWORD ms) { m_nPauseMs.store(ms); }
    // Thread-safe. The waiter must outlive the socket or be replaced first.
    void SetReadableWaiter(CRMSyncObject* waiter) { m_pWaiter.store(waiter); }
    // Owner only: shuts down and closes; unless keepClosed or a datagram socket,
    // opens a new stream socket and connects it to the stored peer again.
    bool CancelOperation(bool keepClosed);
    // Adopts an existing connected socket as a stream socket (closing one open).
    void SetSocketAddr(plat::SOCKET handle);
    // With a host: its IPv4 address (network order) through CRMHostResolver, 0 if
    // not found. Without: the socket's local address, 0 when unknown.
    DWORD GetSockAddr(const char* host = nullptr);
    // Local name: dotted text (16 bytes) and port.
    bool GetSockName(char* host, DWORD& port);
    int GetLastError() const { return m_nLastError.load(); }
    plat::SOCKET GetSocket() const { return m_socket.load(); }
    ERMSocketType GetSocketType() const { return m_type; }

    // Checks the flag file in the current directory again and opens or closes the
    // log accordingly (also run once when the library is loaded).
    static void InitSocketLog();

private:
    static DWORD MonitorProc(void* self);
    void StartMonitor();
    void StopMonitor();
    void CloseMonitorFds();
    void WakeWaiter();
    // Owner: tells the monitor that the owner has read.
    void NoteRead();
    // Stores the thread's socket error and logs it with the failing source line.
    void RecordError(int line);
    bool SetPeer(const char* host, DWORD port);

    std::mutex m_fdLock;  // orders Shutdown against Close
    std::atomic<plat::SOCKET> m_socket{plat::INVALID_SOCKET};
    sockaddr_in m_peer{};
    CRMThread m_monitor;
    int m_wakeFd = -1;
    int m_readFd = -1;  // signalled by the owner's reads: ends the monitor's pause
    std::atomic<DWORD> m_nPauseMs{kMonitorPauseMs};
    std::atomic<bool> m_bReadable{true};
    std::atomic<bool> m_bMonitoring{false};
    std::atomic<CRMSyncObject*> m_pWaiter{nullptr};
    ERMSocketType m_type = RM_SOCKET_NONE;
    DWORD m_connectTimeoutMs = 0xFFFFFFFFu;
    std::atomic<int> m_nLastError{0};
};

class CRMHostResolver {
public:
    // A dotted host is copied unchanged; any other name is looked up and its first
    // IPv4 address written as dotted text. dotted must hold 16 bytes. false when
    // the lookup fails.
    bool GetIPByName(const char* host, char* dotted, void* reserved = nullptr);
    void Cancel() {}

    // The exact dotted-address test: 1 to 16 characters, only digits and dots, not
    // starting with '0' or '.', exactly three dots, groups of 1 to 3 digits with
    // values 0..255, no group after a dot starting with "00".
    static bool IsDottedAddress(const char* text);
    // The address (network order) of text that passes IsDottedAddress; groups are
    // decimal. false for any other text.
    static bool ParseDotted(const char* text, DWORD* address);
};
