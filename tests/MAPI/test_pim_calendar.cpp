// Appointments through the adapter: the members both ways for each peer kind, the
// enumerations, reminders, meeting status, attendees, global ids, recurrence with
// its exceptions, and times across daylight-saving changes.
#include <cmath>
#include <cstring>

#include "MAPI/src/pimstore/pim_helpers.h"
#include "Platform/Clock.h"
#include "Platform/DeviceProfile.h"
#include "pim_fixture.h"

namespace adaptertest {
namespace {

// Formats only the date and time of day, leaving out weekday and milliseconds, so EXPECT_EQ
// failures print readable times and the compared values are the same fields.
std::string Show(const SYSTEMTIME& st)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return buf;
}

// The baseline appointment's times are UTC, as the engine gives them; 10 March 2026 is a Tuesday,
// which the weekly rules below rely on with mask 0x04.
CCalendar Sample()
{
    CCalendar c;
    c.SetSummary(u"Planning");
    c.SetLocation(u"Room 4");
    c.SetDescription(u"Agenda: figures");
    c.SetStartDate(Date(2026, 3, 10, 8, 0));
    c.SetEndDate(Date(2026, 3, 10, 9, 30));
    c.SetReminderMinutes(10);
    c.SetSensitivity(SENSITIVITY_PRIVATE);
    c.SetBusyStatus(BUSY_TENTATIVE);
    c.SetIntendedBusyStatus(BUSY_TENTATIVE);
    return c;
}

// A conversion failure is reported through EXPECT_TRUE and the test continues with date 0.
DATE OleOf(const SYSTEMTIME& st)
{
    DATE d = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &d));
    return d;
}
// Same pattern as OleOf: a failed conversion is reported and yields a zeroed SYSTEMTIME.
SYSTEMTIME SysOf(DATE d)
{
    SYSTEMTIME st{};
    EXPECT_TRUE(VariantTimeToSystemTime(d, &st));
    return st;
}

class PimCalendar : public PimTest {
protected:
    // Adds a Sample with no organizer, reads back the organizer address the adapter filled in,
    // then deletes the item so later folder counts are not disturbed. It returns an empty string
    // if the read fails.
    CRMString ReplyAddress()
    {
        CCalendar lone = Sample();
        uint64_t oid = 0;
        EXPECT_EQ(AddPim(lone, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
        auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        EXPECT_EQ(DeletePim(oid, ITEM_TYPE_CALENDAR), MSG_INTERFACE_RET_OK);
        return back ? back->GetOrganizer().GetAddress() : CRMString();
    }
    // The appointment's stored values through the user's view.
    void Stored(uint64_t oid, DATE* start, DATE* end = nullptr)
    {
        PoomRef<IAppointment> a;
        Fetch(oid, IID_IAppointment, a);
        if (start) {
            ASSERT_EQ(a->get_Start(start), S_OK);
        }
        if (end) {
            ASSERT_EQ(a->get_End(end), S_OK);
        }
    }
};

// Every member the handset keeps comes back for every peer kind; the start and end
// come back as the same UTC instants (stored as Berlin wall time).
TEST_F(PimCalendar, MembersRoundTripForEachPeerKind)
{
    // TzScope holds the zone for the whole test, so Berlin local time is what the handset stores
    // for every peer kind.
    TzScope tz("Europe/Berlin");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // Every peer kind is written and read with the same item; kind 3 differs only in dropping the
    // recurrence, as checked below.
    for (uint32_t kind : {1u, 2u, 3u, 5u}) {
        SetKind(kind);
        CCalendar c = Sample();
        CRecurrence rule;
        rule.SetRecurrent(1);
        rule.SetRecType(REC_TYPE_WEEKLY);
        rule.SetInterval(2);
        // Bit 0x02 is Monday (see the exceptions test) and 0x04 is Tuesday, matching the start
        // date.
        rule.SetWeekDaysMask(0x04);  // Tuesday
        rule.SetStartDate(Date(2026, 3, 10, 8, 0));
        rule.SetTermType(REC_TERMINATE_NEVER);
        // Pattern times are minutes after midnight: 8 * 60 = 480 is 08:00, and 9 * 60 + 30 = 570
        // is 09:30.
        rule.SetStartMin(8 * 60);
        rule.SetEndMin(9 * 60 + 30);
        c.SetRecurrence(rule);
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK) << kind;
        DATE start = 0, end = 0;
        Stored(oid, &start, &end);
        // The stored values are Berlin wall time: 08:00 UTC plus one hour in March, before the 29
        // March change, is 09:00.
        EXPECT_EQ(Show(SysOf(start)), "2026-03-10 09:00:00") << kind;  // UTC+1 in March
        EXPECT_EQ(Show(SysOf(end)), "2026-03-10 10:30:00") << kind;
        auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        ASSERT_TRUE(back);
        SYSTEMTIME s{}, e{};
        // Reading converts back, so the engine sees the same UTC values it wrote.
        back->GetStartDate(s);
        back->GetEndDate(e);
        EXPECT_EQ(Show(s), "2026-03-10 08:00:00") << kind;
        EXPECT_EQ(Show(e), "2026-03-10 09:30:00") << kind;
        EXPECT_EQ(Text(back->GetSummary()), u"Planning");
        EXPECT_EQ(Text(back->GetLocation()), u"Room 4");
        EXPECT_EQ(Text(back->GetDescription()), u"Agenda: figures");
        EXPECT_EQ(back->GetReminderMinutes(), 10u);
        EXPECT_EQ(back->GetSensitivity(), SENSITIVITY_PRIVATE);
        EXPECT_EQ(back->GetBusyStatus(), BUSY_TENTATIVE);
        EXPECT_EQ(back->GetIntendedBusyStatus(), BUSY_TENTATIVE);
        EXPECT_EQ(back->GetAllDayEvent(), 0);
        CRecurrence got;
        back->GetRecurrence(got);
        // Kind 3 loses the rule both in the engine's view and in the handset's own IsRecurring
        // flag.
        if (kind == 3) {
            EXPECT_EQ(got.GetRecurrent(), 0) << "kind 3 carries no recurrence";
            VARIANT_BOOL recurring = VARIANT_TRUE;
            PoomRef<IAppointment> a;
            Fetch(oid, IID_IAppointment, a);
            a->get_IsRecurring(&recurring);
            EXPECT_EQ(recurring, VARIANT_FALSE);
        } else {
            // The other kinds keep every rule field, including the pattern minutes 480 and 570 and
            // the rule's start date in UTC.
            EXPECT_EQ(got.GetRecurrent(), 1) << kind;
            EXPECT_EQ(got.GetRecType(), REC_TYPE_WEEKLY);
            EXPECT_EQ(got.GetInterval(), 2u);
            EXPECT_EQ(got.GetWeekDaysMask(), 0x04u);
            EXPECT_EQ(got.GetTermType(), REC_TERMINATE_NEVER);
            EXPECT_EQ(got.GetStartMin(), 480u) << kind;
            EXPECT_EQ(got.GetEndMin(), 570u) << kind;
            EXPECT_EQ(Show(got.GetStartDate()), "2026-03-10 08:00:00") << kind;
        }
    }
}

// Each row writes a reminder, busy status and sensitivity, then checks what the handset stores and
// what reads back.
TEST_F(PimCalendar, RemindersBusyStatusAndSensitivity)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    // The rows show the mappings: reminder 0 means no reminder; the large reminder value is stored
    // and read as 15 minutes; busy 9 becomes busy; and sensitivity 7 reads back as 0.
    const struct {
        unsigned int reminder;
        uint32_t busy;
        uint32_t sensitivity;
        VARIANT_BOOL storedSet;
        LONG storedMinutes;  // checked when set
        LONG storedBusy;
        unsigned int readReminder;
        uint32_t readBusy;
        uint32_t readSensitivity;
    } rows[] = {
        {0, 0, 0, VARIANT_FALSE, 0, olFree, 0, BUSY_FREE, 0},
        {15, 1, 1, VARIANT_TRUE, 15, olTentative, 15, BUSY_TENTATIVE, 1},
        {0x5AE980E1u, 2, 2, VARIANT_TRUE, 15, olBusy, 15, BUSY_BUSY, 2},
        {600, 3, 3, VARIANT_TRUE, 600, olOutOfOffice, 600, BUSY_OUT_OF_OFFICE, 3},
        {5, 9, 7, VARIANT_TRUE, 5, olBusy, 5, BUSY_BUSY, 0},  // out of range: busy, normal
    };
    for (const auto& row : rows) {
        CCalendar c = Sample();
        c.SetReminderMinutes(row.reminder);
        c.SetBusyStatus(static_cast<ECalBusyStatus>(row.busy));
        c.SetSensitivity(static_cast<ECalSensitivity>(row.sensitivity));
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
        PoomRef<IAppointment> a;
        Fetch(oid, IID_IAppointment, a);
        VARIANT_BOOL set = 0;
        LONG minutes = 0, busy = 0;
        a->get_ReminderSet(&set);
        a->get_ReminderMinutesBeforeStart(&minutes);
        a->get_BusyStatus(&busy);
        EXPECT_EQ(set, row.storedSet) << row.reminder;
        // Minutes are compared only when the reminder is set, because with no reminder the stored
        // minute count is not part of the contract.
        if (row.storedSet) {
            EXPECT_EQ(minutes, row.storedMinutes) << row.reminder;
        }
        EXPECT_EQ(busy, row.storedBusy) << row.busy;
        auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->GetReminderMinutes(), row.readReminder);
        EXPECT_EQ(static_cast<uint32_t>(back->GetBusyStatus()), row.readBusy);
        EXPECT_EQ(static_cast<uint32_t>(back->GetSensitivity()), row.readSensitivity);
    }
}

