/*
 * Builds a ServerConfig from a key file and from command-line flags. LoadConfigFile reads it with
 * GLib's key file parser: one [server] group and any number of [account NAME] groups, each key
 * applied by ApplyServerKey or ApplyAccountKey, and any unknown group, unknown key or malformed
 * value stops the load with an error that names it. ParseCommandLine loads every --config file in
 * a first pass, then applies the other flags on top, where the one-account flags build an account
 * that replaces a configured one of the same user. CheckAccounts runs after each file and once
 * more at the end.
 */
#include "tools/kavro-server/ServerConfig.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace kserver {

namespace {

// Frees the strings GLib returns, which come from g_malloc.
struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// Only plain digits pass, so a sign, spaces or "0x" that strtoull would accept are refused; 20
// digits are enough for any uint64_t, and errno catches the 20-digit values beyond it. "65536"
// with max 65535 fails.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v > max)
        return false;
    out = v;
    return true;
}

bool ParseBool(const std::string& text, bool& out)
{
    if (text == "true" || text == "1" || text == "yes" || text == "on") {
        out = true;
        return true;
    }
    if (text == "false" || text == "0" || text == "no" || text == "off") {
        out = false;
        return true;
    }
    return false;
}

// Leading spaces and tabs are cut; at the end CR and LF are cut as well.
std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

// The whole file without its trailing line end; false when it cannot be read.
bool ReadSecretFile(const std::string& path, std::string& out)
{
    // Read in binary so nothing is translated; only line ends at the very end are stripped, so
    // "abc\r\n" yields "abc" while inner line breaks stay.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return true;
}

// Items are split on ',' or ';' and blank items skipped: " a:1, ;[::1]:2" gives "a:1" and
// "[::1]:2". Each is checked with ParseListenAddress but kept as text; `out` is cleared first,
// even when the list then fails, and an empty list fails.
bool IsValidListenList(const std::string& value, std::vector<std::string>& out)
{
    out.clear();
    std::string item;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ',' || value[i] == ';') {
            const std::string t = Trim(item);
            if (!t.empty()) {
                ListenAddress a;
                if (!ParseListenAddress(t, a))
                    return false;
                out.push_back(t);
            }
            item.clear();
        } else {
            item += value[i];
        }
    }
    return !out.empty();
}

