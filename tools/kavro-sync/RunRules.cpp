/*
 * Keeps one AccountProgress per account, indexed in the order the constructor received the names.
 * The On... calls update it from status reports, stored items and statistics, and Decide reads it
 * to pick an exit code, with Reason giving the matching text. Indexes out of range are ignored.
 * LoginTestVerdict and StatusName are stateless helpers for single reports.
 */
#include "tools/kavro-sync/RunRules.h"

namespace ksync {

bool IsLoginRefusal(int code)
{
    return code == -12 || code == -37;
}

bool EndsAccount(int code)
{
    return IsLoginRefusal(code) || code == -10 || code == -15;
}

RunRules::RunRules(std::vector<std::string> accounts, bool once, uint64_t expect, int64_t idleMs, int64_t timeoutMs,
                   int64_t startMs)
    : m_once(once), m_expect(expect), m_idleMs(idleMs), m_timeoutMs(timeoutMs), m_startMs(startMs)
{
    for (auto& name : accounts) {
        AccountProgress p;
        p.name = name;
        // Because the activity clock starts at the run start, an account that never stores
        // anything counts as idle once idleMs has passed since the start.
        p.lastActivityMs = startMs;
        m_accounts.push_back(p);
    }
}

void RunRules::OnStatus(size_t account, int status, int value, const std::string& text, int64_t nowMs)
{
    if (account >= m_accounts.size())
        return;
    AccountProgress& p = m_accounts[account];
    // Warnings are only counted and never replace the last status, so a SYNCHRONIZED status stays
    // in effect after a later warning.
    if (status == MA_STATUS_WARNING) {
        ++p.warnings;
        return;  // a warning does not change the state
    }
    if (status == MA_STATUS_ERROR) {
        ++p.errors;
        // Only the first ending error is kept. A later one raises errors and changes the status,
        // but leaves endCode and endReason alone.
        if (EndsAccount(value) && !p.ended) {
            p.ended = true;
            p.endCode = IsLoginRefusal(value) ? kExitLoginRefused : kExitEngineError;
            p.endReason = text;
        }
    }
    // Every error also becomes the current status, so AllSynchronized stays false until a new
    // SYNCHRONIZED arrives.
    p.status = status;
    p.haveStatus = true;
    p.lastValue = value;
    p.lastText = text;
    p.statusAtMs = nowMs;
}

void RunRules::OnStored(size_t account, int64_t nowMs)
{
    if (account >= m_accounts.size())
        return;
    AccountProgress& p = m_accounts[account];
    ++p.stored;
    p.lastStoredMs = nowMs;
    // A stored item counts as activity and restarts the idle wait.
    p.lastActivityMs = nowMs;
}

void RunRules::OnStatistics(size_t account, int64_t nowMs)
{
    if (account < m_accounts.size())
        m_accounts[account].lastActivityMs = nowMs;
}

void RunRules::EndAccount(size_t account, int code, const std::string& reason)
{
    // The first end is kept here too, whether it came from OnStatus or from an earlier EndAccount.
    if (account >= m_accounts.size() || m_accounts[account].ended)
        return;
    m_accounts[account].ended = true;
    m_accounts[account].endCode = code;
    m_accounts[account].endReason = reason;
}

void RunRules::OnExitRequested(int64_t)
{
    m_exitRequested = true;
}

uint64_t RunRules::TotalStored() const
{
    uint64_t n = 0;
    for (const auto& p : m_accounts)
        n += p.stored;
    return n;
}

bool RunRules::AllSynchronized() const
{
    for (const auto& p : m_accounts) {
        if (!p.haveStatus || p.status != MA_STATUS_SYNCHRONIZED)
            return false;
        // Suppose an item was stored at 5000 ms and SYNCHRONIZED was reported at 4900 ms: that
        // status is stale and the account is not done yet. A lastStoredMs of -1 means nothing was
        // stored, and the check is skipped.
        if (p.lastStoredMs >= 0 && p.statusAtMs < p.lastStoredMs)
            return false;  // synchronised must be reported after the last stored item
    }
    return true;
}

std::optional<int> RunRules::Decide(int64_t nowMs) const
{
    // An exit request takes precedence over everything, including an ended account.
    if (m_exitRequested)
        return kExitDone;
    // An ended account ends the run: a refused login before any other error.
    int worst = -1;
    // The first ended account sets worst, and a later one replaces it only with a refused login.
    // Any refused login therefore gives 3; otherwise the first ended account's code is used.
    for (const auto& p : m_accounts)
        if (p.ended && (worst < 0 || p.endCode == kExitLoginRefused))
            worst = p.endCode;
    if (worst >= 0)
        return worst;
    if (m_once && AllSynchronized()) {
        // When an expected count is given, reaching it while every account is synchronised ends
        // the run at once, without the idle wait.
        if (m_expect > 0 && TotalStored() >= m_expect)
            return kExitDone;
        bool idle = true;
        // Every account must have been quiet for idleMs. With idleMs 3000, last activity at 10000
        // and now at 12500, the run is not idle yet.
        for (const auto& p : m_accounts)
            idle &= nowMs - p.lastActivityMs >= m_idleMs;
        // Synchronised and idle (with fewer items than expected the server has
        // nothing more to give; the summary shows the count).
        if (idle)
            return kExitDone;
    }
    // The time-out is checked last, so a run that is both finished and past its time-out exits
    // with 0.
    if (m_timeoutMs >= 0 && nowMs - m_startMs >= m_timeoutMs)
        return kExitTimeout;
    return std::nullopt;
}

std::string RunRules::Reason(int64_t nowMs) const
{
    if (m_exitRequested)
        return "exit requested by the server";
    // An ended account's reason is prefixed with its name, and the first ended account in list
    // order supplies it.
    for (const auto& p : m_accounts)
        if (p.ended)
            return p.name + ": " + p.endReason;
    if (m_timeoutMs >= 0 && nowMs - m_startMs >= m_timeoutMs)
        return "time-out reached";
    // Every other case, including both --once endings, reads "synchronised".
    return "synchronised";
}

std::optional<int> LoginTestVerdict(int status, int value)
{
    switch (status) {
    case MA_STATUS_LOGGED_IN:
    case MA_STATUS_SYNCHRONIZING:
    case MA_STATUS_PWD_REQUIRED:
        return kExitDone;
    case MA_STATUS_ERROR:
        // Errors other than a refused login leave the test running; only its time-out then ends
        // it.
        if (IsLoginRefusal(value))
            return kExitLoginRefused;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

const char* StatusName(int status)
{
    switch (status) {
    case MA_STATUS_WARNING: return "warning";
    case MA_STATUS_ERROR: return "error";
    case MA_STATUS_CONNECTING: return "connecting";
    case MA_STATUS_CONNECTED: return "connected";
    case MA_STATUS_DISCONNECTED: return "disconnected";
    case MA_STATUS_SLEEP: return "sleeping";
    case MA_STATUS_LOGGED_IN: return "logged in";
    case MA_STATUS_NO_PEER: return "no peer";
    case MA_STATUS_DB_LOADED: return "database loaded";
    case MA_STATUS_SYNCHRONIZING: return "synchronising";
    case MA_STATUS_SYNCHRONIZED: return "synchronised";
    case MA_STATUS_FINISHED: return "finished";
    case MA_STATUS_PWD_REQUIRED: return "password required";
    case MA_STATUS_WIPE_REQUESTED: return "wipe requested";
    case MA_STATUS_WIPE_DONE: return "wipe done";
    case MA_STATUS_EXIT_REQUESTED: return "exit requested";
    default: return "unknown";
    }
}

}  // namespace ksync
