// CDBArray's lookups by the peer's identifier and by content: what each finds, and
// that they stay right through adds, removes, identifier and digest changes, clearing
// and reloading, compared with a scan of every record.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "test_cdb_support.h"

using namespace cdbtest;

namespace {

CItemDigest MailDigest(uint64_t value, MESSAGE_ITEM_TYPE type = ITEM_TYPE_MAIL)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return CItemDigest(type, bytes, sizeof(bytes));
}

CDBFTItem* Make(RecordPool& pool, uint64_t local, uint64_t remote, uint64_t parent, MESSAGE_ITEM_TYPE type)
{
    CDBFTItem* p = pool.New();
    p->Descr.Local = local;
    p->Descr.Remote = remote;
    p->Descr.Parent = parent;
    p->Descr.Type = type;
    return p;
}

bool IsFolderKind(const CDBFTItem* p)
{
    return p->Descr.Type == ITEM_TYPE_FOLDER || p->Descr.Type == ITEM_TYPE_ACCOUNT;
}

// The answers of a scan over every record the array holds.
std::vector<CDBFTItem*> AllRecords(CDBArray& db)
{
    std::vector<CDBFTItem*> all;
    for (unsigned i = 0; i < db.GetFolderCount(); ++i) all.push_back(db.GetFolderAt(i));
    for (unsigned i = 0; i < db.GetItemCount(); ++i) all.push_back(db.GetItemAt(i));
    return all;
}

std::set<CDBFTItem*> ScanUnpaired(CDBArray& db, uint64_t parent, const CItemDigest& digest)
{
    std::set<CDBFTItem*> out;
    for (CDBFTItem* p : AllRecords(db)) {
        if ((p->Descr.Type == ITEM_TYPE_MAIL || p->Descr.Type == ITEM_TYPE_HTML_MAIL) &&
            p->Descr.Remote == UNDEFINED_KEY && p->Descr.Parent == parent && p->m_Digest == digest)
            out.insert(p);
    }
    return out;
}

// Every lookup against the scan, for every Remote, parent and digest in use plus a
// few that are not.
void ExpectLookupsMatchAScan(CDBArray& db, const std::vector<uint64_t>& remotes, const std::vector<uint64_t>& parents,
                             const std::vector<uint64_t>& digests)
{
    ASSERT_TRUE(db.LookupsAreRight());
    const std::vector<CDBFTItem*> all = AllRecords(db);
    for (uint64_t remote : remotes) {
        bool folderThere = false, itemThere = false;
        for (CDBFTItem* p : all) {
            if (p->Descr.Remote != remote || remote == UNDEFINED_KEY) continue;
            (IsFolderKind(p) ? folderThere : itemThere) = true;
        }
        CDBFTItem* f = db.FindFolderByRemote(remote);
        ASSERT_EQ(f != nullptr, folderThere) << remote;
        if (f) {
            EXPECT_TRUE(IsFolderKind(f) && f->Descr.Remote == remote);
        }
        CDBFTItem* i = db.FindItemByRemote(remote);
        ASSERT_EQ(i != nullptr, itemThere) << remote;
        if (i) {
            EXPECT_TRUE(!IsFolderKind(i) && i->Descr.Remote == remote);
        }
        for (uint64_t parent : parents) {
            for (bool folder : {false, true}) {
                bool there = false;
                for (CDBFTItem* p : all)
                    there = there || (remote != UNDEFINED_KEY && p->Descr.Remote == remote &&
                                      p->Descr.Parent == parent && IsFolderKind(p) == folder);
                CDBFTItem* g = db.FindByRemoteAndParent(remote, parent, folder);
                ASSERT_EQ(g != nullptr, there) << remote << "/" << parent << "/" << folder;
                if (g) {
                    EXPECT_TRUE(g->Descr.Remote == remote && g->Descr.Parent == parent && IsFolderKind(g) == folder);
                }
            }
        }
    }
    for (uint64_t parent : parents) {
        for (uint64_t value : digests) {
            const CItemDigest d = MailDigest(value);
            const std::vector<CDBFTItem*> got = db.FindUnpairedMailsByDigest(parent, d);
            const std::set<CDBFTItem*> gotSet(got.begin(), got.end());
            ASSERT_EQ(gotSet.size(), got.size()) << "a record listed twice";
            ASSERT_EQ(gotSet, ScanUnpaired(db, parent, d)) << parent << " digest " << value;
        }
    }
}

}  // namespace

