// CHVStatistics: an account's traffic and item counters; a plain record with
// a 140-byte block form (35 u32, little-endian, in declaration order).
//
// The seven counter pairs {received, sent} of m_aTotal and m_aRecent are for
// the folder kinds calendar, contacts, drafts, inbox, sent items, tasks and
// outbox, in that order. Not thread-safe.
#pragma once

#include <cstdint>

namespace itemwire {
constexpr uint32_t kStatisticsSize = 140;
}

class CHVStatistics {
public:
    static constexpr int kCounters = 14;

    // ZeroStatistics(0).
    CHVStatistics();
    CHVStatistics(const CHVStatistics& other);
    CHVStatistics& operator=(const CHVStatistics& other);

    // Writes the 140 bytes to `out` (which holds at least 140); returns 140.
    unsigned int Serialize(unsigned char* out) const;
    // Reads 140 bytes from `in` (which holds at least 140); returns 140.
    unsigned int Assign(const unsigned char* in);

    // Traffic counters 0; reset time = now.
    void Reset();
    // Adds each recent counter to its total counter.
    void UpdateTotallParams();
    void ResetRecentParams();
    void ResetTotallParams();
    // Every member 0, then reset time and last synchronisation time = t.
    void ZeroStatistics(uint32_t t);

    bool operator==(const CHVStatistics& other) const;
    bool operator!=(const CHVStatistics& other) const { return !(*this == other); }

    uint32_t m_aTotal[kCounters];
    uint32_t m_nRecvKB;
    uint32_t m_nSentKB;
    uint32_t m_nRecvBytes;   // received bytes not yet counted as a kilobyte
    uint32_t m_nSentBytes;
    uint32_t m_tConnect;     // time_t of the last connection
    uint32_t m_tLastSync;    // time_t of the last synchronisation handshake
    uint32_t m_aRecent[kCounters];
    uint32_t m_tReset;       // time_t of the last reset; 0 = never
};
