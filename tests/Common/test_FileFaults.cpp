// Failures of write, fsync and rename in the file layer, injected through its
// fault seam: none may read as success, and none may touch the copy or file that
// still holds the last good data. Also the safe file's tie rule and the modes of
// the files the utilities create.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Common/RMFile.h"
#include "Common/RMSafeFile.h"
#include "Common/RMUtils.h"
#include "Common/src/RMFileOs.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "test_RMFileSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using rmfileos::FileOp;
using rmfiletest::ReadBytes;
using rmfiletest::ScratchDir;
using rmfiletest::WriteBytes;

Bytes Text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

bool Save(CRMSafeFile& file, const CRMString& base, const Bytes& data)
{
    if (!file.Open(base, RM_FILE_PROXY_SAVE)) return false;
    if (!data.empty() && file.Write(data.data(), static_cast<unsigned>(data.size())) != data.size())
        return false;
    const bool ok = file.Flush();
    file.Close();
    return ok;
}

std::optional<Bytes> Load(const CRMString& base)
{
    CRMSafeFile file;
    if (!file.Open(base, RM_FILE_PROXY_LOAD)) return std::nullopt;
    Bytes out(file.GetSize());
    if (!out.empty() && file.Read(out.data(), static_cast<unsigned>(out.size())) != out.size())
        return std::nullopt;
    return out;
}

// A copy's data, or nothing when its trailer does not check out.
Bytes DataOf(const Bytes& copy)
{
    return copy.size() < rmsafe::kTrailerSize ? Bytes() : Bytes(copy.begin(), copy.end() - rmsafe::kTrailerSize);
}

class FileFaultTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.Ok()); }
    void TearDown() override { rmfileos::DisarmFaults(); }
    std::string Copy(int i) const { return dir.Native("db.bin" + std::to_string(i)); }
    CRMString Base() const { return dir.Name("db.bin"); }

    ScratchDir dir;
};

// ----- the safe file -----

// Two saves of "A": copy 1, then copy 0; copy 1 is the next to be written.
void SaveTwice(CRMSafeFile& file, const CRMString& base)
{
    ASSERT_TRUE(Save(file, base, Text("A")));
    ASSERT_TRUE(Save(file, base, Text("A")));
}

struct SafeFault {
    const char* name;
    FileOp op;
    int error;
};

class SafeFileFaultTest : public FileFaultTest, public ::testing::WithParamInterface<SafeFault> {};

TEST_P(SafeFileFaultTest, FailedWholeCopyFailsTheFlushAndTheNextSaveWritesItWhole)
{
    CRMSafeFile file;
    SaveTwice(file, Base());
    const Bytes other = ReadBytes(Copy(0));

    rmfileos::ArmFault(GetParam().op, 0, GetParam().error);
    EXPECT_FALSE(Save(file, Base(), Text("B")));
    EXPECT_EQ(ReadBytes(Copy(0)), other) << "the copy holding the last good data was touched";
    rmfileos::DisarmFaults();

    // Nothing about copy 1 may be remembered now: had the CRC of "B" been kept,
    // this save would only restamp a copy that may not hold "B" at all.
    ASSERT_TRUE(Save(file, Base(), Text("B")));
    EXPECT_FALSE(file.GetCopy(1).WasStampOnlyFlush());
    EXPECT_EQ(DataOf(ReadBytes(Copy(1))), Text("B"));
    EXPECT_EQ(ReadBytes(Copy(0)), other);
    EXPECT_EQ(Load(Base()), Text("B"));
}