// The calendar rules are changed before Start() is called. With the body switch off, the
// description is neither written on add nor read back after the user types a body on the handset.
TEST_F(PimCalendar, BodyTravelsOnlyWithTheCalendarBodySwitch)
{
    CMASyncRules rules;
    m_account.GetRulesForFolderType(FOLDER_TYPE_CALENDAR, rules);
    rules.m_bSyncBody = 0;
    m_account.SetRulesForFolderType(FOLDER_TYPE_CALENDAR, rules);
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    uint64_t oid = 0;
    ASSERT_EQ(AddPim(Sample(), ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
    PoomRef<IAppointment> a;
    Fetch(oid, IID_IAppointment, a);
    BSTR body = nullptr;
    ASSERT_EQ(a->get_Body(&body), S_OK);
    EXPECT_EQ(TakeText(body), u"") << "not written";
    // The body is put through the user's view and saved, so the empty description read afterwards
    // shows the adapter skipped reading it, not that it was missing.
    ASSERT_EQ(a->put_Body(pimimpl::Bstr(CRMString(u"typed on the handset")).get()), S_OK);
    ASSERT_EQ(a->Save(), S_OK);
    auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->GetDescription().IsEmpty()) << "not read";
}

TEST_F(PimCalendar, AttendeesOrganizerAndMeetingStatus)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    // The reply address is fetched first; the test depends on it being non-empty to tell the
    // owner's organizer rows from the others.
    const CRMString reply = ReplyAddress();
    ASSERT_FALSE(reply.IsEmpty());
    // Without recipients: no meeting, the account's reply address organizes.
    {
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(Sample(), ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
        auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        EXPECT_EQ(back->GetMeetingStatus(), CCalendar::MEETING_STATUS_NONE);
        EXPECT_EQ(Text(back->GetOrganizer().GetAddress()), Text(reply));
        EXPECT_TRUE(back->GetOrganizer().GetName().IsEmpty());
        EXPECT_EQ(back->GetAttendees().GetSize(), 0);
    }
    const struct {
        CCalendar::EMeetingStatus written;
        bool ownerOrganizes;
        LONG stored;
        CCalendar::EMeetingStatus read;
    } rows[] = {
        {CCalendar::MEETING_STATUS_ORGANIZER, true, 1, CCalendar::MEETING_STATUS_ORGANIZER},
        {CCalendar::MEETING_STATUS_RECEIVED, false, 3, CCalendar::MEETING_STATUS_RECEIVED},
        {CCalendar::MEETING_STATUS_CANCELED_ORGANIZER, true, 7, CCalendar::MEETING_STATUS_CANCELED_ORGANIZER},
        {CCalendar::MEETING_STATUS_CANCELED_RECEIVED, false, 7, CCalendar::MEETING_STATUS_CANCELED_RECEIVED},
        {CCalendar::MEETING_STATUS_NONE, false, 3, CCalendar::MEETING_STATUS_RECEIVED},
    };
    for (const auto& row : rows) {
        CCalendar c = Sample();
        // Rows marked ownerOrganizes use the account's reply address, so the owner is the
        // organizer; the others use an outside address with mixed case.
        const CRMString orgAddress = row.ownerOrganizes ? reply : CRMString(u"Boss@Example.com");
        c.SetOrganizer(CRecipient(u"The Boss", orgAddress));
        c.SetMeetingStatus(row.written);
        CRecipientArray attendees;
        CRecipient a(u"Ann", u"Ann@Example.com", 1, 2);
        CRecipient b(u"Bob", u"bob@example.com", 2, 3);
        // The attendee entry carrying the organizer's own address is left out when writing, which
        // is why two attendees read back, not three.
        CRecipient self(u"Org", orgAddress, 1, 0);  // the organizer's own entry is not written
        attendees.Add(a);
        attendees.Add(self);
        attendees.Add(b);
        c.SetAttendees(attendees);
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
        PoomRef<IAppointment> stored;
        Fetch(oid, IID_IAppointment, stored);
        PoomRef<IItem> props;
        // The raw meeting-status property is read through IItem to check the stored value: 1
        // organizer, 3 received, 7 for either cancelled form. A NONE status with attendees and an
        // outside organizer is stored as 3 and reads back as received.
        ASSERT_EQ(stored->QueryInterface(IID_IItem, props.outVoid()), S_OK);
        CEPROPID ids[1] = {PIMPR_MEETING_STATUS};
        CEPROPVAL* vals = nullptr;
        ASSERT_EQ(props->GetProps(ids, 0, 1, &vals, nullptr), S_OK);
        EXPECT_EQ(vals[0].val.lVal, row.stored) << row.written;
        // GetProps allocates the value array, and MAPIFreeBuffer releases it once the value has
        // been checked.
        MAPIFreeBuffer(vals);

        auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->GetMeetingStatus(), row.read) << row.written;
        // Organizer addresses are read back lower-cased, so the expected address is lowered before
        // it is compared.
        CRMString lowerOrg = orgAddress;
        lowerOrg.MakeLower();
        EXPECT_EQ(Text(back->GetOrganizer().GetAddress()), Text(lowerOrg));
        EXPECT_EQ(Text(back->GetOrganizer().GetName()), u"The Boss");
        ASSERT_EQ(back->GetAttendees().GetSize(), 2);
        // A, B written; B, A read; addresses lower-cased; roles and answers kept.
        EXPECT_EQ(back->GetAttendees()[0], CRecipient(u"Bob", u"bob@example.com", 2, 3));
        EXPECT_EQ(back->GetAttendees()[1], CRecipient(u"Ann", u"ann@example.com", 1, 2));
    }
}

