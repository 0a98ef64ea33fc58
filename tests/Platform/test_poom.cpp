// The contacts/calendar database in one process: every contact property, appointments
// with each recurrence type, exceptions, all-day events and attendees, item
// properties by id and by name, object ids, item order and creation faults.
#include <cstring>
#include <functional>
#include <vector>

#include "test_poom_fixture.h"

namespace {

using namespace poomtest;

// ------------------------------------------------------------ contacts

struct TextProp {
    const char* name;
    // put and get are pointers to IContact members, so one table row drives both directions of one
    // property.
    HRESULT (IContact::*put)(BSTR);
    HRESULT (IContact::*get)(BSTR*);
};

// Each name given to KAVRO_POOM_CONTACT_TEXT becomes a row holding the name as a string and its
// put_/get_ members. The macro is undefined right after so it cannot leak into later code.
#define KAVRO_ROW(Name) TextProp{#Name, &IContact::put_##Name, &IContact::get_##Name},
const TextProp kContactText[] = {KAVRO_POOM_CONTACT_TEXT(KAVRO_ROW)};
#undef KAVRO_ROW

HRESULT PutText(IContact* c, const TextProp& p, BSTR v)
{
    // Calls the setter through the pointer-to-member stored in the row.
    return (c->*p.put)(v);
}

std::u16string GetText(IContact* c, const TextProp& p, HRESULT* hr)
{
    BSTR got = nullptr;
    *hr = (c->*p.get)(&got);
    // Even an empty property must come back as a non-null BSTR. The empty-value pass of the
    // round-trip test relies on this.
    EXPECT_NE(got, nullptr) << p.name;
    // Take turns the BSTR into the std::u16string that the tests compare.
    return Take(got);
}

std::u16string ValueFor(size_t i)
{
    // Gives each row a distinct value: index 0 gives "value A", index 1 gives "value B" and so on,
    // each followed by two non-ASCII characters so that text beyond Latin-1 must survive.
    return u"value " + std::u16string(1, char16_t(u'A' + i)) + u" \u00e9\u4e2d";
}

using PoomContacts = PoomFixture;

TEST_F(PoomContacts, EveryPropertyRoundTripsThroughAnotherApplication)
{
    IContact* c = Create<IContact>(olContactItem, IID_IContact);
    ASSERT_NE(c, nullptr);
    // Every text property gets its own value, so a mix-up between two properties shows as a
    // mismatch.
    for (size_t i = 0; i < std::size(kContactText); ++i)
        ASSERT_EQ(PutText(c, kContactText[i], Bstr(ValueFor(i))), S_OK) << kContactText[i].name;
    // 28000.0 is a whole day with no time part and is compared exactly on read-back.
    ASSERT_EQ(c->put_Birthday(28000.0), S_OK);
    ASSERT_EQ(c->Save(), S_OK);
    LONG oid = 0;
    ASSERT_EQ(c->get_Oid(&oid), S_OK);
    c->Release();

    // A second application object reads what the first one saved, so the stored data is shared
    // between application objects in the process.
    IPOutlookApp* other = NewApp();
    ASSERT_NE(other, nullptr);
    IContact* back = Open<IContact>(other, oid, IID_IContact);
    ASSERT_NE(back, nullptr);
    for (size_t i = 0; i < std::size(kContactText); ++i) {
        HRESULT hr = E_FAIL;
        EXPECT_EQ(GetText(back, kContactText[i], &hr), ValueFor(i)) << kContactText[i].name;
        EXPECT_EQ(hr, S_OK);
    }
    DATE birthday = 0;
    EXPECT_EQ(back->get_Birthday(&birthday), S_OK);
    EXPECT_EQ(birthday, 28000.0);

    // Written empty, a property reads back empty.
    for (const TextProp& p : kContactText)
        ASSERT_EQ(PutText(back, p, Bstr(u"")), S_OK);
    // The emptied values are saved through the second application and read back through m_app,
    // crossing back the other way.
    ASSERT_EQ(back->Save(), S_OK);
    back->Release();
    back = Open<IContact>(m_app, oid, IID_IContact);
    ASSERT_NE(back, nullptr);
    for (const TextProp& p : kContactText) {
        HRESULT hr = E_FAIL;
        EXPECT_EQ(GetText(back, p, &hr), u"") << p.name;
        EXPECT_EQ(hr, S_OK);
    }
    back->Release();
    other->Release();
}

TEST_F(PoomContacts, UnsavedChangesAreNotStored)
{
    IContact* c = Create<IContact>(olContactItem, IID_IContact);
    ASSERT_NE(c, nullptr);
    c->put_LastName(Bstr(u"Lee"));
    ASSERT_EQ(c->Save(), S_OK);
    // This change is never saved, so the stored contact must still say "Lee".
    c->put_LastName(Bstr(u"Changed"));
    LONG oid = 0;
    c->get_Oid(&oid);
    // Opening by oid reads the stored item, not the still-open object c with its pending change.
    IContact* fresh = Open<IContact>(m_app, oid, IID_IContact);
    ASSERT_NE(fresh, nullptr);
    BSTR name = nullptr;
    fresh->get_LastName(&name);
    EXPECT_EQ(Take(name), u"Lee");
    // -700000.0 lies before year 100, the earliest date the OleTime conversion accepts, so the
    // birthday is refused.
    EXPECT_EQ(fresh->put_Birthday(-700000.0), E_INVALIDARG);
    fresh->Release();
    c->Release();
}

// ------------------------------------------------------------ object ids and order

TEST_F(PoomContacts, ObjectIdsStartAtOneAndAreNeverReused)
{
    std::vector<LONG> oids;
    for (int i = 0; i < 4; ++i) {
        IContact* c = Create<IContact>(olContactItem, IID_IContact);
        ASSERT_NE(c, nullptr);
        LONG before = -1;
        c->get_Oid(&before);
        // An item that was never saved reports oid 0. That is also why GetItemFromOid(0) below
        // finds nothing.
        EXPECT_EQ(before, 0);  // unsaved
        ASSERT_EQ(c->Save(), S_OK);
        LONG oid = 0;
        c->get_Oid(&oid);
        oids.push_back(oid);
        c->Release();
    }
    // Ids are handed out from 1 in order of first save.
    EXPECT_EQ(oids, (std::vector<LONG>{1, 2, 3, 4}));
    // Deleting 4, the highest id, and 2, an inner one, checks that neither the top id nor a gap is
    // handed out again.
    for (LONG gone : {4, 2}) {
        IContact* c = Open<IContact>(m_app, gone, IID_IContact);
        ASSERT_NE(c, nullptr);
        // Delete takes effect without a Save. Afterwards the same object refuses both Save and a
        // second Delete with MAPI_E_OBJECT_DELETED.
        ASSERT_EQ(c->Delete(), S_OK);
        EXPECT_EQ(c->Save(), MAPI_E_OBJECT_DELETED);
        EXPECT_EQ(c->Delete(), MAPI_E_OBJECT_DELETED);
        c->Release();
        IUnknown* unk = nullptr;
        EXPECT_EQ(m_app->GetItemFromOid(gone, &unk), MAPI_E_NOT_FOUND);
    }
    // Appointments draw from the same ids.
    IAppointment* a = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Save(), S_OK);
    LONG oid = 0;
    a->get_Oid(&oid);
    // The id is 5, not 4 or 2: freed ids stay used, and contacts and appointments count from one
    // sequence.
    EXPECT_EQ(oid, 5);
    a->Release();
    IUnknown* unk = nullptr;
    EXPECT_EQ(m_app->GetItemFromOid(0, &unk), MAPI_E_NOT_FOUND);
    // 0xFFFFFFFF cast to LONG is -1.
    EXPECT_EQ(m_app->GetItemFromOid(static_cast<LONG>(0xFFFFFFFFu), &unk), MAPI_E_NOT_FOUND);
    // A contact's OID does not open as an appointment.
    ASSERT_EQ(m_app->GetItemFromOid(1, &unk), S_OK);
    // The contact is found by its oid, but asking it for IAppointment must give nothing.
    EXPECT_EQ(As<IAppointment>(unk, IID_IAppointment), nullptr);
    unk->Release();
}

