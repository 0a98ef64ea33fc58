// The message store in one process: properties, identity, tables, named properties,
// recipients, attachments, streams, moves, modification times and fault injection.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "Platform/Clock.h"
#include "test_msgstore_fixture.h"

namespace {

using namespace msgtest;

using MessageStore = StoreFixture;

// ------------------------------------------------------------ property values

struct TypeCase {
    const char* what;
    ULONG tag;
};

TEST_F(MessageStore, EveryPropertyTypeRoundTripsAlsoAfterReopening)
{
    // Includes a character outside the basic plane, stored in UTF-16 as a surrogate pair.
    static const char16_t text[] = u"Gr\u00fc\u00dfe \u20ac \U0001F600";
    // The byte 0xE4 is above ASCII; PT_STRING8 must keep it byte for byte.
    static char narrow[] = "Ordner \xe4";
    // Contains zero bytes inside and at the end, so the value must be copied by length, not up to
    // a terminator.
    static BYTE bin[] = {0, 1, 2, 0xFF, 0};
    static GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // An empty string sits between two non-empty ones.
    static LPWSTR multi[] = {const_cast<LPWSTR>(u"SMTP:a@b.example"), const_cast<LPWSTR>(u""),
                             const_cast<LPWSTR>(u"X400:c=de")};
    // The second element has length 0 and a non-null pointer.
    static SBinary multiBin[] = {{2, bin}, {0, bin}};

    std::vector<SPropValue> values;
    // Each value is zero-initialised and then filled; values keeps the order in which the check
    // compares them.
    auto add = [&](ULONG tag, auto fill) {
        SPropValue v{};
        v.ulPropTag = tag;
        fill(v.Value);
        values.push_back(v);
    };
    add(PROP_TAG(PT_I2, 0x6601), [](_PV& p) { p.i = -1234; });
    add(PR_MESSAGE_FLAGS, [](_PV& p) { p.ul = 0x20000; });   // kept as written
    add(PR_MSG_STATUS, [](_PV& p) { p.ul = 0x80000000u; });
    add(PR_OWNER_APPT_ID, [](_PV& p) { p.l = -7; });
    add(PR_RTF_IN_SYNC, [](_PV& p) { p.b = 1; });
    add(PROP_TAG(PT_DOUBLE, 0x6602), [](_PV& p) { p.dbl = 1.0 / 3.0; });
    add(PR_ATTACH_SEND_IDENTITY, [](_PV& p) { p.li.QuadPart = -0x123456789ABCLL; });
    add(PR_START_DATE, [](_PV& p) { p.ft = U64ToFileTime(0x01D0000012345678ULL); });
    // An all-ones FILETIME must come back unchanged.
    add(PR_END_DATE, [](_PV& p) { p.ft = U64ToFileTime(0xFFFFFFFFFFFFFFFFULL); });
    add(PR_SUBJECT, [](_PV& p) { p.lpszW = const_cast<LPWSTR>(text); });
    add(PR_BODY, [](_PV& p) { p.lpszW = const_cast<LPWSTR>(u""); });
    add(PROP_TAG(PT_STRING8, 0x6603), [](_PV& p) { p.lpszA = narrow; });
    add(PR_SENDER_ENTRYID, [](_PV& p) { p.bin = SBinary{sizeof(bin), bin}; });
    add(PROP_TAG(PT_CLSID, 0x6604), [](_PV& p) { p.lpguid = &guid; });
    add(PR_EMS_AB_PROXY_ADDRESSES, [](_PV& p) { p.MVszW = SWStringArray{3, multi}; });
    add(PROP_TAG(PT_MV_BINARY, 0x6605), [](_PV& p) { p.MVbin = SBinaryArray{2, multiBin}; });
    add(PR_CE_ITEM_FROM_SERVICE, [](_PV& p) { p.b = 1; });
    add(PR_CE_MEETING_KIND, [](_PV& p) { p.l = 10; });
    add(PR_MESSAGE_CLASS, [](_PV& p) { p.lpszW = const_cast<LPWSTR>(u"IPM.Note"); });
    add(PR_BODY_HTML, [](_PV& p) { p.lpszW = const_cast<LPWSTR>(u"<b>x</b>"); });

    IMessage* msg = NewMessage(m_inbox);
    ASSERT_EQ(msg->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    // The id is taken and the message released, so the reads below go through storage and not
    // through this object.
    const std::string id = EntryIdOf(msg);
    msg->Release();

    auto check = [&](IMessage* m) {
        // Builds an SPropTagArray in a vector, count first and then the tags, matching the layout
        // the reinterpret_cast relies on.
        std::vector<ULONG> tagList = {static_cast<ULONG>(values.size())};
        for (auto& v : values)
            tagList.push_back(v.ulPropTag);
        ULONG n = 0;
        LPSPropValue got = nullptr;
        ASSERT_EQ(m->GetProps(reinterpret_cast<LPSPropTagArray>(tagList.data()), 0, &n, &got), S_OK);
        ASSERT_EQ(n, values.size());
        for (ULONG i = 0; i < n; ++i) {
            const SPropValue& w = values[i];
            const SPropValue& g = got[i];
            SCOPED_TRACE(testing::Message() << std::hex << w.ulPropTag);
            ASSERT_EQ(g.ulPropTag, w.ulPropTag);
            // Compared by PROP_TYPE; the default branch fails, so any tag type added to values
            // needs its own case here.
            switch (PROP_TYPE(w.ulPropTag)) {
            case PT_I2: EXPECT_EQ(g.Value.i, w.Value.i); break;
            case PT_LONG: EXPECT_EQ(g.Value.ul, w.Value.ul); break;
            case PT_BOOLEAN: EXPECT_EQ(g.Value.b, w.Value.b); break;
            case PT_DOUBLE: EXPECT_EQ(g.Value.dbl, w.Value.dbl); break;
            case PT_I8: EXPECT_EQ(g.Value.li.QuadPart, w.Value.li.QuadPart); break;
            case PT_SYSTIME: EXPECT_EQ(FileTimeToU64(g.Value.ft), FileTimeToU64(w.Value.ft)); break;
            case PT_UNICODE: EXPECT_EQ(std::u16string(g.Value.lpszW), std::u16string(w.Value.lpszW)); break;
            case PT_STRING8: EXPECT_STREQ(g.Value.lpszA, w.Value.lpszA); break;
            case PT_BINARY: EXPECT_EQ(Bytes(g.Value.bin), Bytes(w.Value.bin)); break;
            case PT_CLSID: EXPECT_TRUE(*g.Value.lpguid == *w.Value.lpguid); break;
            case PT_MV_UNICODE:
                ASSERT_EQ(g.Value.MVszW.cValues, w.Value.MVszW.cValues);
                for (ULONG k = 0; k < g.Value.MVszW.cValues; ++k)
                    EXPECT_EQ(std::u16string(g.Value.MVszW.lppszW[k]),
                              std::u16string(w.Value.MVszW.lppszW[k]));
                break;
            case PT_MV_BINARY:
                ASSERT_EQ(g.Value.MVbin.cValues, w.Value.MVbin.cValues);
                for (ULONG k = 0; k < g.Value.MVbin.cValues; ++k)
                    EXPECT_EQ(Bytes(g.Value.MVbin.lpbin[k]), Bytes(w.Value.MVbin.lpbin[k]));
                break;
            default: ADD_FAILURE() << "type not covered";
            }
        }
        // All returned values live in one MAPI block, freed with one call.
        MAPIFreeBuffer(got);
    };
    IMessage* again = Open<IMessage>(id, MAPI_MESSAGE);
    ASSERT_NE(again, nullptr);
    check(again);
    again->Release();

    // A new session (as after a restart of the process) reads the same values.
    IMAPISession* other = nullptr;
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &other), S_OK);
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    // The other session opens the same id.
    ASSERT_EQ(other->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, 0, &type, &unk), S_OK);
    check(static_cast<IMessage*>(unk));
    unk->Release();
    other->Release();
}

