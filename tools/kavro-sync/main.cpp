// kavro-sync: runs the engine for accounts into a device root (see SyncOptions.h
// for the command line, SyncHost.h for the host, RunRules.h for when it ends).
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "Platform/Clock.h"
#include "Platform/DeviceRoot.h"
#include "tools/kavro-sync/AccountStore.h"
#include "tools/kavro-sync/EventLog.h"
#include "tools/kavro-sync/HostFiles.h"
#include "tools/kavro-sync/LoginTestPIM.h"
#include "tools/kavro-sync/RunRules.h"
#include "tools/kavro-sync/SyncHost.h"
#include "tools/kavro-sync/SyncOptions.h"

using namespace ksync;

namespace {

// Written by the SIGINT/SIGTERM handler and read by SyncRun::Loop and LoginCheck::Wait. It holds
// the number of the last signal that arrived, or 0 if none has.
std::atomic<int> g_signal{0};

// Only records the signal number. Stopping is done by the main thread at its next pass, which
// comes at most about 100 ms later because of the timed waits in Loop and Wait.
void OnSignal(int sig)
{
    g_signal = sig;
}

// Divides MonotonicNs by 10^6, e.g. 2,500,000,000 ns gives 2500 ms. Every deadline, interval and
// rate in this file is measured in these milliseconds.
int64_t NowMs()
{
    return static_cast<int64_t>(MonotonicNs() / 1000000ull);
}

// Reads a line from the terminal without echo; false when stdin is no terminal.
bool PromptSecret(const std::string& prompt, std::string& out)
{
    // Returns false when stdin is not a terminal. Callers treat that as no answer: main fails with
    // a usage error, and the posted prompt ends the account.
    if (!::isatty(STDIN_FILENO))
        return false;
    // The prompt goes to stderr, so stdout carries only results and progress.
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    termios old{};
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    // Clears only ECHO and keeps canonical mode, so fgets still returns when Enter is pressed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    // fgets takes at most 511 characters; the rest of a longer line stays unread in stdin.
    char buf[512];
    const bool ok = std::fgets(buf, sizeof buf, stdin) != nullptr;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // Echo was off, so the newline the user typed was not shown; this prints it.
    std::fprintf(stderr, "\n");
    if (!ok)
        return false;
    out = buf;
    // Strips every trailing CR and LF, e.g. "abc\r\n" becomes "abc".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return true;
}

// The RunSink of a normal run. Host threads call the On* methods. The rules are guarded by
// m_mutex, work for the main thread is queued through Post and run by Loop, and output is
// serialised by m_printMutex.
class SyncRun : public RunSink {
public:
    // m_terminal chooses between a progress line redrawn in place and plain progress lines every
    // five seconds.
    SyncRun(const SyncOptions& options, AccountStore& store, EventLog& events, std::string accountsError)
        : m_options(options), m_store(store), m_events(events), m_terminal(::isatty(STDOUT_FILENO) != 0)
    {
        (void)accountsError;
    }

    // Must be called before any host starts, because every callback dereferences m_rules.
    void SetRules(std::unique_ptr<RunRules> rules) { m_rules = std::move(rules); }
    // Hosts are indexed like options.accounts and the rules' Accounts(), so they must be added in
    // account order.
    void AddHost(std::unique_ptr<AccountHost> host) { m_hosts.push_back(std::move(host)); }
    std::vector<std::unique_ptr<AccountHost>>& Hosts() { return m_hosts; }