// Simulates the user writing a "Name <address>" text into the organizer-name property on the
// handset, then checks how the adapter splits it when reading.
TEST_F(PimCalendar, OrganizerNameWithAnAddressIsSplitAndWrittenBack)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const struct {
        const char16_t* name;
        const char16_t* readName;
        const char16_t* readAddress;
    } rows[] = {
        {u"Carl Boss <Carl@Example.com>", u"Carl Boss", u"carl@example.com"},
        // No complete pair: kept as it is, the stored address stays.
        {u"carl@example.com <broken", u"carl@example.com <broken", u"boss@example.com"},
    };
    for (const auto& row : rows) {
        CCalendar c = Sample();
        c.SetOrganizer(CRecipient(u"", u"boss@example.com"));
        CRecipientArray attendees;
        CRecipient a(u"Ann", u"ann@example.com", 1, 0);
        attendees.Add(a);
        c.SetAttendees(attendees);
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
        {
            PoomRef<IAppointment> stored;
            Fetch(oid, IID_IAppointment, stored);
            PoomRef<IItem> props;
            ASSERT_EQ(stored->QueryInterface(IID_IItem, props.outVoid()), S_OK);
            CEPROPVAL v{};
            v.propid = PIMPR_MEETING_ORGANIZER_NAME;
            // The property value needs a non-const string pointer, hence the const_cast on the
            // row's literal.
            v.val.lpwstr = const_cast<WCHAR*>(row.name);
            ASSERT_EQ(props->SetProps(0, 1, &v), S_OK);
            ASSERT_EQ(props->Save(), S_OK);
        }
        auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        ASSERT_TRUE(back);
        EXPECT_EQ(Text(back->GetOrganizer().GetName()), std::u16string(row.readName));
        EXPECT_EQ(Text(back->GetOrganizer().GetAddress()), std::u16string(row.readAddress));
        PoomRef<IAppointment> stored;
        Fetch(oid, IID_IAppointment, stored);
        PoomRef<IItem> props;
        ASSERT_EQ(stored->QueryInterface(IID_IItem, props.outVoid()), S_OK);
        CEPROPID ids[1] = {PIMPR_MEETING_ORGANIZER_NAME};
        CEPROPVAL* vals = nullptr;
        ASSERT_EQ(props->GetProps(ids, 0, 1, &vals, nullptr), S_OK);
        // After the read, the stored name property holds the split name, so the adapter writes its
        // split back to the handset.
        EXPECT_EQ(std::u16string(vals[0].val.lpwstr), std::u16string(row.readName)) << "written back";
        MAPIFreeBuffer(vals);
    }
}

