/*
 * Turns two snapshots of engine statistics into run counts. Counter reads one direction of a
 * folder-kind pair, Delta takes the growth between the snapshots, and AddStatisticsCounts adds the
 * results into RunCounts. CountsText formats the filled struct as one summary line.
 */
#include "tools/kavro-sync/RunCounts.h"

#include <cstdio>

namespace ksync {
namespace {

// Counter pairs {received, sent} by folder kind, in the statistics' order.
constexpr int kCalendar = 0;
constexpr int kContacts = 1;
constexpr int kOutbox = 6;

uint64_t Delta(uint32_t start, uint32_t latest)
{
    // A counter that went down is taken as restarted from zero: start 40 and latest 7 counts 7,
    // just as 40 to 47 does.
    return latest >= start ? latest - start : latest;
}

// The pair's counter: the total plus what is still counted as recent.
uint32_t Counter(const CHVStatistics& s, int pair, int direction)
{
    // The pairs are stored side by side as {received, sent}, so pair 6 direction 1 is index 13.
    const int i = 2 * pair + direction;
    return s.m_aTotal[i] + s.m_aRecent[i];
}

}  // namespace

void AddStatisticsCounts(const CHVStatistics& start, const CHVStatistics& latest, RunCounts& counts)
{
    auto both = [&](int pair) {
        return Delta(Counter(start, pair, 0), Counter(latest, pair, 0)) +
               Delta(Counter(start, pair, 1), Counter(latest, pair, 1));
    };
    // Only the sent direction of the Outbox pair counts toward mails sent, while contacts and
    // appointments add both directions.
    counts.sent += Delta(Counter(start, kOutbox, 1), Counter(latest, kOutbox, 1));
    counts.contacts += both(kContacts);
    counts.appointments += both(kCalendar);
    counts.kbIn += Delta(start.m_nRecvKB, latest.m_nRecvKB);
    counts.kbOut += Delta(start.m_nSentKB, latest.m_nSentKB);
}

std::string CountsText(const RunCounts& c)
{
    // Nine values of at most 20 digits plus the fixed text stay under 320 bytes, and snprintf
    // would cut the line rather than write past the buffer.
    char line[320];
    std::snprintf(line, sizeof line,
                  "mails received %llu, updated %llu, deleted %llu, sent %llu; attachments %llu; contacts %llu, "
                  "appointments %llu; %llu KB in, %llu KB out",
                  static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.updated),
                  static_cast<unsigned long long>(c.deleted), static_cast<unsigned long long>(c.sent),
                  static_cast<unsigned long long>(c.attachments), static_cast<unsigned long long>(c.contacts),
                  static_cast<unsigned long long>(c.appointments), static_cast<unsigned long long>(c.kbIn),
                  static_cast<unsigned long long>(c.kbOut));
    return line;
}

}  // namespace ksync