TEST_F(PoomContacts, CollectionWalkSeesChangesMadeDuringTheWalk)
{
    // Saves a contact with the given last name and returns its new oid.
    auto add = [&](const char16_t* name) {
        IContact* c = Create<IContact>(olContactItem, IID_IContact);
        c->put_LastName(Bstr(name));
        EXPECT_EQ(c->Save(), S_OK);
        LONG oid = 0;
        c->get_Oid(&oid);
        c->Release();
        return oid;
    };
    const LONG a = add(u"A"), b = add(u"B");
    add(u"C");
    IFolder* folder = nullptr;
    ASSERT_EQ(m_app->GetDefaultFolder(olFolderContacts, &folder), S_OK);
    IPOutlookItemCollection* items = nullptr;
    ASSERT_EQ(folder->get_Items(&items), S_OK);
    folder->Release();
    auto nameAt = [&](INT i) {
        IUnknown* unk = nullptr;
        if (items->Item(i, &unk) != S_OK)
            return std::u16string(u"<none>");
        IContact* c = As<IContact>(unk, IID_IContact);
        unk->Release();
        BSTR n = nullptr;
        c->get_LastName(&n);
        c->Release();
        return Take(n);
    };
    EXPECT_EQ(nameAt(2), u"B");
    // Deleted through another application object (another session) mid-walk: the
    // index names the item there now, not the one the walk started with.
    IPOutlookApp* other = NewApp();
    ASSERT_NE(other, nullptr);
    // The victim is opened and deleted through the second application, while items belongs to
    // m_app.
    IContact* victim = Open<IContact>(other, b, IID_IContact);
    ASSERT_NE(victim, nullptr);
    ASSERT_EQ(victim->Delete(), S_OK);
    victim->Release();
    // With B gone, position 2 now holds C and position 3 is past the end. The collection reflects
    // the store at each Item call, not a list taken when get_Items ran.
    EXPECT_EQ(nameAt(2), u"C");
    EXPECT_EQ(nameAt(3), u"<none>");
    add(u"D");
    // A contact saved after the walk began shows up at the end.
    EXPECT_EQ(nameAt(3), u"D");
    EXPECT_EQ(nameAt(1), u"A");
    IContact* first = Open<IContact>(other, a, IID_IContact);
    first->put_LastName(Bstr(u"A2"));
    ASSERT_EQ(first->Save(), S_OK);
    first->Release();
    // A change saved through the other application is seen at the same position 1.
    EXPECT_EQ(nameAt(1), u"A2");
    other->Release();
    items->Release();
}

TEST_F(PoomContacts, CollectionsKeepTheOrderOfFirstSave)
{
    // The names are saved out of alphabetical order, so a collection sorted by name cannot pass.
    const std::u16string names[] = {u"Zed", u"Amy", u"Kim"};
    for (const auto& n : names) {
        IContact* c = Create<IContact>(olContactItem, IID_IContact);
        ASSERT_NE(c, nullptr);
        c->put_LastName(Bstr(n));
        ASSERT_EQ(c->Save(), S_OK);
        c->Release();
    }
    // A change of the first does not move it.
    IContact* first = Open<IContact>(m_app, 1, IID_IContact);
    ASSERT_NE(first, nullptr);
    first->put_FirstName(Bstr(u"Changed"));
    ASSERT_EQ(first->Save(), S_OK);
    first->Release();

    IFolder* folder = nullptr;
    ASSERT_EQ(m_app->GetDefaultFolder(olFolderContacts, &folder), S_OK);
    IPOutlookItemCollection* items = nullptr;
    ASSERT_EQ(folder->get_Items(&items), S_OK);
    INT count = 0;
    ASSERT_EQ(items->get_Count(&count), S_OK);
    ASSERT_EQ(count, 3);
    // Positions are 1-based and follow the order of first save. The changed first contact stays at
    // 1.
    for (INT i = 1; i <= count; ++i) {
        IUnknown* unk = nullptr;
        ASSERT_EQ(items->Item(i, &unk), S_OK);
        IContact* c = As<IContact>(unk, IID_IContact);
        unk->Release();
        ASSERT_NE(c, nullptr);
        BSTR n = nullptr;
        c->get_LastName(&n);
        EXPECT_EQ(Take(n), names[i - 1]);
        c->Release();
    }
    IUnknown* unk = nullptr;
    // 0 and count + 1 both fall outside the 1-based range.
    EXPECT_EQ(items->Item(0, &unk), MAPI_E_NOT_FOUND);
    EXPECT_EQ(items->Item(4, &unk), MAPI_E_NOT_FOUND);
    items->Release();
    // The calendar holds none of them.
    IFolder* calendar = nullptr;
    ASSERT_EQ(m_app->GetDefaultFolder(olFolderCalendar, &calendar), S_OK);
    ASSERT_EQ(calendar->get_Items(&items), S_OK);
    items->get_Count(&count);
    EXPECT_EQ(count, 0);
    items->Release();
    calendar->Release();
    folder->Release();
    EXPECT_EQ(m_app->GetDefaultFolder(3, &folder), E_INVALIDARG);
}

// ------------------------------------------------------------ appointments

struct RecurCase {
    const char* name;
    // One value per pattern setter, in the order PatternRoundTripsAsGiven applies them. dom goes
    // to put_DayOfMonth and moy to put_MonthOfYear.
    LONG type, interval, mask, dom, instance, moy;
    bool noEnd;
    LONG occurrences;
    // Passed to put_PatternEndDate. It is 0 in every case that uses noEnd or an occurrence count
    // instead.
    DATE end;
};

// Joins the fixture with gtest's parameter interface so that TEST_P has both m_app and GetParam.
class PoomRecurrence : public PoomFixture, public ::testing::WithParamInterface<RecurCase> {};

