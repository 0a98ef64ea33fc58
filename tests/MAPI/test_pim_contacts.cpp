// Contacts through the adapter: every carried field both ways, the file-as text, the
// fields the handset does not keep, the birthday's conversion, listing, deleting and
// the answers without the contacts database.
#include "pim_fixture.h"

namespace adaptertest {
namespace {

using F = CContact::EField;

// The 34 carried members and the database property each lands in.
struct CarriedField {
    // The contact member that is written; the address rows name it as an offset from that
    // address's street member.
    F field;
    // Getter of the database property that the member must land in; it is called through the
    // member pointer, as in (stored.p->*f.get)(&value).
    HRESULT (IContact::*get)(BSTR*);
};
// The address rows depend on each address's five members following its street member in the enum.
// The offsets +0 to +4 map to street, city, postal code, state and country. If the enum changes
// that order, these rows check the wrong properties.
const CarriedField kCarried[] = {
    {CContact::FIELD_FIRST_NAME, &IContact::get_FirstName},
    {CContact::FIELD_MIDDLE_NAME, &IContact::get_MiddleName},
    {CContact::FIELD_LAST_NAME, &IContact::get_LastName},
    {CContact::FIELD_TITLE, &IContact::get_Title},
    {CContact::FIELD_ORG, &IContact::get_CompanyName},
    {CContact::FIELD_JOB_TITLE, &IContact::get_JobTitle},
    {CContact::FIELD_WORK_PHONE, &IContact::get_BusinessTelephoneNumber},
    {CContact::FIELD_WORK_CELL_PHONE, &IContact::get_Business2TelephoneNumber},
    {CContact::FIELD_HOME_PHONE, &IContact::get_HomeTelephoneNumber},
    {CContact::FIELD_HOME_CELL_PHONE, &IContact::get_Home2TelephoneNumber},
    {CContact::FIELD_PREF_CELL_PHONE, &IContact::get_MobileTelephoneNumber},
    {CContact::FIELD_PAGER, &IContact::get_PagerNumber},
    {CContact::FIELD_WORK_FAX, &IContact::get_BusinessFaxNumber},
    {CContact::FIELD_HOME_FAX, &IContact::get_HomeFaxNumber},
    {CContact::FIELD_PREF_EMAIL, &IContact::get_Email1Address},
    {CContact::FIELD_HOME_EMAIL, &IContact::get_Email2Address},
    {CContact::FIELD_WORK_EMAIL, &IContact::get_Email3Address},
    {CContact::FIELD_PREF_URL, &IContact::get_WebPage},
    {CContact::FIELD_NOTE, &IContact::get_Body},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 0), &IContact::get_HomeAddressStreet},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 1), &IContact::get_HomeAddressCity},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 2), &IContact::get_HomeAddressPostalCode},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 3), &IContact::get_HomeAddressState},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 4), &IContact::get_HomeAddressCountry},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 0), &IContact::get_BusinessAddressStreet},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 1), &IContact::get_BusinessAddressCity},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 2), &IContact::get_BusinessAddressPostalCode},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 3), &IContact::get_BusinessAddressState},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 4), &IContact::get_BusinessAddressCountry},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 0), &IContact::get_OtherAddressStreet},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 1), &IContact::get_OtherAddressCity},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 2), &IContact::get_OtherAddressPostalCode},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 3), &IContact::get_OtherAddressState},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 4), &IContact::get_OtherAddressCountry},
};
// Members that have no property on the handset. FullContact fills them, but after a round trip
// through the adapter they must read back empty.
const F kNotKept[] = {CContact::FIELD_NICKNAME, CContact::FIELD_PREF_PHONE, CContact::FIELD_PREF_FAX,
                      CContact::FIELD_HOME_URL, CContact::FIELD_WORK_URL};

// Gives each member its own text: the member's index is added to 'A', so member 2 gets "value-C
// é". The accented letter checks that text outside ASCII survives both directions. A value found
// in the wrong property shows up as a mismatch.
std::u16string ValueFor(int field) { return u"value-" + std::u16string(1, char16_t(u'A' + field)) + u" \u00e9"; }

// Fills every member except FIELD_SPARE with its ValueFor text. Any carried field therefore has a
// value that identifies which member it came from.
CContact FullContact()
{
    CContact c;
    // Goes over the enum by its integer values up to FIELD_COUNT, so a member added to the enum is
    // filled without changing this loop.
    for (int f = 0; f < CContact::FIELD_COUNT; ++f)
        if (f != CContact::FIELD_SPARE)
            c.SetField(F(f), CRMString(ValueFor(f).c_str()));
    return c;
}

