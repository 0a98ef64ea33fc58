// CPrivateData: one private-data record (PD), the control message the engine
// controller exchanges with the peer through the folder tree.
//
// On the wire (FOLDER_TREE_COMMAND_PD) a PD carries m_nID, m_nPriority and
// m_nCmdTypeID, then its data. The folder tree keeps the record in its PD queue
// with a direction, a send-attempt count and the time of the last send.
//
// The data are kept exactly as received, with their real length: a text inside
// them may lack its terminator or announce more bytes than are there. Read texts
// with GetText, which never reads past the data and always gives a terminated
// string.
//
// Ownership: the record owns a private copy of its data; copies copy the data.
// Threads: a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

class CPrivateData {
public:
    // Values of m_nDirection.
    static constexpr DWORD kToSend = 0;
    static constexpr DWORD kReceived = 1;

    CPrivateData() = default;

    // Replaces the data by a copy of `length` bytes at `data` (null or 0: no
    // data). False, data unchanged, when memory runs out.
    bool SetData(const unsigned char* data, DWORD length);
    // Null when there are no data.
    const unsigned char* GetData() const { return m_data.empty() ? nullptr : m_data.data(); }
    DWORD GetLength() const { return static_cast<DWORD>(m_data.size()); }
    bool HasData() const { return !m_data.empty(); }

    // UTF-16LE text starting `offset` bytes into the data: up to its first NUL
    // code unit, at most `maxBytes` bytes, and never past the end of the data
    // (a trailing odd byte is ignored). An offset at or past the end gives an
    // empty string.
    CRMString GetText(DWORD offset, DWORD maxBytes = 0xFFFFFFFFu) const;

    // A u32 of the data at `offset`; false when the 4 bytes are not all there.
    bool GetU32(DWORD offset, DWORD& value) const;

    bool operator==(const CPrivateData& other) const = default;

    DWORD m_nID = 0;          // the controller's first word; replaced by the folder tree's PD ID
    DWORD m_nPriority = 0;    // the controller's second word: 100, 80 or 50
    DWORD m_nCmdTypeID = 0;   // the PD type
    DWORD m_nReserved = 0;    // left 0
    ULONGLONG m_nReserved64 = 0;  // left 0
    DWORD m_nDirection = kToSend;
    DWORD m_nAttempts = 0;
    DWORD m_nLastSend = 0;    // time_t of the last send

private:
    std::vector<unsigned char> m_data;
};
