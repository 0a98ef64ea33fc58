#include "DbgLogger/DbgLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Common/RMFile.h"
#include "DbgLogger/OSWinCE/DbgLogOS.h"
#include "Platform/CodePage.h"
#include "Platform/Format.h"
#include "Platform/Time.h"

namespace {

// Longest text one formatted value may add.
constexpr size_t kMaxValueChars = 255;
constexpr size_t kInitialLineChars = 256;

const char* BaseName(const char* path)
{
    if (!path) return "";
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    return name;
}

std::u16string FormatValue(const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    std::u16string out = plat::FormatWideV(format, args);
    va_end(args);
    if (out.size() > kMaxValueChars) out.resize(kMaxValueChars);
    return out;
}

struct Date {
    WORD year = 0, month = 0, day = 0;
    bool operator!=(const Date& o) const { return year != o.year || month != o.month || day != o.day; }
};

Date Today()
{
    SYSTEMTIME st{};
    plat::GetLocalTime(&st);
    return Date{st.wYear, st.wMonth, st.wDay};
}

// Each logger gets an identity of its own, never reused, so that a thread's
// cached record can never be taken for one of a later logger at the same address.
std::atomic<uint64_t> g_nextLoggerId{1};

// The calling thread's record of the logger it used last. It lets a value
// streamed into a line below the global level be dropped before anything is
// formatted or locked: only the thread itself changes its record's level.
struct ThreadLineCache {
    uint64_t logger = 0;
    void* record = nullptr;
};
// Initial-exec: read straight from the thread pointer, without a call into the
// dynamic loader per access (16 bytes of the static TLS reserve, which glibc
// keeps for libraries like this one even when loaded later).
thread_local ThreadLineCache t_line __attribute__((tls_model("initial-exec")));

}  // namespace

struct DbgLogger::Impl {
    // One per thread that has logged. The buffer holds the prefix of the current
    // line followed by its pending message text.
    struct ThreadRecord {
        DWORD threadId = 0;
        std::u16string line;
        size_t prefixLength = 0;
        // Written only by the record's own thread; read by it without the lock.
        std::atomic<int> level{0};
    };

    std::recursive_mutex lock;
    std::vector<std::unique_ptr<ThreadRecord>> records;
    dbglogos::LogFile files[3];
    std::u16string names[3];
    DbgLogMode mode = DBG_LOG_MODE_PLAIN;
    Date fileDay;
    bool thirdFileOn = true;
    MarketingCallback callback = nullptr;
    std::atomic<int> globalLevel{0};
    bool debugOutput = false;
    const uint64_t id = g_nextLoggerId.fetch_add(1);

