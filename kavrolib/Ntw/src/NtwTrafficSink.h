// INtwTrafficSink: the transport's one-method traffic interface. The transport
// reports the bytes of every message it reads (received, 0) and writes
// (0, sent); the folder tree implements it to keep the account's statistics.
//
// Threads: called on the transport's owner thread only.
#pragma once

#include "Platform/PlatformTypes.h"

class INtwTrafficSink {
public:
    virtual void OnTraffic(DWORD received, DWORD sent) = 0;  // 0
    virtual ~INtwTrafficSink() = default;                   // 1
};
