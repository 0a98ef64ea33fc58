// Meeting requests and responses: written from the server into the Inbox and the
// appointment, read back, updated, refused writes, the reports of meeting items the
// user moves into the Outbox (the queue that holds a request until its appointment
// reached the engine, forwards, items without a global id) and Inbox reports.
#include <fstream>
#include <functional>
#include <tuple>
#include <iterator>

#include "Items/Meeting.h"
#include "MAPI/src/pimstore/mapi_meeting_props.h"
#include "Platform/Journal.h"
#include "Platform/Shell.h"
#include "pim_fixture.h"
#include "store_helper.h"

namespace adaptertest {
namespace {

// The meeting id most tests use. kOtherGid is a second id for a different meeting. Each id is
// compared only as a whole byte string.
const unsigned char kGid[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xe0, 0x00, 0x74, 0xc5, 0xb7, 0x10, 0x1a, 0x82};
const unsigned char kOtherGid[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xe0, 0x00, 0x11, 0x22, 0x33, 0x44};

// Copies a CRMString's text through its WCHAR pointer, so it can be compared with u"" literals.
std::u16string U(const CRMString& s) { return std::u16string(static_cast<const WCHAR*>(s)); }

// Wraps raw entry-id bytes as a mapi_TEntryid, so MapiObjectId can derive the local id the adapter
// gives that message.
mapi_TEntryid Eid(const std::string& bytes)
{
    mapi_TEntryid id;
    id.set(static_cast<ULONG>(bytes.size()), reinterpret_cast<const ENTRYID*>(bytes.data()));
    return id;
}

// 0 when the two times are equal, else their difference's sign.
int CompareFileTimeValue(const FILETIME& a, const FILETIME& b)
{
    // Joins the two 32-bit halves into one 64-bit count, so the times compare as plain integers.
    const uint64_t x = (static_cast<uint64_t>(a.dwHighDateTime) << 32) | a.dwLowDateTime;
    const uint64_t y = (static_cast<uint64_t>(b.dwHighDateTime) << 32) | b.dwLowDateTime;
    return x == y ? 0 : (x < y ? -1 : 1);
}

// Copies raw id bytes into a std::string, so ids compare with == and print in failures.
std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A request from the server: Ann organizes, the account's owner and two more attend.
CMeetingReq Request(const unsigned char* gid = kGid, size_t gidLength = sizeof kGid)
{
    CMeetingReq r;
    r.SetSummary(u"Design review");
    r.SetLocation(u"Room 4");
    r.SetDescription(u"Agenda:\r\n1. figures");
    r.SetStartDate(Date(2026, 5, 4, 9, 0));
    r.SetEndDate(Date(2026, 5, 4, 10, 0));
    r.SetGlobaObjectId(gid, static_cast<unsigned int>(gidLength));
    r.SetOrganizer(CRecipient(u"Ann Org", u"Ann@Example.com"));
    r.SetSender(CRecipient(u"Ann Org", u"ann@example.com"));
    CRecipientArray attendees;
    // The third argument maps to required (1), optional (2) and resource (3) attendees, as the
    // first test's recipient and attendee checks show: To, Cc and Bcc.
    CRecipient owner(u"Kavro User", u"kavro.user@example.com", 1, 0);
    CRecipient bob(u"Bob", u"Bob@Example.com", 2, 0);
    CRecipient room(u"", u"room4@example.com", 3, 0);
    attendees.Add(owner);
    attendees.Add(bob);
    attendees.Add(room);
    r.SetAttendees(attendees);
    // A received meeting that is tentative now but intends busy. The first test reads both
    // statuses back from the appointment.
    r.SetMeetingStatus(CCalendar::MEETING_STATUS_RECEIVED);
    r.SetBusyStatus(BUSY_TENTATIVE);
    r.SetIntendedBusyStatus(BUSY_BUSY);
    r.SetDeliveryDate(Date(2026, 5, 1, 8, 0, 0));
    // A response is requested, so the no-response-requested property is written as 0.
    r.SetRequested(1);
    return r;
}

// Replies to the same meeting id as Request(), so a response finds the appointment that a request
// created. The sender address can be changed, to test lowering its case and the owner's own
// replies.
CMeetingResponse Response(CMeetingResponse::EResponseStatus status, const char16_t* sender = u"bob@example.com")
{
    CMeetingResponse r;
    r.SetSummary(u"Accepted: Design review");
    r.SetStartDate(Date(2026, 5, 4, 9, 0));
    r.SetEndDate(Date(2026, 5, 4, 10, 0));
    r.SetGlobaObjectId(kGid, sizeof kGid);
    r.SetResponseStatus(status);
    r.SetSender(CRecipient(u"Bob", sender));
    r.SetDeliveryDate(Date(2026, 5, 2, 7, 30, 0));
    return r;
}

std::u16string ReadJournal(const std::filesystem::path& root)
{
    std::ifstream in(root / kJournalFileName, std::ios::binary);
    // Reads the whole journal as bytes, or nothing if the file cannot be opened.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::u16string(bytes.begin(), bytes.end());  // ASCII content only is looked at
}

// Each test starts the adapter and opens the store for the account owner's address. It then looks
// up the Inbox, Outbox and deleted-items folders by their store properties, so tests can count and
// move messages directly.
class PimMeetingMessages : public PimTest {
protected:
    void SetUp() override
    {
        PimTest::SetUp();
        ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
        SetKind(2);
        m_store = std::make_unique<StoreHelper>(u"kavro.user@example.com");
        m_inbox = m_store->FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
        m_outbox = m_store->FolderByTag(PR_IPM_OUTBOX_ENTRYID);
        m_deleted = m_store->FolderByTag(PR_IPM_WASTEBASKET_ENTRYID);
        ASSERT_TRUE(m_inbox && m_outbox && m_deleted);
    }
    void TearDown() override
    {
        // Each folder is released and its pointer is nulled. TearDown can then run twice, as it
        // does when a test calls TearDown and SetUp for each row, without a second release.
        for (IMAPIFolder** f : {&m_inbox, &m_outbox, &m_deleted}) {
            if (*f)
                (*f)->Release();
            *f = nullptr;
        }
        // The store helper is dropped before the base TearDown, after its folders were released.
        m_store.reset();
        PimTest::TearDown();
    }

