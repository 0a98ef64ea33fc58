// The plain file class: stream modes, error codes, directories and enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "Common/RMFile.h"
#include "Platform/DeviceRoot.h"
#include "Platform/LastError.h"
#include "Platform/Time.h"
#include "test_RMFileSupport.h"

namespace {

using rmfiletest::Exists;
using rmfiletest::ReadBytes;
using rmfiletest::ScratchDir;
using Bytes = std::vector<unsigned char>;

// Builds the packed error value CRMFile reports, so each test names only the code and compares
// RMGetLastError against area, component and code at once.
LONG FileError(WORD code)
{
    return CRMObject::PackError(RM_FILE_ERROR_AREA, RM_FILE_ERROR_COMPONENT, code);
}

// Each test gets its own scratch directory; SetUp stops the test if the directory could not be
// made, so no test writes outside it.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.Ok()); }
    ScratchDir dir;
};

TEST_F(FileTest, CreateWithoutAModeBitFailsWithCodeTwo)
{
    // Create is expected to refuse every value listed, set RM_FILE_ERR_MODE and leave no file
    // behind; the flags value is streamed into each failure message so the refused one is named.
    for (int flags : {0, RM_FILE_TEXT, RM_FILE_BINARY, RM_FILE_TEXT | RM_FILE_BINARY, 0x20}) {
        CRMFile file;
        EXPECT_FALSE(file.Create(dir.Name("x"), flags)) << flags;
        EXPECT_EQ(file.RMGetLastError(), FileError(RM_FILE_ERR_MODE)) << flags;
        EXPECT_FALSE(Exists(dir.Native("x")));
    }
}

// One row of the mode table: opens tells whether Create must succeed; when it does, after is the
// whole content expected once "new" has been written and the file closed.
struct ModeCase {
    const char* name;
    int flags;
    bool existing;       // the file holds "old" before Create
    bool opens;
    const char* after;   // content after writing "new" (null: write must fail)
};

class FileModeTest : public FileTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FileModeTest, FirstSetBitChoosesTheStreamMode)
{
    // A failed Create must report RM_FILE_ERR_OPEN and leave the file's existence unchanged, so
    // ReadMissing and UpdateMissing create nothing and a read-mode failure would not remove an
    // existing file.
    const ModeCase& c = GetParam();
    const std::string path = dir.Native("f.txt");
    if (c.existing) rmfiletest::WriteBytes(path, Bytes{'o', 'l', 'd'});
    CRMFile file;
    ASSERT_EQ(file.Create(dir.Name("f.txt"), c.flags), c.opens);
    if (!c.opens) {
        EXPECT_EQ(file.RMGetLastError(), FileError(RM_FILE_ERR_OPEN));
        EXPECT_EQ(Exists(path), c.existing);
        return;
    }
    // Write and Close both run before any check, so a write that is refused only when the stream
    // is closed still counts as refused.
    int written = file.Write("new", 3);
    bool closed = file.Close();
    if (c.after) {
        EXPECT_EQ(written, 3);
        EXPECT_TRUE(closed);
        Bytes got = ReadBytes(path);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.after);
    } else {
        // Either refusal is enough for a read-mode row, but the bytes on disk must still be
        // exactly "old".
        EXPECT_EQ(written == -1 || !closed, true);  // a read-only stream refuses the write
        Bytes got = ReadBytes(path);
        EXPECT_EQ(std::string(got.begin(), got.end()), "old");
    }
}

