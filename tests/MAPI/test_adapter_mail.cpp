// Mail through the adapter: a CMail written with CommandAdd comes back from GetItem
// field by field; the transformations the store applies; HTML bodies; attachments
// (restricted, cut names, MIME table, chunked reads); and the report texts.
#include <fstream>

#include "adapter_fixture.h"
#include "store_helper.h"
#include "Platform/DeviceProfile.h"

namespace adaptertest {
namespace {

// Copies exactly GetLength units, so embedded zeros are kept and no terminator is included.
std::u16string U(const CRMString& s)
{
    return std::u16string(static_cast<const WCHAR*>(s), static_cast<size_t>(s.GetLength()));
}

// Carries a byte string inside a CRMString, two bytes per unit with the low byte first, so an
// 8-bit HTML body can pass through the mail API. Either way the packed text ends with a zero byte.
// For example, "<p>" becomes two units, the second with a zero high byte; "ab" becomes one unit
// plus an extra zero unit.
CRMString Pack(const std::string& bytes)
{
    std::u16string units;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[i]);
        const auto hi = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        units.push_back(static_cast<char16_t>(lo | hi << 8));
    }
    if (bytes.size() % 2 == 0)
        units.push_back(0);
    return CRMString(units.c_str(), static_cast<int>(units.size()));
}

void Fill(CStringArray& out, std::initializer_list<const char16_t*> texts)
{
    for (const char16_t* t : texts) {
        CRMString s(t);
        out.Add(s);
    }
}

// Builds an attachment that carries its data, with a placeholder MIME type that the store is
// expected to replace from the MIME table.
CAttachment Attachment(const char16_t* name, const std::string& data, uint64_t id)
{
    CAttachment a;
    a.Add(name, u"application/x-server", reinterpret_cast<const unsigned char*>(data.data()),
          static_cast<unsigned>(data.size()));
    a.SetId(id);
    return a;
}

// Null data with a nonzero size stands for an attachment whose contents are not on the handset.
// The store keeps only its size.
CAttachment Restricted(const char16_t* name, unsigned size, uint64_t id)
{
    CAttachment a;
    a.Add(name, u"application/x-server", nullptr, size);
    a.SetId(id);
    return a;
}

bool SameDate(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    return CItemBase::IsSameDate(a, b);
}

class AdapterMail : public AdapterTest {
protected:
    // The MIME table maps file extensions to types. The attachment row expects .pdf to become
    // application/pdf, and the unlisted .xyz to become application/octet-stream.
    void SetUp() override
    {
        AdapterTest::SetUp();
        std::ofstream(m_root / "data" / "MimeConverter.txt") << ".pdf application/pdf\r\n.txt text/plain\r\n";
    }
    // Writes `mail` into the Inbox and reads it back.
    std::unique_ptr<CMail> RoundTrip(const CMail& mail, std::unique_ptr<CDBFTItem>* added = nullptr)
    {
        std::unique_ptr<CDBFTItem> d;
        EXPECT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX), &d), MSG_INTERFACE_RET_OK);
        // When AddMail produced no descriptor, the EXPECT above has already failed and null is
        // returned. The descriptor is moved out to the caller only after ReadMail has used it.
        if (!d)
            return nullptr;
        auto back = ReadMail(*d);
        if (added)
            *added = std::move(d);
        return back;
    }
};