INSTANTIATE_TEST_SUITE_P(Faults, SafeFileFaultTest,
                         ::testing::Values(SafeFault{"Fsync", FileOp::Sync, EIO},
                                           SafeFault{"Write", FileOp::Write, ENOSPC}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileFaultTest, FailedDirectorySyncOfANewCopyFailsTheFlush)
{
    // A fresh path: the copy is new, so its directory entry must be synced too
    // (the first sync is the file's, the second its directory's).
    rmfileos::ArmFault(FileOp::Sync, 1, EIO);
    CRMSafeFile file;
    EXPECT_FALSE(Save(file, Base(), Text("first")));
    rmfileos::DisarmFaults();
    ASSERT_TRUE(Save(file, Base(), Text("first")));
    EXPECT_FALSE(file.GetCopy(1).WasStampOnlyFlush());
}

TEST_F(FileFaultTest, FailedStampSyncFallsBackToTheWholeCopy)
{
    CRMSafeFile file;
    SaveTwice(file, Base());
    ASSERT_TRUE(Save(file, Base(), Text("A")));  // copy 1: same data, stamp only
    ASSERT_TRUE(file.GetCopy(1).WasStampOnlyFlush());

    // Copy 0 next. Its stamp's fdatasync fails: the copy is written whole instead.
    rmfileos::ArmFault(FileOp::Sync, 0, EIO);
    ASSERT_TRUE(Save(file, Base(), Text("A")));
    EXPECT_FALSE(file.GetCopy(0).WasStampOnlyFlush());
    EXPECT_EQ(DataOf(ReadBytes(Copy(0))), Text("A"));

    // Copy 1 next; both of its syncs fail: the save fails, and copy 0 (the newest
    // good one) is left as it was.
    const Bytes newest = ReadBytes(Copy(0));
    rmfileos::ArmFault(FileOp::Sync, 0, EIO, 2);
    EXPECT_FALSE(Save(file, Base(), Text("A")));
    EXPECT_EQ(ReadBytes(Copy(0)), newest);
    EXPECT_EQ(Load(Base()), Text("A"));
}

TEST_F(FileFaultTest, TieOfTwoValidCopiesReadsCopyZeroAndOverwritesCopyOne)
{
    // A save to a fresh path writes generation 1 into copy 1. Two such saves of
    // different data give two valid copies of the same generation: a tie.
    ScratchDir zeroDir, oneDir;
    {
        CRMSafeFile a, b;
        ASSERT_TRUE(Save(a, zeroDir.Name("x.bin"), Text("zero")));
        ASSERT_TRUE(Save(b, oneDir.Name("x.bin"), Text("one!")));
    }
    const Bytes zero = ReadBytes(zeroDir.Native("x.bin1"));
    const Bytes one = ReadBytes(oneDir.Native("x.bin1"));
    ASSERT_TRUE(std::equal(zero.end() - rmsafe::kTrailerSize, zero.end() - rmsafe::kCrcSize,
                           one.end() - rmsafe::kTrailerSize)) << "the stamps differ: no tie";
    WriteBytes(Copy(0), zero);
    WriteBytes(Copy(1), one);

    // On a tie copy 0 is read; the next save must go to the other copy, never
    // over the one just read.
    CRMSafeFile file;
    ASSERT_TRUE(file.Open(Base(), RM_FILE_PROXY_LOAD));
    Bytes got(file.GetSize());
    ASSERT_EQ(file.Read(got.data(), static_cast<unsigned>(got.size())), got.size());
    EXPECT_EQ(got, Text("zero"));
    file.Close();

    ASSERT_TRUE(Save(file, Base(), Text("new")));
    EXPECT_EQ(ReadBytes(Copy(0)), zero) << "the copy just read was overwritten";
    EXPECT_EQ(DataOf(ReadBytes(Copy(1))), Text("new"));
    EXPECT_EQ(Load(Base()), Text("new"));
}

// ----- renames and created files -----

TEST_F(FileFaultTest, FailedRenameIsReportedAndMovesNothing)
{
    WriteBytes(dir.Native("from.txt"), Text("payload"));
    rmfileos::ArmFault(FileOp::Rename, 0, EIO);
    EXPECT_FALSE(CRMFile::MoveFileW(dir.Name("from.txt"), dir.Name("to.txt")));
    EXPECT_TRUE(rmfiletest::Exists(dir.Native("from.txt")));
    EXPECT_FALSE(rmfiletest::Exists(dir.Native("to.txt")));

    rmfileos::ArmFault(FileOp::Rename, 0, EIO);
    const std::u16string from = plat::Utf8ToWide(dir.Native("from.txt"));
    const std::u16string to = plat::Utf8ToWide(dir.Native("to.txt"));
    EXPECT_NE(CRMUtils::wrename(from.c_str(), to.c_str()), 0);
    EXPECT_TRUE(rmfiletest::Exists(dir.Native("from.txt")));
    EXPECT_FALSE(rmfiletest::Exists(dir.Native("to.txt")));
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

bool CloseOnExec(FILE* f)
{
    const int flags = ::fcntl(::fileno(f), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST_F(FileFaultTest, CreatedFilesAreOwnerOnlyAndCloseOnExecWhateverTheUmask)
{
    const mode_t old = ::umask(0);
    const std::u16string base = plat::Utf8ToWide(dir.Path());

    WCHAR temp[260] = {};
    const UINT unique = CRMUtils::GetTempFileNameW(base.c_str(), u"kav", 0, temp);
    const std::u16string viaW = plat::Utf8ToWide(dir.Native("w.txt"));
    FILE* w = CRMUtils::wfopen(viaW.c_str(), u"w");
    FILE* a = CRMUtils::fopen(dir.Native("a.txt").c_str(), "a+b");
    ::umask(old);

    ASSERT_NE(unique, 0u);
    EXPECT_EQ(ModeOf(plat::MapPath(std::u16string_view(temp))), 0600u);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(CloseOnExec(w));
    EXPECT_TRUE(CloseOnExec(a));
    EXPECT_GE(std::fputs("text", w), 0);
    std::fclose(w);
    std::fclose(a);
    EXPECT_EQ(ModeOf(dir.Native("w.txt")), 0600u);
    EXPECT_EQ(ModeOf(dir.Native("a.txt")), 0600u);
}

}  // namespace
