// Contacts: the 39 serialized strings, birthday and photo; versions; phone keys
// and crossed names; digest modes; equality, copying and merge notes.

#include <gtest/gtest.h>

#include <string>

#include "Items/Contact.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// A distinct value for every string, so that a swapped field shows.
CRMString ValueFor(int field)
{
    CRMString s;
    s.Format(u"v%d", field);
    return s;
}

// Sets the version before the fields, because ExpectedLayout and the round-trip cases expect the
// photo section only from version 2 on. The loop also fills FIELD_SPARE, which the wire layout
// never carries. The 8-byte photo is checked byte by byte at indexes 1 and 7 in
// RoundTripPerVersion.
CContact FullContact(unsigned int version = 6, bool photo = true)
{
    CContact c;
    c.SetVersionFlags(version);
    // Each field gets its own index as text, for example field 7 gets "v7", so a field written
    // into the wrong slot changes the serialized bytes.
    for (int f = 0; f < CContact::FIELD_COUNT; ++f) c.SetField(CContact::EField(f), ValueFor(f));
    c.SetBirthday(Date(1970, 4, 5, 0, 0, 0, 0, 0));
    if (photo) {
        const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46};
        c.SetPhoto(jpeg, sizeof(jpeg));
    }
    return c;
}

// Leaves every other field empty; the e-mail defaults to the empty string, which the digest modes
// treat as having no mail.
CContact Named(const char16_t* first, const char16_t* last, const char16_t* email = u"")
{
    CContact c;
    c.SetFirstName(first);
    c.SetLastName(last);
    c.SetPrefEmail(email);
    return c;
}

// The wire order of the strings, written out independently of the class.
const CContact::EField kWire[] = {
    CContact::FIELD_FIRST_NAME,      CContact::FIELD_MIDDLE_NAME,     CContact::FIELD_LAST_NAME,
    CContact::FIELD_TITLE,           CContact::FIELD_ORG,             CContact::FIELD_JOB_TITLE,
    CContact::FIELD_NICKNAME,        CContact::FIELD_PREF_PHONE,      CContact::FIELD_HOME_PHONE,
    CContact::FIELD_WORK_PHONE,      CContact::FIELD_PREF_CELL_PHONE, CContact::FIELD_HOME_CELL_PHONE,
    CContact::FIELD_WORK_CELL_PHONE, CContact::FIELD_PREF_FAX,        CContact::FIELD_HOME_FAX,
    CContact::FIELD_WORK_FAX,        CContact::FIELD_PAGER,           CContact::FIELD_PREF_EMAIL,
    CContact::FIELD_HOME_EMAIL,      CContact::FIELD_WORK_EMAIL,      CContact::FIELD_PREF_URL,
    CContact::FIELD_HOME_URL,        CContact::FIELD_WORK_URL,
};

// Builds the expected bytes from the getters alone. The layout is the version as a 32-bit value,
// then the 23 strings of kWire, then 15 address parts (three types of five parts), then the note,
// then the birthday. From version 2 on, a 32-bit photo size and the photo bytes follow. That makes
// 39 strings in total, the count DefaultsAndAccessors relies on.
Bytes ExpectedLayout(const CContact& c, unsigned int version)
{
    Builder b;
    b.U32(version);
    // Each string is a 32-bit count of UTF-16 units followed by the units. For example "v7" gives
    // the count 2 followed by 'v' and '7', which is 4 + 2*2 = 8 bytes.
    auto str = [&b](const CRMString& s) {
        b.U32(static_cast<uint32_t>(s.GetLength()));
        for (int i = 0; i < s.GetLength(); ++i) b.U16(s[i]);
    };
    for (CContact::EField f : kWire) str(c.GetField(f));
    // The wire order is pref, home, work. This differs from the case order in
    // AddressesMapToTheirMembers, so the two must not be mixed up.
    const CContact::ADDRESS_TYPE types[] = {CContact::ADDRESS_TYPE_PREF, CContact::ADDRESS_TYPE_HOME,
                                            CContact::ADDRESS_TYPE_WORK};
    for (CContact::ADDRESS_TYPE t : types)
        for (uint32_t p = 0; p < 5; ++p) str(c.GetAddress(t, CContact::ADDRESS_PARTS(p)));
    str(c.GetNote());
    SYSTEMTIME birthday;
    c.GetBirthday(birthday);
    b.Date(birthday);
    // A version 1 layout has no photo size at all, not even a zero, so it ends right after the
    // birthday.
    if (version >= 2) {
        unsigned int size = 0;
        // With a null buffer, GetPhoto only reports the stored pointer and fills in the size.
        const unsigned char* photo = c.GetPhoto(nullptr, &size);
        b.U32(size);
        for (unsigned int i = 0; i < size; ++i) b.U8(photo[i]);
    }
    return b.Get();
}

}  // namespace

