// The command line and configuration file of kavro-sync.
//
//   kavro-sync [--root DIR] [--config FILE] [ACCOUNT...] [--once | --push] [--expect N]
//              [--idle S] [--timeout S] [--events FILE] [--log-level N] [-q]
//   kavro-sync check [--root DIR] [--config FILE] [ACCOUNT...]
//   kavro-sync accounts [--root DIR]  |  kavro-sync remove NAME [--root DIR]
//   ACCOUNT: --account NAME --server HOST[:PORT] --user U --password-file F --email E
//            --type N --days-back N --truncate N --auto-download N
//            --proxy MODE:HOST:PORT --proxy-user U --proxy-password-file F --tunnel
//
// The configuration is an INI file read with GLib's GKeyFile:
//   [sync]          server, proxy, proxy_user, proxy_password(_file), tunnel,
//                   keep_alive, key_fill_cycle
//   [account NAME]  user, password or password_file, email, type, days_back, truncate,
//                   auto_download, unread_only, delete_on_server, folders, max_items,
//                   signature, on_wipe (ignore|obey), on_password (answer|prompt|fail),
//                   subfolders (true: the folders' subfolders are synchronised too)
// Flags override the file. A password never comes from the command line (other users
// see a process's arguments): --password-file, KAVRO_PASSWORD, the configuration, or
// a prompt without echo on a terminal. Error messages name the flag or key, never a
// password.
//
// Threads: plain values; parsing is re-entrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksync {

enum class OnWipe { Ignore, Obey };
enum class OnPassword { Answer, Prompt, Fail };

// Folder kinds an account synchronises (FOLDER_TYPE numbers of the names).
struct FolderChoice {
    std::vector<unsigned> kinds;  // FOLDER_TYPE values
};

struct AccountOptions {
    std::string name;
    std::string user;
    std::string password;      // a secret: never printed or logged
    bool havePassword = false;
    std::string email;
    unsigned type = 1;
    uint32_t daysBack = 30;
    uint32_t truncate = 8000;
    uint32_t autoDownload = 20000;
    bool unreadOnly = false;
    bool deleteOnServer = false;
    std::vector<unsigned> folders;  // FOLDER_TYPE values; default inbox, outbox, sent, drafts, deleted, calendar, contacts
    uint32_t maxItems = 0;          // 0: unlimited
    bool subfolders = true;         // false: the account's Flags bit 0 (subfolders not synchronised)
    std::string signature;
    OnWipe onWipe = OnWipe::Ignore;
    OnPassword onPassword = OnPassword::Answer;
};

struct ProxyOptions {
    int mode = 0;  // 0 none, 1..5
    std::string host;
    uint32_t port = 0;
    std::string user;
    std::string password;  // a secret
};

enum class Command { Run, Check, Accounts, Remove, Help };
enum class RunMode { Default, Once, Push };

struct SyncOptions {
    Command command = Command::Run;
    std::string root;         // --root or KAVRO_DEVICE_ROOT
    std::string config;
    std::string removeName;
    RunMode mode = RunMode::Default;
    std::optional<uint64_t> expect;
    double idleSeconds = 3;
    std::optional<double> timeoutSeconds;  // default: 600 with --once, none with --push
    std::string eventsFile;
    int logLevel = -1;        // -1: not given
    bool quiet = false;

    std::string server;       // HOST[:PORT]; empty: init_sett.txt is left alone
    std::optional<ProxyOptions> proxy;
    std::optional<bool> tunnel;
    std::optional<uint32_t> keepAlive;
    std::string keyFillCycle;

    std::vector<AccountOptions> accounts;  // the accounts to run, in order
};

// The folder-kind names of `folders`: inbox, outbox, sent, drafts, deleted, calendar,
// contacts, tasks, notes. False with `error` for an unknown name.
bool ParseFolders(const std::string& text, std::vector<unsigned>& kinds, std::string& error);
std::vector<unsigned> DefaultFolders();

// Parses argv (without argv[0]), reading the configuration it names and the
// password sources. `environment` gives KAVRO_PASSWORD and KAVRO_DEVICE_ROOT (null
// entries: unset). True on success; otherwise `error` names the flag or key.
// A password still missing after every source is left for the caller to prompt
// for (havePassword false).
struct Environment {
    const char* password = nullptr;
    const char* deviceRoot = nullptr;
};
bool ParseOptions(const std::vector<std::string>& args, const Environment& env, SyncOptions& out,
                  std::string& error);

// Reads a secret from a file: the first line, without its line end. False when
// the file cannot be read.
bool ReadSecretFile(const std::string& path, std::string& secret);

const char* UsageText();

}  // namespace ksync
