// CRMObject: the root of the foundation classes, carrying a component identifier
// and the object's last error.
//
// Foundation classes report failure by a boolean or -1 result and keep the reason in
// the object: RMSetLastError packs an area, a component and a code into one value,
// RMGetLastError reads it back. Not safe for concurrent use without the caller's lock.
#pragma once

#include "Platform/PlatformTypes.h"

class CRMObject {
public:
    // Identifier given to every object until SetID changes it.
    static constexpr DWORD kDefaultID = 100;

    CRMObject() = default;
    virtual ~CRMObject() = default;

    void SetID(DWORD id) { m_id = id; }
    DWORD GetID() const { return m_id; }

    // Stores 0xC0000000 | (area & 0xF) << 24 | (component & 0xFF) << 16 | code.
    void RMSetLastError(LONG area, DWORD component, WORD code);
    // The packed value of the last RMSetLastError, 0 when none was set.
    LONG RMGetLastError() const { return m_lastError; }

    // Packs an error the same way RMSetLastError does, without storing it.
    static LONG PackError(LONG area, DWORD component, WORD code);

    // Per-object log file, player parameters and class factory: part of the
    // interface, but this platform provides none of them. CreateLogFile fails,
    // the getters return null.
    bool CreateLogFile(const WCHAR* fileName);
    void* GetLogFile() const { return nullptr; }
    void* GetPlayerParams() const { return nullptr; }
    void* GetClassFactory() const { return nullptr; }

protected:
    LONG m_lastError = 0;
    DWORD m_id = kDefaultID;
};