TEST_F(MessageStore, MissingAndConvertedProperties)
{
    // ß has a single-byte 8-bit form, which the narrow read below relies on.
    IMessage* msg = NewMessage(m_inbox, u"Stra\u00dfe");
    struct Case {
        ULONG asked;
        ULONG gotType;
    };
    // PT_UNSPECIFIED returns the stored type. Asking for text as PT_LONG, or for a property that
    // is absent, gives a PT_ERROR value holding MAPI_E_NOT_FOUND, and the call as a whole returns
    // MAPI_W_ERRORS_RETURNED.
    const Case cases[] = {
        {PR_SUBJECT, PT_UNICODE},
        {CHANGE_PROP_TYPE(PR_SUBJECT, PT_STRING8), PT_STRING8},
        {CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNSPECIFIED), PT_UNICODE},
        {CHANGE_PROP_TYPE(PR_SUBJECT, PT_LONG), PT_ERROR},
        {PR_SENDER_NAME, PT_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.asked);
        SPropValue v;
        HRESULT hr = GetOne(msg, c.asked, &v);
        EXPECT_EQ(PROP_TYPE(v.ulPropTag), c.gotType);
        EXPECT_EQ(hr, c.gotType == PT_ERROR ? MAPI_W_ERRORS_RETURNED : S_OK);
        if (c.gotType == PT_ERROR) {
            EXPECT_EQ(v.Value.err, MAPI_E_NOT_FOUND);
        }
    }
    SizedSPropTagArray(1, narrowTag) = {1, {CHANGE_PROP_TYPE(PR_SUBJECT, PT_STRING8)}};
    ULONG n = 0;
    LPSPropValue vals = nullptr;
    ASSERT_EQ(msg->GetProps(reinterpret_cast<LPSPropTagArray>(&narrowTag), 0, &n, &vals), S_OK);
    // The expected bytes are split into two literals so that the hex escape ends after \xdf and
    // the "e" is not read as another hex digit.
    EXPECT_STREQ(vals[0].Value.lpszA, "Stra\xdf" "e");
    MAPIFreeBuffer(vals);
    // Identity properties cannot be written; the rest of the call still applies.
    SPropValue two[2] = {};
    two[0].ulPropTag = PR_ENTRYID;
    two[0].Value.bin = SBinary{0, nullptr};
    two[1].ulPropTag = PR_IMPORTANCE;
    two[1].Value.l = 2;
    LPSPropProblemArray problems = nullptr;
    // The call succeeds overall; the problem array names only index 0, the PR_ENTRYID entry.
    ASSERT_EQ(msg->SetProps(2, two, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
    MAPIFreeBuffer(problems);
    SPropValue imp;
    ASSERT_EQ(GetOne(msg, PR_IMPORTANCE, &imp), S_OK);
    EXPECT_EQ(imp.Value.l, 2);
    // DeleteProps removes.
    SizedSPropTagArray(1, del) = {1, {PR_IMPORTANCE}};
    ASSERT_EQ(msg->DeleteProps(reinterpret_cast<LPSPropTagArray>(&del), nullptr), S_OK);
    // After the delete, reading the property gives a warning instead of a value.
    EXPECT_EQ(GetOne(msg, PR_IMPORTANCE, &imp), MAPI_W_ERRORS_RETURNED);
    msg->Release();
}

// ------------------------------------------------------------ identity

TEST_F(MessageStore, EntryIdsExistFromCreationAndSurviveMovesAndReopening)
{
    IMessage* msg = NewMessage(m_inbox);
    const std::string id = EntryIdOf(msg);  // before any SaveChanges
    // Entry ids are 24 bytes long.
    ASSERT_EQ(id.size(), 24u);
    SPropValue v;
    std::string key;
    // PR_INSTANCE_KEY holds the same bytes as the entry id.
    ASSERT_EQ(GetOne(msg, PR_INSTANCE_KEY, &v, &key), S_OK);
    EXPECT_EQ(key, id);
    // Shares the store's prefix (and so the folders' ones).
    const std::string inboxId = EntryIdOf(m_inbox);
    // The first 20 bytes are shared by the store, its folders and its messages; only the last 4
    // tell objects apart.
    EXPECT_EQ(id.substr(0, 20), inboxId.substr(0, 20));
    EXPECT_EQ(id.substr(0, 20), m_storeId.substr(0, 20));

    SBinary b = Bin(id);
    ENTRYLIST list{1, &b};
    // The move keeps the message's id and updates the parent of the still-open msg.
    ASSERT_EQ(m_inbox->CopyMessages(&list, nullptr, m_deleted, 0, nullptr, MESSAGE_MOVE), S_OK);
    EXPECT_EQ(EntryIdOf(msg), id);
    std::string parent;
    ASSERT_EQ(GetOne(msg, PR_PARENT_ENTRYID, &v, &parent), S_OK);
    EXPECT_EQ(parent, EntryIdOf(m_deleted));
    EXPECT_EQ(Contents(m_deleted), std::vector<std::string>{id});
    EXPECT_TRUE(Contents(m_inbox).empty());
    // Moving again from the old place: the message is not there any more.
    EXPECT_EQ(m_inbox->CopyMessages(&list, nullptr, m_deleted, 0, nullptr, MESSAGE_MOVE),
              MAPI_E_NOT_FOUND);
    msg->Release();

    // Copy gives a new id; delete frees nothing for reuse.
    ASSERT_EQ(m_deleted->CopyMessages(&list, nullptr, m_inbox, 0, nullptr, 0), S_OK);
    auto copies = Contents(m_inbox);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0], id);
    // Deleting the original leaves the id unreachable, and a new message does not receive it.
    ASSERT_EQ(m_deleted->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    EXPECT_EQ(Open<IMessage>(id, MAPI_MESSAGE), nullptr);
    IMessage* later = NewMessage(m_inbox);
    EXPECT_NE(EntryIdOf(later), id);
    later->Release();
}

TEST_F(MessageStore, EntryIdCrcsNeverCollideOverManyMessages)
{
    // 100,000 messages in one folder; their CRC-32 ids must all differ and never be
    // the reserved values.
    constexpr int kCount = 100000;
    std::set<DWORD> crcs;
    // ASSERT stops at the first collision and reports the message's index.
    for (int i = 0; i < kCount; ++i) {
        IMessage* m = nullptr;
        ASSERT_EQ(m_inbox->CreateMessage(nullptr, 0, &m), S_OK);
        const std::string id = EntryIdOf(m);
        m->Release();
        // The CRC is computed over all 24 bytes of the id.
        const DWORD crc = EntryIdCrc(id.data(), static_cast<ULONG>(id.size()));
        ASSERT_NE(crc, 0u);
        ASSERT_NE(crc, 0xFFFFFFFFu);
        ASSERT_TRUE(crcs.insert(crc).second) << "collision at message " << i;
    }
    // Folder ids must not collide with any message's CRC either.
    for (IMAPIFolder* f : {m_inbox, m_outbox, m_sent, m_deleted}) {
        const std::string id = EntryIdOf(f);
        EXPECT_TRUE(crcs.insert(EntryIdCrc(id.data(), static_cast<ULONG>(id.size()))).second);
    }
}

TEST_F(MessageStore, EntryIdCrcIsTheSystemsCrc)
{
    // CRC-32 with start 0 and no final inversion: "123456789" gives 0x2DFD2D88.
    EXPECT_EQ(EntryIdCrc("123456789", 9), 0x2DFD2D88u);
    EXPECT_EQ(EntryIdCrc("", 0), 0u);
}

// ------------------------------------------------------------ modification time

TEST_F(MessageStore, ModificationTimeIsStampedOncePerSaveStrictlyIncreasing)
{
    constexpr ULONGLONG kStart = 133801632000000000ULL;  // 2025-01-01 00:00:00 UTC
    // Advance takes milliseconds and Wall reads the current time in FILETIME ticks, which the
    // expected values below use.
    VirtualClock clock(1000, kStart);
    IMessage* msg = NewMessage(m_inbox);
    struct Step {
        const char* what;
        DWORD advanceMs;
        int op;  // 0 SetProps, 1 SetProps then SaveChanges, 2 bare SaveChanges
        ULONGLONG expected;
    };
    const ULONGLONG s = kFileTimeTicksPerSecond;
    // The expected stamps match taking the later of the clock and the previous stamp plus one
    // second. Step three: the clock is at kStart + 0.1 s, the stamp at kStart, so kStart + 1 s.
    // Step six: the clock has advanced 11600 ms in all, ahead of kStart + 4 s, so it gives kStart
    // + 11 s + 600 ms, written as 600 * 10000 ticks.
    const Step steps[] = {
        {"a write alone does not stamp", 0, 0, kStart},
        {"nor do more writes", 100, 0, kStart},
        {"a save in the creation second moves one second on", 0, 1, kStart + s},
        {"a bare save counts as a change", 0, 2, kStart + 2 * s},
        {"clock still behind the stamp", 1500, 1, kStart + 3 * s},
        {"clock well ahead: the clock's time", 10000, 1, kStart + 11 * s + 600 * 10000ULL},
        {"writes after it leave it", 5000, 0, kStart + 11 * s + 600 * 10000ULL},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        clock.Advance(st.advanceMs);
        // Op 2 skips the write, so only the save happens.
        if (st.op != 2) {
            ASSERT_EQ(SetLong(msg, PR_IMPORTANCE, 1), S_OK);
        }
        // Op 0 skips the save, so only the write happens.
        if (st.op != 0) {
            ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        }
        SPropValue v;
        ASSERT_EQ(GetOne(msg, PR_LAST_MODIFICATION_TIME, &v), S_OK);
        EXPECT_EQ(FileTimeToU64(v.Value.ft), st.expected);
    }
    // A written modification time is kept as written, also by the save of its cycle.
    SPropValue mt{};
    mt.ulPropTag = PR_LAST_MODIFICATION_TIME;
    mt.Value.ft = U64ToFileTime(kStart - 100 * s);
    ASSERT_EQ(msg->SetProps(1, &mt, nullptr), S_OK);
    ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    SPropValue v;
    ASSERT_EQ(GetOne(msg, PR_LAST_MODIFICATION_TIME, &v), S_OK);
    EXPECT_EQ(FileTimeToU64(v.Value.ft), kStart - 100 * s);
    // The next cycle stamps again.
    ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(GetOne(msg, PR_LAST_MODIFICATION_TIME, &v), S_OK);
    EXPECT_EQ(FileTimeToU64(v.Value.ft), clock.Wall());
    msg->Release();
}