// Applies one [server] key; false when the value is not of its form.
bool ApplyServerKey(ServerConfig& c, const std::string& key, const std::string& v, bool& known)
{
    // known stays true for every recognised key, so a false return means a bad value; only the
    // fall-through at the end clears it.
    known = true;
    uint64_t n = 0;
    if (key == "listen")
        return IsValidListenList(v, c.listen);
    if (key == "state") {
        // An empty value is stored and still fails the key.
        c.state = v;
        return !v.empty();
    }
    if (key == "log") {
        c.log = v;
        return true;
    }
    if (key == "events") {
        c.events = v;
        return true;
    }
    if (key == "control") {
        c.control = v;
        return true;
    }
    if (key == "script") {
        c.script = v;
        return true;
    }
    if (key == "port_file") {
        c.portFile = v;
        return true;
    }
    if (key == "http_answers") {
        if (v == "chunked")
            c.httpAnswers = HttpAnswers::Chunked;
        else if (v == "length")
            c.httpAnswers = HttpAnswers::Length;
        else
            return false;
        return true;
    }
    if (key == "http_push") {
        if (v == "push")
            c.httpPush = HttpPush::Push;
        else if (v == "paired")
            c.httpPush = HttpPush::Paired;
        else
            return false;
        return true;
    }
    if (key == "on_second_login") {
        if (v == "pd11")
            c.onSecondLogin = SecondLogin::Pd11;
        else if (v == "close-old")
            c.onSecondLogin = SecondLogin::CloseOld;
        else
            return false;
        return true;
    }
    if (key == "bad_login_answer") {
        if (v == "error401")
            c.badLoginAnswer = BadLoginAnswer::Error401;
        else if (v == "status4")
            c.badLoginAnswer = BadLoginAnswer::Status4;
        else
            return false;
        return true;
    }
    if (key == "key_fill_cycle") {
        c.keyFillCycle = v;
        return true;
    }
    struct Number {
        const char* key;
        uint64_t min;
        uint64_t max;
    };
    // Each number key with its inclusive range: attachment_chunk=512 fails its minimum of 1024,
    // peer_os=256 fails its maximum of 255.
    static const Number kNumbers[] = {
        {"window", 1, 1u << 20},           {"window_bytes", 1, 1ull << 40},   {"resend_after", 1, 86400 * 30},
        {"give_up_after", 1, 1000},        {"idle_timeout", 1, 86400 * 30},   {"rescan_interval", 1, 86400},
        {"attachment_chunk", 1024, 1ull << 31}, {"max_sessions", 1, 1u << 20}, {"peer_os", 0, 255},
        {"peer_mail_system", 0, 255},
    };
    for (const Number& num : kNumbers) {
        if (key != num.key)
            continue;
        if (!ParseUnsigned(v, num.max, n) || n < num.min)
            return false;
        // This chain must name every key of the table: a key listed there but missing here would
        // be written to peerMailSystem.
        if (key == "window")
            c.window = static_cast<uint32_t>(n);
        else if (key == "window_bytes")
            c.windowBytes = n;
        else if (key == "resend_after")
            c.resendAfter = static_cast<uint32_t>(n);
        else if (key == "give_up_after")
            c.giveUpAfter = static_cast<uint32_t>(n);
        else if (key == "idle_timeout")
            c.idleTimeout = static_cast<uint32_t>(n);
        else if (key == "rescan_interval")
            c.rescanInterval = static_cast<uint32_t>(n);
        else if (key == "attachment_chunk")
            c.attachmentChunk = n;
        else if (key == "max_sessions")
            c.maxSessions = static_cast<uint32_t>(n);
        else if (key == "peer_os")
            c.peerOs = static_cast<uint8_t>(n);
        else
            c.peerMailSystem = static_cast<uint8_t>(n);
        return true;
    }
    known = false;
    return false;
}

// Applies one [account] key; false when the value is not of its form.
bool ApplyAccountKey(AccountConfig& a, const std::string& key, const std::string& v, bool& known)
{
    known = true;
    uint64_t n = 0;
    if (key == "user") {
        a.user = v;
        return !v.empty();
    }
    if (key == "password") {
        a.password = v;
        return true;
    }
    // password and password_file both write a.password, so whichever of them is applied later
    // wins.
    if (key == "password_file")
        return ReadSecretFile(v, a.password);
    if (key == "type") {
        if (!ParseUnsigned(v, 255, n))
            return false;
        a.type = static_cast<int>(n);
        return true;
    }
    if (key == "email") {
        a.email = v;
        return true;
    }
    if (key == "display_name") {
        a.displayName = v;
        return true;
    }
    if (key == "mailbox_password") {
        a.mailboxPassword = v;
        return true;
    }
    if (key == "maildir") {
        a.maildir = v;
        return true;
    }
    if (key == "contacts") {
        a.contacts = v;
        return true;
    }
    if (key == "calendar") {
        a.calendar = v;
        return true;
    }
    if (key == "blocked")
        return ParseBool(v, a.blocked);
    if (key == "policy.delete_on_mobile_only") {
        bool b = false;
        if (!ParseBool(v, b))
            return false;
        a.policy.deleteOnMobileOnly = b;
        return true;
    }
    if (key == "policy.lock_rules") {
        // Only 0 and 1 pass.
        if (!ParseUnsigned(v, 1, n))
            return false;
        a.policy.lockRules = static_cast<int>(n);
        return true;
    }
    // These keys are optional fields: a key never given leaves the field empty, while a value of 0
    // is stored as 0.
    std::optional<uint32_t>* field = nullptr;
    if (key == "policy.days_back")
        field = &a.policy.daysBack;
    else if (key == "policy.truncate_size")
        field = &a.policy.truncateSize;
    else if (key == "policy.auto_download_size")
        field = &a.policy.autoDownloadSize;
    else if (key == "policy.outbox_attach_size")
        field = &a.policy.outboxAttachSize;
    if (!field) {
        known = false;
        return false;
    }
    if (!ParseUnsigned(v, 0xFFFFFFFFu, n))
        return false;
    *field = static_cast<uint32_t>(n);
    return true;
}