// Adding an item with a global id already known updates the existing appointment under the same
// oid instead of creating a second one. An item without an id is always added on its own.
TEST_F(PimCalendar, OneGlobalIdMakesOneAppointment)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const unsigned char gid[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74, 0xC5, 0xB7, 0x10};
    CCalendar first = Sample();
    first.SetGlobaObjectId(gid, sizeof gid);
    uint64_t oid1 = 0, oid2 = 0, other = 0;
    ASSERT_EQ(AddPim(first, ITEM_TYPE_CALENDAR, &oid1), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(AddPim(Sample(), ITEM_TYPE_CALENDAR, &other), MSG_INTERFACE_RET_OK);  // no id: its own
    CCalendar second = Sample();
    second.SetGlobaObjectId(gid, sizeof gid);
    second.SetSummary(u"Planning, moved");
    ASSERT_EQ(AddPim(second, ITEM_TYPE_CALENDAR, &oid2), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(oid1, oid2);
    EXPECT_NE(oid1, other);
    MSG_INTERFACE_RET_CODE r;
    auto children = FolderChildren(POOM_CALENDAR_FOLDER_ID, &r);
    ASSERT_EQ(r, MSG_INTERFACE_RET_OK);
    // Two children: the shared-id appointment and the one without an id.
    EXPECT_EQ(children.size(), 2u);
    auto back = Read<CCalendar>(oid1, ITEM_TYPE_CALENDAR);
    // The later add's summary replaced the earlier one.
    EXPECT_EQ(Text(back->GetSummary()), u"Planning, moved");
    const unsigned char* id = nullptr;
    ASSERT_EQ(back->GetGlobaObjectId(id), sizeof gid);
    EXPECT_EQ(std::memcmp(id, gid, sizeof gid), 0);

    // The index notices an appointment that is gone, and one whose id changed.
    ASSERT_EQ(DeletePim(oid1, ITEM_TYPE_CALENDAR), MSG_INTERFACE_RET_OK);
    uint64_t oid3 = 0;
    // After deletion, the index entry for the id is stale, so re-adding creates a new appointment
    // with a fresh oid.
    ASSERT_EQ(AddPim(first, ITEM_TYPE_CALENDAR, &oid3), MSG_INTERFACE_RET_OK);
    EXPECT_NE(oid3, oid1);
    {
        PoomRef<IAppointment> stored;
        Fetch(oid3, IID_IAppointment, stored);
        PoomRef<IItem> props;
        ASSERT_EQ(stored->QueryInterface(IID_IItem, props.outVoid()), S_OK);
        // Changing the stored id behind the adapter's back means the index entry no longer matches
        // the item it names.
        unsigned char changed[] = {9, 9, 9};
        CEPROPVAL v{};
        v.propid = PIMPR_GLOBAL_OBJECT_ID;
        v.val.blob.dwCount = sizeof changed;
        v.val.blob.lpb = changed;
        ASSERT_EQ(props->SetProps(0, 1, &v), S_OK);
        ASSERT_EQ(props->Save(), S_OK);
    }
    uint64_t oid4 = 0;
    // The add must compare the indexed item's actual id and, finding it changed, create a new
    // appointment instead of overwriting oid3.
    ASSERT_EQ(AddPim(first, ITEM_TYPE_CALENDAR, &oid4), MSG_INTERFACE_RET_OK);
    EXPECT_NE(oid4, oid3) << "the stale index entry is checked before use";
}

// A read after delete reports NOT_FOUND, while an update of the deleted oid reports FAILED.
TEST_F(PimCalendar, DeleteAndUpdateOfAnAppointment)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    uint64_t oid = 0;
    ASSERT_EQ(AddPim(Sample(), ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
    CCalendar changed = Sample();
    changed.SetSummary(u"Changed");
    EXPECT_EQ(UpdatePim(oid, ITEM_TYPE_CALENDAR, changed), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(Text(Read<CCalendar>(oid, ITEM_TYPE_CALENDAR)->GetSummary()), u"Changed");
    EXPECT_EQ(DeletePim(oid, ITEM_TYPE_CALENDAR), MSG_INTERFACE_RET_OK);
    MSG_INTERFACE_RET_CODE r;
    EXPECT_FALSE(Read<CCalendar>(oid, ITEM_TYPE_CALENDAR, &r));
    EXPECT_EQ(r, MSG_INTERFACE_RET_NOT_FOUND);
    EXPECT_EQ(UpdatePim(oid, ITEM_TYPE_CALENDAR, changed), MSG_INTERFACE_RET_FAILED);
}

// ------------------------------------------------------------------ failures

enum class ApptCmd { Add, AddSameId, Update, Delete, Get, List };

// One row per injected failure: the command to run, the POOM operation to refuse, the HRESULT it
// returns, the times and skip counts passed to InjectPoomFault, the expected result, and the
// summary the stored appointment must show afterwards.
struct ApptFaultRow {
    const char* name;
    ApptCmd cmd;
    PoomOp op;
    HRESULT hr;
    ULONG times, skip;
    MSG_INTERFACE_RET_CODE expected;
    // The summary defaults to the untouched "Planning"; only the update row whose meeting
    // properties fail expects "Changed", because the item's own fields were already saved.
    const char16_t* summaryAfter = u"Planning";
};

// Every database operation each appointment command uses, refused in turn: the
// command reports the failure and leaves the calendar as it was (no orphan
// appointment, no duplicate of a global id, the stored appointment unchanged).
TEST_F(PimCalendar, RefusedDatabaseCallsFailTheCommandAndLeaveTheCalendar)
{
    // The base appointment has a global id and one guest, so adding or updating it also goes
    // through the meeting-property SetProps and the second Save that the rows refuse.
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    const unsigned char gid[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74, 0xC5, 0xB7, 0x77};
    CCalendar base = Sample();
    base.SetGlobaObjectId(gid, sizeof gid);
    CRecipientArray guests;
    CRecipient guest(u"Guest", u"guest@example.org", 1, 0);
    guests.Add(guest);
    base.SetAttendees(guests);
    uint64_t oid = 0;
    ASSERT_EQ(AddPim(base, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);

    const MSG_INTERFACE_RET_CODE kStore = MSG_INTERFACE_RET_STORE_ERROR;
    // "Save after the meeting properties" skips one Save, so the first passes and the second is
    // refused. Update errors report FAILED, while add, delete, get and list report STORE_ERROR; a
    // missing item on get reports NOT_FOUND.
    const ApptFaultRow rows[] = {
        {"add: CreateItem", ApptCmd::Add, PoomOp::CreateItem, E_OUTOFMEMORY, 1, 0, kStore},
        {"add: first Save", ApptCmd::Add, PoomOp::Save, E_FAIL, 1, 0, kStore},
        {"add: Save after the meeting properties", ApptCmd::Add, PoomOp::Save, E_FAIL, 1, 1, kStore},
        {"add: SetProps", ApptCmd::Add, PoomOp::SetProps, E_FAIL, 1, 0, kStore},
        {"same id: every id read refused", ApptCmd::AddSameId, PoomOp::GetProps, E_FAIL, 0, 0, kStore},
        {"same id: lookup and walk refused", ApptCmd::AddSameId, PoomOp::Any, E_FAIL, 2, 0, kStore},
        {"same id: Save", ApptCmd::AddSameId, PoomOp::Save, E_FAIL, 1, 0, kStore},
        {"update: GetItemFromOid", ApptCmd::Update, PoomOp::GetItemFromOid, E_FAIL, 1, 0,
         MSG_INTERFACE_RET_FAILED},
        {"update: Save", ApptCmd::Update, PoomOp::Save, E_FAIL, 1, 0, MSG_INTERFACE_RET_FAILED},
        // The appointment's own fields were saved before the meeting properties
        // were refused: the failure is reported and the server's next update
        // writes the whole item again.
        {"update: SetProps", ApptCmd::Update, PoomOp::SetProps, E_FAIL, 1, 0, MSG_INTERFACE_RET_FAILED,
         u"Changed"},
        {"delete: GetItemFromOid", ApptCmd::Delete, PoomOp::GetItemFromOid, E_FAIL, 1, 0, kStore},
        {"delete: Delete", ApptCmd::Delete, PoomOp::Delete, E_FAIL, 1, 0, kStore},
        {"get: GetItemFromOid", ApptCmd::Get, PoomOp::GetItemFromOid, E_FAIL, 1, 0, kStore},
        {"get: gone", ApptCmd::Get, PoomOp::GetItemFromOid, MAPI_E_NOT_FOUND, 1, 0,
         MSG_INTERFACE_RET_NOT_FOUND},
        {"list: GetDefaultFolder", ApptCmd::List, PoomOp::GetDefaultFolder, E_FAIL, 1, 0, kStore},
        {"list: Item", ApptCmd::List, PoomOp::Item, E_FAIL, 1, 0, kStore},
    };
    for (const ApptFaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        CCalendar changed = Sample();
        changed.SetSummary(u"Changed");
        // sameId shares base's global id, so AddSameId takes the update-by-id path. Update also
        // writes sameId so the stored id is unchanged.
        CCalendar sameId = changed;
        sameId.SetGlobaObjectId(gid, sizeof gid);
        uint64_t added = 0;
        MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
        size_t listed = 0;
        // The fault is armed just before the command and cleared right after it, so the checks
        // that follow read the calendar without interference.
        InjectPoomFault(row.op, row.hr, row.times, row.skip);
        switch (row.cmd) {
        case ApptCmd::Add:
            r = AddPim(changed, ITEM_TYPE_CALENDAR, &added);
            break;
        case ApptCmd::AddSameId:
            r = AddPim(sameId, ITEM_TYPE_CALENDAR, &added);
            break;
        case ApptCmd::Update:
            r = UpdatePim(oid, ITEM_TYPE_CALENDAR, sameId);
            break;
        case ApptCmd::Delete:
            r = DeletePim(oid, ITEM_TYPE_CALENDAR);
            break;
        case ApptCmd::Get:
            // A refused read returns an empty result and leaves its status in r for the common
            // check below.
            EXPECT_FALSE(Read<CCalendar>(oid, ITEM_TYPE_CALENDAR, &r));
            break;
        case ApptCmd::List:
            listed = FolderChildren(POOM_CALENDAR_FOLDER_ID, &r).size();
            EXPECT_EQ(listed, 0u) << "a failed listing hands out nothing";
            break;
        }
        ClearPoomFaults();
        EXPECT_EQ(r, row.expected);

        // What the calendar holds now.
        MSG_INTERFACE_RET_CODE lr;
        auto children = FolderChildren(POOM_CALENDAR_FOLDER_ID, &lr);
        ASSERT_EQ(lr, MSG_INTERFACE_RET_OK);
        if (row.expected == MSG_INTERFACE_RET_OK && row.cmd == ApptCmd::Add) {
            // Without the organizer-address property the appointment is still whole.
            ASSERT_EQ(children.size(), 2u);
            EXPECT_EQ(Text(Read<CCalendar>(added, ITEM_TYPE_CALENDAR)->GetSummary()), u"Changed");
            ASSERT_EQ(DeletePim(added, ITEM_TYPE_CALENDAR), MSG_INTERFACE_RET_OK);
            children = FolderChildren(POOM_CALENDAR_FOLDER_ID, &lr);
        }
        // Whatever failed, the calendar must hold only the original appointment, with its oid and
        // its global id intact.
        ASSERT_EQ(children.size(), 1u) << "no orphan or second appointment";
        EXPECT_EQ(children[0]->Descr.Local, oid);
        auto stored = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        ASSERT_TRUE(stored);
        EXPECT_EQ(Text(stored->GetSummary()), std::u16string(row.summaryAfter));
        const unsigned char* id = nullptr;
        ASSERT_EQ(stored->GetGlobaObjectId(id), sizeof gid);
        EXPECT_EQ(std::memcmp(id, gid, sizeof gid), 0);
        // Restores the base item after a row that left "Changed" behind, so every row starts from
        // the same stored appointment.
        if (Text(stored->GetSummary()) != u"Planning") {
            ASSERT_EQ(UpdatePim(oid, ITEM_TYPE_CALENDAR, base), MSG_INTERFACE_RET_OK);
        }
    }
    // Afterwards the same global id still finds the one appointment.
    CCalendar again = Sample();
    again.SetGlobaObjectId(gid, sizeof gid);
    uint64_t oid2 = 0;
    // Re-adding with the id after all the refused lookups must still resolve to the original oid,
    // so no failure corrupted the index.
    ASSERT_EQ(AddPim(again, ITEM_TYPE_CALENDAR, &oid2), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(oid2, oid);
}

// Start-up of the database refused at its log-on: both folders fail, never list empty.
TEST_F(PimCalendar, RefusedLogonFailsBothFolders)
{
    // Only the database log-on is refused. Start() itself still reports success, and the failure
    // surfaces per folder as STORE_ERROR instead of as an empty list.
    InjectPoomFault(PoomOp::Logon, E_FAIL, 0);
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    ClearPoomFaults();
    for (uint64_t folder : {POOM_CALENDAR_FOLDER_ID, POOM_CONTACTS_FOLDER_ID}) {
        MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
        FolderChildren(folder, &r);
        EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR) << folder;
    }
    uint64_t oid = 0;
    // An add into the calendar is refused the same way.
    EXPECT_EQ(AddPim(Sample(), ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_STORE_ERROR);
}

// ------------------------------------------------------------------ recurrence

struct RuleRow {
    const char* name;
    E_REC_TYPE type;
    unsigned int interval, mask, weekNo, dayOfMonth, month;
    LONG storedType, storedInterval;
    E_REC_TYPE readType;
    unsigned int readInterval;
};

TEST_F(PimCalendar, RecurrenceFormsBothWays)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // "weekdays" (daily with mask 0x3E, Monday to Friday) is stored and read back as weekly every
    // week. Yearly rules store an interval of 12, in months, and read back as 1. A week number of
    // 5 is used for the last weekday of the month.
    const RuleRow rows[] = {
        {"daily every 3", REC_TYPE_DAILY, 3, 0, 0, 0, 0, olRecursDaily, 3, REC_TYPE_DAILY, 3},
        {"weekdays", REC_TYPE_DAILY, 0, 0x3E, 0, 0, 0, olRecursWeekly, 1, REC_TYPE_WEEKLY, 1},
        {"weekly mask", REC_TYPE_WEEKLY, 1, 0x2A, 0, 0, 0, olRecursWeekly, 1, REC_TYPE_WEEKLY, 1},
        {"monthly day", REC_TYPE_MONTHLY, 2, 0, 0, 10, 0, olRecursMonthly, 2, REC_TYPE_MONTHLY, 2},
        {"monthly 2nd Tue", REC_TYPE_MONTHLY, 1, 0x04, 2, 0, 0, olRecursMonthNth, 1, REC_TYPE_MONTHLY, 1},
        {"monthly last Fri", REC_TYPE_MONTHLY, 1, 0x20, 5, 0, 0, olRecursMonthNth, 1, REC_TYPE_MONTHLY, 1},
        {"yearly day", REC_TYPE_YEARLY, 1, 0, 0, 10, 3, olRecursYearly, 12, REC_TYPE_YEARLY, 1},
        {"yearly 2nd Tue", REC_TYPE_YEARLY, 1, 0x04, 2, 0, 3, olRecursYearNth, 12, REC_TYPE_YEARLY, 1},
    };
    // Kind 3 is left out because it carries no recurrence.
    for (uint32_t kind : {1u, 2u, 5u}) {
        SetKind(kind);
        for (const RuleRow& row : rows) {
            CCalendar c = Sample();
            CRecurrence rule;
            rule.SetRecurrent(1);
            rule.SetRecType(row.type);
            rule.SetInterval(row.interval);
            rule.SetWeekDaysMask(row.mask);
            rule.SetWeekNo(row.weekNo);
            rule.SetDayOfMonth(row.dayOfMonth);
            rule.SetMonthOfYear(row.month);
            rule.SetStartDate(Date(2026, 3, 10, 8, 0));
            // Every rule ends after 6 occurrences, so the check of get_Occurrences shows the count
            // reaches the handset.
            rule.SetTermType(REC_TERMINATE_BY_COUNT);
            rule.SetOccNo(6);
            rule.SetStartMin(480);
            rule.SetEndMin(570);
            c.SetRecurrence(rule);
            uint64_t oid = 0;
            ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK) << row.name;
            PoomRef<IAppointment> a;
            Fetch(oid, IID_IAppointment, a);
            PoomRef<IRecurrencePattern> p;
            ASSERT_EQ(a->GetRecurrencePattern(p.out()), S_OK);
            LONG type = -1, interval = -1, occurrences = -1;
            p->get_RecurrenceType(&type);
            p->get_Interval(&interval);
            p->get_Occurrences(&occurrences);
            EXPECT_EQ(type, row.storedType) << row.name;
            EXPECT_EQ(interval, row.storedInterval) << row.name;
            EXPECT_EQ(occurrences, 6) << row.name;

            auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
            ASSERT_TRUE(back);
            CRecurrence got;
            back->GetRecurrence(got);
            EXPECT_EQ(got.GetRecType(), row.readType) << row.name << " kind " << kind;
            EXPECT_EQ(got.GetInterval(), row.readInterval) << row.name;
            // The mask is compared only for rows that set one; the others leave it 0 and the read
            // value is not part of the contract.
            if (row.mask) {
                EXPECT_EQ(got.GetWeekDaysMask(), row.mask) << row.name;
            }
            EXPECT_EQ(got.GetWeekNo(), row.weekNo) << row.name;
            EXPECT_EQ(got.GetDayOfMonth(), row.dayOfMonth) << row.name;
            EXPECT_EQ(got.GetMonthOfYear(), row.month) << row.name;
            EXPECT_EQ(got.GetTermType(), REC_TERMINATE_BY_COUNT) << row.name;
            EXPECT_EQ(got.GetOccNo(), 6u) << row.name;
            EXPECT_EQ(got.GetStartMin(), 480u) << row.name << " kind " << kind;
            EXPECT_EQ(got.GetEndMin(), 570u) << row.name << " kind " << kind;
        }
    }
}

// The listing gives each item a restrict time and an end time in Unix seconds. For the single
// item, 1773135000 - 1773129600 = 5400 s is its 90 minutes. The endless rule lists 0xFFFFFFFF as
// its end, so a date-window filter never drops it.
TEST_F(PimCalendar, EndlessRuleListsWithTheLastPossibleEnd)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    CCalendar single = Sample();
    CCalendar endless = Sample();
    CRecurrence rule;
    rule.SetRecurrent(1);
    rule.SetRecType(REC_TYPE_WEEKLY);
    rule.SetInterval(1);
    rule.SetWeekDaysMask(0x04);
    rule.SetStartDate(Date(2026, 3, 10, 8, 0));
    rule.SetTermType(REC_TERMINATE_NEVER);
    rule.SetStartMin(480);
    rule.SetEndMin(570);
    endless.SetRecurrence(rule);
    uint64_t a = 0, b = 0;
    ASSERT_EQ(AddPim(single, ITEM_TYPE_CALENDAR, &a), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(AddPim(endless, ITEM_TYPE_CALENDAR, &b), MSG_INTERFACE_RET_OK);
    MSG_INTERFACE_RET_CODE r;
    auto children = FolderChildren(POOM_CALENDAR_FOLDER_ID, &r);
    ASSERT_EQ(r, MSG_INTERFACE_RET_OK);
    ASSERT_EQ(children.size(), 2u);
    // 2026-03-10 08:00 and 09:30 UTC.
    EXPECT_EQ(children[0]->m_restrictTime, 1773129600u);
    EXPECT_EQ(children[0]->m_endTime, 1773135000u);
    EXPECT_EQ(children[1]->m_restrictTime, 1773129600u);
    EXPECT_EQ(children[1]->m_endTime, 0xFFFFFFFFu);
    CItemDigest expected;
    // The listed digest of the recurring item must equal the one built from reading the item, and
    // it names the same local oid.
    ASSERT_EQ(Read<CCalendar>(b, ITEM_TYPE_CALENDAR)->GetDigest(expected), MESSAGE_ITEM_RET_OK);
    EXPECT_TRUE(children[1]->m_Digest == expected);
    EXPECT_EQ(children[1]->m_Digest.Local(), b);
}

// A pattern time of day reads as the nearest minute, not one less.
TEST(PimTimes, EveryMinuteOfTheDayReadsBackUnchanged)
{
    // Every minute of a day, given as a fraction of a day, must map back to the same minute. A
    // floating-point product just under a whole minute is rounded to the nearest one, not
    // truncated.
    for (unsigned int m = 0; m < 1440; ++m)
        ASSERT_EQ(pimimpl::MinutesOfDay(m / 1440.0), m);
    EXPECT_EQ(pimimpl::MinutesOfDay(13.0 / 24.0), 780u);
    // Only the fractional part counts, so 1.0, a whole day, reads as minute 0.
    EXPECT_EQ(pimimpl::MinutesOfDay(46000.0 + 13.0 / 24.0), 780u) << "a date part is ignored";
    EXPECT_EQ(pimimpl::MinutesOfDay(1.0), 0u);
}

// Splitting needs a '<' followed later by '>'. Text before '<' is trimmed into the name, and text
// after '>' is ignored. A bare address, a missing '>' or a '>' before the '<' returns false.
TEST(PimTimes, NameAndAddressSplitting)
{
    const struct {
        const char16_t* text;
        bool split;
        const char16_t* name;
        const char16_t* address;
    } rows[] = {
        {u"Ann Lee <ann@example.com>", true, u"Ann Lee", u"ann@example.com"},
        {u"Ann Lee   <ann@example.com> trailing", true, u"Ann Lee", u"ann@example.com"},
        {u"<ann@example.com>", true, u"", u"ann@example.com"},
        {u"ann@example.com", false, u"", u""},
        {u"Ann <ann@example.com", false, u"", u""},
        {u"Ann > x <", false, u"", u""},
    };
    for (const auto& row : rows) {
        CRMString name, address;
        EXPECT_EQ(pimimpl::SplitNameAddress(CRMString(row.text), name, address), row.split);
        if (row.split) {
            EXPECT_EQ(Text(name), std::u16string(row.name));
            EXPECT_EQ(Text(address), std::u16string(row.address));
        }
    }
}

// A user's pattern stored at 13:00 reads as minute 780.
TEST_F(PimCalendar, StoredPatternTimesReadAsMinutes)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    PoomRef<IUnknown> unknown;
    // The appointment is created straight through the handset's application object, as a user
    // would, so its pattern times are the user's values and not ones the adapter wrote.
    ASSERT_EQ(App()->CreateItem(olAppointmentItem, unknown.out()), S_OK);
    PoomRef<IAppointment> a;
    ASSERT_EQ(unknown->QueryInterface(IID_IAppointment, a.outVoid()), S_OK);
    ASSERT_EQ(a->put_Start(OleOf(Date(2026, 3, 10, 13, 0))), S_OK);
    ASSERT_EQ(a->put_End(OleOf(Date(2026, 3, 10, 14, 59))), S_OK);
    PoomRef<IRecurrencePattern> p;
    ASSERT_EQ(a->GetRecurrencePattern(p.out()), S_OK);
    ASSERT_EQ(p->put_StartTime(13.0 / 24.0), S_OK);
    // 14:59 as a fraction of a day; it must read as 14 * 60 + 59 = 899.
    ASSERT_EQ(p->put_EndTime(14.0 / 24.0 + 59.0 / 1440.0), S_OK);
    ASSERT_EQ(a->Save(), S_OK);
    LONG oid = 0;
    a->get_Oid(&oid);
    // The oid comes back as a LONG from POOM and is widened to the adapter's oid type.
    auto back = Read<CCalendar>(static_cast<uint32_t>(oid), ITEM_TYPE_CALENDAR);
    CRecurrence got;
    back->GetRecurrence(got);
    EXPECT_EQ(got.GetStartMin(), 780u);
    EXPECT_EQ(got.GetEndMin(), 899u);
}

// Kind 5 converts the rule's times on the rule's first day: the stored and the read
// values are the same whatever the season of the wall clock.
TEST_F(PimCalendar, RuleTimesDoNotDependOnTheClocksSeason)
{
    // The VirtualClock sets the handset's wall clock to a summer and then a winter instant, while
    // the rule stays in January.
    TzScope tz("Europe/Berlin");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(5);
    const ULONGLONG kSummer = 133643088000000000ull;  // 2024-07-01 12:00 UTC
    const ULONGLONG kWinter = 133497936000000000ull;  // 2024-01-15 12:00 UTC
    std::vector<DATE> stored;
    std::vector<unsigned int> read;
    for (ULONGLONG wall : {kSummer, kWinter}) {
        // Each iteration's clock covers only that pass, so the second add runs with the winter
        // clock.
        VirtualClock clock(1000, wall);
        CCalendar c = Sample();
        c.SetStartDate(Date(2026, 1, 13, 8, 0));
        c.SetEndDate(Date(2026, 1, 13, 9, 0));
        CRecurrence rule;
        rule.SetRecurrent(1);
        rule.SetRecType(REC_TYPE_WEEKLY);
        rule.SetInterval(1);
        rule.SetWeekDaysMask(0x04);
        rule.SetStartDate(Date(2026, 1, 13, 8, 0));
        rule.SetTermType(REC_TERMINATE_NEVER);
        rule.SetStartMin(480);
        rule.SetEndMin(540);
        c.SetRecurrence(rule);
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
        PoomRef<IAppointment> a;
        Fetch(oid, IID_IAppointment, a);
        PoomRef<IRecurrencePattern> p;
        ASSERT_EQ(a->GetRecurrencePattern(p.out()), S_OK);
        DATE t = 0;
        p->get_StartTime(&t);
        stored.push_back(t);
        CRecurrence got;
        Read<CCalendar>(oid, ITEM_TYPE_CALENDAR)->GetRecurrence(got);
        read.push_back(got.GetStartMin());
    }
    ASSERT_EQ(stored.size(), 2u);
    // The stored pattern time is Berlin local time on the rule's first day, 13 January 2026 under
    // UTC+1: 08:00 UTC becomes 540. A summer clock must not turn it into 600.
    EXPECT_EQ(pimimpl::MinutesOfDay(stored[0]), 540u) << "08:00 UTC is 09:00 in a Berlin January";
    EXPECT_EQ(pimimpl::MinutesOfDay(stored[1]), 540u);
    // Read back, the value converts to UTC minute 480 under both clocks.
    EXPECT_EQ(read[0], 480u);
    EXPECT_EQ(read[1], 480u);
}

// ------------------------------------------------------------------ exceptions

TEST_F(PimCalendar, ExceptionsFromTheServerAndFromTheUser)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    CCalendar c = Sample();
    c.SetStartDate(Date(2026, 3, 2, 8, 0));  // a Monday
    c.SetEndDate(Date(2026, 3, 2, 9, 0));
    CRecurrence rule;
    rule.SetRecurrent(1);
    rule.SetRecType(REC_TYPE_WEEKLY);
    rule.SetInterval(1);
    rule.SetWeekDaysMask(0x02);
    rule.SetStartDate(Date(2026, 3, 2, 8, 0));
    rule.SetTermType(REC_TERMINATE_NEVER);
    rule.SetStartMin(480);
    rule.SetEndMin(540);
    CRecException deleted;
    deleted.SetBaseDate(Date(2026, 3, 9, 8, 0));
    deleted.SetKind(1);
    CRecException moved;
    moved.SetBaseDate(Date(2026, 3, 16, 8, 0));
    moved.SetKind(0);
    moved.SetExStart(Date(2026, 3, 17, 10, 0));
    moved.SetExEnd(Date(2026, 3, 17, 11, 0));
    moved.SetText(u"Planning (moved)");
    CRecException notAnOccurrence;
    notAnOccurrence.SetBaseDate(Date(2026, 3, 18, 8, 0));  // a Wednesday: skipped
    notAnOccurrence.SetKind(1);
    rule.GetExceptions().Add(moved);
    rule.GetExceptions().Add(notAnOccurrence);
    // Kind 1 is a deleted occurrence and kind 0 a changed one with its own times and text.
    rule.GetExceptions().Add(deleted);
    c.SetRecurrence(rule);
    uint64_t oid = 0;
    ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);

    auto check = [&]() {
        auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        CRecurrence got;
        back->GetRecurrence(got);
        return got;
    };
    CRecurrence got = check();
    // The Wednesday exception is skipped, and the other two come back sorted by base date, 9 March
    // before 16 March.
    ASSERT_EQ(got.GetExceptions().GetSize(), 2);
    EXPECT_EQ(Show(got.GetExceptions()[0].GetBaseDate()), "2026-03-09 08:00:00");
    EXPECT_EQ(got.GetExceptions()[0].GetKind(), 1u);
    EXPECT_EQ(Show(got.GetExceptions()[1].GetBaseDate()), "2026-03-16 08:00:00");
    EXPECT_EQ(got.GetExceptions()[1].GetKind(), 0u);
    EXPECT_EQ(Show(got.GetExceptions()[1].GetExStart()), "2026-03-17 10:00:00");
    EXPECT_EQ(Show(got.GetExceptions()[1].GetExEnd()), "2026-03-17 11:00:00");
    EXPECT_EQ(Text(got.GetExceptions()[1].GetText()), u"Planning (moved)");

    // The user deletes the occurrence of 23 March.
    {
        PoomRef<IAppointment> a;
        Fetch(oid, IID_IAppointment, a);
        PoomRef<IRecurrencePattern> p;
        ASSERT_EQ(a->GetRecurrencePattern(p.out()), S_OK);
        PoomRef<IAppointment> occurrence;
        // Deleting the occurrence through the handset's pattern creates an exception the adapter
        // must report, a third one with kind 1.
        ASSERT_EQ(p->GetOccurrence(OleOf(Date(2026, 3, 23, 8, 0)), occurrence.out()), S_OK);
        ASSERT_EQ(occurrence->Delete(), S_OK);
    }
    got = check();
    ASSERT_EQ(got.GetExceptions().GetSize(), 3);
    EXPECT_EQ(Show(got.GetExceptions()[2].GetBaseDate()), "2026-03-23 08:00:00");
    EXPECT_EQ(got.GetExceptions()[2].GetKind(), 1u);

    // A rewrite from the server makes the handset's exceptions exactly the item's.
    CRecurrence only = rule;
    CRecExceptionArray one;
    one.Add(deleted);
    only.SetExceptions(one);
    c.SetRecurrence(only);
    ASSERT_EQ(UpdatePim(oid, ITEM_TYPE_CALENDAR, c), MSG_INTERFACE_RET_OK);
    got = check();
    // After the update the handset holds only the item's one exception; the user's 23 March
    // deletion and the moved occurrence are removed.
    ASSERT_EQ(got.GetExceptions().GetSize(), 1);
    EXPECT_EQ(Show(got.GetExceptions()[0].GetBaseDate()), "2026-03-09 08:00:00");
}