    // CommandAdd of a meeting item into the Inbox; the new descriptor in *added.
    MSG_INTERFACE_RET_CODE AddMeeting(const CItemBase& item, MESSAGE_ITEM_TYPE type,
                                      std::unique_ptr<CDBFTItem>* added = nullptr)
    {
        // A descriptor with just the type and the Inbox parent, the way the engine hands a new
        // item to CommandAdd.
        CDBFTItem original;
        original.Descr.Type = type;
        original.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
        CDBFTItem* item2 = &original;
        const MSG_INTERFACE_RET_CODE r = m_adapter->CommandAdd(item2, &item);
        // A changed pointer means the adapter allocated a new descriptor, and the caller now owns
        // it: it is kept in *added or deleted here. An unchanged pointer still points at the local
        // one, which must not be freed.
        if (item2 != &original) {
            if (added)
                added->reset(item2);
            else
                delete item2;
        }
        return r;
    }
    // Only descriptors that are MAPI items carry an entry id. Any other descriptor gives an empty
    // string, which the tests treat as failure.
    static std::string EntryId(const CDBFTItem& d)
    {
        const auto* m = dynamic_cast<const MAPIItem*>(&d);
        return m ? std::string(reinterpret_cast<const char*>(m->m_EntryID.bytes()), m->m_EntryID.size())
                 : std::string();
    }
    // GetItem of a meeting item of the Inbox by its id only (as the engine's record).
    template <class T>
    std::unique_ptr<T> ReadMeeting(uint64_t local, MESSAGE_ITEM_TYPE type, MSG_INTERFACE_RET_CODE* result = nullptr)
    {
        // A descriptor with only the type, local id and Inbox parent, so the read must find the
        // message from the id alone.
        CDBFTItem d;
        d.Descr.Type = type;
        d.Descr.Local = local;
        d.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
        CItemBase* out = nullptr;
        const MSG_INTERFACE_RET_CODE r = m_adapter->GetItem(&d, &out, 0);
        // Without a result pointer the read is expected to succeed; with one, the caller checks
        // the code itself.
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, MSG_INTERFACE_RET_OK);
        // A content of another type than T comes back as null.
        return std::unique_ptr<T>(dynamic_cast<T*>(out));
    }
    // The appointments of the user's calendar.
    std::vector<LONG> AppointmentOids()
    {
        std::vector<LONG> oids;
        PoomRef<IFolder> folder;
        PoomRef<IPOutlookItemCollection> items;
        INT count = 0;
        EXPECT_EQ(App()->GetDefaultFolder(olFolderCalendar, folder.out()), S_OK);
        EXPECT_EQ(folder->get_Items(items.out()), S_OK);
        items->get_Count(&count);
        // The item collection is indexed from 1 to its count.
        for (INT i = 1; i <= count; ++i) {
            PoomRef<IUnknown> u;
            PoomRef<IAppointment> a;
            LONG oid = 0;
            if (SUCCEEDED(items->Item(i, u.out())) && SUCCEEDED(u->QueryInterface(IID_IAppointment, a.outVoid())) &&
                SUCCEEDED(a->get_Oid(&oid)))
                oids.push_back(oid);
        }
        return oids;
    }
    // A property of a stored message: text, long, bool or time (as a SYSTEMTIME).
    struct Props {
        IMessage* m = nullptr;
        CMRNamedProps names;
        ~Props()
        {
            if (m)
                m->Release();
        }
        // True only when the returned value carries the asked tag; a missing property comes back
        // under a different tag.
        bool Has(ULONG tag)
        {
            SizedSPropTagArray(1, t) = {1, {tag}};
            ULONG n = 0;
            LPSPropValue v = nullptr;
            m->GetProps(reinterpret_cast<LPSPropTagArray>(&t), MAPI_UNICODE, &n, &v);
            const bool has = v && v[0].ulPropTag == tag;
            MAPIFreeBuffer(v);
            return has;
        }
        std::u16string Text(ULONG tag)
        {
            SizedSPropTagArray(1, t) = {1, {tag}};
            ULONG n = 0;
            LPSPropValue v = nullptr;
            m->GetProps(reinterpret_cast<LPSPropTagArray>(&t), MAPI_UNICODE, &n, &v);
            // "<absent>" marks a missing property, so a comparison fails with a readable value
            // instead of matching empty text.
            std::u16string out = v && v[0].ulPropTag == tag ? std::u16string(v[0].Value.lpszW) : u"<absent>";
            MAPIFreeBuffer(v);
            return out;
        }
        LONG Long(ULONG tag)
        {
            SizedSPropTagArray(1, t) = {1, {tag}};
            ULONG n = 0;
            LPSPropValue v = nullptr;
            m->GetProps(reinterpret_cast<LPSPropTagArray>(&t), 0, &n, &v);
            // -12345 marks a missing property. Boolean properties are returned as 0 or 1, so they
            // compare like longs.
            LONG out = -12345;
            if (v && v[0].ulPropTag == tag)
                out = PROP_TYPE(tag) == PT_BOOLEAN ? LONG(v[0].Value.b != 0) : v[0].Value.l;
            MAPIFreeBuffer(v);
            return out;
        }
        SYSTEMTIME Time(ULONG tag)
        {
            SizedSPropTagArray(1, t) = {1, {tag}};
            ULONG n = 0;
            LPSPropValue v = nullptr;
            m->GetProps(reinterpret_cast<LPSPropTagArray>(&t), 0, &n, &v);
            // Zeroed, so a missing time property reads as all zeros.
            SYSTEMTIME st{};
            if (v && v[0].ulPropTag == tag)
                CRMUtils::FileTimeToSystemTime(&v[0].Value.ft, &st);
            MAPIFreeBuffer(v);
            return st;
        }
        std::string Binary(ULONG tag)
        {
            SizedSPropTagArray(1, t) = {1, {tag}};
            ULONG n = 0;
            LPSPropValue v = nullptr;
            m->GetProps(reinterpret_cast<LPSPropTagArray>(&t), 0, &n, &v);
            // A missing property gives an empty string, which never equals a real id.
            std::string out = v && v[0].ulPropTag == tag
                                  ? std::string(reinterpret_cast<const char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb)
                                  : std::string();
            MAPIFreeBuffer(v);
            return out;
        }
        // The recipients as (type, address, name).
        std::vector<std::tuple<ULONG, std::u16string, std::u16string>> Recipients()
        {
            std::vector<std::tuple<ULONG, std::u16string, std::u16string>> out;
            IMAPITable* t = nullptr;
            if (FAILED(m->GetRecipientTable(MAPI_UNICODE, &t)))
                return out;
            SizedSPropTagArray(3, cols) = {3, {PR_RECIPIENT_TYPE, PR_EMAIL_ADDRESS, PR_DISPLAY_NAME}};
            LPSRowSet rows = nullptr;
            if (SUCCEEDED(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows))) {
                for (ULONG i = 0; i < rows->cRows; ++i) {
                    const SPropValue* p = rows->aRow[i].lpProps;
                    // Each column is used only if its tag matches; otherwise the slot holds an
                    // error value, not text.
                    out.emplace_back(p[0].Value.ul, p[1].ulPropTag == PR_EMAIL_ADDRESS ? p[1].Value.lpszW : u"",
                                     p[2].ulPropTag == PR_DISPLAY_NAME ? p[2].Value.lpszW : u"");
                }
                FreeProws(rows);
            }
            t->Release();
            return out;
        }
    };
    // Opens the message by entry id and resolves its meeting property names. If the open fails,
    // the failure is recorded and the returned object has a null message, so callers must not use
    // it further.
    std::unique_ptr<Props> Open(const std::string& entryId)
    {
        auto p = std::make_unique<Props>();
        p->m = m_store->Message(entryId);
        EXPECT_NE(p->m, nullptr);
        if (p->m) {
            EXPECT_TRUE(p->names.Resolve(p->m));
        }
        return p;
    }
    // The appointment with the global id, through the user's view.
    LONG AppointmentWithId(const std::string& gid)
    {
        for (LONG oid : AppointmentOids()) {
            PoomRef<IItem> item;
            Fetch(static_cast<uint64_t>(oid), IID_IItem, item);
            CEPROPID ids[1] = {PIMPR_GLOBAL_OBJECT_ID};
            CEPROPVAL* v = nullptr;
            // Appointments without the property carry CEDB_PROPNOTFOUND and are skipped.
            if (SUCCEEDED(item->GetProps(ids, 0, 1, &v, nullptr)) && v && !(v[0].wFlags & CEDB_PROPNOTFOUND) &&
                Bytes(v[0].val.blob.lpb, v[0].val.blob.dwCount) == gid) {
                MAPIFreeBuffer(v);
                return oid;
            }
            MAPIFreeBuffer(v);
        }
        return 0;
    }
    // The appointment's stamp (zero when absent).
    FILETIME Stamp(LONG oid)
    {
        PoomRef<IItem> item;
        Fetch(static_cast<uint64_t>(oid), IID_IItem, item);
        CEPROPID ids[1] = {PIMPR_MEETING_REQUEST_STAMP};
        CEPROPVAL* v = nullptr;
        FILETIME ft{};
        if (SUCCEEDED(item->GetProps(ids, 0, 1, &v, nullptr)) && v && !(v[0].wFlags & CEDB_PROPNOTFOUND))
            ft = v[0].val.filetime;
        MAPIFreeBuffer(v);
        return ft;
    }
    void Move(const std::string& id, IMAPIFolder* from, IMAPIFolder* to)
    {
        // A one-entry list of the message's entry id; MESSAGE_MOVE makes the copy a move, as when
        // the user drags the item.
        SBinary bin{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(id.data()))};
        ENTRYLIST list{1, &bin};
        ASSERT_EQ(from->CopyMessages(&list, nullptr, to, 0, nullptr, MESSAGE_MOVE), S_OK);
    }
    void ExpectNoMore(size_t n)
    {
        // Waits for one more notification than expected, then checks the count. A late extra
        // report shows up as a mismatch, instead of passing because nobody waited.
        m_sink.WaitFor(n + 1, 300);
        EXPECT_EQ(m_sink.Count(), n);
    }

    std::unique_ptr<StoreHelper> m_store;
    IMAPIFolder* m_inbox = nullptr;
    IMAPIFolder* m_outbox = nullptr;
    IMAPIFolder* m_deleted = nullptr;
};