TEST(ContactItem, LayoutPerVersion)
{
    // Version 6 is the default that DefaultsAndAccessors checks. Version 1 is the only one of the
    // three with no photo section.
    for (unsigned int version : {1u, 2u, 6u}) {
        const CContact c = FullContact(version);
        EXPECT_EQ(ExpectedLayout(c, version), Serialize(c)) << "version " << version;
    }
}

TEST(ContactItem, HomeUrlTravelsBeforeWorkUrl)
{
    CContact c;
    c.SetHomeURL(u"home");
    c.SetWorkURL(u"work");
    const Bytes bytes = Serialize(c);
    // Version, 21 empty strings, then the home URL, then the work URL.
    const size_t homeAt = 4 + 21 * 4;
    EXPECT_EQ(4u, ReadU32(bytes, homeAt));
    EXPECT_EQ(u'h', ReadU16(bytes, homeAt + 4));
    // "home" takes a 4-byte count plus 4 units of 2 bytes, 12 bytes in all, so the count of the
    // work URL starts at 100.
    EXPECT_EQ(4u, ReadU32(bytes, homeAt + 12));
    EXPECT_EQ(u'w', ReadU16(bytes, homeAt + 16));

    CContact parsed;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes));
    EXPECT_EQ(CRMString(u"home"), parsed.GetHomeURL());
    EXPECT_EQ(CRMString(u"work"), parsed.GetWorkURL());
}

TEST(ContactItem, RoundTripPerVersion)
{
    struct Case {
        unsigned int version;
        bool photoTravels;
    } cases[] = {{1, false}, {2, true}, {6, true}};
    for (const Case& c : cases) {
        const CContact contact = FullContact(c.version);
        const Bytes bytes = Serialize(contact);
        CContact parsed;
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes, &consumed)) << c.version;
        // Parse must use exactly the whole buffer, with nothing left over.
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_EQ(c.version, parsed.GetVersionFlags());
        EXPECT_TRUE(parsed == contact) << c.version;
        // FullContact set FIELD_SPARE to "v" plus its index, but the field is not serialized, so
        // it comes back empty.
        EXPECT_TRUE(parsed.GetField(CContact::FIELD_SPARE).IsEmpty());
        // 99 is a marker value, so the test also proves that GetPhoto writes 0 when there is no
        // photo.
        unsigned int photoSize = 99;
        const unsigned char* photo = parsed.GetPhoto(nullptr, &photoSize);
        if (c.photoTravels) {
            ASSERT_EQ(8u, photoSize);
            ASSERT_NE(nullptr, photo);
            EXPECT_EQ(0xD8, photo[1]);
            EXPECT_EQ(0x46, photo[7]);
        } else {
            EXPECT_EQ(0u, photoSize) << "version 1 carries no photo";
            EXPECT_EQ(nullptr, photo);
        }
        // Serializing the parsed contact again must give the same bytes, which shows that nothing
        // is lost or reordered.
        EXPECT_EQ(bytes, Serialize(parsed));
    }
}

TEST(ContactItem, EveryTruncationFails)
{
    // Covers both shapes of the layout: version 1 without the photo section and version 6 with it.
    for (unsigned int version : {1u, 6u}) {
        const Bytes bytes = Serialize(FullContact(version));
        ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CContact>(); });
        ExpectEveryShortRoomFails(FullContact(version));
    }
}

TEST(ContactItem, PhotoSizeBeyondTheInputIsRefused)
{
    CContact empty;
    // A default contact is version 6, so its bytes end with a photo size of 0.
    Bytes bytes = Serialize(empty);
    // Replace the trailing photo size 0 by sizes the input cannot hold.
    for (uint32_t announced : {1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Bytes hostile(bytes.begin(), bytes.end() - 4);
        hostile = Builder().Raw(hostile).U32(announced).Get();
        CContact parsed;
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, Parse(parsed, hostile)) << announced;
    }
}

