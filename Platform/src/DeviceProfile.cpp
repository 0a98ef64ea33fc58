/*
 * Saves a DeviceProfile as a line-based key=value text file, loads it back, and reads the handset
 * OS version from the profile under the device root. SaveProfile writes the keys in a fixed order,
 * with each list's count followed by its indexed entries. LoadProfile first gathers every key into
 * a map, so the order of lines in the file does not matter, then looks up each known key and
 * range-checks numbers through ToInt. Keys missing from the file keep the values of a fresh
 * DeviceProfile, and any failure leaves *out unchanged.
 */
#include "Platform/DeviceProfile.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "Platform/DeviceRoot.h"

namespace plat {

namespace {

// Save and load share this cap on list entries, so any list that SaveProfile accepts can be read
// back.
constexpr int kMaxListCount = 64;

// Rejects control bytes (below 0x20, and DEL) so that a value can never hold a newline or CR that
// would split or end its line.
bool Clean(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool ToInt(const std::string& s, int lo, int hi, int* out)
{
    int v = 0;
    // The whole string must be consumed: "12x", " 12" and "+12" fail, and so does an in-range
    // parse that lies outside lo..hi, such as 100 for 0..99.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

}  // namespace

bool SaveProfile(const DeviceProfile& p, const std::string& path)
{
    if (!Clean(p.platformType) || !Clean(p.ownerName))
        return false;
    for (const auto& n : p.destinationNetworks)
        if (!Clean(n))
            return false;
    if (p.lights.size() > kMaxListCount || p.destinationNetworks.size() > kMaxListCount)
        return false;
    std::ostringstream o;
    o << "# Kavro device profile: what the handset reports about itself\n";
    o << "OSVersion=" << p.osMajor << "." << p.osMinor << "\n";
    o << "OSBuild=" << p.osBuild << "\n";
    o << "PlatformType=" << p.platformType << "\n";
    o << "ScreenWidth=" << p.screenWidth << "\n";
    o << "ScreenHeight=" << p.screenHeight << "\n";
    o << "Lights=" << p.lights.size() << "\n";
    for (size_t i = 0; i < p.lights.size(); ++i)
        o << "Light" << i << "CycleAdjust=" << p.lights[i] << "\n";
    o << "DestinationNetworks=" << p.destinationNetworks.size() << "\n";
    for (size_t i = 0; i < p.destinationNetworks.size(); ++i)
        o << "DestinationNetwork" << i << "=" << p.destinationNetworks[i] << "\n";
    o << "OwnerName=" << p.ownerName << "\n";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << o.str();
    return static_cast<bool>(f.flush());
}

bool LoadProfile(const std::string& path, DeviceProfile* out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::map<std::string, std::string> kv;
    std::string line;
    // A repeated key keeps its last value, because each line overwrites the map entry.
    while (std::getline(f, line)) {
        // Drops the CR of CRLF line endings so that values do not carry it.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' splits the line, so a value may itself contain '='.
        const size_t eq = line.find('=');
        // Any non-empty line that is not a comment and has no '=' fails the whole load.
        if (eq == std::string::npos)
            return false;
        kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    DeviceProfile p;
    auto get = [&](const std::string& k) -> const std::string* {
        auto it = kv.find(k);
        return it == kv.end() ? nullptr : &it->second;
    };
    // "10.3" gives major 10 and minor 3. "10" fails for lack of a dot, and "10.3.1" fails because
    // "3.1" is not wholly an integer.
    if (const auto* v = get("OSVersion")) {
        const size_t dot = v->find('.');
        if (dot == std::string::npos || !ToInt(v->substr(0, dot), 0, 99, &p.osMajor) ||
            !ToInt(v->substr(dot + 1), 0, 99, &p.osMinor))
            return false;
    }
    if (const auto* v = get("OSBuild"); v && !ToInt(*v, 0, 1000000, &p.osBuild))
        return false;
    if (const auto* v = get("PlatformType"))
        p.platformType = *v;
    if (const auto* v = get("ScreenWidth"); v && !ToInt(*v, 1, 10000, &p.screenWidth))
        return false;
    if (const auto* v = get("ScreenHeight"); v && !ToInt(*v, 1, 10000, &p.screenHeight))
        return false;
    if (const auto* v = get("Lights")) {
        int n = 0;
        if (!ToInt(*v, 0, kMaxListCount, &n))
            return false;
        // Every indexed key from Light0CycleAdjust up to n-1 must be present; indexes at n or
        // above are ignored.
        p.lights.assign(n, 0);
        for (int i = 0; i < n; ++i) {
            const auto* c = get("Light" + std::to_string(i) + "CycleAdjust");
            if (!c || !ToInt(*c, -1, 1000000, &p.lights[i]))
                return false;
        }
    }
    if (const auto* v = get("DestinationNetworks")) {
        int n = 0;
        if (!ToInt(*v, 0, kMaxListCount, &n))
            return false;
        // As with lights, each DestinationNetwork key up to the count must exist, and its value is
        // taken as written.
        p.destinationNetworks.assign(n, "");
        for (int i = 0; i < n; ++i) {
            const auto* d = get("DestinationNetwork" + std::to_string(i));
            if (!d)
                return false;
            p.destinationNetworks[i] = *d;
        }
    }
    if (const auto* v = get("OwnerName"))
        p.ownerName = *v;
    *out = p;
    return true;
}

std::string DeviceProfilePath()
{
    return DeviceRoot() + "/" + kProfileFileName;
}

void ReadDeviceOsVersion(int* major, int* minor, int* build)
{
    DeviceProfile p;
    if (!LoadProfile(DeviceProfilePath(), &p)) {
        // A missing or invalid profile reports version 5.2, build 0.
        p.osMajor = 5;
        p.osMinor = 2;
        p.osBuild = 0;
    }
    // Each output pointer may be null to skip that part.
    if (major)
        *major = p.osMajor;
    if (minor)
        *minor = p.osMinor;
    if (build)
        *build = p.osBuild;
}

}  // namespace plat
