// The files kavro-sync keeps in the application directory besides the accounts:
// the initial settings (the server hosts, written only when a server is given,
// keeping the file's other lines) and the current settings (proxy and tunnelling,
// through WriteCurrentSettings), and the one-host-per-device lock.
#pragma once

#include <string>

#include "Common/RMString.h"
#include "tools/kavro-sync/SyncOptions.h"

namespace ksync {

// Rewrites "init_sett.txt" of `appDir` (native path): ServerAddress and every
// per-type server host = `server`, DeviceKeepAlivePeriod and KeyFillCycle when
// given; other lines kept. Atomic (temporary, fsync, rename), 0600.
bool WriteInitSettings(const std::string& appDir, const SyncOptions& options, std::string& error);

// Proxy fields, UseHttpTunneling and LoggerLevel into "curr_sett.txt" (the other
// fields kept). `dataDir` is the handset path of the application directory.
bool WriteCurrentSettingsFor(const CRMString& dataDir, const SyncOptions& options, std::string& error);

// The server (or proxy) host and port the engine will connect to first, from the
// options or the settings files. False when none is configured.
bool FirstHop(const CRMString& dataDir, const SyncOptions& options, std::string& host, unsigned& port);

// Resolves and connects once to host:port within timeoutMs. Empty on success,
// else the message ("cannot resolve host X", "connection refused by X:P", "no
// answer from X:P within 10 s").
std::string ProbeServer(const std::string& host, unsigned port, int timeoutMs);

// flock on "kavro-sync.lock" of `appDir`; the descriptor (kept open for the run)
// or -1 when another process holds it.
int LockHost(const std::string& appDir, std::string& error);

}  // namespace ksync
