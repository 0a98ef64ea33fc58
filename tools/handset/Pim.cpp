/*
 * Reads and writes contacts and appointments through the platform's contacts and calendar
 * automation objects. PimSession holds the application object and a cached property id for the
 * contact UID. Open must succeed before any other method, and the destructor logs off and undoes
 * the COM initialisation. Items are reached by oid through interface pointers held in Com
 * wrappers, and the HANDSET_* macros turn each failed HRESULT into a `why` text and return false.
 * Appointments carry attendees, an optional recurrence pattern and its exceptions.
 */
#include "tools/handset/Pim.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/CodePage.h"

namespace handset {

using namespace plat;

namespace {

// A BSTR for the duration of a call.
class Bstr {
public:
    // Converts UTF-8 to UTF-16 and allocates a BSTR of exactly that length. Copying is deleted, so
    // the string is freed once.
    explicit Bstr(const std::string& utf8)
    {
        const std::u16string w = Utf8ToWide(utf8);
        m_s = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    }
    ~Bstr() { SysFreeString(m_s); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_s; }

private:
    BSTR m_s;
};

// Takes a BSTR handed out by a getter.
std::string Take(BSTR s)
{
    // A null BSTR gives "". The BSTR is freed after conversion, so the caller must not use it
    // again.
    std::string out = s ? WideToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string();
    SysFreeString(s);
    return out;
}

// Copying is deleted, so each held reference is released exactly once.
template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com()
    {
        if (p)
            p->Release();
    }
    T* operator->() const { return p; }
};

// Returns false and leaves *out untouched when unk is null or the interface is missing.
template <class T>
bool As(IUnknown* unk, REFIID iid, Com<T>* out)
{
    void* v = nullptr;
    if (!unk || FAILED(unk->QueryInterface(iid, &v)))
        return false;
    out->p = static_cast<T*>(v);
    return true;
}

// Returns true and fills *why only on failure; callers return false right after. The code
// 0x80004005 with "reading Body" gives "reading Body failed (80004005)".
bool Failed(HRESULT hr, const std::string& what, std::string* why)
{
    if (SUCCEEDED(hr))
        return false;
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(hr));
    *why = what + " failed (" + buf + ")";
    return true;
}