TEST(ContactItem, DefaultsAndAccessors)
{
    CContact c;
    EXPECT_EQ(ITEM_TYPE_CONTACT, c.GetItemType());
    EXPECT_EQ(6u, c.GetVersionFlags());
    SYSTEMTIME birthday;
    c.GetBirthday(birthday);
    EXPECT_EQ(0, birthday.wYear);
    unsigned int size = 7;
    EXPECT_EQ(nullptr, c.GetPhoto(nullptr, &size));
    EXPECT_EQ(0u, size);
    // Version, 39 empty strings, birthday, photo size.
    EXPECT_EQ(4u + 39 * 4 + 16 + 4, c.NeedSerializeSpace());
}

TEST(ContactItem, AddressesMapToTheirMembers)
{
    struct Case {
        CContact::ADDRESS_TYPE type;
        int firstField;
    } cases[] = {
        {CContact::ADDRESS_TYPE_PREF, CContact::FIELD_PREF_ADDRESS_STREET},
        {CContact::ADDRESS_TYPE_WORK, CContact::FIELD_WORK_ADDRESS_STREET},
        {CContact::ADDRESS_TYPE_HOME, CContact::FIELD_HOME_ADDRESS_STREET},
    };
    for (const Case& c : cases) {
        CContact contact;
        EXPECT_TRUE(contact.IsAddressEmpty(c.type));
        contact.SetAddress(c.type, CContact::ADDRESS_PART_ZIP, u"12345");
        // The ZIP part is stored two fields after the street field of its address type, so
        // firstField + 2 names its member.
        EXPECT_EQ(CRMString(u"12345"), contact.GetField(CContact::EField(c.firstField + 2)));
        EXPECT_EQ(CRMString(u"12345"), contact.GetAddress(c.type, CContact::ADDRESS_PART_ZIP));
        EXPECT_FALSE(contact.IsAddressEmpty(c.type));
        for (const Case& other : cases) {
            if (other.type != c.type) {
                EXPECT_TRUE(contact.IsAddressEmpty(other.type));
            }
        }
    }
    CContact contact;
    // Type 3 and part 5 lie just past the valid ranges. The SetAddress calls with them must leave
    // the contact equal to a default one, and the getters must return empty strings for
    // out-of-range values.
    contact.SetAddress(CContact::ADDRESS_TYPE(3), CContact::ADDRESS_PART_CITY, u"x");
    contact.SetAddress(CContact::ADDRESS_TYPE_PREF, CContact::ADDRESS_PARTS(5), u"x");
    EXPECT_TRUE(contact == CContact()) << "out-of-range addresses change nothing";
    EXPECT_TRUE(contact.GetAddress(CContact::ADDRESS_TYPE(7), CContact::ADDRESS_PART_CITY).IsEmpty());
    EXPECT_TRUE(contact.GetAddress(CContact::ADDRESS_TYPE_HOME, CContact::ADDRESS_PARTS(9)).IsEmpty());
}

TEST(ContactItem, PhotoIsCopiedOutAndNotByAssignment)
{
    CContact c;
    const unsigned char data[] = {1, 2, 3};
    c.SetPhoto(data, 3);
    unsigned char out[3] = {};
    unsigned int size = 0;
    // With a buffer given, the photo is copied into it. The returned pointer still refers to the
    // contact's own copy, which SetPhoto made apart from `data`.
    const unsigned char* own = c.GetPhoto(out, &size);
    EXPECT_EQ(3u, size);
    EXPECT_EQ(3, out[2]);
    EXPECT_NE(own, data);

    // Neither copy construction nor assignment carries the photo. Equality still holds, because
    // operator== does not compare the photo.
    CContact copy(c);
    EXPECT_EQ(nullptr, copy.GetPhoto(nullptr, &size));
    CContact assigned;
    assigned = c;
    EXPECT_EQ(nullptr, assigned.GetPhoto(nullptr, &size));
    EXPECT_TRUE(copy == c) << "equality leaves the photo out";
}

TEST(ContactItem, EqualityCoversEveryStringAndTheBirthday)
{
    const CContact base = FullContact();
    // Every string except FIELD_SPARE takes part in equality, so changing any one of them must
    // break ==.
    for (int f = 0; f < CContact::FIELD_COUNT; ++f) {
        if (f == CContact::FIELD_SPARE) continue;
        CContact changed(base);
        changed.SetField(CContact::EField(f), u"changed");
        EXPECT_FALSE(changed == base) << "field " << f;
    }
    CContact otherBirthday(base);
    // A birthday one day later must compare unequal.
    otherBirthday.SetBirthday(Date(1970, 4, 6));
    EXPECT_FALSE(otherBirthday == base);
    CContact otherWeekday(base);
    // The birthday differs only in the eighth Date argument, which the test names a weekday, and
    // the two contacts must still compare equal.
    otherWeekday.SetBirthday(Date(1970, 4, 5, 0, 0, 0, 0, 3));
    EXPECT_TRUE(otherWeekday == base);
}

