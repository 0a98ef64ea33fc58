/*
 * Keeps the engine's settings files and the per-host lock in the application directory, and checks
 * the first network hop before a run. WriteInitSettings rewrites init_sett.txt through
 * WriteAtomically, replacing the server-host lines and keeping the rest. WriteCurrentSettingsFor
 * loads curr_sett.txt with ReadCurrentSettings, overlays the proxy, tunnel and log-level options
 * and writes it back. FirstHop reads the same current settings to choose between a configured
 * proxy and the server, and ProbeServer then tries a non-blocking TCP connect to that host and
 * port. LockHost takes an exclusive flock whose descriptor the caller holds for the run.
 */
#include "tools/kavro-sync/HostFiles.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Platform/CodePage.h"
#include "kavrolib/src/Settings.h"
#include "tools/kavro-sync/AccountStore.h"

namespace ksync {
namespace {

// Writes the text to path.tmp, flushes it to disk, then renames it over path, so a reader sees
// either the old file or the whole new one, never a partial write. On any failure the temporary
// file is removed and path is left as it was.
bool WriteAtomically(const std::string& path, const std::string& text)
{
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    size_t done = 0;
    bool ok = true;
    // write may accept fewer bytes than asked, so the loop resumes at `done` until every byte is
    // out; a return of 0 or -1 ends it as a failure.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even when an earlier step failed, so the descriptor is always released; its
    // result is still folded into ok.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // An fsync on the containing directory makes the rename itself durable. A path without '/'
    // uses the current directory. A failure here is ignored because the new content is already in
    // place.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Converts ANSI text to wide characters into a fixed settings field and cuts it at
// SETTINGS_TEXT_CHARS - 1 so the terminating zero always fits. If the field held 64 characters, a
// 100-character host would keep its first 63.
void CopyText(WCHAR* dest, const std::string& ansi)
{
    const std::u16string w = plat::AnsiToWide(ansi);
    const size_t n = std::min(w.size(), static_cast<size_t>(SETTINGS_TEXT_CHARS - 1));
    std::memcpy(dest, w.data(), n * sizeof(WCHAR));
    dest[n] = 0;
}

}  // namespace

bool WriteInitSettings(const std::string& appDir, const SyncOptions& o, std::string& error)
{
    // Without a server there is nothing to change, so the file is not touched and the call
    // succeeds.
    if (o.server.empty())
        return true;
    // A CR or LF inside a value would start a new line in the settings file and add another key,
    // so such values are refused before anything is written.
    if (o.server.find_first_of("\r\n") != std::string::npos || o.keyFillCycle.find_first_of("\r\n") != std::string::npos) {
        error = "a server or key fill cycle with a line end";
        return false;
    }
    static const char* const kHostKeys[] = {"ServerAddress", "CSAddress",      "CSWAddress",       "CSPOP3Address",
                                            "CSYahooAddress", "CSMsnAddress",  "CFaceBookAddress", "CContentAddress",
                                            "CAOLAddress"};
    // Each key in `set` is dropped from the existing lines and appended again at the end, so after
    // the rewrite each appears exactly once.
    std::vector<std::pair<std::string, std::string>> set;
    for (const char* k : kHostKeys)
        set.emplace_back(k, o.server);
    if (o.keepAlive)
        set.emplace_back("DeviceKeepAlivePeriod", std::to_string(*o.keepAlive));
    if (!o.keyFillCycle.empty())
        set.emplace_back("KeyFillCycle", o.keyFillCycle);

    const std::string path = appDir + "/init_sett.txt";
    std::string out;
    // A missing file leaves `in` failed, so the loop does nothing and the output holds only the
    // new keys.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        std::string body = line;
        if (!body.empty() && body.back() == '\r')
            body.pop_back();
        // The key is the text up to the first space or tab; "ServerAddress host:443" yields
        // "ServerAddress". Blank lines are dropped, and every kept line is written back with CRLF
        // whatever its ending was.
        const std::string key = body.substr(0, body.find_first_of(" \t"));
        bool replaced = false;
        for (const auto& [k, v] : set)
            replaced |= key == k;
        if (!replaced && !body.empty())
            out += body + "\r\n";
    }
    for (const auto& [k, v] : set)
        out += k + " " + v + "\r\n";
    if (!WriteAtomically(path, out)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WriteCurrentSettingsFor(const CRMString& dataDir, const SyncOptions& o, std::string& error)
{
    // With no proxy, no tunnel and logLevel below 0, none of the fields would change, so the file
    // is neither read nor rewritten.
    if (!o.proxy && !o.tunnel && o.logLevel < 0)
        return true;
    CurrentSettings current;
    // Reading first keeps every field the options do not set.
    ReadCurrentSettings(current, dataDir);
    if (o.proxy) {
        current.ProxyMode = o.proxy->mode;
        CopyText(current.ProxyServer, o.proxy->host);
        current.ProxyPort = static_cast<int32_t>(o.proxy->port);
        CopyText(current.ProxyUser, o.proxy->user);
        CopyText(current.ProxyPwd, o.proxy->password);
        // The credentials flag follows the user name only; a password without a user leaves it at
        // 0.
        current.ProxyNeedUserPsw = o.proxy->user.empty() ? 0 : 1;
    }
    if (o.tunnel)
        current.UseHttpTunneling = *o.tunnel ? 1 : 0;
    if (o.logLevel >= 0)
        current.LoggerLevel = o.logLevel;
    if (!WriteCurrentSettings(current, dataDir)) {
        error = "cannot write curr_sett.txt";
        return false;
    }
    return true;
}

bool FirstHop(const CRMString& dataDir, const SyncOptions& o, std::string& host, unsigned& port)
{
    CurrentSettings current;
    ReadCurrentSettings(current, dataDir);
    // Proxy modes 1 to 5 with a host make the proxy the first hop. A port of 0 then returns false
    // rather than falling back to the server.
    if (current.ProxyMode >= 1 && current.ProxyMode <= 5 && current.ProxyServer[0] != 0) {
        host = plat::WideToUtf8(current.ProxyServer);
        port = static_cast<unsigned>(current.ProxyPort);
        return port != 0;
    }
    CRMString value;
    // An explicit server option wins. Otherwise a redirect stored in the current settings takes
    // precedence over ServerAddress from init_sett.txt.
    if (!o.server.empty()) {
        value = Wide(o.server);
    } else {
        InitSettings init;
        ReadInitSettings(init, dataDir);
        value = current.RedirectedTo[0] != 0 ? CRMString(current.RedirectedTo) : CRMString(init.ServerAddress);
    }
    CRMString h;
    DWORD p = 0;
    if (!SplitServerHost(value, h, p))
        return false;
    host = Utf8(h);
    port = p;
    return true;
}

std::string ProbeServer(const std::string& host, unsigned port, int timeoutMs)
{
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list)
        return "cannot resolve host " + host;
    std::string result = "connection refused by " + where;
    // Each address that getaddrinfo returned is tried until one connects. The message returned on
    // failure comes from the last address that set one: refused, time-out or another socket error.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect normally returns EINPROGRESS. poll then waits up to timeoutMs for
        // writability, and SO_ERROR tells whether the connection succeeded. The time-out text
        // shows whole seconds, so 10000 ms prints "10 s".
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, timeoutMs);
            if (rc == 0) {
                ::close(fd);
                result = "no answer from " + where + " within " + std::to_string(timeoutMs / 1000) + " s";
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            // ECONNREFUSED leaves the default "connection refused" message in place.
            if (err != 0 && err != ECONNREFUSED)
                result = "cannot connect to " + where + ": " + std::strerror(err);
        }
        ::close(fd);
        // A connect on any address ends the probe with an empty string. The socket is closed
        // because only reachability is tested.
        if (rc == 0) {
            ::freeaddrinfo(list);
            return std::string();
        }
    }
    ::freeaddrinfo(list);
    return result;
}

int LockHost(const std::string& appDir, std::string& error)
{
    const std::string path = appDir + "/kavro-sync.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    // LOCK_NB makes a second process fail at once instead of waiting. The lock lasts while the
    // returned descriptor is open, and closing it releases the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        error = "another kavro-sync runs on this device root (" + path + " is locked)";
        return -1;
    }
    return fd;
}

}  // namespace ksync
