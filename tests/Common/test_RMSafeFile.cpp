// The two-copy safe file: copy selection, fallback, generations and durability rules.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "Common/RMSafeFile.h"
#include "Common/RMUtils.h"
#include "Platform/DeviceRoot.h"
#include "test_RMFileSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using rmfiletest::ReadBytes;
using rmfiletest::ScratchDir;
using rmfiletest::WriteBytes;

// Bitwise CRC-32 (reflected 0xEDB88320), start 0, no final inversion: the file
// format's checksum, computed independently of CCrc32.
DWORD ReferenceCrc(const Bytes& data, size_t n)
{
    DWORD crc = 0;
    // Only the first n bytes count, so the same routine checks the data part of a whole copy read
    // from disk, trailer included.
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}

Bytes StampBytes(const SYSTEMTIME& st)
{
    const WORD f[8] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                       st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
    Bytes out;
    for (WORD w : f) {
        out.push_back(static_cast<unsigned char>(w & 0xFF));
        out.push_back(static_cast<unsigned char>(w >> 8));
    }
    return out;
}

SYSTEMTIME StampOf(DWORD generation)
{
    // Turns a generation number into the stamp that encodes it; a failed conversion fails the
    // test, but st is still returned.
    SYSTEMTIME st{};
    EXPECT_TRUE(CRMUtils::TimeT2SystemTime(generation, st));
    return st;
}

// A valid copy on disk holding `data` with the given stamp.
Bytes MakeCopy(const Bytes& data, const SYSTEMTIME& stamp)
{
    // Layout: data, then the 16-byte stamp, then the CRC of the data alone in four bytes, low byte
    // first. The trailer is 20 bytes, so 5 data bytes make a 25-byte file.
    Bytes out = data;
    Bytes s = StampBytes(stamp);
    out.insert(out.end(), s.begin(), s.end());
    DWORD crc = ReferenceCrc(data, data.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(crc >> (8 * i)));
    return out;
}

// The generation a copy on disk carries; 0 when it is not a valid copy.
DWORD GenerationOnDisk(const std::string& path)
{
    // A file shorter than the trailer, or whose CRC does not match its data, gives 0, which the
    // tests read as "no valid copy". Otherwise the stamp at bytes n..n+15 converts back to the
    // generation.
    Bytes f = ReadBytes(path);
    if (f.size() < 20) return 0;
    size_t n = f.size() - 20;
    // The stored CRC is the last four bytes, n+16 to n+19; the top byte is widened to DWORD before
    // the shift by 24.
    DWORD stored = f[n + 16] | (f[n + 17] << 8) | (f[n + 18] << 16) | (DWORD(f[n + 19]) << 24);
    if (stored != ReferenceCrc(f, n)) return 0;
    SYSTEMTIME st;
    const unsigned char* p = f.data() + n;
    WORD* fields[8] = {&st.wYear, &st.wMonth, &st.wDayOfWeek, &st.wDay,
                       &st.wHour, &st.wMinute, &st.wSecond, &st.wMilliseconds};
    for (int i = 0; i < 8; ++i) *fields[i] = static_cast<WORD>(p[2 * i] | (p[2 * i + 1] << 8));
    return CRMUtils::SystemTime2TimeT(st);
}

Bytes DataOnDisk(const std::string& path)
{
    // Strips the trailer without checking it; a file shorter than 20 bytes gives empty data.
    Bytes f = ReadBytes(path);
    if (f.size() < 20) return {};
    f.resize(f.size() - 20);
    return f;
}

bool Save(CRMSafeFile& file, const CRMString& base, const Bytes& data)
{
    // A failed Open or a short Write returns before Close; otherwise the result is that of Flush,
    // and Close runs in either case.
    if (!file.Open(base, RM_FILE_PROXY_SAVE)) return false;
    if (!data.empty() && file.Write(data.data(), static_cast<unsigned>(data.size())) != data.size())
        return false;
    bool ok = file.Flush();
    file.Close();
    return ok;
}