// Adds nothing to PimTest. It only gives these tests their own suite name.
class PimContacts : public PimTest {};

TEST_F(PimContacts, EveryCarriedFieldLandsInItsPropertyAndReadsBack)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CContact c = FullContact();
    // A birthday is set so that the test can check that it does not reach the stored Birthday
    // property (see below).
    c.SetBirthday(Date(1980, 5, 4));
    uint64_t oid = 0;
    ASSERT_EQ(AddPim(c, ITEM_TYPE_CONTACT, &oid), MSG_INTERFACE_RET_OK);
    // A zero oid would mean that no item was created. The upper bound checks that the 64-bit local
    // id holds a value that fits in 32 bits.
    ASSERT_NE(oid, 0u);
    EXPECT_LE(oid, 0xFFFFFFFFull);

    PoomRef<IContact> stored;
    // Opens the stored item through the database's own interface, not through the adapter. The
    // first direction is checked there, without the adapter's read path.
    Fetch(oid, IID_IContact, stored);
    for (const CarriedField& f : kCarried) {
        BSTR value = nullptr;
        // Calls each getter through its member pointer. A failing call stops the test, because
        // value would then be meaningless.
        ASSERT_EQ((stored.p->*f.get)(&value), S_OK);
        EXPECT_EQ(TakeText(value), ValueFor(f.field)) << "field " << f.field;
    }
    // Starts at 1, not 0, so a getter that leaves the output untouched cannot pass the zero check
    // by accident.
    DATE birthday = 1;
    ASSERT_EQ(stored->get_Birthday(&birthday), S_OK);
    EXPECT_EQ(birthday, 0.0) << "the birthday is never written";

    // The second direction: the adapter reads the contact back into a CContact, and each carried
    // member must match what was written.
    auto back = Read<CContact>(oid, ITEM_TYPE_CONTACT);
    ASSERT_TRUE(back);
    for (const CarriedField& f : kCarried)
        EXPECT_EQ(Text(back->GetField(f.field)), ValueFor(f.field)) << "field " << f.field;
    // These members were filled by FullContact but have nowhere to go on the handset, so they must
    // come back empty, not with another member's text.
    for (F f : kNotKept)
        EXPECT_TRUE(back->GetField(f).IsEmpty()) << "field " << f;
}

TEST_F(PimContacts, FileAsIsComposedFromTheNames)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // Each row gives the first and last name and the expected file-as text. Both names give "Last,
    // First" ("Lee, Ann"); one name alone gives just that name; two empty names give empty text.
    const struct {
        const char16_t* first;
        const char16_t* last;
        const char16_t* fileAs;
    } rows[] = {
        {u"Ann", u"Lee", u"Lee, Ann"},
        {u"", u"Lee", u"Lee"},
        {u"Ann", u"", u"Ann"},
        {u"", u"", u""},
    };
    // Each row adds its own contact, so the rows do not affect each other's file-as text.
    for (const auto& row : rows) {
        CContact c;
        c.SetFirstName(row.first);
        c.SetLastName(row.last);
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CONTACT, &oid), MSG_INTERFACE_RET_OK);
        PoomRef<IContact> stored;
        Fetch(oid, IID_IContact, stored);
        BSTR value = nullptr;
        // The file-as text is read from the stored item; only the adapter's write composes it,
        // because the CContact sets no such member.
        ASSERT_EQ(stored->get_FileAs(&value), S_OK);
        EXPECT_EQ(TakeText(value), std::u16string(row.fileAs));
    }
}

TEST_F(PimContacts, AnEmptyMemberClearsTheHandsetsValue)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    uint64_t oid = 0;
    // Starts from a contact where every carried member has a value, so every clearing is visible.
    ASSERT_EQ(AddPim(FullContact(), ITEM_TYPE_CONTACT, &oid), MSG_INTERFACE_RET_OK);
    CContact onlyName;
    onlyName.SetLastName(u"Lee");
    // The update carries only the last name. The check below requires that it replaces the stored
    // contact, not merges into it: every other carried member must become empty.
    ASSERT_EQ(UpdatePim(oid, ITEM_TYPE_CONTACT, onlyName), MSG_INTERFACE_RET_OK);
    auto back = Read<CContact>(oid, ITEM_TYPE_CONTACT);
    ASSERT_TRUE(back);
    for (const CarriedField& f : kCarried) {
        // The one member the update set keeps its new text; all the others were emptied by the
        // update.
        if (f.field == CContact::FIELD_LAST_NAME)
            EXPECT_EQ(Text(back->GetField(f.field)), u"Lee");
        else
            EXPECT_TRUE(back->GetField(f.field).IsEmpty()) << "field " << f.field;
    }
    // oid + 1000 is taken to name no stored contact. An update of an unknown contact reports
    // FAILED, not OK and not a store error.
    EXPECT_EQ(UpdatePim(oid + 1000, ITEM_TYPE_CONTACT, onlyName), MSG_INTERFACE_RET_FAILED);
}

