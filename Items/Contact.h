// CContact: a contact card (ITEM_TYPE_CONTACT): forty strings, a birthday and
// a photo, with the digest and the comparisons that recognise the same person
// on both sides, and the field merge.
//
// Body, after the 4-byte version word of CItemBase: the strings FirstName,
// MiddleName, LastName, Title, Org, JobTitle, Nickname, PrefPhone, HomePhone,
// WorkPhone, PrefCellPhone, HomeCellPhone, WorkCellPhone, PrefFax, HomeFax,
// WorkFax, Pager, PrefEmail, HomeEmail, WorkEmail, PrefURL, HomeURL, WorkURL
// (home before work), the preferred, home and work addresses (street, city,
// zip, province, country each), Note; Birthday (16 bytes); from format version
// 2 on, the photo's size (u32) and its bytes.
//
// Threads: a plain value; not to be used by two threads at once without the
// caller's lock.
#pragma once

#include "Common/RMString.h"
#include "Items/ItemBase.h"
#include "Items/ItemDigest.h"
#include "Platform/PlatformTypes.h"

class CContact : public CItemBase {
public:
    enum ADDRESS_TYPE : uint32_t {
        ADDRESS_TYPE_PREF = 0,
        ADDRESS_TYPE_WORK = 1,
        ADDRESS_TYPE_HOME = 2,
    };
    enum ADDRESS_PARTS : uint32_t {
        ADDRESS_PART_STREET = 0,
        ADDRESS_PART_CITY = 1,
        ADDRESS_PART_ZIP = 2,
        ADDRESS_PART_PROVINCE = 3,
        ADDRESS_PART_COUNTRY = 4,
    };
    // The strings in declaration order (index into the contact's table).
    enum EField : int {
        FIELD_FIRST_NAME,
        FIELD_MIDDLE_NAME,
        FIELD_LAST_NAME,
        FIELD_TITLE,
        FIELD_ORG,
        FIELD_JOB_TITLE,
        FIELD_NICKNAME,
        FIELD_PREF_PHONE,
        FIELD_HOME_PHONE,
        FIELD_WORK_PHONE,
        FIELD_PREF_CELL_PHONE,
        FIELD_HOME_CELL_PHONE,
        FIELD_WORK_CELL_PHONE,
        FIELD_PREF_FAX,
        FIELD_HOME_FAX,
        FIELD_WORK_FAX,
        FIELD_PAGER,
        FIELD_PREF_EMAIL,
        FIELD_HOME_EMAIL,
        FIELD_WORK_EMAIL,
        FIELD_PREF_URL,
        FIELD_WORK_URL,
        FIELD_HOME_URL,
        FIELD_PREF_ADDRESS_STREET,  // five parts each, in ADDRESS_PARTS order
        FIELD_HOME_ADDRESS_STREET = FIELD_PREF_ADDRESS_STREET + 5,
        FIELD_WORK_ADDRESS_STREET = FIELD_HOME_ADDRESS_STREET + 5,
        FIELD_SPARE = FIELD_WORK_ADDRESS_STREET + 5,  // never set, never serialized: always empty
        FIELD_NOTE,
        FIELD_COUNT
    };
    // Format version from which the photo is part of the body.
    static constexpr unsigned int kVersionPhoto = 2;

    CContact();
    // Copies every member except the photo (the copy has none).
    CContact(const CContact& other);
    // Copies every member except the photo (this contact keeps its own).
    CContact& operator=(const CContact& other);
    // Frees the photo.
    ~CContact() override;

    // All strings but the spare one, exactly, and Birthday (without the day
    // of week); not the photo.
    bool operator==(const CContact& other) const;
    bool operator!=(const CContact& other) const { return !(*this == other); }