TEST_F(AdapterMail, EveryFieldRoundTrips)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // Each row edits a fresh SampleMail, writes it to the Inbox, reads it back and compares the
    // sent and returned mail.
    struct Row {
        const char* name;
        std::function<void(CMail&)> set;
        std::function<void(const CMail& sent, const CMail& back)> check;
    } rows[] = {
        {"dates",
         [](CMail&) {},
         [](const CMail& s, const CMail& b) {
             EXPECT_TRUE(SameDate(b.GetCreationDate(), s.GetCreationDate()));
             EXPECT_TRUE(SameDate(b.GetDeliveryDate(), s.GetDeliveryDate()));
             EXPECT_TRUE(SameDate(b.GetSendDate(), s.GetSendDate()));
         }},
        {"quoted From", [](CMail& m) { m.SetFrom(u"\"Ann Sender\" <ann@example.com>"); },
         [](const CMail&, const CMail& b) { EXPECT_EQ(U(b.GetFrom()), u"\"Ann Sender\" <ann@example.com>"); }},
        {"bare From", [](CMail& m) { m.SetFrom(u"ann@example.com"); },
         [](const CMail&, const CMail& b) { EXPECT_EQ(U(b.GetFrom()), u"ann@example.com"); }},
        {"recipients",
         [](CMail& m) {
             CStringArray to, cc, bcc;
             Fill(to, {u"Bob <BOB@EXAMPLE.COM>", u"\"Carl C\" <carl@example.com>"});
             Fill(cc, {u"cc@example.com"});
             Fill(bcc, {u"\"Hidden\" <hidden@example.com>"});
             m.SetTo(to);
             m.SetCc(cc);
             m.SetBcc(bcc);
         },
         [](const CMail&, const CMail& b) {
             ASSERT_EQ(b.GetTo().GetSize(), 2);
             // A name with a bare, unquoted display name comes back as the lowercase address
             // alone. A quoted display name is kept with its address.
             EXPECT_EQ(U(b.GetTo()[0]), u"bob@example.com");
             EXPECT_EQ(U(b.GetTo()[1]), u"\"Carl C\" <carl@example.com>");
             ASSERT_EQ(b.GetCc().GetSize(), 1);
             EXPECT_EQ(U(b.GetCc()[0]), u"cc@example.com");
             ASSERT_EQ(b.GetBcc().GetSize(), 1);
             EXPECT_EQ(U(b.GetBcc()[0]), u"\"Hidden\" <hidden@example.com>");
         }},
        {"subject and body", [](CMail& m) { m.SetSubject(u"S\u00FCbject \u20AC"); },
         [](const CMail& s, const CMail& b) {
             EXPECT_EQ(U(b.GetSubject()), U(s.GetSubject()));
             EXPECT_EQ(U(b.GetBody()), U(s.GetBody()));
         }},
        {"read", [](CMail& m) { m.SetMailFlags(CMail::kMailRead); },
         [](const CMail&, const CMail& b) { EXPECT_EQ(b.GetMailFlags(), CMail::kMailRead); }},
        {"unread", [](CMail& m) { m.SetMailFlags(0); },
         [](const CMail&, const CMail& b) { EXPECT_EQ(b.GetMailFlags(), 0u); }},
        {"high importance", [](CMail& m) { m.SetMailFlags(CMail::kMailHighImportance); },
         [](const CMail&, const CMail& b) { EXPECT_EQ(b.GetMailFlags(), CMail::kMailHighImportance); }},
        {"low importance, replied", [](CMail& m) { m.SetMailFlags(CMail::kMailLowImportance | CMail::kMailReplied); },
         [](const CMail&, const CMail& b) {
             EXPECT_EQ(b.GetMailFlags(), CMail::kMailLowImportance | CMail::kMailReplied);
         }},
        {"forwarded", [](CMail& m) { m.SetMailFlags(CMail::kMailForwarded | CMail::kMailRead); },
         [](const CMail&, const CMail& b) {
             EXPECT_EQ(b.GetMailFlags(), CMail::kMailForwarded | CMail::kMailRead);
         }},
        {"html utf-8",
         [](CMail& m) { m.SetHtmlBody(Pack("<html><body><p>Gr\xC3\xBC\xC3\x9F" "e</p></body></html>")); },
         [](const CMail&, const CMail& b) {
             // UTF-8 bytes are decoded to UTF-16. The next two rows check that a meta charset
             // selects the code page (byte 0xA4 becomes the euro sign under iso-8859-15) and that
             // a UTF-8 byte-order mark survives as U+FEFF.
             EXPECT_EQ(U(b.GetHtmlBody()), u"<html><body><p>Gr\u00FC\u00DFe</p></body></html>");
         }},
        {"html charset page",
         [](CMail& m) { m.SetHtmlBody(Pack("<meta charset=iso-8859-15><p>\xA4 5</p>")); },
         [](const CMail&, const CMail& b) { EXPECT_EQ(U(b.GetHtmlBody()), u"<meta charset=iso-8859-15><p>\u20AC 5</p>"); }},
        {"html with byte-order mark",
         [](CMail& m) { m.SetHtmlBody(Pack("\xEF\xBB\xBF<p>bom</p>")); },
         [](const CMail&, const CMail& b) { EXPECT_EQ(U(b.GetHtmlBody()), u"\uFEFF<p>bom</p>"); }},
        {"empty body takes the html text",
         [](CMail& m) {
             // With an empty plain body, the returned body is the HTML's text: tags are stripped,
             // script contents dropped, and paragraphs joined with CRLF.
             m.SetBody(u"");
             m.SetHtmlBody(Pack("<p>first</p><script>x()</script><p>second</p>"));
         },
         [](const CMail&, const CMail& b) { EXPECT_EQ(U(b.GetBody()), u"first\r\nsecond"); }},
        {"attachments",
         [](CMail& m) {
             CAttachmentArray list;
             // The name is cut at "&&", dropping the part after it. The data is built with an
             // explicit length, so the zero byte inside it is part of the 12 bytes.
             CAttachment a = Attachment(u"report.pdf&&<server part>", std::string("%PDF-1.4\0bin", 12), 9001);
             CAttachment b = Attachment(u"notes.xyz", "plain", 9002);
             list.Add(a);
             list.Add(b);
             m.SetAttachments(list);
         },
         [](const CMail&, const CMail& b) {
             ASSERT_EQ(b.GetAttachments().GetSize(), 2);
             const CAttachment& a = b.GetAttachments()[0];
             EXPECT_EQ(U(a.GetName()), u"report.pdf");
             EXPECT_EQ(U(a.GetMime()), u"application/pdf");
             EXPECT_EQ(a.GetSize(), 12u);
             EXPECT_TRUE(a.IsDownloaded());
             EXPECT_EQ(std::memcmp(a.GetInfoStruct()->data, "%PDF-1.4\0bin", 12), 0);
             EXPECT_EQ(U(b.GetAttachments()[1].GetMime()), u"application/octet-stream");
         }},
        {"reply-to and orig remote id are not kept",
         [](CMail& m) {
             m.SetReplyTo(u"reply@example.com");
             m.SetOrigRemoteId(77);
         },
         [](const CMail&, const CMail& b) {
             // Reply-to and the original remote id are not stored. In the two rows after this one,
             // the earlier delivery year is kept, while the later one reads back with wYear 0.
             EXPECT_TRUE(b.GetReplyTo().IsEmpty());
             EXPECT_EQ(b.OrigRemoteId(), CMail::kNoOrigRemoteId);
         }},
        {"year 2035 kept", [](CMail& m) { m.SetDeliveryDate(Date(2035, 6, 1, 12)); },
         [](const CMail&, const CMail& b) { EXPECT_TRUE(SameDate(b.GetDeliveryDate(), Date(2035, 6, 1, 12))); }},
        {"year 2107 is no date", [](CMail& m) { m.SetDeliveryDate(Date(2107, 6, 1, 12)); },
         [](const CMail&, const CMail& b) { EXPECT_EQ(b.GetDeliveryDate().wYear, 0); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CMail mail = SampleMail();
        r.set(mail);
        std::unique_ptr<CDBFTItem> d;
        auto back = RoundTrip(mail, &d);
        ASSERT_NE(back, nullptr);
        r.check(mail, *back);
        // The store's own modification time, not the sender's.
        EXPECT_NE(back->GetModificationDate().wYear, 0);
        EXPECT_NE(d->m_timestamp, 0u);
    }
}

TEST_F(AdapterMail, DescriptorOfAnAddedMail)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CMail mail = SampleMail();
    mail.SetMailFlags(CMail::kMailRead);
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX), &d), MSG_INTERFACE_RET_OK);
    auto* m = dynamic_cast<MAPIItem*>(d.get());
    ASSERT_NE(m, nullptr);
    // AddMail returns a MAPIItem whose id is computed from its entry id, so the listing can give
    // the same id without opening the message.
    EXPECT_EQ(m->Descr.Local, MapiObjectId(m->m_EntryID));
    EXPECT_EQ(m->Descr.Parent, FolderId(MAPI_FOLDER_INBOX));
    EXPECT_TRUE(m->Descr.Flags & DB_FLAG_READ);
    // The listing gives the same id, with the digest of subject and delivery date.
    const auto listed = FolderChildren(FolderId(MAPI_FOLDER_INBOX));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->Descr.Local, m->Descr.Local);
    EXPECT_EQ(listed[0]->Descr.Type, ITEM_TYPE_MAIL);
    EXPECT_TRUE(listed[0]->Descr.Flags & DB_FLAG_READ);
    // The listing's item time is the delivery date as time_t, and the restrict time equals it.
    EXPECT_EQ(listed[0]->m_itemTime, CRMUtils::SystemTime2TimeT(mail.GetDeliveryDate()));
    EXPECT_EQ(listed[0]->m_restrictTime, listed[0]->m_itemTime);
    // The digest in the listing matches the sent mail, and it carries the same id as the
    // descriptor.
    EXPECT_EQ(mail.IsItemTheSame(listed[0]->m_Digest, static_cast<_EDigestCompareMode>(0)), 1);
    EXPECT_EQ(listed[0]->m_Digest.Local(), m->Descr.Local);
    // A record of the engine's database (no entry id) is found by its id.
    CDBFTItem record;
    // Only Descr is copied, so the record has no entry id and ReadMail must locate the message by
    // its id alone.
    record.Descr = m->Descr;
    auto back = ReadMail(record);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(U(back->GetSubject()), u"Quarterly figures");
}