TEST_F(MessageStore, ManyAttachmentsThenOneSaveDoNotPushTheTimeAhead)
{
    constexpr ULONGLONG kStart = 133801632000000000ULL;
    VirtualClock clock(1000, kStart);
    IMessage* msg = NewMessage(m_inbox, u"import");
    IAttach* first = nullptr;
    // 3000 attachments, each saved; the first is kept open for the stream test below.
    for (int i = 0; i < 3000; ++i) {
        IAttach* a = nullptr;
        ULONG num = 0;
        ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, &a), S_OK);
        ASSERT_EQ(SetLong(a, PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
        ASSERT_EQ(a->SaveChanges(0), S_OK);
        if (i == 0)
            first = a;
        else
            a->Release();
    }
    // Stream commits, recipient changes and attachment deletion do not stamp either.
    LPUNKNOWN unk = nullptr;
    ASSERT_EQ(first->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE, &unk),
              S_OK);
    ULONG w = 0;
    ASSERT_EQ(static_cast<IStream*>(unk)->Write("x", 1, &w), S_OK);
    ASSERT_EQ(static_cast<IStream*>(unk)->Commit(0), S_OK);
    unk->Release();
    first->Release();
    SPropValue addr{};
    addr.ulPropTag = PR_EMAIL_ADDRESS;
    addr.Value.lpszW = const_cast<LPWSTR>(u"a@x.example");
    // An ADRLIST with one entry that has one property.
    ADRLIST one{1, {ADRENTRY{0, 1, &addr}}};
    ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, &one), S_OK);
    // Deletes attachment 1, the second one created.
    ASSERT_EQ(msg->DeleteAttach(1, 0, nullptr, 0), S_OK);
    SPropValue v;
    ASSERT_EQ(GetOne(msg, PR_LAST_MODIFICATION_TIME, &v), S_OK);
    // None of the work above has moved the time off the creation stamp.
    EXPECT_EQ(FileTimeToU64(v.Value.ft), kStart);
    clock.Advance(300);
    ASSERT_EQ(msg->SaveChanges(0), S_OK);
    ASSERT_EQ(GetOne(msg, PR_LAST_MODIFICATION_TIME, &v), S_OK);
    const ULONGLONG saved = FileTimeToU64(v.Value.ft);
    // One save stamps a time close to the clock, not pushed forward by the 3000 attachment saves.
    EXPECT_LE(saved, clock.Wall() + 2 * kFileTimeTicksPerSecond);
    EXPECT_GT(saved, kStart);
    // A second save in the same second is still strictly later.
    ASSERT_EQ(msg->SaveChanges(0), S_OK);
    ASSERT_EQ(GetOne(msg, PR_LAST_MODIFICATION_TIME, &v), S_OK);
    // A second save with the clock unchanged still gives a later time than the first.
    EXPECT_GT(FileTimeToU64(v.Value.ft), saved);
    msg->Release();
}

TEST_F(MessageStore, FolderTimeIsStampedBySaveAndMessageTimeByAMove)
{
    constexpr ULONGLONG kStart = 133801632000000000ULL;
    VirtualClock clock(1000, kStart);
    IMessage* msg = NewMessage(m_inbox, u"to move");
    const std::string id = EntryIdOf(msg);
    auto mtime = [&](IMAPIProp* o) {
        SPropValue v;
        EXPECT_EQ(GetOne(o, PR_LAST_MODIFICATION_TIME, &v), S_OK);
        return FileTimeToU64(v.Value.ft);
    };
    const ULONGLONG folderBefore = mtime(m_sent);
    ASSERT_EQ(SetText(m_sent, PR_DISPLAY_NAME, u"Sent"), S_OK);
    // Setting a property alone leaves the folder's time unchanged; only the save stamps it.
    EXPECT_EQ(mtime(m_sent), folderBefore);
    ASSERT_EQ(m_sent->SaveChanges(0), S_OK);
    EXPECT_GT(mtime(m_sent), folderBefore);

    clock.Advance(5000);
    SBinary b = Bin(id);
    ENTRYLIST list{1, &b};
    ASSERT_EQ(m_inbox->CopyMessages(&list, nullptr, m_deleted, 0, nullptr, MESSAGE_MOVE), S_OK);
    // The move stamps the moved message with the clock's current time: kStart + 5 s here.
    EXPECT_EQ(mtime(msg), clock.Wall());
    msg->Release();
}

// ------------------------------------------------------------ folders and tables

TEST_F(MessageStore, HierarchyTableListsImmediateChildrenOnly)
{
    // Builds root, then Inbox, then Projects, then Drafts, each one the child of the one before.
    IMAPIFolder* sub = MakeFolder(m_inbox, u"Projects");
    IMAPIFolder* deep = MakeFolder(sub, u"Drafts");
    // 8-bit name (the fallback path of a caller).
    IMAPIFolder* narrow = nullptr;
    // The bytes are passed as LPWSTR without MAPI_UNICODE, so the name is read as 8-bit text and
    // comes back as the same bytes.
    char name8[] = "Caf\xe9";
    ASSERT_EQ(m_root_folder->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPWSTR>(name8), nullptr,
                                          nullptr, 0, &narrow),
              S_OK);

    struct Case {
        IMAPIFolder* folder;
        std::vector<std::string> names;
        std::vector<std::string> subfolders;  // "<1>" true, "<0>" false
    };
    // The root lists its children in creation order, the four default folders first, and only
    // Inbox has subfolders.
    const Case cases[] = {
        {m_root_folder,
         {"Inbox", "Outbox", "Sent Items", "Deleted Items", "Caf\xe9"},
         {"<1>", "<0>", "<0>", "<0>", "<0>"}},
        {m_inbox, {"Projects"}, {"<1>"}},
        {sub, {"Drafts"}, {"<0>"}},
        {deep, {}, {}},
    };
    for (const auto& c : cases) {
        IMAPITable* t = nullptr;
        // Even with CONVENIENT_DEPTH, only immediate children are listed, as the expectations
        // show.
        ASSERT_EQ(c.folder->GetHierarchyTable(MAPI_UNICODE | CONVENIENT_DEPTH, &t), S_OK);
        EXPECT_EQ(FirstColumn(t, PR_DISPLAY_NAME), c.names);
        EXPECT_EQ(FirstColumn(t, PR_SUBFOLDERS), c.subfolders);
        t->Release();
    }
    // Names are unique among siblings without regard to case.
    IMAPIFolder* dup = nullptr;
    // "INBOX" collides with "Inbox"; with OPEN_IF_EXISTS the same kind of request returns the
    // existing folder instead.
    EXPECT_EQ(m_root_folder->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"INBOX"), nullptr,
                                          nullptr, MAPI_UNICODE, &dup),
              MAPI_E_COLLISION);
    ASSERT_EQ(m_root_folder->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"inbox"), nullptr,
                                          nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &dup),
              S_OK);
    EXPECT_EQ(EntryIdOf(dup), EntryIdOf(m_inbox));
    dup->Release();
    // Rename through PR_DISPLAY_NAME.
    ASSERT_EQ(SetText(sub, PR_DISPLAY_NAME, u"Work"), S_OK);
    ASSERT_EQ(sub->SaveChanges(0), S_OK);
    IMAPITable* t = nullptr;
    ASSERT_EQ(m_inbox->GetHierarchyTable(0, &t), S_OK);
    EXPECT_EQ(FirstColumn(t, PR_DISPLAY_NAME), std::vector<std::string>{"Work"});
    t->Release();
    narrow->Release();
    deep->Release();
    sub->Release();
}

