// Types and constants of the handset's contacts/calendar object model
// (Platform/Poom.h): automation strings (BSTR), automation booleans, item property
// values (CEPROPVAL) and the numbers of folders, item kinds, enumerations, property
// ids and notification messages.
#pragma once

#include "Platform/MapiTypes.h"
#include "Platform/OleTime.h"
#include "Platform/PlatformTypes.h"
#include "Platform/WindowMessages.h"

namespace plat {

// ------------------------------------------------------------ automation strings
// A BSTR points to UTF-16 text preceded by its byte length (32 bits) and followed by
// a terminator. A null BSTR is the empty string. A BSTR handed out by the object
// model belongs to the caller, who frees it with SysFreeString; a BSTR passed in is
// only read during the call.
typedef WCHAR* BSTR;
BSTR SysAllocString(LPCWSTR text);                     // nullptr for nullptr or no memory
BSTR SysAllocStringLen(const WCHAR* text, UINT length);  // text may be nullptr (zeros)
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);                              // in characters; 0 for nullptr

typedef int16_t VARIANT_BOOL;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

typedef GUID CLSID;
typedef const CLSID& REFCLSID;

// ------------------------------------------------------------ item properties
// A property id carries its value type in the low 16 bits.
typedef DWORD CEPROPID;
constexpr WORD CEVT_I2 = 2;
constexpr WORD CEVT_I4 = 3;
constexpr WORD CEVT_R8 = 5;
constexpr WORD CEVT_BOOL = 11;
constexpr WORD CEVT_UI2 = 18;
constexpr WORD CEVT_UI4 = 19;
constexpr WORD CEVT_LPWSTR = 31;
constexpr WORD CEVT_FILETIME = 64;
constexpr WORD CEVT_BLOB = 65;
constexpr WORD TypeFromPropId(CEPROPID id) { return static_cast<WORD>(id & 0xFFFF); }

struct CEBLOB {
    DWORD dwCount;
    BYTE* lpb;
};

union CEVALUNION {
    int16_t iVal;
    uint16_t uiVal;
    LONG lVal;
    ULONG ulVal;
    FILETIME filetime;
    LPWSTR lpwstr;
    CEBLOB blob;
    BOOL boolVal;
    double dblVal;
};

struct CEPROPVAL {
    CEPROPID propid;
    WORD wLenData;
    WORD wFlags;
    CEVALUNION val;
};

constexpr WORD CEDB_PROPNOTFOUND = 0x0400;  // GetProps: the item has no such property
constexpr WORD CEDB_PROPDELETE = 0x0200;    // SetProps: remove the property
constexpr ULONG CEDB_ALLOWREALLOC = 0x00000001;

// GetIDsFromNames: ORed with the value type, creates a name that does not exist yet.
constexpr ULONG PIM_CREATE = 0x010000;

// Properties the system reads and writes by id.
constexpr CEPROPID PIMPR_GLOBAL_OBJECT_ID = 0x00470041;   // bytes
constexpr CEPROPID PIMPR_TIMEZONE = 0x00480041;           // TIME_ZONE_INFORMATION bytes
constexpr CEPROPID PIMPR_MEETING_STATUS = 0x00500013;     // 0, 1, 3, 7
constexpr CEPROPID PIMPR_MEETING_ORGANIZER_NAME = 0x0051001F;
constexpr CEPROPID PIMPR_MEETING_REQUEST_STAMP = 0x00520040;  // FILETIME
// Folder property: which changes the folder reports to the logon window.
constexpr CEPROPID PIMPR_FOLDERNOTIFICATIONS = 0x10010013;
constexpr ULONG PIMFOLDERNOTIFICATION_REMOTE = 0x01;  // changes made by other processes
constexpr ULONG PIMFOLDERNOTIFICATION_LOCAL = 0x02;   // not offered: refused by SetProps

// Messages posted to the logon window: wParam the object id, lParam the folder.
constexpr UINT PIM_ITEM_CREATED_REMOTE = WM_APP + 0x105;
constexpr UINT PIM_ITEM_DELETED_REMOTE = WM_APP + 0x106;
constexpr UINT PIM_ITEM_CHANGED_REMOTE = WM_APP + 0x107;

// ------------------------------------------------------------ enumerations
constexpr INT olFolderCalendar = 9;
constexpr INT olFolderContacts = 10;
constexpr INT olAppointmentItem = 1;
constexpr INT olContactItem = 2;

constexpr LONG olFree = 0, olTentative = 1, olBusy = 2, olOutOfOffice = 3;
constexpr LONG olNormal = 0, olPersonal = 1, olPrivate = 2, olConfidential = 3;

constexpr LONG olRecursDaily = 0;
constexpr LONG olRecursWeekly = 1;
constexpr LONG olRecursMonthly = 2;
constexpr LONG olRecursMonthNth = 3;
constexpr LONG olRecursYearly = 5;
constexpr LONG olRecursYearNth = 6;

// DayOfWeekMask bits.
constexpr LONG olSunday = 1, olMonday = 2, olTuesday = 4, olWednesday = 8, olThursday = 16,
               olFriday = 32, olSaturday = 64;

constexpr LONG olRequired = 1, olOptional = 2, olResource = 3;
constexpr LONG olResponseNone = 0, olResponseAccepted = 1, olResponseDeclined = 2,
               olResponseTentative = 3, olResponseNotResponded = 4;

// Object ids are 32 bits, from 1; this value is never an object's id.
constexpr DWORD kPoomNoOid = 0xFFFFFFFFu;

// ------------------------------------------------------------ identities
extern const CLSID CLSID_Application;  // {05058F23-20BE-11D2-8F18-0000F87A4335}
extern const IID IID_IPOutlookApp;     // {05058F22-20BE-11D2-8F18-0000F87A4335}
extern const IID IID_IFolder;
extern const IID IID_IPOutlookItemCollection;
extern const IID IID_IContact;
extern const IID IID_IAppointment;
extern const IID IID_IRecurrencePattern;
extern const IID IID_IExceptions;
extern const IID IID_IException;
extern const IID IID_IRecipients;
extern const IID IID_IRecipient;
extern const IID IID_IRecipient2;
extern const IID IID_IItem;

// Result codes beyond the messaging ones.
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

}  // namespace plat
