// INtwInterface: the network transport as the folder tree sees it. A transport
// carries opaque message bodies between the handset and the synchronisation
// server; how they are framed, checksummed, compressed and encrypted on the
// line is the implementation's business (CNtwImpl).
//
// The order of the virtual operations is part of the contract (slot 0 is the
// destructor); add nothing in between.
//
// Ownership: a body handed out by GetMessage stays the transport's and is valid
// until ReleaseMessage or the next GetMessage; PutMessage copies what it sends.
//
// Threads: one owner thread (the engine controller's) calls everything except
// Disconnect, which the application may call from another thread.
#pragma once

#include "Platform/PlatformTypes.h"

class CMAAccount;

// Results of the transport operations. The numbers are fixed: the folder tree
// maps each of them to its own result.
enum NTW_INTERFACE_RET_CODE : uint32_t {
    NTW_INTERFACE_RET_OK = 4000,
    NTW_INTERFACE_RET_ERROR = 4001,                    // the connection is closed
    NTW_INTERFACE_RET_NO_MESSAGE = 4002,               // nothing to return yet
    NTW_INTERFACE_RET_STATUS = 4003,                   // a status control message was consumed
    NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED = 4005,      // authentication that cannot be given
    NTW_INTERFACE_RET_PROXY_AUTH_UNSUPPORTED = 4006,   // a scheme other than Basic and NTLM
    NTW_INTERFACE_RET_CONNECT_FAILED = 4007,           // the TCP connection failed
    NTW_INTERFACE_RET_AUTH_FAILED = 4008,              // invalid user name or password
    NTW_INTERFACE_RET_REDIRECT = 4009,                 // another server named; connection closed
    NTW_INTERFACE_RET_NO_MEMORY = 4010,                // allocation failure (or busy, on send)
    NTW_INTERFACE_RET_SERVER_ERROR = 4011,             // server error or soft disconnect
};
using NTW_INTERFACE_RET = NTW_INTERFACE_RET_CODE;

class INtwInterface {
public:
    virtual ~INtwInterface() = default;                                              // 0
    // The next received message body; 4000 with data, else data is null.
    virtual NTW_INTERFACE_RET GetMessage(unsigned char*& data, DWORD& length) = 0;  // 1
    // Frees the body handed out by the last GetMessage.
    virtual NTW_INTERFACE_RET ReleaseMessage() = 0;                                  // 2
    // Frames and sends one body; a length of 0 sends nothing.
    virtual NTW_INTERFACE_RET PutMessage(const unsigned char* data, DWORD length) = 0;  // 3
    // Opens the connection; context is the application's connection handle.
    virtual NTW_INTERFACE_RET Connect(void* context) = 0;                            // 4
    // Closes it; unless skipSoftDisconnect the peer is told first.
    virtual NTW_INTERFACE_RET Disconnect(bool skipSoftDisconnect) = 0;               // 5
    // Sends a keep-alive when one is due.
    virtual NTW_INTERFACE_RET KeepAlive() = 0;                                       // 6
    // The next step of the login handshake.
    virtual NTW_INTERFACE_RET SendAuthHeader() = 0;                                  // 7
    virtual bool IsPeerConnected() = 0;                                              // 8
    // A message body is partly read.
    virtual bool HasPendingData() = 0;                                               // 9
    // Data waits on the socket (true without a connection).
    virtual bool IsReadable() = 0;                                                   // 10
    // The peer is a J2ME client.
    virtual bool IsJ2MEClient() = 0;                                                 // 11
    // The account stays the caller's and must outlive the transport.
    virtual void SetAccount(CMAAccount* account) = 0;                                // 12
    virtual void SetConnectionTag(DWORD tag) = 0;                                    // 13
    virtual DWORD GetConnectionTag() = 0;                                            // 14
    virtual void Reserved() {}                                                       // 15
    // IPv4 address (network order) of the configured server host; false when
    // it cannot be resolved.
    virtual bool GetServerAddress(DWORD& ip) = 0;                                    // 16
};