TEST_P(PoomRecurrence, PatternRoundTripsAsGiven)
{
    const RecurCase& c = GetParam();
    IAppointment* a = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
    ASSERT_NE(a, nullptr);
    a->put_Subject(Bstr(u"Standup"));
    // Day 45000 is 2023-03-15 in the OleTime tests. The appointment runs from 09:00 to 09:15.
    ASSERT_EQ(a->put_Start(45000.0 + 9.0 / 24), S_OK);
    ASSERT_EQ(a->put_End(45000.0 + 9.25 / 24), S_OK);
    IRecurrencePattern* p = nullptr;
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    // Every setter is called in every case, including fields the type does not use, and each must
    // accept its value.
    ASSERT_EQ(p->put_RecurrenceType(c.type), S_OK);
    ASSERT_EQ(p->put_Interval(c.interval), S_OK);
    ASSERT_EQ(p->put_DayOfWeekMask(c.mask), S_OK);
    ASSERT_EQ(p->put_DayOfMonth(c.dom), S_OK);
    ASSERT_EQ(p->put_Instance(c.instance), S_OK);
    ASSERT_EQ(p->put_MonthOfYear(c.moy), S_OK);
    ASSERT_EQ(p->put_PatternStartDate(45000.0), S_OK);
    ASSERT_EQ(p->put_NoEndDate(c.noEnd ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    ASSERT_EQ(p->put_Occurrences(c.occurrences), S_OK);
    ASSERT_EQ(p->put_PatternEndDate(c.end), S_OK);
    // Minutes 13 and 73 (01:13) as fractions of a day. On read-back they must be identical
    // doubles, not just close.
    ASSERT_EQ(p->put_StartTime(13.0 / 1440), S_OK);
    ASSERT_EQ(p->put_EndTime(73.0 / 1440), S_OK);
    p->Release();
    VARIANT_BOOL rec = VARIANT_TRUE;
    a->get_IsRecurring(&rec);
    EXPECT_EQ(rec, VARIANT_FALSE);  // not before it is saved
    // Saving turns the pending pattern into a stored recurrence. Until then IsRecurring stays
    // false on this object.
    ASSERT_EQ(a->Save(), S_OK);
    a->get_IsRecurring(&rec);
    EXPECT_EQ(rec, VARIANT_TRUE);
    LONG oid = 0;
    a->get_Oid(&oid);
    a->Release();

    IPOutlookApp* other = NewApp();
    ASSERT_NE(other, nullptr);
    // Read through a second application, so the values come from the stored pattern.
    IAppointment* back = Open<IAppointment>(other, oid, IID_IAppointment);
    ASSERT_NE(back, nullptr);
    back->get_IsRecurring(&rec);
    EXPECT_EQ(rec, VARIANT_TRUE);
    ASSERT_EQ(back->GetRecurrencePattern(&p), S_OK);
    LONG v = -1;
    p->get_RecurrenceType(&v);
    EXPECT_EQ(v, c.type);
    p->get_Interval(&v);
    EXPECT_EQ(v, c.interval);
    p->get_DayOfWeekMask(&v);
    EXPECT_EQ(v, c.mask);
    p->get_DayOfMonth(&v);
    EXPECT_EQ(v, c.dom);
    p->get_Instance(&v);
    EXPECT_EQ(v, c.instance);
    p->get_MonthOfYear(&v);
    EXPECT_EQ(v, c.moy);
    p->get_Occurrences(&v);
    EXPECT_EQ(v, c.occurrences);
    VARIANT_BOOL noEnd = 0;
    p->get_NoEndDate(&noEnd);
    // Compared as a truth value, so any nonzero VARIANT_BOOL counts as true.
    EXPECT_EQ(noEnd != VARIANT_FALSE, c.noEnd);
    DATE d = 0;
    p->get_PatternStartDate(&d);
    EXPECT_EQ(d, 45000.0);
    p->get_PatternEndDate(&d);
    EXPECT_EQ(d, c.end);
    p->get_StartTime(&d);
    EXPECT_EQ(d, 13.0 / 1440);  // stored exactly: minute 13 stays 13
    p->get_EndTime(&d);
    EXPECT_EQ(d, 73.0 / 1440);
    p->Release();

    // Cleared, it stays recurring until saved.
    ASSERT_EQ(back->ClearRecurrencePattern(), S_OK);
    back->get_IsRecurring(&rec);
    EXPECT_EQ(rec, VARIANT_TRUE);
    ASSERT_EQ(back->Save(), S_OK);
    back->get_IsRecurring(&rec);
    EXPECT_EQ(rec, VARIANT_FALSE);
    back->Release();
    // Reopened through m_app to confirm that the cleared state was stored and not only held on
    // back.
    back = Open<IAppointment>(m_app, oid, IID_IAppointment);
    ASSERT_NE(back, nullptr);
    back->get_IsRecurring(&rec);
    EXPECT_EQ(rec, VARIANT_FALSE);
    back->Release();
    other->Release();
}

// Values are kept as given and not fitted to the calendar. Monthly day 31 and Yearly month 2 day
// 29 come back unchanged, Daily keeps interval 2 with mask 0, and MonthNth stores instance 5.
INSTANTIATE_TEST_SUITE_P(
    Types, PoomRecurrence,
    ::testing::Values(RecurCase{"Daily", olRecursDaily, 2, 0, 0, 0, 0, true, 0, 0},
                      RecurCase{"Weekly", olRecursWeekly, 1, olMonday | olFriday, 0, 0, 0, false,
                                0, 45100.0},
                      RecurCase{"Monthly", olRecursMonthly, 1, 0, 31, 0, 0, false, 10, 0},
                      RecurCase{"MonthNth", olRecursMonthNth, 3, olTuesday, 0, 5, 0, true, 0, 0},
                      RecurCase{"Yearly", olRecursYearly, 12, 0, 29, 0, 2, true, 0, 0},
                      RecurCase{"YearNth", olRecursYearNth, 12, olSunday, 0, 1, 11, false, 3, 0}),
    [](const ::testing::TestParamInfo<RecurCase>& i) { return std::string(i.param.name); });

using PoomAppointments = PoomFixture;

TEST_F(PoomAppointments, ValuesOutOfRangeAreRefused)
{
    IAppointment* a = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
    ASSERT_NE(a, nullptr);
    // Each of these values is refused. A start of 3e6 lies beyond 2958465, the last accepted day
    // (9999-12-31).
    EXPECT_EQ(a->put_BusyStatus(4), E_INVALIDARG);
    EXPECT_EQ(a->put_Sensitivity(-1), E_INVALIDARG);
    EXPECT_EQ(a->put_ReminderMinutesBeforeStart(-5), E_INVALIDARG);
    EXPECT_EQ(a->put_Start(3e6), E_INVALIDARG);
    IRecurrencePattern* p = nullptr;
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    // Instance 6 is one more than the 5 the MonthNth case stores, and month 13 is one past 12.
    // Type 4 and mask 128 are refused as well.
    EXPECT_EQ(p->put_RecurrenceType(4), E_INVALIDARG);
    EXPECT_EQ(p->put_DayOfWeekMask(128), E_INVALIDARG);
    EXPECT_EQ(p->put_Instance(6), E_INVALIDARG);
    EXPECT_EQ(p->put_MonthOfYear(13), E_INVALIDARG);
    IAppointment* occurrence = nullptr;
    EXPECT_EQ(p->GetOccurrence(45000.0, &occurrence), E_FAIL);  // not saved recurring yet
    p->Release();
    a->Release();
}

TEST_F(PoomAppointments, AllDayEventKeepsTheTimesGivenAndEveryField)
{
    IAppointment* a = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
    ASSERT_NE(a, nullptr);
    a->put_Subject(Bstr(u"Holiday"));
    a->put_Location(Bstr(u"Beach"));
    a->put_Body(Bstr(u"Line 1\r\nLine 2"));
    a->put_Start(45351.0);  // 2024-02-29, leap day
    a->put_End(45352.0);
    // The all-day flag does not move Start and End: both come back exactly as the whole days
    // given.
    a->put_AllDayEvent(VARIANT_TRUE);
    a->put_BusyStatus(olOutOfOffice);
    a->put_Sensitivity(olPrivate);
    a->put_ReminderSet(VARIANT_TRUE);
    a->put_ReminderMinutesBeforeStart(15);
    ASSERT_EQ(a->Save(), S_OK);
    LONG oid = 0;
    a->get_Oid(&oid);
    a->Release();
    IAppointment* b = Open<IAppointment>(m_app, oid, IID_IAppointment);
    ASSERT_NE(b, nullptr);
    BSTR s = nullptr;
    b->get_Subject(&s);
    EXPECT_EQ(Take(s), u"Holiday");
    b->get_Location(&s);
    EXPECT_EQ(Take(s), u"Beach");
    b->get_Body(&s);
    // The CR LF pair in the body must survive unchanged.
    EXPECT_EQ(Take(s), u"Line 1\r\nLine 2");
    DATE d = 0;
    b->get_Start(&d);
    EXPECT_EQ(d, 45351.0);
    b->get_End(&d);
    EXPECT_EQ(d, 45352.0);
    VARIANT_BOOL flag = 0;
    b->get_AllDayEvent(&flag);
    EXPECT_EQ(flag, VARIANT_TRUE);
    b->get_ReminderSet(&flag);
    EXPECT_EQ(flag, VARIANT_TRUE);
    LONG v = 0;
    b->get_BusyStatus(&v);
    EXPECT_EQ(v, olOutOfOffice);
    b->get_Sensitivity(&v);
    EXPECT_EQ(v, olPrivate);
    b->get_ReminderMinutesBeforeStart(&v);
    EXPECT_EQ(v, 15);
    b->Release();
}

TEST_F(PoomAppointments, ExceptionsAreStoredWithTheirAppointment)
{
    IAppointment* a = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
    ASSERT_NE(a, nullptr);
    a->put_Subject(Bstr(u"Weekly"));
    // The first occurrence runs from 10:00 to 11:00 on day 45000. The occurrences used below fall
    // one week apart, at 45007 and 45014.
    a->put_Start(45000.0 + 10.0 / 24);
    a->put_End(45000.0 + 11.0 / 24);
    IRecurrencePattern* p = nullptr;
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    LONG type = -1;
    // A pattern fetched from a non-recurring appointment is weekly, and its start time is taken
    // from the appointment's start, 10/24.
    p->get_RecurrenceType(&type);
    EXPECT_EQ(type, olRecursWeekly);  // the default pattern
    DATE startTime = 0;
    p->get_StartTime(&startTime);
    EXPECT_NEAR(startTime, 10.0 / 24, 1e-9);
    p->Release();
    // Saving after the pattern was fetched makes the appointment recurring, which GetOccurrence
    // needs.
    ASSERT_EQ(a->Save(), S_OK);
    ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
    IAppointment* early = nullptr;
    // 44993 is seven days before the first occurrence.
    EXPECT_EQ(p->GetOccurrence(44993.0 + 10.0 / 24, &early), E_INVALIDARG);  // before the start
    // Move the second occurrence, delete the third.
    IAppointment* second = nullptr;
    // 45007 is one week after 45000, the second occurrence of the weekly series.
    ASSERT_EQ(p->GetOccurrence(45007.0 + 10.0 / 24, &second), S_OK);
    DATE d = 0;
    second->get_End(&d);
    EXPECT_NEAR(d, 45007.0 + 11.0 / 24, 1e-9);  // keeps the duration
    second->put_Subject(Bstr(u"Moved"));
    // The occurrence moves to the next day, 14:00 to 15:00. Its exception keeps the original date
    // 45007 at 10:00.
    second->put_Start(45008.0 + 14.0 / 24);
    second->put_End(45008.0 + 15.0 / 24);
    ASSERT_EQ(second->Save(), S_OK);
    LONG oid = 0, occurrenceOid = 0;
    a->get_Oid(&oid);
    second->get_Oid(&occurrenceOid);
    // An occurrence reports the oid of its series, so saving it stores an exception inside that
    // appointment and creates no item of its own.
    EXPECT_EQ(occurrenceOid, oid);
    second->Release();
    IAppointment* third = nullptr;
    ASSERT_EQ(p->GetOccurrence(45014.0 + 10.0 / 24, &third), S_OK);
    // Deleting an occurrence records a deleted exception while the series itself stays.
    ASSERT_EQ(third->Delete(), S_OK);
    third->Release();
    p->Release();
    a->Release();

    IPOutlookApp* other = NewApp();
    ASSERT_NE(other, nullptr);
    // Read through another application, so the exceptions come from the store.
    IAppointment* b = Open<IAppointment>(other, oid, IID_IAppointment);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->GetRecurrencePattern(&p), S_OK);
    IExceptions* list = nullptr;
    ASSERT_EQ(p->get_Exceptions(&list), S_OK);
    INT count = 0;
    list->get_Count(&count);
    // One exception for the moved occurrence and one for the deleted one, expected in the order of
    // their original dates.
    ASSERT_EQ(count, 2);
    // A null subject marks the deleted exception, which has no appointment item to open.
    struct Expect {
        DATE original;
        bool deleted;
        const char16_t* subject;
    } expect[] = {{45007.0 + 10.0 / 24, false, u"Moved"}, {45014.0 + 10.0 / 24, true, nullptr}};
    for (INT i = 1; i <= count; ++i) {
        IException* e = nullptr;
        ASSERT_EQ(list->Item(i, &e), S_OK);
        DATE original = 0;
        VARIANT_BOOL deleted = 0;
        e->get_OriginalDate(&original);
        e->get_Deleted(&deleted);
        EXPECT_NEAR(original, expect[i - 1].original, 1e-9);
        EXPECT_EQ(deleted != VARIANT_FALSE, expect[i - 1].deleted);
        if (expect[i - 1].subject) {
            IAppointment* item = nullptr;
            ASSERT_EQ(e->get_AppointmentItem(&item), S_OK);
            BSTR s = nullptr;
            item->get_Subject(&s);
            EXPECT_EQ(Take(s), expect[i - 1].subject);
            item->get_Start(&d);
            // The moved occurrence carries its own new start, not its original date.
            EXPECT_NEAR(d, 45008.0 + 14.0 / 24, 1e-9);
            item->Release();
        }
        e->Release();
    }
    list->Release();
    p->Release();
    // Clearing the pattern drops the exceptions.
    b->ClearRecurrencePattern();
    ASSERT_EQ(b->Save(), S_OK);
    b->Release();
    b = Open<IAppointment>(m_app, oid, IID_IAppointment);
    ASSERT_EQ(b->GetRecurrencePattern(&p), S_OK);
    ASSERT_EQ(p->get_Exceptions(&list), S_OK);
    list->get_Count(&count);
    // Once the cleared pattern is saved, the pattern fetched again lists no exceptions.
    EXPECT_EQ(count, 0);
    list->Release();
    p->Release();
    b->Release();
    other->Release();
}

// What a walk shows of an appointment: subject, start, recurrence, exceptions (with
// the first moved one's subject) and attendees.
std::u16string Describe(IAppointment* a)
{
    BSTR subject = nullptr;
    a->get_Subject(&subject);
    std::u16string out = Take(subject);
    DATE start = 0;
    a->get_Start(&start);
    // Only the last digit of the whole day number is kept, so day 45017 gives '7'. That is enough
    // to tell neighbouring items apart in the walk test, where each item starts one day later.
    out += u"|" + std::u16string(1, static_cast<char16_t>(u'0' + static_cast<int>(start) % 10));
    VARIANT_BOOL recurring = VARIANT_FALSE;
    a->get_IsRecurring(&recurring);
    if (recurring != VARIANT_FALSE) {
        IRecurrencePattern* p = nullptr;
        IExceptions* list = nullptr;
        INT n = 0;
        // If either call fails, n stays 0 and the loop is skipped. Whatever was obtained is
        // released below.
        if (a->GetRecurrencePattern(&p) == S_OK && p->get_Exceptions(&list) == S_OK)
            list->get_Count(&n);
        // The count is written as a single digit character, so this form holds only below ten
        // exceptions. The walk test makes at most one per item.
        out += u"|exceptions " + std::u16string(1, static_cast<char16_t>(u'0' + n));
        for (INT i = 1; i <= n; ++i) {
            IException* e = nullptr;
            // Starting at VARIANT_TRUE means an exception whose get_Deleted fails is treated as
            // deleted, and its subject is skipped.
            VARIANT_BOOL deleted = VARIANT_TRUE;
            if (list->Item(i, &e) != S_OK)
                continue;
            e->get_Deleted(&deleted);
            IAppointment* moved = nullptr;
            if (deleted == VARIANT_FALSE && e->get_AppointmentItem(&moved) == S_OK) {
                BSTR ms = nullptr;
                moved->get_Subject(&ms);
                out += u" " + Take(ms);
                moved->Release();
            }
            e->Release();
        }
        if (list)
            list->Release();
        if (p)
            p->Release();
    }
    IRecipients* rs = nullptr;
    // Attendee names are appended in collection order, each after a '|'. Addresses are not shown.
    if (a->get_Recipients(&rs) == S_OK) {
        INT n = 0;
        rs->get_Count(&n);
        for (INT i = 1; i <= n; ++i) {
            IRecipient* r = nullptr;
            if (rs->Item(i, &r) != S_OK)
                continue;
            BSTR name = nullptr;
            r->get_Name(&name);
            out += u"|" + Take(name);
            r->Release();
        }
        rs->Release();
    }
    return out;
}

TEST_F(PoomAppointments, WalkReadsEachItemAsOpeningItAloneDoes)
{
    // More items than one read-ahead batch, mixed kinds of content, so that a walk
    // crosses batch boundaries with recurring items, exceptions and attendees.
    const int kItems = 300;
    std::vector<std::u16string> expected;
    for (int i = 0; i < kItems; ++i) {
        IAppointment* a = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
        ASSERT_NE(a, nullptr);
        const std::string number = std::to_string(i);
        // Subjects A0 to A299 make each item's description unique.
        const std::u16string subject = u"A" + std::u16string(number.begin(), number.end());
        a->put_Subject(Bstr(subject.c_str()));
        a->put_Start(45000.0 + i + 10.0 / 24);
        a->put_End(45000.0 + i + 11.0 / 24);
        // Every ninth item, starting with item 0, gets one attendee.
        if (i % 9 == 0) {
            IRecipients* rs = nullptr;
            ASSERT_EQ(a->get_Recipients(&rs), S_OK);
            IRecipient* r = nullptr;
            ASSERT_EQ(rs->Add(Bstr((u"guest of " + subject).c_str()), &r), S_OK);
            r->put_Address(Bstr(u"guest@example.com"));
            r->Release();
            rs->Release();
        }
        // For every 37th item (0, 37, ..., 296) the pattern is only fetched and released. The save
        // then makes the item recurring with the default weekly pattern.
        if (i % 37 == 0) {
            IRecurrencePattern* p = nullptr;
            ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
            p->Release();
        }
        ASSERT_EQ(a->Save(), S_OK);
        if (i % 37 == 0) {
            IRecurrencePattern* p = nullptr;
            ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
            IAppointment* second = nullptr;
            // Seven days after the start is the second weekly occurrence. Renaming and saving it
            // adds one moved exception.
            ASSERT_EQ(p->GetOccurrence(45000.0 + i + 7 + 10.0 / 24, &second), S_OK);
            second->put_Subject(Bstr((u"moved " + subject).c_str()));
            ASSERT_EQ(second->Save(), S_OK);
            second->Release();
            p->Release();
        }
        // The expected description comes from the object that did the saving, before any walk.
        expected.push_back(Describe(a));
        a->Release();
    }
    IFolder* folder = nullptr;
    ASSERT_EQ(m_app->GetDefaultFolder(olFolderCalendar, &folder), S_OK);
    IPOutlookItemCollection* items = nullptr;
    ASSERT_EQ(folder->get_Items(&items), S_OK);
    folder->Release();
    IPOutlookApp* other = NewApp();
    ASSERT_NE(other, nullptr);
    // Position i must hold item i - 1, since the collection keeps the order of first save.
    for (INT i = 1; i <= kItems; ++i) {
        IUnknown* unk = nullptr;
        ASSERT_EQ(items->Item(i, &unk), S_OK) << i;
        IAppointment* walked = As<IAppointment>(unk, IID_IAppointment);
        unk->Release();
        ASSERT_NE(walked, nullptr);
        LONG oid = 0;
        walked->get_Oid(&oid);
        // Each walked item is compared with the same oid opened on its own through a second
        // application, which reads it without the collection.
        IAppointment* alone = Open<IAppointment>(other, oid, IID_IAppointment);
        ASSERT_NE(alone, nullptr);
        const std::u16string seen = Describe(walked);
        EXPECT_EQ(seen, Describe(alone)) << "item " << i;
        EXPECT_EQ(seen, expected[static_cast<size_t>(i) - 1]) << "item " << i;
        alone->Release();
        walked->Release();
    }
    IUnknown* none = nullptr;
    // One past the last item.
    EXPECT_EQ(items->Item(kItems + 1, &none), MAPI_E_NOT_FOUND);
    other->Release();
    items->Release();
}

struct Attendee {
    const char16_t* name;
    const char16_t* address;
    LONG type, status;
};

TEST_F(PoomAppointments, AttendeesKeepOrderTypeAndStatus)
{
    // The four attendees cover three types and four response states. "Gone" is removed before
    // saving.
    const Attendee in[] = {{u"Ann Lee", u"ann@example.com", olRequired, olResponseAccepted},
                           {u"Gone", u"gone@example.com", olOptional, olResponseNone},
                           {u"Bob", u"bob@example.com", olOptional, olResponseTentative},
                           {u"Room 4", u"room4@example.com", olResource, olResponseNotResponded}};
    IAppointment* a = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
    ASSERT_NE(a, nullptr);
    IRecipients* rs = nullptr;
    ASSERT_EQ(a->get_Recipients(&rs), S_OK);
    for (const Attendee& at : in) {
        IRecipient* r = nullptr;
        ASSERT_EQ(rs->Add(Bstr(at.name), &r), S_OK);
        r->put_Address(Bstr(at.address));
        IRecipient2* r2 = As<IRecipient2>(r, IID_IRecipient2);
        ASSERT_NE(r2, nullptr);
        LONG t = 0;
        // A new recipient is olRequired until its type is set.
        r2->get_Type(&t);
        EXPECT_EQ(t, olRequired);  // the default
        ASSERT_EQ(r2->put_Type(at.type), S_OK);
        ASSERT_EQ(r2->put_ResponseStatus(at.status), S_OK);
        // The out-of-range type and status are refused after valid ones were set. The read-back
        // below shows that the refused calls left the earlier values in place.
        EXPECT_EQ(r2->put_Type(4), E_INVALIDARG);
        EXPECT_EQ(r2->put_ResponseStatus(5), E_INVALIDARG);
        r2->Release();
        r->Release();
    }
    // Positions are 1-based, so 2 removes "Gone" and leaves three entries. Position 4 then no
    // longer exists.
    ASSERT_EQ(rs->Remove(2), S_OK);
    EXPECT_EQ(rs->Remove(4), MAPI_E_NOT_FOUND);
    rs->Release();
    ASSERT_EQ(a->Save(), S_OK);
    LONG oid = 0;
    a->get_Oid(&oid);
    a->Release();

    IAppointment* b = Open<IAppointment>(m_app, oid, IID_IAppointment);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->get_Recipients(&rs), S_OK);
    INT count = 0;
    rs->get_Count(&count);
    ASSERT_EQ(count, 3);
    // The expected order is the order of insertion with the removed entry dropped.
    const Attendee* expect[] = {&in[0], &in[2], &in[3]};
    for (INT i = 1; i <= count; ++i) {
        IRecipient* r = nullptr;
        ASSERT_EQ(rs->Item(i, &r), S_OK);
        BSTR s = nullptr;
        r->get_Name(&s);
        EXPECT_EQ(Take(s), expect[i - 1]->name);
        r->get_Address(&s);
        EXPECT_EQ(Take(s), expect[i - 1]->address);
        IRecipient2* r2 = As<IRecipient2>(r, IID_IRecipient2);
        LONG v = 0;
        r2->get_Type(&v);
        EXPECT_EQ(v, expect[i - 1]->type);
        r2->get_ResponseStatus(&v);
        EXPECT_EQ(v, expect[i - 1]->status);
        r2->Release();
        r->Release();
    }
    rs->Release();
    b->Release();
}

