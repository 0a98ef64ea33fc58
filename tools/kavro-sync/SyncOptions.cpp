/*
 * Parses the command line and an optional GLib key file into SyncOptions and a list of
 * AccountOptions. ParseOptions takes the command word first, then finds any --config and loads it
 * through LoadConfig, whose [sync] and [account NAME] groups pass each key to ApplySyncKey or
 * ApplyAccountKey. It then walks the flags: sync flags apply at once, while account flags are
 * gathered per --account and applied afterwards over the configured values. The account list, the
 * device root and the environment password are settled last, and `out` is written only on success.
 */
#include "tools/kavro-sync/SyncOptions.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace ksync {
namespace {

// Lets a unique_ptr free the key file on every return path of LoadConfig.
struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// Accepts plain decimal digits only, so signs and whitespace that strtoull would allow are
// refused; 20 characters is the length of the largest uint64. For example "65536" with max 65535
// gives false, and on any failure `out` is left as it was.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // strtoull sets errno only on failure, so it is cleared first; a 20-digit value above the
    // uint64 range then shows up as ERANGE.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v > max)
        return false;
    out = v;
    return true;
}

// strtod also takes fractions and exponents such as "1.5" or "2e3". The test !(v >= 0) refuses NaN
// as well as negatives, "inf" fails the 1e7 bound, and trailing text fails the *end check.
bool ParseSeconds(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != 0 || !(v >= 0) || v > 1e7)
        return false;
    out = v;
    return true;
}

// Matches these exact, case-sensitive spellings, so "True" fails; `out` is untouched on failure.
bool ParseBool(const std::string& text, bool& out)
{
    if (text == "true" || text == "yes" || text == "1") {
        out = true;
        return true;
    }
    if (text == "false" || text == "no" || text == "0") {
        out = false;
        return true;
    }
    return false;
}

// MODE:HOST:PORT, the host may be a bracketed IPv6 literal.
bool ParseProxy(const std::string& text, ProxyOptions& proxy)
{
    // The mode is taken before the first colon and the port after the last, and everything between
    // is the host, so an IPv6 literal with colons survives. For example "2:[::1]:8080" gives mode
    // 2, host ::1 and port 8080, while "2:8080" fails because first == last.
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    if (first == std::string::npos || last == first)
        return false;
    uint64_t mode = 0, port = 0;
    if (!ParseUnsigned(text.substr(0, first), 5, mode) || mode == 0)
        return false;
    if (!ParseUnsigned(text.substr(last + 1), 65535, port) || port == 0)
        return false;
    std::string host = text.substr(first + 1, last - first - 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        return false;
    // Fields are written only after every check passes, so on failure the caller's proxy,
    // including the user and password kept by value_or, is unchanged.
    proxy.mode = static_cast<int>(mode);
    proxy.host = host;
    proxy.port = static_cast<uint32_t>(port);
    return true;
}

// A value with no colon, or one ending in ']' (a bracketed host with no port), is accepted without
// a port check. Otherwise the text after the last colon must be a port from 1 to 65535 with
// something before it: "host:993" passes, while "host:" and ":993" fail.
bool ValidServer(const std::string& text)
{
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.back() == ']')
        return true;
    uint64_t port = 0;
    return colon > 0 && ParseUnsigned(text.substr(colon + 1), 65535, port) && port > 0;
}

