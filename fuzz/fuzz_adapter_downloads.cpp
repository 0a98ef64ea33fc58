// Input: the data of a downloads.bin copy (the safe file adds the framing).
// Property: the loader never keeps more records than whole 16-byte records follow
// the count, and every kept record is the bytes at its place.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Common/RMSafeFile.h"
#include "MAPI/src/pimstore/mapi_impl.h"

namespace {

class Loader : public CMapiImpl {
public:
    using CMapiImpl::CMapiImpl;
    using CMapiImpl::DownloadsDBLoad;
};

const std::u16string& DataDir()
{
    static const std::u16string dir = [] {
        const std::string d = "/tmp/fuzz_adapter_downloads." + std::to_string(::getpid());
        std::filesystem::create_directories(d + "/0");
        return std::u16string(d.begin(), d.end());
    }();
    return dir;
}

uint64_t U64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Loader loader(nullptr, nullptr, DataDir().c_str());
    {
        CRMSafeFile f;
        if (!f.Open(loader.DownloadsPath(), RM_FILE_PROXY_SAVE))
            return 0;
        f.Write(data, static_cast<unsigned>(size));
        if (!f.Flush())
            return 0;
    }
    loader.DownloadsDBLoad();
    const auto list = loader.GetDownloads();
    const size_t whole = size >= 4 ? (size - 4) / 16 : 0;
    if (list.size() > whole)
        std::abort();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].message != U64(data + 4 + 16 * i) || list[i].attachment != U64(data + 12 + 16 * i))
            std::abort();
    return 0;
}