// Converts a SYSTEMTIME into FILETIME, so times compare exactly through CompareFileTimeValue.
FILETIME Ft(const SYSTEMTIME& st)
{
    FILETIME ft{};
    CRMUtils::SystemTimeToFileTime(&st, &ft);
    return ft;
}

TEST_F(PimMeetingMessages, RequestFromTheServerWritesTheInboxMessageAndTheAppointment)
{
    const CMeetingReq request = Request();
    std::unique_ptr<CDBFTItem> added;
    // Adding the request must write both the Inbox message and the appointment in one command.
    ASSERT_EQ(AddMeeting(request, ITEM_TYPE_MEETING_REQUEST, &added), MSG_INTERFACE_RET_OK);
    ASSERT_NE(EntryId(*added), "");
    // The descriptor's local id is derived from the new message's entry id.
    EXPECT_EQ(added->Descr.Local, MapiObjectId(Eid(EntryId(*added))));
    EXPECT_EQ(StoreHelper::Count(m_inbox), 1u);
    // Exactly one appointment, found by the request's global id.
    const LONG oid = AppointmentWithId(Bytes(kGid, sizeof kGid));
    ASSERT_NE(oid, 0);
    EXPECT_EQ(AppointmentOids().size(), 1u);

    // The message: every property of the one call.
    auto p = Open(EntryId(*added));
    EXPECT_EQ(p->Text(PR_MESSAGE_CLASS), u"IPM.Schedule.Meeting.Request");
    // The request was not marked read, so the message is stored unread.
    EXPECT_EQ(p->Long(PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
    EXPECT_EQ(p->Long(PR_MSG_STATUS), 0x20000 | 0x10000000);
    EXPECT_EQ(p->Text(p->names[MR_WHERE]), u"Room 4");
    EXPECT_EQ(p->Text(PR_SUBJECT), u"Design review");
    EXPECT_EQ(p->Long(p->names[MR_ALL_DAY]), 0);
    EXPECT_EQ(p->Binary(p->names[MR_GLOBAL_OBJID]), Bytes(kGid, sizeof kGid));
    EXPECT_EQ(p->Long(p->names[MR_NO_RESPONSE_REQUESTED]), 0);
    EXPECT_EQ(p->Long(0x81180003), 10);
    EXPECT_EQ(p->Long(0x8112000B), 1);
    EXPECT_EQ(p->Time(PR_START_DATE).wHour, 9);
    EXPECT_EQ(p->Time(PR_END_DATE).wHour, 10);
    // The owner's critical change takes the delivery date, 1 May, not the meeting's 4 May.
    EXPECT_EQ(p->Time(p->names[MR_OWNER_CRITICAL_CHANGE]).wDay, 1);
    // Attendee lists are "Name <address>" with the address in lower case; the nameless resource
    // becomes just "<address>".
    EXPECT_EQ(p->Text(p->names[MR_REQUIRED_ATTENDEES]), u"Kavro User <kavro.user@example.com>");
    EXPECT_EQ(p->Text(p->names[MR_OPTIONAL_ATTENDEES]), u"Bob <bob@example.com>");
    EXPECT_EQ(p->Text(p->names[MR_RESOURCE_ATTENDEES]), u"<room4@example.com>");
    EXPECT_EQ(p->Time(PR_CLIENT_SUBMIT_TIME).wDay, 1);
    EXPECT_EQ(p->Time(PR_MESSAGE_DELIVERY_TIME).wHour, 8);
    EXPECT_EQ(p->Text(PR_SENDER_NAME), u"Ann Org");
    // The sender address property uses the same "Name <address>" form, lower case, although the
    // organizer's address was given in mixed case.
    EXPECT_EQ(p->Text(PR_SENDER_EMAIL_ADDRESS), u"Ann Org <ann@example.com>");
    // Organizer and sender share the address: nobody sent it on the organizer's behalf.
    EXPECT_FALSE(p->Has(PR_SENT_REPRESENTING_NAME));
    EXPECT_FALSE(p->Has(PR_SENT_REPRESENTING_EMAIL_ADDRESS));
    EXPECT_EQ(p->Long(p->names[MR_IS_RECURRING]), 0);
    // The message records the oid of the appointment it wrote, which links the two.
    EXPECT_EQ(p->Long(PR_OWNER_APPT_ID), oid);
    using R = std::tuple<ULONG, std::u16string, std::u16string>;
    // Required attendees become To, optional ones Cc and the resource Bcc, in the order added.
    EXPECT_EQ(p->Recipients(), (std::vector<R>{R{MAPI_TO, u"kavro.user@example.com", u"Kavro User"},
                                               R{MAPI_CC, u"bob@example.com", u"Bob"},
                                               R{MAPI_BCC, u"room4@example.com", u""}}));

    // The appointment: the meeting, its stamp and the intended busy status.
    PoomRef<IAppointment> appt;
    Fetch(static_cast<uint64_t>(oid), IID_IAppointment, appt);
    EXPECT_EQ(TakeText([&] { BSTR s = nullptr; appt->get_Subject(&s); return s; }()), u"Design review");
    // The appointment's stamp is the request's delivery date.
    EXPECT_EQ(CompareFileTimeValue(Stamp(oid), Ft(Date(2026, 5, 1, 8, 0, 0))), 0);
    auto calendar = Read<CCalendar>(static_cast<uint64_t>(oid), ITEM_TYPE_CALENDAR);
    ASSERT_NE(calendar, nullptr);
    // The appointment keeps both the tentative status and the intended busy status.
    EXPECT_EQ(calendar->GetIntendedBusyStatus(), BUSY_BUSY);
    EXPECT_EQ(calendar->GetBusyStatus(), BUSY_TENTATIVE);

    // Read back as the engine fetches it.
    auto back = ReadMeeting<CMeetingReq>(added->Descr.Local, ITEM_TYPE_MEETING_REQUEST);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(U(back->GetSummary()), u"Design review");
    EXPECT_EQ(U(back->GetLocation()), u"Room 4");
    EXPECT_EQ(U(back->GetDescription()), u"Agenda:\r\n1. figures");
    SYSTEMTIME st{};
    back->GetStartDate(st);
    EXPECT_EQ(CompareFileTimeValue(Ft(st), Ft(Date(2026, 5, 4, 9, 0))), 0);
    back->GetEndDate(st);
    EXPECT_EQ(CompareFileTimeValue(Ft(st), Ft(Date(2026, 5, 4, 10, 0))), 0);
    const unsigned char* id = nullptr;
    const unsigned int idLength = back->GetGlobaObjectId(id);
    EXPECT_EQ(Bytes(id, idLength), Bytes(kGid, sizeof kGid));
    EXPECT_EQ(U(back->GetOrganizer().GetName()), u"Ann Org");
    // The organizer reads back with the lower-case address, although it was written in mixed case.
    EXPECT_EQ(U(back->GetOrganizer().GetAddress()), u"ann@example.com");
    EXPECT_EQ(U(back->GetSender().GetAddress()), u"ann@example.com");
    // The request-response flag and the unread state survive the round trip.
    EXPECT_NE(back->GetRequested(), 0u);
    EXPECT_EQ(back->GetRead(), 0);
    EXPECT_EQ(back->GetAttendees().GetSize(), 3);
    EXPECT_EQ(back->GetMeetingStatus(), CCalendar::MEETING_STATUS_RECEIVED);
}

TEST_F(PimMeetingMessages, SenderOtherThanTheOrganizerIsWrittenAsSentRepresenting)
{
    // Sends the request from an assistant's address, not the organizer's. It also turns off the
    // response request and marks the message read.
    CMeetingReq request = Request();
    request.SetSender(CRecipient(u"Ann's Assistant", u"Assist@Example.com"));
    request.SetRequested(0);
    request.SetRead(1);
    std::unique_ptr<CDBFTItem> added;
    ASSERT_EQ(AddMeeting(request, ITEM_TYPE_MEETING_REQUEST, &added), MSG_INTERFACE_RET_OK);
    auto p = Open(EntryId(*added));
    // A sender who is not the organizer is written as sent-representing, in the same "Name
    // <address>" form with the address lowered.
    EXPECT_EQ(p->Text(PR_SENT_REPRESENTING_NAME), u"Ann's Assistant");
    EXPECT_EQ(p->Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS), u"Ann's Assistant <assist@example.com>");
    // No response requested is stored as 1 here, against 0 for the default request.
    EXPECT_EQ(p->Long(p->names[MR_NO_RESPONSE_REQUESTED]), 1);
    EXPECT_EQ(p->Long(PR_MESSAGE_FLAGS) & MSGFLAG_READ, MSGFLAG_READ);
    auto back = ReadMeeting<CMeetingReq>(added->Descr.Local, ITEM_TYPE_MEETING_REQUEST);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(U(back->GetSender().GetName()), u"Ann's Assistant");
    EXPECT_EQ(U(back->GetSender().GetAddress()), u"assist@example.com");
    EXPECT_EQ(back->GetRequested(), 0u);
    EXPECT_EQ(back->GetRead(), 1);
}

TEST_F(PimMeetingMessages, CanceledRequestNeitherCreatesNorChangesAnAppointment)
{
    // Two passes: first a cancellation for a meeting that has no appointment, then one whose
    // appointment already exists.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        // The first pass uses kOtherGid, which no appointment carries. The second pass first adds
        // the ordinary request, so kGid has an appointment.
        CMeetingReq request = Request(existing ? kGid : kOtherGid, existing ? sizeof kGid : sizeof kOtherGid);
        if (existing) {
            ASSERT_EQ(AddMeeting(Request(), ITEM_TYPE_MEETING_REQUEST), MSG_INTERFACE_RET_OK);
        }
        // Counted after any original request, so the check below sees only what the cancellation
        // does.
        const size_t before = AppointmentOids().size();
        request.SetMeetingStatus(CCalendar::MEETING_STATUS_CANCELED_RECEIVED);
        request.SetSummary(u"Canceled: Design review");
        std::unique_ptr<CDBFTItem> added;
        ASSERT_EQ(AddMeeting(request, ITEM_TYPE_MEETING_REQUEST, &added), MSG_INTERFACE_RET_OK);
        auto p = Open(EntryId(*added));
        EXPECT_EQ(p->Text(PR_MESSAGE_CLASS), u"IPM.Schedule.Meeting.Canceled");
        // A canceled request links to no appointment, and the appointment count stays the same.
        EXPECT_FALSE(p->Has(PR_OWNER_APPT_ID));
        EXPECT_EQ(AppointmentOids().size(), before);
        if (existing) {
            PoomRef<IAppointment> appt;
            Fetch(static_cast<uint64_t>(AppointmentWithId(Bytes(kGid, sizeof kGid))), IID_IAppointment, appt);
            // The existing appointment keeps its subject; the cancellation's "Canceled:" subject
            // does not reach it.
            EXPECT_EQ(TakeText([&] { BSTR s = nullptr; appt->get_Subject(&s); return s; }()), u"Design review");
        } else {
            // Without an appointment the message itself tells what was canceled.
            auto back = ReadMeeting<CMeetingReq>(added->Descr.Local, ITEM_TYPE_MEETING_REQUEST);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(U(back->GetSummary()), u"Canceled: Design review");
            EXPECT_EQ(U(back->GetLocation()), u"Room 4");
            EXPECT_EQ(back->GetMeetingStatus(), CCalendar::MEETING_STATUS_CANCELED_RECEIVED);
        }
    }
}

