/*
 * Writes the server's human log and its JSON-lines event file through two stdio streams that share
 * one mutex. Open chooses standard error or an appended file for the log, and opens an events file
 * when a path is given. Line filters by verbosity, stamps the UTC time and prints. Event builds
 * the whole JSON object before it takes the lock, so only the write and flush are serialised. The
 * destructor closes the log only when Open opened it.
 */
#include "tools/kavro-server/ServerLog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "Platform/Journal.h"

namespace kserver {

namespace {

FILE* OpenAppend(const std::string& path)
{
    // Appends with owner-only permission 0600 and close-on-exec, so child processes do not inherit
    // the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // If wrapping the descriptor fails, it is closed here so nothing leaks; either failure returns
    // null.
    FILE* f = ::fdopen(fd, "a");
    if (!f)
        ::close(fd);
    return f;
}

struct Now {
    time_t seconds;
    int millis;
};

Now Clock()
{
    timeval tv {};
    ::gettimeofday(&tv, nullptr);
    // Microseconds are cut to whole milliseconds: a tv_usec of 123456 gives 123.
    return {tv.tv_sec, static_cast<int>(tv.tv_usec / 1000)};
}

}  // namespace

std::string JsonString(const std::string& text)
{
    return plat::JournalJsonString(text);
}

std::string JsonNumber(uint64_t value)
{
    return std::to_string(value);
}

CServerLog::~CServerLog()
{
    if (m_log && m_ownLog)
        std::fclose(m_log);
    if (m_events)
        std::fclose(m_events);
}

bool CServerLog::Open(const std::string& logPath, const std::string& eventsPath, int verbosity, std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verbosity = verbosity;
    // Standard error must never be closed by the destructor, hence m_ownLog false.
    if (logPath.empty() || logPath == "-") {
        m_log = stderr;
        m_ownLog = false;
    } else {
        m_log = OpenAppend(logPath);
        if (!m_log) {
            error = "cannot open the log " + logPath;
            return false;
        }
        m_ownLog = true;
    }
    if (!eventsPath.empty()) {
        m_events = OpenAppend(eventsPath);
        if (!m_events) {
            error = "cannot open the events file " + eventsPath;
            return false;
        }
    }
    return true;
}

void CServerLog::Line(int level, uint64_t conn, const std::string& peer, const std::string& text)
{
    // Level 0 passes even at verbosity 0; with verbosity 1, level 2 is dropped and level 1 is
    // printed.
    if (level > m_verbosity && level > 0)
        return;
    const Now now = Clock();
    tm t {};
    ::gmtime_r(&now.seconds, &t);
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec, now.millis);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Before a successful Open there is no stream, and lines are dropped silently.
    if (!m_log)
        return;
    if (conn != 0)
        std::fprintf(m_log, "%s conn=%llu %s %s\n", stamp, static_cast<unsigned long long>(conn), peer.c_str(),
                     text.c_str());
    else
        std::fprintf(m_log, "%s %s\n", stamp, text.c_str());
    std::fflush(m_log);
}

void CServerLog::Event(const char* kind, uint64_t conn, const std::vector<EventField>& fields)
{
    if (!m_events)
        return;
    const Now now = Clock();
    char head[96];
    // The "t" value is seconds with three decimals: 12 seconds and 5 milliseconds give 12.005.
    std::snprintf(head, sizeof(head), "{\"t\":%lld.%03d,\"ev\":", static_cast<long long>(now.seconds), now.millis);
    std::string line = head + JsonString(kind) + ",\"conn\":" + JsonNumber(conn);
    // Names are escaped here; values are appended as given because they are already JSON.
    for (const EventField& f : fields)
        line += "," + JsonString(f.name) + ":" + f.json;
    line += "}\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), m_events);
    std::fflush(m_events);
}

}  // namespace kserver