// ------------------------------------------------------------ properties by id and name

TEST_F(PoomAppointments, ItemPropertiesByIdAndName)
{
    // PIM_CREATE in the type asks GetIDsFromNames to make an id for a name it does not know yet.
    const ULONG types[] = {CEVT_LPWSTR | PIM_CREATE, CEVT_UI4 | PIM_CREATE};
    LPCWSTR names[] = {u"AirSync:ApptOrgEmail", u"Kavro:IntendedBusyStatus"};
    CEPROPID named[2] = {};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(m_app->GetIDsFromNames(1, &names[i], types[i], &named[i]), S_OK);
    // The first named property gets 0x8000 in the high word and the next gets 0x8001, with the
    // requested value type in the low word. So named[1] is 0x80010000 | CEVT_UI4.
    EXPECT_EQ(named[0], (0x8000u << 16) | CEVT_LPWSTR);
    EXPECT_EQ(named[1], (0x8001u << 16) | CEVT_UI4);
    CEPROPID again = 0;
    ASSERT_EQ(m_app->GetIDsFromNames(1, &names[1], CEVT_UI4, &again), S_OK);  // no create needed
    EXPECT_EQ(again, named[1]);
    LPCWSTR missing = u"Kavro:Missing";
    // An unknown name without PIM_CREATE fails and writes 0 to the output.
    EXPECT_EQ(m_app->GetIDsFromNames(1, &missing, CEVT_UI4, &again), E_FAIL);
    EXPECT_EQ(again, 0u);

    BYTE goid[40];
    // The 40 blob bytes follow i * 7, so a shifted or truncated copy fails the memcmp.
    for (int i = 0; i < 40; ++i)
        goid[i] = static_cast<BYTE>(i * 7);
    TIME_ZONE_INFORMATION tz;
    // Indices 110 and 35 are accepted and 5 is refused. The zone from 35 is the one stored.
    ASSERT_EQ(m_app->GetTimeZoneInformationFromIndex(110, &tz), S_OK);
    EXPECT_EQ(m_app->GetTimeZoneInformationFromIndex(5, &tz), E_INVALIDARG);
    ASSERT_EQ(m_app->GetTimeZoneInformationFromIndex(35, &tz), S_OK);
    BYTE tzBytes[kTimeZoneInformationSize];
    // The zone is stored as a blob of kTimeZoneInformationSize bytes and compared byte for byte on
    // read-back.
    TimeZoneInformationToBytes(tz, tzBytes);
    // Seven values of different kinds go in one SetProps call: two blobs, two strings, two numbers
    // and a FILETIME, two of them under the named ids.
    CEPROPVAL vals[7] = {};
    vals[0].propid = PIMPR_GLOBAL_OBJECT_ID;
    vals[0].val.blob = CEBLOB{40, goid};
    vals[1].propid = PIMPR_TIMEZONE;
    vals[1].val.blob = CEBLOB{kTimeZoneInformationSize, tzBytes};
    vals[2].propid = PIMPR_MEETING_ORGANIZER_NAME;
    vals[2].val.lpwstr = const_cast<LPWSTR>(u"Organizer Name");
    vals[3].propid = PIMPR_MEETING_STATUS;
    vals[3].val.ulVal = 3;
    vals[4].propid = PIMPR_MEETING_REQUEST_STAMP;
    vals[4].val.filetime = FILETIME{0x89ABCDEF, 0x01D9F000};
    vals[5].propid = named[0];
    vals[5].val.lpwstr = const_cast<LPWSTR>(u"org@example.com");
    vals[6].propid = named[1];
    vals[6].val.ulVal = olBusy;

    IAppointment* a = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
    ASSERT_NE(a, nullptr);
    // Item properties by id are reached through the appointment's IItem interface.
    IItem* item = As<IItem>(a, IID_IItem);
    ASSERT_NE(item, nullptr);
    // The values reach the store with the Save that follows and are read back through a fresh
    // Open.
    ASSERT_EQ(item->SetProps(0, 7, vals), S_OK);
    ASSERT_EQ(item->Save(), S_OK);
    LONG oid = 0;
    item->get_Oid(&oid);
    item->Release();
    a->Release();

    IAppointment* b = Open<IAppointment>(m_app, oid, IID_IAppointment);
    ASSERT_NE(b, nullptr);
    item = As<IItem>(b, IID_IItem);
    ASSERT_NE(item, nullptr);
    // 0x00990013 is an id never set, added as an eighth entry.
    const CEPROPID ids[] = {PIMPR_GLOBAL_OBJECT_ID, PIMPR_TIMEZONE, PIMPR_MEETING_ORGANIZER_NAME,
                            PIMPR_MEETING_STATUS,   PIMPR_MEETING_REQUEST_STAMP, named[0],
                            named[1],               0x00990013};
    CEPROPVAL* got = nullptr;
    ULONG cb = 0;
    // GetProps returns one CEPROPVAL per requested id, in request order, in a buffer released with
    // MAPIFreeBuffer.
    ASSERT_EQ(item->GetProps(ids, 0, 8, &got, &cb), S_OK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got[0].val.blob.dwCount, 40u);
    EXPECT_EQ(std::memcmp(got[0].val.blob.lpb, goid, 40), 0);
    ASSERT_EQ(got[1].val.blob.dwCount, kTimeZoneInformationSize);
    EXPECT_EQ(std::memcmp(got[1].val.blob.lpb, tzBytes, kTimeZoneInformationSize), 0);
    EXPECT_EQ(std::u16string(got[2].val.lpwstr), u"Organizer Name");
    EXPECT_EQ(got[3].val.ulVal, 3u);
    EXPECT_EQ(got[4].val.filetime.dwLowDateTime, 0x89ABCDEFu);
    EXPECT_EQ(got[4].val.filetime.dwHighDateTime, 0x01D9F000u);
    EXPECT_EQ(std::u16string(got[5].val.lpwstr), u"org@example.com");
    EXPECT_EQ(got[6].val.ulVal, static_cast<ULONG>(olBusy));
    // Found values carry no CEDB_PROPNOTFOUND bit. The unset id comes back with exactly that flag.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(got[i].wFlags & CEDB_PROPNOTFOUND, 0) << i;
    EXPECT_EQ(got[7].wFlags, CEDB_PROPNOTFOUND);
    MAPIFreeBuffer(got);

    // A deletion; the object model's own properties are not reachable by id.
    CEPROPVAL del{};
    del.propid = PIMPR_MEETING_STATUS;
    del.wFlags = CEDB_PROPDELETE;
    ASSERT_EQ(item->SetProps(0, 1, &del), S_OK);
    CEPROPVAL own{};
    own.propid = 0x0200001F;  // where the subject is kept
    own.val.lpwstr = const_cast<LPWSTR>(u"x");
    EXPECT_EQ(item->SetProps(0, 1, &own), E_INVALIDARG);
    // The last argument may be null. The read-back shows the deletion took effect.
    ASSERT_EQ(item->GetProps(&ids[3], 0, 1, &got, nullptr), S_OK);
    EXPECT_EQ(got[0].wFlags, CEDB_PROPNOTFOUND);
    MAPIFreeBuffer(got);
    item->Release();
    b->Release();
}