// Applies one account key (file or flag) to `a`. `what` names it in errors.
bool ApplyAccountKey(AccountOptions& a, const std::string& key, const std::string& value, const std::string& what,
                     std::string& error)
{
    uint64_t n = 0;
    bool b = false;
    // Puts `what` in front of the message and returns false, so each branch can end with return
    // bad(...).
    auto bad = [&](const char* form) {
        error = what + ": " + form;
        return false;
    };
    if (key == "user") {
        if (value.empty())
            return bad("must not be empty");
        a.user = value;
    } else if (key == "password") {
        a.password = value;
        // havePassword is set even for an empty value, so ParseOptions will not put the
        // environment password over it.
        a.havePassword = true;
    } else if (key == "password_file") {
        if (!ReadSecretFile(value, a.password))
            return bad("cannot read the password file");
        a.havePassword = true;
    } else if (key == "email") {
        a.email = value;
    } else if (key == "type") {
        // Accepts 0 to 10 except 8 and 9.
        if (!ParseUnsigned(value, 10, n) || n == 8 || n == 9)
            return bad("expected an account type 0-7 or 10");
        a.type = static_cast<unsigned>(n);
    } else if (key == "days_back") {
        if (!ParseUnsigned(value, 100000, n))
            return bad("expected a number of days");
        a.daysBack = static_cast<uint32_t>(n);
    } else if (key == "truncate") {
        if (!ParseUnsigned(value, 0xFFFFFFFFu, n))
            return bad("expected a number of characters");
        a.truncate = static_cast<uint32_t>(n);
    } else if (key == "auto_download") {
        if (!ParseUnsigned(value, 0xFFFFFFFFu, n))
            return bad("expected a number of bytes");
        a.autoDownload = static_cast<uint32_t>(n);
    } else if (key == "unread_only") {
        if (!ParseBool(value, b))
            return bad("expected true or false");
        a.unreadOnly = b;
    } else if (key == "subfolders") {
        if (!ParseBool(value, b))
            return bad("expected true or false");
        a.subfolders = b;
    } else if (key == "delete_on_server") {
        if (!ParseBool(value, b))
            return bad("expected true or false");
        a.deleteOnServer = b;
    } else if (key == "folders") {
        std::string e;
        // ParseFolders replaces the whole list and leaves a.folders untouched when it fails.
        if (!ParseFolders(value, a.folders, e))
            return bad(e.c_str());
    } else if (key == "max_items") {
        // Accepts values up to one below the largest 32-bit value.
        if (!ParseUnsigned(value, 0xFFFFFFFEu, n))
            return bad("expected a number of items");
        a.maxItems = static_cast<uint32_t>(n);
    } else if (key == "signature") {
        a.signature = value;
    } else if (key == "on_wipe") {
        if (value == "ignore")
            a.onWipe = OnWipe::Ignore;
        else if (value == "obey")
            a.onWipe = OnWipe::Obey;
        else
            return bad("expected ignore or obey");
    } else if (key == "on_password") {
        if (value == "answer")
            a.onPassword = OnPassword::Answer;
        else if (value == "prompt")
            a.onPassword = OnPassword::Prompt;
        else if (value == "fail")
            a.onPassword = OnPassword::Fail;
        else
            return bad("expected answer, prompt or fail");
    } else {
        // Unknown keys are errors, so a misspelt key in the file makes loading fail instead of
        // being skipped.
        error = what + ": unknown key";
        return false;
    }
    return true;
}

// Each proxy key starts from the proxy already stored, or from a default one, so proxy, proxy_user
// and the password may come in any order. Credentials given alone still create a proxy, and
// ParseOptions then refuses it when its mode is 0.
bool ApplySyncKey(SyncOptions& o, const std::string& key, const std::string& value, const std::string& what,
                  std::string& error)
{
    uint64_t n = 0;
    bool b = false;
    if (key == "server") {
        if (!ValidServer(value)) {
            error = what + ": expected HOST[:PORT]";
            return false;
        }
        o.server = value;
    } else if (key == "proxy") {
        ProxyOptions p = o.proxy.value_or(ProxyOptions{});
        if (!ParseProxy(value, p)) {
            error = what + ": expected MODE:HOST:PORT with MODE 1-5";
            return false;
        }
        o.proxy = p;
    } else if (key == "proxy_user") {
        ProxyOptions p = o.proxy.value_or(ProxyOptions{});
        p.user = value;
        o.proxy = p;
    } else if (key == "proxy_password" || key == "proxy_password_file") {
        ProxyOptions p = o.proxy.value_or(ProxyOptions{});
        if (key == "proxy_password")
            p.password = value;
        else if (!ReadSecretFile(value, p.password)) {
            error = what + ": cannot read the password file";
            return false;
        }
        o.proxy = p;
    } else if (key == "tunnel") {
        if (!ParseBool(value, b)) {
            error = what + ": expected true or false";
            return false;
        }
        o.tunnel = b;
    } else if (key == "keep_alive") {
        // Accepts 1 to 86400 seconds; zero is refused.
        if (!ParseUnsigned(value, 86400, n) || n == 0) {
            error = what + ": expected a period in seconds";
            return false;
        }
        o.keepAlive = static_cast<uint32_t>(n);
    } else if (key == "key_fill_cycle") {
        // Stored as given, with no check.
        o.keyFillCycle = value;
    } else {
        error = what + ": unknown key";
        return false;
    }
    return true;
}