    // Runs on a host thread; `account` indexes options.accounts and m_hosts. The rules are updated
    // before the status is logged, printed or acted on.
    void OnStatus(size_t account, int status, int value, const std::string& text) override
    {
        const std::string& name = m_options.accounts[account].name;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_rules->OnStatus(account, status, value, text, NowMs());
        }
        const bool passwordText = status == MA_STATUS_PWD_REQUIRED;
        // Error and warning reports get event kinds of their own; every other status is written as
        // "status".
        m_events.Write(status == MA_STATUS_ERROR ? "error" : status == MA_STATUS_WARNING ? "warning" : "status",
                       {Str("account", name), Num("status", status), Num("value", value),
                        Str("text", passwordText ? text : text)});
        // Errors and warnings always reach stderr, even with -q. Other statuses are printed only
        // when not quiet and stdout is not a terminal; on a terminal, the redrawn line shows the
        // status instead.
        if (status == MA_STATUS_ERROR || status == MA_STATUS_WARNING) {
            const char* kind = IsLoginRefusal(value) ? "login refused" : status == MA_STATUS_ERROR ? "error" : "warning";
            Print(true, name + ": " + kind + " " + std::to_string(value) + " (" + text + ")");
        } else if (!m_options.quiet && !m_terminal) {
            Print(false, name + ": " + StatusName(status) + (text.empty() ? "" : " (" + text + ")"));
        }
        switch (status) {
        case MA_STATUS_PWD_REQUIRED: HandlePassword(account, text); break;
        case MA_STATUS_WIPE_REQUESTED:
            Print(true, name + ": the server asks to delete the handset's data (" + text + ")");
            // The wipe is posted to the main loop rather than run on the host thread that reported
            // it.
            if (m_options.accounts[account].onWipe == OnWipe::Obey)
                Post([this, account] { Wipe(account); });
            break;
        case MA_STATUS_EXIT_REQUESTED: {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The exit request only goes into the rules; the run ends when Loop's next Decide
            // returns a code.
            m_rules->OnExitRequested(NowMs());
            break;
        }
        default: break;
        }
        m_wake.notify_all();
    }

    // Only the time reaches the rules; the kilobyte counts go to the events file alone.
    void OnStatistics(size_t account, const CHVStatistics& stats) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_rules->OnStatistics(account, NowMs());
        }
        m_events.Write("statistics", {Str("account", m_options.accounts[account].name),
                                      Num("recv_kb", stats.m_nRecvKB), Num("sent_kb", stats.m_nSentKB)});
    }

    // The rules note the store with its time. The subject and handset id appear only in the events
    // file.
    void OnStored(size_t account, unsigned folderKind, const std::string& subject, uint64_t handsetId) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_rules->OnStored(account, NowMs());
        }
        m_events.Write("stored", {Str("account", m_options.accounts[account].name), Num("folder", folderKind),
                                  Str("subject", subject), Num("id", static_cast<long long>(handsetId))});
    }

    void OnAccountChanged(size_t account, const CMAAccount& changed) override
    {
        // Copied now (the object lives for the call only), saved on the main loop.
        auto copy = std::make_shared<CMAAccount>(changed);
        // If the account was removed from the store before this call runs, the change is dropped.
        Post([this, account, copy] {
            if (CMAAccount* stored = m_store.Find(m_options.accounts[account].name)) {
                // Copies the server-changed fields into the stored account and saves the whole
                // file. A failed save is printed and the run goes on.
                CopyServerChangedFields(*copy, *stored);
                std::string error;
                if (!m_store.Save(error))
                    Print(true, "kavro-sync: " + error);
            }
        });
    }

    // The main loop: until the rules end the run or a signal arrives.
    int Loop()
    {
        // The base for the elapsed times in the progress lines.
        const int64_t start = NowMs();
        int64_t lastLine = start;
        int code = kExitDone;
        for (;;) {
            // The queue is swapped out under the lock and run after the lock is released, because
            // posted calls take m_mutex themselves (the prompt path does).
            std::deque<std::function<void()>> calls;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Because of the predicate, only a posted call ends the wait early; otherwise the
                // loop checks the signal and the rules every 100 ms.
                m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return !m_calls.empty(); });
                calls.swap(m_calls);
            }
            for (auto& fn : calls)
                fn();
            // Checked after the posted calls have run. A signal ends the run with kExitDone and a
            // reason such as "stopped by signal 2" for SIGINT.
            if (g_signal.load() != 0) {
                m_reason = std::string("stopped by signal ") + std::to_string(g_signal.load());
                code = kExitDone;
                break;
            }
            const int64_t now = NowMs();
            std::optional<int> decided;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Done under the lock because host threads update the rules at the same time.
                // Reason is asked with the same `now`, so it matches the decision.
                decided = m_rules->Decide(now);
                if (decided)
                    m_reason = m_rules->Reason(now);
            }
            if (decided) {
                code = *decided;
                break;
            }
            // A terminal is redrawn on every pass, up to about ten times a second. Otherwise a
            // block of plain lines is printed at most every 5000 ms.
            if (m_terminal && !m_options.quiet) {
                Redraw(now - start);
            } else if (!m_options.quiet && now - lastLine >= 5000) {
                lastLine = now;
                PlainProgress(now - start);
            }
        }
        // Ends the redrawn line, so the summary starts on a line of its own.
        if (m_terminal && !m_options.quiet)
            std::printf("\n");
        return code;
    }

    // Assumes index i means the same account in the rules' Accounts() and in m_hosts.
    void Summary(int code, int64_t elapsedMs)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::printf("kavro-sync: %s (exit %d)\n", m_reason.c_str(), code);
        const double secs = elapsedMs / 1000.0;
        for (size_t i = 0; i < m_rules->Accounts().size(); ++i) {
            const AccountProgress& p = m_rules->Accounts()[i];
            RunCounts counts = m_hosts[i]->Counts();
            // The received count is taken from the rules' stored count, not from the host's
            // counts.
            counts.received = p.stored;
            // The rate is stored divided by seconds, e.g. 300 mails in 60 s gives 5 mails/s. It is
            // 0 when no time has elapsed, to avoid dividing by zero.
            std::printf("%s: %s; %s; %.1f s, %.0f mails/s; warnings %u, errors %u; store \"%s\"\n", p.name.c_str(),
                        p.ended ? ("ended: " + p.endReason).c_str() : StatusName(p.status), CountsText(counts).c_str(),
                        secs, secs > 0 ? p.stored / secs : 0.0, p.warnings, p.errors, m_hosts[i]->StoreName().c_str());
        }
        std::fflush(stdout);
        m_events.Write("exit", {Num("code", code), Str("reason", m_reason),
                                Num("stored", static_cast<long long>(m_rules->TotalStored()))});
    }

