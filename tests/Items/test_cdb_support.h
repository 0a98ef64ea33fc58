// Helpers for the database tests: a scratch directory with a logger writing into it,
// hand-made record bytes (laid out here independently of the code under test),
// writing raw data as a safe file, random records and field-by-field comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/RMSafeFile.h"
#include "Common/RMString.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/DBArray.h"
#include "Items/DBItem.h"
#include "Platform/CodePage.h"

namespace cdbtest {

using Bytes = std::vector<unsigned char>;

inline void PutU8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void PutU64(Bytes& b, uint64_t v)
{
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline uint32_t GetU32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint64_t GetU64(const Bytes& b, size_t at)
{
    return GetU32(b, at) | (static_cast<uint64_t>(GetU32(b, at + 4)) << 32);
}

// The fields of one record as the file holds them.
struct RawRecord {
    uint64_t local = 1, remote = 2, parent = 3;
    uint32_t type = ITEM_TYPE_MAIL, state = 0, flags = 0;
    uint32_t timestamp = 0, restrictTime = 0, itemTime = 0, endTime = 0;
    uint8_t retries = 3;
    std::vector<DbAttachCell> cells;
    uint8_t virtualDeleted = 0;
};

// The record body (after the 5-byte header) in the form of `version`, with the
// virtual-deleted byte when `withVirtualDeleted`. `cellCount` overrides the count
// written (the cells written stay r.cells).
inline Bytes RecordBody(const RawRecord& r, uint32_t version, bool withVirtualDeleted = true,
                        int64_t cellCount = -1)
{
    Bytes b;
    PutU64(b, r.local);
    PutU64(b, r.remote);
    PutU64(b, r.parent);
    PutU32(b, r.type);
    PutU32(b, r.state);
    PutU32(b, r.flags);
    PutU32(b, r.timestamp);
    PutU32(b, r.restrictTime);
    PutU32(b, r.itemTime);
    PutU32(b, r.endTime);
    if (version >= 2) PutU8(b, r.retries);
    PutU32(b, cellCount >= 0 ? static_cast<uint32_t>(cellCount) : static_cast<uint32_t>(r.cells.size()));
    for (const DbAttachCell& c : r.cells) {
        PutU64(b, c.Local);
        PutU64(b, c.Remote);
    }
    if (withVirtualDeleted) PutU8(b, r.virtualDeleted);
    return b;
}

// A whole record: length (body + 5 unless `length` overrides it), type byte, body.
inline Bytes Record(const Bytes& body, uint8_t serialType = 2, int64_t length = -1)
{
    Bytes b;
    PutU32(b, length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(body.size() + 5));
    PutU8(b, serialType);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes FileHeader(uint32_t dbID, uint32_t version, uint32_t count)
{
    Bytes b;
    PutU32(b, dbID);
    PutU32(b, version);
    PutU32(b, count);
    return b;
}

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline CRMString ToRM(const std::string& path) { return CRMString(plat::Utf8ToWide(path).c_str()); }

// Stores `data` as the content of the safe file `path` (a new generation).
inline bool WriteSafe(const std::string& path, const Bytes& data)
{
    CRMSafeFile file;
    if (!file.Open(ToRM(path), RM_FILE_PROXY_SAVE)) return false;
    if (!data.empty() && file.Write(data.data(), static_cast<unsigned>(data.size())) != data.size())
        return false;
    const bool ok = file.Flush();
    file.Close();
    return ok;
}

// The current content of the safe file `path` and its generation (0: none valid).
inline Bytes ReadSafe(const std::string& path, DWORD* generation = nullptr)
{
    CRMSafeFile file;
    Bytes out;
    if (generation) *generation = 0;
    if (!file.Open(ToRM(path), RM_FILE_PROXY_LOAD)) return out;
    if (generation) *generation = file.GetHighestGeneration();
    out.resize(file.GetSize());
    if (!out.empty()) file.Read(out.data(), static_cast<unsigned>(out.size()));
    file.Close();
    return out;
}

inline std::u16string ReadUtf16(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), {});
    std::u16string out;
    for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
    return out;
}

// Records the tests create or load; deleted at the end of the test (the array never
// deletes records).
class RecordPool {
public:
    ~RecordPool() { Clear(); }
    CDBFTItem* New()
    {
        m_records.push_back(new CDBFTItem());
        return m_records.back();
    }
    void Adopt(CDBFTItem* p) { if (p) m_records.push_back(p); }
    // Takes over every record of `db` (for records LoadDB made).
    void AdoptAll(CDBArray& db)
    {
        for (unsigned i = 0; i < db.GetFolderCount(); ++i) Adopt(db.GetFolderAt(i));
        for (unsigned i = 0; i < db.GetItemCount(); ++i) Adopt(db.GetItemAt(i));
    }
    void Clear()
    {
        for (CDBFTItem* p : m_records) delete p;
        m_records.clear();
    }

private:
    std::vector<CDBFTItem*> m_records;
};

// A scratch directory and a logger at level 3 writing its main file there.
class DbFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "kavro-cdb-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        logger = std::make_unique<DbgLogger>(3);
        logger->SetFiles(plat::Utf8ToWide(Path("log.txt")).c_str(), nullptr, nullptr);
    }
    void TearDown() override
    {
        logger.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::string DbPath() const { return Path("hvdb.bin"); }
    CRMString DbPathRM() const { return ToRM(DbPath()); }

    // The text of every log line written by the database code, without the
    // "time file(line) " prefix and the line end.
    std::vector<std::string> DbLogLines() const
    {
        std::vector<std::string> lines;
        const std::u16string text = ReadUtf16(Path("log.txt"));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(u"\r\n", start);
            if (end == std::u16string::npos) end = text.size();
            const std::string line = plat::WideToUtf8(text.substr(start, end - start));
            // "HH:MM:SS:mmm file(line) text"
            const size_t name = line.find(' ');
            const size_t body = line.find(") ");
            if (name != std::string::npos && body != std::string::npos &&
                line.compare(name + 1, 3, "cdb") == 0)
                lines.push_back(line.substr(body + 2));
            start = end + 2;
        }
        return lines;
    }
    bool Logged(const std::string& exact) const
    {
        for (const std::string& l : DbLogLines())
            if (l == exact) return true;
        return false;
    }

    std::unique_ptr<DbgLogger> logger;

