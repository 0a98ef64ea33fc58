// The folder-tree database at scale: load and save of 10k, 100k and 1M records, and
// GetByLocalId at 100k records beside a std::unordered_map lookup over the same keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/GoalReport.h"
#include "Common/RMString.h"
#include "Items/DBArray.h"
#include "Platform/CodePage.h"

namespace {

// Records shaped like a mailbox: mostly mails with random 64-bit identifiers under
// a few dozen folders, some with attachment cells.
struct Database {
    // Owns every record: the destructor deletes them, while db holds the same pointers for lookups
    // and saves.
    std::vector<CDBFTItem*> records;
    CDBArray db;

    // Seeding the generator with count makes the records for each size the same on every run, so
    // save, load and lookup runs at one size see the same data.
    explicit Database(size_t count)
    {
        std::mt19937_64 rng(count);
        records.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            CDBFTItem* p = new CDBFTItem();
            p->Descr.Local = rng();
            p->Descr.Remote = rng();
            // Parent takes one of forty values, 0 to 39.
            p->Descr.Parent = rng() % 40;
            // Every thousandth record is a folder: at 100,000 records that is 100 folders and
            // 99,900 mails.
            p->Descr.Type = i % 1000 == 0 ? ITEM_TYPE_FOLDER : ITEM_TYPE_MAIL;
            p->Descr.Flags = static_cast<uint32_t>(rng() & 0x403);
            p->m_restrictTime = static_cast<uint32_t>(rng());
            // One record in ten carries a single attachment cell of two random values.
            if (i % 10 == 0) {
                DbAttachCell c{rng(), rng()};
                p->m_attachCells.Add(c);
            }
            records.push_back(p);
            db.Add(p);
        }
    }
    ~Database()
    {
        for (CDBFTItem* p : records) delete p;
    }
};

// Uses TMPDIR when it is set and non-empty, else /tmp, and creates the subdirectory on each call
// if it is missing, so a path can be handed out before any file is written.
std::string ScratchDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/kavro-bench-cdb";
    std::filesystem::create_directories(dir);
    return dir;
}

// CRMString is built from a wide string, so the UTF-8 path is converted first.
CRMString PathOf(const std::string& name)
{
    return CRMString(plat::Utf8ToWide(ScratchDir() + "/" + name).c_str());
}

// Frees what the array lists, folders and items alike, then empties it so the array no longer
// holds the freed pointers.
void DeleteLoaded(CDBArray& db)
{
    for (unsigned i = 0; i < db.GetFolderCount(); ++i) delete db.GetFolderAt(i);
    for (unsigned i = 0; i < db.GetItemCount(); ++i) delete db.GetItemAt(i);
    db.RemoveAllItems();
}

void BM_CdbSave(benchmark::State& state)
{
    Database data(static_cast<size_t>(state.range(0)));
    // One file per size; each iteration overwrites it, so after the records are built only the
    // save is timed.
    const CRMString path = PathOf("save-" + std::to_string(state.range(0)) + ".bin");
    for (auto _ : state) {
        if (!data.db.SaveDB(path, true)) state.SkipWithError("save failed");
    }
    // Reported as records per second: each iteration saves range(0) records.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CdbSave)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CdbLoad(benchmark::State& state)
{
    const CRMString path = PathOf("load-" + std::to_string(state.range(0)) + ".bin");
    {
        Database data(static_cast<size_t>(state.range(0)));
        if (!data.db.SaveDB(path, true)) state.SkipWithError("save failed");
    }
    for (auto _ : state) {
        // A fresh array each iteration, so every load starts empty.
        CDBArray db;
        if (!db.LoadDB(path)) state.SkipWithError("load failed");
        // Freeing the loaded records is paused out, so the time is the load alone.
        state.PauseTiming();
        DeleteLoaded(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CdbLoad)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lookups of every record in a random order: (Local, Parent) as the folder tree asks.
void BM_CdbGetByLocalId(benchmark::State& state)
{
    Database data(static_cast<size_t>(state.range(0)));
    // Only mails are queried, and each query is a copy of the record's own descriptor, so it
    // carries the matching Local and Parent.
    std::vector<ItemDescriptor> queries;
    for (CDBFTItem* p : data.records)
        if (p->Descr.Type == ITEM_TYPE_MAIL) queries.push_back(p->Descr);
    // Seed 1 here and in the hash-map runs gives the same shuffled order of the same keys, so the
    // rates compare directly.
    std::shuffle(queries.begin(), queries.end(), std::mt19937_64(1));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.db.GetByLocalId(queries[i]));
        // Wraps to the first query after the last, so any iteration count cycles through all keys.
        if (++i == queries.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CdbGetByLocalId)->Arg(100000)->UseRealTime();

// The same keys in the same order through a hash map.
void BM_UnorderedMapLookup(benchmark::State& state)
{
    Database data(static_cast<size_t>(state.range(0)));
    std::unordered_map<uint64_t, CDBFTItem*> map;
    std::vector<uint64_t> keys;
    for (CDBFTItem* p : data.records) {
        if (p->Descr.Type != ITEM_TYPE_MAIL) continue;
        // If two Local values ever collide, emplace keeps the first record.
        map.emplace(p->Descr.Local, p);
        keys.push_back(p->Descr.Local);
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(1));
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(keys[i]);
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapLookup)->Arg(100000)->UseRealTime();

// The hash map doing the whole job of GetByLocalId: the record found must also have
// the asked-for Parent, so the record itself is read.
void BM_UnorderedMapLookupWithParentTest(benchmark::State& state)
{
    Database data(static_cast<size_t>(state.range(0)));
    std::unordered_map<uint64_t, CDBFTItem*> map;
    std::vector<ItemDescriptor> queries;
    for (CDBFTItem* p : data.records) {
        if (p->Descr.Type != ITEM_TYPE_MAIL) continue;
        map.emplace(p->Descr.Local, p);
        queries.push_back(p->Descr);
    }
    std::shuffle(queries.begin(), queries.end(), std::mt19937_64(1));
    size_t i = 0;
    for (auto _ : state) {
        const ItemDescriptor& q = queries[i];
        auto it = map.find(q.Local);
        // A hit whose Parent differs from the query's counts as not found.
        CDBFTItem* found = it != map.end() && it->second->Descr.Parent == q.Parent ? it->second : nullptr;
        benchmark::DoNotOptimize(found);
        if (++i == queries.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapLookupWithParentTest)->Arg(100000)->UseRealTime();

// Building the database one Add at a time (the folder tree's way).
void BM_CdbAdd(benchmark::State& state)
{
    for (auto _ : state) {
        // The whole construction is timed: generating, allocating and adding each record, and the
        // destructor freeing them at the end of the iteration.
        Database data(static_cast<size_t>(state.range(0)));
        benchmark::DoNotOptimize(data.db.GetItemCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CdbAdd)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    using kavro::bench::Goal;
    // The single goal sets the database lookup run against the hash-map run with kAtLeastFraction
    // and 0.5.
    return kavro::bench::RunWithGoals(
        argc, argv,
        {{"lookup rate at 100,000 records beside std::unordered_map", "BM_CdbGetByLocalId/100000/real_time",
          "BM_UnorderedMapLookup/100000/real_time", Goal::kAtLeastFraction, 0.5}});
}