// The rows pin down precedence: READ beats WRITE, and WRITE beats APPEND, which truncates "old" to
// "new", while APPEND with UPDATE keeps it and gives "oldnew". UPDATE alone needs an existing file
// and writes from its start. CREATE_RW truncates an existing file.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileModeTest,
    ::testing::Values(ModeCase{"ReadMissing", RM_FILE_READ, false, false, nullptr},
                      ModeCase{"ReadExisting", RM_FILE_READ | RM_FILE_BINARY, true, true, nullptr},
                      ModeCase{"ReadWinsOverWrite", RM_FILE_READ | RM_FILE_WRITE, true, true, nullptr},
                      ModeCase{"WriteCreates", RM_FILE_WRITE, false, true, "new"},
                      ModeCase{"WriteTruncates", RM_FILE_WRITE | RM_FILE_TEXT, true, true, "new"},
                      ModeCase{"WriteWinsOverAppend", RM_FILE_WRITE | RM_FILE_APPEND, true, true, "new"},
                      ModeCase{"AppendCreates", RM_FILE_APPEND, false, true, "new"},
                      ModeCase{"AppendKeeps", RM_FILE_APPEND | RM_FILE_UPDATE, true, true, "oldnew"},
                      ModeCase{"UpdateMissing", RM_FILE_UPDATE, false, false, nullptr},
                      ModeCase{"UpdateOverwritesFromStart", RM_FILE_UPDATE, true, true, "new"},
                      ModeCase{"CreateReadWrite", RM_FILE_CREATE_RW | RM_FILE_BINARY, true, true, "new"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileTest, StreamOperationsReadWriteSeekAndMeasure)
{
    CRMFile file;
    ASSERT_TRUE(file.Create(dir.Name("s.bin"), RM_FILE_CREATE_RW | RM_FILE_BINARY));
    // A count of 0 with a text argument writes the whole string, here 10 bytes; the raw bytes
    // include a zero, so they go through the void* overload with an explicit count, and the
    // position ends at 10 + 3 = 13.
    EXPECT_EQ(file.Write("0123456789", 0), 10);  // count 0: the whole text
    const unsigned char raw[] = {0xFF, 0x00, 0x7F};
    EXPECT_EQ(file.Write(static_cast<const void*>(raw), 3), 3);
    EXPECT_EQ(file.GetPosition(), 13);
    EXPECT_EQ(file.Seek(4, SEEK_SET), 0);
    EXPECT_EQ(file.GetLength(), 13);
    // GetLength must report 13 without disturbing the caller: the position is back at 4, where the
    // seek left it.
    EXPECT_EQ(file.GetPosition(), 4);  // GetLength restores the position

    char buf[32] = {};
    EXPECT_EQ(file.Read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    // After reading "456" the position is 7, not past the end, so EOF is still false.
    EXPECT_FALSE(file.IsEOF());
    // Seek returns 0 on success; 3 back from the end is position 10, leaving exactly the three raw
    // bytes.
    EXPECT_EQ(file.Seek(-3, SEEK_END), 0);
    // Asking for more than is left delivers what is there and records a short read.
    EXPECT_EQ(file.Read(buf, 10), 3);
    EXPECT_EQ(std::memcmp(buf, raw, 3), 0);
    // The short read returns the count it delivered, here 3 of 10, yet still sets the error code,
    // and only now does IsEOF turn true.
    EXPECT_EQ(file.RMGetLastError(), FileError(RM_FILE_ERR_SHORT_READ));
    EXPECT_TRUE(file.IsEOF());
    // A seek before the start fails with -1 and RM_FILE_ERR_SEEK but leaves the stream usable:
    // Flush and Close still succeed and the file holds all 13 bytes.
    EXPECT_EQ(file.Seek(-100, SEEK_SET), -1);
    EXPECT_EQ(file.RMGetLastError(), FileError(RM_FILE_ERR_SEEK));
    EXPECT_TRUE(file.Flush());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadBytes(dir.Native("s.bin")).size(), 13u);
}

TEST_F(FileTest, OperationsOnAClosedFileFailWithNotOpen)
{
    // Every call below runs in the initializer, in order, on a file that was never opened;
    // GetPosition and GetLength signal failure with 0, not -1.
    CRMFile file;
    char buf[4];
    struct Case {
        const char* name;
        bool failed;
    } cases[] = {
        {"Read", file.Read(buf, 4) == -1},
        {"Write", file.Write(static_cast<const void*>(buf), 4) == -1},
        {"WriteText", file.Write("abc", 0) == -1},
        {"Seek", file.Seek(0, SEEK_SET) == -1},
        {"GetPosition", file.GetPosition() == 0},
        {"GetLength", file.GetLength() == 0},
        {"Flush", !file.Flush()},
        {"Close", !file.Close()},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.failed) << c.name;
    // Only the error left by the last call, Close, is checked here.
    EXPECT_EQ(file.RMGetLastError(), FileError(RM_FILE_ERR_NOT_OPEN));
}

TEST_F(FileTest, RemoveMoveAndCreateDirectory)
{
    rmfiletest::WriteBytes(dir.Native("a"), Bytes{'a'});
    rmfiletest::WriteBytes(dir.Native("b"), Bytes{'b'});

    // MoveFileW refuses an existing target and sets the platform last error; reading b back proves
    // its content was not replaced.
    EXPECT_FALSE(CRMFile::MoveFileW(dir.Name("a"), dir.Name("b")));  // never replaces
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS_CODE);
    EXPECT_EQ(ReadBytes(dir.Native("b")), Bytes{'b'});
    EXPECT_TRUE(CRMFile::MoveFileW(dir.Name("a"), dir.Name("c")));
    EXPECT_FALSE(Exists(dir.Native("a")));
    EXPECT_EQ(ReadBytes(dir.Native("c")), Bytes{'a'});
    // Moving a source that does not exist fails with the not-found code.
    EXPECT_FALSE(CRMFile::MoveFileW(dir.Name("missing"), dir.Name("d")));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND_CODE);

    EXPECT_TRUE(CRMFile::Remove(dir.Name("c")));
    EXPECT_FALSE(Exists(dir.Native("c")));
    // The second Remove fails because the file is already gone.
    EXPECT_FALSE(CRMFile::Remove(dir.Name("c")));

    EXPECT_TRUE(CRMFile::CreateDirectoryW(dir.Name("sub")));
    // CreateDirectoryW makes a single level: repeating it fails with already-exists, and a path
    // whose parents are missing fails too.
    EXPECT_FALSE(CRMFile::CreateDirectoryW(dir.Name("sub")));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS_CODE);
    EXPECT_FALSE(CRMFile::CreateDirectoryW(dir.Name("no/such/parent")));
}