// The handset keeps local dates; the engine gets UTC at that date's offset.
TEST_F(PimContacts, BirthdayIsReadAsUtcAtItsDate)
{
    // Each row is a zone, a local date written through the database, and the UTC time the adapter
    // must return. For example, Berlin in June is UTC+2, so local midnight on 15 June becomes 14
    // June 22:00 UTC. Kolkata, at +5:30, gives 18:30 the day before.
    const struct {
        const char* zone;
        SYSTEMTIME local;
        SYSTEMTIME utc;
    } rows[] = {
        {"Europe/Berlin", Date(2020, 6, 15), Date(2020, 6, 14, 22, 0)},     // summer time, +2
        {"Europe/Berlin", Date(2020, 12, 15), Date(2020, 12, 14, 23, 0)},   // winter, +1
        {"America/New_York", Date(2020, 6, 15), Date(2020, 6, 15, 4, 0)},   // -4
        {"America/New_York", Date(2020, 12, 15), Date(2020, 12, 15, 5, 0)}, // -5
        {"Asia/Kolkata", Date(2020, 6, 15), Date(2020, 6, 14, 18, 30)},     // +5:30
        {"UTC", Date(1900, 6, 15), SYSTEMTIME{}},                           // out of range: zero
    };
    // Started once, before the rows. Only the time zone changes from row to row.
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    for (const auto& row : rows) {
        // Applies the row's zone for this iteration only, so each conversion uses that zone's
        // offset at the given date.
        TzScope tz(row.zone);
        PoomRef<IUnknown> unknown;
        // The contact is created through the database's application object, not through the
        // adapter, so the birthday goes in as the handset stores it.
        ASSERT_EQ(App()->CreateItem(olContactItem, unknown.out()), S_OK);
        PoomRef<IContact> contact;
        ASSERT_EQ(unknown->QueryInterface(IID_IContact, contact.outVoid()), S_OK);
        DATE d = 0;
        // Converts the local SYSTEMTIME into the DATE value that put_Birthday takes.
        ASSERT_TRUE(SystemTimeToVariantTime(&row.local, &d));
        ASSERT_EQ(contact->put_Birthday(d), S_OK);
        ASSERT_EQ(contact->Save(), S_OK);
        LONG oid = 0;
        ASSERT_EQ(contact->get_Oid(&oid), S_OK);
        // The database gives a signed LONG oid. It goes through uint32_t before becoming the
        // 64-bit id the adapter reads by.
        auto back = Read<CContact>(static_cast<uint32_t>(oid), ITEM_TYPE_CONTACT);
        ASSERT_TRUE(back);
        // b starts zeroed. For the out-of-range row the read must leave or set every compared
        // member at zero.
        SYSTEMTIME b{};
        back->GetBirthday(b);
        // Only the date, hour and minute are compared; seconds and milliseconds are not checked.
        EXPECT_EQ(b.wYear, row.utc.wYear) << row.zone;
        EXPECT_EQ(b.wMonth, row.utc.wMonth) << row.zone;
        EXPECT_EQ(b.wDay, row.utc.wDay) << row.zone;
        EXPECT_EQ(b.wHour, row.utc.wHour) << row.zone;
        EXPECT_EQ(b.wMinute, row.utc.wMinute) << row.zone;
    }
}