// Finds an account by name in linear order. A new account starts with DefaultFolders, so one with
// no folders key still has folder kinds. The returned reference lives only until the next
// push_back on `list`.
AccountOptions& FindOrAdd(std::vector<AccountOptions>& list, const std::string& name)
{
    for (auto& a : list)
        if (a.name == name)
            return a;
    AccountOptions a;
    a.name = name;
    a.folders = DefaultFolders();
    list.push_back(a);
    return list.back();
}

// Stops at the first bad group or key. Keys applied before that stay in `o` and `accounts`, but
// the caller then returns false.
bool LoadConfig(const std::string& path, SyncOptions& o, std::vector<AccountOptions>& accounts, std::string& error)
{
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    GError* gerror = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &gerror)) {
        // The GError message is copied into `error` before the GError is freed.
        error = "cannot read configuration " + path + ": " + (gerror ? gerror->message : "unknown error");
        if (gerror)
            g_error_free(gerror);
        return false;
    }
    gsize groupCount = 0;
    char** groups = g_key_file_get_groups(file.get(), &groupCount);
    bool ok = true;
    for (gsize g = 0; ok && g < groupCount; ++g) {
        const std::string group = groups[g];
        const bool isSync = group == "sync";
        // rfind with position 0 tests for the prefix; the size test refuses an empty name. Two
        // groups with the same name merge into one account through FindOrAdd.
        const bool isAccount = group.rfind("account ", 0) == 0 && group.size() > 8;
        if (!isSync && !isAccount) {
            error = "configuration: unknown group [" + group + "]";
            ok = false;
            break;
        }
        AccountOptions* account = isAccount ? &FindOrAdd(accounts, group.substr(8)) : nullptr;
        gsize keyCount = 0;
        char** keys = g_key_file_get_keys(file.get(), groups[g], &keyCount, nullptr);
        for (gsize k = 0; ok && keys && k < keyCount; ++k) {
            // A key whose value cannot be read becomes an empty string, and ApplySyncKey or
            // ApplyAccountKey then judges it.
            char* raw = g_key_file_get_string(file.get(), groups[g], keys[k], nullptr);
            const std::string value = raw ? raw : "";
            g_free(raw);
            const std::string what = "[" + group + "] " + keys[k];
            ok = isSync ? ApplySyncKey(o, keys[k], value, what, error)
                        : ApplyAccountKey(*account, keys[k], value, what, error);
        }
        g_strfreev(keys);
    }
    g_strfreev(groups);
    return ok;
}

}  // namespace

// In the ParseFolders table these are inbox, outbox, sent, drafts, deleted, calendar and contacts;
// tasks (8) and notes (10) are left out.
std::vector<unsigned> DefaultFolders()
{
    return {1, 2, 3, 4, 6, 7, 9};
}

// Words are split on commas, semicolons or spaces. Empty words from neighbouring separators are
// skipped and duplicates are kept, so "inbox, sent" gives {1, 3}. Empty text gives an empty list
// and succeeds, and `kinds` changes only on success.
bool ParseFolders(const std::string& text, std::vector<unsigned>& kinds, std::string& error)
{
    static const std::map<std::string, unsigned> names = {
        {"inbox", 1}, {"outbox", 2}, {"sent", 3},    {"drafts", 4}, {"deleted", 6},
        {"calendar", 7}, {"tasks", 8}, {"contacts", 9}, {"notes", 10}};
    std::vector<unsigned> out;
    size_t start = 0;
    // The <= lets the last word, which has no separator after it, be read; start = end + 1 past
    // the end then stops the loop.
    while (start <= text.size()) {
        size_t end = text.find_first_of(",; ", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!word.empty()) {
            auto it = names.find(word);
            if (it == names.end()) {
                error = "unknown folder kind " + word;
                return false;
            }
            out.push_back(it->second);
        }
        start = end + 1;
    }
    kinds = out;
    return true;
}

// Only the first line is the secret, and a trailing '\r' is dropped for files with CRLF endings.
// An empty file sets failbit but not badbit, so it returns true with an empty secret.
bool ReadSecretFile(const std::string& path, std::string& secret)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    std::getline(in, line);
    if (in.bad())
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    secret = line;
    return true;
}