// Stops at the first account without a user, without a password, or whose user (compared exactly)
// was already seen; zero accounts pass.
bool CheckAccounts(const ServerConfig& c, std::string& error)
{
    std::set<std::string> users;
    for (const AccountConfig& a : c.accounts) {
        if (a.user.empty()) {
            error = "[account " + a.name + "] user: missing";
            return false;
        }
        if (a.password.empty()) {
            error = "[account " + a.name + "] password: missing (password or password_file)";
            return false;
        }
        if (!users.insert(a.user).second) {
            error = "[account " + a.name + "] user: configured twice";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress& out)
{
    // The last colon splits host from port, so "[::1]:8080" gives host "::1" and port 8080; ":80"
    // is refused, and "[]:80" fails on an empty host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    uint64_t port = 0;
    if (host.empty() || !ParseUnsigned(text.substr(colon + 1), 65535, port))
        return false;
    out.host = host;
    out.port = static_cast<uint16_t>(port);
    return true;
}

bool LoadConfigFile(const std::string& path, ServerConfig& config, std::string& error)
{
    // The unique_ptr frees the key file on every return below.
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    GError* gerror = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &gerror)) {
        error = path + ": " + (gerror ? gerror->message : "cannot be read");
        if (gerror)
            g_error_free(gerror);
        return false;
    }
    bool holdsPassword = false;
    gsize groupCount = 0;
    char** groups = g_key_file_get_groups(file.get(), &groupCount);
    for (gsize g = 0; g < groupCount; ++g) {
        const std::string group = groups[g];
        AccountConfig* account = nullptr;
        // "account " needs a name after it; a group of exactly "account " falls through as
        // unknown. The pointer is taken again for each group, since a later push_back may move the
        // vector.
        if (group.rfind("account ", 0) == 0 && group.size() > 8) {
            config.accounts.push_back(AccountConfig{});
            account = &config.accounts.back();
            account->name = group.substr(8);
        } else if (group != "server") {
            error = "[" + group + "]: unknown group";
            g_strfreev(groups);
            return false;
        }
        gsize keyCount = 0;
        char** keys = g_key_file_get_keys(file.get(), groups[g], &keyCount, nullptr);
        for (gsize k = 0; keys && k < keyCount; ++k) {
            const std::string key = keys[k];
            GString_ raw(g_key_file_get_value(file.get(), groups[g], keys[k], nullptr));
            const std::string value = Trim(raw ? raw.get() : "");
            bool known = false;
            const bool ok = account ? ApplyAccountKey(*account, key, value, known)
                                    : ApplyServerKey(config, key, value, known);
            // Only passwords written in the file itself mark it; password_file keeps the secret
            // elsewhere.
            if (account && (key == "password" || key == "mailbox_password"))
                holdsPassword = true;
            if (!ok) {
                error = "[" + group + "] " + key + (known ? ": invalid value" : ": unknown key");
                g_strfreev(keys);
                g_strfreev(groups);
                return false;
            }
        }
        g_strfreev(keys);
    }
    g_strfreev(groups);
    if (holdsPassword) {
        struct stat st {};
        // Any group or other permission bit gives a warning, not an error: mode 0640 warns, 0600
        // does not; a failed stat gives none.
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            config.warnings.push_back(path + " holds passwords and is readable by others");
    }
    // Accounts from several --config files are appended to one list, so this also catches a user
    // configured in two files.
    return CheckAccounts(config, error);
}

