// The platform part of the debug logger: log files, the debugger output, the
// thread identifier and the local date.
//
// On the handset the debugger output went to an attached debugger; here it is
// standard error, written only when KAVRO_DEBUG_OUTPUT=1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/PlatformTypes.h"

namespace dbglogos {

// One log file holding UTF-16LE text. Writes go straight to the operating system, so
// every completed line is in the file when Write returns. Not thread-safe: the
// logger's lock guards it.
class LogFile {
public:
    LogFile() = default;
    ~LogFile() { Close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Read and write, created 0600 when missing, positioned at its end.
    bool OpenForAppend(std::u16string_view name);
    // Created empty (an existing file is truncated), 0600 when new.
    bool CreateEmpty(std::u16string_view name);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // Appends the characters as UTF-16LE; false when the write failed.
    bool Write(const WCHAR* text, size_t chars);

private:
    int m_fd = -1;
};

// True when the environment asks for the debugger output (KAVRO_DEBUG_OUTPUT=1).
bool DebugOutputRequested();
// Writes the text to the debugger output (standard error, as UTF-8).
void DebugOutput(const WCHAR* text, size_t chars);

// Identifier of the calling thread (the kernel's thread id).
DWORD CurrentThreadId();

// Moves an existing file to `to`, replacing it. False when `from` does not exist or
// the rename failed.
bool ReplaceFile(std::u16string_view from, std::u16string_view to);

}  // namespace dbglogos