TEST_F(PimMeetingMessages, AppointmentStampDecidesWhetherARequestRestampsIt)
{
    struct Row {
        const char* name;
        SYSTEMTIME second;  // the delivery date of the second request
        SYSTEMTIME expected;
    };
    const SYSTEMTIME first = Date(2026, 5, 1, 8, 0, 0);
    // The first request is delivered on 1 May 08:00. A second one delivered on 3 May is newer and
    // moves the stamp to 3 May. One from 20 April, or one at the same time, leaves 1 May.
    const Row rows[] = {
        {"newer request replaces the stamp", Date(2026, 5, 3, 8, 0, 0), Date(2026, 5, 3, 8, 0, 0)},
        {"older request keeps it", Date(2026, 4, 20, 8, 0, 0), first},
        {"the same time keeps it", first, first},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own id from a counter, so each row has its own appointment; three in
        // all at the end.
        const unsigned char gid[] = {0x04, 0x00, 0x00, 0x00, 0x55, static_cast<unsigned char>(i++)};
        CMeetingReq request = Request(gid, sizeof gid);
        request.SetDeliveryDate(first);
        ASSERT_EQ(AddMeeting(request, ITEM_TYPE_MEETING_REQUEST), MSG_INTERFACE_RET_OK);
        const LONG oid = AppointmentWithId(Bytes(gid, sizeof gid));
        ASSERT_NE(oid, 0);
        request.SetDeliveryDate(row.second);
        request.SetSummary(u"Design review (moved)");
        // The second request has the same id, so it must update the row's appointment, not add
        // another.
        ASSERT_EQ(AddMeeting(request, ITEM_TYPE_MEETING_REQUEST), MSG_INTERFACE_RET_OK);
        EXPECT_EQ(AppointmentWithId(Bytes(gid, sizeof gid)), oid) << "one appointment per meeting";
        EXPECT_EQ(CompareFileTimeValue(Stamp(oid), Ft(row.expected)), 0);
        // The appointment itself is rewritten either way.
        PoomRef<IAppointment> appt;
        Fetch(static_cast<uint64_t>(oid), IID_IAppointment, appt);
        EXPECT_EQ(TakeText([&] { BSTR s = nullptr; appt->get_Subject(&s); return s; }()), u"Design review (moved)");
    }
    // One appointment per row, and none extra from the second requests.
    EXPECT_EQ(AppointmentOids().size(), 3u);
}

