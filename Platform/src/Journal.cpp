// The device's event journal (see Platform/Journal.h).
#include "Platform/Journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Platform/Clock.h"
#include "Platform/DeviceRoot.h"
#include "Platform/Time.h"

namespace plat {

namespace {

// Length of the UTF-8 sequence starting at s[i] when it is well formed (no overlong
// forms, no surrogates, at most U+10FFFF); 0 otherwise.
size_t Utf8SequenceLength(std::string_view s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5..FF could only start overlong or out-of-range sequences, so they
    // fall to the final else and give 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // The second byte's range is narrowed per lead byte: E0 needs A0..BF to rule out overlong
        // forms, ED stops at 9F to exclude surrogates, F0 needs 90..BF and F4 stops at 8F to stay
        // at or below U+10FFFF.
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // Callers pass i < s.size(), so the subtraction cannot wrap; a sequence cut short by the end
    // of the string gives 0.
    if (s.size() - i < n)
        return 0;
    if (b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    return n;
}

std::string WallIso()
{
    const FILETIME ft = U64ToFileTime(WallFileTime());
    SYSTEMTIME st{};
    // A clock value that cannot be converted gives an empty wall string rather than a lost line.
    if (!FileTimeToSystemTime(&ft, &st))
        return "";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return buf;
}

}  // namespace

std::string JournalJsonString(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8SequenceLength(s, i);
        // Each bad byte is replaced on its own: a truncated "\xE2\x82" at the end becomes two
        // U+FFFD, since 0x82 alone is not a lead byte either.
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

JournalEvent::JournalEvent(std::string_view kind) : m_kind(kind) {}

JournalEvent& JournalEvent::Text(std::string_view name, std::string_view utf8)
{
    // The value is kept already encoded as JSON so Line can paste it straight after its name.
    m_fields.emplace_back(std::string(name), JournalJsonString(utf8));
    return *this;
}

JournalEvent& JournalEvent::Number(std::string_view name, int64_t value)
{
    m_fields.emplace_back(std::string(name), std::to_string(value));
    return *this;
}

JournalEvent& JournalEvent::Members(std::string_view objectJson)
{
    // Only text that starts with '{' and ends with '}' is taken, and "{}" adds nothing; the inner
    // members are appended unchecked, so the caller must pass a well-formed object.
    if (objectJson.size() < 2 || objectJson.front() != '{' || objectJson.back() != '}')
        return *this;
    const std::string_view inner = objectJson.substr(1, objectJson.size() - 2);
    if (inner.empty())
        return *this;
    if (!m_members.empty())
        m_members.push_back(',');
    m_members.append(inner);
    return *this;
}

std::string JournalEvent::Line() const
{
    // The keys always appear in this order; inside "fields" the named fields come first, then the
    // merged members, and repeated names are kept as given.
    std::string line = "{\"mono\":" + std::to_string(TickCount());
    line += ",\"wall\":" + JournalJsonString(WallIso());
    line += ",\"pid\":" + std::to_string(getpid());
    line += ",\"kind\":" + JournalJsonString(m_kind);
    line += ",\"fields\":{";
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (i)
            line.push_back(',');
        line += JournalJsonString(m_fields[i].first);
        line.push_back(':');
        line += m_fields[i].second;
    }
    if (!m_members.empty()) {
        if (!m_fields.empty())
            line.push_back(',');
        line += m_members;
    }
    line += "}}";
    return line;
}

bool JournalEvent::Write() const
{
    const std::string root = DeviceRoot();
    // Without a device root there is nowhere to write, so the event is dropped and false returned.
    if (root.empty())
        return false;
    const std::string line = Line() + "\n";
    const std::string path = root + "/" + kJournalFileName;
    int fd;
    do {
        // The journal is created on first use with owner-only permissions; open and write are both
        // retried on EINTR.
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // One write: with O_APPEND the kernel places the whole line at the end at once, so
    // the lines of several processes do not interleave.
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    close(fd);
    // A short write counts as failure, just like a failed open.
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace plat