private:
    std::string m_dir;
};

// Field-by-field equality of everything a record saves.
inline void ExpectSameSaved(const CDBFTItem& a, const CDBFTItem& b, const std::string& where)
{
    EXPECT_EQ(a.Descr.Local, b.Descr.Local) << where;
    EXPECT_EQ(a.Descr.Remote, b.Descr.Remote) << where;
    EXPECT_EQ(a.Descr.Parent, b.Descr.Parent) << where;
    EXPECT_EQ(a.Descr.Type, b.Descr.Type) << where;
    EXPECT_EQ(a.Descr.State, b.Descr.State) << where;
    EXPECT_EQ(a.Descr.Flags, b.Descr.Flags) << where;
    EXPECT_EQ(a.m_timestamp, b.m_timestamp) << where;
    EXPECT_EQ(a.m_restrictTime, b.m_restrictTime) << where;
    EXPECT_EQ(a.m_itemTime, b.m_itemTime) << where;
    EXPECT_EQ(a.m_endTime, b.m_endTime) << where;
    EXPECT_EQ(a.m_retriesLeft, b.m_retriesLeft) << where;
    EXPECT_EQ(a.m_bVirtualDeleted, b.m_bVirtualDeleted) << where;
    ASSERT_EQ(a.m_attachCells.GetSize(), b.m_attachCells.GetSize()) << where;
    for (int i = 0; i < a.m_attachCells.GetSize(); ++i)
        EXPECT_EQ(a.m_attachCells[i], b.m_attachCells[i]) << where << " cell " << i;
}

// A record with every saved field random; types cover folders and the account.
inline CDBFTItem* RandomRecord(RecordPool& pool, std::mt19937_64& rng)
{
    CDBFTItem* p = pool.New();
    p->Descr.Local = rng();
    p->Descr.Remote = rng();
    p->Descr.Parent = rng() % 64;
    p->Descr.Type = static_cast<MESSAGE_ITEM_TYPE>(rng() % 14);
    p->Descr.State = static_cast<uint32_t>(rng() % 5);
    p->Descr.Flags = static_cast<uint32_t>(rng());
    p->m_timestamp = static_cast<uint32_t>(rng());
    p->m_restrictTime = static_cast<uint32_t>(rng());
    p->m_itemTime = static_cast<uint32_t>(rng());
    p->m_endTime = static_cast<uint32_t>(rng());
    p->m_retriesLeft = static_cast<uint8_t>(rng());
    p->m_bVirtualDeleted = static_cast<uint8_t>(rng() % 2);
    const int cells = static_cast<int>(rng() % 4);
    for (int i = 0; i < cells; ++i) {
        DbAttachCell c;
        c.Local = rng();
        c.Remote = rng();
        p->m_attachCells.Add(c);
    }
    return p;
}

}  // namespace cdbtest