TEST_F(PimContacts, ListingGivesEveryContactWithItsDigest)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    std::vector<uint64_t> oids;
    // Three contacts that differ only in first name, so each has its own digest to compare
    // against.
    for (const char16_t* name : {u"Ann", u"Bob", u"Cid"}) {
        CContact c;
        c.SetFirstName(name);
        c.SetPrefEmail(CRMString(u"x@example.com"));
        uint64_t oid = 0;
        ASSERT_EQ(AddPim(c, ITEM_TYPE_CONTACT, &oid), MSG_INTERFACE_RET_OK);
        oids.push_back(oid);
    }
    MSG_INTERFACE_RET_CODE r;
    // Lists the contacts folder the way the engine would; r holds the listing's result code.
    auto children = FolderChildren(POOM_CONTACTS_FOLDER_ID, &r);
    ASSERT_EQ(r, MSG_INTERFACE_RET_OK);
    // The loop pairs children[i] with oids[i], so it also requires the listing to come out in the
    // order the contacts were added.
    ASSERT_EQ(children.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const CDBFTItem& d = *children[i];
        EXPECT_EQ(d.Descr.Local, oids[i]);
        EXPECT_EQ(d.Descr.Remote, 0xFFFFFFFFull);
        EXPECT_EQ(d.Descr.Parent, POOM_CONTACTS_FOLDER_ID);
        EXPECT_EQ(d.Descr.Type, static_cast<uint32_t>(ITEM_TYPE_CONTACT));
        // A listed contact is reported as synced, with the contacts folder as its parent and the
        // contact type.
        EXPECT_EQ(d.Descr.State, static_cast<uint32_t>(DB_STATE_SYNCED));
        auto back = Read<CContact>(oids[i], ITEM_TYPE_CONTACT);
        // The digest in the listing must equal the digest computed from the contact read back, and
        // it must carry the same local id and parent.
        CItemDigest expected;
        ASSERT_EQ(back->GetDigest(expected), MESSAGE_ITEM_RET_OK);
        EXPECT_TRUE(d.m_Digest == expected);
        EXPECT_EQ(d.m_Digest.Local(), oids[i]);
        EXPECT_EQ(d.m_Digest.Parent(), POOM_CONTACTS_FOLDER_ID);
    }
}

TEST_F(PimContacts, DeleteRemovesTheContactAndAGoneOneIsNoError)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    uint64_t oid = 0;
    ASSERT_EQ(AddPim(FullContact(), ITEM_TYPE_CONTACT, &oid), MSG_INTERFACE_RET_OK);
    // The first delete removes the contact; a read afterwards finds nothing and reports NOT_FOUND.
    EXPECT_EQ(DeletePim(oid, ITEM_TYPE_CONTACT), MSG_INTERFACE_RET_OK);
    MSG_INTERFACE_RET_CODE r;
    EXPECT_FALSE(Read<CContact>(oid, ITEM_TYPE_CONTACT, &r));
    EXPECT_EQ(r, MSG_INTERFACE_RET_NOT_FOUND);
    // Deleting a contact that is already gone still reports OK, so a repeated delete from the
    // engine is no error.
    EXPECT_EQ(DeletePim(oid, ITEM_TYPE_CONTACT), MSG_INTERFACE_RET_OK);
    auto children = FolderChildren(POOM_CONTACTS_FOLDER_ID, &r);
    EXPECT_EQ(r, MSG_INTERFACE_RET_OK);
    // After the delete the listing succeeds and is empty.
    EXPECT_TRUE(children.empty());
}

// Without the database every contact and appointment operation fails: an empty
// successful listing would make the engine delete them all on the server.
TEST_F(PimContacts, WithoutTheDatabaseEveryOperationFails)
{
    // Makes creation of the database object fail. Start still succeeds; each later operation must
    // report a store error instead.
    InjectPoomCreateFault(E_FAIL, 0);
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CContact contact = FullContact();
    CCalendar appointment;
    appointment.SetSummary(u"x");
    for (MESSAGE_ITEM_TYPE type : {ITEM_TYPE_CONTACT, ITEM_TYPE_CALENDAR}) {
        // The static_cast gives both branches of the conditional the common type CItemBase, so
        // either item can be passed by the same reference.
        const CItemBase& item = type == ITEM_TYPE_CONTACT ? static_cast<const CItemBase&>(contact) : appointment;
        MSG_INTERFACE_RET_CODE r;
        // Only the listing's result code matters here, so its descriptors are discarded.
        FolderChildren(type == ITEM_TYPE_CONTACT ? POOM_CONTACTS_FOLDER_ID : POOM_CALENDAR_FOLDER_ID, &r);
        EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR);
        EXPECT_EQ(AddPim(item, type), MSG_INTERFACE_RET_STORE_ERROR);
        // Id 1 need not exist: without the database the answer is a store error before any lookup.
        EXPECT_EQ(UpdatePim(1, type, item), MSG_INTERFACE_RET_STORE_ERROR);
        EXPECT_EQ(DeletePim(1, type), MSG_INTERFACE_RET_STORE_ERROR);
        // Read is templated on the concrete item type, so each type gets its own branch.
        if (type == ITEM_TYPE_CONTACT)
            EXPECT_FALSE(Read<CContact>(1, type, &r));
        else
            EXPECT_FALSE(Read<CCalendar>(1, type, &r));
        EXPECT_EQ(r, MSG_INTERFACE_RET_STORE_ERROR);
    }
}


