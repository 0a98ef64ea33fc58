// The pictures of the graphics library: the generator is deterministic (two runs,
// the same bytes), the pack it writes resolves every image index of both size
// classes, the placeholder and the icon group, and decodes; the progress strip is
// registered as bitmap 1150 with four equal frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "Platform/Gui/Imaging.h"
#include "Platform/ResourcePack.h"
#include "ProgramResources.h"
#include "Resources.h"

using namespace kavro;
using namespace plat;

namespace {

// If the file cannot be opened, the iterators meet at once and the result is an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Pictures, TwoRunsGiveTheSameBytes)
{
    // The process id in the name keeps concurrent runs from sharing files.
    const auto dir = std::filesystem::temp_directory_path() / ("kavro-artgen-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"a", "b"}) {
        // Leak detection is turned off for the generator so that a leak report cannot make the
        // exit status nonzero. The single quotes keep paths with spaces intact for the shell.
        const std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 '") + KAVRO_ARTGEN + "' '" +
                                (dir / (std::string(name) + ".dll")).string() + "' '" +
                                (dir / (std::string(name) + ".cpp")).string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const auto a = ReadAll((dir / "a.dll").string());
    // A minimum size stops two empty or truncated outputs from passing as equal.
    ASSERT_GT(a.size(), 1000u);
    EXPECT_EQ(a, ReadAll((dir / "b.dll").string()));
    EXPECT_EQ(ReadAll((dir / "a.cpp").string()), ReadAll((dir / "b.cpp").string()));
    std::filesystem::remove_all(dir);
}

TEST(Pictures, EveryIndexOfBothClassesResolvesAndDecodes)
{
    const auto pack = ReadAll(KAVRO_GRAPHICS_PACK);
    std::vector<respack::Entry> entries;
    ASSERT_TRUE(respack::Parse(pack.data(), pack.size(), &entries));
    IImagingFactory* factory = nullptr;
    ASSERT_EQ(CreateImagingFactory(&factory), 0);
    // A linear search by type and id that returns null when nothing matches.
    auto find = [&](const std::string& type, DWORD id) -> const respack::Entry* {
        for (const auto& e : entries)
            if (e.type == type && e.id == id)
                return &e;
        return nullptr;
    };
    // Every id must be a GIF entry that decodes with status 0. The Layouts test counts these ids
    // as 2 × kImageCount + 1.
    for (DWORD id : AllImageResourceIds()) {
        const respack::Entry* e = find("GIF", id);
        ASSERT_NE(e, nullptr) << id;
        IImage* image = nullptr;
        ASSERT_EQ(factory->CreateImageFromBuffer(pack.data() + e->offset, e->size, 0, &image), 0) << id;
        ImageInfo info{};
        image->GetImageInfo(&info);
        // Indices 20 and 21 in both size classes, 0 and 8, get an extra bound on height.
        const bool arrow = id == ImageResourceId(20, 0) || id == ImageResourceId(21, 0) ||
                           id == ImageResourceId(20, 8) || id == ImageResourceId(21, 8);
        if (arrow) {
            EXPECT_LE(info.Height, 10u) << id;
        }
        image->Release();
    }
    EXPECT_NE(find("GROUP_ICON", kIconGroup), nullptr);
    factory->Release();
}

TEST(Pictures, ProgressStripIsBitmap1150WithFourFrames)
{
    // The same handle both registers the program's resources and loads from them.
    HINSTANCE self = reinterpret_cast<HINSTANCE>(0x6000);
    RegisterProgramResources(self);
    HBITMAP strip = LoadBitmap(self, MAKEINTRESOURCE(kProgressBitmap));
    ASSERT_NE(strip, nullptr);
    SIZE size{};
    ASSERT_TRUE(GetBitmapSize(strip, &size));
    // Four equal square frames side by side: for example, a 16-px-high strip must be 64 px wide.
    EXPECT_EQ(size.cx, 4 * size.cy);
    DeleteObject(strip);
}

}  // namespace
