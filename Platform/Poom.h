// The handset's contacts/calendar database under the names of its object model: the
// application object, the default contacts and calendar folders with their item
// collections, contacts, appointments with recurrence patterns, exceptions and
// recipients, and item properties by id and by name.
//
// Storage: tables of the message store's database file ("messagestore.db" in the
// device root), shared by every process of the device. Nothing an item object holds
// is stored before its Save: put_ calls, SetProps, recipients, recurrence patterns
// and exceptions change the object only. Save writes the whole item in one SQLite
// transaction; Delete removes it at once. A folder's SetProps takes effect at once.
//
// Identity: an item's object id (OID) is given by its first Save: 32 bits, from 1,
// never reused (also after deletes), never 0xFFFFFFFF. An unsaved item has OID 0.
// A collection lists a folder's items in the order they were first saved; it is live
// (each call reads the database), so indexes move when items are added or deleted.
//
// Dates and times are automation dates (Platform/OleTime.h) of local wall time,
// stored exactly as given: nothing is normalised (an all-day event keeps the times it
// was given, a recurrence pattern the dates and times it was given).
//
// Notifications: after Logon(window), a folder whose PIMPR_FOLDERNOTIFICATIONS is set
// to PIMFOLDERNOTIFICATION_REMOTE (through IItem::SetProps on the folder) makes the
// application post PIM_ITEM_CREATED_REMOTE / _DELETED_REMOTE / _CHANGED_REMOTE to
// that window (wParam the OID, lParam the folder 9 or 10) for every Save of a new
// item, Delete, and Save of an existing item (an exception's Save counts as a change
// of its appointment) made by ANOTHER process. Changes made by this process are never
// reported. Messages are posted from the process's notification thread (shared with
// the message store), so they arrive through the window's queue, in the order the
// changes were made, within a fraction of a second.
//
// Objects are reference counted; out-parameter objects belong to the caller, who
// releases them. Results are HRESULTs, never exceptions: E_INVALIDARG for a bad
// argument or value out of range, E_FAIL when not logged on, E_POINTER for a missing
// out-parameter, MAPI_E_NOT_FOUND for an unknown or deleted OID or index,
// MAPI_E_OBJECT_DELETED when the item was deleted under the object,
// MAPI_E_DISK_ERROR when the database refuses a write.
//
// Threads: objects may be used from any thread; calls are serialised per database.
// Objects must not be carried across fork(): a child creates its own application.
#pragma once

#include "Platform/MessageStore.h"
#include "Platform/PoomTypes.h"
#include "Platform/TimeZoneInfo.h"