TEST_F(MessageStore, ContentsTableReadsInBatchesInInsertionOrder)
{
    // 600 rows in batches of 255 come as 255, 255 and 90, then a fourth read returns 0 and ends
    // the loop.
    constexpr int kMessages = 600;
    std::vector<std::string> ids;
    for (int i = 0; i < kMessages; ++i) {
        IMessage* m = NewMessage(m_inbox);
        // Importance is set to the index so that row order can be checked.
        ASSERT_EQ(SetLong(m, PR_IMPORTANCE, static_cast<ULONG>(i)), S_OK);
        ids.push_back(EntryIdOf(m));
        m->Release();
    }
    IMAPITable* t = nullptr;
    ASSERT_EQ(m_inbox->GetContentsTable(MAPI_UNICODE, &t), S_OK);
    // PR_SUBJECT is never set on these messages, so its column comes back with a PT_ERROR tag.
    SizedSPropTagArray(4, cols) = {4, {PR_ENTRYID, PR_IMPORTANCE, PR_SUBJECT, PR_INSTANCE_KEY}};
    ASSERT_EQ(t->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0), S_OK);
    std::vector<std::string> seen;
    for (;;) {
        LPSRowSet rows = nullptr;
        ASSERT_EQ(t->QueryRows(255, 0, &rows), S_OK);
        const ULONG n = rows->cRows;
        EXPECT_LE(n, 255u);
        for (ULONG i = 0; i < n; ++i) {
            const SRow& r = rows->aRow[i];
            ASSERT_EQ(r.cValues, 4u);
            seen.push_back(Bytes(r.lpProps[0].Value.bin));
            EXPECT_EQ(r.lpProps[1].Value.l, static_cast<LONG>(seen.size() - 1));
            EXPECT_EQ(r.lpProps[2].ulPropTag, CHANGE_PROP_TYPE(PR_SUBJECT, PT_ERROR));
            EXPECT_EQ(Bytes(r.lpProps[3].Value.bin), seen.back());
        }
        // Freed on every pass, the empty batch included.
        FreeProws(rows);
        if (n == 0)
            break;
    }
    EXPECT_EQ(seen, ids);
    EXPECT_EQ(t->Restrict(nullptr, 0), MAPI_E_NO_SUPPORT);
    t->Release();
    EXPECT_EQ(Contents(m_inbox), ids);
    // A message moved in goes to the end; one moved out leaves.
    SBinary b = Bin(ids[0]);
    ENTRYLIST list{1, &b};
    ASSERT_EQ(m_inbox->CopyMessages(&list, nullptr, m_deleted, 0, nullptr, MESSAGE_MOVE), S_OK);
    ASSERT_EQ(m_deleted->CopyMessages(&list, nullptr, m_inbox, 0, nullptr, MESSAGE_MOVE), S_OK);
    auto after = Contents(m_inbox);
    ASSERT_EQ(after.size(), ids.size());
    EXPECT_EQ(after.back(), ids[0]);
    EXPECT_EQ(after.front(), ids[1]);
}

