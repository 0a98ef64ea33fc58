// The handset's socket calls over BSD sockets and poll.
//
// IPv4 only. Every socket is created close-on-exec (also accepted ones); sends
// never raise SIGPIPE. Each failing call stores the handset's socket error number
// for the calling thread (WSAGetLastError), mapped from errno; the numbers the
// system tests for are named below.
//
// Option numbers given to SetOpt/GetOpt are the handset's (socket level 0xFFFF,
// keep-alive 8, receive buffer 0x1002, ...); they are mapped to this system's
// numbers here. An option without a mapping fails with WSAENOPROTOOPT.
//
// Closing a descriptor does not wake a thread blocked on it in another thread,
// and its number is reused at once: a caller that must end another thread's
// blocking call shuts the socket down (SocketShutdown) and closes it only once
// that thread has let go of it.
#pragma once

#include <cstddef>

#include <netinet/in.h>

#include "Platform/PlatformTypes.h"

namespace plat {

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Handset socket error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// Handset option levels and numbers accepted by SocketSetOpt/SocketGetOpt.
constexpr int HS_SOL_SOCKET = 0xFFFF;
constexpr int HS_SO_REUSEADDR = 0x0004;
constexpr int HS_SO_KEEPALIVE = 0x0008;
constexpr int HS_SO_BROADCAST = 0x0020;
constexpr int HS_SO_LINGER = 0x0080;
constexpr int HS_SO_SNDBUF = 0x1001;
constexpr int HS_SO_RCVBUF = 0x1002;
constexpr int HS_SO_ERROR = 0x1007;
constexpr int HS_IPPROTO_TCP = 6;
constexpr int HS_TCP_NODELAY = 0x0001;

// Stream (TCP) and datagram (UDP) sockets.
constexpr int HS_SOCK_STREAM = 1;
constexpr int HS_SOCK_DGRAM = 2;

// IOCtl commands.
constexpr DWORD HS_FIONREAD = 0x4004667Fu;
constexpr DWORD HS_FIONBIO = 0x8004667Eu;

// Start-up and clean-up of the socket library: kept as a counter, nothing else.
// WSAStartup returns 0; WSACleanup returns 0, or SOCKET_ERROR without a start-up.
int WSAStartup(WORD version);
int WSACleanup();

int WSAGetLastError();
void WSASetLastError(int error);

// The handset number for an errno value of a socket call.
int ErrnoToWsa(int err);

// Maps a handset option to this system's level and option; false when unknown.
bool MapSocketOption(int level, int option, int* nativeLevel, int* nativeOption);

// All calls return SOCKET_ERROR (or INVALID_SOCKET) on failure, with the
// handset error number stored for WSAGetLastError.
SOCKET SocketOpen(int type);  // HS_SOCK_STREAM or HS_SOCK_DGRAM
int SocketClose(SOCKET s);
int SocketShutdown(SOCKET s);  // both directions; wakes threads blocked in it
// Blocks until the connection is made or fails; with a timeoutMs other than
// INFINITE it gives up after that many milliseconds (WSAETIMEDOUT) instead of
// waiting for the system's own limit (minutes for an address that never answers).
// The socket's blocking mode is the same afterwards.
int SocketConnect(SOCKET s, const sockaddr_in& peer, DWORD timeoutMs = 0xFFFFFFFFu);
int SocketBind(SOCKET s, const sockaddr_in& local);
int SocketListen(SOCKET s, int backlog);
SOCKET SocketAccept(SOCKET s, sockaddr_in* peer);
int SocketSend(SOCKET s, const void* data, size_t length);
// peek: leaves the bytes in the socket. Returns 0 at the orderly end of the stream.
int SocketRecv(SOCKET s, void* buffer, size_t size, bool peek);
int SocketSendTo(SOCKET s, const void* data, size_t length, const sockaddr_in& to);
int SocketRecvFrom(SOCKET s, void* buffer, size_t size, sockaddr_in* from);
// HS_FIONREAD stores the bytes waiting; HS_FIONBIO sets non-blocking when *arg != 0.
int SocketIoctl(SOCKET s, DWORD command, DWORD* arg);
int SocketSetOpt(SOCKET s, int level, int option, const void* value, int length);
int SocketGetOpt(SOCKET s, int level, int option, void* value, int* length);
int SocketGetName(SOCKET s, sockaddr_in* local);

// Waits up to timeoutMs (INFINITE: without limit) for s to become readable, or for
// wakeFd (when >= 0) to become readable first. Returns 1 when s is readable (data,
// end of stream or an error waits), 2 when wakeFd woke the wait, 0 on time-out,
// SOCKET_ERROR on failure. A socket that was shut down counts as readable.
int SocketPollReadable(SOCKET s, DWORD timeoutMs, int wakeFd = -1);

// First IPv4 address of host (network byte order) from the system's resolver.
// false with WSAHOST_NOT_FOUND (or WSATRY_AGAIN / WSANO_RECOVERY) on failure.
bool ResolveHostIPv4(const char* host, DWORD* address);

// inet_addr: the dotted text as an address in network order, 0xFFFFFFFF when it is
// not one (so "255.255.255.255" cannot be told apart, as on the handset).
DWORD InetAddr(const char* dotted);
// The address (network order) as dotted text; out must hold 16 bytes.
void InetNtoa(DWORD address, char out[16]);

}  // namespace plat