// The three rows are: no profile keeps HTML; a profile with OSVersion=5.1 drops it; a body-cut
// trunk mode drops it. The stored PR_MSG_STATUS must agree with each outcome and always carry the
// from-service flag.
TEST_F(AdapterMail, HtmlDroppedOnOlderPlatformOrCutMail)
{
    struct Row {
        const char* profile;
        unsigned trunk;
        bool htmlKept;
    } rows[] = {
        {nullptr, 0, true},
        {"OSVersion=5.1\n", 0, false},
        {nullptr, CMail::kTrunkBodyCut, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.profile ? r.profile : "no profile") << r.trunk);
        // The profile file is written before Start so that Init reads it. It is removed after
        // Destroy, so the next row starts without it.
        if (r.profile)
            std::ofstream(m_root / kProfileFileName) << r.profile;
        ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
        CMail mail = SampleMail();
        mail.SetHtmlBody(Pack("<p>html</p>"));
        mail.SetTrunkMode(r.trunk);
        std::unique_ptr<CDBFTItem> d;
        auto back = RoundTrip(mail, &d);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetHtmlBody().IsEmpty(), !r.htmlKept);
        StoreHelper store(u"kavro.user@example.com");
        // The descriptor's entry id bytes open the stored message directly, so its status can be
        // read.
        IMessage* msg = store.Message(std::string(reinterpret_cast<const char*>(
                                                      dynamic_cast<MAPIItem*>(d.get())->m_EntryID.bytes()),
                                                  dynamic_cast<MAPIItem*>(d.get())->m_EntryID.size()));
        ASSERT_NE(msg, nullptr);
        const ULONG status = StoreHelper::Long(msg, PR_MSG_STATUS);
        msg->Release();
        EXPECT_EQ((status & CMapiImpl::kMsgHasHtml) != 0, r.htmlKept);
        EXPECT_EQ((status & CMapiImpl::kMsgBodyCut) != 0, r.trunk != 0);
        EXPECT_TRUE(status & CMapiImpl::kMsgFromService);
        Destroy();
        std::filesystem::remove(m_root / kProfileFileName);
    }
}

