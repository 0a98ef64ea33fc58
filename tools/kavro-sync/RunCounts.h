// What one kavro-sync run did for an account, for its summary: the items the
// adapter wrote (stored mails are counted by the run itself), and the traffic and
// per-kind counts of the engine's statistics taken as the difference between the
// statistics the account started with and the latest report.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "Items/Statistics.h"

namespace ksync {

struct RunCounts {
    uint64_t received = 0;      // mails stored
    uint64_t updated = 0;       // mail updates written (read state, whole mail)
    uint64_t deleted = 0;       // mails deleted on the server's word
    uint64_t attachments = 0;   // attachments fetched into the store
    uint64_t sent = 0;          // mails sent from the Outbox
    uint64_t contacts = 0;      // contacts received or sent
    uint64_t appointments = 0;  // appointments received or sent
    uint64_t kbIn = 0;
    uint64_t kbOut = 0;
};

// Fills sent, contacts, appointments, kbIn and kbOut from the statistics (a
// counter that went down, as after a reset, counts from 0).
void AddStatisticsCounts(const CHVStatistics& start, const CHVStatistics& latest, RunCounts& counts);

// "mails received 5, updated 1, deleted 0, sent 1; attachments 0; contacts 0, appointments 0; 12 KB in, 3 KB out"
std::string CountsText(const RunCounts& counts);

}  // namespace ksync
