/*
 * Writes one JSON object per line to an append-only file. Each line carries monotonic nanoseconds,
 * the UTC wall time to the millisecond, the event name and its fields; Str fields are quoted and
 * Num fields are written bare. Writes from several threads pass through one mutex, so lines
 * written through this object do not interleave.
 */
#include "tools/kavro-sync/EventLog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace ksync {

EventField Str(std::string key, std::string value)
{
    return EventField{std::move(key), std::move(value), true};
}

EventField Num(std::string key, long long value)
{
    return EventField{std::move(key), std::to_string(value), false};
}

std::string JsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

uint64_t MonotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

EventLog::~EventLog()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool EventLog::Open(const std::string& path)
{
    // The file is created owner-only if it is missing, and O_APPEND puts every write at the file's
    // end.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return m_fd >= 0;
}

void EventLog::Write(const std::string& event, const std::vector<EventField>& fields)
{
    // Nothing is written until Open has succeeded.
    if (m_fd < 0)
        return;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm utc{};
    const time_t secs = tv.tv_sec;
    ::gmtime_r(&secs, &utc);
    char wall[96];  // room for any int the fields may hold
    // tv_usec / 1000 gives milliseconds, so 123456 microseconds prints as .123.
    std::snprintf(wall, sizeof wall, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    std::string line = "{\"mono_ns\":" + std::to_string(MonotonicNs()) + ",\"wall\":\"" + wall +
                       "\",\"event\":" + JsonQuote(event);
    for (const auto& f : fields)
        line += "," + JsonQuote(f.key) + ":" + (f.isString ? JsonQuote(f.value) : f.value);
    line += "}\n";
    // The line is built before the lock is taken, so only the write loop is serialised.
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
        // An error or a zero-byte write drops the rest of the line without reporting it.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace ksync
