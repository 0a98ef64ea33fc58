// The in-memory store the engine's tests stand on: a write batch that fails to
// commit (or is ended without commit) returns every object it wrote, and only
// those, to the state before the batch; a committed batch keeps its writes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeMailPIM.h"
#include "Items/Directory.h"
#include "Items/Mail.h"

using namespace ftharness;

namespace {

// Everything the store keeps of an object, in a comparable form.
std::string Render(const CFakeMailPIM::Object& o)
{
    // Descriptor fields and the three times go into the string, so any change to one of them
    // changes the render. Subject characters are cast to char, which is enough for the ASCII
    // subjects used here.
    std::string s = std::to_string(o.descr.Local) + "/" + std::to_string(o.descr.Parent) + "/" +
                    std::to_string(o.descr.Type) + "/" + std::to_string(o.descr.Flags) + " t" +
                    std::to_string(o.timestamp) + " r" + std::to_string(o.restrictTime) + " e" +
                    std::to_string(o.endTime);
    if (auto* m = dynamic_cast<const CMail*>(o.item.get())) {
        const CRMString subject = m->GetSubject();
        for (int i = 0; i < subject.GetLength(); ++i) s += static_cast<char>(subject[i]);
        const CAttachmentArray& atts = m->GetAttachments();
        for (int i = 0; i < atts.GetSize(); ++i) {
            CRMString name, mime;
            unsigned char* data = nullptr;
            unsigned int size = 0;
            (void)atts[i].Get(name, mime, &data, &size);
            s += " a" + std::to_string(atts[i].GetSize()) + (data ? "+data" : "") +
                 (atts[i].IsErrDwnload() ? "!" : "");
        }
    }
    return s;
}

// Maps each Local to its render, or to "absent" when the store no longer holds it. Comparing two
// maps therefore catches changed, deleted and reappearing objects.
std::map<uint64_t, std::string> State(const CFakeMailPIM& store, const std::vector<uint64_t>& locals)
{
    std::map<uint64_t, std::string> out;
    for (uint64_t local : locals) {
        const CFakeMailPIM::Object* o = store.Find(local);
        out[local] = o ? Render(*o) : "absent";
    }
    return out;
}

// Members are initialised in declaration order, so the inbox exists before the mails that go into
// it. The first mail is built with the attachment entry that the "attachment data" write later
// fills with 3000 bytes.
struct Fixture {
    CFakeMailPIM store;
    uint64_t inbox = store.Folder(FOLDER_TYPE_INBOX);
    uint64_t mail = store.AddMail(inbox, u"first", false, {3000});
    uint64_t other = store.AddMail(inbox, u"second");
    uint64_t contact = store.AddPimItem(store.Folder(FOLDER_TYPE_CONTACTS), ITEM_TYPE_CONTACT, u"Ann");
    CDBFTItem Descr(uint64_t local, uint64_t parent, MESSAGE_ITEM_TYPE type, uint32_t flags = 0)
    {
        CDBFTItem d;
        d.Descr.Local = local;
        d.Descr.Parent = parent;
        d.Descr.Type = type;
        d.Descr.Flags = flags;
        return d;
    }
    // Adds a mail through the adapter's face; its new Local.
    uint64_t Add(const char16_t* subject)
    {
        CDBFTItem d = Descr(UNDEFINED_KEY, inbox, ITEM_TYPE_MAIL);
        CDBFTItem* p = &d;
        std::unique_ptr<CMail> m(new CMail());
        m->SetSubject(CRMString(subject));
        // CommandAdd may replace the descriptor pointer. The new Local is read through whichever
        // descriptor p ends up pointing at, and a replacement is deleted here.
        EXPECT_EQ(store.CommandAdd(p, m.get()), MSG_INTERFACE_RET_OK);
        const uint64_t local = p->Descr.Local;
        if (p != &d) delete p;
        return local;
    }
};

// One kind of store change, run inside a batch. Each Local it creates goes into `added`, so the
// tests can require that Local to vanish or to stay.
struct Write {
    const char* name;
    std::function<void(Fixture&, std::vector<uint64_t>&)> run;  // may append new Locals
};

const std::vector<Write>& Writes()
{
    // Built once and shared by both tests. Every entry starts from a fresh Fixture, so no entry
    // sees another's writes.
    static const std::vector<Write> writes = {
        {"add", [](Fixture& f, std::vector<uint64_t>& added) { added.push_back(f.Add(u"new")); }},
        {"update whole",
         [](Fixture& f, std::vector<uint64_t>&) {
             CDBFTItem d = f.Descr(f.mail, f.inbox, ITEM_TYPE_MAIL);
             std::unique_ptr<CMail> m(new CMail());
             m->SetSubject(CRMString(u"rewritten"));
             EXPECT_EQ(f.store.CommandUpdate(&d, m.get()), MSG_INTERFACE_RET_OK);
         }},
        {"update read state",
         [](Fixture& f, std::vector<uint64_t>&) {
             CDBFTItem d = f.Descr(f.other, f.inbox, ITEM_TYPE_MAIL, DB_FLAG_READ);
             EXPECT_EQ(f.store.CommandUpdate(&d, nullptr), MSG_INTERFACE_RET_OK);
         }},
        {"attachment data",
         [](Fixture& f, std::vector<uint64_t>&) {
             const CItemBase* item = f.store.Find(f.mail)->item.get();
             const uint64_t id = item->GetAttachments()[0].GetId();
             CDBFTItem d = f.Descr(id, f.mail, ITEM_TYPE_ATTACHMENT);
             CAttachment a(0, id);
             std::vector<unsigned char> bytes(3000, 0x5A);
             (void)a.Add(CRMString(u"file.bin"), CRMString(u"application/octet-stream"), bytes.data(), 3000);
             EXPECT_EQ(f.store.CommandUpdate(&d, &a), MSG_INTERFACE_RET_OK);
         }},
        {"delete",
         [](Fixture& f, std::vector<uint64_t>&) {
             CDBFTItem d = f.Descr(f.contact, f.store.Folder(FOLDER_TYPE_CONTACTS), ITEM_TYPE_CONTACT);
             EXPECT_EQ(f.store.CommandDelete(&d), MSG_INTERFACE_RET_OK);
         }},
        {"times and a move",
         [](Fixture& f, std::vector<uint64_t>&) {
             // Changes the times and the parent folder of the same object, so the undo must
             // restore three fields of one object.
             f.store.SetTimes(f.other, 1000, 2000);
             f.store.UserMove(f.other, f.store.Folder(FOLDER_TYPE_DRAFTS));
         }},
        {"several writes to one object, a new one among them",
         [](Fixture& f, std::vector<uint64_t>& added) {
             // Adds an object, updates it and deletes it, does the same to an existing mail, then
             // adds a second new object. Undo must remove both new Locals and bring the existing
             // mail back with its original flags.
             const uint64_t local = f.Add(u"short-lived");
             added.push_back(local);
             CDBFTItem d = f.Descr(local, f.inbox, ITEM_TYPE_MAIL, DB_FLAG_READ);
             EXPECT_EQ(f.store.CommandUpdate(&d, nullptr), MSG_INTERFACE_RET_OK);
             CDBFTItem o = f.Descr(f.other, f.inbox, ITEM_TYPE_MAIL, DB_FLAG_READ);
             EXPECT_EQ(f.store.CommandUpdate(&o, nullptr), MSG_INTERFACE_RET_OK);
             EXPECT_EQ(f.store.CommandDelete(&o), MSG_INTERFACE_RET_OK);
             EXPECT_EQ(f.store.CommandDelete(&d), MSG_INTERFACE_RET_OK);
             added.push_back(f.Add(u"after"));
         }},
    };
    return writes;
}

// Every write runs twice: once with its commit forced to fail, and once ended with 0, which does
// not commit. Both runs must return the store to the state it had before the batch.
TEST(FakeMailPIMBatchTest, AnUncommittedBatchUndoesExactlyItsWrites)
{
    for (const Write& w : Writes()) {
        for (const bool failedCommit : {true, false}) {
            SCOPED_TRACE(std::string(w.name) + (failedCommit ? ", failed commit" : ", ended without commit"));
            Fixture f;
            std::vector<uint64_t> locals = {f.mail, f.other, f.contact, f.inbox};
            // A committed batch before: its writes stay.
            ASSERT_EQ(f.store.BeginWriteBatch(), MSG_INTERFACE_RET_OK);
            // A committed batch runs first, so the test also shows that undo stops at the batch
            // boundary and keeps "kept".
            const uint64_t kept = f.Add(u"kept");
            ASSERT_EQ(f.store.EndWriteBatch(1), MSG_INTERFACE_RET_OK);
            locals.push_back(kept);
            const auto before = State(f.store, locals);
            ASSERT_NE(before.at(kept), "absent");

            ASSERT_EQ(f.store.BeginWriteBatch(), MSG_INTERFACE_RET_OK);
            std::vector<uint64_t> added;
            w.run(f, added);
            std::vector<uint64_t> all = locals;
            all.insert(all.end(), added.begin(), added.end());
            auto unchanged = before;
            // Locals made by the write are marked absent here, so the EXPECT_NE shows the write
            // really changed something. Without that, a write that did nothing would pass the undo
            // check trivially.
            for (uint64_t local : added) unchanged[local] = "absent";
            EXPECT_NE(State(f.store, all), unchanged) << "the write changed nothing";

            if (failedCommit) {
                f.store.FailNextCommit();
                EXPECT_NE(f.store.EndWriteBatch(1), MSG_INTERFACE_RET_OK);
            } else {
                EXPECT_EQ(f.store.EndWriteBatch(0), MSG_INTERFACE_RET_OK);
            }
            EXPECT_EQ(State(f.store, locals), before);
            for (uint64_t local : added) EXPECT_EQ(f.store.Find(local), nullptr) << local;
        }
    }
}

// The first batch commits the write. The second batch updates the same mail and adds one more,
// then its commit fails. Only the second batch's changes are undone, and the failed commit is not
// counted, so Commits() stays at 1.
TEST(FakeMailPIMBatchTest, ACommittedBatchKeepsItsWritesAndTheNextBatchUndoesOnlyItsOwn)
{
    for (const Write& w : Writes()) {
        SCOPED_TRACE(w.name);
        Fixture f;
        std::vector<uint64_t> locals = {f.mail, f.other, f.contact, f.inbox};
        ASSERT_EQ(f.store.BeginWriteBatch(), MSG_INTERFACE_RET_OK);
        std::vector<uint64_t> added;
        w.run(f, added);
        locals.insert(locals.end(), added.begin(), added.end());
        const auto written = State(f.store, locals);
        ASSERT_EQ(f.store.EndWriteBatch(1), MSG_INTERFACE_RET_OK);
        EXPECT_EQ(State(f.store, locals), written);

        ASSERT_EQ(f.store.BeginWriteBatch(), MSG_INTERFACE_RET_OK);
        CDBFTItem d = f.Descr(f.mail, f.inbox, ITEM_TYPE_MAIL, DB_FLAG_READ);
        (void)f.store.CommandUpdate(&d, nullptr);
        const uint64_t later = f.Add(u"later");
        f.store.FailNextCommit();
        EXPECT_NE(f.store.EndWriteBatch(1), MSG_INTERFACE_RET_OK);
        EXPECT_EQ(State(f.store, locals), written);
        EXPECT_EQ(f.store.Find(later), nullptr);
        EXPECT_EQ(f.store.Commits(), 1);
    }
}

}  // namespace