bool Save(const CRMString& base, const Bytes& data)
{
    CRMSafeFile file;
    return Save(file, base, data);
}

std::optional<Bytes> Load(CRMSafeFile& file, const CRMString& base)
{
    // The buffer is sized by GetSize once Open has chosen a copy. Empty data skips Read and still
    // returns a value, so an empty vector is distinct from nullopt (no valid copy).
    if (!file.Open(base, RM_FILE_PROXY_LOAD)) return std::nullopt;
    Bytes out(file.GetSize());
    if (!out.empty() && file.Read(out.data(), static_cast<unsigned>(out.size())) != out.size())
        return std::nullopt;
    file.Close();
    return out;
}

std::optional<Bytes> Load(const CRMString& base)
{
    CRMSafeFile file;
    return Load(file, base);
}

Bytes Text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

class SafeFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.Ok()); }
    // Copy i is the on-disk file named by the base name with the digit i appended; Base is the
    // name handed to the safe file.
    std::string Copy(int i) const { return dir.Native("db.bin" + std::to_string(i)); }
    CRMString Base() const { return dir.Name("db.bin"); }

    ScratchDir dir;
};

TEST_F(SafeFileTest, FreshPathWritesCopyOneThenCopyZeroAndLoadsTheNewer)
{
    ASSERT_TRUE(Save(Base(), Text("first")));
    // The first save to a fresh path writes only copy 1, at generation 1.
    EXPECT_FALSE(rmfiletest::Exists(Copy(0)));
    EXPECT_EQ(GenerationOnDisk(Copy(1)), 1u);

    // This object finds copy 1 at generation 1, so its first save goes to copy 0 at generation 2
    // and its second back to copy 1 at 3. Each save takes one more than the newest generation and
    // writes the other copy.
    CRMSafeFile file;  // one object for both saves, as a database would keep it
    ASSERT_TRUE(Save(file, Base(), Text("first")));
    ASSERT_TRUE(Save(file, Base(), Text("second")));
    EXPECT_EQ(GenerationOnDisk(Copy(0)), 2u);
    EXPECT_EQ(GenerationOnDisk(Copy(1)), 3u);
    EXPECT_EQ(DataOnDisk(Copy(1)), Text("second"));

    // A fresh object finds the newest copy; saving it again overwrites the other.
    CRMSafeFile fresh;
    EXPECT_EQ(Load(fresh, Base()), Text("second"));
    // The newest copy is 1, at generation 3, so reading uses copy 1, writing uses copy 0, and the
    // next save stamps generation 4.
    EXPECT_EQ(fresh.GetReadIndex(), 1);
    EXPECT_EQ(fresh.GetWriteIndex(), 0);
    ASSERT_TRUE(Save(fresh, Base(), Text("third")));
    EXPECT_EQ(DataOnDisk(Copy(0)), Text("third"));
    EXPECT_EQ(GenerationOnDisk(Copy(0)), 4u);
    EXPECT_EQ(Load(Base()), Text("third"));
}

TEST_F(SafeFileTest, TwoSavesToAFreshPathAlternateOneThenZero)
{
    CRMSafeFile file;
    ASSERT_TRUE(Save(file, Base(), Text("a")));
    ASSERT_TRUE(Save(file, Base(), Text("b")));
    EXPECT_EQ(GenerationOnDisk(Copy(1)), 1u);
    EXPECT_EQ(GenerationOnDisk(Copy(0)), 2u);
    EXPECT_EQ(DataOnDisk(Copy(1)), Text("a"));
    EXPECT_EQ(DataOnDisk(Copy(0)), Text("b"));
    CRMSafeFile fresh;
    EXPECT_EQ(Load(fresh, Base()), Text("b"));
    // Copy 0 holds generation 2, so a fresh object reads from it.
    EXPECT_EQ(fresh.GetReadIndex(), 0);
}

