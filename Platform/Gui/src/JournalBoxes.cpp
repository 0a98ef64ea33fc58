// Following the journal for other processes' message boxes (see JournalBoxes.h).
#include "Platform/Gui/JournalBoxes.h"

#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/Journal.h"
#include "Platform/Shell.h"

namespace plat {

namespace {

// A journal line is a few hundred bytes; a box's text is at most a few KiB. Longer
// lines are no message box worth keeping in memory.
constexpr size_t kMaxLine = 256 * 1024;
// Bytes read per poll at most, so a huge backlog never stalls the watcher; the rest
// is read by the next polls.
constexpr size_t kMaxReadPerPoll = 4 * 1024 * 1024;

struct Box {
    std::string caption, text;
};

// The box a line stands for, when it is one of another process.
bool BoxOfLine(const char* line, size_t size, Box* box)
{
    json_error_t error;
    json_t* root = json_loadb(line, size, JSON_REJECT_DUPLICATES, &error);
    if (!root)
        return false;
    bool found = false;
    const json_t* kind = json_object_get(root, "kind");
    const json_t* pid = json_object_get(root, "pid");
    const json_t* fields = json_object_get(root, "fields");
    if (json_is_string(kind) && std::strcmp(json_string_value(kind), kSystemMessageBoxKind) == 0 &&
        json_is_integer(pid) && json_integer_value(pid) != static_cast<json_int_t>(getpid()) &&
        json_is_object(fields)) {
        const json_t* caption = json_object_get(fields, "caption");
        const json_t* text = json_object_get(fields, "text");
        if (json_is_string(caption) && json_is_string(text)) {
            box->caption.assign(json_string_value(caption), json_string_length(caption));
            box->text.assign(json_string_value(text), json_string_length(text));
            found = true;
        }
    }
    json_decref(root);
    return found;
}

}  // namespace

JournalBoxFollower::JournalBoxFollower()
{
    StartAtEnd();
}

std::string JournalBoxFollower::JournalPath() const
{
    const std::string root = DeviceRoot();
    return root.empty() ? std::string() : root + "/" + kJournalFileName;
}

void JournalBoxFollower::StartAtEnd()
{
    m_path = JournalPath();
    m_offset = 0;
    m_inode = 0;
    m_partial.clear();
    m_skipping = false;
    struct stat st{};
    if (!m_path.empty() && stat(m_path.c_str(), &st) == 0) {
        m_offset = st.st_size;
        m_inode = st.st_ino;
    }
}

int JournalBoxFollower::Poll()
{
    if (JournalPath() != m_path) {
        StartAtEnd();
        return 0;
    }
    if (m_path.empty())
        return 0;
    const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    if (st.st_ino != m_inode || st.st_size < m_offset) {
        // Another file under the name (or the same one cut shorter): all of it is new.
        m_inode = st.st_ino;
        m_offset = 0;
        m_partial.clear();
        m_skipping = false;
    }
    int boxes = 0;
    std::string chunk(64 * 1024, '\0');
    size_t total = 0;
    while (total < kMaxReadPerPoll) {
        const ssize_t n = pread(fd, chunk.data(), chunk.size(), m_offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        m_offset += n;
        total += static_cast<size_t>(n);
        boxes += TakeLines(chunk.data(), static_cast<size_t>(n));
    }
    close(fd);
    return boxes;
}

int JournalBoxFollower::TakeLines(const char* bytes, size_t size)
{
    int boxes = 0;
    Box newest;
    size_t start = 0;
    while (start < size) {
        const void* nl = std::memchr(bytes + start, '\n', size - start);
        if (!nl) {
            // The rest of a line still being written (or torn): kept for the next read,
            // unless it grows past any line worth reading.
            if (!m_skipping) {
                m_partial.append(bytes + start, size - start);
                if (m_partial.size() > kMaxLine) {
                    m_partial.clear();
                    m_skipping = true;
                }
            }
            break;
        }
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - bytes);
        if (m_skipping) {
            m_skipping = false;
        } else {
            Box box;
            bool found;
            if (m_partial.empty()) {
                found = BoxOfLine(bytes + start, end - start, &box);
            } else {
                m_partial.append(bytes + start, end - start);
                found = m_partial.size() <= kMaxLine && BoxOfLine(m_partial.data(), m_partial.size(), &box);
                m_partial.clear();
            }
            if (found) {
                ++boxes;
                newest = std::move(box);
            }
        }
        start = end + 1;
    }
    if (boxes > 0)
        ShowJournaledMessageBox(Utf8ToWide(newest.caption), Utf8ToWide(newest.text));
    return boxes;
}

}  // namespace plat