TEST_F(FileTest, CreatedFilesAndDirectoriesAreOwnerOnlyWhateverTheUmask)
{
    // With umask 0 the system narrows nothing, so any mode below 0666 or 0777 must come from the
    // file class itself; the old umask is restored before any assertion can end the test early.
    mode_t old = umask(0);
    CRMFile file;
    // The same object is reused: after Close, Create opens a second file.
    bool created = file.Create(dir.Name("f"), RM_FILE_WRITE) && file.Close();
    bool appended = file.Create(dir.Name("g"), RM_FILE_APPEND) && file.Close();
    bool made = CRMFile::CreateDirectoryW(dir.Name("d"));
    umask(old);
    ASSERT_TRUE(created && appended && made);
    struct stat st;
    const struct {
        const char* name;
        mode_t mode;
    } expected[] = {{"f", 0600}, {"g", 0600}, {"d", 0700}};
    for (const auto& e : expected) {
        ASSERT_EQ(stat(dir.Native(e.name).c_str(), &st), 0) << e.name;
        // Only the permission bits are compared: files must be 0600 and the directory 0700.
        EXPECT_EQ(st.st_mode & 0777, e.mode) << e.name;
    }
}

// ----- enumeration -----

struct MatchCase {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
};

TEST(FilePattern, HandsetWildcards)
{
    // The table pins down the matcher: letter case is ignored, ? takes exactly one character,
    // including a non-ASCII one, "*.*" also matches a name with no dot, "readme.*" matches a bare
    // "README" but not "readmex", and an empty pattern matches nothing. The long run of a's
    // against "*a*a*a*b" must report no match.
    const MatchCase cases[] = {
        {u"*", u"anything.txt", true},      {u"*", u"", true},
        {u"*.txt", u"a.txt", true},         {u"*.txt", u"a.TXT", true},
        {u"*.txt", u"a.txt.bak", false},    {u"*.txt", u"txt", false},
        {u"?.txt", u"a.txt", true},         {u"?.txt", u"ab.txt", false},
        {u"?.txt", u".txt", false},         {u"x?y", u"x\u00E9y", true},
        {u"a*b*c", u"aXXbYYc", true},       {u"a*b*c", u"aXXbYY", false},
        {u"*a*a*a*b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {u"*.*", u"readme", true},          {u"*.*", u"a.b", true},
        {u"readme.*", u"README", true},     {u"readme.*", u"readme.md", true},
        {u"readme.*", u"readmex", false},   {u"hvdb.bin?", u"hvdb.bin0", true},
        {u"hvdb.bin?", u"hvdb.bin", false}, {u"", u"x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CRMFile::MatchPattern(c.pattern, c.name), c.match)
            << rmfiletest::Narrow16(c.pattern) << " vs " << rmfiletest::Narrow16(c.name);
}

// Each fixture file holds as many bytes as its name has characters, so a later test can check each
// size against the name length. The directory "sub.txt" makes patterns that end in .txt return a
// directory as well.
class FindTest : public FileTest {
protected:
    void SetUp() override
    {
        FileTest::SetUp();
        for (const char* name : {"a.txt", "b.TXT", "abc.log", "readme", "x1.txt", "x22.txt"})
            rmfiletest::WriteBytes(dir.Native(name), Bytes(std::strlen(name), 'z'));
        std::filesystem::create_directory(dir.Native("sub.txt"));
    }

    // Every entry FindFirst/FindNext return for the pattern, sorted.
    std::vector<std::string> Find(const CRMString& pattern, std::vector<SFileInformation>* infos = nullptr)
    {
        std::vector<std::string> names;
        FindFileHandleS* handle = nullptr;
        SFileInformation info;
        // A failed FindFirst must leave the handle null; no FindClose is called then, and names
        // stays empty.
        if (!CRMFile::FindFirst(pattern, &handle, &info)) {
            EXPECT_EQ(handle, nullptr);
            return names;
        }
        // FindFirst already fills info with the first entry, so a do-while records it before
        // FindNext is asked for more.
        do {
            names.push_back(rmfiletest::Narrow16(static_cast<const WCHAR*>(info.name)));
            if (infos) infos->push_back(info);
        } while (CRMFile::FindNext(handle, &info));
        EXPECT_TRUE(CRMFile::FindClose(handle));
        // Sorting makes the comparison independent of the order in which the directory lists its
        // entries.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FindTest, PatternsSelectTheMatchingEntries)
{
    using V = std::vector<std::string>;
    const struct {
        const char* pattern;
        V expected;
    } cases[] = {
        {"*", {"a.txt", "abc.log", "b.TXT", "readme", "sub.txt", "x1.txt", "x22.txt"}},
        {"*.*", {"a.txt", "abc.log", "b.TXT", "readme", "sub.txt", "x1.txt", "x22.txt"}},
        {"*.txt", {"a.txt", "b.TXT", "sub.txt", "x1.txt", "x22.txt"}},
        {"x?.txt", {"x1.txt"}},
        {"x??.TXT", {"x22.txt"}},
        {"?.txt", {"a.txt", "b.TXT"}},
        {"A*", {"a.txt", "abc.log"}},
        {"readme", {"readme"}},
        {"nothing*", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Find(dir.Name(c.pattern)), c.expected) << c.pattern;
}

TEST_F(FindTest, EntriesCarryKindSizeAndLocalTime)
{
    std::vector<SFileInformation> infos;
    // Seven entries, as for "*" above.
    ASSERT_EQ(Find(dir.Name("*"), &infos).size(), 7u);
    SYSTEMTIME now{};
    plat::GetLocalTime(&now);
    for (const auto& info : infos) {
        std::string name = rmfiletest::Narrow16(static_cast<const WCHAR*>(info.name));
        EXPECT_EQ(info.bDirectory, name == "sub.txt") << name;
        // Sizes come from SetUp: "abc.log" holds 7 bytes, while the directory reports 0.
        EXPECT_EQ(info.size, info.bDirectory ? 0u : name.size()) << name;
        // The write time is given in local time and compared only by year, since the files were
        // written moments ago.
        EXPECT_EQ(info.lastWriteTime.wYear, now.wYear) << name;
    }
}

TEST_F(FindTest, HandsetPatternsAndMissingDirectories)
{
    // With a device root set, a path that starts with a backslash resolves under the root. Case is
    // ignored in the directory part as well, so "kavro" finds "Kavro". The root is set back before
    // the failure checks.
    plat::SetDeviceRoot(dir.Path());
    EXPECT_EQ(Find(CRMString(u"\\*.LOG")), std::vector<std::string>{"abc.log"});
    std::filesystem::create_directory(dir.Native("Kavro"));
    rmfiletest::WriteBytes(dir.Native("Kavro/hvdb.bin0"), Bytes{1});
    rmfiletest::WriteBytes(dir.Native("Kavro/hvdb.bin1"), Bytes{1});
    EXPECT_EQ(Find(CRMString(u"\\kavro\\HVDB.bin?")),
              (std::vector<std::string>{"hvdb.bin0", "hvdb.bin1"}));
    plat::SetDeviceRoot("");

    // The handle starts as a non-null marker, so the test can see FindFirst clear it when the
    // directory is missing.
    FindFileHandleS* handle = reinterpret_cast<FindFileHandleS*>(1);
    SFileInformation info;
    EXPECT_FALSE(CRMFile::FindFirst(dir.Name("missing/*"), &handle, &info));
    EXPECT_EQ(handle, nullptr);
    // FindNext and FindClose given a null handle must simply fail.
    EXPECT_FALSE(CRMFile::FindNext(nullptr, &info));
    EXPECT_FALSE(CRMFile::FindClose(nullptr));
}

}  // namespace