    // Any string by its index; the spare string (or an index out of range)
    // reads empty and is never written.
    const CRMString& GetField(EField field) const;
    void SetField(EField field, const CRMString& value);

#define KAVRO_CONTACT_STRING(Name, Field)                                                                     \
    const CRMString& Get##Name() const { return m_fields[Field]; }                                           \
    void Set##Name(const CRMString& value) { m_fields[Field] = value; }
    KAVRO_CONTACT_STRING(FirstName, FIELD_FIRST_NAME)
    KAVRO_CONTACT_STRING(MiddleName, FIELD_MIDDLE_NAME)
    KAVRO_CONTACT_STRING(LastName, FIELD_LAST_NAME)
    KAVRO_CONTACT_STRING(Title, FIELD_TITLE)
    KAVRO_CONTACT_STRING(Org, FIELD_ORG)
    KAVRO_CONTACT_STRING(JobTitle, FIELD_JOB_TITLE)
    KAVRO_CONTACT_STRING(Nickname, FIELD_NICKNAME)
    KAVRO_CONTACT_STRING(PrefPhone, FIELD_PREF_PHONE)
    KAVRO_CONTACT_STRING(HomePhone, FIELD_HOME_PHONE)
    KAVRO_CONTACT_STRING(WorkPhone, FIELD_WORK_PHONE)
    KAVRO_CONTACT_STRING(PrefCellPhone, FIELD_PREF_CELL_PHONE)
    KAVRO_CONTACT_STRING(HomeCellPhone, FIELD_HOME_CELL_PHONE)
    KAVRO_CONTACT_STRING(WorkCellPhone, FIELD_WORK_CELL_PHONE)
    KAVRO_CONTACT_STRING(PrefFax, FIELD_PREF_FAX)
    KAVRO_CONTACT_STRING(HomeFax, FIELD_HOME_FAX)
    KAVRO_CONTACT_STRING(WorkFax, FIELD_WORK_FAX)
    KAVRO_CONTACT_STRING(Pager, FIELD_PAGER)
    KAVRO_CONTACT_STRING(PrefEmail, FIELD_PREF_EMAIL)
    KAVRO_CONTACT_STRING(HomeEmail, FIELD_HOME_EMAIL)
    KAVRO_CONTACT_STRING(WorkEmail, FIELD_WORK_EMAIL)
    KAVRO_CONTACT_STRING(PrefURL, FIELD_PREF_URL)
    KAVRO_CONTACT_STRING(WorkURL, FIELD_WORK_URL)
    KAVRO_CONTACT_STRING(HomeURL, FIELD_HOME_URL)
    KAVRO_CONTACT_STRING(Note, FIELD_NOTE)
#undef KAVRO_CONTACT_STRING

    // Out-of-range type or part: SetAddress changes nothing, GetAddress gives
    // the empty spare string.
    void SetAddress(ADDRESS_TYPE type, ADDRESS_PARTS part, const CRMString& value);
    const CRMString& GetAddress(ADDRESS_TYPE type, ADDRESS_PARTS part) const;
    // True when all five parts of that address are empty (and for a type out
    // of range).
    bool IsAddressEmpty(ADDRESS_TYPE type) const;

    void GetBirthday(SYSTEMTIME& date) const { date = m_Birthday; }
    void SetBirthday(const SYSTEMTIME& date) { m_Birthday = date; }

    // Replaces the photo by a copy of `size` bytes of `data` (no photo when
    // `data` is null or `size` 0; a failed allocation leaves none either).
    void SetPhoto(const unsigned char* data, unsigned int size);
    // Sets *size (when not null) to the photo's size, copies the bytes into
    // `out` when it is not null (the caller makes room for *size bytes), and
    // returns the contact's own buffer (null without a photo; owned by the
    // contact, valid until the photo changes).
    const unsigned char* GetPhoto(unsigned char* out, unsigned int* size) const;

    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

    // 12 bytes of type 1: CRC of the upper-cased FirstName, of the upper-cased
    // LastName, of PrefEmail as it is (u32 each).
    MESSAGE_ITEM_RET_CODE GetDigest(CItemDigest& digest) const override;
    // Recognises the same person from `other` (the handset's contact) after a
    // digest match: a phone key or a preferred, home or work e-mail address
    // in common; different when both sides have numbers or addresses and none
    // is shared; the same when either side has nothing to compare. `mode` is
    // not used (0 at every call).
    int IsItemTheSame(const CItemBase* other, int mode) const override;
    // A type-1, 12-byte digest only. Names match when (first, last) equals the
    // digest's, straight or crossed. Mode 1: names and e-mail CRCs match;
    // 2: names match and the digest has no e-mail; 3: e-mail CRCs match; any
    // other: names match.
    int IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode mode) const override;
    // Folds `other`'s strings and Birthday into this contact (not the photo).
    // With `appendConflicts` non-zero, the conflict header and lines are
    // appended to Note; otherwise conflicts leave no trace. 2004 when `other`
    // is null.
    MESSAGE_ITEM_RET_CODE Merge(const CItemBase* other, int fromDevice, int appendConflicts) override;

    // The phone key of a number: cut before the first of "#pPwW", then up to
    // five digits collected from the end backwards (a "*" counts only as the
    // number's first character), last digit first.
    static CRMString PhoneKey(const CRMString& number);

private:
    static int AddressField(ADDRESS_TYPE type, ADDRESS_PARTS part);
    void CopyFields(const CContact& other);
    void FreePhoto();
    void DigestValues(DWORD values[3]) const;

    CRMString m_fields[FIELD_COUNT];
    SYSTEMTIME m_Birthday;
    unsigned char* m_pPhoto;
    unsigned int m_nPhotoSize;
};
