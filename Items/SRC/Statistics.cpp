// CHVStatistics: counters and their 140-byte block.
#include <initializer_list>

#include "Items/Statistics.h"

#include "Common/RMUtils.h"
#include "Items/ItemWire.h"

using itemwire::CItemReader;
using itemwire::CItemWriter;

// Serialize and Assign each move exactly kStatisticsSize bytes and operator== compares that block,
// so a field added to the class but not to both walkers makes this check fail at compile time.
static_assert(sizeof(CHVStatistics) == itemwire::kStatisticsSize, "the record is its 140-byte block");

CHVStatistics::CHVStatistics()
{
    // Every counter starts at zero, and with t = 0 both m_tLastSync and m_tReset start at 0 as
    // well.
    ZeroStatistics(0);
}

CHVStatistics::CHVStatistics(const CHVStatistics& other)
{
    *this = other;
}

CHVStatistics& CHVStatistics::operator=(const CHVStatistics& other)
{
    if (&other == this) return *this;
    // Copying goes through a scratch block, Serialize then Assign, so a copy carries exactly the
    // fields the block carries, in the block's fixed order.
    unsigned char scratch[itemwire::kStatisticsSize];
    other.Serialize(scratch);
    Assign(scratch);
    return *this;
}

unsigned int CHVStatistics::Serialize(unsigned char* out) const
{
    CItemWriter w(out, itemwire::kStatisticsSize);
    // Block order is totals, then the six scalar words in this list's order, then the recent
    // counters, then m_tReset; Assign must read in the same order or values land in the wrong
    // fields.
    for (uint32_t v : m_aTotal) w.U32(v);
    for (uint32_t v : {m_nRecvKB, m_nSentKB, m_nRecvBytes, m_nSentBytes, m_tConnect, m_tLastSync}) w.U32(v);
    for (uint32_t v : m_aRecent) w.U32(v);
    w.U32(m_tReset);
    return w.Written();
}

unsigned int CHVStatistics::Assign(const unsigned char* in)
{
    CItemReader r(in, itemwire::kStatisticsSize);
    for (uint32_t& v : m_aTotal) r.U32(v);
    for (uint32_t* v : {&m_nRecvKB, &m_nSentKB, &m_nRecvBytes, &m_nSentBytes, &m_tConnect, &m_tLastSync}) r.U32(*v);
    for (uint32_t& v : m_aRecent) r.U32(v);
    r.U32(m_tReset);
    return r.Consumed();
}

void CHVStatistics::Reset()
{
    // Only the four traffic counters are cleared and the reset time is stamped with the current
    // time; totals, recent counters, m_tConnect and m_tLastSync keep their values.
    m_nRecvKB = m_nSentKB = m_nRecvBytes = m_nSentBytes = 0;
    m_tReset = static_cast<uint32_t>(CRMUtils::time());
}

void CHVStatistics::UpdateTotallParams()
{
    // Recent counters are added but not cleared, so a second call before ResetRecentParams counts
    // them twice; sums wrap as uint32_t.
    for (int i = 0; i < kCounters; ++i) m_aTotal[i] += m_aRecent[i];
}

void CHVStatistics::ResetRecentParams()
{
    for (uint32_t& v : m_aRecent) v = 0;
}

void CHVStatistics::ResetTotallParams()
{
    for (uint32_t& v : m_aTotal) v = 0;
}

void CHVStatistics::ZeroStatistics(uint32_t t)
{
    ResetTotallParams();
    ResetRecentParams();
    // The same t seeds both m_tLastSync and m_tReset.
    m_nRecvKB = m_nSentKB = m_nRecvBytes = m_nSentBytes = 0;
    m_tConnect = 0;
    m_tLastSync = t;
    m_tReset = t;
}

bool CHVStatistics::operator==(const CHVStatistics& other) const
{
    // Equality is byte equality of the two serialized blocks.
    unsigned char a[itemwire::kStatisticsSize], b[itemwire::kStatisticsSize];
    Serialize(a);
    other.Serialize(b);
    return CRMUtils::memcmp(a, b, sizeof(a)) == 0;
}