// These macros need a `std::string* why` in scope and a bool-returning function, since a failure
// sets *why and returns false. GET_TEXT hands the returned BSTR to Take, and PUT_TEXT's Bstr lives
// until the put call returns.
#define HANDSET_GET_TEXT(obj, Name, target)                              \
    do {                                                                 \
        BSTR b_ = nullptr;                                               \
        if (Failed((obj)->get_##Name(&b_), "reading " #Name, why))       \
            return false;                                                \
        (target) = Take(b_);                                             \
    } while (0)

#define HANDSET_PUT_TEXT(obj, Name, value)                               \
    do {                                                                 \
        Bstr b_(value);                                                  \
        if (Failed((obj)->put_##Name(b_), "writing " #Name, why))        \
            return false;                                                \
    } while (0)

#define HANDSET_CALL(expr, what)               \
    do {                                       \
        if (Failed((expr), what, why))         \
            return false;                      \
    } while (0)

// The named property that holds a contact's vCard UID.
constexpr const WCHAR* kUidPropertyName = u"Kavro vCard UID";

// The contact's UID ("" when it has none or uidProp is 0: the name was never made).
bool ReadUid(IContact* c, CEPROPID uidProp, std::string* uid)
{
    // Always returns true. A zero uidProp, a missing IItem, a failed read or an absent property
    // each leave the UID empty.
    uid->clear();
    Com<IItem> item;
    if (!uidProp || !As(c, IID_IItem, &item))
        return true;
    CEPROPVAL* v = nullptr;
    if (FAILED(item.p->GetProps(&uidProp, 0, 1, &v, nullptr)) || !v)
        return true;
    if (!(v[0].wFlags & CEDB_PROPNOTFOUND) && v[0].val.lpwstr)
        *uid = WideToUtf8(v[0].val.lpwstr);
    MAPIFreeBuffer(v);
    return true;
}

bool ReadContactFrom(IContact* c, CEPROPID uidProp, ContactData* out, std::string* why)
{
    // i walks out->text in the order the contact text-field macro list expands. WriteContact uses
    // the same list with its own counter, so both agree on the positions.
    size_t i = 0;
#define HANDSET_READ_FIELD(Name) HANDSET_GET_TEXT(c, Name, out->text[i++]);
    KAVRO_POOM_CONTACT_TEXT(HANDSET_READ_FIELD)
#undef HANDSET_READ_FIELD
    HANDSET_CALL(c->get_Birthday(&out->birthday), "reading Birthday");
    HANDSET_CALL(c->get_Oid(&out->oid), "reading the OID");
    return ReadUid(c, uidProp, &out->uid);
}

// Reads the fields that an appointment shares with its exception occurrences; ReadAppointmentFrom
// calls it for both.
bool ReadAppointmentValues(IAppointment* a, AppointmentData* out, std::string* why)
{
    HANDSET_GET_TEXT(a, Subject, out->subject);
    HANDSET_GET_TEXT(a, Location, out->location);
    HANDSET_GET_TEXT(a, Body, out->body);
    HANDSET_CALL(a->get_Start(&out->start), "reading Start");
    HANDSET_CALL(a->get_End(&out->end), "reading End");
    VARIANT_BOOL b = VARIANT_FALSE;
    HANDSET_CALL(a->get_AllDayEvent(&b), "reading AllDayEvent");
    out->allDay = b != VARIANT_FALSE;
    HANDSET_CALL(a->get_BusyStatus(&out->busyStatus), "reading BusyStatus");
    HANDSET_CALL(a->get_Sensitivity(&out->sensitivity), "reading Sensitivity");
    HANDSET_CALL(a->get_ReminderSet(&b), "reading ReminderSet");
    out->reminderSet = b != VARIANT_FALSE;
    HANDSET_CALL(a->get_ReminderMinutesBeforeStart(&out->reminderMinutes),
                 "reading ReminderMinutesBeforeStart");
    return true;
}

bool ReadAppointmentFrom(IAppointment* a, AppointmentData* out, std::string* why)
{
    if (!ReadAppointmentValues(a, out, why))
        return false;
    HANDSET_CALL(a->get_Oid(&out->oid), "reading the OID");
    VARIANT_BOOL recurring = VARIANT_FALSE;
    HANDSET_CALL(a->get_IsRecurring(&recurring), "reading IsRecurring");
    out->recurring = recurring != VARIANT_FALSE;
    // The pattern is read only for a recurring appointment; otherwise `recurrence` and
    // `exceptions` keep their defaults.
    if (out->recurring) {
        Com<IRecurrencePattern> p;
        HANDSET_CALL(a->GetRecurrencePattern(&p.p), "reading the recurrence");
        RecurrenceData& r = out->recurrence;
        VARIANT_BOOL noEnd = VARIANT_FALSE;
        HANDSET_CALL(p->get_RecurrenceType(&r.type), "reading RecurrenceType");
        HANDSET_CALL(p->get_Interval(&r.interval), "reading Interval");
        HANDSET_CALL(p->get_DayOfWeekMask(&r.dayOfWeekMask), "reading DayOfWeekMask");
        HANDSET_CALL(p->get_DayOfMonth(&r.dayOfMonth), "reading DayOfMonth");
        HANDSET_CALL(p->get_Instance(&r.instance), "reading Instance");
        HANDSET_CALL(p->get_MonthOfYear(&r.monthOfYear), "reading MonthOfYear");
        HANDSET_CALL(p->get_PatternStartDate(&r.patternStart), "reading PatternStartDate");
        HANDSET_CALL(p->get_PatternEndDate(&r.patternEnd), "reading PatternEndDate");
        HANDSET_CALL(p->get_NoEndDate(&noEnd), "reading NoEndDate");
        r.noEnd = noEnd != VARIANT_FALSE;
        HANDSET_CALL(p->get_Occurrences(&r.occurrences), "reading Occurrences");
        HANDSET_CALL(p->get_StartTime(&r.startTime), "reading StartTime");
        HANDSET_CALL(p->get_EndTime(&r.endTime), "reading EndTime");
        Com<IExceptions> ex;
        INT n = 0;
        HANDSET_CALL(p->get_Exceptions(&ex.p), "reading the exceptions");
        HANDSET_CALL(ex->get_Count(&n), "counting the exceptions");
        // Automation collections are 1-based. A deleted exception keeps only its original date and
        // the flag.
        for (INT i = 1; i <= n; ++i) {
            Com<IException> e;
            ExceptionData d;
            VARIANT_BOOL deleted = VARIANT_FALSE;
            HANDSET_CALL(ex->Item(i, &e.p), "reading an exception");
            HANDSET_CALL(e->get_OriginalDate(&d.originalStart), "reading an exception's date");
            HANDSET_CALL(e->get_Deleted(&deleted), "reading an exception");
            d.deleted = deleted != VARIANT_FALSE;
            if (!d.deleted) {
                Com<IAppointment> occ;
                AppointmentData v;
                HANDSET_CALL(e->get_AppointmentItem(&occ.p), "reading an exception");
                if (!ReadAppointmentValues(occ.p, &v, why))
                    return false;
                d.subject = v.subject;
                d.location = v.location;
                d.body = v.body;
                d.start = v.start;
                d.end = v.end;
            }
            out->exceptions.push_back(d);
        }
    }
    Com<IRecipients> rs;
    INT n = 0;
    HANDSET_CALL(a->get_Recipients(&rs.p), "reading the attendees");
    HANDSET_CALL(rs->get_Count(&n), "counting the attendees");
    for (INT i = 1; i <= n; ++i) {
        Com<IRecipient> r;
        Com<IRecipient2> r2;
        RecipientData d;
        HANDSET_CALL(rs->Item(i, &r.p), "reading an attendee");
        HANDSET_GET_TEXT(r.p, Name, d.name);
        HANDSET_GET_TEXT(r.p, Address, d.address);
        // When IRecipient2 is missing, type and status keep RecipientData's defaults.
        if (As(r.p, IID_IRecipient2, &r2)) {
            HANDSET_CALL(r2->get_Type(&d.type), "reading an attendee's type");
            HANDSET_CALL(r2->get_ResponseStatus(&d.status), "reading an attendee's response");
        }
        out->recipients.push_back(d);
    }
    return true;
}

// Writes the text fields and times that both an appointment and its exception occurrences use.
bool WriteAppointmentValues(IAppointment* a, const std::string& subject,
                            const std::string& location, const std::string& body, DATE start,
                            DATE end, std::string* why)
{
    HANDSET_PUT_TEXT(a, Subject, subject);
    HANDSET_PUT_TEXT(a, Location, location);
    HANDSET_PUT_TEXT(a, Body, body);
    HANDSET_CALL(a->put_Start(start), "writing Start");
    HANDSET_CALL(a->put_End(end), "writing End");
    return true;
}

}  // namespace

// Returns kContactFieldCount when no field has exactly that name.
size_t ContactFieldIndex(const std::string& name)
{
    for (size_t i = 0; i < kContactFieldCount; ++i)
        if (name == kContactFields[i])
            return i;
    return kContactFieldCount;
}

PimSession::~PimSession()
{
    if (m_app) {
        m_app->Logoff();
        m_app->Release();
    }
    CoUninitialize();
}

// A failed Logon leaves m_app set, so the destructor still releases it.
bool PimSession::Open(std::string* why)
{
    CoInitializeEx(nullptr, 0);
    void* p = nullptr;
    HANDSET_CALL(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IPOutlookApp, &p),
                 "creating the contacts/calendar application");
    m_app = static_cast<IPOutlookApp*>(p);
    HANDSET_CALL(m_app->Logon(nullptr), "logging on to the contacts/calendar database");
    return true;
}

// Collects the oid of each item in the default folder and stops at the first failure. Oids already
// pushed stay in *oids.
bool PimSession::Items(INT folder, std::vector<LONG>* oids, std::string* why)
{
    Com<IFolder> f;
    Com<IPOutlookItemCollection> items;
    INT n = 0;
    HANDSET_CALL(m_app->GetDefaultFolder(folder, &f.p), "opening the folder");
    HANDSET_CALL(f->get_Items(&items.p), "reading the folder");
    HANDSET_CALL(items->get_Count(&n), "counting the items");
    for (INT i = 1; i <= n; ++i) {
        Com<IUnknown> unk;
        HANDSET_CALL(items->Item(i, &unk.p), "reading an item");
        Com<IItem> item;
        LONG oid = 0;
        if (!As(unk.p, IID_IItem, &item))
            return Failed(E_NOINTERFACE, "reading an item", why) && false;
        HANDSET_CALL(item->get_Oid(&oid), "reading an item's OID");
        oids->push_back(oid);
    }
    return true;
}

bool PimSession::ListContacts(std::vector<ContactData>* out, std::string* why)
{
    std::vector<LONG> oids;
    if (!Items(olFolderContacts, &oids, why))
        return false;
    // The whole list fails at the first item that cannot be read.
    for (LONG oid : oids) {
        ContactData c;
        if (!ReadContact(oid, &c, why))
            return false;
        out->push_back(std::move(c));
    }
    return true;
}

bool PimSession::ListAppointments(std::vector<AppointmentData>* out, std::string* why)
{
    std::vector<LONG> oids;
    if (!Items(olFolderCalendar, &oids, why))
        return false;
    for (LONG oid : oids) {
        AppointmentData a;
        if (!ReadAppointment(oid, &a, why))
            return false;
        out->push_back(std::move(a));
    }
    return true;
}

bool PimSession::ReadContact(LONG oid, ContactData* out, std::string* why)
{
    Com<IUnknown> unk;
    Com<IContact> c;
    if (FAILED(m_app->GetItemFromOid(oid, &unk.p)) || !As(unk.p, IID_IContact, &c)) {
        *why = "no contact " + std::to_string(oid);
        return false;
    }
    // Passes create = false, so reading never makes the UID name; 0 then means there is no UID.
    return ReadContactFrom(c.p, UidProp(false), out, why);
}

bool PimSession::ReadAppointment(LONG oid, AppointmentData* out, std::string* why)
{
    Com<IUnknown> unk;
    Com<IAppointment> a;
    if (FAILED(m_app->GetItemFromOid(oid, &unk.p)) || !As(unk.p, IID_IAppointment, &a)) {
        *why = "no appointment " + std::to_string(oid);
        return false;
    }
    return ReadAppointmentFrom(a.p, out, why);
}

// The id is looked up at most until it is found, then cached. A zero result is not cached, so a
// later call with create = true can still make the name.
CEPROPID PimSession::UidProp(bool create)
{
    if (!m_uidProp && m_app) {
        LPCWSTR names[] = {kUidPropertyName};
        CEPROPID id = 0;
        if (SUCCEEDED(m_app->GetIDsFromNames(1, names, CEVT_LPWSTR | (create ? PIM_CREATE : 0),
                                             &id)))
            m_uidProp = id;
    }
    return m_uidProp;
}

bool PimSession::WriteContact(ContactData* data, std::string* why)
{
    Com<IUnknown> unk;
    Com<IContact> c;
    // Oid 0 creates a new contact; any other oid must name an existing contact.
    if (data->oid) {
        if (FAILED(m_app->GetItemFromOid(data->oid, &unk.p)) || !As(unk.p, IID_IContact, &c)) {
            *why = "no contact " + std::to_string(data->oid);
            return false;
        }
    } else {
        HANDSET_CALL(m_app->CreateItem(olContactItem, &unk.p), "creating a contact");
        if (!As(unk.p, IID_IContact, &c))
            return Failed(E_NOINTERFACE, "creating a contact", why) && false;
    }
    size_t i = 0;
#define HANDSET_WRITE_FIELD(Name) HANDSET_PUT_TEXT(c.p, Name, data->text[i++]);
    KAVRO_POOM_CONTACT_TEXT(HANDSET_WRITE_FIELD)
#undef HANDSET_WRITE_FIELD
    HANDSET_CALL(c->put_Birthday(data->birthday), "writing Birthday");
    // The UID is handled when the data has one or the name already exists, and an empty UID then
    // deletes the property through CEDB_PROPDELETE. With UID "" and the name never made, the block
    // is skipped and no name is created.
    if (!data->uid.empty() || UidProp(false)) {
        Com<IItem> item;
        const CEPROPID prop = UidProp(true);
        if (prop && As(c.p, IID_IItem, &item)) {
            std::u16string uid = Utf8ToWide(data->uid);
            CEPROPVAL v{};
            v.propid = prop;
            v.wFlags = data->uid.empty() ? CEDB_PROPDELETE : 0;
            v.val.lpwstr = uid.data();
            HANDSET_CALL(item.p->SetProps(0, 1, &v), "writing the UID");
        }
    }
    HANDSET_CALL(c->Save(), "saving the contact");
    // The oid is read back after Save, so a new contact's oid is returned in data.
    HANDSET_CALL(c->get_Oid(&data->oid), "reading the OID");
    return true;
}

bool PimSession::WriteAppointment(AppointmentData* data, std::string* why)
{
    Com<IUnknown> unk;
    Com<IAppointment> a;
    if (data->oid) {
        if (FAILED(m_app->GetItemFromOid(data->oid, &unk.p)) ||
            !As(unk.p, IID_IAppointment, &a)) {
            *why = "no appointment " + std::to_string(data->oid);
            return false;
        }
    } else {
        HANDSET_CALL(m_app->CreateItem(olAppointmentItem, &unk.p), "creating an appointment");
        if (!As(unk.p, IID_IAppointment, &a))
            return Failed(E_NOINTERFACE, "creating an appointment", why) && false;
    }
    if (!WriteAppointmentValues(a.p, data->subject, data->location, data->body, data->start,
                                data->end, why))
        return false;
    HANDSET_CALL(a->put_AllDayEvent(data->allDay ? VARIANT_TRUE : VARIANT_FALSE),
                 "writing AllDayEvent");
    HANDSET_CALL(a->put_BusyStatus(data->busyStatus), "writing BusyStatus");
    HANDSET_CALL(a->put_Sensitivity(data->sensitivity), "writing Sensitivity");
    HANDSET_CALL(a->put_ReminderSet(data->reminderSet ? VARIANT_TRUE : VARIANT_FALSE),
                 "writing ReminderSet");
    HANDSET_CALL(a->put_ReminderMinutesBeforeStart(data->reminderMinutes),
                 "writing ReminderMinutesBeforeStart");

    Com<IRecipients> rs;
    INT n = 0;
    HANDSET_CALL(a->get_Recipients(&rs.p), "reading the attendees");
    HANDSET_CALL(rs->get_Count(&n), "counting the attendees");
    // Removing index 1 n times empties the list before all of data->recipients are added again.
    for (; n > 0; --n)
        HANDSET_CALL(rs->Remove(1), "removing an attendee");
    for (const RecipientData& d : data->recipients) {
        Com<IRecipient> r;
        Com<IRecipient2> r2;
        Bstr name(d.name);
        HANDSET_CALL(rs->Add(name, &r.p), "adding an attendee");
        HANDSET_PUT_TEXT(r.p, Address, d.address);
        if (!As(r.p, IID_IRecipient2, &r2))
            return Failed(E_NOINTERFACE, "adding an attendee", why) && false;
        HANDSET_CALL(r2->put_Type(d.type), "writing an attendee's type");
        HANDSET_CALL(r2->put_ResponseStatus(d.status), "writing an attendee's response");
    }

    VARIANT_BOOL wasRecurring = VARIANT_FALSE;
    HANDSET_CALL(a->get_IsRecurring(&wasRecurring), "reading IsRecurring");
    // A recurrence is cleared only when the stored appointment was recurring and the data says it
    // is not.
    if (data->recurring) {
        Com<IRecurrencePattern> p;
        const RecurrenceData& r = data->recurrence;
        HANDSET_CALL(a->GetRecurrencePattern(&p.p), "making the recurrence");
        HANDSET_CALL(p->put_RecurrenceType(r.type), "writing RecurrenceType");
        HANDSET_CALL(p->put_Interval(r.interval), "writing Interval");
        HANDSET_CALL(p->put_DayOfWeekMask(r.dayOfWeekMask), "writing DayOfWeekMask");
        HANDSET_CALL(p->put_DayOfMonth(r.dayOfMonth), "writing DayOfMonth");
        HANDSET_CALL(p->put_Instance(r.instance), "writing Instance");
        HANDSET_CALL(p->put_MonthOfYear(r.monthOfYear), "writing MonthOfYear");
        HANDSET_CALL(p->put_PatternStartDate(r.patternStart), "writing PatternStartDate");
        HANDSET_CALL(p->put_PatternEndDate(r.patternEnd), "writing PatternEndDate");
        HANDSET_CALL(p->put_NoEndDate(r.noEnd ? VARIANT_TRUE : VARIANT_FALSE), "writing NoEndDate");
        HANDSET_CALL(p->put_Occurrences(r.occurrences), "writing Occurrences");
        HANDSET_CALL(p->put_StartTime(r.startTime), "writing StartTime");
        HANDSET_CALL(p->put_EndTime(r.endTime), "writing EndTime");
    } else if (wasRecurring != VARIANT_FALSE) {
        HANDSET_CALL(a->ClearRecurrencePattern(), "clearing the recurrence");
    }
    HANDSET_CALL(a->Save(), "saving the appointment");
    // The oid is read back after Save, so a new appointment's oid is returned in data.
    HANDSET_CALL(a->get_Oid(&data->oid), "reading the OID");

    if (!data->recurring || data->exceptions.empty())
        return true;
    // Exceptions are occurrences of the saved appointment, each saved on its own.
    Com<IRecurrencePattern> p;
    HANDSET_CALL(a->GetRecurrencePattern(&p.p), "reading the recurrence");
    for (const ExceptionData& e : data->exceptions) {
        Com<IAppointment> occ;
        HANDSET_CALL(p->GetOccurrence(e.originalStart, &occ.p),
                     "finding the occurrence of " + FormatDateTime(e.originalStart));
        // A deleted exception removes the occurrence found at originalStart; any other exception
        // is rewritten and saved.
        if (e.deleted) {
            HANDSET_CALL(occ->Delete(), "deleting an occurrence");
            continue;
        }
        if (!WriteAppointmentValues(occ.p, e.subject, e.location, e.body, e.start, e.end, why))
            return false;
        HANDSET_CALL(occ->Save(), "saving an exception");
    }
    return true;
}

bool PimSession::DeleteItem(LONG oid, bool contact, std::string* why)
{
    Com<IUnknown> unk;
    Com<IItem> item;
    // The probe makes sure the item is of the requested kind. A contact's oid passed as an
    // appointment therefore reports "no appointment"; the probe is released at once.
    void* probe = nullptr;
    const bool found = SUCCEEDED(m_app->GetItemFromOid(oid, &unk.p)) &&
                       SUCCEEDED(unk->QueryInterface(contact ? IID_IContact : IID_IAppointment,
                                                     &probe));
    if (probe)
        static_cast<IUnknown*>(probe)->Release();
    if (!found || !As(unk.p, IID_IItem, &item)) {
        *why = std::string(contact ? "no contact " : "no appointment ") + std::to_string(oid);
        return false;
    }
    HANDSET_CALL(item->Delete(), "deleting the item");
    return true;
}

// Accepts only the three shapes below. A date-only text gets a time of 00:00:00 because num
// returns 0 past the end of the text. The field values are otherwise checked only by
// SystemTimeToVariantTime's result.
bool ParseDateTime(const std::string& text, DATE* out)
{
    // Shapes: D digit, others literal; 'T' also accepts a blank.
    static const char* const kShapes[] = {"DDDD-DD-DD", "DDDD-DD-DDTDD:DD", "DDDD-DD-DDTDD:DD:DD"};
    bool shaped = false;
    for (const char* shape : kShapes) {
        if (std::strlen(shape) != text.size())
            continue;
        shaped = true;
        for (size_t i = 0; shaped && i < text.size(); ++i) {
            const char c = text[i];
            // 'D' needs a digit, and the 'T' position also takes a blank, so "DDDD-DD-DD DD:DD"
            // passes.
            shaped = shape[i] == 'D'   ? c >= '0' && c <= '9'
                     : shape[i] == 'T' ? c == 'T' || c == ' '
                                       : c == shape[i];
        }
        if (shaped)
            break;
    }
    if (!shaped)
        return false;
    auto num = [&](size_t pos, size_t len) {
        return pos + len <= text.size() ? static_cast<WORD>(std::stoi(text.substr(pos, len))) : 0;
    };
    SYSTEMTIME st{};
    st.wYear = num(0, 4);
    st.wMonth = num(5, 2);
    st.wDay = num(8, 2);
    st.wHour = num(11, 2);
    st.wMinute = num(14, 2);
    st.wSecond = num(17, 2);
    return SystemTimeToVariantTime(&st, out) != FALSE;
}

// Returns an empty string when the date cannot be converted; otherwise the output always has 19
// characters.
std::string FormatDateTime(DATE d)
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(d, &st))
        return "";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04u-%02u-%02uT%02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buf;
}

std::string FormatDate(DATE d)
{
    // Keeps the date part only, the first 10 characters; a date that cannot be converted gives "".
    return FormatDateTime(d).substr(0, 10);
}

}  // namespace handset