private:
    // Queues work for the main thread. m_mutex guards m_calls, which Loop drains.
    void Post(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(std::move(fn));
        }
        m_wake.notify_all();
    }

    // With -q, only error lines pass. On a terminal, "\r\033[K" first clears the progress line on
    // stdout, so the message does not run into it.
    void Print(bool error, const std::string& line)
    {
        if (m_options.quiet && !error)
            return;
        std::lock_guard<std::mutex> lock(m_printMutex);
        FILE* out = error ? stderr : stdout;
        if (m_terminal)
            std::fprintf(stdout, "\r\033[K");
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    }

    // Runs on the host thread that reported MA_STATUS_PWD_REQUIRED.
    void HandlePassword(size_t account, const std::string& prompt)
    {
        const AccountOptions& a = m_options.accounts[account];
        Print(true, a.name + ": the server asks for the password" + (prompt.empty() ? "" : ": " + prompt));
        switch (a.onPassword) {
        case OnPassword::Answer:
            // Answers with the password collected before the engines started: from the file, the
            // environment, the configuration or the start-up prompt.
            m_hosts[account]->AnswerPassword(a.password);
            break;
        case OnPassword::Prompt:
            // Reading the terminal blocks, so it is posted to the main loop. While the user types,
            // Loop neither redraws nor decides.
            Post([this, account, prompt] {
                std::string answer;
                if (PromptSecret(prompt.empty() ? "Password: " : prompt + " ", answer)) {
                    m_hosts[account]->AnswerPassword(answer);
                } else {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Without a terminal, the account is ended with kExitLoginRefused.
                    m_rules->EndAccount(account, kExitLoginRefused, "password request not answered (no terminal)");
                }
            });
            break;
        case OnPassword::Fail: {
            std::lock_guard<std::mutex> lock(m_mutex);
            // With fail, the account is ended at once, with no reply to the server.
            m_rules->EndAccount(account, kExitLoginRefused, "password request refused (--on-password fail)");
            break;
        }
        }
    }

    void Wipe(size_t account)
    {
        // Deleting the account's data is not built yet in this host: the request is
        // shown and not confirmed, so the server never hears of a wipe that did not
        // happen.
        Print(true, m_options.accounts[account].name + ": the wipe is not carried out by this version");
    }

    std::string ProgressText(const AccountProgress& p, int64_t elapsedMs) const
    {
        const double secs = elapsedMs / 1000.0;
        char line[256];
        // e.g. 150 mails after 30000 ms gives "NAME: STATUS, 150 mails, 5/s". snprintf cuts
        // anything beyond 255 characters.
        std::snprintf(line, sizeof line, "%s: %s, %llu mails, %.0f/s", p.name.c_str(), StatusName(p.status),
                      static_cast<unsigned long long>(p.stored), secs > 0 ? p.stored / secs : 0.0);
        return line;
    }

    void PlainProgress(int64_t elapsedMs)
    {
        // The lines are built under m_mutex and printed after it is released, so Print never runs
        // while the rules are locked.
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& p : m_rules->Accounts())
                lines.push_back(ProgressText(p, elapsedMs));
        }
        for (auto& l : lines)
            Print(false, l);
    }

    void Redraw(int64_t elapsedMs)
    {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& p : m_rules->Accounts()) {
                text += ProgressText(p, elapsedMs);
                // A bar appears only for a positive --expect. For example, with expect 1000 and
                // 250 stored, share is 0.25: 5 of 20 '#', "25%", and after 60 s an estimate of 60
                // × 0.75 / 0.25 = 180 s left.
                if (m_options.expect && *m_options.expect > 0) {
                    const double share = std::min(1.0, double(p.stored) / double(*m_options.expect));
                    const int filled = static_cast<int>(share * 20);
                    text += " [" + std::string(filled, '#') + std::string(20 - filled, '.') + "] " +
                            std::to_string(static_cast<int>(share * 100)) + "%";
                    // No estimate is shown before the first item, which would divide by zero, nor
                    // once the target is reached.
                    if (p.stored > 0 && share < 1.0) {
                        const double eta = elapsedMs / 1000.0 * (1.0 - share) / share;
                        text += " " + std::to_string(static_cast<int>(eta)) + " s left";
                    }
                }
                text += "  ";
            }
        }
        // Holding the print lock keeps a Print from a host thread from interleaving with this
        // line.
        std::lock_guard<std::mutex> lock(m_printMutex);
        std::printf("\r\033[K%s", text.c_str());
        std::fflush(stdout);
    }

    // A reference: the options must outlive the run, which main's stack object does.
    const SyncOptions& m_options;
    AccountStore& m_store;
    EventLog& m_events;
    bool m_terminal;
    std::unique_ptr<RunRules> m_rules;
    std::vector<std::unique_ptr<AccountHost>> m_hosts;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_calls;
    std::mutex m_printMutex;
    // Replaced by the signal text or the rules' reason when Loop ends; Summary prints it.
    std::string m_reason = "synchronised";
};

