// Input: the data of hvdb.bin, stored as a valid safe-file copy (CRC and stamp
// added here), so that every byte reaches the database loader.
// Property 1: the load never crashes, never reads out of bounds and never allocates
// more than the file could describe (ASan's allocation limit catches that).
// Property 2: every loaded item record is found again by GetByLocalId (or one that
// its descriptor equally names).
// Property 3: a successful load saves and loads back with the same records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/ScratchDir.h"
#include "Common/Crc32.h"
#include "Common/RMSafeFile.h"
#include "Common/RMUtils.h"
#include "Items/DBArray.h"
#include "fuzz/AllocationBudget.h"
#include "Platform/CodePage.h"

namespace {

constexpr size_t kBudgetFactor = 16;
constexpr size_t kBudgetConstant = 64 * 1024;

void PutU32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One valid copy of generation 1 holding `data`; the other copy removed.
void WriteCopy(const std::string& base, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    SYSTEMTIME st{};
    if (!CRMUtils::TimeT2SystemTime(1, st)) abort();
    const WORD fields[8] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                            st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
    for (WORD f : fields) {
        copy.push_back(static_cast<uint8_t>(f));
        copy.push_back(static_cast<uint8_t>(f >> 8));
    }
    PutU32(copy, CCrc32::Update(0, data, size));
    fuzz::WriteWholeFile(base + "0", copy.data(), copy.size());
    unlink((base + "1").c_str());
}

void DeleteAll(CDBArray& db)
{
    for (unsigned i = 0; i < db.GetFolderCount(); ++i) delete db.GetFolderAt(i);
    for (unsigned i = 0; i < db.GetItemCount(); ++i) delete db.GetItemAt(i);
    db.RemoveAllItems();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > rmsafe::kMaxDataSize) return 0;
    const std::string base = std::string(fuzz::ScratchDir("cdb")) + "/hvdb.bin";
    WriteCopy(base, data, size);

    CDBArray db;
    const CRMString path(plat::Utf8ToWide(base).c_str());
    fuzzbudget::Reset();
    const int loaded = db.LoadDB(path);
    // The file in memory, its records and the lookup tables: a small multiple of
    // the file, whatever its counts claim.
    fuzzbudget::Check(size, kBudgetFactor, kBudgetConstant, "LoadDB");

    for (unsigned i = 0; i < db.GetItemCount(); ++i) {
        CDBFTItem* p = db.GetItemAt(i);
        CDBFTItem* found = db.GetByLocalId(p->Descr);
        // Without a parent (UNDEFINED_KEY) any record of the same Local and Type answers.
        if (!found || found->Descr.Local != p->Descr.Local ||
            (found->Descr.Parent != p->Descr.Parent &&
             !(p->Descr.Parent == UNDEFINED_KEY && found->Descr.Type == p->Descr.Type)))
            abort();
    }

    if (loaded) {
        const std::string again = std::string(fuzz::ScratchDir("cdb")) + "/again.bin";
        unlink((again + "0").c_str());
        unlink((again + "1").c_str());
        const CRMString againPath(plat::Utf8ToWide(again).c_str());
        if (!db.SaveDB(againPath, true)) abort();
        CDBArray back;
        if (!back.LoadDB(againPath)) abort();
        if (back.GetItemCount() != db.GetItemCount() || back.GetFolderCount() != db.GetFolderCount() ||
            back.GetDBID() != db.GetDBID())
            abort();
        for (unsigned i = 0; i < db.GetItemCount(); ++i) {
            const CDBFTItem* a = db.GetItemAt(i);
            const CDBFTItem* b = back.GetItemAt(i);
            if (!(a->Descr == b->Descr) || a->m_retriesLeft != b->m_retriesLeft ||
                a->m_attachCells.GetSize() != b->m_attachCells.GetSize() ||
                a->m_bVirtualDeleted != b->m_bVirtualDeleted)
                abort();
        }
        DeleteAll(back);
    }
    DeleteAll(db);
    return 0;
}
