// CServerLog: the server's human log and its JSON-lines event file.
//
// Log lines: "HH:MM:SS.mmm conn=N ADDR text" (UTC), or "HH:MM:SS.mmm text" for
// lines of no connection. Events: one JSON object a line, {"t": seconds with
// milliseconds, "ev": kind, "conn": N, ...fields}, for the tests and tools.
//
// Callers never pass a password, an encoded password, a login digest, a password
// PD's text or an item body: the log cannot tell them from other text.
//
// Threads: every operation may be called from any thread; one lock keeps lines
// whole. Failures to write are ignored (logging never fails the server).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kserver {

// One field of an event: a name and a JSON value (already encoded).
struct EventField {
    std::string name;
    std::string json;
};

// JSON encodings for event fields.
std::string JsonString(const std::string& text);
std::string JsonNumber(uint64_t value);

class CServerLog {
public:
    CServerLog() = default;
    ~CServerLog();
    CServerLog(const CServerLog&) = delete;
    CServerLog& operator=(const CServerLog&) = delete;

    // logPath: empty or "-" is standard error. eventsPath: empty for none.
    // verbosity: 0 errors and warnings only, 1 connection events, 2 every message.
    // False with `error` when a file cannot be opened.
    bool Open(const std::string& logPath, const std::string& eventsPath, int verbosity, std::string& error);
    int Verbosity() const { return m_verbosity; }

    // level: 0 always, 1 normal, 2 verbose. conn 0: no connection.
    void Line(int level, uint64_t conn, const std::string& peer, const std::string& text);
    void Event(const char* kind, uint64_t conn, const std::vector<EventField>& fields = {});
    bool HasEvents() const { return m_events != nullptr; }

private:
    std::mutex m_mutex;
    FILE* m_log = nullptr;
    bool m_ownLog = false;
    FILE* m_events = nullptr;
    int m_verbosity = 1;
};

}  // namespace kserver
