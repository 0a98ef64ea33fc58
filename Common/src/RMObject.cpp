/*
 * Packs an area, a component and a code into one error value (top two bits set, area in bits
 * 24–27, component in bits 16–23, code in the low 16) and stores it as the object's last error.
 */
#include "Common/RMObject.h"

LONG CRMObject::PackError(LONG area, DWORD component, WORD code)
{
    const DWORD packed = 0xC0000000u | ((static_cast<DWORD>(area) & 0xFu) << 24) |
                         ((component & 0xFFu) << 16) | static_cast<DWORD>(code);
    return static_cast<LONG>(packed);
}

void CRMObject::RMSetLastError(LONG area, DWORD component, WORD code)
{
    m_lastError = PackError(area, component, code);
}

bool CRMObject::CreateLogFile(const WCHAR* /*fileName*/)
{
    return false;
}