TEST_F(AdapterMail, AttachmentBudgetSmallestFirst)
{
    // Budget 30000: 5000 and 9000 fit (16000 left), 20000 does not.
    CMASyncRules rules;
    // Attachments are budgeted from the smallest up: 5000 leaves 25000, 9000 leaves 16000, and
    // 20000 no longer fits. They are returned in their listing order, not in budget order.
    rules.m_nMaxAttachSize = 30000;
    rules.m_nAttachSize = 40000;
    m_account.SetRulesForFolderType(FOLDER_TYPE_INBOX, rules);
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CMail mail = SampleMail();
    CAttachmentArray list;
    CAttachment a = Attachment(u"a.bin", std::string(20000, 'a'), 1);
    CAttachment b = Attachment(u"b.bin", std::string(5000, 'b'), 2);
    CAttachment c = Attachment(u"c.bin", std::string(9000, 'c'), 3);
    CAttachment r = Restricted(u"r.bin", 10, 4);  // no data on the handset: never converted
    list.Add(a);
    list.Add(b);
    list.Add(c);
    list.Add(r);
    mail.SetAttachments(list);
    auto back = RoundTrip(mail);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->GetAttachments().GetSize(), 2);
    EXPECT_EQ(U(back->GetAttachments()[0].GetName()), u"b.bin");  // listing order kept
    EXPECT_EQ(U(back->GetAttachments()[1].GetName()), u"c.bin");
    // The size left in the budget after the kept attachments is what GetTrunkedAttachSize reports.
    EXPECT_EQ(back->GetTrunkedAttachSize(), 16000u);
}

