// CRMLockScope: holds a CRMCriticalSection for its scope (the engine's locks are
// all critical sections; this keeps every Lock paired with its Unlock).
#pragma once

#include "Common/RMSync.h"

class CRMLockScope {
public:
    explicit CRMLockScope(CRMCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
    ~CRMLockScope() { m_cs.Unlock(); }
    CRMLockScope(const CRMLockScope&) = delete;
    CRMLockScope& operator=(const CRMLockScope&) = delete;

private:
    CRMCriticalSection& m_cs;
};
