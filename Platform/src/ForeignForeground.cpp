/*
 * Records which foreign window is in the foreground as two UTF-8 lines, class name then title, in
 * a file under the device root. SetForeignForeground writes a per-process temp file and renames it
 * over the record. ClearForeignForeground deletes the record, and ForeignForeground parses it
 * back. An empty device root means no record for all three.
 */
#include "Platform/ForeignForeground.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"

namespace plat {

namespace {

constexpr size_t kMaxRecordBytes = 4096;

std::string RecordPath()
{
    const std::string root = DeviceRoot();
    return root.empty() ? std::string() : root + "/" + kForegroundFileName;
}

}  // namespace

bool SetForeignForeground(const std::u16string& className, const std::u16string& title)
{
    const std::string path = RecordPath();
    if (path.empty())
        return false;
    std::string text = WideToUtf8(className) + "\n" + WideToUtf8(title) + "\n";
    // A newline in either name would shift the line split on reading, so such input is refused.
    if (text.size() > kMaxRecordBytes || className.find(u'\n') != std::u16string::npos ||
        title.find(u'\n') != std::u16string::npos)
        return false;
    // The temp name carries the process id so that writers in different processes never share one.
    // The rename then swaps the whole record in a single step.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool ClearForeignForeground()
{
    const std::string path = RecordPath();
    if (path.empty())
        return true;
    // A record that is already absent counts as cleared.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

ForeignWindow ForeignForeground()
{
    ForeignWindow w;
    const std::string path = RecordPath();
    if (path.empty())
        return w;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return w;
    std::string text;
    // One byte over the limit is read so that an oversized file can be told apart from one of
    // exactly the maximum size.
    char buffer[kMaxRecordBytes + 1];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxRecordBytes)
        return w;  // not a record this code writes
    const size_t first = text.find('\n');
    if (first == std::string::npos)
        return w;
    // The title runs to the second newline, or to the end of the text if there is none. An empty
    // title still yields a present record.
    const size_t second = text.find('\n', first + 1);
    w.present = true;
    w.className = Utf8ToWide(std::string_view(text).substr(0, first));
    w.title = Utf8ToWide(std::string_view(text).substr(
        first + 1, (second == std::string::npos ? text.size() : second) - first - 1));
    return w;
}

}  // namespace plat
