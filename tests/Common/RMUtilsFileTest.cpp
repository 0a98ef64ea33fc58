/*
 * Tests CRMUtils file helpers against a private temporary folder that stands in for the device
 * root. Each test gets its own folder from SetUp, and backslash handset paths such as
 * "\\notes.txt" resolve inside it. WriteFile and ReadFile touch the native files directly, so each
 * test can check what the CRMUtils calls really did on disk. TearDown clears the device root
 * before deleting the folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Common/RMUtils.h"
#include "Platform/DeviceRoot.h"
#include "Platform/LastError.h"

namespace {

namespace fs = std::filesystem;

// A private device root for every test.
class RMUtilsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kavro-common-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name once the
        // call succeeds; ASSERT_NE stops SetUp on failure, before an empty root is installed.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        // From here on, every handset path given to CRMUtils resolves below m_root.
        plat::SetDeviceRoot(m_root);
    }
    void TearDown() override
    {
        // The root is reset first so later tests never resolve paths into a folder that is about
        // to vanish; the error_code overload makes a failed removal silent instead of throwing.
        plat::SetDeviceRoot("");
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    void WriteFile(const std::string& name, const std::string& content)
    {
        std::ofstream out(m_root + "/" + name, std::ios::binary);
        out << content;
    }
    std::string ReadFile(const std::string& name)
    {
        std::ifstream in(m_root + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_root;
};

TEST_F(RMUtilsFiles, FindMimeByExtension)
{
    // The line is longer than the table reader accepts, so the ".gif wrong/fragment" at its tail
    // must not be read as its own table line; the "a.gif" case checks this.
    const std::string longLine = ".xyz " + std::string(300, 'p') + " .gif wrong/fragment\n";
    // The table mixes CRLF and LF endings, a double blank, an extension with no type (skipped, so
    // the next ".empty" line wins) and a last line without a line end.
    WriteFile("MimeConverter.txt", ".jpg image/jpeg\r\n"
                                   ".txt  text/plain\n"
                                   ".empty\n"
                                   ".empty application/empty\n" +
                                       longLine +
                                   ".gif image/gif\n"
                                   ".htm text/html");
    const WCHAR* table = u"\\MimeConverter.txt";
    struct Case {
        const WCHAR* fileName;
        const WCHAR* expected;
    };
    // The extension is taken from the last dot and matched without regard to case. Text from "&&<"
    // onward is ignored, so "noext&&<x.jpg" has no extension. A dot before a backslash belongs to
    // a folder and does not count.
    const Case cases[] = {
        {u"photo.JPG", u"image/jpeg"},
        {u"archive.tar.txt", u"text/plain"},
        {u"photo.jpg&&<attachment.txt", u"image/jpeg"},
        {u"noextension", u"application/octet-stream"},
        {u"noext&&<x.jpg", u"application/octet-stream"},
        {u"song.mp3", u"application/octet-stream"},
        {u"page.htm", u"text/html"},  // last line without a line end
        {u"a.gif", u"image/gif"},     // the tail of an over-long line is no line
        {u"a.empty", u"application/empty"},
        {u"dir.d\\file", u"application/octet-stream"},
    };
    for (const Case& c : cases) {
        const CRMString mime = CRMUtils::FindMimeByExtension(c.fileName, table);
        EXPECT_TRUE(mime == c.expected) << std::string(mime.GetLength(), ' ');
    }
    // A missing table, a null table or a null file name all fall back to the generic type.
    EXPECT_TRUE(CRMUtils::FindMimeByExtension(u"photo.jpg", u"\\missing.txt") == u"application/octet-stream");
    EXPECT_TRUE(CRMUtils::FindMimeByExtension(u"photo.jpg", nullptr) == u"application/octet-stream");
    EXPECT_TRUE(CRMUtils::FindMimeByExtension(nullptr, table) == u"application/octet-stream");
}

TEST_F(RMUtilsFiles, StreamsMapHandsetPathsAndCloseOnExec)
{
    FILE* f = CRMUtils::wfopen(u"\\notes.txt", u"wt");
    ASSERT_NE(f, nullptr);
    // wfopen must open the descriptor with FD_CLOEXEC so it does not leak into child processes.
    const int flags = ::fcntl(::fileno(f), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_GE(CRMUtils::fputws(u"\u20AC line\r\n", f), 0);
    EXPECT_GE(CRMUtils::fputs("second\n", f), 0);
    EXPECT_EQ(CRMUtils::fclose(f), 0);
    // The wide euro sign is written as the single narrow byte 0x80, and "\r\n" is kept as written.
    EXPECT_EQ(ReadFile("notes.txt"), "\x80 line\r\nsecond\n");

    // Case-insensitive mapping of the handset path; narrow and wide readers.
    f = CRMUtils::fopen("\\NOTES.TXT", "r");
    ASSERT_NE(f, nullptr);
    WCHAR wide[64];
    ASSERT_NE(CRMUtils::fgetws(wide, 64, f), nullptr);
    EXPECT_EQ(std::u16string(wide), u"\u20AC line\r\n");
    char narrow[4];
    // With a size of 4, fgets reads at most 3 characters plus the terminator, so it stops at "sec"
    // and leaves "ond\n" for the next reader.
    ASSERT_NE(CRMUtils::fgets(narrow, 4, f), nullptr);
    EXPECT_STREQ(narrow, "sec");
    ASSERT_NE(CRMUtils::_fgetus(wide, 64, f), nullptr);
    EXPECT_EQ(std::u16string(wide), u"ond\n");
    // At end of file the wide reader returns nullptr rather than an empty line.
    EXPECT_EQ(CRMUtils::fgetws(wide, 64, f), nullptr);
    CRMUtils::fclose(f);

    EXPECT_EQ(CRMUtils::wfopen(u"\\absent\\file.txt", u"r"), nullptr);
    // A failed open sets the last error, which must not be 0.
    EXPECT_NE(CRMUtils::GetLastError(), 0u);
}

TEST_F(RMUtilsFiles, RemoveRenameAndDelete)
{
    WriteFile("a.txt", "A");
    WriteFile("b.txt", "B");
    // Renaming never replaces an existing file.
    EXPECT_EQ(CRMUtils::wrename(u"\\a.txt", u"\\b.txt"), -1);
    EXPECT_FALSE(CRMUtils::RenameFile(u"\\a.txt", u"\\b.txt"));
    EXPECT_EQ(ReadFile("b.txt"), "B");
    // Renaming to a free name moves the file, so a.txt is gone and c.txt holds its content.
    EXPECT_EQ(CRMUtils::_urename(u"\\a.txt", u"\\c.txt"), 0);
    EXPECT_EQ(ReadFile("c.txt"), "A");
    EXPECT_FALSE(fs::exists(m_root + "/a.txt"));
    EXPECT_TRUE(CRMUtils::RenameFile(u"\\c.txt", u"\\d.txt"));
    EXPECT_EQ(CRMUtils::rename("\\d.txt", "\\e.txt"), 0);

    EXPECT_TRUE(CRMUtils::DeleteFileW(u"\\e.txt"));
    EXPECT_FALSE(CRMUtils::DeleteFileW(u"\\e.txt"));
    // Deleting a file that is already gone fails and sets last error 2.
    EXPECT_EQ(CRMUtils::GetLastError(), 2u);  // file not found
    EXPECT_EQ(CRMUtils::wremove(u"\\b.txt"), 0);
    EXPECT_EQ(CRMUtils::remove("\\b.txt"), -1);
    WriteFile("n.txt", "N");
    // A path that is already native, starting with the root itself, is used as it is and not
    // mapped again.
    EXPECT_EQ(CRMUtils::remove((m_root + "/n.txt").c_str()), 0);  // a native path
    EXPECT_FALSE(fs::exists(m_root + "/n.txt"));
}

TEST_F(RMUtilsFiles, TempPathAndTempFileNames)
{
    WCHAR path[64];
    // The length returned excludes the terminator: "\\Temp\\" is 6 characters. The call also
    // creates the Temp folder under the root.
    const DWORD length = CRMUtils::GetTempPathW(64, path);
    EXPECT_EQ(std::u16string(path), u"\\Temp\\");
    EXPECT_EQ(length, 6u);
    EXPECT_TRUE(fs::is_directory(m_root + "/Temp"));
    WCHAR tiny[3] = {u'x', u'y', 0};
    // When the buffer is too small, the call returns the size needed including the terminator (6 +
    // 1 = 7) and leaves the buffer as it was.
    EXPECT_EQ(CRMUtils::GetTempPathW(3, tiny), 7u);  // the size needed
    EXPECT_EQ(tiny[0], u'x');

    WCHAR first[260];
    WCHAR second[260];
    // Passing 0 as the unique number asks the function to choose the number and create the file,
    // so two calls must give two different numbers and names.
    const UINT a = CRMUtils::GetTempFileNameW(path, u"kavro", 0, first);
    const UINT b = CRMUtils::GetTempFileNameW(path, u"kavro", 0, second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(std::u16string(first), std::u16string(second));
    // The name keeps only the first three characters of the prefix: "\\Temp\\" (6) + "kav" (3) =
    // 9.
    EXPECT_EQ(std::u16string(first).substr(0, 9), u"\\Temp\\kav");
    EXPECT_EQ(std::u16string(first).substr(std::u16string(first).size() - 4), u".TMP");
    FILE* f = CRMUtils::wfopen(first, u"r");  // created empty
    ASSERT_NE(f, nullptr);
    CRMUtils::fclose(f);

    WCHAR named[260];
    // A given number is returned as it is and written as hex, giving "ab" + "1A2B" + ".TMP". A
    // folder given without a trailing backslash still gets one.
    EXPECT_EQ(CRMUtils::GetTempFileNameW(u"\\Temp", u"ab", 0x1A2Bu, named), 0x1A2Bu);
    EXPECT_EQ(std::u16string(named), u"\\Temp\\ab1A2B.TMP");
    EXPECT_FALSE(fs::exists(m_root + "/Temp/ab1A2B.TMP"));  // a given number creates nothing
}

TEST_F(RMUtilsFiles, DiskFreeSpace)
{
    // A missing folder gives 0 bytes free, and the last error is errno ENOENT passed through
    // plat::ErrnoToError.
    EXPECT_EQ(CRMUtils::GetDiskFreeSpace(u"\\no\\such\\folder"), 0u);
    EXPECT_EQ(CRMUtils::GetLastError(), plat::ErrnoToError(ENOENT));
}

}  // namespace
