// Modules and resources: the built-in system module's exports, resource packs found
// by bare name and read by type and id, program resources, and damaged packs that
// must be refused without reading outside the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Platform/DeviceRoot.h"
#include "Platform/LastError.h"
#include "Platform/Modules.h"
#include "Platform/ResourcePack.h"
#include "Platform/Shell.h"

using namespace plat;

namespace {

// Two "GIF" items with different ids and one "GROUP_ICON" item; the first item is 6 bytes long,
// which is the size the tests expect.
std::vector<respack::Item> SampleItems()
{
    return {
        {"GIF", 192, {'P', 'N', 'G', 1, 2, 3}},
        {"GIF", 10003, {9, 9}},
        {"GROUP_ICON", 2050, {7, 7, 7, 7}},
    };
}

class Modules : public ::testing::Test {
protected:
    // The root is per process id. The device root and application directory are process-wide
    // settings, so TearDown resets them and turns the light exports back on for later tests.
    void SetUp() override
    {
        m_root = std::filesystem::temp_directory_path() /
                 ("kavro-modules-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_root / "app");
        // The Windows directory under the device root is the second place searched for a bare
        // name.
        std::filesystem::create_directories(m_root / "device" / "Windows");
        SetDeviceRoot((m_root / "device").string());
        SetApplicationDirectory((m_root / "app").string());
    }
    void TearDown() override
    {
        SetDeviceRoot("");
        SetApplicationDirectory("");
        SetCoreLightExports(true);
        std::filesystem::remove_all(m_root);
    }
    // Replaces the file's contents; write errors are not checked.
    void Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::path m_root;
};

TEST_F(Modules, CoreDllExportsTheLightFunctionsUnlessSwitchedOff)
{
    // CoreDll.dll is served by the built-in module, whose export for NLedSetDevice is the address
    // of the in-process function.
    HMODULE core = LoadLibrary(u"CoreDll.dll");
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(GetProcAddress(core, u"NLedSetDevice"), reinterpret_cast<FARPROC>(&NLedSetDevice));
    EXPECT_NE(GetProcAddress(core, u"NLedGetDeviceInfo"), nullptr);
    EXPECT_EQ(GetProcAddress(core, u"NoSuchFunction"), nullptr);
    // With the exports switched off, lookup fails with ERROR_PROC_NOT_FOUND while the module stays
    // loaded.
    SetCoreLightExports(false);
    EXPECT_EQ(GetProcAddress(core, u"NLedSetDevice"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(core));
    // Any other name is not served and yields no module.
    EXPECT_EQ(LoadLibrary(u"other.dll"), nullptr);
}

TEST_F(Modules, BareNameIsFoundInTheAppDirectoryThenWindows)
{
    // Only the Windows copy exists at first, so the search falls through the application
    // directory.
    Write(m_root / "device" / "Windows" / "TestPictures.dll", respack::Build(SampleItems()));
    HMODULE lib = LoadLibraryEx(u"TestPictures.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(lib, nullptr);  // from \Windows
    // The type is asked for as "gif" and stored as "GIF"; the test expects type names to match
    // without regard to case.
    HRSRC r = FindResource(lib, MAKEINTRESOURCE(192), u"gif");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(SizeofResource(lib, r), 6u);
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(lib, r)));
    EXPECT_EQ(data[0], 'P');
    EXPECT_EQ(data[5], 3);
    // Id 193 does not exist.
    EXPECT_EQ(FindResource(lib, MAKEINTRESOURCE(193), u"GIF"), nullptr);
    // Type "PNG" does not match, although the item's bytes begin with 'P', 'N', 'G'.
    EXPECT_EQ(FindResource(lib, MAKEINTRESOURCE(192), u"PNG"), nullptr);
    // LoadIcon finds the GROUP_ICON item 2050, and IconBytes exposes its four bytes.
    HICON icon = LoadIcon(lib, MAKEINTRESOURCE(2050));
    const BYTE* iconData = nullptr;
    DWORD iconSize = 0;
    ASSERT_TRUE(IconBytes(icon, &iconData, &iconSize));
    EXPECT_EQ(iconSize, 4u);
    EXPECT_TRUE(FreeLibrary(lib));

    // The application directory comes first.
    auto items = SampleItems();
    // The first item is cut to one byte so that its size shows which copy was loaded: 1 from the
    // application directory, 6 from Windows.
    items[0].bytes = {'A'};
    Write(m_root / "app" / "TestPictures.dll", respack::Build(items));
    lib = LoadLibraryEx(u"TestPictures.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(SizeofResource(lib, FindResource(lib, MAKEINTRESOURCE(192), u"GIF")), 1u);
    FreeLibrary(lib);
    // A name found in neither place gives no module and ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryEx(u"Missing.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Modules, ProgramResourcesByModule)
{
    // The handle value is only a key: resources are registered per module handle, so another
    // handle finds none.
    HINSTANCE self = reinterpret_cast<HINSTANCE>(0x4000);
    RegisterProgramResource(self, kBitmapType, 1150, {1, 2, 3, 4});
    HRSRC r = FindResource(self, MAKEINTRESOURCE(1150), MAKEINTRESOURCE(2));  // RT_BITMAP
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SizeofResource(self, r), 4u);
    EXPECT_EQ(FindResource(reinterpret_cast<HINSTANCE>(0x5000), MAKEINTRESOURCE(1150),
                           MAKEINTRESOURCE(2)),
              nullptr);
}

TEST(ResourcePack, RoundTripAndEveryCutIsRefused)
{
    // Parsing what Build produced must give back all three entries with their types and ids.
    const std::vector<uint8_t> pack = respack::Build(SampleItems());
    std::vector<respack::Entry> entries;
    ASSERT_TRUE(respack::Parse(pack.data(), pack.size(), &entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].type, "GROUP_ICON");
    EXPECT_EQ(entries[2].id, 2050u);
    // Every prefix misses a header field, an entry or the last resource's bytes.
    for (size_t cut = 0; cut < pack.size(); ++cut) {
        // cut runs from 0 to size - 1, so every strict prefix of the pack is tried.
        std::vector<uint8_t> copy(pack.begin(), pack.begin() + static_cast<long>(cut));
        copy.shrink_to_fit();  // so that ASan sees a read past the cut
        EXPECT_FALSE(respack::Parse(copy.data(), copy.size(), &entries)) << cut;
    }
}

TEST(ResourcePack, DamagedFieldsAreRefused)
{
    const std::vector<uint8_t> good = respack::Build(SampleItems());
    // Writes v little-endian at byte offset at: 0x01020304 is stored as 04 03 02 01.
    auto put = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"huge count", respack::kCountOffset, 0xFFFFFFFFu},
        {"count one too many", respack::kCountOffset, 4},
        {"offset past the end", respack::kHeaderSize + respack::kEntryDataOffset, 0xFFFFFFF0u},
        {"size past the end", respack::kHeaderSize + respack::kEntryDataSizeOffset, 0x7FFFFFFFu},
        {"offset + size wraps 32 bits", respack::kHeaderSize + respack::kEntryDataSizeOffset,
         0xFFFFFFFFu},
        {"version", respack::kVersionOffset, 2},
        {"magic", respack::kMagicOffset, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so exactly one field is damaged.
        std::vector<uint8_t> bad = good;
        put(bad, c.at, c.value);
        std::vector<respack::Entry> entries;
        EXPECT_FALSE(respack::Parse(bad.data(), bad.size(), &entries)) << c.what;
    }
    std::vector<uint8_t> noNul = good;
    // The first entry's type field is filled with 'A' across its whole width, leaving no NUL
    // inside it; Parse must refuse rather than read the name beyond the field.
    std::fill_n(noNul.begin() + respack::kHeaderSize, respack::kTypeSize, 'A');
    std::vector<respack::Entry> entries;
    EXPECT_FALSE(respack::Parse(noNul.data(), noNul.size(), &entries));
}

}  // namespace