TEST(ContactPhoneKey, Cases)
{
    struct Case {
        const char16_t* number;
        const char16_t* key;
    } cases[] = {
        {u"+1 (555) 123-4567", u"76543"},
        {u"5551234567p12", u"76543"},
        {u"5551234567P12", u"76543"},
        {u"5551234567w9", u"76543"},
        {u"5551234567W9", u"76543"},
        {u"5551234567#77", u"76543"},
        {u"123", u"321"},
        {u"*12", u"21*"},
        {u"12*3", u"321"},
        {u"*123456", u"65432"},
        {u"#5", u""},
        {u"no digits", u""},
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRMString(c.key), CContact::PhoneKey(c.number)) << Narrow(CRMString(c.number));
}

// Two contacts count as the same when the keys of any of the nine phone numbers match, the pager
// excluded, or when any of their e-mails match ignoring case. The result is 1 when either side has
// nothing to compare, and 0 when both sides have values and none of them match.
TEST(ContactSameObject, PhoneKeysAndAddressesDecide)
{
    using Setter = void (CContact::*)(const CRMString&);
    struct Case {
        const char* name;
        std::vector<std::pair<Setter, const char16_t*>> mine;
        std::vector<std::pair<Setter, const char16_t*>> theirs;
        int same;
    } cases[] = {
        {"same number written differently",
         {{&CContact::SetPrefPhone, u"+1 (555) 123-4567"}},
         {{&CContact::SetWorkCellPhone, u"5551234567p12"}},
         1},
        {"any of the nine numbers",
         {{&CContact::SetWorkFax, u"555 00011"}},
         {{&CContact::SetHomePhone, u"999"}, {&CContact::SetHomeCellPhone, u"+49 555-00011"}},
         1},
        {"pager does not count",
         {{&CContact::SetPager, u"12345"}, {&CContact::SetHomePhone, u"777"}},
         {{&CContact::SetPager, u"12345"}, {&CContact::SetHomePhone, u"888"}},
         0},
        {"different numbers", {{&CContact::SetPrefPhone, u"111"}}, {{&CContact::SetPrefPhone, u"222"}}, 0},
        {"e-mail in any slot, case-insensitive",
         {{&CContact::SetWorkEmail, u"John@Example.com"}},
         {{&CContact::SetHomeEmail, u"john@example.COM"}},
         1},
        {"different e-mail", {{&CContact::SetPrefEmail, u"a@x"}}, {{&CContact::SetPrefEmail, u"b@x"}}, 0},
        {"number here, e-mail there", {{&CContact::SetPrefPhone, u"111"}}, {{&CContact::SetPrefEmail, u"b@x"}}, 0},
        {"nothing there", {{&CContact::SetPrefPhone, u"111"}}, {}, 1},
        {"nothing here", {}, {{&CContact::SetPrefEmail, u"b@x"}}, 1},
        {"nothing on either side", {}, {}, 1},
        {"only a pager here", {{&CContact::SetPager, u"111"}}, {{&CContact::SetPrefPhone, u"222"}}, 1},
        {"numbers without digits do not match each other",
         {{&CContact::SetPrefPhone, u"ask"}},
         {{&CContact::SetPrefPhone, u"reception"}},
         0},
    };
    for (const Case& c : cases) {
        CContact mine, theirs;
        // Calls each listed setter through its member pointer, so a case can fill any field by
        // name.
        for (auto& [set, value] : c.mine) (mine.*set)(value);
        for (auto& [set, value] : c.theirs) (theirs.*set)(value);
        EXPECT_EQ(c.same, mine.IsItemTheSame(&theirs, 0)) << c.name;
    }
    CContact contact;
    // A null item never matches, and the result is 0 rather than 1.
    EXPECT_EQ(0, contact.IsItemTheSame(static_cast<const CItemBase*>(nullptr), 0));
}