TEST_F(MessageStore, StoreTableAndStoreProperties)
{
    // The name's & and angle brackets must come back unchanged.
    const std::string second = CreateStore(u"Second & <Account>");
    IMAPITable* t = nullptr;
    ASSERT_EQ(m_session->GetMsgStoresTable(MAPI_UNICODE, &t), S_OK);
    EXPECT_EQ(FirstColumn(t, PR_ENTRYID), (std::vector<std::string>{m_storeId, second}));
    EXPECT_EQ(FirstColumn(t, PR_DISPLAY_NAME),
              (std::vector<std::string>{"Kavro Mail", "Second & <Account>"}));
    // One row at a time until a read returns none.
    ASSERT_EQ(t->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    int rowsRead = 0;
    // Reads one row at a time; the loop ends on the empty read, so two stores give two counted
    // reads.
    for (;;) {
        LPSRowSet rows = nullptr;
        ASSERT_EQ(t->QueryRows(1, 0, &rows), S_OK);
        const ULONG n = rows->cRows;
        FreeProws(rows);
        if (!n)
            break;
        ++rowsRead;
    }
    EXPECT_EQ(rowsRead, 2);
    t->Release();

    // Store properties written by provisioning and read by the adapter.
    GUID account = {0xA1B2C3D4, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const std::string inboxId = EntryIdOf(m_inbox);
    SPropValue props[3] = {};
    props[0].ulPropTag = PR_CE_ACCOUNT_GUID;
    props[0].Value.lpguid = &account;
    props[1].ulPropTag = PR_CE_IPM_INBOX_ENTRYID;
    props[1].Value.bin = Bin(inboxId);
    props[2].ulPropTag = PR_EMAIL_ADDRESS;
    props[2].Value.lpszW = const_cast<LPWSTR>(u"<user@example.com>");
    // Set on the first store only; the second store's row shows these columns as PT_ERROR.
    ASSERT_EQ(m_store->SetProps(3, props, nullptr), S_OK);
    IMAPITable* t2 = nullptr;
    ASSERT_EQ(m_session->GetMsgStoresTable(0, &t2), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_CE_ACCOUNT_GUID, PR_CE_IPM_INBOX_ENTRYID}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(t2, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
              S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_TRUE(*rows->aRow[0].lpProps[0].Value.lpguid == account);
    EXPECT_EQ(Bytes(rows->aRow[0].lpProps[1].Value.bin), inboxId);
    EXPECT_EQ(PROP_TYPE(rows->aRow[1].lpProps[0].ulPropTag), PT_ERROR);
    FreeProws(rows);
    t2->Release();
    std::string subtree;
    SPropValue v;
    // PR_IPM_SUBTREE_ENTRYID names the root folder.
    ASSERT_EQ(GetOne(m_store, PR_IPM_SUBTREE_ENTRYID, &v, &subtree), S_OK);
    EXPECT_EQ(subtree, EntryIdOf(m_root_folder));

    // Deleting a store removes it and its content.
    ASSERT_EQ(m_session->DeleteMsgStore(static_cast<ULONG>(second.size()), Eid(second)), S_OK);
    IMAPITable* t3 = nullptr;
    ASSERT_EQ(m_session->GetMsgStoresTable(0, &t3), S_OK);
    EXPECT_EQ(FirstColumn(t3, PR_ENTRYID), std::vector<std::string>{m_storeId});
    t3->Release();
    EXPECT_EQ(m_session->DeleteMsgStore(static_cast<ULONG>(second.size()), Eid(second)),
              MAPI_E_NOT_FOUND);
}

// ------------------------------------------------------------ named properties

TEST_F(MessageStore, NamedPropertiesGetStableIdsPerStoreFrom0x8000)
{
    static GUID task = {0x00062003, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    static GUID pub = {0x00020328, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    MAPINAMEID n1{&task, MNID_ID, {0x8105}};
    MAPINAMEID n2{&pub, MNID_STRING, {0}};
    n2.Kind.lpwstrName = const_cast<LPWSTR>(u"PR_SPLUS_WHERE");
    MAPINAMEID n3{&pub, MNID_STRING, {0}};
    n3.Kind.lpwstrName = const_cast<LPWSTR>(u"Meeting:AllDay");
    MAPINAMEID n4{&task, MNID_STRING, {0}};  // same text, other set: another id
    n4.Kind.lpwstrName = const_cast<LPWSTR>(u"PR_SPLUS_WHERE");
    LPMAPINAMEID names[] = {&n1, &n2, &n3, &n4};
    LPSPropTagArray tags = nullptr;
    // Without MAPI_CREATE nothing is known yet.
    ASSERT_EQ(m_inbox->GetIDsFromNames(4, names, 0, &tags), MAPI_W_ERRORS_RETURNED);
    for (ULONG i = 0; i < 4; ++i)
        EXPECT_EQ(PROP_ID(tags->aulPropTag[i]), 0u);
    MAPIFreeBuffer(tags);
    ASSERT_EQ(m_inbox->GetIDsFromNames(4, names, MAPI_CREATE, &tags), S_OK);
    std::vector<ULONG> first(tags->aulPropTag, tags->aulPropTag + 4);
    MAPIFreeBuffer(tags);
    // Ids are given in request order from 0x8000; each tag is the id shifted up 16 bits with type
    // 0, so 0x80010000 is id 0x8001.
    EXPECT_EQ(first, (std::vector<ULONG>{0x80000000u, 0x80010000u, 0x80020000u, 0x80030000u}));
    // Asked again, through another object of the store and in another order.
    LPMAPINAMEID reversed[] = {&n4, &n3, &n2, &n1};
    // Asked through the store object in reverse order, the ids are the same: n4's tag comes first.
    ASSERT_EQ(m_store->GetIDsFromNames(4, reversed, 0, &tags), S_OK);
    EXPECT_EQ(tags->aulPropTag[0], first[3]);
    EXPECT_EQ(tags->aulPropTag[3], first[0]);
    MAPIFreeBuffer(tags);
    // The adapter ORs the type in and uses the tag as any other.
    IMessage* m = NewMessage(m_inbox);
    SPropValue v{};
    v.ulPropTag = first[0] | PT_SYSTIME;
    v.Value.ft = U64ToFileTime(1234567);
    ASSERT_EQ(m->SetProps(1, &v, nullptr), S_OK);
    SPropValue got;
    ASSERT_EQ(GetOne(m, first[0] | PT_SYSTIME, &got), S_OK);
    EXPECT_EQ(FileTimeToU64(got.Value.ft), 1234567u);
    m->Release();
    // Another store numbers its own names from 0x8000.
    const std::string otherId = CreateStore(u"Other");
    IMsgStore* other = nullptr;
    // The second store is opened by its 24-byte id; its numbering starts again at 0x8000.
    ASSERT_EQ(m_session->OpenMsgStore(0, 24, Eid(otherId), nullptr, 0, &other), S_OK);
    LPMAPINAMEID one[] = {&n3};
    ASSERT_EQ(other->GetIDsFromNames(1, one, MAPI_CREATE, &tags), S_OK);
    EXPECT_EQ(tags->aulPropTag[0], 0x80000000u);
    MAPIFreeBuffer(tags);
    other->Release();
}

TEST_F(MessageStore, NamedIdsSkipTheFixedTagsOfTheRange)
{
    static GUID set = {0x0006200E, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    // 300 names in one set, with numeric ids 0 to 299.
    std::vector<MAPINAMEID> ids(300);
    std::vector<LPMAPINAMEID> ptrs;
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = MAPINAMEID{&set, MNID_ID, {static_cast<LONG>(i)}};
        ptrs.push_back(&ids[i]);
    }
    LPSPropTagArray tags = nullptr;
    ASSERT_EQ(m_inbox->GetIDsFromNames(static_cast<ULONG>(ptrs.size()), ptrs.data(), MAPI_CREATE,
                                       &tags),
              S_OK);
    std::set<ULONG> got;
    for (ULONG i = 0; i < tags->cValues; ++i)
        got.insert(PROP_ID(tags->aulPropTag[i]));
    MAPIFreeBuffer(tags);
    EXPECT_EQ(got.size(), 300u);
    // Each of these fixed tags lies inside the named range and must never be handed out.
    for (ULONG fixed : {PR_CE_IPM_INBOX_ENTRYID, PR_CE_ITEM_FROM_SERVICE, PR_CE_ACCOUNT_GUID,
                        PR_CE_MEETING_KIND, PR_CE_SIGNATURE, PR_CE_USE_SIGNATURE,
                        PR_CE_USE_SIGNATURE_REPLY, PR_EMS_AB_PROXY_ADDRESSES})
        EXPECT_EQ(got.count(PROP_ID(fixed)), 0u) << std::hex << fixed;
    EXPECT_EQ(*got.begin(), 0x8000u);
}

// ------------------------------------------------------------ recipients

TEST_F(MessageStore, RecipientsAddRemoveAndLimit)
{
    IMessage* m = NewMessage(m_outbox);
    // The three properties of each address live in the caller's vector, which the ADRENTRY points
    // into, while the list itself comes from MAPIAllocateBuffer. The recipient type cycles MAPI_TO
    // + 0, 1, 2.
    auto makeList = [](const std::vector<std::u16string>& addrs, std::vector<SPropValue>* store) {
        store->assign(addrs.size() * 3, SPropValue{});
        void* p = nullptr;
        MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(static_cast<ULONG>(addrs.size()))), &p);
        auto list = static_cast<LPADRLIST>(p);
        list->cEntries = static_cast<ULONG>(addrs.size());
        for (size_t i = 0; i < addrs.size(); ++i) {
            SPropValue* v = &(*store)[i * 3];
            v[0].ulPropTag = PR_RECIPIENT_TYPE;
            v[0].Value.l = static_cast<LONG>(MAPI_TO + i % 3);
            v[1].ulPropTag = PR_ADDRTYPE;
            v[1].Value.lpszW = const_cast<LPWSTR>(u"SMTP");
            v[2].ulPropTag = PR_EMAIL_ADDRESS;
            v[2].Value.lpszW = const_cast<LPWSTR>(addrs[i].c_str());
            list->aEntries[i] = ADRENTRY{0, 3, v};
        }
        return list;
    };
    const std::vector<std::u16string> addrs = {u"a@x.example", u"b@x.example", u"c@x.example"};
    std::vector<SPropValue> backing;
    LPADRLIST list = makeList(addrs, &backing);
    // A limit below the count refuses the whole call; without it all are added.
    SetMapiRecipientLimit(2);
    EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), MAPI_E_TOO_BIG);
    // A limit of 0 lets all three through.
    SetMapiRecipientLimit(0);
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    MAPIFreeBuffer(list);

    IMAPITable* t = nullptr;
    ASSERT_EQ(m->GetRecipientTable(MAPI_UNICODE, &t), S_OK);
    EXPECT_EQ(FirstColumn(t, PR_EMAIL_ADDRESS),
              (std::vector<std::string>{"a@x.example", "b@x.example", "c@x.example"}));
    EXPECT_EQ(FirstColumn(t, PR_RECIPIENT_TYPE), (std::vector<std::string>{"<1>", "<2>", "<3>"}));
    // Row ids start at 0.
    EXPECT_EQ(FirstColumn(t, PR_ROWID), (std::vector<std::string>{"<0>", "<1>", "<2>"}));
    // Remove the middle one by its row id.
    SPropValue rowId{};
    rowId.ulPropTag = PR_ROWID;
    rowId.Value.l = 1;
    // An ADRLIST that carries only PR_ROWID names the row to remove.
    ADRLIST removal{1, {ADRENTRY{0, 1, &rowId}}};
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_REMOVE, &removal), S_OK);
    EXPECT_EQ(FirstColumn(t, PR_EMAIL_ADDRESS),
              (std::vector<std::string>{"a@x.example", "c@x.example"}));
    // Removing the last row does not free its id: the next row gets a new one.
    rowId.Value.l = 2;
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_REMOVE, &removal), S_OK);
    const std::vector<std::u16string> more = {u"d@x.example"};
    // backing is reassigned here; the first list was freed before that.
    list = makeList(more, &backing);
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    MAPIFreeBuffer(list);
    // After rows 1 and 2 are removed, the new row gets id 3, not a freed one.
    EXPECT_EQ(FirstColumn(t, PR_ROWID), (std::vector<std::string>{"<0>", "<3>"}));
    t->Release();
    m->Release();
}

// ------------------------------------------------------------ attachments and streams

std::string ReadAll(IStream* s)
{
    // Sizes the buffer from Stat and reads once from the current position, so it expects a fresh
    // stream and a single read returning everything.
    STATSTG st;
    EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    std::string out(static_cast<size_t>(st.cbSize.QuadPart), '\0');
    ULONG got = 0;
    EXPECT_EQ(s->Read(out.data(), static_cast<ULONG>(out.size()), &got), S_OK);
    EXPECT_EQ(got, out.size());
    return out;
}