TEST_F(PimMeetingMessages, ResponsesSetTheAttendeesAnswerAndReadBack)
{
    ASSERT_EQ(AddMeeting(Request(), ITEM_TYPE_MEETING_REQUEST), MSG_INTERFACE_RET_OK);
    const LONG oid = AppointmentWithId(Bytes(kGid, sizeof kGid));
    ASSERT_NE(oid, 0);
    struct Row {
        CMeetingResponse::EResponseStatus status;
        const char16_t* cls;
        LONG poomStatus;  // Bob's answer in the appointment afterwards
    };
    // Each row gives the response status, the message class the response is written with, and the
    // second attendee's status afterwards in the appointment. No response leaves that attendee
    // tentative.
    const Row rows[] = {
        {CMeetingResponse::RESPONSE_ACCEPTED, u"IPM.Schedule.Meeting.Resp.Pos", olResponseAccepted},
        {CMeetingResponse::RESPONSE_DECLINED, u"IPM.Schedule.Meeting.Resp.Neg", olResponseDeclined},
        {CMeetingResponse::RESPONSE_TENTATIVE, u"IPM.Schedule.Meeting.Resp.Tent", olResponseTentative},
        {CMeetingResponse::RESPONSE_NONE, u"IPM.Schedule.Meeting.Resp.None", olResponseTentative},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.status));
        // The sender's address is given in upper case; below it is matched and read back in lower
        // case.
        CMeetingResponse response = Response(row.status, u"BOB@example.com");
        // Only the tentative answer proposes a new time, so only its message has the propose-time
        // flag at 1.
        if (row.status == CMeetingResponse::RESPONSE_TENTATIVE) {
            response.SetProposedStartTime(Date(2026, 5, 5, 14, 0));
            response.SetProposedEndTime(Date(2026, 5, 5, 15, 0));
        }
        std::unique_ptr<CDBFTItem> added;
        ASSERT_EQ(AddMeeting(response, ITEM_TYPE_MEETING_RESPONSE, &added), MSG_INTERFACE_RET_OK);
        auto p = Open(EntryId(*added));
        EXPECT_EQ(p->Text(PR_MESSAGE_CLASS), row.cls);
        // The response is linked to the appointment made by the request with the same id.
        EXPECT_EQ(p->Long(PR_OWNER_APPT_ID), oid);
        EXPECT_EQ(p->Text(PR_SENDER_EMAIL_ADDRESS), u"Bob <bob@example.com>");
        EXPECT_EQ(p->Long(p->names[MR_PROPOSE_TIME]), row.status == CMeetingResponse::RESPONSE_TENTATIVE ? 1 : 0);

        // The appointment is read through the adapter first, and then its recipients are checked
        // directly.
        auto calendar = Read<CCalendar>(static_cast<uint64_t>(oid), ITEM_TYPE_CALENDAR);
        ASSERT_NE(calendar, nullptr);
        LONG bob = -1;
        PoomRef<IAppointment> appt;
        Fetch(static_cast<uint64_t>(oid), IID_IAppointment, appt);
        PoomRef<IRecipients> recipients;
        ASSERT_EQ(appt->get_Recipients(recipients.out()), S_OK);
        INT count = 0;
        recipients->get_Count(&count);
        // Recipients are indexed from 1. bob stays -1 if no recipient has the lowered address.
        for (INT i = 1; i <= count; ++i) {
            PoomRef<IRecipient> r;
            recipients->Item(i, r.out());
            BSTR address = nullptr;
            r->get_Address(&address);
            if (TakeText(address) == u"bob@example.com") {
                PoomRef<IRecipient2> r2;
                ASSERT_EQ(r->QueryInterface(IID_IRecipient2, r2.outVoid()), S_OK);
                r2->get_ResponseStatus(&bob);
            }
        }
        EXPECT_EQ(bob, row.poomStatus);

        auto back = ReadMeeting<CMeetingResponse>(added->Descr.Local, ITEM_TYPE_MEETING_RESPONSE);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetResponseStatus(), row.status);
        EXPECT_EQ(U(back->GetSummary()), u"Accepted: Design review");
        EXPECT_EQ(U(back->GetSender().GetAddress()), u"bob@example.com");
        // The response itself names no organizer; the adapter takes it from the appointment the
        // response belongs to.
        EXPECT_EQ(U(back->GetOrganizer().GetAddress()), u"ann@example.com") << "from the appointment";
        const unsigned char* id = nullptr;
        const unsigned int idLength = back->GetGlobaObjectId(id);
        EXPECT_EQ(Bytes(id, idLength), Bytes(kGid, sizeof kGid));
        SYSTEMTIME proposed{};
        back->GetProposedStartTime(proposed);
        // A response without a proposal reads back with a zero proposed time.
        EXPECT_EQ(proposed.wYear, row.status == CMeetingResponse::RESPONSE_TENTATIVE ? 2026 : 0);
        EXPECT_EQ(proposed.wHour, row.status == CMeetingResponse::RESPONSE_TENTATIVE ? 14 : 0);
    }
}

TEST_F(PimMeetingMessages, UpdatesChangeOnlyTheReadStateAndAttachmentIds)
{
    CMeetingReq request = Request();
    CAttachment att;
    const unsigned char data[] = "BEGIN:VCALENDAR";
    // An attachment with remote id 41; adding the request records one attachment cell with that
    // id.
    ASSERT_EQ(att.Add(u"invite.ics", u"text/calendar", data, sizeof data - 1), MESSAGE_ITEM_RET_OK);
    att.SetId(41);
    CAttachmentArray atts;
    atts.Add(att);
    request.SetAttachments(atts);
    std::unique_ptr<CDBFTItem> added;
    ASSERT_EQ(AddMeeting(request, ITEM_TYPE_MEETING_REQUEST, &added), MSG_INTERFACE_RET_OK);
    const LONG oid = AppointmentWithId(Bytes(kGid, sizeof kGid));
    ASSERT_EQ(added->m_attachCells.GetSize(), 1);
    EXPECT_EQ(added->m_attachCells[0].Remote, 41u);

    // With data: the read state and the attachment ids, nothing else.
    CMeetingReq changed = request;
    changed.SetSummary(u"Something else");
    changed.SetLocation(u"Elsewhere");
    changed.SetRead(1);
    CAttachmentArray renumbered;
    att.SetId(77);
    renumbered.Add(att);
    changed.SetAttachments(renumbered);
    CDBFTItem record = *added;
    // The cells are cleared, so after the update they must have been rebuilt from the new content:
    // one cell with id 77.
    record.m_attachCells.RemoveAll();
    EXPECT_EQ(m_adapter->CommandUpdate(&record, &changed), MSG_INTERFACE_RET_OK);
    auto p = Open(EntryId(*added));
    EXPECT_EQ(p->Long(PR_MESSAGE_FLAGS) & MSGFLAG_READ, MSGFLAG_READ);
    // Subject and location keep the values first written, and so does the appointment's subject
    // below.
    EXPECT_EQ(p->Text(PR_SUBJECT), u"Design review");
    EXPECT_EQ(p->Text(p->names[MR_WHERE]), u"Room 4");
    ASSERT_EQ(record.m_attachCells.GetSize(), 1);
    EXPECT_EQ(record.m_attachCells[0].Remote, 77u);
    PoomRef<IAppointment> appt;
    Fetch(static_cast<uint64_t>(oid), IID_IAppointment, appt);
    EXPECT_EQ(TakeText([&] { BSTR s = nullptr; appt->get_Subject(&s); return s; }()), u"Design review");
    EXPECT_EQ(AppointmentOids().size(), 1u) << "an update makes no appointment";

    // Without data: the descriptor's read flag only, either way.
    for (uint32_t flags : {0u, static_cast<uint32_t>(DB_FLAG_READ)}) {
        CDBFTItem bare = *added;
        bare.m_pItem = nullptr;
        bare.Descr.Flags = flags;
        EXPECT_EQ(m_adapter->CommandUpdate(&bare, nullptr), MSG_INTERFACE_RET_OK);
        EXPECT_EQ(p->Long(PR_MESSAGE_FLAGS) & MSGFLAG_READ, flags ? MSGFLAG_READ : 0);
        EXPECT_EQ(p->Text(PR_SUBJECT), u"Design review");
    }

    // A response with data is rewritten completely.
    std::unique_ptr<CDBFTItem> answer;
    ASSERT_EQ(AddMeeting(Response(CMeetingResponse::RESPONSE_ACCEPTED), ITEM_TYPE_MEETING_RESPONSE, &answer),
              MSG_INTERFACE_RET_OK);
    CMeetingResponse declined = Response(CMeetingResponse::RESPONSE_DECLINED);
    declined.SetSummary(u"Declined: Design review");
    CDBFTItem answerRecord = *answer;
    EXPECT_EQ(m_adapter->CommandUpdate(&answerRecord, &declined), MSG_INTERFACE_RET_OK);
    auto q = Open(EntryId(*answer));
    EXPECT_EQ(q->Text(PR_MESSAGE_CLASS), u"IPM.Schedule.Meeting.Resp.Neg");
    EXPECT_EQ(q->Text(PR_SUBJECT), u"Declined: Design review");
}

