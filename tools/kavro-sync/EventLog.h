// kavro-sync's event file: one JSON object a line, each with "mono_ns" (the
// CLOCK_MONOTONIC time in nanoseconds, comparable with other processes' monotonic
// times) and "wall" (UTC, milliseconds), then "event" and its fields. Kinds:
// status, stored, statistics, error, warning, exit. Each line is written with one
// write() on an O_APPEND descriptor, so readers never see half a line. No password,
// prompt answer or message body is ever written.
//
// Threads: Write may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ksync {

// A JSON field value: a string (quoted and escaped) or a raw number.
struct EventField {
    std::string key;
    std::string value;
    bool isString = true;
};

EventField Str(std::string key, std::string value);
EventField Num(std::string key, long long value);

std::string JsonQuote(const std::string& text);
uint64_t MonotonicNs();

class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Opens (creates, appends) the file; false when it cannot.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    void Write(const std::string& event, const std::vector<EventField>& fields);

private:
    int m_fd = -1;
    std::mutex m_mutex;
};

}  // namespace ksync