// Every database operation each contact command uses, refused in turn: the command
// reports the failure and the address book stays as it was (no orphan contact, the
// stored one unchanged and still there).
TEST_F(PimContacts, RefusedDatabaseCallsFailTheCommandAndLeaveTheContacts)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    CContact base;
    base.SetLastName(u"Lee");
    uint64_t oid = 0;
    // The one stored contact. Each row below must leave it exactly as it is.
    ASSERT_EQ(AddPim(base, ITEM_TYPE_CONTACT, &oid), MSG_INTERFACE_RET_OK);
    CContact changed;
    changed.SetLastName(u"Changed");
    // The five adapter commands that the rows drive.
    enum Cmd { Add, Update, Delete, Get, List };
    // Each row gives the command, the database operation refused during it, the failure code to
    // return, and the result the command must report. Only a refused update reports FAILED; every
    // other row expects a store error.
    const struct {
        const char* name;
        Cmd cmd;
        PoomOp op;
        HRESULT hr;
        MSG_INTERFACE_RET_CODE expected;
    } rows[] = {
        {"add: CreateItem", Add, PoomOp::CreateItem, E_OUTOFMEMORY, MSG_INTERFACE_RET_STORE_ERROR},
        {"add: Save", Add, PoomOp::Save, E_FAIL, MSG_INTERFACE_RET_STORE_ERROR},
        {"update: GetItemFromOid", Update, PoomOp::GetItemFromOid, E_FAIL, MSG_INTERFACE_RET_FAILED},
        {"update: Save", Update, PoomOp::Save, E_FAIL, MSG_INTERFACE_RET_FAILED},
        {"delete: GetItemFromOid", Delete, PoomOp::GetItemFromOid, E_FAIL, MSG_INTERFACE_RET_STORE_ERROR},
        {"delete: Delete", Delete, PoomOp::Delete, E_FAIL, MSG_INTERFACE_RET_STORE_ERROR},
        {"get: GetItemFromOid", Get, PoomOp::GetItemFromOid, E_FAIL, MSG_INTERFACE_RET_STORE_ERROR},
        {"list: GetDefaultFolder", List, PoomOp::GetDefaultFolder, E_FAIL, MSG_INTERFACE_RET_STORE_ERROR},
        {"list: Item", List, PoomOp::Item, E_FAIL, MSG_INTERFACE_RET_STORE_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // r starts at OK, so a case that does not assign it cannot pass by chance.
        MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
        uint64_t added = 0;
        // Arms the row's fault just before the command, so Start and the setup above ran against a
        // working database.
        InjectPoomFault(row.op, row.hr, 1);
        switch (row.cmd) {
        case Add:
            r = AddPim(changed, ITEM_TYPE_CONTACT, &added);
            break;
        case Update:
            r = UpdatePim(oid, ITEM_TYPE_CONTACT, changed);
            break;
        case Delete:
            r = DeletePim(oid, ITEM_TYPE_CONTACT);
            break;
        case Get:
            EXPECT_FALSE(Read<CContact>(oid, ITEM_TYPE_CONTACT, &r));
            break;
        case List:
            // A refused listing must give no descriptors at all. A partial list could be taken as
            // contacts deleted on the handset.
            EXPECT_TRUE(FolderChildren(POOM_CONTACTS_FOLDER_ID, &r).empty());
            break;
        }
        // Faults are cleared before the checks, so the listing and the read below run against a
        // working database.
        ClearPoomFaults();
        EXPECT_EQ(r, row.expected);
        MSG_INTERFACE_RET_CODE lr;
        auto children = FolderChildren(POOM_CONTACTS_FOLDER_ID, &lr);
        ASSERT_EQ(lr, MSG_INTERFACE_RET_OK);
        // A single child proves that a refused add left no half-created contact and a refused
        // delete removed nothing.
        ASSERT_EQ(children.size(), 1u) << "no orphan contact";
        EXPECT_EQ(children[0]->Descr.Local, oid);
        auto stored = Read<CContact>(oid, ITEM_TYPE_CONTACT);
        ASSERT_TRUE(stored);
        // The stored contact still has its original last name, so a refused update changed
        // nothing.
        EXPECT_EQ(Text(stored->GetLastName()), u"Lee");
    }
}
}  // namespace
}  // namespace adaptertest