// What each lookup finds in a small database, one row per question.
TEST(CdbLookup, EachLookupFindsWhatItsKeyNames)
{
    RecordPool pool;
    CDBArray db;
    CDBFTItem* account = Make(pool, 9, 9, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
    CDBFTItem* inbox = Make(pool, 10, 500, 9, ITEM_TYPE_FOLDER);
    CDBFTItem* sent = Make(pool, 11, UNDEFINED_KEY, 9, ITEM_TYPE_FOLDER);
    CDBFTItem* paired = Make(pool, 100, 700, 10, ITEM_TYPE_MAIL);
    paired->m_Digest = MailDigest(1);
    CDBFTItem* unpaired = Make(pool, 101, UNDEFINED_KEY, 10, ITEM_TYPE_MAIL);
    unpaired->m_Digest = MailDigest(1);
    CDBFTItem* html = Make(pool, 102, UNDEFINED_KEY, 10, ITEM_TYPE_HTML_MAIL);
    html->m_Digest = MailDigest(1);
    CDBFTItem* noDigest = Make(pool, 103, UNDEFINED_KEY, 10, ITEM_TYPE_MAIL);
    CDBFTItem* contact = Make(pool, 104, UNDEFINED_KEY, 10, ITEM_TYPE_CONTACT);
    contact->m_Digest = MailDigest(1);
    CDBFTItem* attachment = Make(pool, 0, 500, 100, ITEM_TYPE_ATTACHMENT);
    for (CDBFTItem* p : {account, inbox, sent, paired, unpaired, html, noDigest, contact, attachment})
        ASSERT_NE(0, db.Add(p));
    ASSERT_TRUE(db.LookupsAreRight());

    const MESSAGE_ITEM_TYPE mail = ITEM_TYPE_MAIL;
    const MESSAGE_ITEM_TYPE att = ITEM_TYPE_ATTACHMENT;
    struct Row {
        const char* name;
        CDBFTItem* got;
        CDBFTItem* want;
    };
    const Row rows[] = {
        {"folder by Remote", db.FindFolderByRemote(500), inbox},
        {"the account by its Remote", db.FindFolderByRemote(9), account},
        {"an item's Remote is no folder", db.FindFolderByRemote(700), nullptr},
        {"an undefined Remote finds no folder", db.FindFolderByRemote(UNDEFINED_KEY), nullptr},
        {"item by Remote", db.FindItemByRemote(700), paired},
        {"item by Remote and type", db.FindItemByRemote(700, &mail), paired},
        {"item by Remote, other type", db.FindItemByRemote(700, &att), nullptr},
        {"an item sharing a folder's Remote", db.FindItemByRemote(500, &att), attachment},
        {"an undefined Remote finds no item", db.FindItemByRemote(UNDEFINED_KEY), nullptr},
        {"Remote and parent", db.FindByRemoteAndParent(700, 10, false), paired},
        {"Remote under another parent", db.FindByRemoteAndParent(700, 11, false), nullptr},
        {"folder Remote and parent", db.FindByRemoteAndParent(500, 9, true), inbox},
        {"the item of that Remote is no folder", db.FindByRemoteAndParent(500, 100, true), nullptr},
        {"undefined Remote and parent", db.FindByRemoteAndParent(UNDEFINED_KEY, 10, false), nullptr},
    };
    for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.name;

    // Unpaired mails of the parent with equal digest bytes and type; a paired mail, a
    // mail without digest and a contact with the same bytes are never candidates.
    std::vector<CDBFTItem*> got = db.FindUnpairedMailsByDigest(10, MailDigest(1));
    std::sort(got.begin(), got.end());
    std::vector<CDBFTItem*> want = {unpaired, html};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(db.FindUnpairedMailsByDigest(11, MailDigest(1)).empty()) << "other parent";
    EXPECT_TRUE(db.FindUnpairedMailsByDigest(10, MailDigest(2)).empty()) << "other bytes";
    EXPECT_TRUE(db.FindUnpairedMailsByDigest(10, MailDigest(1, ITEM_TYPE_CONTACT)).empty()) << "other digest type";
    EXPECT_TRUE(db.FindUnpairedMailsByDigest(10, CItemDigest()).empty()) << "empty digest";

    // Pairing a mail through the array takes it out of the candidates and makes it
    // findable by its new Remote; unpairing puts it back.
    db.SetRemote(unpaired, 701);
    EXPECT_EQ(db.FindUnpairedMailsByDigest(10, MailDigest(1)), std::vector<CDBFTItem*>{html});
    EXPECT_EQ(db.FindItemByRemote(701), unpaired);
    db.SetRemote(unpaired, UNDEFINED_KEY);
    EXPECT_EQ(db.FindItemByRemote(701), nullptr);
    EXPECT_EQ(db.FindUnpairedMailsByDigest(10, MailDigest(1)).size(), 2u);
    EXPECT_TRUE(db.LookupsAreRight());
}

// A field changed behind the array's back is never returned under the value it no
// longer has; after Refile it is found under the new one.
TEST(CdbLookup, AChangeBehindTheArraysBackIsNeverFoundWronglyAndRefileMendsIt)
{
    RecordPool pool;
    CDBArray db;
    CDBFTItem* mail = Make(pool, 100, 700, 10, ITEM_TYPE_MAIL);
    ASSERT_NE(0, db.Add(mail));
    mail->Descr.Remote = 800;  // as a store adapter might
    EXPECT_FALSE(db.LookupsAreRight());
    EXPECT_EQ(db.FindItemByRemote(700), nullptr);
    EXPECT_EQ(db.FindItemByRemote(800), nullptr);
    EXPECT_TRUE(db.Refile(mail));
    EXPECT_TRUE(db.LookupsAreRight());
    EXPECT_EQ(db.FindItemByRemote(800), mail);

    // A digest computed after the record was stored.
    mail->Descr.Remote = UNDEFINED_KEY;
    mail->m_Digest = MailDigest(5);
    EXPECT_TRUE(db.FindUnpairedMailsByDigest(10, MailDigest(5)).empty());
    EXPECT_TRUE(db.Refile(mail));
    EXPECT_EQ(db.FindUnpairedMailsByDigest(10, MailDigest(5)), std::vector<CDBFTItem*>{mail});

    // A record outside the array: SetRemote changes only the field, Refile nothing.
    CDBFTItem* loose = Make(pool, 200, 900, 10, ITEM_TYPE_MAIL);
    db.SetRemote(loose, 901);
    EXPECT_EQ(loose->Descr.Remote, 901u);
    EXPECT_TRUE(db.Refile(loose));
    EXPECT_EQ(db.FindItemByRemote(901), nullptr);
    EXPECT_TRUE(db.LookupsAreRight());

    // Removal takes a record out of every lookup.
    EXPECT_EQ(db.Remove(mail->Descr), mail);
    EXPECT_TRUE(db.FindUnpairedMailsByDigest(10, MailDigest(5)).empty());
    EXPECT_TRUE(db.LookupsAreRight());
}

// Random adds, removes, identifier and digest changes over few keys (so that keys
// collide), a copy, a clear and a save and reload: after every burst the lookups
// answer what a scan of all records answers, and the filing invariant holds.
TEST_F(DbFixture, LookupsStayRightThroughRandomChangesAndAReload)
{
    RecordPool pool;
    CDBArray db(logger.get());
    std::mt19937_64 rng(23);
    const std::vector<uint64_t> remotes = {1, 2, 3, 4, 5, 6, 7, 8, UNDEFINED_KEY, 99};
    const std::vector<uint64_t> parents = {10, 11, 12, UNDEFINED_KEY};
    const std::vector<uint64_t> digests = {1, 2, 3};
    const MESSAGE_ITEM_TYPE types[] = {ITEM_TYPE_MAIL, ITEM_TYPE_HTML_MAIL, ITEM_TYPE_CONTACT, ITEM_TYPE_ATTACHMENT,
                                       ITEM_TYPE_FOLDER};
    std::vector<CDBFTItem*> in;
    uint64_t nextLocal = 1000;
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };

    for (int burst = 0; burst < 60; ++burst) {
        for (int op = 0; op < 40; ++op) {
            const int what = static_cast<int>(rng() % 6);
            if (what <= 1 || in.empty()) {
                CDBFTItem* p = Make(pool, nextLocal++, pick(remotes), pick(parents), types[rng() % 5]);
                if (rng() % 2) p->m_Digest = MailDigest(pick(digests));
                ASSERT_NE(0, db.Add(p));
                in.push_back(p);
            } else if (what == 2) {
                const size_t at = rng() % in.size();
                ASSERT_EQ(db.Remove(in[at]->Descr), in[at]);
                in.erase(in.begin() + static_cast<long>(at));
            } else if (what == 3) {
                db.SetRemote(pick(in), pick(remotes));
            } else if (what == 4) {
                CDBFTItem* p = pick(in);
                p->m_Digest = MailDigest(pick(digests));
                ASSERT_TRUE(db.Refile(p));
            } else {
                CDBFTItem* p = pick(in);  // the whole descriptor assigned, then refiled
                ItemDescriptor d = p->Descr;
                d.Remote = pick(remotes);
                p->Descr = d;
                ASSERT_TRUE(db.Refile(p));
            }
        }
        SCOPED_TRACE("burst " + std::to_string(burst));
        ExpectLookupsMatchAScan(db, remotes, parents, digests);
        if (HasFatalFailure()) return;
        if (burst == 20) {
            CDBArray copy(db);
            ExpectLookupsMatchAScan(copy, remotes, parents, digests);
            copy.RemoveAllItems();
            EXPECT_TRUE(copy.LookupsAreRight());
            EXPECT_EQ(copy.FindItemByRemote(pick(remotes)), nullptr);
        }
    }

    // Saved and reloaded: the loaded records (new objects, digests are memory only)
    // are filed by their Remote.
    const CRMString path = DbPathRM();
    ASSERT_NE(0, db.SaveDB(path, true));
    CDBArray loaded(logger.get());
    ASSERT_NE(0, loaded.LoadDB(path));
    RecordPool loadedPool;
    loadedPool.AdoptAll(loaded);
    ASSERT_EQ(loaded.GetTotalCount(), in.size());
    ExpectLookupsMatchAScan(loaded, remotes, parents, digests);
    db.RemoveAllItems();
    EXPECT_TRUE(db.LookupsAreRight());
    EXPECT_EQ(db.FindFolderByRemote(1), nullptr);
}