// The sink of login tests: each account's first verdict (LoginTestVerdict) is
// kept; status reports go to the events file.
class LoginCheck : public RunSink {
public:
    // Both vectors are sized to the account count, so every account index is valid.
    LoginCheck(const SyncOptions& options, EventLog& events)
        : m_options(options), m_events(events), m_verdicts(options.accounts.size()), m_texts(options.accounts.size())
    {
    }

    // Every report goes to the events file. Only reports that LoginTestVerdict maps to a code
    // count toward the verdict.
    void OnStatus(size_t account, int status, int value, const std::string& text) override
    {
        m_events.Write(status == MA_STATUS_ERROR ? "error" : status == MA_STATUS_WARNING ? "warning" : "status",
                       {Str("account", m_options.accounts[account].name), Num("status", status),
                        Num("value", value), Str("text", text)});
        const std::optional<int> verdict = LoginTestVerdict(status, value);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first verdict per account wins; later ones are ignored.
        if (!verdict || m_verdicts[account])
            return;
        m_verdicts[account] = verdict;
        // The text depends on the status: an error gives "login refused" with the server's text, a
        // password request means the user is known, and any other verdict means logged in.
        m_texts[account] = status == MA_STATUS_ERROR ? "login refused (" + text + ")"
                           : status == MA_STATUS_PWD_REQUIRED ? "the server knows the user and asks for a password"
                                                              : std::string("logged in");
        m_wake.notify_all();
    }
    void OnStatistics(size_t, const CHVStatistics&) override {}
    void OnStored(size_t, unsigned, const std::string&, uint64_t) override {}
    void OnAccountChanged(size_t, const CMAAccount&) override {}

    // Waits until every account has a verdict, a signal arrives or `deadlineMs`;
    // the worst exit code (a refusal over a time-out over success) and a line per account.
    int Wait(int64_t deadlineMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Re-checked at least every 100 ms, because the deadline and signals arrive without a
        // notify.
        while (NowMs() < deadlineMs && g_signal.load() == 0 &&
               !std::all_of(m_verdicts.begin(), m_verdicts.end(), [](const auto& v) { return v.has_value(); }))
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
        int code = kExitDone;
        for (size_t i = 0; i < m_verdicts.size(); ++i) {
            // An account with no verdict counts as kExitTimeout.
            const int c = m_verdicts[i].value_or(kExitTimeout);
            std::printf("%s: %s\n", m_options.accounts[i].name.c_str(),
                        m_verdicts[i] ? m_texts[i].c_str() : "no answer within the time-out");
            // A refusal always wins, and a time-out replaces only success. For example, the codes
            // done, timeout, refused give refused. Other codes leave the result unchanged.
            if (c == kExitLoginRefused || (c == kExitTimeout && code == kExitDone))
                code = c;
        }
        std::fflush(stdout);
        return code;
    }

private:
    const SyncOptions& m_options;
    EventLog& m_events;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::optional<int>> m_verdicts;
    std::vector<std::string> m_texts;
};