TEST_F(MessageStore, AttachmentsWithDataStreamsAndWrittenSizes)
{
    IMessage* m = NewMessage(m_inbox);
    // 70000 bytes of i * 7 modulo 256: 17 full chunks of 4096 (69632 bytes) and a final chunk of
    // 368, and the data extends past 65536.
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ULONG num0 = 99, num1 = 99;
    IAttach* a0 = nullptr;
    IAttach* a1 = nullptr;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num0, &a0), S_OK);
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num1, &a1), S_OK);
    // Attachment numbers start at 0 in creation order.
    EXPECT_EQ(num0, 0u);
    EXPECT_EQ(num1, 1u);
    // Real attachment: method, name, data written in chunks through a created stream.
    SPropValue p[2] = {};
    p[0].ulPropTag = PR_ATTACH_METHOD;
    p[0].Value.l = ATTACH_BY_VALUE;
    p[1].ulPropTag = PR_ATTACH_FILENAME;
    p[1].Value.lpszW = const_cast<LPWSTR>(u"photo.jpg");
    ASSERT_EQ(a0->SetProps(2, p, nullptr), S_OK);
    LPUNKNOWN unk = nullptr;
    ASSERT_EQ(a0->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                               MAPI_CREATE | MAPI_MODIFY, &unk),
              S_OK);
    IStream* w = static_cast<IStream*>(unk);
    for (size_t at = 0; at < data.size(); at += 4096) {
        ULONG written = 0;
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(4096, data.size() - at));
        ASSERT_EQ(w->Write(data.data() + at, chunk, &written), S_OK);
        ASSERT_EQ(written, chunk);
    }
    // Commit stores the data; the size column then reports 70000.
    ASSERT_EQ(w->Commit(0), S_OK);
    w->Release();
    // Restricted attachment: the written size stays although there is no data.
    SPropValue r[2] = {};
    r[0].ulPropTag = PR_ATTACH_SIZE;
    r[0].Value.l = 123456;
    r[1].ulPropTag = PR_MSG_STATUS;
    r[1].Value.l = 0x10000;
    ASSERT_EQ(a1->SetProps(2, r, nullptr), S_OK);
    a0->Release();
    a1->Release();

    IMAPITable* t = nullptr;
    ASSERT_EQ(m->GetAttachmentTable(0, &t), S_OK);
    EXPECT_EQ(FirstColumn(t, PR_ATTACH_NUM), (std::vector<std::string>{"<0>", "<1>"}));
    EXPECT_EQ(FirstColumn(t, PR_ATTACH_SIZE),
              (std::vector<std::string>{"<70000>", "<123456>"}));
    t->Release();

    IAttach* back = nullptr;
    ASSERT_EQ(m->OpenAttach(0, nullptr, 0, &back), S_OK);
    ASSERT_EQ(back->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0, &unk), S_OK);
    IStream* rd = static_cast<IStream*>(unk);
    EXPECT_EQ(ReadAll(rd), data);
    // Seek and chunked reads.
    LARGE_INTEGER off;
    off.QuadPart = 65536;
    ULARGE_INTEGER pos;
    // After seeking to 65536, 70000 - 65536 = 4464 bytes remain, fewer than the 10000-byte buffer,
    // and the next read returns 0.
    ASSERT_EQ(rd->Seek(off, STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 65536u);
    char tail[10000];
    ULONG got = 0;
    ASSERT_EQ(rd->Read(tail, sizeof(tail), &got), S_OK);
    EXPECT_EQ(got, 70000u - 65536u);
    EXPECT_EQ(std::string(tail, got), data.substr(65536));
    ASSERT_EQ(rd->Read(tail, sizeof(tail), &got), S_OK);
    EXPECT_EQ(got, 0u);
    ULONG written = 0;
    // A stream opened for reading refuses writes with STG_E_ACCESSDENIED.
    EXPECT_EQ(rd->Write("x", 1, &written), STG_E_ACCESSDENIED);
    rd->Release();
    back->Release();

    // Numbers are not reused after a delete.
    ASSERT_EQ(m->DeleteAttach(1, 0, nullptr, 0), S_OK);
    EXPECT_EQ(m->OpenAttach(1, nullptr, 0, &back), MAPI_E_NOT_FOUND);
    IAttach* a2 = nullptr;
    ULONG num2 = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num2, &a2), S_OK);
    EXPECT_EQ(num2, 2u);
    a2->Release();
    m->Release();
}

TEST_F(MessageStore, BodyStreamsAgreeWithGetProps)
{
    IMessage* m = NewMessage(m_inbox);
    struct Case {
        ULONG tag;
        std::u16string text;
    };
    // Includes a surrogate pair and an empty body.
    const Case cases[] = {
        {PR_BODY, u"Hello \u00e9\u20ac\r\nsecond line"},
        {PR_BODY_HTML, u"<html><body>\U0001F600</body></html>"},
        {PR_BODY, u""},
    };
    for (const auto& c : cases) {
        LPUNKNOWN unk = nullptr;
        ASSERT_EQ(m->OpenProperty(c.tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY, &unk),
                  S_OK);
        IStream* s = static_cast<IStream*>(unk);
        ULONG written = 0;
        // The byte count is UTF-16 code units times 2; the stream holds raw UTF-16 with no
        // terminator, as the raw comparison shows.
        ASSERT_EQ(s->Write(c.text.data(), static_cast<ULONG>(c.text.size() * 2), &written), S_OK);
        ASSERT_EQ(s->Commit(0), S_OK);
        s->Release();
        SPropValue v;
        std::u16string viaProps;
        ASSERT_EQ(GetOne(m, c.tag, &v, nullptr, &viaProps), S_OK);
        EXPECT_EQ(viaProps, c.text);
        ASSERT_EQ(m->OpenProperty(c.tag, &IID_IStream, STGM_READ, 0, &unk), S_OK);
        s = static_cast<IStream*>(unk);
        const std::string raw = ReadAll(s);
        s->Release();
        EXPECT_EQ(raw, std::string(reinterpret_cast<const char*>(c.text.data()), c.text.size() * 2));
    }
    // Written as a property, read as a stream.
    ASSERT_EQ(SetText(m, PR_SUBJECT, u"Subj"), S_OK);
    LPUNKNOWN unk = nullptr;
    ASSERT_EQ(m->OpenProperty(PR_SUBJECT, &IID_IStream, STGM_READ, 0, &unk), S_OK);
    // "Subj" reads back as 8 bytes, low byte first.
    EXPECT_EQ(ReadAll(static_cast<IStream*>(unk)), std::string("S\0u\0b\0j\0", 8));
    unk->Release();
    // A stream released without Commit changes nothing; a missing property cannot be
    // opened for reading.
    ASSERT_EQ(m->OpenProperty(PR_SUBJECT, &IID_IStream, STGM_WRITE, MAPI_CREATE, &unk), S_OK);
    ULONG written = 0;
    // The write's result is ignored; only the absence of a Commit matters.
    static_cast<IStream*>(unk)->Write("x\0", 2, &written);
    unk->Release();
    std::u16string subject;
    SPropValue v;
    ASSERT_EQ(GetOne(m, PR_SUBJECT, &v, nullptr, &subject), S_OK);
    EXPECT_EQ(subject, u"Subj");
    // PR_TRANSPORT_MESSAGE_HEADERS is never set on this message.
    EXPECT_EQ(m->OpenProperty(PR_TRANSPORT_MESSAGE_HEADERS, &IID_IStream, STGM_READ, 0, &unk),
              MAPI_E_NOT_FOUND);
    m->Release();
}

// ------------------------------------------------------------ submit, delete

TEST_F(MessageStore, SubmitKeepsTheMessageInTheOutbox)
{
    IMessage* m = NewMessage(m_outbox, u"to send");
    const std::string id = EntryIdOf(m);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    m->Release();
    IMessage* again = Open<IMessage>(id, MAPI_MESSAGE);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->SubmitMessage(0), S_OK);
    again->Release();
    EXPECT_EQ(Contents(m_outbox), std::vector<std::string>{id});
    // The engine later moves it to Sent Items.
    SBinary b = Bin(id);
    ENTRYLIST list{1, &b};
    ASSERT_EQ(m_outbox->CopyMessages(&list, nullptr, m_sent, 0, nullptr, MESSAGE_MOVE), S_OK);
    EXPECT_EQ(Contents(m_sent), std::vector<std::string>{id});
    ASSERT_EQ(m_sent->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    // Deleting it a second time returns MAPI_E_NOT_FOUND.
    EXPECT_EQ(m_sent->DeleteMessages(&list, 0, nullptr, 0), MAPI_E_NOT_FOUND);
}

TEST_F(MessageStore, DescriptorsAreCloseOnExec)
{
    IMessage* m = NewMessage(m_inbox, u"x");
    m->Release();
    int checked = 0;
    // Checks every descriptor whose target path begins with the fixture's root directory.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target.string().find(m_root) != 0)
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << target;
        ++checked;
    }
    EXPECT_GE(checked, 2);  // the database and its WAL at least
}

// ------------------------------------------------------------ fault injection

struct FaultCase {
    const char* what;
    MapiOp op;
    HRESULT code;
};

// An advise sink that ignores every notification; AddRef and Release return 1 and never delete,
// since the sink lives on the test's stack.
class NullSink : public IMAPIAdviseSink {
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    ULONG OnNotify(ULONG, LPNOTIFICATION) override { return 0; }
};

class MessageStoreFaults : public StoreFixture, public ::testing::WithParamInterface<FaultCase> {
protected:
    // Takes ownership of t and releases it, so callers pass a newly obtained table and must not
    // use it afterwards; n starts at 999 so that a call that leaves it unset fails the comparison.
    ULONG RowCount(IMAPITable* t)
    {
        ULONG n = 999;
        EXPECT_EQ(t->GetRowCount(0, &n), S_OK);
        t->Release();
        return n;
    }
};