TEST_F(AdapterMail, RestrictedAndUnstorableAttachments)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CMail mail = SampleMail();
    CAttachmentArray list;
    CAttachment fits = Attachment(u"small.txt", "tiny", 10);
    CAttachment restricted = Restricted(u"later.pdf", 123456, 11);
    CAttachment big = Attachment(u"big.bin", std::string(5000, 'x'), 12);
    list.Add(fits);
    list.Add(restricted);
    list.Add(big);
    mail.SetAttachments(list);
    // The byte limit on stream writes makes writing the 5000-byte attachment fail, yet AddMail
    // still returns OK.
    SetMapiStreamQuota(2000);  // body and the small one fit, the big one not
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX), &d), MSG_INTERFACE_RET_OK);
    SetMapiStreamQuota(0);
    // All three attachments get cells, and the remote ids of the restricted one and the unstorable
    // one are kept.
    ASSERT_EQ(d->m_attachCells.GetSize(), 3);
    EXPECT_EQ(d->m_attachCells[1].Remote, 11u);
    EXPECT_EQ(d->m_attachCells[2].Remote, 12u);

    auto* m = dynamic_cast<MAPIItem*>(d.get());
    StoreHelper store(u"kavro.user@example.com");
    IMessage* msg = store.Message(std::string(reinterpret_cast<const char*>(m->m_EntryID.bytes()), m->m_EntryID.size()));
    ASSERT_NE(msg, nullptr);
    for (int i = 0; i < 3; ++i) {
        IAttach* att = nullptr;
        // A cell's Local value is the attachment number that OpenAttach takes.
        ASSERT_EQ(msg->OpenAttach(static_cast<ULONG>(d->m_attachCells[i].Local), nullptr, 0, &att), S_OK);
        bool present = false;
        const ULONG status = StoreHelper::Long(att, PR_MSG_STATUS, &present);
        const ULONG size = StoreHelper::Long(att, PR_ATTACH_SIZE);
        att->Release();
        SCOPED_TRACE(i);
        if (i == 0) {
            EXPECT_EQ(status & CMapiImpl::kAttNoData, 0u);
        } else {
            // Both the restricted attachment and the unstorable one carry only the no-data status.
            // Each keeps its declared size, 123456 or 5000.
            EXPECT_EQ(status, CMapiImpl::kAttNoData);
            EXPECT_EQ(size, i == 1 ? 123456u : 5000u);
        }
    }
    msg->Release();
    // Read back: only the attachment with data is converted.
    auto back = ReadMail(*d);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->GetAttachments().GetSize(), 1);
    EXPECT_EQ(U(back->GetAttachments()[0].GetName()), u"small.txt");
}

TEST_F(AdapterMail, ChunkedAttachmentReadsAtEveryBoundary)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CMail mail = SampleMail();
    CAttachmentArray list;
    CAttachment a = Attachment(u"ten.bin", "0123456789", 5);
    list.Add(a);
    mail.SetAttachments(list);
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX), &d),
              MSG_INTERFACE_RET_OK);
    CDBFTItem attachment;
    attachment.Descr.Type = ITEM_TYPE_ATTACHMENT;
    // The attachment's id combines 0 with the attachment number, which is how GetItem finds the
    // attachment inside its parent mail.
    attachment.Descr.Local = MapiAttachmentSendId(0, static_cast<ULONG>(d->m_attachCells[0].Local));
    struct Row {
        unsigned offset, length;
        unsigned got;
        int last;
        const char* bytes;
    } rows[] = {
        {0, 4, 4, 0, "0123"}, {4, 6, 6, 1, "456789"}, {8, 4, 2, 1, "89"},
        {9, 1, 1, 1, "9"},    {10, 4, 0, 1, ""},      {11, 4, 0, 1, ""},
        {0, 10, 10, 1, "0123456789"},
    };
    // Each row reads `length` bytes from `offset` of the 10-byte data. `last` becomes 1 once the
    // read reaches the end. For example, offset 8 with length 4 returns the 2 bytes "89" with last
    // 1, while offset 0 with length 4 leaves 6 bytes unread and gives last 0. An offset at or past
    // the end returns no bytes and last 1.
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
        unsigned char buffer[16] = {};
        unsigned length = r.length;
        // `last` starts at 7, so the check shows that GetItem wrote it.
        int last = 7;
        ASSERT_EQ(m_adapter->GetItem(&attachment, d.get(), buffer, r.offset, length, last), MSG_INTERFACE_RET_OK);
        EXPECT_EQ(length, r.got);
        EXPECT_EQ(last, r.last);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), r.bytes);
    }
    unsigned length = 4;
    int last = 0;
    unsigned char buffer[4];
    // A null buffer fails, as does a parent without an entry id and an attachment number that does
    // not exist.
    EXPECT_EQ(m_adapter->GetItem(&attachment, d.get(), nullptr, 0, length, last), MSG_INTERFACE_RET_FAILED);
    CDBFTItem plain;  // no entry id
    plain.Descr = d->Descr;
    EXPECT_EQ(m_adapter->GetItem(&attachment, &plain, buffer, 0, length, last), MSG_INTERFACE_RET_FAILED);
    attachment.Descr.Local = 999;
    EXPECT_EQ(m_adapter->GetItem(&attachment, d.get(), buffer, 0, length, last), MSG_INTERFACE_RET_FAILED);
}

