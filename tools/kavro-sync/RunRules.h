// When a kavro-sync run ends, and with which exit code, decided from the accounts'
// status reports, stored items and statistics (pure logic: the caller supplies the
// times, in milliseconds of one steady clock).
//
// --once ends when every account's latest status is SYNCHRONIZED, reported after its
// last stored item, and nothing was stored and no statistics changed for the idle
// time; or as soon as the expected number of items is stored and every account is
// synchronised. Any mode ends on an error that ends an account (exit 1, or 3 for a
// refused login), on the server's exit request (exit 0), and at the time-out (5).
//
// Threads: not thread-safe; the caller locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavrolib/src/EngineTypes.h"

namespace ksync {

enum ExitCode : int {
    kExitDone = 0,
    kExitEngineError = 1,
    kExitUsage = 2,
    kExitLoginRefused = 3,
    kExitUnreachable = 4,
    kExitTimeout = 5,
};

// Error codes that end an account: the login refused (3), the others (1).
bool IsLoginRefusal(int code);
bool EndsAccount(int code);

struct AccountProgress {
    std::string name;
    int status = MA_STATUS_CONNECTING;
    bool haveStatus = false;
    int lastValue = 0;
    std::string lastText;
    uint64_t stored = 0;
    int64_t statusAtMs = -1;
    int64_t lastStoredMs = -1;
    int64_t lastActivityMs = 0;  // stored item or statistics change
    bool ended = false;
    int endCode = 0;
    std::string endReason;
    unsigned warnings = 0;
    unsigned errors = 0;
};

class RunRules {
public:
    // `once`: the --once rules apply; `expect`: the expected item count (0: none);
    // times in ms; timeoutMs < 0: none.
    RunRules(std::vector<std::string> accounts, bool once, uint64_t expect, int64_t idleMs, int64_t timeoutMs,
             int64_t startMs);

    void OnStatus(size_t account, int status, int value, const std::string& text, int64_t nowMs);
    void OnStored(size_t account, int64_t nowMs);
    void OnStatistics(size_t account, int64_t nowMs);
    // The account ended (a refused password request, for example).
    void EndAccount(size_t account, int code, const std::string& reason);
    // The server asked the client to exit.
    void OnExitRequested(int64_t nowMs);

    // The exit code once the run should end; nothing while it goes on.
    std::optional<int> Decide(int64_t nowMs) const;
    // Why the run ended, for the summary (after Decide gave a code).
    std::string Reason(int64_t nowMs) const;

    const std::vector<AccountProgress>& Accounts() const { return m_accounts; }
    uint64_t TotalStored() const;

private:
    bool AllSynchronized() const;

    std::vector<AccountProgress> m_accounts;
    bool m_once;
    uint64_t m_expect;
    int64_t m_idleMs;
    int64_t m_timeoutMs;
    int64_t m_startMs;
    bool m_exitRequested = false;
};

// The result of a login test from one status report: a success on LOGGED_IN,
// SYNCHRONIZING or PWD_REQUIRED (the server knows the user), a refused login on an
// error -12 or -37; nothing for every other report (the test goes on until its
// time-out).
std::optional<int> LoginTestVerdict(int status, int value);

// A short name of a status for the display ("synchronising", "synchronised", ...).
const char* StatusName(int status);

}  // namespace ksync