    int RecordIndex(DWORD tid)
    {
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i]->threadId == tid) return static_cast<int>(i);
        try {
            auto rec = std::make_unique<ThreadRecord>();
            rec->threadId = tid;
            rec->line.reserve(kInitialLineChars);
            records.push_back(std::move(rec));
        } catch (const std::bad_alloc&) {
            return -1;
        }
        return static_cast<int>(records.size() - 1);
    }

    // Under the lock. Records live as long as the logger, so the thread's cache
    // may keep pointing at its record.
    ThreadRecord* Current()
    {
        int i = RecordIndex(dbglogos::CurrentThreadId());
        if (i < 0) return nullptr;
        ThreadRecord* rec = records[static_cast<size_t>(i)].get();
        t_line.logger = id;
        t_line.record = rec;
        return rec;
    }

    // The calling thread's record when the cache holds it, without the lock.
    ThreadRecord* CachedCurrent() const
    {
        return t_line.logger == id ? static_cast<ThreadRecord*>(t_line.record) : nullptr;
    }

    // True when the calling thread's current line is known to be below the global
    // level: whatever is appended to it would be dropped.
    bool LineSuppressed() const
    {
        const ThreadRecord* rec = CachedCurrent();
        return rec && rec->level.load(std::memory_order_relaxed) > globalLevel.load(std::memory_order_relaxed);
    }

    // Starts a line of `level` on the calling thread without the lock when the
    // level alone rules it out; false when the caller must take the full path.
    bool StartSuppressed(int level)
    {
        ThreadRecord* rec = CachedCurrent();
        if (!rec || level <= globalLevel.load(std::memory_order_relaxed)) return false;
        rec->level.store(level, std::memory_order_relaxed);
        return true;
    }

    bool Passes(const ThreadRecord& rec) const
    {
        return globalLevel.load(std::memory_order_relaxed) >= rec.level.load(std::memory_order_relaxed);
    }

    // Appends text to a record and prints every line it completes.
    // `always` skips the level check (for text already accepted earlier).
    void Append(ThreadRecord* rec, std::u16string_view text, bool always = false)
    {
        if (!rec || (!always && !Passes(*rec)) || text.empty()) return;
        try {
            rec->line.append(text);
        } catch (const std::bad_alloc&) {
            return;  // dropped
        }
        size_t nl;
        while ((nl = rec->line.find(u'\n', rec->prefixLength)) != std::u16string::npos) {
            PrintLine(std::u16string_view(rec->line).substr(0, nl + 1));
            // The rest moves down behind the same prefix.
            rec->line.erase(rec->prefixLength, nl + 1 - rec->prefixLength);
        }
    }

    void PrintLine(std::u16string_view line)
    {
        if (debugOutput) {
            std::u16string out = plat::FormatWide(u"Th. %u ", dbglogos::CurrentThreadId());
            out.append(line);
            dbglogos::DebugOutput(out.data(), out.size());
        }
        for (int i = 0; i < 2; ++i)
            if (files[i].IsOpen()) files[i].Write(line.data(), line.size());
        if (files[2].IsOpen() && thirdFileOn) WriteThirdFile(line);
    }

    // The third file gets the time and the message part (from the third blank on);
    // lines whose message starts with '>' are left out.
    void WriteThirdFile(std::u16string_view line)
    {
        size_t blanks[3];
        int found = 0;
        for (size_t i = 0; i < line.size() && found < 3; ++i)
            if (line[i] == u' ') blanks[found++] = i;
        if (found < 3) {
            files[2].Write(line.data(), line.size());
            return;
        }
        if (blanks[2] + 1 < line.size() && line[blanks[2] + 1] == u'>') return;
        files[2].Write(line.data(), blanks[0]);
        std::u16string_view message = line.substr(blanks[2]);
        files[2].Write(message.data(), message.size());
    }

    void WritePrefix(ThreadRecord* rec, const char* file, int line, const char* function)
    {
        SYSTEMTIME st{};
        plat::GetLocalTime(&st);
        std::u16string prefix =
            function ? plat::FormatWide(u"%.2d:%.2d:%.2d.%.3d %S(%d) %S: ", st.wHour, st.wMinute,
                                        st.wSecond, st.wMilliseconds, BaseName(file), line,
                                        function)
                     : plat::FormatWide(u"%.2d:%.2d:%.2d:%.3d %S(%d) ", st.wHour, st.wMinute,
                                        st.wSecond, st.wMilliseconds, BaseName(file), line);
        try {
            rec->line = prefix;
        } catch (const std::bad_alloc&) {
            rec->line.clear();
            rec->prefixLength = 0;
            return;
        }
        rec->prefixLength = rec->line.size();
    }

    bool Pending(const ThreadRecord& rec) const { return rec.line.size() > rec.prefixLength; }
};

DbgLogger::DbgLogger(int globalLevel) : m_p(new Impl)
{
    m_p->globalLevel = globalLevel;
    m_p->debugOutput = dbglogos::DebugOutputRequested();
}

DbgLogger::~DbgLogger()
{
    if (!m_p) return;
    {
        std::lock_guard<std::recursive_mutex> guard(m_p->lock);
        for (auto& rec : m_p->records) {
            // Printed whatever the level is now: the text was accepted when appended.
            if (m_p->Pending(*rec)) m_p->Append(rec.get(), u"\n", true);
        }
        for (auto& f : m_p->files) f.Close();
    }
    delete m_p;
}

void DbgLogger::SetFiles(const WCHAR* mainFile, const WCHAR* secondFile, const WCHAR* thirdFile)
{
    if (!m_p) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    // Copies first: the arguments may be our own stored names (daily rotation).
    const std::u16string wanted[3] = {mainFile ? mainFile : u"", secondFile ? secondFile : u"",
                                      thirdFile ? thirdFile : u""};

    m_p->files[0].Close();
    m_p->names[0] = wanted[0];
    if (!wanted[0].empty()) {
        dbglogos::ReplaceFile(wanted[0], wanted[0] + u".old");
        m_p->files[0].OpenForAppend(wanted[0]);
        if (m_p->mode == DBG_LOG_MODE_DAILY) m_p->fileDay = Today();
    }
    for (int i = 1; i < 3; ++i) {
        m_p->files[i].Close();
        m_p->names[i] = wanted[i];
        if (!wanted[i].empty()) m_p->files[i].CreateEmpty(wanted[i]);
    }

    SYSTEMTIME st{};
    plat::GetLocalTime(&st);
    Start(1, __FILE__, __LINE__) << "*******************************" << "\r\n";
    Start(1, __FILE__, __LINE__) << "Kavro(R) version 2.0 revision 36" << "\r\n";
    Start(1, __FILE__, __LINE__) << "Started: ";
    Print(u"%.2d/%d/%d", st.wDay, st.wMonth, st.wYear);
    *this << "\r\n";
    Start(1, __FILE__, __LINE__) << "*******************************" << "\r\n";
}

