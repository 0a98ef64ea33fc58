// Input: two bytes choosing where copy "0" ends, then copy "0", then copy "1".
// Property 1: a load succeeds only from a valid copy (CRC matches) and returns exactly
// that copy's data, taking the newer of two valid copies.
// Property 2: saving the loaded data (or a marker when nothing loaded) succeeds and
// a fresh load returns it unchanged, whatever the stamps on disk were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz/ScratchDir.h"
#include "Common/Crc32.h"
#include "Common/RMSafeFile.h"
#include "Common/RMUtils.h"
#include "Platform/CodePage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Generation of a valid copy (clamped as the loader does), 0 when invalid.
DWORD Generation(const Bytes& copy)
{
    if (copy.size() < rmsafe::kTrailerSize) return 0;
    size_t n = copy.size() - rmsafe::kTrailerSize;
    DWORD stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<DWORD>(copy[n + 16 + i]) << (8 * i);
    if (CCrc32::Update(0, copy.data(), n) != stored) return 0;
    SYSTEMTIME st;
    WORD* f[8] = {&st.wYear, &st.wMonth, &st.wDayOfWeek, &st.wDay,
                  &st.wHour, &st.wMinute, &st.wSecond, &st.wMilliseconds};
    for (int i = 0; i < 8; ++i) *f[i] = static_cast<WORD>(copy[n + 2 * i] | (copy[n + 2 * i + 1] << 8));
    DWORD g = CRMUtils::SystemTime2TimeT(st);
    return g > rmsafe::kMaxGeneration ? rmsafe::kMaxGeneration : g;
}

bool Load(const CRMString& base, Bytes* out)
{
    CRMSafeFile file;
    if (!file.Open(base, RM_FILE_PROXY_LOAD)) return false;
    out->assign(file.GetSize(), 0);
    if (!out->empty() && file.Read(out->data(), static_cast<unsigned>(out->size())) != out->size())
        abort();
    uint8_t extra;
    if (file.Read(&extra, 1) != 0) abort();  // nothing past the data
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    size_t split = (static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8)) % (size - 1);
    const Bytes copies[2] = {Bytes(data + 2, data + 2 + split), Bytes(data + 2 + split, data + size)};
    const std::string basePath = std::string(fuzz::ScratchDir("safefile")) + "/db.bin";
    for (int i = 0; i < 2; ++i)
        fuzz::WriteWholeFile(basePath + std::to_string(i), copies[i].data(), copies[i].size());
    const std::u16string wide = plat::Utf8ToWide(basePath);
    const CRMString base(wide.c_str());

    const DWORD g0 = Generation(copies[0]), g1 = Generation(copies[1]);
    Bytes loaded;
    const bool ok = Load(base, &loaded);
    if (ok != (g0 > 0 || g1 > 0)) abort();
    if (ok) {
        const int chosen = g1 > g0 ? 1 : 0;
        const Bytes& c = copies[chosen];
        if (loaded != Bytes(c.begin(), c.end() - rmsafe::kTrailerSize)) abort();
    }

    // Save after the load with the same object, then load with a fresh one.
    const Bytes saved = ok ? loaded : Bytes{'n', 'e', 'w'};
    {
        CRMSafeFile file;
        file.Open(base, RM_FILE_PROXY_LOAD);
        if (!file.Open(base, RM_FILE_PROXY_SAVE)) abort();
        if (!saved.empty() && file.Write(saved.data(), static_cast<unsigned>(saved.size())) != saved.size())
            abort();
        if (!file.Flush()) abort();
        file.Close();
    }
    Bytes again;
    if (!Load(base, &again) || again != saved) abort();
    return 0;
}