TEST_F(AdapterMail, SixHundredRecipientsWithARowLimit)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CMail mail = SampleMail();
    CStringArray to;
    for (int i = 0; i < 600; ++i) {
        CRMString s;
        s.Format(u"r%d@example.com", i);
        to.Add(s);
    }
    mail.SetTo(to);
    SetMapiRecipientLimit(450);  // the store takes fewer rows than the adapter's 500
    auto back = RoundTrip(mail);
    SetMapiRecipientLimit(0);
    ASSERT_NE(back, nullptr);
    // The first 450 recipients survive, in order, so the last one kept is r449.
    ASSERT_EQ(back->GetTo().GetSize(), 450);
    EXPECT_EQ(U(back->GetTo()[449]), u"r449@example.com");
}

// The from-service row fails the first SetProps call, and the properties row skips one call and
// fails the second. So the adapter writes the status flag and the other properties in two separate
// calls, in that order.
TEST_F(AdapterMail, FailedWritesLeaveNoMessage)
{
    struct Row {
        const char* name;
        MapiOp op;
        ULONG times, skip;
        MSG_INTERFACE_RET_CODE result;
    } rows[] = {
        {"create", MapiOp::CreateMessage, 1, 0, MSG_INTERFACE_RET_STORE_ERROR},
        {"from-service flag", MapiOp::SetProps, 1, 0, MSG_INTERFACE_RET_STORE_ERROR},
        {"the properties", MapiOp::SetProps, 1, 1, MSG_INTERFACE_RET_STORE_ERROR},
        {"every recipient row", MapiOp::ModifyRecipients, 0, 0, MSG_INTERFACE_RET_STORE_ERROR},
        {"body stream", MapiOp::StreamCommit, 1, 0, MSG_INTERFACE_RET_STORE_ERROR},
        {"attachment", MapiOp::CreateAttach, 1, 0, MSG_INTERFACE_RET_STORE_ERROR},
    };
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    StoreHelper store(u"kavro.user@example.com");
    IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
    ASSERT_NE(inbox, nullptr);
    // Each row writes a mail with one attachment, so every injected step is reached. A failure at
    // any step must leave no partial message in the Inbox.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CMail mail = SampleMail();
        CAttachmentArray list;
        CAttachment a = Attachment(u"a.txt", "data", 1);
        list.Add(a);
        mail.SetAttachments(list);
        InjectMapiFault(r.op, MAPI_E_DISK_ERROR, r.times, r.skip);
        EXPECT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX)), r.result);
        ClearMapiFaults();
        // The count is taken directly from the store, not through the adapter, so a leftover
        // message would be seen even if the adapter no longer listed it.
        EXPECT_EQ(StoreHelper::Count(inbox), 0u);
    }
    // A mail without recipients needs no recipient write.
    CMail lonely = SampleMail();
    lonely.SetTo(CStringArray());
    InjectMapiFault(MapiOp::ModifyRecipients, MAPI_E_DISK_ERROR, 0);
    EXPECT_EQ(AddMail(lonely, FolderId(MAPI_FOLDER_INBOX)), MSG_INTERFACE_RET_OK);
    ClearMapiFaults();
    EXPECT_EQ(StoreHelper::Count(inbox), 1u);
    inbox->Release();
    // No row, and not the successful add either, may reach the fixture's sink.
    EXPECT_EQ(m_sink.Count(), 0u);
}

TEST_F(AdapterMail, ListingFailsWholeWhenABatchFails)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    {
        StoreHelper store(u"kavro.user@example.com");
        IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
        for (int i = 0; i < 300; ++i)
            StoreHelper::MakeMessage(inbox, u"m");
        inbox->Release();
    }
    MSG_INTERFACE_RET_CODE r;
    // All 300 messages are listed, so reading takes more than one batch.
    EXPECT_EQ(FolderChildren(FolderId(MAPI_FOLDER_INBOX), &r).size(), 300u);
    EXPECT_EQ(r, MSG_INTERFACE_RET_OK);
    InjectMapiFault(MapiOp::QueryRows, MAPI_E_DISK_ERROR, 1, 1);  // the second batch of 255
    // When the second batch fails, nothing is returned, not the 255 rows already read, and the
    // result is a store error.
    EXPECT_TRUE(FolderChildren(FolderId(MAPI_FOLDER_INBOX), &r).empty());
    EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR);
    ClearMapiFaults();
    // Failing one OpenEntry, after three succeed, also voids the whole listing.
    InjectMapiFault(MapiOp::OpenEntry, MAPI_E_DISK_ERROR, 1, 3);
    EXPECT_TRUE(FolderChildren(FolderId(MAPI_FOLDER_INBOX), &r).empty());
    EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR);
}