// ------------------------------------------------------------ the application object

TEST_F(PoomAppointments, CreationFaultsAreInjectable)
{
    void* p = nullptr;
    // One creation is let through, the next two fail with E_OUTOFMEMORY, and later creations work
    // again.
    InjectPoomCreateFault(E_OUTOFMEMORY, 2, 1);
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, 1, IID_IPOutlookApp, &p), S_OK);
    static_cast<IPOutlookApp*>(p)->Release();
    EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, 1, IID_IPOutlookApp, &p), E_OUTOFMEMORY);
    // A failed creation leaves the out pointer null.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, 1, IID_IPOutlookApp, &p), E_OUTOFMEMORY);
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, 1, IID_IPOutlookApp, &p), S_OK);
    static_cast<IPOutlookApp*>(p)->Release();
    // A count of 0 fails every creation until ClearPoomFaults.
    InjectPoomCreateFault(E_FAIL, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, 1, IID_IPOutlookApp, &p), E_FAIL);
    ClearPoomFaults();
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, 1, IID_IPOutlookApp, &p), S_OK);
    static_cast<IPOutlookApp*>(p)->Release();
    // A class id other than CLSID_Application is refused with REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CoCreateInstance(IID_IItem, nullptr, 1, IID_IPOutlookApp, &p), REGDB_E_CLASSNOTREG);
}