void DbgLogger::SetGlobalLevel(int level)
{
    if (!m_p) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    m_p->globalLevel = level;
}

int DbgLogger::GetGlobalLevel() const
{
    if (!m_p) return -1;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    return m_p->globalLevel;
}

void DbgLogger::SetLoggerMode(DbgLogMode mode)
{
    if (!m_p) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    m_p->mode = mode;
    if (mode == DBG_LOG_MODE_DAILY) m_p->fileDay = Today();
}

DbgLogger& DbgLogger::Start(int level, const char* file, int line)
{
    if (!m_p) return *this;
    if (m_p->StartSuppressed(level)) return Muted();
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    Impl::ThreadRecord* rec = m_p->Current();
    if (!rec) return *this;
    rec->level = level;
    if (m_p->Passes(*rec) && !m_p->Pending(*rec)) m_p->WritePrefix(rec, file, line, nullptr);
    return *this;
}

DbgLogger& DbgLogger::Start(int level, const char* file, int line, const char* function)
{
    if (!m_p) return *this;
    if (m_p->StartSuppressed(level)) return Muted();
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    Impl::ThreadRecord* rec = m_p->Current();
    if (!rec) return *this;
    rec->level = level;
    if (!m_p->Passes(*rec) || m_p->Pending(*rec)) return *this;

    if (m_p->mode == DBG_LOG_MODE_DAILY && !m_p->names[0].empty()) {
        const Date today = Today();
        if (today != m_p->fileDay) {
            m_p->files[0].Close();
            std::u16string backup =
                plat::FormatWide(u"%s_%04d.%02d.%02d.bck", m_p->names[0].c_str(),
                                 m_p->fileDay.year, m_p->fileDay.month, m_p->fileDay.day);
            if (!CRMFile::MoveFileW(CRMString(m_p->names[0].c_str()), CRMString(backup.c_str()))) {
                // Reopening through SetFiles would move this day's file over the
                // ".old" copy of an earlier start and lose that. Keep both: the
                // file goes on, and the next rotation is tried tomorrow.
                m_p->files[0].OpenForAppend(m_p->names[0]);
                m_p->fileDay = today;
                m_p->WritePrefix(rec, file, line, function);
                m_p->Append(rec, u"daily rotation skipped: the log could not be renamed to " + backup + u"\r\n", true);
                m_p->WritePrefix(rec, file, line, function);
                return *this;
            }
            const std::u16string names[3] = {m_p->names[0], m_p->names[1], m_p->names[2]};
            SetFiles(names[0].c_str(), names[1].c_str(), names[2].c_str());
            // The banner lines used this thread's record; this line starts afresh.
            rec->level = level;
        }
    }
    m_p->WritePrefix(rec, file, line, function);
    return *this;
}

DbgLogger& DbgLogger::Start(int level)
{
    if (!m_p) return *this;
    if (Impl::ThreadRecord* rec = m_p->CachedCurrent()) {
        rec->level.store(level, std::memory_order_relaxed);
        return *this;
    }
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    if (Impl::ThreadRecord* rec = m_p->Current()) rec->level = level;
    return *this;
}

// The level is tested first: a value for a suppressed line is never formatted.
#define DBG_LOGGER_APPEND(text)                                 \
    do {                                                        \
        if (m_p->LineSuppressed()) break;                       \
        std::lock_guard<std::recursive_mutex> guard(m_p->lock); \
        Impl::ThreadRecord* rec = m_p->Current();               \
        if (rec && m_p->Passes(*rec)) m_p->Append(rec, text);   \
    } while (0)

DbgLogger& DbgLogger::Put(char value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%hc", value));
    return *this;
}

DbgLogger& DbgLogger::Put(signed char value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%hc", value));
    return *this;
}

DbgLogger& DbgLogger::Put(unsigned char value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%hc", value));
    return *this;
}