// For report messages, the body is generated from the original subject, submit time and
// display-to, the report text and time, and each recipient row. Times are formatted like "Tue, 3
// Feb ... GMT".
TEST_F(AdapterMail, ReportTexts)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    StoreHelper store(u"kavro.user@example.com");
    IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
    ASSERT_NE(inbox, nullptr);
    FILETIME sent{};
    const SYSTEMTIME st = Date(2026, 2, 3, 4, 5, 6);
    ASSERT_TRUE(CRMUtils::SystemTimeToFileTime(&st, &sent));
    // In the NDR text, a recipient with a display name shows it in quotes with its time, report
    // text and supplementary information. A recipient with only an address shows that address in
    // quotes.
    struct Row {
        const char16_t* cls;
        const char16_t* body;
    } rows[] = {
        {u"REPORT.IPM.Note.NDR",
         u"Your message did not reach some or all of the intended recipients.\r\n\r\n"
         u"\tSubject: Plans\r\n\tSent: Tue, 3 Feb 2026 04:05:06 GMT\r\n\r\n"
         u"The following recipient(s) could not be reached:\r\n\r\n"
         u"\t'Bob' on Tue, 3 Feb 2026 04:05:06 GMT\r\n\tNo such user\r\n\t550 5.1.1"
         u"\t'nobody@example.com'\r\n"},
        {u"REPORT.IPM.Note.DR",
         u"Your message\r\n\r\n\tTo: Bob\r\n\tSubject: Plans\r\n\tSent: Tue, 3 Feb 2026 04:05:06 GMT\r\n\r\n"
         u"was delivered to the following recipient(s):\r\n\r\n"
         u"\tBob on Tue, 3 Feb 2026 04:05:06 GMT\r\n\tnobody@example.com\r\n"},
        {u"REPORT.IPM.Note.IPNRN",
         u"Your message\r\n\r\n\tTo: Bob\r\n\tSubject: Plans\r\n\tSent: Tue, 3 Feb 2026 04:05:06 GMT\r\n\r\n"
         u"Read Tue, 3 Feb 2026 04:05:06 GMT"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cls, r.cls + std::char_traits<char16_t>::length(r.cls)));
        IMessage* m = nullptr;
        ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
        SPropValue v[6]{};
        v[0].ulPropTag = PR_MESSAGE_CLASS;
        v[0].Value.lpszW = const_cast<LPWSTR>(r.cls);
        v[1].ulPropTag = PR_ORIGINAL_SUBJECT;
        v[1].Value.lpszW = const_cast<LPWSTR>(u"Plans");
        v[2].ulPropTag = PR_ORIGINAL_SUBMIT_TIME;
        v[2].Value.ft = sent;
        v[3].ulPropTag = PR_ORIGINAL_DISPLAY_TO;
        v[3].Value.lpszW = const_cast<LPWSTR>(u"Bob");
        v[4].ulPropTag = PR_REPORT_TEXT;
        v[4].Value.lpszW = const_cast<LPWSTR>(u"Read");
        v[5].ulPropTag = PR_REPORT_TIME;
        v[5].Value.ft = sent;
        ASSERT_EQ(m->SetProps(6, v, nullptr), S_OK);
        SPropValue r1[5]{}, r2[2]{};
        r1[0].ulPropTag = PR_RECIPIENT_TYPE;
        r1[0].Value.ul = MAPI_TO;
        r1[1].ulPropTag = PR_DISPLAY_NAME;
        r1[1].Value.lpszW = const_cast<LPWSTR>(u"Bob");
        r1[2].ulPropTag = PR_REPORT_TIME;
        r1[2].Value.ft = sent;
        r1[3].ulPropTag = PR_REPORT_TEXT;
        r1[3].Value.lpszW = const_cast<LPWSTR>(u"No such user");
        r1[4].ulPropTag = PR_SUPPLEMENTARY_INFO;
        r1[4].Value.lpszW = const_cast<LPWSTR>(u"550 5.1.1");
        r2[0].ulPropTag = PR_RECIPIENT_TYPE;
        r2[0].Value.ul = MAPI_TO;
        r2[1].ulPropTag = PR_EMAIL_ADDRESS;
        r2[1].Value.lpszW = const_cast<LPWSTR>(u"nobody@example.com");
        // The list is sized for two entries. Each entry takes a reserved zero, its count of values
        // and its value array.
        std::vector<BYTE> bytes(CbNewADRLIST(2));
        auto* list = reinterpret_cast<ADRLIST*>(bytes.data());
        list->cEntries = 2;
        list->aEntries[0] = {0, 5, r1};
        list->aEntries[1] = {0, 2, r2};
        ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
        const std::string id = StoreHelper::EntryIdOf(m);
        m->Release();

        CDBFTItem record;
        record.Descr.Type = ITEM_TYPE_MAIL;
        record.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
        mapi_TEntryid eid;
        // The raw entry id is wrapped so that MapiObjectId computes the same id the adapter gives
        // the message.
        eid.set(static_cast<ULONG>(id.size()), reinterpret_cast<const ENTRYID*>(id.data()));
        record.Descr.Local = MapiObjectId(eid);
        auto back = ReadMail(record);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(U(back->GetBody()), r.body);
        // The returned mail has no To recipients, even though the report message has two recipient
        // rows.
        EXPECT_EQ(back->GetTo().GetSize(), 0);
    }
    // A message that is no mail is refused.
    IMessage* m = nullptr;
    // A message whose class is not a mail class is refused with a store error and leaves `out`
    // null. A null message fails outright.
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SPropValue cls{};
    cls.ulPropTag = PR_MESSAGE_CLASS;
    cls.Value.lpszW = const_cast<LPWSTR>(u"IPM.Appointment");
    m->SetProps(1, &cls, nullptr);
    MAPIItem item;
    CItemBase* out = nullptr;
    EXPECT_EQ(m_adapter->GetMail(m, &out, item, 0, FOLDER_TYPE_INBOX), MSG_INTERFACE_RET_STORE_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_adapter->GetMail(nullptr, &out, item, 0, FOLDER_TYPE_INBOX), MSG_INTERFACE_RET_FAILED);
    m->Release();
    inbox->Release();
}