namespace plat {

class IFolder;
class IPOutlookItemCollection;
class IRecurrencePattern;
class IRecipients;
class IRecipient;
class IExceptions;
class IException;
class IAppointment;

class IPOutlookApp : public IUnknown {
public:
    // Opens the database of the current device root. hwnd receives the folders'
    // notifications (nullptr: none). A second Logon without Logoff fails (E_FAIL).
    virtual HRESULT Logon(HWND hwnd) = 0;
    // Stops notifications; items already handed out stay usable.
    virtual HRESULT Logoff() = 0;
    // olFolderCalendar (9) or olFolderContacts (10); E_INVALIDARG otherwise.
    virtual HRESULT GetDefaultFolder(INT folder, IFolder** result) = 0;
    // A new unsaved item: olAppointmentItem (IAppointment) or olContactItem (IContact).
    virtual HRESULT CreateItem(INT itemType, IUnknown** item) = 0;
    // The saved item with that OID (an IContact or IAppointment; QueryInterface for
    // the kind); MAPI_E_NOT_FOUND for an OID never issued or deleted.
    virtual HRESULT GetItemFromOid(LONG oid, IUnknown** item) = 0;
    // The zone with a handset time-zone index (Platform/TimeZoneInfo.h);
    // E_INVALIDARG for an index the handset does not have.
    virtual HRESULT GetTimeZoneInformationFromIndex(INT index, TIME_ZONE_INFORMATION* tz) = 0;
    // Property ids of named properties: flags is the value type (CEVT_*), ORed with
    // PIM_CREATE to create missing names. New names get ids from 0x8000 upwards with
    // that type; a name keeps the id and type it was created with. Ids of names not
    // found are 0 and the call returns E_FAIL. Names are compared exactly.
    virtual HRESULT GetIDsFromNames(ULONG count, const LPCWSTR* names, ULONG flags,
                                    CEPROPID* ids) = 0;
};

class IFolder : public IUnknown {
public:
    virtual HRESULT get_Items(IPOutlookItemCollection** items) = 0;
    virtual HRESULT get_DefaultItemType(INT* itemType) = 0;
};

class IPOutlookItemCollection : public IUnknown {
public:
    virtual HRESULT get_Count(INT* count) = 0;
    // index 1 .. count; MAPI_E_NOT_FOUND outside.
    virtual HRESULT Item(INT index, IUnknown** item) = 0;
};

// Item properties by id, on contacts, appointments and folders. GetProps returns
// one MAPIAllocateBuffer block (free with MAPIFreeBuffer) of `count` values in the
// order asked, a property the item lacks flagged CEDB_PROPNOTFOUND; *cbBuffer (when
// given) is the block's size. SetProps checks that each value's type is its id's
// type; CEDB_PROPDELETE in wFlags removes the property. The object model's own
// properties (the ones with get_/put_ calls) are not reachable by id.
class IItem : public IUnknown {
public:
    virtual HRESULT GetProps(const CEPROPID* ids, ULONG flags, WORD count, CEPROPVAL** values,
                             ULONG* cbBuffer) = 0;
    virtual HRESULT SetProps(ULONG flags, WORD count, CEPROPVAL* values) = 0;
    virtual HRESULT Save() = 0;
    virtual HRESULT Delete() = 0;
    virtual HRESULT get_Oid(LONG* oid) = 0;
};

// The contact's text properties, in the order of the stored property ids.
#define KAVRO_POOM_CONTACT_TEXT(X)                                                        \
    X(FirstName) X(MiddleName) X(LastName) X(Title) X(CompanyName) X(JobTitle)            \
    X(BusinessTelephoneNumber) X(Business2TelephoneNumber) X(HomeTelephoneNumber)         \
    X(Home2TelephoneNumber) X(MobileTelephoneNumber) X(PagerNumber) X(BusinessFaxNumber)  \
    X(HomeFaxNumber) X(Email1Address) X(Email2Address) X(Email3Address) X(WebPage)        \
    X(Body) X(HomeAddressStreet) X(HomeAddressCity) X(HomeAddressPostalCode)              \
    X(HomeAddressState) X(HomeAddressCountry) X(BusinessAddressStreet)                    \
    X(BusinessAddressCity) X(BusinessAddressPostalCode) X(BusinessAddressState)           \
    X(BusinessAddressCountry) X(OtherAddressStreet) X(OtherAddressCity)                   \
    X(OtherAddressPostalCode) X(OtherAddressState) X(OtherAddressCountry) X(FileAs)

#define KAVRO_POOM_DECLARE_TEXT(Name)                    \
    virtual HRESULT get_##Name(BSTR* value) = 0;         \
    virtual HRESULT put_##Name(BSTR value) = 0;

// Text getters hand out an empty string (not null) for a property never set.
class IContact : public IUnknown {
public:
    KAVRO_POOM_CONTACT_TEXT(KAVRO_POOM_DECLARE_TEXT)
    // 0 when never set; E_INVALIDARG for a DATE outside the automation range.
    virtual HRESULT get_Birthday(DATE* value) = 0;
    virtual HRESULT put_Birthday(DATE value) = 0;
    virtual HRESULT get_Oid(LONG* oid) = 0;
    virtual HRESULT Save() = 0;
    virtual HRESULT Delete() = 0;
};

class IAppointment : public IUnknown {
public:
    KAVRO_POOM_DECLARE_TEXT(Subject)
    KAVRO_POOM_DECLARE_TEXT(Location)
    KAVRO_POOM_DECLARE_TEXT(Body)
    virtual HRESULT get_Start(DATE* value) = 0;
    virtual HRESULT put_Start(DATE value) = 0;
    virtual HRESULT get_End(DATE* value) = 0;
    virtual HRESULT put_End(DATE value) = 0;
    virtual HRESULT get_AllDayEvent(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_AllDayEvent(VARIANT_BOOL value) = 0;
    virtual HRESULT get_BusyStatus(LONG* value) = 0;   // olFree .. olOutOfOffice
    virtual HRESULT put_BusyStatus(LONG value) = 0;
    virtual HRESULT get_Sensitivity(LONG* value) = 0;  // olNormal .. olConfidential
    virtual HRESULT put_Sensitivity(LONG value) = 0;
    virtual HRESULT get_ReminderSet(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_ReminderSet(VARIANT_BOOL value) = 0;
    virtual HRESULT get_ReminderMinutesBeforeStart(LONG* value) = 0;  // >= 0
    virtual HRESULT put_ReminderMinutesBeforeStart(LONG value) = 0;
    // Whether the appointment is recurring as last saved (or loaded).
    virtual HRESULT get_IsRecurring(VARIANT_BOOL* value) = 0;
    // The pattern, made when there is none (weekly on the start's weekday, interval
    // 1, no end, from the start's date, with the start's and end's times); the
    // appointment becomes recurring when saved. Not on an occurrence (E_FAIL).
    virtual HRESULT GetRecurrencePattern(IRecurrencePattern** pattern) = 0;
    // Drops the pattern and its exceptions when saved.
    virtual HRESULT ClearRecurrencePattern() = 0;
    virtual HRESULT get_Recipients(IRecipients** recipients) = 0;
    virtual HRESULT get_Oid(LONG* oid) = 0;
    // On an occurrence (from GetOccurrence or an exception): stores it as an exception
    // of its appointment and saves that appointment.
    virtual HRESULT Save() = 0;
    // On an occurrence: stores a deleted exception and saves its appointment.
    virtual HRESULT Delete() = 0;
};

// Values are stored as given within their ranges: RecurrenceType one of the
// olRecurs* values, Interval / Occurrences >= 0, DayOfWeekMask 0..127, DayOfMonth
// 0..31, Instance 0..5, MonthOfYear 0..12, dates and times in the automation range.
class IRecurrencePattern : public IUnknown {
public:
    virtual HRESULT get_RecurrenceType(LONG* v) = 0;
    virtual HRESULT put_RecurrenceType(LONG v) = 0;
    virtual HRESULT get_Interval(LONG* v) = 0;
    virtual HRESULT put_Interval(LONG v) = 0;
    virtual HRESULT get_DayOfWeekMask(LONG* v) = 0;
    virtual HRESULT put_DayOfWeekMask(LONG v) = 0;
    virtual HRESULT get_DayOfMonth(LONG* v) = 0;
    virtual HRESULT put_DayOfMonth(LONG v) = 0;
    virtual HRESULT get_Instance(LONG* v) = 0;
    virtual HRESULT put_Instance(LONG v) = 0;
    virtual HRESULT get_MonthOfYear(LONG* v) = 0;
    virtual HRESULT put_MonthOfYear(LONG v) = 0;
    virtual HRESULT get_PatternStartDate(DATE* v) = 0;
    virtual HRESULT put_PatternStartDate(DATE v) = 0;
    virtual HRESULT get_PatternEndDate(DATE* v) = 0;
    virtual HRESULT put_PatternEndDate(DATE v) = 0;
    virtual HRESULT get_NoEndDate(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_NoEndDate(VARIANT_BOOL v) = 0;
    virtual HRESULT get_Occurrences(LONG* v) = 0;
    virtual HRESULT put_Occurrences(LONG v) = 0;
    virtual HRESULT get_StartTime(DATE* v) = 0;
    virtual HRESULT put_StartTime(DATE v) = 0;
    virtual HRESULT get_EndTime(DATE* v) = 0;
    virtual HRESULT put_EndTime(DATE v) = 0;
    virtual HRESULT get_Exceptions(IExceptions** exceptions) = 0;
    // The occurrence that starts at `start` (its original start): an appointment
    // carrying the exception for that start when there is one, else the
    // appointment's values with Start = start and End keeping the duration. Only on
    // a saved recurring appointment (E_FAIL) and for a start not before the pattern's
    // start date nor, with an end date, after its end date (E_INVALIDARG).
    virtual HRESULT GetOccurrence(DATE start, IAppointment** occurrence) = 0;
};

class IExceptions : public IUnknown {
public:
    virtual HRESULT get_Count(INT* count) = 0;
    virtual HRESULT Item(INT index, IException** exception) = 0;  // 1 .. count
};

class IException : public IUnknown {
public:
    virtual HRESULT get_OriginalDate(DATE* value) = 0;
    virtual HRESULT get_Deleted(VARIANT_BOOL* value) = 0;
    virtual HRESULT get_AppointmentItem(IAppointment** occurrence) = 0;
};

// Recipients of an appointment, in the order added (1-based).
class IRecipients : public IUnknown {
public:
    virtual HRESULT get_Count(INT* count) = 0;
    virtual HRESULT Item(INT index, IRecipient** recipient) = 0;
    // A new recipient with that name (type olRequired, status olResponseNone).
    virtual HRESULT Add(BSTR name, IRecipient** recipient) = 0;
    virtual HRESULT Remove(INT index) = 0;
};

class IRecipient : public IUnknown {
public:
    KAVRO_POOM_DECLARE_TEXT(Address)
    KAVRO_POOM_DECLARE_TEXT(Name)
};

// Every recipient object also answers to IRecipient2.
class IRecipient2 : public IRecipient {
public:
    virtual HRESULT get_Type(LONG* type) = 0;  // olRequired, olOptional, olResource
    virtual HRESULT put_Type(LONG type) = 0;
    virtual HRESULT get_ResponseStatus(LONG* status) = 0;  // 0 .. 4
    virtual HRESULT put_ResponseStatus(LONG status) = 0;
};

#undef KAVRO_POOM_DECLARE_TEXT

// The object model's COM entry points. CoInitializeEx and CoUninitialize only count.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();
// Creates the application object (CLSID_Application; riid IID_IPOutlookApp or
// IID_IUnknown). outer must be null (CLASS_E_NOAGGREGATION). Another class is made
// by its creator in the class table (Platform/ComClasses.h); a class not there gives
// REGDB_E_CLASSNOTREG. Creating the application object fails with the injected code
// while a fault is set (Platform/PoomFaults.h).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

}  // namespace plat
