// Contacts and appointments as plain values, and their transfer to and from the
// contacts/calendar database (Platform/Poom.h) of the current device root. The
// vCard and iCalendar converters and the command line work on these values only.
//
// Dates and times are automation dates of local wall time, as the database keeps
// them. Text is UTF-8 here and UTF-16 in the database.
//
// A PimSession owns one logged-on application object; it is used from one thread.
// Every call returns false with a reason in *why when the database refuses.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Platform/Poom.h"

namespace handset {

using plat::DATE;

// The contact's text fields, in the database's order (Platform/Poom.h).
#define HANDSET_CONTACT_FIELD_NAME(Name) #Name,
inline constexpr const char* kContactFields[] = {KAVRO_POOM_CONTACT_TEXT(HANDSET_CONTACT_FIELD_NAME)};
#undef HANDSET_CONTACT_FIELD_NAME
constexpr size_t kContactFieldCount = sizeof(kContactFields) / sizeof(kContactFields[0]);

// The index of a field name (exact), or kContactFieldCount.
size_t ContactFieldIndex(const std::string& name);

struct ContactData {
    LONG oid = 0;  // 0: not stored yet
    std::array<std::string, kContactFieldCount> text;
    DATE birthday = 0;  // 0: none
    // The vCard UID the contact was imported with ("" : none), kept in a named
    // property of the item so that importing the card again updates it.
    std::string uid;
    std::string& Field(const char* name) { return text[ContactFieldIndex(name)]; }
    const std::string& Field(const char* name) const { return text[ContactFieldIndex(name)]; }
};

struct RecipientData {
    std::string name, address;
    LONG type = plat::olRequired;
    LONG status = plat::olResponseNone;
};

struct RecurrenceData {
    LONG type = plat::olRecursWeekly;
    LONG interval = 1;
    LONG dayOfWeekMask = 0;
    LONG dayOfMonth = 0;
    LONG instance = 0;
    LONG monthOfYear = 0;
    DATE patternStart = 0;  // a date (00:00)
    DATE patternEnd = 0;    // a date; meaningful when !noEnd and occurrences == 0
    bool noEnd = true;
    LONG occurrences = 0;
    DATE startTime = 0;  // time of day as a fraction
    DATE endTime = 0;
};

// An occurrence changed or deleted; the changed values are those of an appointment.
struct ExceptionData {
    DATE originalStart = 0;
    bool deleted = false;
    std::string subject, location, body;
    DATE start = 0, end = 0;
};

struct AppointmentData {
    LONG oid = 0;
    std::string subject, location, body;
    DATE start = 0, end = 0;
    bool allDay = false;
    LONG busyStatus = plat::olBusy;
    LONG sensitivity = plat::olNormal;
    bool reminderSet = false;
    LONG reminderMinutes = 0;
    bool recurring = false;
    RecurrenceData recurrence;
    std::vector<ExceptionData> exceptions;
    std::vector<RecipientData> recipients;
};

class PimSession {
public:
    PimSession() = default;
    PimSession(const PimSession&) = delete;
    PimSession& operator=(const PimSession&) = delete;
    ~PimSession();

    bool Open(std::string* why);

    bool ListContacts(std::vector<ContactData>* out, std::string* why);
    bool ListAppointments(std::vector<AppointmentData>* out, std::string* why);
    // MAPI_E_NOT_FOUND-style misses give false with "no contact N" / "no appointment N".
    bool ReadContact(LONG oid, ContactData* out, std::string* why);
    bool ReadAppointment(LONG oid, AppointmentData* out, std::string* why);

    // Writes every field of `c` (oid 0: a new contact; its OID is stored in c->oid).
    bool WriteContact(ContactData* c, std::string* why);
    // Writes every field, the recurrence (or its absence), the recipients and then the
    // exceptions (each saved on its own, as the object model saves them).
    bool WriteAppointment(AppointmentData* a, std::string* why);
    bool DeleteItem(LONG oid, bool contact, std::string* why);

private:
    bool Items(INT folder, std::vector<LONG>* oids, std::string* why);
    // The id of the UID's named property (created when asked); 0 when it does not exist.
    plat::CEPROPID UidProp(bool create);
    plat::IPOutlookApp* m_app = nullptr;
    plat::CEPROPID m_uidProp = 0;
};

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (also with a blank for T)
// to an automation date; false for anything else or an impossible date.
bool ParseDateTime(const std::string& text, DATE* out);
// "YYYY-MM-DDTHH:MM:SS", or "" for a date outside the range.
std::string FormatDateTime(DATE d);
// "YYYY-MM-DD".
std::string FormatDate(DATE d);

}  // namespace handset