// ------------------------------------------------------------------ daylight saving

TEST_F(PimCalendar, TimesAcrossDaylightSavingChanges)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    // Local 09:00 on the day before and after each change, in each zone, as UTC.
    const struct {
        const char* zone;
        SYSTEMTIME local;
        SYSTEMTIME utc;
    } rows[] = {
        {"Europe/Berlin", Date(2026, 3, 28, 9, 0), Date(2026, 3, 28, 8, 0)},
        {"Europe/Berlin", Date(2026, 3, 30, 9, 0), Date(2026, 3, 30, 7, 0)},
        {"Europe/Berlin", Date(2026, 10, 24, 9, 0), Date(2026, 10, 24, 7, 0)},
        {"Europe/Berlin", Date(2026, 10, 26, 9, 0), Date(2026, 10, 26, 8, 0)},
        {"America/New_York", Date(2026, 3, 7, 9, 0), Date(2026, 3, 7, 14, 0)},
        {"America/New_York", Date(2026, 3, 9, 9, 0), Date(2026, 3, 9, 13, 0)},
        {"America/New_York", Date(2026, 10, 31, 9, 0), Date(2026, 10, 31, 13, 0)},
        {"America/New_York", Date(2026, 11, 2, 9, 0), Date(2026, 11, 2, 14, 0)},
        {"Australia/Sydney", Date(2026, 4, 4, 9, 0), Date(2026, 4, 3, 22, 0)},
        {"Australia/Sydney", Date(2026, 4, 6, 9, 0), Date(2026, 4, 5, 23, 0)},
        {"Australia/Sydney", Date(2026, 10, 3, 9, 0), Date(2026, 10, 2, 23, 0)},
        {"Australia/Sydney", Date(2026, 10, 5, 9, 0), Date(2026, 10, 4, 22, 0)},
        {"Asia/Kolkata", Date(2026, 3, 29, 9, 0), Date(2026, 3, 29, 3, 30)},
        {"Asia/Kolkata", Date(2026, 10, 25, 9, 0), Date(2026, 10, 25, 3, 30)},
    };
    for (const auto& row : rows) {
        // The zone is set per row, so each item is stored under its own zone's offset.
        TzScope tz(row.zone);
        CCalendar c = Sample();
        c.SetStartDate(row.utc);
        SYSTEMTIME end = row.utc;
        end.wHour = static_cast<WORD>(end.wHour + 1);
        c.SetEndDate(end);
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
        DATE start = 0;
        Stored(oid, &start);
        // Stored as local wall time, then read back as the same UTC it was given.
        EXPECT_EQ(Show(SysOf(start)), Show(row.local)) << row.zone;
        SYSTEMTIME back{};
        Read<CCalendar>(oid, ITEM_TYPE_CALENDAR)->GetStartDate(back);
        EXPECT_EQ(Show(back), Show(row.utc)) << row.zone;
    }
    // Wall times the user typed inside the skipped and the repeated hour.
    const struct {
        const char* zone;
        SYSTEMTIME local;
        SYSTEMTIME utc;
    } typed[] = {
        {"Europe/Berlin", Date(2026, 3, 29, 2, 30), Date(2026, 3, 29, 1, 30)},     // skipped
        {"Europe/Berlin", Date(2026, 10, 25, 2, 30), Date(2026, 10, 25, 0, 30)},   // repeated: first
        {"America/New_York", Date(2026, 3, 8, 2, 30), Date(2026, 3, 8, 7, 30)},    // skipped
        {"America/New_York", Date(2026, 11, 1, 1, 30), Date(2026, 11, 1, 5, 30)},  // repeated: first
    };
    for (const auto& row : typed) {
        TzScope tz(row.zone);
        PoomRef<IUnknown> unknown;
        ASSERT_EQ(App()->CreateItem(olAppointmentItem, unknown.out()), S_OK);
        PoomRef<IAppointment> a;
        ASSERT_EQ(unknown->QueryInterface(IID_IAppointment, a.outVoid()), S_OK);
        ASSERT_EQ(a->put_Start(OleOf(row.local)), S_OK);
        ASSERT_EQ(a->put_End(OleOf(row.local) + 1.0 / 24), S_OK);
        ASSERT_EQ(a->Save(), S_OK);
        LONG oid = 0;
        a->get_Oid(&oid);
        SYSTEMTIME back{};
        Read<CCalendar>(static_cast<uint32_t>(oid), ITEM_TYPE_CALENDAR)->GetStartDate(back);
        EXPECT_EQ(Show(back), Show(row.utc)) << row.zone << " " << Show(row.local);
    }
}