// Each operation fails with the injected code, changes nothing, and the
// count/skip rules hold; other operations are untouched.
TEST_F(PoomAppointments, OperationFaultsAreInjectableOneByOne)
{
    // kept is saved once. Its oid is used by the GetItemFromOid row and by the final read.
    IAppointment* kept = Create<IAppointment>(olAppointmentItem, IID_IAppointment);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->put_Subject(Bstr(u"kept")), S_OK);
    ASSERT_EQ(kept->Save(), S_OK);
    LONG oid = 0;
    kept->get_Oid(&oid);
    const CEPROPID id = PIMPR_MEETING_STATUS;

    struct Row {
        const char* name;
        PoomOp op;
        std::function<HRESULT()> call;
    };
    // The lambdas capture these raw pointers, which stay valid until props and kept are released
    // at the end.
    IAppointment* a = kept;
    IItem* props = As<IItem>(kept, IID_IItem);
    ASSERT_NE(props, nullptr);
    IPOutlookApp* app = m_app;
    const Row rows[] = {
        {"Logon", PoomOp::Logon, [] {
             void* p = nullptr;
             // The Logon row creates and logs on a fresh application. E_NOTIMPL marks a failed
             // creation so it cannot pass as the injected code.
             if (CoCreateInstance(CLSID_Application, nullptr, 1, IID_IPOutlookApp, &p) != S_OK)
                 return E_NOTIMPL;
             auto* other = static_cast<IPOutlookApp*>(p);
             HRESULT hr = other->Logon(nullptr);
             // Logoff only follows a successful Logon.
             if (SUCCEEDED(hr))
                 other->Logoff();
             other->Release();
             return hr;
         }},
        {"GetDefaultFolder", PoomOp::GetDefaultFolder, [app] {
             IFolder* f = nullptr;
             HRESULT hr = app->GetDefaultFolder(olFolderCalendar, &f);
             // A success that hands out no folder returns E_NOTIMPL, so the mismatch fails the
             // expectation.
             if (f)
                 f->Release();
             else if (SUCCEEDED(hr))
                 return E_NOTIMPL;
             return hr;
         }},
        {"CreateItem", PoomOp::CreateItem, [app] {
             IUnknown* u = nullptr;
             HRESULT hr = app->CreateItem(olContactItem, &u);
             if (u)
                 u->Release();
             return hr;
         }},
        {"GetItemFromOid", PoomOp::GetItemFromOid, [app, oid] {
             IUnknown* u = nullptr;
             HRESULT hr = app->GetItemFromOid(oid, &u);
             if (u)
                 u->Release();
             return hr;
         }},
        {"Item", PoomOp::Item, [app] {
             // The Item row needs the folder and its collection first. The calendar holds kept, so
             // position 1 exists.
             IFolder* f = nullptr;
             if (HRESULT hr = app->GetDefaultFolder(olFolderCalendar, &f); hr != S_OK)
                 return hr;
             IPOutlookItemCollection* items = nullptr;
             HRESULT hr = f->get_Items(&items);
             IUnknown* u = nullptr;
             if (SUCCEEDED(hr))
                 hr = items->Item(1, &u);
             if (u)
                 u->Release();
             if (items)
                 items->Release();
             f->Release();
             return hr;
         }},
        {"Save", PoomOp::Save, [a] {
             // Every Save-row call sets the subject to "changed", so the last successful Save
             // leaves that subject stored.
             a->put_Subject(Bstr(u"changed"));
             return a->Save();
         }},
        {"Delete", PoomOp::Delete, [a] { return a->Delete(); }},
        {"GetProps", PoomOp::GetProps, [props, id] {
             CEPROPVAL* got = nullptr;
             HRESULT hr = props->GetProps(&id, 0, 1, &got, nullptr);
             // A failing GetProps must not hand out a buffer. If it does, the row returns
             // E_NOTIMPL.
             if (SUCCEEDED(hr))
                 MAPIFreeBuffer(got);
             else if (got)
                 return E_NOTIMPL;
             return hr;
         }},
        {"SetProps", PoomOp::SetProps, [props, id] {
             CEPROPVAL v{};
             v.propid = id;
             // Sets the meeting status, a property SetProps accepts by id.
             v.val.lVal = 1;
             return props->SetProps(0, 1, &v);
         }},
        {"GetIDsFromNames", PoomOp::GetIDsFromNames, [app] {
             LPCWSTR name = u"Test:Name";
             CEPROPID got = 0;
             // PIM_CREATE lets the first successful call create the name. Later calls find it.
             return app->GetIDsFromNames(1, &name, PIM_CREATE | CEVT_I4, &got);
         }},
        {"GetTimeZoneInformationFromIndex", PoomOp::GetTimeZoneInformationFromIndex, [app] {
             TIME_ZONE_INFORMATION tz{};
             // Index 35 is one GetTimeZoneInformationFromIndex accepts, as the property test
             // shows.
             return app->GetTimeZoneInformationFromIndex(35, &tz);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // One failure after one success, then normal again.
        InjectPoomFault(r.op, E_OUTOFMEMORY, 1, 1);
        // A successful Delete would remove kept, which the later rows need. So Delete is injected
        // again with nothing let through, making the very next Delete fail.
        if (r.op != PoomOp::Delete) {
            EXPECT_EQ(r.call(), S_OK);
        } else {
            InjectPoomFault(r.op, E_OUTOFMEMORY, 1, 0);
        }
        EXPECT_EQ(r.call(), E_OUTOFMEMORY);
        // Another operation's fault leaves this one alone; Any hits it.
        InjectPoomFault(r.op == PoomOp::Logon ? PoomOp::Save : PoomOp::Logon, E_FAIL, 0);
        // The other operation's fault has count 0 and never ends, yet must not touch this row (the
        // Logon row uses Save as the other operation). Any applies to every operation and, with
        // count 2, fails this row's next two calls.
        InjectPoomFault(PoomOp::Any, MAPI_E_NO_ACCESS, 2);
        EXPECT_EQ(r.call(), MAPI_E_NO_ACCESS);
        EXPECT_EQ(r.call(), MAPI_E_NO_ACCESS);
        // Drops both the Any fault and the never-ending one before the next row.
        ClearPoomFaults();
        if (r.op != PoomOp::Delete) {
            // Delete is left out again so that kept survives.
            EXPECT_EQ(r.call(), S_OK);
        }
    }
    // The refused Save and Delete had no effect: the stored appointment is the
    // one the successful Save of the Save row wrote, and it is still there.
    IAppointment* back = Open<IAppointment>(m_app, oid, IID_IAppointment);
    ASSERT_NE(back, nullptr);
    BSTR subject = nullptr;
    back->get_Subject(&subject);
    EXPECT_EQ(Take(subject), u"changed");
    back->Release();
    // A fault for every call from then on.
    InjectPoomFault(PoomOp::Delete, E_FAIL, 0);
    // With count 0, Delete keeps failing. kept still deletes once the faults are cleared, which
    // shows that none of the refused Deletes took effect.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kept->Delete(), E_FAIL);
    ClearPoomFaults();
    EXPECT_EQ(kept->Delete(), S_OK);
    props->Release();
    kept->Release();
}

TEST_F(PoomAppointments, NothingWorksBeforeLogonOrAfterLogoff)
{
    void* p = nullptr;
    // A fresh application from CoCreateInstance starts logged off.
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, 1, IID_IPOutlookApp, &p), S_OK);
    auto* app = static_cast<IPOutlookApp*>(p);
    IFolder* f = nullptr;
    IUnknown* unk = nullptr;
    // Before Logon, both folder lookup and item creation fail with E_FAIL.
    EXPECT_EQ(app->GetDefaultFolder(olFolderContacts, &f), E_FAIL);
    EXPECT_EQ(app->CreateItem(olContactItem, &unk), E_FAIL);
    ASSERT_EQ(app->Logon(nullptr), S_OK);
    // A second Logon on an application already logged on fails.
    EXPECT_EQ(app->Logon(nullptr), E_FAIL);
    ASSERT_EQ(app->CreateItem(olContactItem, &unk), S_OK);
    ASSERT_EQ(app->Logoff(), S_OK);
    IUnknown* none = nullptr;
    // After Logoff, lookups fail again.
    EXPECT_EQ(app->GetItemFromOid(1, &none), E_FAIL);
    // The application is released before the item it created.
    app->Release();
    // An item handed out before the logoff still saves.
    IContact* c = As<IContact>(unk, IID_IContact);
    unk->Release();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Save(), S_OK);
    c->Release();
}

}  // namespace