// Damage done to one copy on disk; the load must fall back to the other one.
struct Damage {
    const char* name;
    void (*apply)(Bytes&);
};

// Every entry leaves the copy invalid by size or checksum. LastByteChanged and CrcByteFlipped hit
// the stored CRC; GarbageAppended and TruncatedByOne shift where the trailer is read from;
// CutToNineteenBytes leaves one byte less than a trailer.
const Damage kDamages[] = {
    {"LastByteChanged", [](Bytes& f) { f.back() ^= 0x01; }},
    {"DataByteFlipped", [](Bytes& f) { f[3] ^= 0x80; }},
    {"CrcByteFlipped", [](Bytes& f) { f[f.size() - 3] ^= 0x10; }},
    {"TruncatedByOne", [](Bytes& f) { f.pop_back(); }},
    {"TruncatedInsideData", [](Bytes& f) { f.resize(f.size() / 2); }},
    {"CutToNineteenBytes", [](Bytes& f) { f.resize(19); }},
    {"Emptied", [](Bytes& f) { f.clear(); }},
    {"GarbageAppended", [](Bytes& f) { f.push_back(0x55); }},
};

// The parameter pairs one kind of damage with the index of the damaged copy: 0 holds the newer
// data, 1 the older.
class SafeFileFallbackTest : public SafeFileTest,
                             public ::testing::WithParamInterface<std::tuple<Damage, int>> {};

TEST_P(SafeFileFallbackTest, LoadFallsBackToTheOtherCopyAndNextSaveReplacesTheDamagedOne)
{
    const Damage& damage = std::get<0>(GetParam());
    const int damaged = std::get<1>(GetParam());
    const Bytes older = Text("older version of the data");
    const Bytes newer = Text("newer version of the data!");
    CRMSafeFile writer;
    ASSERT_TRUE(Save(writer, Base(), older));  // copy 1
    ASSERT_TRUE(Save(writer, Base(), newer));  // copy 0

    // The damage is applied by reading the whole copy, changing it in memory and writing it back.
    Bytes f = ReadBytes(Copy(damaged));
    damage.apply(f);
    WriteBytes(Copy(damaged), f);

    // Damaging the newer copy (0) falls back to the older one; damaging the older
    // one leaves the newer readable.
    const Bytes& expected = damaged == 0 ? older : newer;
    CRMSafeFile file;
    EXPECT_EQ(Load(file, Base()), expected);
    // Reading uses the surviving copy and writing the damaged one, so the next save replaces the
    // damaged copy rather than the good one.
    EXPECT_EQ(file.GetReadIndex(), 1 - damaged);
    EXPECT_EQ(file.GetWriteIndex(), damaged);

    // The next save overwrites the damaged copy and keeps the good one.
    const Bytes good = ReadBytes(Copy(1 - damaged));
    ASSERT_TRUE(Save(file, Base(), Text("after repair")));
    EXPECT_EQ(DataOnDisk(Copy(damaged)), Text("after repair"));
    EXPECT_EQ(ReadBytes(Copy(1 - damaged)), good);
    EXPECT_EQ(Load(Base()), Text("after repair"));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, SafeFileFallbackTest,
    ::testing::Combine(::testing::ValuesIn(kDamages), ::testing::Values(0, 1)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_Copy" +
               std::to_string(std::get<1>(info.param));
    });

TEST_F(SafeFileTest, NoValidCopyFailsTheLoad)
{
    EXPECT_FALSE(Load(Base()).has_value());  // nothing on disk

    // A 19-byte copy is shorter than a trailer, and 40 bytes of 0xAB are expected to fail the
    // checksum; with no valid copy, Load yields nullopt rather than empty data.
    WriteBytes(Copy(0), Bytes(19, 0));
    WriteBytes(Copy(1), Bytes(40, 0xAB));
    EXPECT_FALSE(Load(Base()).has_value());  // both invalid
}

struct SizeCase {
    size_t fileSize;
    bool valid;
};

