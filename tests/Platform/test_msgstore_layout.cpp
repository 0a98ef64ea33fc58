// The message store's database layout: values of every size keep their bytes through
// writes, copies and deletes without leaving rows behind, and a database written in
// the earlier layout (large values inline, an AUTOINCREMENT change log, the object
// index by store) opens with its values and goes on numbering its changes.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "test_msgstore_fixture.h"

namespace {

using namespace msgtest;

using MessageStoreLayout = StoreFixture;

// A second, raw connection to the store's database file (the store's own stays open).
class RawDb {
public:
    explicit RawDb(const std::string& root)
    {
        EXPECT_EQ(sqlite3_open((root + "/" + kMessageStoreFileName).c_str(), &m_db), SQLITE_OK);
        sqlite3_busy_timeout(m_db, 10000);
    }
    ~RawDb() { sqlite3_close(m_db); }
    int64_t Int(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
        int64_t v = -1;
        if (st && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    void Exec(const char* sql)
    {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(m_db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
    }

private:
    sqlite3* m_db = nullptr;
};

std::u16string Text(size_t n, char16_t first)
{
    std::u16string s(n, u'x');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char16_t>(first + i % 23);
    return s;
}

std::string Binary(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

std::u16string BodyOf(IMessage* m)
{
    SPropValue v;
    std::u16string text;
    EXPECT_EQ(GetOne(m, PR_BODY, &v, nullptr, &text), S_OK);
    return text;
}

std::string AttachmentData(IMessage* m, ULONG num)
{
    IAttach* a = nullptr;
    if (m->OpenAttach(num, nullptr, 0, &a) != S_OK)
        return "<no attachment>";
    SPropValue v;
    std::string data;
    EXPECT_EQ(GetOne(a, PR_ATTACH_DATA_BIN, &v, &data), S_OK);
    a->Release();
    return data;
}

void AddAttachment(IMessage* m, const std::string& data)
{
    IAttach* a = nullptr;
    ULONG num = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, &a), S_OK);
    SPropValue p{};
    p.ulPropTag = PR_ATTACH_DATA_BIN;
    p.Value.bin = Bin(data);
    ASSERT_EQ(a->SetProps(1, &p, nullptr), S_OK);
    ASSERT_EQ(a->SaveChanges(0), S_OK);
    a->Release();
}

TEST_F(MessageStoreLayout, ValuesOfEverySizeKeepTheirBytesAndLeaveNothingBehind)
{
    RawDb raw(m_root);
    IMessage* m = NewMessage(m_inbox, u"sizes");
    // Each length on both sides of where the store changes how it keeps a blob.
    for (size_t chars : {0u, 1u, 127u, 128u, 129u, 512u, 513u, 3000u, 40000u, 60u}) {
        const std::u16string body = Text(chars, u'a');
        ASSERT_EQ(SetText(m, PR_BODY, body.c_str()), S_OK);
        EXPECT_EQ(BodyOf(m), body) << chars << " characters";
    }
    // The body ended small: no large row of it is left.
    EXPECT_EQ(raw.Int("SELECT count(*) FROM bigvalue"), 0);

    const std::u16string body = Text(2000, u'A');
    ASSERT_EQ(SetText(m, PR_BODY, body.c_str()), S_OK);
    AddAttachment(m, Binary(3000, 1));
    AddAttachment(m, Binary(100, 2));
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM bigvalue"), 2);

    // A listing reads the large body and gives the attachment's size from its length.
    IMAPITable* t = nullptr;
    ASSERT_EQ(m_inbox->GetContentsTable(MAPI_UNICODE, &t), S_OK);
    EXPECT_EQ(FirstColumn(t, PR_BODY), std::vector<std::string>{std::string(body.begin(), body.end())});
    t->Release();
    ASSERT_EQ(m->GetAttachmentTable(0, &t), S_OK);
    EXPECT_EQ(FirstColumn(t, PR_ATTACH_SIZE), (std::vector<std::string>{"<3000>", "<100>"}));
    t->Release();

    // A deleted large property is gone, row and all.
    SizedSPropTagArray(1, bodyTag) = {1, {PR_BODY}};
    ASSERT_EQ(m->DeleteProps(reinterpret_cast<LPSPropTagArray>(&bodyTag), nullptr), S_OK);
    SPropValue v;
    ASSERT_EQ(GetOne(m, PR_BODY, &v), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(v.Value.err, MAPI_E_NOT_FOUND);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM bigvalue"), 1);
    ASSERT_EQ(SetText(m, PR_BODY, body.c_str()), S_OK);

    // A copy has its own rows: it keeps its bytes when the original goes.
    const std::string id = EntryIdOf(m);
    m->Release();
    SBinary b = Bin(id);
    ENTRYLIST list{1, &b};
    ASSERT_EQ(m_inbox->CopyMessages(&list, nullptr, m_sent, 0, nullptr, 0), S_OK);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM bigvalue"), 4);
    ASSERT_EQ(m_inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM bigvalue"), 2);
    const auto copies = Contents(m_sent);
    ASSERT_EQ(copies.size(), 1u);
    IMessage* copy = Open<IMessage>(copies[0], MAPI_MESSAGE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(BodyOf(copy), body);
    EXPECT_EQ(AttachmentData(copy, 0), Binary(3000, 1));
    EXPECT_EQ(AttachmentData(copy, 1), Binary(100, 2));
    copy->Release();

    // Deleting the folder that holds it takes the rows of the whole subtree.
    const std::string sentId = EntryIdOf(m_sent);
    m_sent->Release();
    m_sent = nullptr;
    ASSERT_EQ(m_root_folder->DeleteFolder(static_cast<ULONG>(sentId.size()), Eid(sentId), 0, nullptr, 0),
              S_OK);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM bigvalue"), 0);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM prop WHERE value IS NULL"), 0);
}

TEST_F(MessageStoreLayout, EarlierLayoutOpensWithItsValuesAndGoesOnNumberingChanges)
{
    const std::u16string body = Text(3000, u'k');
    IMessage* m = NewMessage(m_inbox, u"written before");
    ASSERT_EQ(SetText(m, PR_BODY, body.c_str()), S_OK);
    AddAttachment(m, Binary(5000, 3));
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    const std::string id = EntryIdOf(m);
    m->Release();

    int64_t lastSeq = 0, logged = 0;
    {
        // Turn the file into the earlier layout behind the store's back.
        RawDb raw(m_root);
        raw.Exec("BEGIN IMMEDIATE;"
                 "UPDATE prop SET value = (SELECT b.value FROM bigvalue b"
                 " WHERE b.key = prop.object * 65536 + prop.id) WHERE value IS NULL;"
                 "DELETE FROM bigvalue;"
                 "CREATE INDEX object_store ON object(store);"
                 "CREATE TABLE changelog_old("
                 " seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, pid INTEGER NOT NULL,"
                 " session INTEGER NOT NULL, source BLOB NOT NULL, event INTEGER NOT NULL,"
                 " objtype INTEGER NOT NULL, entryid BLOB NOT NULL, parent BLOB NOT NULL,"
                 " oldid BLOB NOT NULL, oldparent BLOB NOT NULL, tags BLOB NOT NULL);"
                 "INSERT INTO changelog_old SELECT * FROM changelog;"
                 "DROP TABLE changelog;"
                 "ALTER TABLE changelog_old RENAME TO changelog;"
                 "COMMIT;");
        lastSeq = raw.Int("SELECT max(seq) FROM changelog");
        logged = raw.Int("SELECT count(*) FROM changelog");
        ASSERT_GT(lastSeq, 0);
        ASSERT_EQ(raw.Int("SELECT seq FROM sqlite_sequence WHERE name = 'changelog'"), lastSeq);
    }

    // Close every handle so that the next logon opens the file afresh.
    for (IUnknown** u : std::vector<IUnknown**>{
             reinterpret_cast<IUnknown**>(&m_inbox), reinterpret_cast<IUnknown**>(&m_outbox),
             reinterpret_cast<IUnknown**>(&m_sent), reinterpret_cast<IUnknown**>(&m_deleted),
             reinterpret_cast<IUnknown**>(&m_root_folder), reinterpret_cast<IUnknown**>(&m_store),
             reinterpret_cast<IUnknown**>(&m_session)}) {
        (*u)->Release();
        *u = nullptr;
    }
    MAPIUninitialize();
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x80000062u, &m_session), S_OK);

    IMessage* back = Open<IMessage>(id, MAPI_MESSAGE);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(BodyOf(back), body);
    EXPECT_EQ(AttachmentData(back, 0), Binary(5000, 3));
    // Written again in the new form, read the same.
    const std::u16string longer = Text(4000, u'n');
    ASSERT_EQ(SetText(back, PR_BODY, longer.c_str()), S_OK);
    EXPECT_EQ(BodyOf(back), longer);
    back->Release();

    RawDb raw(m_root);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM sqlite_schema WHERE name = 'changelog'"
                      " AND sql LIKE '%AUTOINCREMENT%'"),
              0);
    EXPECT_EQ(raw.Int("SELECT count(*) FROM sqlite_schema WHERE name = 'object_store'"), 0);
    // The entries from before are kept and the new change follows them.
    EXPECT_EQ(raw.Int("SELECT count(*) FROM changelog"), logged + 1);
    EXPECT_EQ(raw.Int("SELECT max(seq) FROM changelog"), lastSeq + 1);
}

}  // namespace