// Before the fault is armed the test builds the state to compare: subject "before", one attachment
// without data, one advise connection and an open contents table.
TEST_P(MessageStoreFaults, InjectedFailureIsReturnedAndChangesNothing)
{
    const FaultCase& c = GetParam();
    IMessage* m = NewMessage(m_inbox, u"before");
    const std::string id = EntryIdOf(m);
    const std::string deletedId = EntryIdOf(m_deleted);
    IAttach* att = nullptr;
    ULONG num = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, &att), S_OK);
    NullSink sink;
    ULONG conn = 0;
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectModified, &sink, &conn), S_OK);
    IMAPITable* table = nullptr;
    ASSERT_EQ(m_inbox->GetContentsTable(0, &table), S_OK);
    const size_t inboxBefore = Contents(m_inbox).size();
    // Armed for one call of c.op with the case's code.
    InjectMapiFault(c.op, c.code, 1);

    HRESULT hr = S_OK;
    SBinary b = Bin(id);
    ENTRYLIST list{1, &b};
    LPUNKNOWN unk = nullptr;
    IMAPITable* t = nullptr;
    ULONG n = 0;
    LPSPropValue vals = nullptr;
    LPSPropTagArray tags = nullptr;
    SizedSPropTagArray(1, subjectTag) = {1, {PR_SUBJECT}};
    auto subjectTags = reinterpret_cast<LPSPropTagArray>(&subjectTag);
    // A stream on the attachment's data, opened before the fault is armed.
    auto attStream = [&]() -> IStream* {
        ClearMapiFaults();
        LPUNKNOWN u = nullptr;
        EXPECT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE, &u),
                  S_OK);
        InjectMapiFault(c.op, c.code, 1);
        return static_cast<IStream*>(u);
    };
    // Each case makes one call of the faulted kind and checks that its out value is left null.
    switch (c.op) {
    case MapiOp::Initialize:
        hr = MAPIInitialize(nullptr);
        break;
    case MapiOp::Logon: {
        IMAPISession* s = nullptr;
        hr = MAPILogonEx(0, nullptr, nullptr, 0x62, &s);
        EXPECT_EQ(s, nullptr);
        break;
    }
    case MapiOp::AllocateBuffer: {
        void* p = nullptr;
        hr = MAPIAllocateBuffer(16, &p);
        EXPECT_EQ(p, nullptr);
        break;
    }
    case MapiOp::OpenMsgStore: {
        IMsgStore* st = nullptr;
        hr = m_session->OpenMsgStore(0, static_cast<ULONG>(m_storeId.size()), Eid(m_storeId),
                                     nullptr, 0, &st);
        EXPECT_EQ(st, nullptr);
        break;
    }
    case MapiOp::OpenEntry:
        hr = m_session->OpenEntry(24, Eid(id), nullptr, 0, nullptr, &unk);
        EXPECT_EQ(unk, nullptr);
        break;
    case MapiOp::GetProps:
        hr = m->GetProps(subjectTags, 0, &n, &vals);
        EXPECT_EQ(vals, nullptr);
        break;
    case MapiOp::SetProps:
        hr = SetText(m, PR_SUBJECT, u"after");
        break;
    case MapiOp::DeleteProps:
        hr = m->DeleteProps(subjectTags, nullptr);
        break;
    case MapiOp::SaveChanges:
        hr = m->SaveChanges(0);
        break;
    case MapiOp::OpenProperty:
        hr = att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE, &unk);
        EXPECT_EQ(unk, nullptr);
        break;
    case MapiOp::GetIDsFromNames: {
        static GUID set = {0x00020329, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
        MAPINAMEID name{&set, MNID_ID, {}};
        name.Kind.lID = 7;
        LPMAPINAMEID names[] = {&name};
        hr = m->GetIDsFromNames(1, names, MAPI_CREATE, &tags);
        EXPECT_EQ(tags, nullptr);
        break;
    }
    case MapiOp::GetHierarchyTable:
        hr = m_root_folder->GetHierarchyTable(0, &t);
        break;
    case MapiOp::GetContentsTable:
        hr = m_inbox->GetContentsTable(0, &t);
        break;
    case MapiOp::GetMsgStoresTable:
        hr = m_session->GetMsgStoresTable(0, &t);
        break;
    case MapiOp::GetAttachmentTable:
        hr = m->GetAttachmentTable(0, &t);
        break;
    case MapiOp::GetRecipientTable:
        hr = m->GetRecipientTable(0, &t);
        break;
    case MapiOp::QueryRows: {
        LPSRowSet rows = nullptr;
        hr = table->QueryRows(10, 0, &rows);
        EXPECT_EQ(rows, nullptr);
        break;
    }
    case MapiOp::SetColumns:
        hr = table->SetColumns(subjectTags, 0);
        break;
    case MapiOp::QueryColumns:
        hr = table->QueryColumns(0, &tags);
        EXPECT_EQ(tags, nullptr);
        break;
    case MapiOp::GetRowCount:
        hr = table->GetRowCount(0, &n);
        break;
    case MapiOp::SeekRow:
        hr = table->SeekRow(BOOKMARK_BEGINNING, 1, nullptr);
        break;
    case MapiOp::CreateMessage: {
        IMessage* created = nullptr;
        hr = m_inbox->CreateMessage(nullptr, 0, &created);
        EXPECT_EQ(created, nullptr);
        break;
    }
    case MapiOp::CreateFolder: {
        IMAPIFolder* f = nullptr;
        hr = m_root_folder->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"New"), nullptr,
                                         nullptr, MAPI_UNICODE, &f);
        EXPECT_EQ(f, nullptr);
        break;
    }
    case MapiOp::DeleteFolder:
        hr = m_root_folder->DeleteFolder(static_cast<ULONG>(deletedId.size()), Eid(deletedId), 0,
                                         nullptr, 0);
        break;
    case MapiOp::CopyMessages:
        hr = m_inbox->CopyMessages(&list, nullptr, m_deleted, 0, nullptr, MESSAGE_MOVE);
        break;
    case MapiOp::DeleteMessages:
        hr = m_inbox->DeleteMessages(&list, 0, nullptr, 0);
        break;
    case MapiOp::CreateAttach: {
        IAttach* a = nullptr;
        hr = m->CreateAttach(nullptr, 0, &num, &a);
        EXPECT_EQ(a, nullptr);
        break;
    }
    case MapiOp::OpenAttach: {
        IAttach* a = nullptr;
        hr = m->OpenAttach(num, nullptr, 0, &a);
        EXPECT_EQ(a, nullptr);
        break;
    }
    case MapiOp::DeleteAttach:
        hr = m->DeleteAttach(num, 0, nullptr, 0);
        break;
    case MapiOp::ModifyRecipients: {
        SPropValue v{};
        v.ulPropTag = PR_EMAIL_ADDRESS;
        v.Value.lpszW = const_cast<LPWSTR>(u"x@y.example");
        ADRLIST l{1, {ADRENTRY{0, 1, &v}}};
        hr = m->ModifyRecipients(MODRECIP_ADD, &l);
        break;
    }
    case MapiOp::SubmitMessage:
        hr = m->SubmitMessage(0);
        break;
    case MapiOp::StreamRead:
    case MapiOp::StreamWrite:
    case MapiOp::StreamCommit:
    case MapiOp::StreamSeek:
    case MapiOp::StreamStat:
    case MapiOp::StreamSetSize: {
        IStream* s = attStream();
        char buf[4];
        ULONG done = 0;
        STATSTG st{};
        LARGE_INTEGER zero{};
        ULARGE_INTEGER size{};
        size.QuadPart = 3;
        // The StreamCommit case writes first and commits only if the write succeeded, so the fault
        // lands on the commit.
        if (c.op == MapiOp::StreamRead)
            hr = s->Read(buf, sizeof buf, &done);
        else if (c.op == MapiOp::StreamWrite)
            hr = s->Write("abc", 3, &done);
        else if (c.op == MapiOp::StreamSeek)
            hr = s->Seek(zero, STREAM_SEEK_SET, nullptr);
        else if (c.op == MapiOp::StreamStat)
            hr = s->Stat(&st, STATFLAG_NONAME);
        else if (c.op == MapiOp::StreamSetSize)
            hr = s->SetSize(size);
        else if (s->Write("abc", 3, &done) == S_OK)
            hr = s->Commit(0);
        s->Release();
        break;
    }
    case MapiOp::Advise: {
        ULONG other = 0;
        hr = m_store->Advise(0, nullptr, fnevObjectModified, &sink, &other);
        break;
    }
    case MapiOp::Unadvise:
        hr = m_store->Unadvise(conn);
        break;
    case MapiOp::CreateMsgStore: {
        ULONG cb = 0;
        LPENTRYID eid = nullptr;
        hr = m_session->CreateMsgStore(u"Other", &cb, &eid);
        EXPECT_EQ(eid, nullptr);
        break;
    }
    case MapiOp::DeleteMsgStore:
        hr = m_session->DeleteMsgStore(static_cast<ULONG>(m_storeId.size()), Eid(m_storeId));
        break;
    case MapiOp::OpenAddressBook: {
        LPADRBOOK book = nullptr;
        hr = m_session->OpenAddressBook(0, nullptr, 0, &book);
        EXPECT_EQ(book, nullptr);
        break;
    }
    case MapiOp::CreateAddressBookEntry: {
        ULONG cb = 0;
        LPENTRYID eid = nullptr;
        hr = m_session->CreateAddressBookEntry(u"A", u"SMTP", u"a@x.example", 0, nullptr, &cb,
                                               &eid);
        EXPECT_EQ(eid, nullptr);
        break;
    }
    case MapiOp::CompareEntryIDs:
        hr = m_session->CompareEntryIDs(24, Eid(id), 24, Eid(id), 0, &n);
        break;
    case MapiOp::Logoff:
        hr = m_session->Logoff(0, 0, 0);
        break;
    case MapiOp::BeginWriteBatch:
        hr = HrBeginWriteBatch(m_session);
        break;
    case MapiOp::EndWriteBatch:
        // A batch whose commit fails is undone: the subject written in it is gone.
        ClearMapiFaults();
        ASSERT_EQ(HrBeginWriteBatch(m_session), S_OK);
        ASSERT_EQ(SetText(m, PR_SUBJECT, u"in the batch"), S_OK);
        InjectMapiFault(c.op, c.code, 1);
        hr = HrEndWriteBatch(m_session, TRUE, TRUE);
        break;
    case MapiOp::Any:
        FAIL() << "Any is not an operation";
    }
    // Every operation must return exactly the injected code; t stays null because the table cases
    // fail.
    EXPECT_EQ(hr, c.code);
    EXPECT_EQ(t, nullptr);
    // Cleared before the checks so that they cannot hit the fault.
    ClearMapiFaults();

    // Nothing changed.
    std::u16string subject;
    SPropValue v;
    // Subject unchanged, Inbox size, no recipients, one attachment, four root folders, one store,
    // and still no attachment data.
    ASSERT_EQ(GetOne(m, PR_SUBJECT, &v, nullptr, &subject), S_OK);
    EXPECT_EQ(subject, u"before");
    EXPECT_EQ(Contents(m_inbox).size(), inboxBefore);
    ASSERT_EQ(m->GetRecipientTable(0, &t), S_OK);
    EXPECT_EQ(RowCount(t), 0u);
    ASSERT_EQ(m->GetAttachmentTable(0, &t), S_OK);
    EXPECT_EQ(RowCount(t), 1u);
    ASSERT_EQ(m_root_folder->GetHierarchyTable(0, &t), S_OK);
    EXPECT_EQ(RowCount(t), 4u);
    ASSERT_EQ(m_session->GetMsgStoresTable(0, &t), S_OK);
    EXPECT_EQ(RowCount(t), 1u);
    EXPECT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0, &unk),
              MAPI_E_NOT_FOUND);
    // The fault was used up: the same kind of call works now.
    EXPECT_EQ(SetText(m, PR_SUBJECT, u"after"), S_OK);
    EXPECT_EQ(m_store->Unadvise(conn), S_OK);
    table->Release();
    att->Release();
    m->Release();
}