class SafeFileSizeTest : public SafeFileTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SafeFileSizeTest, CopyNeedsItsTwentyByteTrailer)
{
    // A copy of exactly 20 bytes holds empty data; anything shorter is invalid.
    Bytes copy = MakeCopy({}, StampOf(7));
    // A copy of empty data is the bare 20-byte trailer; cutting it to fileSize leaves it valid
    // only at the full 20.
    ASSERT_EQ(copy.size(), 20u);
    copy.resize(GetParam().fileSize);
    WriteBytes(Copy(0), copy);
    // CRMFileProxy opens one copy by its full name, with no choice between copies, and reports its
    // data size and generation directly.
    CRMFileProxy proxy;
    EXPECT_EQ(proxy.Open(dir.Name("db.bin0"), RM_FILE_PROXY_LOAD), GetParam().valid);
    if (GetParam().valid) {
        EXPECT_EQ(proxy.GetSize(), 0u);
        EXPECT_EQ(proxy.GetTimeT(), 7u);
        EXPECT_EQ(Load(Base()), Bytes{});
    } else {
        EXPECT_FALSE(Load(Base()).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SafeFileSizeTest,
                         ::testing::Values(SizeCase{0, false}, SizeCase{1, false},
                                           SizeCase{19, false}, SizeCase{20, true}));

TEST_F(SafeFileTest, SavingTheSameDataRewritesOnlyTheTimeStamp)
{
    const Bytes data = Text("unchanged database");
    // A stamp-only rewrite happens only when the copy about to be written is known to hold the
    // same data. Copy 0 had never held it, so the second save wrote it whole.
    CRMSafeFile file;
    ASSERT_TRUE(Save(file, Base(), data));  // copy 1, generation 1
    EXPECT_FALSE(file.GetCopy(1).WasStampOnlyFlush());
    ASSERT_TRUE(Save(file, Base(), data));  // copy 0 never held it: written whole
    EXPECT_FALSE(file.GetCopy(0).WasStampOnlyFlush());
    ASSERT_TRUE(Save(file, Base(), data));  // copy 1 holds the same data
    EXPECT_TRUE(file.GetCopy(1).WasStampOnlyFlush());
    EXPECT_EQ(GenerationOnDisk(Copy(1)), 3u);
    EXPECT_EQ(DataOnDisk(Copy(1)), data);
    ASSERT_TRUE(Save(file, Base(), Text("changed")));  // copy 0: different data
    EXPECT_FALSE(file.GetCopy(0).WasStampOnlyFlush());
    EXPECT_EQ(Load(Base()), Text("changed"));

    // After a fresh scan the loaded copies' CRCs are known, so the same data again
    // touches only the stamp of the older copy.
    CRMSafeFile fresh;
    ASSERT_EQ(Load(fresh, Base()), Text("changed"));
    ASSERT_TRUE(Save(fresh, Base(), data));
    EXPECT_TRUE(fresh.GetCopy(1).WasStampOnlyFlush());
    // The saves so far stamped generations 1 to 4, so the fresh object's save takes 5 and goes to
    // copy 1, the older copy.
    EXPECT_EQ(GenerationOnDisk(Copy(1)), 5u);
    EXPECT_EQ(Load(Base()), data);
}

TEST_F(SafeFileTest, StampOnlyRewriteNeverTrustsACopyChangedOnDisk)
{
    const Bytes data = Text("same data every time");
    CRMSafeFile file;
    ASSERT_TRUE(Save(file, Base(), data));  // copy 1
    ASSERT_TRUE(Save(file, Base(), data));  // copy 0
    // Copy 1 is damaged behind the object's back (same size, one data byte).
    Bytes f = ReadBytes(Copy(1));
    f[0] ^= 0xFF;
    WriteBytes(Copy(1), f);
    ASSERT_TRUE(Save(file, Base(), data));
    // The save must write copy 1 whole, leaving the right data at the expected generation 3.
    EXPECT_FALSE(file.GetCopy(1).WasStampOnlyFlush());
    EXPECT_EQ(DataOnDisk(Copy(1)), data);
    EXPECT_EQ(GenerationOnDisk(Copy(1)), 3u);
}

TEST_F(SafeFileTest, WrongStateReadsAndWritesNothing)
{
    ASSERT_TRUE(Save(Base(), Text("content")));
    CRMSafeFile file;
    unsigned char buf[16];
    ASSERT_TRUE(file.Open(Base(), RM_FILE_PROXY_LOAD));
    // In load mode Write stores nothing, while Read gives all 7 bytes even though 16 were asked
    // for.
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(file.Read(buf, sizeof buf), 7u);

    // Reopening the same object for saving discards the loaded data: Read gives 0, and GetSize
    // counts only the 3 bytes written since.
    ASSERT_TRUE(file.Open(Base(), RM_FILE_PROXY_SAVE));
    EXPECT_EQ(file.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(file.Write("abc", 3), 3u);
    EXPECT_EQ(file.GetSize(), 3u);
}

TEST_F(SafeFileTest, ModesWithoutSafeFormatOrDirectionFail)
{
    const LONG bad[] = {0, RM_FILE_PROXY_READ, RM_FILE_PROXY_WRITE,
                        RM_FILE_PROXY_READ | RM_FILE_PROXY_WRITE, RM_FILE_PROXY_SAFE};
    // Both the safe file and the single-copy proxy must refuse all five modes; the proxy's file
    // "p" need not exist for the refusal.
    for (LONG mode : bad) {
        CRMSafeFile file;
        CRMFileProxy proxy;
        EXPECT_FALSE(file.Open(Base(), mode)) << mode;
        EXPECT_FALSE(proxy.Open(dir.Name("p"), mode)) << mode;
    }
}

TEST_F(SafeFileTest, PositionsStayInsideTheData)
{
    ASSERT_TRUE(Save(Base(), Text("0123456789")));
    CRMSafeFile file;
    ASSERT_TRUE(file.Open(Base(), RM_FILE_PROXY_LOAD));
    struct Case {
        unsigned offset;
        ERMFileProxySeek from;
        bool ok;
        unsigned pos;  // position afterwards
    };
    // Offsets are unsigned, and SEEK_END counts back from the end of the data, so 10 from the end
    // is 0 and 11 fails. The position may reach the size, 10, but never pass it, and a refused
    // SetPos leaves the position where it was.
    const Case cases[] = {
        {4, RM_FILE_PROXY_SEEK_BEGIN, true, 4},   {3, RM_FILE_PROXY_SEEK_CURRENT, true, 7},
        {3, RM_FILE_PROXY_SEEK_CURRENT, true, 10}, {1, RM_FILE_PROXY_SEEK_CURRENT, false, 10},
        {11, RM_FILE_PROXY_SEEK_BEGIN, false, 10}, {2, RM_FILE_PROXY_SEEK_END, true, 8},
        {10, RM_FILE_PROXY_SEEK_END, true, 0},     {11, RM_FILE_PROXY_SEEK_END, false, 0},
        {10, RM_FILE_PROXY_SEEK_BEGIN, true, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file.SetPos(c.offset, c.from), c.ok) << c.offset << " from " << c.from;
        EXPECT_EQ(file.GetPos(), c.pos) << c.offset << " from " << c.from;
    }
    char buf[4] = {};
    ASSERT_TRUE(file.SetPos(3, RM_FILE_PROXY_SEEK_END));
    EXPECT_EQ(file.Read(buf, 4), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
}

TEST_F(SafeFileTest, LargeDataSurvivesTheRoundTrip)
{
    Bytes big(300000);
    // The i >> 9 term makes each 512-byte block differ from the others, so data out of place would
    // not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    CRMSafeFile file;
    ASSERT_TRUE(file.Open(Base(), RM_FILE_PROXY_SAVE));
    // Written in uneven pieces, as the serializers do.
    size_t done = 0, piece = 1;
    while (done < big.size()) {
        size_t n = std::min(piece, big.size() - done);
        ASSERT_EQ(file.Write(big.data() + done, static_cast<unsigned>(n)), n);
        done += n;
        piece = piece * 3 + 1;
    }
    ASSERT_TRUE(file.Flush());
    EXPECT_EQ(Load(Base()), big);
}

TEST_F(SafeFileTest, HandsetPathsLiveUnderTheDeviceRoot)
{
    plat::SetDeviceRoot(dir.Path());
    const CRMString base(u"\\Kavro\\accounts.bin");
    ASSERT_TRUE(rmfiletest::Exists(dir.Path()));
    std::filesystem::create_directory(dir.Native("Kavro"));
    // The path is new, so the first save writes copy 1 inside the directory made above.
    EXPECT_TRUE(Save(base, Text("accounts")));
    EXPECT_EQ(DataOnDisk(dir.Native("Kavro/accounts.bin1")), Text("accounts"));
    // Case does not matter, neither for the scan nor for the device root.
    EXPECT_EQ(Load(CRMString(u"\\KAVRO\\Accounts.BIN")), Text("accounts"));
    plat::SetDeviceRoot("");
}

// ----- generations never wrap -----

TEST(SafeFileGenerationLimit, HighestGenerationSurvivesTheStampRoundTrip)
{
    SYSTEMTIME st{};
    // The highest generation must convert to a stamp and back unchanged.
    ASSERT_TRUE(CRMUtils::TimeT2SystemTime(rmsafe::kMaxGeneration, st));
    EXPECT_EQ(CRMUtils::SystemTime2TimeT(st), rmsafe::kMaxGeneration);
}

struct StampCase {
    const char* name;
    // When generation0 is nonzero, copy 0's stamp encodes it; when it is 0, stamp0 is written
    // exactly as given.
    SYSTEMTIME stamp0;  // copy 0 (newer data), possibly damaged; used when generation0 is 0
    DWORD generation0;
    DWORD generation1;  // copy 1 (older data)
};

SYSTEMTIME Raw(WORD year, WORD month, WORD day, WORD hour = 0)
{
    // Sets the listed fields as given, without checking that they form a real date; every other
    // field stays 0.
    SYSTEMTIME st{};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    st.wHour = hour;
    return st;
}

class SafeFileStampTest : public SafeFileTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(SafeFileStampTest, SavesAfterAHugeStampStayValidAndOrdered)
{
    const StampCase& c = GetParam();
    const SYSTEMTIME stamp0 = c.generation0 ? StampOf(c.generation0) : c.stamp0;
    WriteBytes(Copy(0), MakeCopy(Text("stamped far ahead"), stamp0));
    WriteBytes(Copy(1), MakeCopy(Text("older"), StampOf(c.generation1)));
    // Whatever its stamp, copy 0 must be chosen here, so a stamp at or beyond the generation limit
    // still ranks above copy 1.
    EXPECT_EQ(Load(Base()), Text("stamped far ahead"));

    // Every later save, by the same object or a fresh one, must load as newest.
    CRMSafeFile keeper;
    ASSERT_EQ(Load(keeper, Base()), Text("stamped far ahead"));
    // Rounds alternate between the object that loaded and a new one. Each save must load back as
    // newest, and both copies must keep a generation from 1 to kMaxGeneration, never 0 and never
    // above the limit.
    for (int round = 0; round < 4; ++round) {
        Bytes data = Text("version ");
        data.push_back(static_cast<unsigned char>('A' + round));
        CRMSafeFile fresh;
        CRMSafeFile& saver = round % 2 ? fresh : keeper;
        ASSERT_TRUE(Save(saver, Base(), data)) << round;
        EXPECT_EQ(Load(Base()), data) << round;
        for (int i = 0; i < 2; ++i) {
            DWORD g = GenerationOnDisk(Copy(i));
            EXPECT_GT(g, 0u) << "copy " << i << " round " << round;
            EXPECT_LE(g, rmsafe::kMaxGeneration) << "copy " << i << " round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, SafeFileStampTest,
    ::testing::Values(
        // 2106-02-07 06:28:15 is 0xFFFFFFFF seconds after 1970.
        StampCase{"ExactlyAllBitsSet", Raw(2106, 2, 7, 6), 0xFFFFFFFF, 5},
        StampCase{"YearFFFF", Raw(0xFFFF, 12, 31), 0, 5},
        StampCase{"AtTheLimit", {}, rmsafe::kMaxGeneration, 5},
        StampCase{"BothAtTheLimit", Raw(0xFFFF, 1, 1), 0, rmsafe::kMaxGeneration}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- failed writes -----

// Limits the size of files this process may write, so that a save fails half-way.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Only the soft limit is lowered. SIGXFSZ is ignored so that crossing the limit makes the
        // write fail instead of ending the process.
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = m_old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        // The limit is restored before the handler, so no signal can arrive once the old handler
        // is back.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int);
};

TEST_F(SafeFileTest, FailedSaveKeepsTheLastGoodVersionAndIsNeverReusedAsStampOnly)
{
    const Bytes small = Text("small and safe");
    Bytes big(64 * 1024, 0x5A);
    CRMSafeFile file;
    ASSERT_TRUE(Save(file, Base(), small));  // copy 1
    ASSERT_TRUE(Save(file, Base(), small));  // copy 0; copy 1 is next
    {
        // The limit lives in its own scope, so it is lifted before the load and the later saves.
        FileSizeLimit limit(4096);
        EXPECT_FALSE(Save(file, Base(), big));  // copy 1 cut short
    }
    // The 64 KiB save stops at 4096 bytes and leaves copy 1 invalid, while copy 0 still loads the
    // small data.
    EXPECT_EQ(GenerationOnDisk(Copy(1)), 0u);
    EXPECT_EQ(Load(Base()), small);

    // The same object now saves the data copy 1 held before the failure: it must
    // write the copy whole, not just restamp the broken file.
    ASSERT_TRUE(Save(file, Base(), small));
    EXPECT_FALSE(file.GetCopy(1).WasStampOnlyFlush());
    EXPECT_EQ(DataOnDisk(Copy(1)), small);
    // The rewritten copy 1 takes a generation above copy 0's, so it is the one loaded next.
    EXPECT_GT(GenerationOnDisk(Copy(1)), GenerationOnDisk(Copy(0)));
}

TEST_F(SafeFileTest, FailedWriteIntoMemoryMakesTheFlushFail)
{
    CRMSafeFile file;
    ASSERT_TRUE(Save(file, Base(), Text("kept")));
    ASSERT_TRUE(file.Open(Base(), RM_FILE_PROXY_SAVE));
    ASSERT_EQ(file.Write("partial", 7), 7u);
    // A length past the largest copy cannot be collected.
    static const unsigned char dummy[1] = {0};
    // Asking for kMaxDataSize on top of the 7 bytes already collected is refused with 0. The
    // refusal sticks, so the Flush fails and the copies on disk keep "kept".
    EXPECT_EQ(file.Write(dummy, rmsafe::kMaxDataSize), 0u);
    EXPECT_FALSE(file.Flush());
    file.Close();
    EXPECT_EQ(Load(Base()), Text("kept"));
}

// ----- file modes -----

TEST_F(SafeFileTest, CopiesAreOwnerOnlyWhateverTheUmask)
{
    // With umask 0, the owner-only mode of copy 1, the first save's target, must come from the
    // safe file itself; the umask is restored before the checks.
    mode_t old = umask(0);
    bool saved = Save(Base(), Text("secret account data"));
    umask(old);
    ASSERT_TRUE(saved);
    struct stat st;
    ASSERT_EQ(stat(Copy(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