const char* UsageText()
{
    return "usage: kavro-server [--config FILE] [--listen HOST:PORT]... [--state DIR] [--log FILE|-]\n"
           "                    [--events FILE] [--control SOCKET] [--script FILE] [--port-file FILE] [-v|-q]\n"
           "                    [--user U --password-file F --maildir DIR [--contacts DIR] [--calendar DIR]\n"
           "                     [--email E]]\n";
}

CommandLine ParseCommandLine(int argc, const char* const* argv, ServerConfig& config, std::string& error)
{
    // The file first, so that every flag overrides it.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return CommandLine::Help;
        if (arg == "--config") {
            if (i + 1 >= argc) {
                error = "--config needs a value";
                return CommandLine::Bad;
            }
            if (!LoadConfigFile(argv[i + 1], config, error))
                return CommandLine::Bad;
            ++i;
        }
    }
    bool listenGiven = false;
    AccountConfig single;
    bool singleGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The last of -v and -q given wins.
        if (arg == "-v") {
            config.verbosity = 2;
            continue;
        }
        if (arg == "-q") {
            config.verbosity = 0;
            continue;
        }
        // Anything else must be a flag that takes a value, and the value is consumed with it.
        static const char* const kValued[] = {"--config", "--listen", "--state",  "--log",
                                              "--events", "--control", "--script", "--port-file",
                                              "--user",   "--password-file", "--maildir", "--contacts",
                                              "--calendar", "--email"};
        bool valued = false;
        for (const char* v : kValued)
            valued = valued || arg == v;
        if (!valued) {
            error = "unknown argument: " + arg;
            return CommandLine::Bad;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return CommandLine::Bad;
        }
        const std::string value = argv[++i];
        // Its file was already loaded in the first pass.
        if (arg == "--config")
            continue;
        if (arg == "--listen") {
            ListenAddress a;
            if (!ParseListenAddress(value, a)) {
                error = "--listen: not HOST:PORT: " + value;
                return CommandLine::Bad;
            }
            // The first --listen drops the listen list from the files, later ones add to it: a
            // file's "a:1" with --listen b:2 --listen c:3 gives b:2 and c:3.
            if (!listenGiven)
                config.listen.clear();
            listenGiven = true;
            config.listen.push_back(value);
        } else if (arg == "--state") {
            config.state = value;
        } else if (arg == "--log") {
            config.log = value;
        } else if (arg == "--events") {
            config.events = value;
        } else if (arg == "--control") {
            config.control = value;
        } else if (arg == "--script") {
            config.script = value;
        } else if (arg == "--port-file") {
            config.portFile = value;
        } else {
            singleGiven = true;
            if (arg == "--user") {
                single.user = value;
            } else if (arg == "--password-file") {
                if (!ReadSecretFile(value, single.password)) {
                    error = "--password-file: cannot read " + value;
                    return CommandLine::Bad;
                }
            } else if (arg == "--maildir") {
                single.maildir = value;
            } else if (arg == "--contacts") {
                single.contacts = value;
            } else if (arg == "--calendar") {
                single.calendar = value;
            } else {
                single.email = value;
            }
        }
    }
    if (singleGiven) {
        // contacts, calendar and email stay optional; a lone --email still demands the three.
        if (single.user.empty() || single.password.empty() || single.maildir.empty()) {
            error = "the one-account form needs --user, --password-file and --maildir";
            return CommandLine::Bad;
        }
        // The name only serves the "[account NAME]" error texts.
        single.name = single.user;
        // A configured account of the same user is replaced.
        for (auto it = config.accounts.begin(); it != config.accounts.end(); ++it)
            if (it->user == single.user) {
                config.accounts.erase(it);
                break;
            }
        config.accounts.push_back(single);
    }
    if (!CheckAccounts(config, error))
        return CommandLine::Bad;
    return CommandLine::Run;
}

}  // namespace kserver