TEST(ContactDigest, HoldsTheThreeChecksums)
{
    const CContact c = Named(u"John", u"Smith", u"js@x.org");
    CItemDigest digest;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, c.GetDigest(digest));
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    EXPECT_EQ(ITEM_TYPE_CONTACT, type);
    // The 12 bytes hold three checksums: first name, last name and e-mail.
    ASSERT_EQ(12u, size);
    // Upper-cased names: "john" and "JOHN" give the same value; the e-mail is
    // taken as it is.
    CItemDigest lower;
    Named(u"john", u"SMITH", u"js@x.org").GetDigest(lower);
    EXPECT_TRUE(lower == digest);
    CItemDigest otherCaseMail;
    Named(u"John", u"Smith", u"JS@x.org").GetDigest(otherCaseMail);
    EXPECT_FALSE(otherCaseMail == digest);
    // An empty name contributes 0.
    CItemDigest empty;
    CContact().GetDigest(empty);
    empty.GetRO(type, data, size);
    ASSERT_EQ(12u, size);
    const Bytes zeros(12, 0);
    // A default contact has all three parts empty, so every byte of the digest is zero.
    EXPECT_EQ(0, std::memcmp(zeros.data(), data, 12));
}

TEST(ContactDigest, ModesAndCrossedNames)
{
    struct Case {
        const char* name;
        CContact digestOf;
        CContact here;
        _EDigestCompareMode mode;
        int same;
    } cases[] = {
        {"crossed names, mode 0", Named(u"John", u"Smith"), Named(u"Smith", u"John"), DIGEST_COMPARE_DEFAULT, 1},
        {"names in another case", Named(u"JOHN", u"smith"), Named(u"John", u"Smith"), DIGEST_COMPARE_DEFAULT, 1},
        {"one name differs", Named(u"John", u"Smith"), Named(u"Jon", u"Smith"), DIGEST_COMPARE_DEFAULT, 0},
        {"half crossed", Named(u"John", u"Smith"), Named(u"Smith", u"Smith"), DIGEST_COMPARE_DEFAULT, 0},
        {"mode 1, same mail", Named(u"A", u"B", u"m@x"), Named(u"B", u"A", u"m@x"), DIGEST_COMPARE_NAMES_AND_EMAIL, 1},
        {"mode 1, other mail", Named(u"A", u"B", u"m@x"), Named(u"A", u"B", u"n@x"), DIGEST_COMPARE_NAMES_AND_EMAIL,
         0},
        {"mode 2, no mail there", Named(u"A", u"B"), Named(u"A", u"B", u"n@x"), DIGEST_COMPARE_NAMES_NO_EMAIL, 1},
        {"mode 2, mail there", Named(u"A", u"B", u"m@x"), Named(u"A", u"B", u"m@x"), DIGEST_COMPARE_NAMES_NO_EMAIL, 0},
        {"mode 3, names ignored", Named(u"A", u"B", u"m@x"), Named(u"C", u"D", u"m@x"), DIGEST_COMPARE_EMAIL_ONLY, 1},
        {"mode 3, mail case counts", Named(u"A", u"B", u"m@x"), Named(u"A", u"B", u"M@x"), DIGEST_COMPARE_EMAIL_ONLY,
         0},
        {"mode 0 ignores the mail", Named(u"A", u"B", u"m@x"), Named(u"A", u"B", u"n@x"), DIGEST_COMPARE_DEFAULT, 1},
    };
    for (const Case& c : cases) {
        CItemDigest digest;
        c.digestOf.GetDigest(digest);
        EXPECT_EQ(c.same, c.here.IsItemTheSame(digest, c.mode)) << c.name;
    }
}

TEST(ContactDigest, ForeignDigestsAreNotContacts)
{
    const CContact c = Named(u"A", u"B");
    CItemDigest digest;
    c.GetDigest(digest);
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    // A digest of another item type, a contact digest cut to 8 bytes, or an empty digest all give
    // 0.
    EXPECT_EQ(0, c.IsItemTheSame(CItemDigest(ITEM_TYPE_CALENDAR, data, size), DIGEST_COMPARE_DEFAULT));
    EXPECT_EQ(0, c.IsItemTheSame(CItemDigest(ITEM_TYPE_CONTACT, data, 8), DIGEST_COMPARE_DEFAULT));
    EXPECT_EQ(0, c.IsItemTheSame(CItemDigest(), DIGEST_COMPARE_DEFAULT));
}