DbgLogger& DbgLogger::Put(short value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%d", static_cast<int>(value)));
    return *this;
}

DbgLogger& DbgLogger::Put(unsigned short value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%u", static_cast<unsigned>(value)));
    return *this;
}

DbgLogger& DbgLogger::Put(int value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%d", value));
    return *this;
}

DbgLogger& DbgLogger::Put(unsigned int value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%u", value));
    return *this;
}

// `long` is 64 bits here (32 on the handset): printed in full.
DbgLogger& DbgLogger::Put(long value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%I64d", static_cast<long long>(value)));
    return *this;
}

DbgLogger& DbgLogger::Put(unsigned long value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%I64u", static_cast<unsigned long long>(value)));
    return *this;
}

DbgLogger& DbgLogger::Put(long long value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%I64d", value));
    return *this;
}

DbgLogger& DbgLogger::Put(unsigned long long value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%I64u", value));
    return *this;
}

DbgLogger& DbgLogger::Put(float value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%g", static_cast<double>(value)));
    return *this;
}

DbgLogger& DbgLogger::Put(double value)
{
    DBG_LOGGER_APPEND(FormatValue(u"%g", value));
    return *this;
}

DbgLogger& DbgLogger::Put(const WCHAR* text)
{
    DBG_LOGGER_APPEND(std::u16string_view(text ? text : u"(null)"));
    return *this;
}

DbgLogger& DbgLogger::Put(const char* text)
{
    DBG_LOGGER_APPEND(text ? plat::AnsiToWide(text) : std::u16string(u"(null)"));
    return *this;
}

DbgLogger& DbgLogger::Put(const CRMString& text)
{
    const WCHAR* p = text;
    DBG_LOGGER_APPEND(std::u16string_view(p, static_cast<size_t>(text.GetLength())));
    return *this;
}

void DbgLogger::Print(const WCHAR* format, ...)
{
    if (!format || !m_p || m_p->LineSuppressed()) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    Impl::ThreadRecord* rec = m_p->Current();
    if (!rec || !m_p->Passes(*rec)) return;
    va_list args;
    va_start(args, format);
    std::u16string text = plat::FormatWideV(format, args);
    va_end(args);
    m_p->Append(rec, text);
}

void DbgLogger::PrintStr(const WCHAR* text, int record)
{
    if (!m_p) return;
    if (!text) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    if (record < 0 || static_cast<size_t>(record) >= m_p->records.size()) return;
    m_p->Append(m_p->records[static_cast<size_t>(record)].get(), text);
}

void DbgLogger::PrintStr(const char* text, int record)
{
    if (!m_p) return;
    if (!text) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    if (record < 0 || static_cast<size_t>(record) >= m_p->records.size()) return;
    m_p->Append(m_p->records[static_cast<size_t>(record)].get(), plat::FormatWide(u"%S", text));
}

int DbgLogger::GetThreadIndex()
{
    if (!m_p) return -1;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    return m_p->RecordIndex(dbglogos::CurrentThreadId());
}

void DbgLogger::Lock()
{
    if (!m_p) return;
    m_p->lock.lock();
}

void DbgLogger::Unlock()
{
    if (!m_p) return;
    m_p->lock.unlock();
}

DbgLogger& DbgLogger::Muted()
{
    static DbgLogger muted{MutedTag{}};
    return muted;
}

void DbgLogger::PrintErrorMessage(int code)
{
    switch (code) {
    case -24:
        *this << "Redirect to server failed";
        break;
    case -5:
        *this << "Network failed";
        break;
    case -3:
        *this << "Connection failed";
        break;
    default:
        *this << code;
        break;
    }
}

void DbgLogger::SetCallbackPtr(MarketingCallback callback)
{
    if (!m_p) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    m_p->callback = callback;
}

void DbgLogger::SendMarketingMessage(int kind, const char* text)
{
    if (!m_p) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    if (m_p->callback) m_p->callback(kind, text);
}

void DbgLogger::SendMarketingMessage(int kind, int value)
{
    if (!m_p) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    if (!m_p->callback) return;
    std::string text = plat::FormatNarrow("%d", value);
    m_p->callback(kind, text.c_str());
}

void DbgLogger::MarketingMessage(bool enable)
{
    if (!m_p) return;
    std::lock_guard<std::recursive_mutex> guard(m_p->lock);
    m_p->thirdFileOn = enable;
}

void DbgLogger::ClearGUILog() {}