TEST_F(AdapterMail, NonSmtpSenderThroughTheAddressBook)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    StoreHelper store(u"kavro.user@example.com");
    ULONG cb = 0;
    LPENTRYID abId = nullptr;
    // The proxies are searched for the first with an smtp prefix in any case. That is the
    // lowercase secondary one here, not the uppercase primary listed after it.
    LPCWSTR proxies[] = {u"X400:c=us", u"smtp:second@corp.example", u"SMTP:primary@corp.example"};
    ASSERT_EQ(store.session->CreateAddressBookEntry(u"Dana", u"EX", u"/o=corp/cn=dana", 3, proxies, &cb, &abId), S_OK);
    IMAPIFolder* inbox = store.FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
    struct Row {
        bool known;
        const char16_t* from;
    } rows[] = {{true, u"\"Dana\" <second@corp.example>"}, {false, u"\"Dana\" <>"}};
    for (const Row& r : rows) {
        IMessage* m = nullptr;
        ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
        // The altered copy is built in each pass but used only in the unknown row.
        std::string unknown(reinterpret_cast<const char*>(abId), cb);
        unknown[cb - 1] ^= 0x5A;  // an id the book does not hold
        SPropValue v[5]{};
        v[0].ulPropTag = PR_MESSAGE_CLASS;
        v[0].Value.lpszW = const_cast<LPWSTR>(u"IPM.Note");
        v[1].ulPropTag = PR_SENDER_NAME;
        v[1].Value.lpszW = const_cast<LPWSTR>(u"Dana");
        v[2].ulPropTag = PR_SENDER_ADDRTYPE;
        v[2].Value.lpszW = const_cast<LPWSTR>(u"EX");
        v[3].ulPropTag = PR_SENDER_EMAIL_ADDRESS;
        v[3].Value.lpszW = const_cast<LPWSTR>(u"/o=corp/cn=dana");
        v[4].ulPropTag = PR_SENDER_ENTRYID;
        v[4].Value.bin.cb = cb;
        // For an entry id the address book cannot resolve, the test expects the sender name with
        // an empty address in brackets.
        v[4].Value.bin.lpb = r.known ? reinterpret_cast<LPBYTE>(abId) : reinterpret_cast<LPBYTE>(unknown.data());
        ASSERT_EQ(m->SetProps(5, v, nullptr), S_OK);
        MAPIItem item;
        CItemBase* out = nullptr;
        // `out` is owned by `keep` from here on, so it is freed even if a later check aborts the
        // pass.
        ASSERT_EQ(m_adapter->GetMail(m, &out, item, 0, FOLDER_TYPE_INBOX), MSG_INTERFACE_RET_OK);
        std::unique_ptr<CItemBase> keep(out);
        // The first proxy with the SMTP prefix in any case.
        EXPECT_EQ(U(dynamic_cast<CMail*>(out)->GetFrom()), r.from);
        m->Release();
    }
    MAPIFreeBuffer(abId);
    inbox->Release();
}

}  // namespace
}  // namespace adaptertest