// All-day dates are midnight dates; kinds 1 and 5 carry them in UTC.
TEST_F(PimCalendar, AllDayEventsAcrossAChange)
{
    TzScope tz("Europe/Berlin");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // Kind 2 gives all-day dates as midnights and stores them as they are. Kinds 1 and 5 give the
    // UTC of Berlin midnight, 23:00 before the change and 22:00 after it, which the handset stores
    // as local midnights on 28 and 30 March.
    const struct {
        uint32_t kind;
        SYSTEMTIME start, end;          // as the engine gives them
        SYSTEMTIME storedStart, storedEnd;  // local on the handset
    } rows[] = {
        {2, Date(2026, 3, 28), Date(2026, 3, 30), Date(2026, 3, 28), Date(2026, 3, 30)},
        {1, Date(2026, 3, 27, 23, 0), Date(2026, 3, 29, 22, 0), Date(2026, 3, 28), Date(2026, 3, 30)},
        {5, Date(2026, 3, 27, 23, 0), Date(2026, 3, 29, 22, 0), Date(2026, 3, 28), Date(2026, 3, 30)},
    };
    for (const auto& row : rows) {
        SetKind(row.kind);
        CCalendar c = Sample();
        c.SetAllDayEvent(1);
        c.SetStartDate(row.start);
        c.SetEndDate(row.end);
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
        DATE s = 0, e = 0;
        Stored(oid, &s, &e);
        EXPECT_EQ(Show(SysOf(s)), Show(row.storedStart)) << row.kind;
        EXPECT_EQ(Show(SysOf(e)), Show(row.storedEnd)) << row.kind;
        auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
        SYSTEMTIME bs{}, be{};
        back->GetStartDate(bs);
        back->GetEndDate(be);
        // Reading gives back exactly the engine's form for each kind, across the 29 March change.
        EXPECT_EQ(Show(bs), Show(row.start)) << row.kind;
        EXPECT_EQ(Show(be), Show(row.end)) << row.kind;
        EXPECT_EQ(back->GetAllDayEvent(), 1);
    }
}

// A platform older than 5.00 keeps an all-day end one day later: a day is taken off
// when reading.
TEST_F(PimCalendar, OldPlatformAllDayEndIsADayEarlier)
{
    plat::DeviceProfile profile;
    profile.osMajor = 4;
    profile.osMinor = 21;
    // The profile is saved under the test root before Start(), so the adapter sees platform 4.21
    // when it starts.
    ASSERT_TRUE(plat::SaveProfile(profile, (m_root / plat::kProfileFileName).string()));
    // UTC keeps the midnight dates free of any zone shift, so the only change is the day taken off
    // the end.
    TzScope tz("UTC");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    CCalendar c = Sample();
    c.SetAllDayEvent(1);
    c.SetStartDate(Date(2026, 5, 4));
    c.SetEndDate(Date(2026, 5, 6));
    uint64_t oid = 0;
    ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
    auto back = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
    SYSTEMTIME s{}, e{};
    back->GetStartDate(s);
    back->GetEndDate(e);
    EXPECT_EQ(Show(s), "2026-05-04 00:00:00");
    // The written end of 6 May reads back as 5 May.
    EXPECT_EQ(Show(e), "2026-05-05 00:00:00");
}

}  // namespace
}  // namespace adaptertest
