// The device root and the mapping of handset paths onto it.
#include "Platform/DeviceRoot.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/WideChar.h"

namespace plat {
namespace {

std::mutex g_rootMutex;
std::string g_rootOverride;  // set by SetDeviceRoot; empty: from the environment

std::string StripTrailingSeparators(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;  // "/" stays "/"
}

std::string EnvOrEmpty(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string HomeDirectory()
{
    std::string home = EnvOrEmpty("HOME");
    if (!home.empty())
        return home;
    passwd pw{};
    passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir)
        return result->pw_dir;
    return "/tmp";
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

std::vector<std::string> SplitComponents(std::string_view path)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i]))
            ++i;
        const size_t start = i;
        while (i < path.size() && !IsSeparator(path[i]))
            ++i;
        if (i > start)
            parts.emplace_back(path.substr(start, i - start));
    }
    return parts;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Upper-cases a UTF-8 name per UTF-16 code unit, as the handset compares names.
std::u16string FoldName(std::string_view name)
{
    std::u16string w = Utf8ToWide(name);
    for (auto& c : w)
        c = ToUpper(c);
    return w;
}

// Finds the entry of `dir` whose name equals `name` without regard to case. An exact
// match wins; among several case variants the smallest name (byte order) is taken so
// the choice does not depend on directory order. Empty when there is none.
std::string FindEntry(const std::string& dir, const std::string& name)
{
    if (Exists(dir + "/" + name))
        return name;
    DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
    if (!d)
        return {};
    const std::u16string folded = FoldName(name);
    std::string best;
    while (dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..")
            continue;
        if (FoldName(entry) == folded && (best.empty() || entry < best))
            best = entry;
    }
    closedir(d);
    return best;
}

}  // namespace

std::string DeviceRoot()
{
    {
        std::lock_guard<std::mutex> lock(g_rootMutex);
        if (!g_rootOverride.empty())
            return g_rootOverride;
    }
    std::string root = EnvOrEmpty("KAVRO_DEVICE_ROOT");
    if (root.empty()) {
        // XDG: a relative XDG_DATA_HOME is invalid and ignored.
        const std::string xdg = EnvOrEmpty("XDG_DATA_HOME");
        if (!xdg.empty() && xdg[0] == '/')
            root = xdg + "/kavro/device";
        else
            root = HomeDirectory() + "/.local/share/kavro/device";
    }
    return StripTrailingSeparators(root);
}

void SetDeviceRoot(const std::string& root)
{
    std::string value = root.empty() ? root : StripTrailingSeparators(root);
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_rootOverride = std::move(value);
}

std::string MapPath(std::u16string_view path)
{
    return MapPath(std::string_view(WideToUtf8(path)));
}

std::string MapPath(std::string_view utf8Path)
{
    if (utf8Path.empty())
        return {};
    const bool trailing = utf8Path.size() > 1 && IsSeparator(utf8Path.back());
    const std::vector<std::string> parts = SplitComponents(utf8Path);
    std::string out;

    if (utf8Path[0] == '/') {
        // Native: kept as written, separators unified and collapsed.
        for (const auto& p : parts)
            out += "/" + p;
        if (out.empty())
            return "/";
    } else if (utf8Path[0] == '\\') {
        // Handset path: under the root, reusing existing entries that differ in case.
        // "." is dropped and ".." climbs one component but never above the root.
        std::string root = DeviceRoot();
        if (root == "/")
            root.clear();
        std::vector<std::string> resolved;
        std::string dir = root;  // root + resolved components
        bool existing = true;    // whether `dir` exists
        for (const auto& p : parts) {
            if (p == ".")
                continue;
            if (p == "..") {
                if (!resolved.empty()) {
                    dir.resize(dir.size() - resolved.back().size() - 1);
                    resolved.pop_back();
                    existing = dir.empty() || Exists(dir);
                }
                continue;
            }
            std::string found = existing ? FindEntry(dir, p) : std::string();
            if (found.empty()) {
                existing = false;
                found = p;
            }
            dir += "/" + found;
            resolved.push_back(std::move(found));
        }
        out = dir;
        if (out.empty())
            return "/";
        if (resolved.empty())
            return out;
    } else {
        // Relative: stays relative to the working directory.
        for (size_t i = 0; i < parts.size(); ++i)
            out += (i ? "/" : "") + parts[i];
    }
    if (trailing && !parts.empty())
        out += "/";
    return out;
}

}  // namespace plat