TEST_F(PimMeetingMessages, MessageLackingAnyOfTheTenMeetingPropertiesIsNotRead)
{
    // The ten meeting properties every request and response must have. Each is removed in turn
    // from a fresh message of each type.
    const MRProp ten[] = {MR_GLOBAL_OBJID,          MR_WHERE,        MR_ALL_DAY,          MR_REQUIRED_ATTENDEES,
                          MR_OPTIONAL_ATTENDEES,    MR_NO_RESPONSE_REQUESTED, MR_OWNER_CRITICAL_CHANGE,
                          MR_PROPOSE_TIME,          MR_PROPOSE_TIME_END,      MR_PROPOSE_TIME_START};
    for (MRProp gone : ten) {
        SCOPED_TRACE(static_cast<int>(gone));
        for (MESSAGE_ITEM_TYPE type : {ITEM_TYPE_MEETING_REQUEST, ITEM_TYPE_MEETING_RESPONSE}) {
            std::unique_ptr<CDBFTItem> added;
            const MSG_INTERFACE_RET_CODE written =
                type == ITEM_TYPE_MEETING_REQUEST
                    ? AddMeeting(Request(), type, &added)
                    : AddMeeting(Response(CMeetingResponse::RESPONSE_ACCEPTED), type, &added);
            ASSERT_EQ(written, MSG_INTERFACE_RET_OK);
            MSG_INTERFACE_RET_CODE r;
            // The complete message reads first, so the failure below comes only from the removed
            // property.
            ReadMeeting<CItemBase>(added->Descr.Local, type, &r);
            EXPECT_EQ(r, MSG_INTERFACE_RET_OK) << "complete, it reads";
            auto p = Open(EntryId(*added));
            // The message's tag for the removed property, from the names resolved on opening.
            SizedSPropTagArray(1, tag) = {1, {p->names[gone]}};
            ASSERT_EQ(p->m->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tag), nullptr), S_OK);
            std::unique_ptr<CItemBase> out = ReadMeeting<CItemBase>(added->Descr.Local, type, &r);
            // A message missing that property is reported as a store error, and no content is
            // returned.
            EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR);
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST_F(PimMeetingMessages, ListingGivesMeetingItemsWithTheirGlobalIdDigest)
{
    std::unique_ptr<CDBFTItem> request, response;
    ASSERT_EQ(AddMeeting(Request(), ITEM_TYPE_MEETING_REQUEST, &request), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(AddMeeting(Response(CMeetingResponse::RESPONSE_ACCEPTED), ITEM_TYPE_MEETING_RESPONSE, &response),
              MSG_INTERFACE_RET_OK);
    // Both meeting items are listed from the Inbox.
    const auto listed = FolderChildren(FolderId(MAPI_FOLDER_INBOX));
    ASSERT_EQ(listed.size(), 2u);
    // A request carrying only the global id. Its digest must match the listed request's digest,
    // because the digest is built from that id.
    CMeetingReq expected;
    expected.SetGlobaObjectId(kGid, sizeof kGid);
    CItemDigest digest;
    ASSERT_EQ(expected.GetDigest(digest), MESSAGE_ITEM_RET_OK);
    for (const auto& d : listed) {
        const bool isRequest = d->Descr.Local == request->Descr.Local;
        SCOPED_TRACE(isRequest);
        EXPECT_EQ(d->Descr.Type, isRequest ? ITEM_TYPE_MEETING_REQUEST : ITEM_TYPE_MEETING_RESPONSE);
        MESSAGE_ITEM_TYPE t;
        const void* bytes = nullptr;
        unsigned int size = 0;
        // The digest's bytes must not be empty, and it must carry the descriptor's local id.
        d->m_Digest.GetRO(t, bytes, size);
        ASSERT_GT(size, 0u);
        EXPECT_EQ(d->m_Digest.Local(), d->Descr.Local);
        if (isRequest) {
            EXPECT_EQ(expected.IsItemTheSame(d->m_Digest, DIGEST_COMPARE_DEFAULT), 1);
        }
    }
    // Deleting a request in the Inbox removes it for good.
    CDBFTItem gone = *request;
    EXPECT_EQ(m_adapter->CommandDelete(&gone), MSG_INTERFACE_RET_OK);
    // Only the response stays in the Inbox. The deleted-items folder stays empty, because the
    // request is not moved there.
    EXPECT_EQ(StoreHelper::Count(m_inbox), 1u);
    EXPECT_EQ(StoreHelper::Count(m_deleted), 0u);
}

// ------------------------------------------------------------------ refused writes

TEST_F(PimMeetingMessages, RefusedWritesFailTheAddAndLeaveNothingBehind)
{
    struct Row {
        const char* name;
        std::function<void()> inject;
        bool response;
    };
    // Each row refuses one MAPI or database operation during the add. Rows that refuse the same
    // operation use their extra arguments to pick the point in the write named by the row.
    // Response rows add a response to an existing appointment.
    const Row rows[] = {
        {"message not created", [] { InjectMapiFault(MapiOp::CreateMessage, MAPI_E_NO_ACCESS); }, false},
        {"meeting names refused", [] { InjectMapiFault(MapiOp::GetIDsFromNames, MAPI_E_NO_ACCESS); }, false},
        {"properties refused", [] { InjectMapiFault(MapiOp::SetProps, MAPI_E_NO_ACCESS); }, false},
        {"repetition refused", [] { InjectMapiFault(MapiOp::SetProps, MAPI_E_NO_ACCESS, 1, 1); }, false},
        {"body refused", [] { InjectMapiFault(MapiOp::StreamWrite, MAPI_E_NO_ACCESS); }, false},
        {"recipients refused", [] { InjectMapiFault(MapiOp::ModifyRecipients, MAPI_E_NO_ACCESS, 0); }, false},
        {"appointment not created", [] { InjectPoomFault(PoomOp::CreateItem, E_FAIL); }, false},
        {"appointment not saved", [] { InjectPoomFault(PoomOp::Save, E_FAIL); }, false},
        {"appointment's meeting properties refused", [] { InjectPoomFault(PoomOp::SetProps, E_FAIL); }, false},
        {"stamp refused", [] { InjectPoomFault(PoomOp::SetProps, E_FAIL, 1, 1); }, false},
        {"intended busy status refused", [] { InjectPoomFault(PoomOp::SetProps, E_FAIL, 1, 2); }, false},
        {"appointment id on the message refused",
         [] { InjectMapiFault(MapiOp::SetProps, MAPI_E_NO_ACCESS, 1, 2); }, false},
        {"response properties refused", [] { InjectMapiFault(MapiOp::SetProps, MAPI_E_NO_ACCESS); }, true},
        {"answer not saved in the appointment", [] { InjectPoomFault(PoomOp::Save, E_FAIL); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();  // a fresh device root for each row
        // A response needs the request's appointment, so that is added before the counts are
        // taken.
        if (row.response) {
            ASSERT_EQ(AddMeeting(Request(), ITEM_TYPE_MEETING_REQUEST), MSG_INTERFACE_RET_OK);
        }
        const ULONG messages = StoreHelper::Count(m_inbox);
        const size_t appointments = AppointmentOids().size();
        row.inject();
        std::unique_ptr<CDBFTItem> added;
        const MSG_INTERFACE_RET_CODE r =
            row.response ? AddMeeting(Response(CMeetingResponse::RESPONSE_ACCEPTED), ITEM_TYPE_MEETING_RESPONSE)
                         : AddMeeting(Request(), ITEM_TYPE_MEETING_REQUEST, &added);
        // Faults are cleared before the checks and before the retry, so only the armed command met
        // the refusal.
        ClearMapiFaults();
        ClearPoomFaults();
        // Each refusal, MAPI or database, ends the add with a store error.
        EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR);
        EXPECT_EQ(StoreHelper::Count(m_inbox), messages) << "no half-written message";
        EXPECT_EQ(AppointmentOids().size(), appointments) << "no orphan appointment";
        // Afterwards the same command succeeds.
        EXPECT_EQ(row.response ? AddMeeting(Response(CMeetingResponse::RESPONSE_ACCEPTED), ITEM_TYPE_MEETING_RESPONSE)
                               : AddMeeting(Request(), ITEM_TYPE_MEETING_REQUEST),
                  MSG_INTERFACE_RET_OK);
        // One appointment in all: the retried request made it, or the response rows' earlier
        // request made it.
        EXPECT_EQ(AppointmentOids().size(), 1u);
    }
}

// ------------------------------------------------------------------ the queue of outgoing requests

TEST(PimMeetingQueue, EachElementIsConsumedByExactlyOneEvent)
{
    CMeetingRequestsQueue q;
    MAPIItem request;
    request.Descr.Local = 7;
    // Any non-null pointer works here; Snapshot must show it dropped.
    request.m_pItem = reinterpret_cast<CItemBase*>(&q);  // never kept: the queue drops the content
    MAPIItem out;
    // Request first: it waits; the appointment's fetch hands it out once.
    EXPECT_FALSE(q.TakeCalendarSentOrWait("A", request));
    ASSERT_EQ(q.Snapshot().size(), 1u);
    EXPECT_EQ(q.Snapshot()[0].m_Request.m_pItem, nullptr);
    // No request waits for meeting B, so this fetch leaves a mark for B and returns false.
    EXPECT_FALSE(q.TakeWaitingOrMark("B", out)) << "another meeting";
    // A's waiting request is handed out once and leaves the queue.
    EXPECT_TRUE(q.TakeWaitingOrMark("A", out));
    EXPECT_EQ(out.Descr.Local, 7u);
    // Appointment first: one mark however often it is fetched; the request consumes it.
    EXPECT_FALSE(q.TakeWaitingOrMark("A", out));
    EXPECT_FALSE(q.TakeWaitingOrMark("A", out));
    auto all = q.Snapshot();
    ASSERT_EQ(all.size(), 2u);  // the marks of B and A
    EXPECT_TRUE(all[0].m_bCalendarSent && all[1].m_bCalendarSent);
    // The request finds A's mark and consumes it, so it can go at once.
    EXPECT_TRUE(q.TakeCalendarSentOrWait("A", request));
    EXPECT_FALSE(q.TakeCalendarSentOrWait("A", request)) << "the mark went with the first request";
    EXPECT_TRUE(q.TakeWaitingOrMark("A", out)) << "the second request waits for the next fetch";
    // B's mark from the start is consumed, which leaves the queue empty.
    EXPECT_TRUE(q.TakeCalendarSentOrWait("B", request));
    EXPECT_TRUE(q.Snapshot().empty());
}

// ------------------------------------------------------------------ reports of the user's meeting items

class PimMeetingReports : public PimMeetingMessages {
protected:
    // The user's own request (as the mail program composes it): written into the
    // Inbox with its appointment, then moved into the Outbox.
    std::string OwnRequestInOutbox(const unsigned char* gid, size_t length, LONG* oid, bool move = true)
    {
        CMeetingReq own = Request(gid, length);
        own.SetOrganizer(CRecipient(u"Kavro User", u"kavro.user@example.com"));
        own.SetSender(own.GetOrganizer());
        std::unique_ptr<CDBFTItem> added;
        EXPECT_EQ(AddMeeting(own, ITEM_TYPE_MEETING_REQUEST, &added), MSG_INTERFACE_RET_OK);
        *oid = AppointmentWithId(Bytes(gid, length));
        // The appointment's oid is returned through *oid; the message's entry id is the return
        // value.
        const std::string id = EntryId(*added);
        if (move)
            Move(id, m_inbox, m_outbox);
        return id;
    }
    // What the contacts/calendar database tells the adapter when another program made
    // the appointment.
    void AnnounceCreated(LONG oid)
    {
        PostMessage(m_adapter->GetNotificationWindow(), PIM_ITEM_CREATED_REMOTE, static_cast<WPARAM>(oid),
                    olFolderCalendar);
    }
    // Reads the appointment through the adapter, as the engine does after a calendar report; that
    // read is what releases a waiting request.
    void EngineFetches(LONG oid) { ASSERT_NE(Read<CCalendar>(static_cast<uint64_t>(oid), ITEM_TYPE_CALENDAR), nullptr); }
};

TEST_F(PimMeetingReports, RequestSeenBeforeItsAppointmentWaitsUntilTheEngineFetchedIt)
{
    LONG oid = 0;
    const std::string id = OwnRequestInOutbox(kGid, sizeof kGid, &oid);
    ASSERT_NE(oid, 0);
    // The request in the Outbox is not reported yet: its appointment has not reached the engine.
    ExpectNoMore(0);
    // It waits in the queue under its global id, with no mark that the appointment was sent.
    auto queued = m_adapter->m_MeetingQueue.Snapshot();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_FALSE(queued[0].m_bCalendarSent);
    EXPECT_EQ(queued[0].m_GlobalId, Bytes(kGid, sizeof kGid));

    // The appointment's announcement is reported first, as a calendar item.
    AnnounceCreated(oid);
    ASSERT_TRUE(m_sink.WaitFor(1));
    EXPECT_EQ(m_sink.At(0).descr.Type, ITEM_TYPE_CALENDAR);
    // The engine's fetch releases the waiting request, reported as added in the Outbox with a
    // digest.
    EngineFetches(oid);
    ASSERT_TRUE(m_sink.WaitFor(2));
    const Received& r = m_sink.At(1);
    EXPECT_EQ(r.descr.Type, ITEM_TYPE_MEETING_REQUEST);
    EXPECT_EQ(r.descr.State, DB_STATE_ADD);
    EXPECT_EQ(r.descr.Local, MapiObjectId(Eid(id)));
    EXPECT_EQ(r.descr.Parent, FolderId(MAPI_FOLDER_OUTBOX));
    EXPECT_TRUE(r.hasDigest);
    EXPECT_EQ(r.digest.Local(), r.descr.Local);
    EXPECT_TRUE(m_adapter->m_MeetingQueue.Snapshot().empty());
    // A second fetch sends nothing more.
    EngineFetches(oid);
    ExpectNoMore(2);
}

TEST_F(PimMeetingReports, RequestSeenAfterItsAppointmentReachedTheEngineGoesAtOnce)
{
    LONG oid = 0;
    // Not moved yet: the appointment goes through the engine first, and the request follows.
    const std::string id = OwnRequestInOutbox(kGid, sizeof kGid, &oid, false);
    AnnounceCreated(oid);
    ASSERT_TRUE(m_sink.WaitFor(1));
    EngineFetches(oid);
    // Repeated fetches still leave one mark.
    EngineFetches(oid);  // fetched again: still one mark
    auto marks = m_adapter->m_MeetingQueue.Snapshot();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks[0].m_bCalendarSent);
    ExpectNoMore(1);
    // The request arrives after its mark, so it is reported at once with its content, and the mark
    // is consumed.
    Move(id, m_inbox, m_outbox);
    ASSERT_TRUE(m_sink.WaitFor(2));
    const Received& r = m_sink.At(1);
    EXPECT_EQ(r.descr.Type, ITEM_TYPE_MEETING_REQUEST);
    EXPECT_EQ(r.descr.Local, MapiObjectId(Eid(id)));
    auto* content = dynamic_cast<CMeetingReq*>(r.content.get());
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(U(content->GetSummary()), u"Design review");
    EXPECT_TRUE(m_adapter->m_MeetingQueue.Snapshot().empty());
    // An appointment that is not the one last added sends nothing and leaves no mark.
    LONG other = 0;
    OwnRequestInOutbox(kOtherGid, sizeof kOtherGid, &other, false);
    EngineFetches(other);
    EXPECT_TRUE(m_adapter->m_MeetingQueue.Snapshot().empty());
}

TEST_F(PimMeetingReports, ForwardedRequestAndRequestWithoutIdAreRemovedFromTheOutbox)
{
    // Somebody else's meeting sent on: a forward.
    std::unique_ptr<CDBFTItem> added;
    ASSERT_EQ(AddMeeting(Request(), ITEM_TYPE_MEETING_REQUEST, &added), MSG_INTERFACE_RET_OK);
    Move(EntryId(*added), m_inbox, m_outbox);
    // A meeting item without a global id.
    IMAPIFolder* drafts = m_store->Folder(m_store->StoreBinary(PR_CE_IPM_DRAFTS_ENTRYID));
    ASSERT_NE(drafts, nullptr);
    const std::string bare = StoreHelper::MakeMessage(drafts, u"no id");
    {
        IMessage* m = m_store->Message(bare);
        SPropValue v{};
        v.ulPropTag = PR_MESSAGE_CLASS;
        v.Value.lpszW = const_cast<LPWSTR>(u"IPM.Schedule.Meeting.Resp.Pos");
        ASSERT_EQ(m->SetProps(1, &v, nullptr), S_OK);
        m->Release();
    }
    Move(bare, drafts, m_outbox);
    drafts->Release();
    // Polls in short waits, up to 200 times, until the adapter has removed both messages from the
    // Outbox.
    for (int i = 0; i < 200 && StoreHelper::Count(m_outbox) > 0; ++i) {
        m_sink.WaitFor(1, 10);
    }
    EXPECT_EQ(StoreHelper::Count(m_outbox), 0u);
    // Neither message is reported to the engine.
    ExpectNoMore(0);
    const SystemMessageBoxView box = CurrentSystemMessageBox();
    EXPECT_TRUE(box.shown);
    EXPECT_EQ(box.caption, u"Error");
    EXPECT_EQ(box.text, u"No support for forwarding meeting requests yet.");
    DismissSystemMessageBox();
    const std::u16string journal = ReadJournal(m_root);
    EXPECT_NE(journal.find(u"\"kind\":\"messagebox\""), std::u16string::npos);
    const std::u16string line = u"\"caption\":\"Error\",\"text\":\"No support for forwarding meeting requests yet.\"";
    // The error box appears once for the two messages: a second search, from just past the first
    // match, finds nothing.
    const size_t first = journal.find(line);
    EXPECT_NE(first, std::u16string::npos);
    EXPECT_EQ(journal.find(line, first + 1), std::u16string::npos) << "the box is journaled once";
}

TEST_F(PimMeetingReports, ResponseInTheOutboxAndMeetingItemsOfTheInboxAreReported)
{
    ASSERT_EQ(AddMeeting(Request(), ITEM_TYPE_MEETING_REQUEST), MSG_INTERFACE_RET_OK);
    std::unique_ptr<CDBFTItem> response, incoming;
    // A tentative answer from the owner's own address, moved into the Outbox, so it counts as the
    // user's response.
    CMeetingResponse own = Response(CMeetingResponse::RESPONSE_TENTATIVE, u"kavro.user@example.com");
    ASSERT_EQ(AddMeeting(own, ITEM_TYPE_MEETING_RESPONSE, &response), MSG_INTERFACE_RET_OK);
    Move(EntryId(*response), m_inbox, m_outbox);
    ASSERT_TRUE(m_sink.WaitFor(1));
    // It is reported as added, with its content and response status.
    EXPECT_EQ(m_sink.At(0).descr.Type, ITEM_TYPE_MEETING_RESPONSE);
    EXPECT_EQ(m_sink.At(0).descr.State, DB_STATE_ADD);
    auto* answer = dynamic_cast<CMeetingResponse*>(m_sink.At(0).content.get());
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->GetResponseStatus(), CMeetingResponse::RESPONSE_TENTATIVE);

    // The user reads and deletes a request in the Inbox.
    ASSERT_EQ(AddMeeting(Request(kOtherGid, sizeof kOtherGid), ITEM_TYPE_MEETING_REQUEST, &incoming),
              MSG_INTERFACE_RET_OK);
    const std::string id = EntryId(*incoming);
    IMessage* m = m_store->Message(id);
    // Marking the request read is reported as an update carrying the read flag.
    ASSERT_EQ(StoreHelper::SetLong(m, PR_MESSAGE_FLAGS, MSGFLAG_READ), S_OK);
    m->Release();
    ASSERT_TRUE(m_sink.WaitFor(2));
    // Moving it to deleted items is reported as a delete. Both reports keep the Inbox as parent
    // and a non-zero modification time.
    Move(id, m_inbox, m_deleted);
    ASSERT_TRUE(m_sink.WaitFor(3));
    for (size_t i : {1u, 2u}) {
        const Received& r = m_sink.At(i);
        EXPECT_EQ(r.descr.Type, ITEM_TYPE_MEETING_REQUEST);
        EXPECT_EQ(r.descr.Local, MapiObjectId(Eid(id)));
        EXPECT_EQ(r.descr.Parent, FolderId(MAPI_FOLDER_INBOX));
        EXPECT_NE(r.restrictTime, 0u) << "the modification time";
    }
    EXPECT_EQ(m_sink.At(1).descr.State, DB_STATE_UPDATE);
    EXPECT_EQ(m_sink.At(1).descr.Flags & DB_FLAG_READ, static_cast<uint32_t>(DB_FLAG_READ));
    EXPECT_EQ(m_sink.At(2).descr.State, DB_STATE_DELETE);
    // Exactly three reports: no extra one from the move or the read.
    ExpectNoMore(3);
}

TEST_F(PimMeetingReports, MeetingItemsAreNotReportedWhileTheCalendarIsNotWatched)
{
    CMAAccount account = MakeAccount();
    // The folder types to sync are replaced, so that, as the test's name states, the calendar is
    // not watched.
    int flags[FOLDER_TYPE_COUNT] = {0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0};
    account.SetFolderTypesToSync(flags);
    m_adapter->SetAccount(account);
    std::unique_ptr<CDBFTItem> response;
    ASSERT_EQ(AddMeeting(Response(CMeetingResponse::RESPONSE_ACCEPTED, u"kavro.user@example.com"),
                         ITEM_TYPE_MEETING_RESPONSE, &response),
              MSG_INTERFACE_RET_OK);
    Move(EntryId(*response), m_inbox, m_outbox);
    // Nothing is reported, and the response stays in the Outbox instead of being removed, unlike
    // the forward above.
    ExpectNoMore(0);
    EXPECT_EQ(StoreHelper::Count(m_outbox), 1u) << "left alone";
}

}  // namespace
}  // namespace adaptertest