// Prints the message to stderr and returns `code`, so callers can write `return Fail(...)`.
int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "kavro-sync: %s\n", message.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    // Drops argv[0], as ParseOptions expects.
    std::vector<std::string> args(argv + 1, argv + argc);
    Environment env;
    // getenv returns null when the variable is unset, which ParseOptions reads as unset.
    env.password = std::getenv("KAVRO_PASSWORD");
    env.deviceRoot = std::getenv("KAVRO_DEVICE_ROOT");
    SyncOptions options;
    std::string error;
    if (!ParseOptions(args, env, options, error))
        return Fail(kExitUsage, error + "\n" + UsageText());
    // Help returns before a device root is needed.
    if (options.command == Command::Help) {
        std::printf("%s", UsageText());
        return 0;
    }

    // The device root and the application directory.
    struct stat st {};
    // A device root must contain device.profile; every mapped path below lies under it.
    if (::stat((options.root + "/device.profile").c_str(), &st) != 0)
        return Fail(kExitUsage, "no device at " + options.root + ": create one with `kavro-device create --root " +
                                    options.root + "`");
    // Must come before MapPath, so the application directory is mapped under options.root.
    plat::SetDeviceRoot(options.root);
    const CRMString dataDir(u"\\Program Files\\Kavro");
    const std::string appDir = plat::MapPath(std::u16string_view(u"\\Program Files\\Kavro"));
    std::error_code ec;
    std::filesystem::create_directories(appDir, ec);
    ::chmod(appDir.c_str(), 0700);
    // The returned descriptor is closed at the end of a check or run; a negative value means
    // failure, reported through `error`.
    const int lockFd = LockHost(appDir, error);
    if (lockFd < 0)
        return Fail(kExitUsage, error);

    AccountStore store(appDir + "/kavro-sync.accounts");
    if (!store.Load(error))
        return Fail(kExitUsage, error);

    // The accounts and remove commands work only on the store and return before any engine starts.
    if (options.command == Command::Accounts) {
        for (const auto& a : store.Accounts())
            std::printf("%s\tuser %s\ttype %u\tid %llu\n", Utf8(a.GetName()).c_str(), Utf8(a.GetUser()).c_str(),
                        static_cast<unsigned>(a.GetType()), static_cast<unsigned long long>(a.GetLocal()));
        return 0;
    }
    if (options.command == Command::Remove) {
        if (!store.Remove(options.removeName))
            return Fail(kExitUsage, "no account named " + options.removeName);
        if (!store.Save(error))
            return Fail(kExitUsage, error);
        std::printf("removed %s\n", options.removeName.c_str());
        return 0;
    }
    // Passwords still missing are prompted for here, before any engine starts, so the prompt never
    // appears among progress output.
    for (auto& a : options.accounts)
        if (!a.havePassword) {
            if (!PromptSecret("Password for " + a.name + " (" + a.user + "): ", a.password))
                return Fail(kExitUsage, "account " + a.name +
                                            ": no password (--password-file, KAVRO_PASSWORD or the configuration)");
            a.havePassword = true;
        }

    const bool check = options.command == Command::Check;
    std::vector<CMAAccount> running;
    for (const auto& a : options.accounts) {
        if (check) {
            // A login test leaves the accounts file as it is: the test copy gets
            // its own Local (65535) whatever the account's.
            const CMAAccount* known = store.Find(a.name);
            // A known account keeps its Local in the built copy; a new name passes 0.
            running.push_back(BuildAccount(a, known ? known->GetLocal() : 0));
        } else {
            // Upsert returns the account to run. The store is saved next, and only for a real run.
            running.push_back(store.Upsert(a, plat::TickCount(), appDir));
        }
    }
    if (!check && !store.Save(error))
        return Fail(kExitUsage, error);
    // Both settings files are written before the server is probed; either failure aborts.
    if (!WriteInitSettings(appDir, options, error) || !WriteCurrentSettingsFor(dataDir, options, error))
        return Fail(kExitUsage, error);

    std::string host;
    unsigned port = 0;
    // FirstHop gives the host and port to reach first; false means no server is configured.
    if (!FirstHop(dataDir, options, host, port))
        return Fail(kExitUsage, "no server: give --server HOST[:PORT] or server = in [sync]");
    const std::string unreachable = ProbeServer(host, port, 10000);
    // An unreachable server ends with kExitUnreachable before any engine starts.
    if (!unreachable.empty())
        return Fail(kExitUnreachable, unreachable);

    EventLog events;
    // Events are written to a file only when --events is given.
    if (!options.eventsFile.empty() && !events.Open(options.eventsFile))
        return Fail(kExitUsage, "cannot open the event file " + options.eventsFile);

    // A log level of -1 (not given) becomes 1.
    DbgLogger logger(options.logLevel >= 0 ? options.logLevel : 1);
    const std::u16string logPath = u"\\Program Files\\Kavro\\log.txt";
    logger.SetFiles(logPath.c_str(), nullptr, nullptr);

    // The handlers are installed just before the engines start. Ignoring SIGPIPE turns a write to
    // a closed socket or pipe into an error return instead of ending the process.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    if (check) {
        // The login test: one host per account in test mode; its engine folder
        // (the test copy's Local) is removed afterwards.
        const double limit = options.timeoutSeconds ? *options.timeoutSeconds : 300.0;
        LoginCheck sink(options, events);
        std::vector<std::unique_ptr<AccountHost>> hosts;
        int code = kExitDone;
        for (size_t i = 0; i < running.size(); ++i) {
            hosts.push_back(std::make_unique<AccountHost>(i, running[i], options.accounts[i], dataDir, &logger, &sink));
            hosts.back()->SetLoginTest();
            // A failed start skips the wait, but every host created so far is still stopped below.
            if (hosts.back()->Start() != 0) {
                std::fprintf(stderr, "kavro-sync: %s: the engine did not start\n", options.accounts[i].name.c_str());
                code = kExitEngineError;
            }
        }
        if (code == kExitDone)
            code = sink.Wait(NowMs() + static_cast<int64_t>(limit * 1000));
        for (auto& h : hosts)
            h->Stop();
        // Removes the engine folder of the test copy, named by kLoginTestLocal; errors go to `ec`.
        std::filesystem::remove_all(appDir + "/" + std::to_string(kLoginTestLocal), ec);
        events.Write("exit", {Num("code", code), Str("reason", "login test")});
        ::close(lockFd);
        return code;
    }

    const bool once = options.mode == RunMode::Once;
    // Matches SyncOptions: 600 s for --once, and -1 (no limit) otherwise.
    double timeout = options.timeoutSeconds ? *options.timeoutSeconds : (once ? 600.0 : -1.0);
    std::vector<std::string> names;
    for (const auto& a : options.accounts)
        names.push_back(a.name);
    const int64_t start = NowMs();
    SyncRun run(options, store, events, std::string());
    // Seconds become milliseconds, e.g. --idle 3 gives 3000. A timeout of -1 stays -1.
    run.SetRules(std::make_unique<RunRules>(names, once, options.expect.value_or(0),
                                            static_cast<int64_t>(options.idleSeconds * 1000),
                                            timeout < 0 ? -1 : static_cast<int64_t>(timeout * 1000), start));
    // Each host reports to `run` under the same index i as options.accounts.
    for (size_t i = 0; i < running.size(); ++i)
        run.AddHost(std::make_unique<AccountHost>(i, running[i], options.accounts[i], dataDir, &logger, &run));
    int code = kExitDone;
    // The first failed start stops starting further hosts, and Loop is skipped with
    // kExitEngineError.
    for (auto& h : run.Hosts()) {
        const int r = h->Start();
        if (r != 0) {
            std::fprintf(stderr, "kavro-sync: %s: the engine did not start (%d)\n", h->Account().GetName().IsEmpty()
                                                                                         ? "account"
                                                                                         : Utf8(h->Account().GetName()).c_str(),
                         r);
            code = kExitEngineError;
            break;
        }
    }
    if (code == kExitDone)
        code = run.Loop();
    // Every host is stopped before Summary reads their counts.
    for (auto& h : run.Hosts())
        h->Stop();
    run.Summary(code, NowMs() - start);
    ::close(lockFd);
    return code;
}
