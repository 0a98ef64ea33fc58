// The configuration of kavro-server: an INI file read with GLib's GKeyFile,
// overridden by the command line.
//
//   [server]  listen (host:port list, ';' or ',' separated; port 0 binds a free
//             port), state, log, events, http_answers (chunked|length),
//             http_push (push|paired), window, window_bytes, resend_after,
//             give_up_after, idle_timeout, rescan_interval, attachment_chunk,
//             max_sessions, key_fill_cycle, peer_os, peer_mail_system,
//             on_second_login (pd11|close-old), bad_login_answer (error401|status4)
//   [account NAME]  user, password or password_file, type, email, display_name,
//             mailbox_password, maildir, contacts, calendar, blocked,
//             policy.delete_on_mobile_only, policy.days_back, policy.truncate_size,
//             policy.auto_download_size, policy.outbox_attach_size, policy.lock_rules
//
// Durations are seconds, sizes bytes. An unknown group or key, a value of the
// wrong form, or an account without user or password is an error whose message
// names the key. Passwords never appear in an error message.
//
// Threads: plain values; loading is re-entrant.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kserver {

struct AccountPolicy {
    std::optional<bool> deleteOnMobileOnly;
    std::optional<uint32_t> daysBack;
    std::optional<uint32_t> truncateSize;
    std::optional<uint32_t> autoDownloadSize;
    std::optional<uint32_t> outboxAttachSize;
    std::optional<int> lockRules;
    bool Any() const
    {
        return deleteOnMobileOnly || daysBack || truncateSize || autoDownloadSize || outboxAttachSize || lockRules;
    }
};

struct AccountConfig {
    std::string name;              // the group's NAME
    std::string user;              // UTF-8 service user
    std::string password;          // UTF-8; a secret
    int type = -1;                 // -1: not configured (only logged against the login's byte 3)
    std::string email;
    std::string displayName;
    std::string mailboxPassword = "password";   // a secret
    std::string maildir;
    std::string contacts;
    std::string calendar;
    AccountPolicy policy;
    bool blocked = false;
};

enum class HttpAnswers { Chunked, Length };
enum class HttpPush { Push, Paired };
enum class SecondLogin { Pd11, CloseOld };
enum class BadLoginAnswer { Error401, Status4 };

struct ServerConfig {
    std::vector<std::string> listen{"127.0.0.1:443"};
    std::string state = "./kavro-server-state";
    std::string log;        // empty or "-": standard error
    std::string events;     // empty: none
    std::string control;    // Unix socket path; empty: none
    std::string script;     // script file; empty: none
    std::string portFile;   // empty: none
    int verbosity = 1;      // 0 quiet (-q), 1 normal, 2 verbose (-v)
    HttpAnswers httpAnswers = HttpAnswers::Chunked;
    HttpPush httpPush = HttpPush::Push;
    uint32_t window = 512;
    uint64_t windowBytes = 8ull << 20;
    uint32_t resendAfter = 240;
    uint32_t giveUpAfter = 6;
    uint32_t idleTimeout = 330;
    uint32_t rescanInterval = 30;
    uint64_t attachmentChunk = 4ull << 20;
    uint32_t maxSessions = 1024;
    std::string keyFillCycle;   // empty: the transport's default
    uint8_t peerOs = 1;
    uint8_t peerMailSystem = 2;
    SecondLogin onSecondLogin = SecondLogin::Pd11;
    BadLoginAnswer badLoginAnswer = BadLoginAnswer::Error401;
    std::vector<AccountConfig> accounts;
    std::vector<std::string> warnings;   // filled by loading; the program logs them
};

// A host and port of the listen list.
struct ListenAddress {
    std::string host;
    uint16_t port = 0;
};
// "host:port" (host may be "[v6]"); false when it has no valid port 0..65535.
bool ParseListenAddress(const std::string& text, ListenAddress& out);

// Reads `path` into `config` (the values it holds stay where the file is silent).
// False with `error` naming the key.
bool LoadConfigFile(const std::string& path, ServerConfig& config, std::string& error);

// Result of the command line.
enum class CommandLine { Run, Help, Bad };

// Parses argv: --config is read first, then every other flag overrides the file.
// Bad: `error` says why (the flag or the key).
CommandLine ParseCommandLine(int argc, const char* const* argv, ServerConfig& config, std::string& error);

// The usage text.
const char* UsageText();

}  // namespace kserver