TEST(ContactMerge, ConflictNotesOnlyWhenAsked)
{
    CContact here = Named(u"A", u"B");
    here.SetMiddleName(u"M");
    here.SetNote(u"note");
    here.SetBirthday(Date(2000, 1, 1));
    CContact incoming = Named(u"A2", u"B2");
    incoming.SetMiddleName(u"M2");
    incoming.SetHomePhone(u"555");
    incoming.SetBirthday(Date(2000, 1, 2));

    // A conflict line appears only where both sides hold different non-empty values. The home
    // phone was empty here, so it is simply taken over without a note.
    const std::u16string expectedLines = u"\r\nField: FirstName\r\nPrevious PC value: A\r\nNew PC value: A2"
                                         u"\r\nField: LastName\r\nPrevious PC value: B\r\nNew PC value: B2"
                                         u"\r\nField: MiddleName\r\nPrevious PC value: M\r\nNew PC value: M2"
                                         u"\r\nField: Birthday\r\nPrevious PC value: Sat, 1 Jan 2000 00:00:00 GMT"
                                         u"\r\nNew PC value: Sun, 2 Jan 2000 00:00:00 GMT";

    CContact withNotes(here);
    // The second argument 0 selects the "PC" wording and the third asks for conflict notes. The
    // incoming values win, and the note keeps its old text followed by the conflict block.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, withNotes.Merge(&incoming, 0, 1));
    const std::u16string expectedNote = u"note\r\n\r\nMerge conflict occured:" + expectedLines;
    EXPECT_EQ(CRMString(expectedNote.c_str()), withNotes.GetNote()) << Narrow(withNotes.GetNote());
    EXPECT_EQ(CRMString(u"A2"), withNotes.GetFirstName());
    EXPECT_EQ(CRMString(u"555"), withNotes.GetHomePhone());
    SYSTEMTIME birthday;
    withNotes.GetBirthday(birthday);
    EXPECT_EQ(2, birthday.wDay);

    CContact without(here);
    // With the third argument 0, the values are still merged, but no field receives conflict text.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, without.Merge(&incoming, 0, 0));
    EXPECT_EQ(CRMString(u"note"), without.GetNote()) << "no conflict lines anywhere without appendConflicts";
    EXPECT_EQ(CRMString(u"B2"), without.GetLastName());
    for (int f = 0; f < CContact::FIELD_COUNT; ++f)
        EXPECT_EQ(-1, without.GetField(CContact::EField(f)).Find(u"Merge conflict")) << f;
}

TEST(ContactMerge, DeviceSideAndQuietMerges)
{
    CContact here;
    // The note starts empty, so the conflict block is the whole note and begins with its two line
    // breaks.
    here.SetNote(u"");
    here.SetOrg(u"Old");
    here.SetTitle(u"Dr");
    CContact incoming;
    incoming.SetOrg(u"New");
    incoming.SetJobTitle(u"Boss");
    // The second argument 1 selects the "device" wording. Only Org conflicts, because the incoming
    // title is empty and our job title was empty.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, here.Merge(&incoming, 1, 1));
    EXPECT_EQ(CRMString(u"\r\n\r\nMerge conflict occured:\r\nField: Org\r\nPrevious device value: Old"
                        u"\r\nNew device value: New"),
              here.GetNote());
    EXPECT_EQ(CRMString(u"Dr"), here.GetTitle()) << "an empty incoming value keeps ours";
    EXPECT_EQ(CRMString(u"Boss"), here.GetJobTitle());

    CContact same = Named(u"A", u"B");
    const CContact copy(same);
    // Merging a contact with an equal copy writes no conflict block.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, same.Merge(&copy, 1, 1));
    EXPECT_TRUE(same.GetNote().IsEmpty());
    // A null incoming item returns MESSAGE_ITEM_RET_NO_DATA.
    EXPECT_EQ(MESSAGE_ITEM_RET_NO_DATA, same.Merge(nullptr, 1, 1));
}

TEST(ContactMerge, PhotoIsNotMerged)
{
    CContact here;
    const unsigned char mine[] = {1};
    here.SetPhoto(mine, 1);
    CContact incoming;
    const unsigned char theirs[] = {2, 2};
    incoming.SetPhoto(theirs, 2);
    // The photo is left out of the merge, so our one-byte photo stays even though the incoming
    // contact has a two-byte one.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, here.Merge(&incoming, 0, 1));
    unsigned int size = 0;
    const unsigned char* photo = here.GetPhoto(nullptr, &size);
    ASSERT_EQ(1u, size);
    EXPECT_EQ(1, photo[0]);
}