// Builds one case per MapiOp from 1 up to EndWriteBatch, skipping Any at 0. names is indexed by
// the enum's value, so its order must follow the enum; the static_assert checks only the count.
// Codes rotate by op modulo 5: op 1 gets E_OUTOFMEMORY, op 5 gets E_FAIL.
std::vector<FaultCase> EveryOperation()
{
    const HRESULT codes[] = {E_FAIL, E_OUTOFMEMORY, MAPI_E_NO_SUPPORT, MAPI_E_DISK_ERROR,
                             STG_E_MEDIUMFULL};
    std::vector<FaultCase> out;
    static const char* const names[] = {
        "Any", "Initialize", "Logon", "AllocateBuffer", "OpenMsgStore", "OpenEntry", "GetProps",
        "SetProps", "DeleteProps", "SaveChanges", "OpenProperty", "GetIDsFromNames",
        "GetHierarchyTable", "GetContentsTable", "GetMsgStoresTable", "QueryRows",
        "CreateMessage", "CreateFolder", "CopyMessages", "DeleteMessages", "CreateAttach",
        "OpenAttach", "DeleteAttach", "ModifyRecipients", "SubmitMessage", "StreamRead",
        "StreamWrite", "StreamCommit", "Advise", "DeleteFolder", "GetAttachmentTable",
        "GetRecipientTable", "Unadvise", "CreateMsgStore", "DeleteMsgStore", "StreamSeek",
        "StreamStat", "StreamSetSize", "SetColumns", "QueryColumns", "GetRowCount", "SeekRow",
        "OpenAddressBook", "CreateAddressBookEntry", "CompareEntryIDs", "Logoff",
        "BeginWriteBatch", "EndWriteBatch"};
    static_assert(static_cast<int>(MapiOp::EndWriteBatch) + 1 == std::size(names),
                  "every operation has a fault case");
    for (int op = 1; op <= static_cast<int>(MapiOp::EndWriteBatch); ++op)
        out.push_back({names[op], static_cast<MapiOp>(op), codes[op % std::size(codes)]});
    return out;
}

// Each test is named after the case's what string.
INSTANTIATE_TEST_SUITE_P(
    EachOperation, MessageStoreFaults, ::testing::ValuesIn(EveryOperation()),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.what); });

TEST_F(MessageStore, CreateFolderFaultGivesBadCharWidthAndNarrowRetryWorks)
{
    // Only the next CreateFolder fails, with MAPI_E_BAD_CHARWIDTH; the narrow retry is not
    // affected.
    InjectMapiFault(MapiOp::CreateFolder, MAPI_E_BAD_CHARWIDTH, 1);
    IMAPIFolder* f = nullptr;
    EXPECT_EQ(m_root_folder->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"Drafts"), nullptr,
                                          nullptr, MAPI_UNICODE, &f),
              MAPI_E_BAD_CHARWIDTH);
    char narrow[] = "Drafts";
    ASSERT_EQ(m_root_folder->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPWSTR>(narrow), nullptr,
                                          nullptr, 0, &f),
              S_OK);
    std::u16string name;
    SPropValue v;
    ASSERT_EQ(GetOne(f, PR_DISPLAY_NAME, &v, nullptr, &name), S_OK);
    EXPECT_EQ(name, u"Drafts");
    f->Release();
}

TEST_F(MessageStore, StreamQuotaRunsOutWithMediumFull)
{
    IMessage* m = NewMessage(m_inbox);
    IAttach* a = nullptr;
    ULONG num = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, &a), S_OK);
    SetMapiStreamQuota(1000);
    struct Step {
        size_t bytes;
        HRESULT expected;
    };
    // The expected results match a running total of committed bytes against the quota: 600 passes,
    // 600 + 500 = 1100 fails, 600 + 400 = 1000 passes, and 1001 fails.
    const Step steps[] = {{600, S_OK}, {500, STG_E_MEDIUMFULL}, {400, S_OK}, {1, STG_E_MEDIUMFULL}};
    for (const auto& st : steps) {
        LPUNKNOWN unk = nullptr;
        ASSERT_EQ(a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE, &unk),
                  S_OK);
        IStream* s = static_cast<IStream*>(unk);
        std::string data(st.bytes, 'q');
        ULONG w = 0;
        ASSERT_EQ(s->Write(data.data(), static_cast<ULONG>(data.size()), &w), S_OK);
        EXPECT_EQ(s->Commit(0), st.expected) << st.bytes;
        s->Release();
    }
    // The last successful commit is what is stored.
    IMAPITable* t = nullptr;
    ASSERT_EQ(m->GetAttachmentTable(0, &t), S_OK);
    // The attachment holds the data of the last successful commit, 400 bytes.
    EXPECT_EQ(FirstColumn(t, PR_ATTACH_SIZE), std::vector<std::string>{"<400>"});
    t->Release();
    a->Release();
    m->Release();
}

TEST_F(MessageStore, LibraryTableAndMemoryBlocks)
{
    MapiFunctions f = ResolveMapiFunctions();
    ASSERT_NE(f.MAPIInitialize, nullptr);
    ASSERT_NE(f.MAPILogonEx, nullptr);
    ASSERT_NE(f.MAPIAllocateBuffer, nullptr);
    ASSERT_NE(f.MAPIFreeBuffer, nullptr);
    ASSERT_NE(f.MAPIUninitialize, nullptr);
    // A block with children is freed at once (leaks would show under the sanitizer).
    void* root = nullptr;
    ASSERT_EQ(f.MAPIAllocateBuffer(32, &root), S_OK);
    void* child = nullptr;
    // A child of root, and a grandchild of the child; freeing root is expected to free all three.
    ASSERT_EQ(MAPIAllocateMore(64, root, &child), S_OK);
    void* grandchild = nullptr;
    ASSERT_EQ(MAPIAllocateMore(8, child, &grandchild), S_OK);
    std::memset(child, 0xAB, 64);
    // Blocks from MAPIAllocateMore are aligned for any fundamental type.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(child) % alignof(std::max_align_t), 0u);
    f.MAPIFreeBuffer(root);
    // Logging on needs the library initialised.
    MAPIUninitialize();
    IMAPISession* s = nullptr;
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &s), MAPI_E_NOT_INITIALIZED);
    // The library is initialised again so that it is back in the state the test started with.
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
}

}  // namespace