bool ParseOptions(const std::vector<std::string>& args, const Environment& env, SyncOptions& out, std::string& error)
{
    SyncOptions o;
    size_t i = 0;
    if (!args.empty()) {
        // The command word is recognised only in first position; otherwise o.command keeps its
        // default.
        if (args[0] == "check") {
            o.command = Command::Check;
            i = 1;
        } else if (args[0] == "accounts") {
            o.command = Command::Accounts;
            i = 1;
        } else if (args[0] == "remove") {
            o.command = Command::Remove;
            // The name must follow at once and must not look like a flag.
            if (args.size() < 2 || args[1].empty() || args[1][0] == '-') {
                error = "remove: expected an account name";
                return false;
            }
            o.removeName = args[1];
            i = 2;
        }
    }

    // First pass: the configuration (flags override it whatever their position).
    for (size_t k = i; k < args.size(); ++k)
        if (args[k] == "--config") {
            if (k + 1 >= args.size()) {
                error = "--config: expected a file";
                return false;
            }
            o.config = args[k + 1];
        }
    std::vector<AccountOptions> configured;
    if (!o.config.empty() && !LoadConfig(o.config, o, configured, error))
        return false;

    // Account flags before any --account apply to an account named by --user.
    std::vector<AccountOptions> named;   // accounts the command line names, in order
    std::vector<std::pair<std::string, std::string>> pending;  // flags of the current account
    std::string current;
    bool haveCurrent = false;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> flagSets;
    // Saves the current flag set when an --account was named or flags are waiting. Flags given
    // before any --account therefore form a set with an empty name.
    auto close = [&]() {
        if (haveCurrent || !pending.empty())
            flagSets.emplace_back(current, pending);
        pending.clear();
        haveCurrent = false;
        current.clear();
    };

    static const std::map<std::string, std::string> accountFlags = {
        {"--user", "user"},           {"--password-file", "password_file"}, {"--email", "email"},
        {"--type", "type"},           {"--days-back", "days_back"},         {"--truncate", "truncate"},
        {"--auto-download", "auto_download"}, {"--folders", "folders"},   {"--max-items", "max_items"},
        {"--signature", "signature"}, {"--on-wipe", "on_wipe"},             {"--on-password", "on_password"}};
    static const std::map<std::string, std::string> syncFlags = {
        {"--server", "server"}, {"--proxy", "proxy"}, {"--proxy-user", "proxy_user"},
        {"--proxy-password-file", "proxy_password_file"}, {"--keep-alive", "keep_alive"},
        {"--key-fill-cycle", "key_fill_cycle"}};

    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                error = a + ": expected a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        uint64_t n = 0;
        // Only the part before '=' goes into the message, so the password itself is never echoed.
        if (a == "--password" || a.rfind("--password=", 0) == 0 || a == "--proxy-password") {
            // Named without its value: the value is the secret.
            error = a.substr(0, a.find('=')) + ": a password is never given on the command line (other users can read it); use "
                        "--password-file, KAVRO_PASSWORD or the configuration";
            return false;
        } else if (a == "-h" || a == "--help") {
            o.command = Command::Help;
            out = o;
            return true;
        } else if (a == "--config") {
            // The value was already read in the first pass, which also checked that it is present.
            ++i;
        } else if (a == "--root") {
            if (!value(o.root))
                return false;
        } else if (a == "--once") {
            // Repeating the same mode is accepted; only mixing --once and --push fails.
            if (o.mode == RunMode::Push) {
                error = "--once and --push exclude each other";
                return false;
            }
            o.mode = RunMode::Once;
        } else if (a == "--push") {
            if (o.mode == RunMode::Once) {
                error = "--once and --push exclude each other";
                return false;
            }
            o.mode = RunMode::Push;
        } else if (a == "--expect") {
            if (!value(v))
                return false;
            if (!ParseUnsigned(v, 100000000, n) || n == 0) {
                error = "--expect: expected a positive number of items";
                return false;
            }
            o.expect = n;
        } else if (a == "--idle" || a == "--timeout") {
            if (!value(v))
                return false;
            double s = 0;
            if (!ParseSeconds(v, s)) {
                error = a + ": expected seconds";
                return false;
            }
            if (a == "--idle")
                o.idleSeconds = s;
            else
                o.timeoutSeconds = s;
        } else if (a == "--events") {
            if (!value(o.eventsFile))
                return false;
        } else if (a == "--log-level") {
            if (!value(v))
                return false;
            if (!ParseUnsigned(v, 5, n)) {
                error = "--log-level: expected 0-5";
                return false;
            }
            o.logLevel = static_cast<int>(n);
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--tunnel") {
            o.tunnel = true;
        } else if (a == "--account") {
            if (!value(v))
                return false;
            if (v.empty()) {
                error = "--account: expected a name";
                return false;
            }
            // A new --account ends the set of the one before it.
            close();
            current = v;
            haveCurrent = true;
        } else if (a == "--unread-only" || a == "--delete-on-server") {
            // These switches take no value and are stored as "true", then go through
            // ApplyAccountKey like the other account flags.
            pending.emplace_back(a == "--unread-only" ? "unread_only" : "delete_on_server", "true");
        } else if (auto f = accountFlags.find(a); f != accountFlags.end()) {
            if (!value(v))
                return false;
            pending.emplace_back(f->second, v);
        } else if (auto s = syncFlags.find(a); s != syncFlags.end()) {
            if (!value(v))
                return false;
            // Sync flags apply at once, after the configuration, so they override it; a later flag
            // overrides an earlier one.
            if (!ApplySyncKey(o, s->second, v, a, error))
                return false;
        } else {
            error = "unknown argument " + a;
            return false;
        }
    }
    close();

    // A set with no name takes the last --user value in it. For example, "--user bob --type 1"
    // with no --account makes or updates the account "bob".
    for (auto& [name, flags] : flagSets) {
        std::string accountName = name;
        if (accountName.empty()) {
            for (auto& [k, v] : flags)
                if (k == "user")
                    accountName = v;
            if (accountName.empty()) {
                error = "account flags need --account NAME or --user";
                return false;
            }
        }
        AccountOptions& acc = FindOrAdd(configured, accountName);
        for (auto& [k, v] : flags) {
            // Rebuilds the flag name for error messages, turning days_back into --days-back.
            std::string flag = "--" + k;
            for (auto& c : flag)
                if (c == '_')
                    c = '-';
            if (!ApplyAccountKey(acc, k, v, flag, error))
                return false;
        }
        // `named` keeps the order of first appearance. A name that appears again is replaced by
        // the latest merged copy from `configured`.
        bool seen = false;
        for (auto& n2 : named)
            seen |= n2.name == accountName;
        if (!seen)
            named.push_back(acc);
        else
            for (auto& n2 : named)
                if (n2.name == accountName)
                    n2 = acc;
    }
    // When the command line names accounts, only those are used; otherwise every configured
    // account is.
    o.accounts = named.empty() ? configured : named;

    if (o.root.empty() && env.deviceRoot)
        o.root = env.deviceRoot;
    if (o.root.empty() && o.command != Command::Help) {
        error = "no device root: give --root DIR or set KAVRO_DEVICE_ROOT";
        return false;
    }
    if (o.command == Command::Run || o.command == Command::Check) {
        if (o.accounts.empty()) {
            error = "no account: give --account NAME --user U ... or a configuration with [account NAME]";
            return false;
        }
        for (auto& acc : o.accounts) {
            if (acc.user.empty()) {
                error = "account " + acc.name + ": no user (--user or user =)";
                return false;
            }
            // The environment password fills in only where no password was configured, and only
            // for Run and Check.
            if (!acc.havePassword && env.password) {
                acc.password = env.password;
                acc.havePassword = true;
            }
        }
    }
    // Proxy credentials alone leave the mode at its default, and a mode of 0 is refused here.
    if (o.proxy && o.proxy->mode == 0) {
        error = "proxy credentials without --proxy MODE:HOST:PORT";
        return false;
    }
    out = o;
    return true;
}

// Returns a static string, so the caller must not free it.
const char* UsageText()
{
    return "usage: kavro-sync [--root DIR] [--config FILE] [ACCOUNT...] [--once | --push] [--expect N]\n"
           "                  [--idle S] [--timeout S] [--events FILE] [--log-level N] [-q]\n"
           "       kavro-sync check [--root DIR] [--config FILE] [ACCOUNT...]\n"
           "       kavro-sync accounts [--root DIR] | kavro-sync remove NAME [--root DIR]\n"
           "ACCOUNT: --account NAME --server HOST[:PORT] --user U --password-file F --email E --type N\n"
           "         --days-back N --truncate N --auto-download N --folders LIST --max-items N\n"
           "         --signature TEXT --on-wipe ignore|obey --on-password answer|prompt|fail\n"
           "         --unread-only --delete-on-server\n"
           "         --proxy MODE:HOST:PORT --proxy-user U --proxy-password-file F --tunnel\n"
           "The password comes from --password-file, KAVRO_PASSWORD, the configuration or a prompt.\n"
           "Exit codes: 0 done, 1 engine error, 2 usage/configuration/device root/second instance,\n"
           "3 login refused, 4 server unreachable, 5 time-out.\n";
}

}  // namespace ksync
