// DbgLogger: the diagnostic log of the whole system.
//
// One logger is created by the client application and handed to every component.
// A line is written as a stream:
//
//     log.Start(2, __FILE__, __LINE__) << "connected to " << host << "\r\n";
//
// Start opens a line at a level (0 error, 1 warning, 2 information, 3 debug) with a
// prefix of the local time and the source location; the << operators append values.
// Each thread builds its line in its own record, so lines of different threads never
// mix. Every line feed completes a line, which goes to the debugger output and to up
// to three files; text after the last line feed stays pending and is continued by the
// thread's next Start. A line is produced only when the global level is at least
// the line's level: a global level of -1 silences everything.
//
// Files hold UTF-16LE text without a byte-order mark, each line flushed at once; they
// are created owner-only (0600). The debugger output is standard error here, used
// only when the environment sets KAVRO_DEBUG_OUTPUT=1 when the logger is created.
//
// Threads: every operation may be called from any thread; one recursive lock
// serialises them all. Lock/Unlock let a caller build a line from GetThreadIndex and
// PrintStr under that lock.
//
// Failures: logging never reports failure. A file that cannot be opened or written is
// skipped; text that cannot be stored is dropped.
//
// Callers never stream passwords or other secrets into the log.
#pragma once

#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

enum DbgLogMode {
    DBG_LOG_MODE_PLAIN = 0,  // one main file
    DBG_LOG_MODE_DAILY = 1,  // the main file is renamed and restarted when the day changes
};

// Line levels.
enum {
    DBG_LEVEL_ERROR = 0,
    DBG_LEVEL_WARNING = 1,
    DBG_LEVEL_INFO = 2,
    DBG_LEVEL_DEBUG = 3,
};

class DbgLogger {
public:
    typedef void (*MarketingCallback)(int kind, const char* text);

    // No files, plain mode, third-file switch on, no callback.
    explicit DbgLogger(int globalLevel);
    // Completes every pending line with a line feed (so it is printed), then closes
    // the files.
    ~DbgLogger();
    DbgLogger(const DbgLogger&) = delete;
    DbgLogger& operator=(const DbgLogger&) = delete;

    // Opens the log files (handset or native paths; null or empty: none).
    // main: an existing file is moved to the same name with ".old" appended
    // (replacing an older copy), then a fresh main file is opened for appending.
    // second, third: created empty. Then four banner lines are logged at level 1.
    void SetFiles(const WCHAR* mainFile, const WCHAR* secondFile, const WCHAR* thirdFile);

    void SetGlobalLevel(int level);
    int GetGlobalLevel() const;
    // Daily mode records today's date as the day of the main file; the four-argument
    // Start then renames the main file to "<main>_YYYY.MM.DD.bck" once the date
    // changes and opens a fresh one.
    void SetLoggerMode(DbgLogMode mode);

    // Opens a line: "HH:MM:SS:mmm file(line) " (file: the name after its last path
    // separator). No prefix is written while the thread still has pending text.
    // Returns the logger to stream the line's values into: this one, or, for a
    // line below the global level, a stand-in that drops them unformatted (one
    // test each). Use the result only for <<.
    DbgLogger& Start(int level, const char* file, int line);
    // The same with "HH:MM:SS.mmm file(line) function: ", after the daily rotation.
    DbgLogger& Start(int level, const char* file, int line, const char* function);
    // Only sets the level of the calling thread's current line.
    DbgLogger& Start(int level);

    // Each appends one value to the calling thread's line, formatted into at most
    // 255 characters. Narrow text and characters go through the ANSI code page;
    // a null text appends "(null)".
    DbgLogger& operator<<(char value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(signed char value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(unsigned char value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(short value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(unsigned short value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(int value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(unsigned int value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(long value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(unsigned long value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(long long value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(unsigned long long value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(float value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(double value) { return m_p ? Put(value) : *this; }
    DbgLogger& operator<<(const WCHAR* text) { return m_p ? Put(text) : *this; }  // unchanged, any length
    DbgLogger& operator<<(const char* text) { return m_p ? Put(text) : *this; }   // any length
    DbgLogger& operator<<(const CRMString& text) { return m_p ? Put(text) : *this; }

    // Appends printf-style text (the handset's rules: %s wide, %S narrow, I64).
    void Print(const WCHAR* format, ...);
    // Appends text to the thread record `record` (from GetThreadIndex).
    void PrintStr(const WCHAR* text, int record);
    void PrintStr(const char* text, int record);
    // The calling thread's record, created when missing; -1 when out of memory.
    int GetThreadIndex();

    void Lock();
    void Unlock();

    // "Redirect to server failed" (-24), "Network failed" (-5), "Connection failed"
    // (-3), otherwise the code in decimal.
    void PrintErrorMessage(int code);

    void SetCallbackPtr(MarketingCallback callback);
    void SendMarketingMessage(int kind, const char* text);
    void SendMarketingMessage(int kind, int value);
    // Switches the writing of the third file.
    void MarketingMessage(bool enable);
    void ClearGUILog();  // nothing to clear on this platform

private:
    struct Impl;
    struct MutedTag {};
    // The stand-in for suppressed lines: no state, every call does nothing.
    explicit DbgLogger(MutedTag) : m_p(nullptr) {}
    static DbgLogger& Muted();

    DbgLogger& Put(char value);
    DbgLogger& Put(signed char value);
    DbgLogger& Put(unsigned char value);
    DbgLogger& Put(short value);
    DbgLogger& Put(unsigned short value);
    DbgLogger& Put(int value);
    DbgLogger& Put(unsigned int value);
    DbgLogger& Put(long value);
    DbgLogger& Put(unsigned long value);
    DbgLogger& Put(long long value);
    DbgLogger& Put(unsigned long long value);
    DbgLogger& Put(float value);
    DbgLogger& Put(double value);
    DbgLogger& Put(const WCHAR* text);
    DbgLogger& Put(const char* text);
    DbgLogger& Put(const CRMString& text);

    Impl* m_p;
};
