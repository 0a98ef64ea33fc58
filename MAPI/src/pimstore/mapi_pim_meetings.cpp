// Meeting messages: the named properties of the public-strings set, the repetition
// of a meeting written into its message, meeting requests and responses read from
// and written into messages and their appointments, and the outgoing requests that
// wait for their appointment to reach the server.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Items/Calendar.h"
#include "Items/ItemDigest.h"
#include "Items/Meeting.h"
#include "MAPI/src/pimstore/EmailAddress.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "MAPI/src/pimstore/mapi_meeting_props.h"
#include "MAPI/src/pimstore/pim_helpers.h"
#include "Platform/Shell.h"

using namespace plat;
using namespace pimimpl;

namespace {

// The public-strings property set {00020328-0000-0000-C000-000000000046}.
const GUID kPublicStrings = {0x00020328, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Pairs a meeting property's string name, looked up in the public-strings set, with the MAPI type
// that Resolve joins to the store's id to make a full tag.
struct NameRow {
    const WCHAR* name;
    ULONG type;
};

// Indexed by MRProp, so the rows must follow the enum's order and number exactly: row i becomes
// m_tags[i] in Resolve, and Name, Type and every names[p] lookup read the row of that index.
const NameRow kNames[MR_COUNT] = {
    {u"PR_SPLUS_GLOBAL_OBJID", PT_BINARY},
    {u"PR_SPLUS_WHERE", PT_UNICODE},
    {u"Meeting:AllDay", PT_BOOLEAN},
    {u"PR_SPLUS_REQUIRED_ATTENDEES", PT_UNICODE},
    {u"PR_SPLUS_OPTIONAL_ATTENDEES", PT_UNICODE},
    {u"PR_SPLUS_RESOURCE_ATTENDEES", PT_UNICODE},
    {u"Meeting:NoResponseRequested", PT_BOOLEAN},
    {u"PR_SPLUS_OWNER_CRITICAL_CHANGE", PT_SYSTIME},
    {u"PR_APPOINTMENT_PROPOSETIME", PT_BOOLEAN},
    {u"PR_APPOINTMENT_PROPOSETIME_END", PT_SYSTIME},
    {u"PR_APPOINTMENT_PROPOSETIME_START", PT_SYSTIME},
    {u"PR_SPLUS_IS_RECURRING", PT_BOOLEAN},
    {u"PR_SPLUS_RECUR_TYPE", PT_LONG},
    {u"PR_SPLUS_WEEK_INTERVAL", PT_LONG},
    {u"PR_SPLUS_DAY_INTERVAL", PT_LONG},
    {u"PR_SPLUS_MONTH_INTERVAL", PT_LONG},
    {u"PR_SPLUS_YEAR_INTERVAL", PT_LONG},
    {u"Meeting:Occurences", PT_LONG},
    {u"PR_SPLUS_DOW_MASK", PT_LONG},
    {u"PR_SPLUS_DOM_MASK", PT_LONG},
    {u"PR_SPLUS_MOY_MASK", PT_LONG},
    {u"PR_SPLUS_TIME_ZONE", PT_LONG},
    {u"PR_SPLUS_DOW_PREF", PT_LONG},
    {u"PR_SPLUS_START_RECUR_DATE", PT_LONG},
    {u"PR_SPLUS_END_RECUR_DATE", PT_LONG},
    {u"PR_SPLUS_START_RECUR_TIME", PT_LONG},
    {u"PR_SPLUS_END_RECUR_TIME", PT_LONG},
};

// Years outside 1901..2105 count as no date: recurrence start and end dates and message start and
// end times are then not written, and a proposal is dropped.
bool YearInRange(const SYSTEMTIME& st) { return st.wYear >= 1901 && st.wYear <= 2105; }

// The bit of a day of the month (1..31) or a month (1..12); 0 for any other value,
// so a bad number never shifts past the mask's width.
LONG DayBit(unsigned int day) { return day >= 1 && day <= 31 ? static_cast<LONG>(1u << (day - 1)) : 0; }
// For example day 5 gives 0x10, day 31 gives 0x40000000 and month 12 gives 0x800.
LONG MonthBit(unsigned int month) { return month >= 1 && month <= 12 ? static_cast<LONG>(1u << (month - 1)) : 0; }

}  // namespace

// An MRProp at or past MR_COUNT gives null instead of reading past kNames; Type gives PT_NULL
// likewise.
const WCHAR* CMRNamedProps::Name(MRProp p) { return p < MR_COUNT ? kNames[p].name : nullptr; }

ULONG CMRNamedProps::Type(MRProp p) { return p < MR_COUNT ? kNames[p].type : PT_NULL; }

// Maps each meeting name to a tag valid in this object's store. m_tags is cleared first, so after
// any failure every tag reads 0 and the writers' named() and put() helpers leave those properties
// out.
bool CMRNamedProps::Resolve(IMAPIProp* object)
{
    for (ULONG& t : m_tags)
        t = 0;
    if (!object)
        return false;
    MAPINAMEID ids[MR_COUNT];
    LPMAPINAMEID pointers[MR_COUNT];
    for (unsigned i = 0; i < MR_COUNT; ++i) {
        ids[i].lpguid = const_cast<LPGUID>(&kPublicStrings);
        ids[i].ulKind = MNID_STRING;
        ids[i].Kind.lpwstrName = const_cast<LPWSTR>(kNames[i].name);
        pointers[i] = &ids[i];
    }
    LPSPropTagArray resolved = nullptr;
    // MAPI_CREATE lets the store allocate ids for names it has not seen. A warning result still
    // counts when there is one entry per name; a name that could not be mapped comes back with id
    // 0 and keeps tag 0.
    const HRESULT hr = object->GetIDsFromNames(MR_COUNT, pointers, MAPI_CREATE, &resolved);
    const bool ok = SUCCEEDED(hr) && resolved && resolved->cValues == MR_COUNT;
    for (unsigned i = 0; ok && i < MR_COUNT; ++i) {
        const ULONG id = PROP_ID(resolved->aulPropTag[i]);
        // The tag joins the table's type with the resolved id: PT_LONG (0x0003) over id 0x8005
        // gives 0x80050003.
        m_tags[i] = id ? PROP_TAG(kNames[i].type, id) : 0;
    }
    // Freed on every path, an incomplete array included.
    if (resolved)
        MAPIFreeBuffer(resolved);
    return ok;
}

// Writes the item's repetition in one SetProps call: the is-recurring flag, and for a recurring
// rule also zone index, range, times and pattern. Unresolved names are left out; a null message or
// item gives E_INVALIDARG.
HRESULT SetRecurency(IMessage* message, const CCalendar* item, const CMRNamedProps& names, int tzIndex,
                     int peerKind)
{
    if (!message || !item)
        return E_INVALIDARG;
    CRecurrence rule;
    item->GetRecurrence(rule);
    std::vector<SPropValue> values;
    // The resolved tag's type picks the union member: a boolean property stores the value's truth
    // in Value.b, any other type the LONG in Value.l, so kNames decides which is filled.
    auto put = [&](MRProp p, LONG v) {
        if (!names[p])
            return;  // a name the store could not give is left out
        SPropValue pv{};
        pv.ulPropTag = names[p];
        if (PROP_TYPE(pv.ulPropTag) == PT_BOOLEAN)
            pv.Value.b = static_cast<unsigned short>(v != 0);
        else
            pv.Value.l = v;
        values.push_back(pv);
    };
    put(MR_IS_RECURRING, rule.GetRecurrent() ? 1 : 0);
    if (rule.GetRecurrent()) {
        put(MR_TIME_ZONE, tzIndex);
        put(MR_DOW_PREF, 0);
        const SYSTEMTIME& first = rule.GetStartDate();
        // MeetingDateCode turns year, month and day into the property's LONG; a first date outside
        // 1901..2105 leaves the start date out.
        if (YearInRange(first))
            put(MR_START_RECUR_DATE, MeetingDateCode(first.wYear, first.wMonth, first.wDay));
        // A date-terminated rule gets an end date, a count-terminated one its number of
        // occurrences, and any other term type neither.
        if (rule.GetTermType() == REC_TERMINATE_BY_DATE) {
            const SYSTEMTIME& last = rule.GetEndDate();
            if (YearInRange(last))
                put(MR_END_RECUR_DATE, MeetingDateCode(last.wYear, last.wMonth, last.wDay));
        } else if (rule.GetTermType() == REC_TERMINATE_BY_COUNT) {
            put(MR_OCCURRENCES, static_cast<LONG>(rule.GetOccNo()));
        }
        // The rule's times are minutes after midnight; for a peer that keeps them in
        // UTC they become local times on the rule's first day (the offset in force
        // then, whatever today's).
        auto timeCode = [&](unsigned int minutes) {
            // Times of a day or more wrap first: 1500 minutes become 60 (01:00).
            minutes %= 1440;
            // Only peer kind 5 is converted, and only with an in-range first date; when UtcToLocal
            // fails the UTC minutes are written unchanged. With a local zone one hour ahead of
            // UTC, 540 (09:00) becomes 600 (10:00).
            if (peerKind == 5 && YearInRange(first)) {
                SYSTEMTIME st = first;
                st.wHour = static_cast<WORD>(minutes / 60);
                st.wMinute = static_cast<WORD>(minutes % 60);
                st.wSecond = 0;
                st.wMilliseconds = 0;
                if (UtcToLocal(st))
                    minutes = st.wHour * 60u + st.wMinute;
            }
            // MeetingTimeCode gets hours and minutes apart: 600 as 10 and 0.
            return MeetingTimeCode(minutes / 60, minutes % 60);
        };
        put(MR_START_RECUR_TIME, timeCode(rule.GetStartMin()));
        put(MR_END_RECUR_TIME, timeCode(rule.GetEndMin()));

        // Interval and weekday mask are copied unchanged; the pattern below picks which interval
        // property receives the interval.
        const LONG interval = static_cast<LONG>(rule.GetInterval());
        const LONG dow = static_cast<LONG>(rule.GetWeekDaysMask());
        switch (rule.GetRecType()) {
        case REC_TYPE_DAILY:
            if (interval == 0) {  // every weekday: a weekly rule
                put(MR_RECUR_TYPE, 0x30);
                put(MR_WEEK_INTERVAL, 1);
                put(MR_DOW_MASK, dow);
            } else {
                // Any nonzero daily interval is a plain day interval, type code 0x40: every third
                // day writes 3 to the day interval.
                put(MR_RECUR_TYPE, 0x40);
                put(MR_DAY_INTERVAL, interval);
            }
            break;
        case REC_TYPE_WEEKLY:
            put(MR_RECUR_TYPE, 0x30);
            put(MR_WEEK_INTERVAL, interval);
            put(MR_DOW_MASK, dow);
            break;
        // A day of month of 0 writes the rule through the weekday mask and the week number, the
        // latter in the week-interval property, under type 0x38; otherwise the day's bit fills the
        // day-of-month mask under 0x0C, so day 15 gives 0x4000.
        case REC_TYPE_MONTHLY:
            put(MR_MONTH_INTERVAL, interval);
            if (rule.GetDayOfMonth() == 0) {
                put(MR_RECUR_TYPE, 0x38);
                put(MR_DOW_MASK, dow);
                put(MR_WEEK_INTERVAL, static_cast<LONG>(rule.GetWeekNo()));
            } else {
                put(MR_RECUR_TYPE, 0x0C);
                put(MR_DOM_MASK, DayBit(rule.GetDayOfMonth()));
            }
            break;
        // Yearly rules mirror the monthly ones, with the month's bit added and codes 0x33 and
        // 0x07; month 3 gives a month mask of 0x4.
        case REC_TYPE_YEARLY:
            put(MR_YEAR_INTERVAL, interval);
            put(MR_MOY_MASK, MonthBit(rule.GetMonthOfYear()));
            if (rule.GetDayOfMonth() == 0) {
                put(MR_RECUR_TYPE, 0x33);
                put(MR_DOW_MASK, dow);
                put(MR_WEEK_INTERVAL, static_cast<LONG>(rule.GetWeekNo()));
            } else {
                put(MR_RECUR_TYPE, 0x07);
                put(MR_DOM_MASK, DayBit(rule.GetDayOfMonth()));
            }
            break;
        // Any other recurrence type writes no pattern, only the properties above.
        default:
            break;
        }
    }
    // Nothing resolved means nothing to write, which is not an error.
    if (values.empty())
        return S_OK;
    LPSPropProblemArray problems = nullptr;
    HRESULT hr = message->SetProps(static_cast<ULONG>(values.size()), values.data(), &problems);
    // SetProps can succeed while rejecting single properties; any such problem becomes
    // MAPI_E_CALL_FAILED, and the problem array is freed either way.
    if (SUCCEEDED(hr) && problems && problems->cProblem > 0)
        hr = MAPI_E_CALL_FAILED;
    if (problems)
        MAPIFreeBuffer(problems);
    return hr;
}

// ------------------------------------------------------------------ meeting messages

namespace {

// The ten properties a meeting message must hold to be read, in the order of the
// one GetProps call.
const MRProp kTen[10] = {MR_GLOBAL_OBJID,          MR_WHERE,           MR_ALL_DAY,           MR_REQUIRED_ATTENDEES,
                         MR_OPTIONAL_ATTENDEES,    MR_NO_RESPONSE_REQUESTED, MR_OWNER_CRITICAL_CHANGE,
                         MR_PROPOSE_TIME,          MR_PROPOSE_TIME_END,      MR_PROPOSE_TIME_START};

// The property's own value by its full tag; null when absent or an error value.
const SPropValue* Named(const SPropValue* values, ULONG count, const CMRNamedProps& names, MRProp p)
{
    // An unresolved name has tag 0 and gives null without a search.
    return names[p] ? FindProp(values, count, names[p]) : nullptr;
}

// Reads the ten meeting properties in one call; false unless the call succeeded
// completely (a warning about missing properties is a failure).
bool ReadMeetingBlock(IMessage* message, const CMRNamedProps& names, Block<SPropValue>& values, ULONG& count)
{
    // The vector is laid out as an SPropTagArray: the count 10 in the first slot, then the ten
    // tags in kTen's order; an unresolved name ends the read before the store is asked.
    std::vector<ULONG> tags(11);
    tags[0] = 10;
    for (unsigned i = 0; i < 10; ++i) {
        if (!names[kTen[i]])
            return false;
        tags[i + 1] = names[kTen[i]];
    }
    count = 0;
    const HRESULT hr =
        message->GetProps(reinterpret_cast<LPSPropTagArray>(tags.data()), MAPI_UNICODE, &count, values.out());
    // Besides S_OK, every value must carry exactly the tag asked for at its position; a property
    // returned as an error value has another type in its tag and fails the read.
    if (hr != S_OK || count != 10 || !values.get())
        return false;
    for (unsigned i = 0; i < 10; ++i)
        if (values[i].ulPropTag != tags[i + 1])
            return false;
    return true;
}

// The message interface of object, kept alive by holder; null for a null object or one that is not
// a message. The pointer is valid only while holder lives.
IMessage* MessageOf(IUnknown* object, Ref<IMessage>& holder)
{
    if (!object || FAILED(object->QueryInterface(IID_IMessage, holder.outVoid())))
        return nullptr;
    return holder.get();
}

// "name <address>" with the address lower-cased, or the address alone without a name.
CRMString PersonText(const CRecipient& who)
{
    CRMString address = who.GetAddress();
    address.MakeLower();
    if (who.GetName().IsEmpty())
        return address;
    // Only the address is lower-cased: "Team" and "BOX" give "Team <box>".
    return who.GetName() + u" <" + address + u">";
}

// The attendees of one kind with an address: "name <address>" (the name and its
// blank only when there is a name), separated by ",".
CRMString AttendeeList(const CRecipientArray& attendees, unsigned int kind)
{
    CRMString out;
    for (int i = 0; i < attendees.GetSize(); ++i) {
        const CRecipient& a = attendees[i];
        if (a.GetKind() != kind || a.GetAddress().IsEmpty())
            continue;
        CRMString address = a.GetAddress();
        address.MakeLower();
        // One named and one unnamed required attendee give "Team <box>,<desk>"; attendees without
        // an address are skipped and leave no comma.
        if (!out.IsEmpty())
            out += u",";
        if (!a.GetName().IsEmpty())
            out += a.GetName() + u" ";
        out += u"<" + address + u">";
    }
    return out;
}

bool FileTimeIfInRange(const SYSTEMTIME& st, FILETIME& ft)
{
    return YearInRange(st) && ToFileTime(st, ft);
}

// The raw id bytes as a string key, zero bytes included, so ids of any content compare exactly; a
// null pointer or zero length gives the empty key.
std::string IdKey(const unsigned char* id, unsigned int length)
{
    return id && length ? std::string(reinterpret_cast<const char*>(id), length) : std::string();
}

// Logs the prefix, then each byte as two lower-case hex digits and a blank, then a closing quote:
// bytes 0x04 0xA0 give "04 a0 '".
void LogMeetingId(DbgLogger* m_pLogger, const char* prefix, const std::string& id)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text(prefix);
    for (unsigned char c : id) {
        text += kHex[c >> 4];
        text += kHex[c & 15];
        text += ' ';
    }
    text += "'\r\n";
    PIMLOG(2) << text.c_str();
}

// Replaces every recipient of the message by `rows` (at most 500; when the store
// refuses the whole list, fewer are tried). False when the old ones cannot be
// removed or none of the new ones can be added.
bool ReplaceRecipients(IMessage* message, std::vector<std::pair<ULONG, CRecipient>> rows)
{
    {
        // Old recipients go one at a time by PR_ROWID; a row without one is skipped, and the first
        // refused removal ends the call with false.
        Ref<IMAPITable> table;
        Rows old;
        if (FAILED(message->GetRecipientTable(0, table.out())) ||
            FAILED(HrQueryAllRows(table.get(), Tags{PR_ROWID}.get(), nullptr, nullptr, 0, old.out())))
            return false;
        for (ULONG i = 0; i < old.count(); ++i) {
            const SPropValue* rowId = FindProp(old[i], PR_ROWID);
            if (!rowId)
                continue;
            SPropValue v = *rowId;
            // A one-entry list holding only the row id, all that MODRECIP_REMOVE reads.
            ADRLIST remove{1, {{0, 1, &v}}};
            if (FAILED(message->ModifyRecipients(MODRECIP_REMOVE, &remove)))
                return false;
        }
    }
    if (rows.size() > CMapiImpl::kMaxRecipientRows)
        rows.resize(CMapiImpl::kMaxRecipientRows);
    if (rows.empty())
        return true;
    // addresses and values must outlive the loop because each list entry points into them until
    // ModifyRecipients has run; entry i owns values 4i to 4i+3.
    std::vector<CRMString> addresses(rows.size());
    std::vector<SPropValue> values(rows.size() * 4);
    std::vector<BYTE> listBytes(CbNewADRLIST(static_cast<ULONG>(rows.size())));
    auto* list = reinterpret_cast<ADRLIST*>(listBytes.data());
    for (size_t i = 0; i < rows.size(); ++i) {
        addresses[i] = rows[i].second.GetAddress();
        addresses[i].MakeLower();
        SPropValue* v = &values[i * 4];
        v[0] = LongProp(PR_RECIPIENT_TYPE, rows[i].first);
        v[1] = TextProp(PR_ADDRTYPE, u"SMTP");
        v[2] = TextProp(PR_EMAIL_ADDRESS, addresses[i]);
        v[3] = TextProp(PR_DISPLAY_NAME, rows[i].second.GetName());
        list->aEntries[i].ulReserved1 = 0;
        // An unnamed entry passes only the first three values, so no empty display name is
        // written.
        list->aEntries[i].cValues = rows[i].second.GetName().IsEmpty() ? 3 : 4;
        list->aEntries[i].rgPropVals = v;
    }
    // On refusal the last entry is dropped and the rest retried: five rows try 5, 4, 3, 2 and then
    // 1, so the earliest rows are kept longest; false only when even one is refused.
    for (ULONG n = static_cast<ULONG>(rows.size()); n > 0; --n) {
        list->cEntries = n;
        if (SUCCEEDED(message->ModifyRecipients(MODRECIP_ADD, list)))
            return true;
    }
    return false;
}

// The meeting's attendees with an address as recipients: kind 1 To, 2 Cc, 0 and 3 Bcc.
std::vector<std::pair<ULONG, CRecipient>> AttendeeRecipients(const CRecipientArray& attendees)
{
    std::vector<std::pair<ULONG, CRecipient>> rows;
    for (int i = 0; i < attendees.GetSize(); ++i) {
        const CRecipient& a = attendees[i];
        if (a.GetAddress().IsEmpty())
            continue;
        const ULONG type = a.GetKind() == 1 ? MAPI_TO : a.GetKind() == 2 ? MAPI_CC : MAPI_BCC;
        rows.emplace_back(type, a);
    }
    return rows;
}

// The class of a response by its answer; a response without answer gets its own
// class (it reads back as no answer).
const WCHAR* ResponseClass(unsigned int status)
{
    switch (status) {
    case CMeetingResponse::RESPONSE_TENTATIVE:
        return u"IPM.Schedule.Meeting.Resp.Tent";
    case CMeetingResponse::RESPONSE_ACCEPTED:
        return u"IPM.Schedule.Meeting.Resp.Pos";
    case CMeetingResponse::RESPONSE_DECLINED:
        return u"IPM.Schedule.Meeting.Resp.Neg";
    default:
        return u"IPM.Schedule.Meeting.Resp.None";
    }
}

bool FileTimeNotOlder(const FILETIME& a, const FILETIME& b)
{
    // Joins the two 32-bit halves into one 64-bit count for an exact comparison; equal times count
    // as not older.
    const uint64_t x = (static_cast<uint64_t>(a.dwHighDateTime) << 32) | a.dwLowDateTime;
    const uint64_t y = (static_cast<uint64_t>(b.dwHighDateTime) << 32) | b.dwLowDateTime;
    return x >= y;
}

// Statuses 5 and 7 are the ones written with the Canceled class, and such requests are given no
// appointment.
bool IsCanceled(unsigned int meetingStatus) { return meetingStatus == 5 || meetingStatus == 7; }

}  // namespace

// Resolves the names afresh on this message and reads only the global-id property; an empty id
// counts as failure, so a true result always comes with a non-empty key.
bool CMapiImpl::ReadMeetingGlobalId(IMessage* message, std::string& id)
{
    id.clear();
    CMRNamedProps names;
    if (!message || !names.Resolve(message) || !names[MR_GLOBAL_OBJID])
        return false;
    ULONG n = 0;
    Block<SPropValue> vals;
    SizedSPropTagArray(1, tags) = {1, {names[MR_GLOBAL_OBJID]}};
    // A property absent from the message comes back as an error value, whose tag fails the exact
    // comparison.
    if (FAILED(message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, vals.out())) || n != 1 ||
        vals[0].ulPropTag != names[MR_GLOBAL_OBJID])
        return false;
    id = IdKey(vals[0].Value.bin.lpb, vals[0].Value.bin.cb);
    return !id.empty();
}

// IPM.Note is matched exactly and always reads as mail; every other class is unknown while the
// calendar folder is not watched. Otherwise request and canceled classes, ignoring case, are
// requests, a class containing the response prefix anywhere is a response, and anything else is
// mail.
MESSAGE_ITEM_TYPE CMapiImpl::ReportedTypeOfClass(const CRMString& cls)
{
    if (cls.Compare(u"IPM.Note") == 0)
        return ITEM_TYPE_MAIL;
    if (!IsFolderWatched(FOLDER_TYPE_CALENDAR))
        return ITEM_TYPE_UNKNOWN;
    if (cls.CompareNoCase(u"IPM.Schedule.Meeting.Request") == 0 ||
        cls.CompareNoCase(u"IPM.Schedule.Meeting.Canceled") == 0)
        return ITEM_TYPE_MEETING_REQUEST;
    if (cls.Find(u"IPM.Schedule.Meeting.Resp.") >= 0)
        return ITEM_TYPE_MEETING_RESPONSE;
    return ITEM_TYPE_MAIL;
}

// ------------------------------------------------------------------ reading

namespace {

// The appointment part of a meeting item whose appointment is not on the handset,
// from the message itself: subject, location, all-day, times, status and body.
void FillFromMessage(IMessage* message, const CMRNamedProps& names, const SPropValue* ten, ULONG n,
                     const CRMString& cls, const CRMString& reply, CCalendar& item, CRMString* body)
{
    // Subject and times come from one GetProps; if it fails they keep the item's values, while
    // location, all-day, body and status are still filled.
    ULONG count = 0;
    Block<SPropValue> vals;
    if (SUCCEEDED(GetProps(message, Tags{PR_SUBJECT, PR_START_DATE, PR_END_DATE}, &count, vals))) {
        item.SetSummary(PropText(FindProp(vals.get(), count, PR_SUBJECT)));
        item.SetStartDate(StoreDate(FindProp(vals.get(), count, PR_START_DATE)));
        item.SetEndDate(StoreDate(FindProp(vals.get(), count, PR_END_DATE)));
    }
    item.SetLocation(PropText(Named(ten, n, names, MR_WHERE)));
    if (const SPropValue* allDay = Named(ten, n, names, MR_ALL_DAY))
        item.SetAllDayEvent(allDay->Value.b ? 1 : 0);
    if (body && !body->IsEmpty())
        item.SetDescription(*body);
    // The organizer already on the item is compared, ignoring case, with the account's reply
    // address: a match picks the organizer variant of each status, so a request this account sent
    // reads as organized rather than received.
    const bool ownerOrganizes = item.GetOrganizer().GetAddress().CompareNoCase(static_cast<const WCHAR*>(reply)) == 0;
    // Any other class leaves the meeting status as it was.
    if (cls.CompareNoCase(u"IPM.Schedule.Meeting.Canceled") == 0)
        item.SetMeetingStatus(ownerOrganizes ? CCalendar::MEETING_STATUS_CANCELED_ORGANIZER
                                             : CCalendar::MEETING_STATUS_CANCELED_RECEIVED);
    else if (cls.CompareNoCase(u"IPM.Schedule.Meeting.Request") == 0)
        item.SetMeetingStatus(ownerOrganizes ? CCalendar::MEETING_STATUS_ORGANIZER
                                             : CCalendar::MEETING_STATUS_RECEIVED);
}

}  // namespace

// Builds a CMeetingReq from a meeting message whose ten meeting properties read back. An
// appointment with the same global id supplies the calendar part, or else the message does;
// organizer, sender, flags and delivery date come from the message either way. On success *out
// owns the item.
MSG_INTERFACE_RET_CODE CMapiImpl::GetMeetingRequest(IUnknown* object, CItemBase** out, MAPIItem& item,
                                                    unsigned int flags, FOLDER_TYPE folderType)
{
    Ref<IMessage> holder;
    IMessage* message = MessageOf(object, holder);
    if (!message || !out)
        return MSG_INTERFACE_RET_FAILED;
    CMRNamedProps names;
    Block<SPropValue> ten;
    ULONG n = 0;
    if (!names.Resolve(message) || !ReadMeetingBlock(message, names, ten, n))
        return MSG_INTERFACE_RET_STORE_ERROR;
    const SPropValue* gid = Named(ten.get(), n, names, MR_GLOBAL_OBJID);
    // A missing id stays the empty key and is not set on the request.
    const std::string id = gid ? IdKey(gid->Value.bin.lpb, gid->Value.bin.cb) : std::string();
    const SPropValue* noResponse = Named(ten.get(), n, names, MR_NO_RESPONSE_REQUESTED);

    ULONG count = 0;
    Block<SPropValue> vals;
    if (FAILED(GetProps(message,
                        Tags{PR_MESSAGE_FLAGS, PR_SENT_REPRESENTING_NAME, PR_SENT_REPRESENTING_EMAIL_ADDRESS,
                             PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_CLASS},
                        &count, vals)))
        return MSG_INTERFACE_RET_STORE_ERROR;
    auto prop = [&](ULONG tag) { return FindProp(vals.get(), count, tag); };
    CRMString reply;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        // Copied under m_accountLock so the rest of the method works on its own copy after the
        // lock is released.
        reply = m_ReplyAddress;
    }

    auto request = std::make_unique<CMeetingReq>();
    // The sender address text may hold "name <address>", as SetMeetingRequest writes it, so only
    // the parsed address is kept.
    CRecipient organizer(PropText(prop(PR_SENDER_NAME)),
                         EmailAddress::Parse(PropText(prop(PR_SENDER_EMAIL_ADDRESS))).m_Address);
    Ref<IAppointment> appointment(FindAppointment(reinterpret_cast<const unsigned char*>(id.data()),
                                                  static_cast<unsigned int>(id.size())));
    if (appointment) {
        // The appointment's attributes take precedence over the message's own properties.
        GetCalendarAttrib(appointment.get(), request.get());
    } else {
        request->SetOrganizer(organizer);
        CRMString body;
        bool present = false;
        ReadStreamText(message, PR_BODY, body, &present);
        FillFromMessage(message, names, ten.get(), n, PropText(prop(PR_MESSAGE_CLASS)), reply, *request, &body);
    }
    // Set after either branch, so the message's sender always replaces any organizer the
    // appointment gave.
    request->SetOrganizer(organizer);
    if (!id.empty())
        request->SetGlobaObjectId(reinterpret_cast<const unsigned char*>(id.data()),
                                  static_cast<unsigned int>(id.size()));
    // A set no-response flag gives 0, not requested; an absent or false flag gives 1.
    request->SetRequested(noResponse && noResponse->Value.b ? 0 : 1);
    request->SetRead((PropLong(prop(PR_MESSAGE_FLAGS)) & MSGFLAG_READ) ? 1 : 0);
    // The sender: who sent it for the organizer, or the organizer himself when the
    // message names nobody else.
    if (prop(PR_SENT_REPRESENTING_EMAIL_ADDRESS))
        request->SetSender(CRecipient(PropText(prop(PR_SENT_REPRESENTING_NAME)),
                                      EmailAddress::Parse(PropText(prop(PR_SENT_REPRESENTING_EMAIL_ADDRESS))).m_Address));
    else
        request->SetSender(organizer);
    request->SetDeliveryDate(StoreDate(prop(PR_LAST_MODIFICATION_TIME)));
    ApplayAttachment(message, request.get(), item, flags, folderType);
    *out = request.release();
    return MSG_INTERFACE_RET_OK;
}

// Builds a CMeetingResponse as GetMeetingRequest builds a request, except that the answer comes
// from the message class, the organizer from the first recipient when nothing else supplied one,
// and the sender is always the message's sender.
MSG_INTERFACE_RET_CODE CMapiImpl::GetMeetingResponse(IUnknown* object, CItemBase** out, MAPIItem& item,
                                                     unsigned int flags, FOLDER_TYPE folderType)
{
    Ref<IMessage> holder;
    IMessage* message = MessageOf(object, holder);
    if (!message || !out)
        return MSG_INTERFACE_RET_FAILED;
    CMRNamedProps names;
    Block<SPropValue> ten;
    ULONG n = 0;
    if (!names.Resolve(message) || !ReadMeetingBlock(message, names, ten, n))
        return MSG_INTERFACE_RET_STORE_ERROR;
    const SPropValue* gid = Named(ten.get(), n, names, MR_GLOBAL_OBJID);
    const std::string id = gid ? IdKey(gid->Value.bin.lpb, gid->Value.bin.cb) : std::string();

    ULONG count = 0;
    Block<SPropValue> vals;
    if (FAILED(GetProps(message,
                        Tags{PR_MESSAGE_FLAGS, PR_MESSAGE_CLASS, PR_SUBJECT, PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS,
                             PR_LAST_MODIFICATION_TIME},
                        &count, vals)))
        return MSG_INTERFACE_RET_STORE_ERROR;
    auto prop = [&](ULONG tag) { return FindProp(vals.get(), count, tag); };
    CRMString reply;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        reply = m_ReplyAddress;
    }
    const CRMString cls = PropText(prop(PR_MESSAGE_CLASS));
    CRMString body;
    bool bodyPresent = false;
    // The body is read once here; it becomes the description only when the read succeeded and the
    // stream existed, and it is not passed to FillFromMessage.
    const bool bodyRead = ReadStreamText(message, PR_BODY, body, &bodyPresent);

    auto response = std::make_unique<CMeetingResponse>();
    Ref<IAppointment> appointment(FindAppointment(reinterpret_cast<const unsigned char*>(id.data()),
                                                  static_cast<unsigned int>(id.size())));
    if (appointment)
        GetCalendarAttrib(appointment.get(), response.get());
    else
        FillFromMessage(message, names, ten.get(), n, cls, reply, *response, nullptr);
    if (response->GetOrganizer().GetAddress().IsEmpty()) {
        // The answer goes to the organizer: the first recipient.
        Ref<IMAPITable> table;
        Rows rows;
        if (SUCCEEDED(message->GetRecipientTable(MAPI_UNICODE, table.out())) &&
            SUCCEEDED(table->SetColumns(Tags{PR_EMAIL_ADDRESS, PR_DISPLAY_NAME}.get(), 0)) &&
            SUCCEEDED(table->QueryRows(1, 0, rows.out())) && rows.count() == 1) {
            CRecipient organizer = response->GetOrganizer();
            organizer.SetAddress(PropText(FindProp(rows[0], PR_EMAIL_ADDRESS)));
            // An organizer name already present is kept; the recipient's display name fills only
            // an empty one.
            if (organizer.GetName().IsEmpty())
                organizer.SetName(PropText(FindProp(rows[0], PR_DISPLAY_NAME)));
            response->SetOrganizer(organizer);
        }
    }
    if (!id.empty())
        response->SetGlobaObjectId(reinterpret_cast<const unsigned char*>(id.data()),
                                   static_cast<unsigned int>(id.size()));
    const SPropValue* noResponse = Named(ten.get(), n, names, MR_NO_RESPONSE_REQUESTED);
    response->SetRequested(noResponse && noResponse->Value.b ? 0 : 1);
    response->SetRead((PropLong(prop(PR_MESSAGE_FLAGS)) & MSGFLAG_READ) ? 1 : 0);
    // Any other class, the .None one included, reads as RESPONSE_NONE, matching what ResponseClass
    // writes for no answer.
    CMeetingResponse::EResponseStatus status = CMeetingResponse::RESPONSE_NONE;
    if (cls.CompareNoCase(u"IPM.Schedule.Meeting.Resp.Pos") == 0)
        status = CMeetingResponse::RESPONSE_ACCEPTED;
    else if (cls.CompareNoCase(u"IPM.Schedule.Meeting.Resp.Neg") == 0)
        status = CMeetingResponse::RESPONSE_DECLINED;
    else if (cls.CompareNoCase(u"IPM.Schedule.Meeting.Resp.Tent") == 0)
        status = CMeetingResponse::RESPONSE_TENTATIVE;
    response->SetResponseStatus(status);
    response->SetSummary(PropText(prop(PR_SUBJECT)));
    const SPropValue* proposes = Named(ten.get(), n, names, MR_PROPOSE_TIME);
    // Proposed times are read only for a tentative answer with the propose flag set; each is set
    // only when its property is present.
    if (status == CMeetingResponse::RESPONSE_TENTATIVE && proposes && proposes->Value.b) {
        if (const SPropValue* v = Named(ten.get(), n, names, MR_PROPOSE_TIME_START))
            response->SetProposedStartTime(StoreDate(v));
        if (const SPropValue* v = Named(ten.get(), n, names, MR_PROPOSE_TIME_END))
            response->SetProposedEndTime(StoreDate(v));
    }
    if (bodyRead && bodyPresent)
        response->SetDescription(body);
    // Who answered (the attendee whose status the answer sets).
    response->SetSender(CRecipient(PropText(prop(PR_SENDER_NAME)),
                                   EmailAddress::Parse(PropText(prop(PR_SENDER_EMAIL_ADDRESS))).m_Address));
    response->SetDeliveryDate(StoreDate(prop(PR_LAST_MODIFICATION_TIME)));
    ApplayAttachment(message, response.get(), item, flags, folderType);
    *out = response.release();
    return MSG_INTERFACE_RET_OK;
}

// ------------------------------------------------------------------ writing

bool CMapiImpl::SetMeetingRequest(const CMeetingReq* data, IAppointment* appointment, IMessage* message,
                                  CDBItem& item, bool readOnly, bool checkStamp)
{
    // Writes a CMeetingReq into message and, unless canceled or no appointment is given, into that
    // appointment. readOnly writes only the read flag and attachments. Otherwise: meeting
    // properties, recurrence, body, recipients, attachments, appointment, intended busy status,
    // and last PR_OWNER_APPT_ID; the first failure returns false with earlier steps kept.
    if (!data || !message)
        return false;
    if (readOnly) {
        SPropValue flags = LongProp(PR_MESSAGE_FLAGS, data->GetRead() ? MSGFLAG_READ : 0);
        if (!SetPropsChecked(message, 1, &flags))
            return false;
        return HaveAttachments(message) ? UpdateAttachments(message, data, item)
                                        : SetAttachments(message, data, item);
    }
    const CRecipientArray& attendees = data->GetAttendees();
    bool missing;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        missing = m_bReplyAddrMissing;
    }
    // While the account has no reply address, a request with exactly one addressed attendee
    // supplies it; the flag is read under the lock, but UpdateReplyAddr is called after the lock
    // is released.
    if (missing && attendees.GetSize() == 1 && !attendees[0].GetAddress().IsEmpty())
        UpdateReplyAddr(attendees[0].GetAddress());

    CMRNamedProps names;
    if (!names.Resolve(message))
        return false;
    const unsigned char* idBytes = nullptr;
    // idBytes is stored by pointer in gid below, so the bytes must stay valid until
    // SetPropsChecked has run.
    const unsigned int idLength = data->GetGlobaObjectId(idBytes);
    const unsigned int meetingStatus = data->GetMeetingStatus();
    SYSTEMTIME start{}, end{}, delivery{};
    data->GetStartDate(start);
    data->GetEndDate(end);
    data->GetDeliveryDate(delivery);
    FILETIME startFt{}, endFt{}, deliveryFt{};
    const bool haveStart = FileTimeIfInRange(start, startFt);
    const bool haveEnd = FileTimeIfInRange(end, endFt);
    // Unlike start and end, the delivery time has no year check.
    const bool haveDelivery = ToFileTime(delivery, deliveryFt);
    const CRMString required = AttendeeList(attendees, 1);
    const CRMString optional = AttendeeList(attendees, 2);
    const CRMString resources = AttendeeList(attendees, 3);
    const CRecipient& organizer = data->GetOrganizer();
    const CRMString organizerText = PersonText(organizer);
    const CRecipient& sender = data->GetSender();
    const CRMString senderText = PersonText(sender);
    CRMString organizerAddress = organizer.GetAddress();
    CRMString senderAddress = sender.GetAddress();
    organizerAddress.MakeLower();
    senderAddress.MakeLower();

    std::vector<SPropValue> props;
    // Stores v under the resolved tag, or drops it when the name did not resolve; the TextProp,
    // BoolProp and TimeProp values below are built with tag 0 only to carry their value.
    auto named = [&](MRProp p, SPropValue v) {
        if (names[p]) {
            v.ulPropTag = names[p];
            props.push_back(v);
        }
    };
    props.push_back(LongProp(PR_MESSAGE_FLAGS, data->GetRead() ? MSGFLAG_READ : 0));
    // The has-body flag is set only when there is a description to stream.
    props.push_back(LongProp(PR_MSG_STATUS, kMsgFromService | (data->GetDescription().IsEmpty() ? 0 : kMsgHasBody)));
    // ReportedTypeOfClass and FillFromMessage later read the canceled state from this class.
    props.push_back(TextProp(PR_MESSAGE_CLASS, IsCanceled(meetingStatus) ? u"IPM.Schedule.Meeting.Canceled"
                                                                         : u"IPM.Schedule.Meeting.Request"));
    named(MR_WHERE, TextProp(0, data->GetLocation()));
    props.push_back(TextProp(PR_SUBJECT, data->GetSummary()));
    named(MR_ALL_DAY, BoolProp(0, data->GetAllDayEvent() != 0));
    SPropValue gid{};
    gid.Value.bin.cb = idLength;
    gid.Value.bin.lpb = const_cast<LPBYTE>(idBytes);
    named(MR_GLOBAL_OBJID, gid);
    named(MR_NO_RESPONSE_REQUESTED, BoolProp(0, data->GetRequested() == 0));
    // Two properties set by raw tag with fixed values, the same on requests and responses; neither
    // is among the ten checked on reading.
    props.push_back(LongProp(0x81180003, 10));
    props.push_back(BoolProp(0x8112000B, true));
    if (haveStart)
        props.push_back(TimeProp(PR_START_DATE, startFt));
    if (haveEnd)
        props.push_back(TimeProp(PR_END_DATE, endFt));
    named(MR_OWNER_CRITICAL_CHANGE, TimeProp(0, deliveryFt));
    // Every list is written, an empty one too, and a request proposes no time: a
    // meeting message must hold all ten meeting properties to be read again.
    named(MR_REQUIRED_ATTENDEES, TextProp(0, required));
    named(MR_OPTIONAL_ATTENDEES, TextProp(0, optional));
    // Resources, unlike the other lists, are written only when there are some; they are not among
    // the ten.
    if (!resources.IsEmpty())
        named(MR_RESOURCE_ATTENDEES, TextProp(0, resources));
    named(MR_PROPOSE_TIME, BoolProp(0, false));
    named(MR_PROPOSE_TIME_END, TimeProp(0, FILETIME{}));
    named(MR_PROPOSE_TIME_START, TimeProp(0, FILETIME{}));
    if (haveDelivery) {
        props.push_back(TimeProp(PR_CLIENT_SUBMIT_TIME, deliveryFt));
        props.push_back(TimeProp(PR_MESSAGE_DELIVERY_TIME, deliveryFt));
    }
    props.push_back(TextProp(PR_SENDER_NAME, organizer.GetName()));
    // The sender fields hold the organizer, the address in "name <address>" form that
    // GetMeetingRequest parses back.
    props.push_back(TextProp(PR_SENDER_EMAIL_ADDRESS, organizerText));
    // Sent-representing is written only for a sender whose address, both lower-cased and compared
    // exactly, differs from the organizer's; otherwise reading gives the organizer as sender.
    if (!senderAddress.IsEmpty() && organizerAddress.Compare(static_cast<const WCHAR*>(senderAddress)) != 0) {
        props.push_back(TextProp(PR_SENT_REPRESENTING_NAME, sender.GetName()));
        props.push_back(TextProp(PR_SENT_REPRESENTING_EMAIL_ADDRESS, senderText));
    }
    if (!SetPropsChecked(message, static_cast<ULONG>(props.size()), props.data()))
        return false;
    LogMeetingId(m_pLogger, "SET MEETING REQUEST GLOBAL ID '", IdKey(idBytes, idLength));

    // The recurrence goes in its own SetProps with the account's zone index and the peer kind.
    if (FAILED(SetRecurency(message, data, names, m_TZIndex, PeerKind())))
        return false;
    const CRMString& description = data->GetDescription();
    if (!description.IsEmpty() &&
        !WriteStream(message, PR_BODY, static_cast<const WCHAR*>(description),
                     static_cast<ULONG>(description.GetLength()) * sizeof(WCHAR), nullptr))
        return false;
    // The attendees replace any recipients the message had.
    if (!ReplaceRecipients(message, AttendeeRecipients(attendees)))
        return false;
    if (!(HaveAttachments(message) ? UpdateAttachments(message, data, item) : SetAttachments(message, data, item)))
        return false;

    // Canceled requests and calls without an appointment end here, with the calendar left
    // unwritten.
    if (IsCanceled(meetingStatus) || !appointment)
        return true;
    // A stamp on the appointment that is not older than this request stays: the
    // appointment is written without one.
    const FILETIME* stamp = haveDelivery ? &deliveryFt : nullptr;
    if (checkStamp && stamp) {
        // The stamp is read through the appointment's IItem; if it cannot be read or compared, the
        // stamp is written.
        Ref<IItem> props2;
        CEPROPVAL* got = nullptr;
        const CEPROPID ids[1] = {PIMPR_MEETING_REQUEST_STAMP};
        if (SUCCEEDED(appointment->QueryInterface(IID_IItem, props2.outVoid())) &&
            SUCCEEDED(props2->GetProps(ids, 0, 1, &got, nullptr)) && got && got[0].propid == ids[0] &&
            !(got[0].wFlags & CEDB_PROPNOTFOUND) && FileTimeNotOlder(got[0].val.filetime, deliveryFt))
            stamp = nullptr;
        if (got)
            MAPIFreeBuffer(got);
    }
    // A nonzero result is a failure; the third argument is false here and true when a response is
    // saved.
    if (SaveCalendarAttrib(data, appointment, false, stamp) != 0)
        return false;
    // The intended busy status is stored only when it differs from the busy status; its property
    // id is registered on first need and kept in m_propIntendedBusy.
    if (data->GetIntendedBusyStatus() != data->GetBusyStatus()) {
        if (!m_propIntendedBusy)
            m_propIntendedBusy = PoomNamedProp(u"Kavro:IntendedBusyStatus", CEVT_I4);
        Ref<IItem> poomProps;
        CEPROPVAL v{};
        v.propid = m_propIntendedBusy;
        v.val.lVal = static_cast<LONG>(data->GetIntendedBusyStatus());
        if (!m_propIntendedBusy || FAILED(appointment->QueryInterface(IID_IItem, poomProps.outVoid())) ||
            FAILED(poomProps->SetProps(0, 1, &v)) || FAILED(poomProps->Save()))
            return false;
    }
    // Linking the message to the appointment's object id comes last, once the appointment has been
    // saved.
    LONG oid = 0;
    if (FAILED(appointment->get_Oid(&oid)))
        return false;
    SPropValue owner = LongProp(PR_OWNER_APPT_ID, static_cast<ULONG>(oid));
    return SetPropsChecked(message, 1, &owner);
}

// Writes a CMeetingResponse into message and, when given, the appointment, in SetMeetingRequest's
// order but without a read-only mode, recipients, stamp or intended busy status. The class carries
// the answer; the sender fields name the attendee who answered.
bool CMapiImpl::SetMeetingResponse(const CMeetingResponse* data, IAppointment* appointment, IMessage* message,
                                   CDBItem& item)
{
    if (!data || !message)
        return false;
    const CRecipientArray& attendees = data->GetAttendees();
    bool missing;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        missing = m_bReplyAddrMissing;
    }
    if (missing && attendees.GetSize() == 1 && !attendees[0].GetAddress().IsEmpty())
        UpdateReplyAddr(attendees[0].GetAddress());

    CMRNamedProps names;
    if (!names.Resolve(message))
        return false;
    const unsigned char* idBytes = nullptr;
    const unsigned int idLength = data->GetGlobaObjectId(idBytes);
    SYSTEMTIME start{}, end{}, delivery{}, proposedStart{}, proposedEnd{};
    data->GetStartDate(start);
    data->GetEndDate(end);
    data->GetDeliveryDate(delivery);
    data->GetProposedStartTime(proposedStart);
    data->GetProposedEndTime(proposedEnd);
    FILETIME startFt{}, endFt{}, deliveryFt{}, proposedStartFt{}, proposedEndFt{};
    const bool haveStart = FileTimeIfInRange(start, startFt);
    const bool haveEnd = FileTimeIfInRange(end, endFt);
    const bool haveDelivery = ToFileTime(delivery, deliveryFt);
    // A proposal needs a tentative answer and both proposed times within 1901..2105; one bad time
    // drops it, and both proposed-time properties are then written as zero with the flag false.
    const bool proposes = data->GetResponseStatus() == CMeetingResponse::RESPONSE_TENTATIVE &&
                          FileTimeIfInRange(proposedStart, proposedStartFt) &&
                          FileTimeIfInRange(proposedEnd, proposedEndFt);
    const CRecipient& sender = data->GetSender();
    const CRMString senderText = PersonText(sender);

    std::vector<SPropValue> props;
    auto named = [&](MRProp p, SPropValue v) {
        if (names[p]) {
            v.ulPropTag = names[p];
            props.push_back(v);
        }
    };
    props.push_back(LongProp(PR_MESSAGE_FLAGS, data->GetRead() ? MSGFLAG_READ : 0));
    props.push_back(LongProp(PR_MSG_STATUS, kMsgFromService | (data->GetDescription().IsEmpty() ? 0 : kMsgHasBody)));
    props.push_back(TextProp(PR_MESSAGE_CLASS, ResponseClass(data->GetResponseStatus())));
    named(MR_WHERE, TextProp(0, data->GetLocation()));
    props.push_back(TextProp(PR_SUBJECT, data->GetSummary()));
    if (haveStart)
        props.push_back(TimeProp(PR_START_DATE, startFt));
    if (haveEnd)
        props.push_back(TimeProp(PR_END_DATE, endFt));
    named(MR_ALL_DAY, BoolProp(0, data->GetAllDayEvent() != 0));
    SPropValue gid{};
    gid.Value.bin.cb = idLength;
    gid.Value.bin.lpb = const_cast<LPBYTE>(idBytes);
    named(MR_GLOBAL_OBJID, gid);
    // The rest of the ten meeting properties, so that the message reads back.
    named(MR_PROPOSE_TIME, BoolProp(0, proposes));
    named(MR_PROPOSE_TIME_END, TimeProp(0, proposes ? proposedEndFt : FILETIME{}));
    named(MR_PROPOSE_TIME_START, TimeProp(0, proposes ? proposedStartFt : FILETIME{}));
    named(MR_REQUIRED_ATTENDEES, TextProp(0, AttendeeList(attendees, 1)));
    named(MR_OPTIONAL_ATTENDEES, TextProp(0, AttendeeList(attendees, 2)));
    named(MR_NO_RESPONSE_REQUESTED, BoolProp(0, data->GetRequested() == 0));
    named(MR_OWNER_CRITICAL_CHANGE, TimeProp(0, deliveryFt));
    props.push_back(LongProp(0x81180003, 10));
    props.push_back(BoolProp(0x8112000B, true));
    if (haveDelivery) {
        props.push_back(TimeProp(PR_CLIENT_SUBMIT_TIME, deliveryFt));
        props.push_back(TimeProp(PR_MESSAGE_DELIVERY_TIME, deliveryFt));
    }
    props.push_back(TextProp(PR_SENDER_NAME, sender.GetName()));
    props.push_back(TextProp(PR_SENDER_EMAIL_ADDRESS, senderText));
    if (!SetPropsChecked(message, static_cast<ULONG>(props.size()), props.data()))
        return false;
    LogMeetingId(m_pLogger, "SET MEETING RESPONSE GLOBAL ID '", IdKey(idBytes, idLength));

    if (FAILED(SetRecurency(message, data, names, m_TZIndex, PeerKind())))
        return false;
    const CRMString& description = data->GetDescription();
    if (!description.IsEmpty() &&
        !WriteStream(message, PR_BODY, static_cast<const WCHAR*>(description),
                     static_cast<ULONG>(description.GetLength()) * sizeof(WCHAR), nullptr))
        return false;
    if (!(HaveAttachments(message) ? UpdateAttachments(message, data, item) : SetAttachments(message, data, item)))
        return false;
    if (!appointment)
        return true;
    if (SaveCalendarAttrib(data, appointment, true, nullptr) != 0)
        return false;
    LONG oid = 0;
    if (FAILED(appointment->get_Oid(&oid)))
        return false;
    SPropValue owner = LongProp(PR_OWNER_APPT_ID, static_cast<ULONG>(oid));
    return SetPropsChecked(message, 1, &owner);
}

// ------------------------------------------------------------------ commands

namespace {

// A new message in `folder` and its entry id; false when either cannot be had.
bool CreateMessageWithId(IMAPIFolder* folder, Ref<IMessage>& message, mapi_TEntryid& entryId)
{
    // The entry id must come back alone and under its exact tag, not as an error value.
    ULONG n = 0;
    Block<SPropValue> eid;
    if (FAILED(folder->CreateMessage(nullptr, 0, message.out())) || !message ||
        FAILED(GetProps(message.get(), Tags{PR_ENTRYID}, &n, eid)) || n != 1 || eid[0].ulPropTag != PR_ENTRYID)
        return false;
    entryId = mapi_TEntryid(eid[0]);
    return true;
}

// Removes a message whose writing failed, so nothing half-written stays behind.
void DiscardMessage(IMAPIFolder* folder, Ref<IMessage>& message, const mapi_TEntryid& entryId, MAPIItem& item)
{
    // The message reference is released before the delete, and the attachment cells collected in
    // item are cleared too.
    SBinary bin{entryId.size(), const_cast<BYTE*>(entryId.bytes())};
    ENTRYLIST list{1, &bin};
    message.reset();
    folder->DeleteMessages(&list, 0, nullptr, 0);
    item.m_attachCells.RemoveAll();
}

}  // namespace

// Creates an inbox message inside a SuppressScope for its entry id and finds the appointment with
// the same global id, or creates one for a request that is not canceled. A failed lookup fails the
// add; a write failure deletes the message and any new appointment.
MSG_INTERFACE_RET_CODE CMapiImpl::AddMeetingRequest(MAPIItem& item, const CItemBase* data)
{
    const auto* request = dynamic_cast<const CMeetingReq*>(data);
    if (!request)
        return MSG_INTERFACE_RET_FAILED;
    StoreLock store(this);
    Ref<IMAPIFolder> inbox;
    if (FAILED(OpenFolder(m_InboxId, true, inbox.out())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IMessage> message;
    mapi_TEntryid entryId;
    if (!CreateMessageWithId(inbox.get(), message, entryId))
        return MSG_INTERFACE_RET_STORE_ERROR;
    SuppressScope suppress(this, entryId);

    const unsigned char* id = nullptr;
    const unsigned int idLength = request->GetGlobaObjectId(id);
    bool lookupFailed = false;
    Ref<IAppointment> appointment(FindAppointment(id, idLength, &lookupFailed));
    // Only an appointment that already existed has a stamp to compare; a new one always gets the
    // stamp.
    const bool checkStamp = appointment.get() != nullptr;
    bool created = false;
    bool ok = !lookupFailed;
    if (ok && !appointment && !IsCanceled(request->GetMeetingStatus())) {
        Ref<IUnknown> unknown;
        ok = m_pPoomApp && SUCCEEDED(m_pPoomApp->CreateItem(olAppointmentItem, unknown.out())) &&
             SUCCEEDED(unknown->QueryInterface(IID_IAppointment, appointment.outVoid()));
        created = ok;
    }
    if (ok)
        ok = SetMeetingRequest(request, appointment.get(), message.get(), item, false, checkStamp);
    if (!ok) {
        // Neither a half-written message nor a new appointment stays behind.
        LONG oid = 0;
        // Only an appointment made here is deleted, once it has an object id, and then forgotten
        // by that oid.
        if (created && SUCCEEDED(appointment->get_Oid(&oid)) && oid != 0) {
            appointment->Delete();
            ForgetAppointment(oid);
        }
        DiscardMessage(inbox.get(), message, entryId, item);
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    item.m_EntryID = entryId;
    item.Descr.Local = MapiObjectId(entryId);
    UpdateMTime(message.get(), item);
    PIMLOG(2) << "ADDED MEETING '" << request->GetSummary() << "' id = " << item.Descr.Local << "\r\n";
    return MSG_INTERFACE_RET_OK;
}

// As AddMeetingRequest, except that a response never creates an appointment and a failed lookup
// simply means none; a write failure deletes the new message.
MSG_INTERFACE_RET_CODE CMapiImpl::AddMeetingResponse(MAPIItem& item, const CItemBase* data)
{
    const auto* response = dynamic_cast<const CMeetingResponse*>(data);
    if (!response)
        return MSG_INTERFACE_RET_FAILED;
    StoreLock store(this);
    Ref<IMAPIFolder> inbox;
    if (FAILED(OpenFolder(m_InboxId, true, inbox.out())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IMessage> message;
    mapi_TEntryid entryId;
    if (!CreateMessageWithId(inbox.get(), message, entryId))
        return MSG_INTERFACE_RET_STORE_ERROR;
    SuppressScope suppress(this, entryId);
    const unsigned char* id = nullptr;
    const unsigned int idLength = response->GetGlobaObjectId(id);
    Ref<IAppointment> appointment(FindAppointment(id, idLength));
    if (!SetMeetingResponse(response, appointment.get(), message.get(), item)) {
        DiscardMessage(inbox.get(), message, entryId, item);
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    item.m_EntryID = entryId;
    item.Descr.Local = MapiObjectId(entryId);
    UpdateMTime(message.get(), item);
    return MSG_INTERFACE_RET_OK;
}

namespace {

// Only the read state, from the descriptor.
MSG_INTERFACE_RET_CODE WriteReadFlag(IMessage* message, const CDBItem& item)
{
    // The whole flags value is replaced, so every bit other than MSGFLAG_READ is written as 0.
    SPropValue flags = LongProp(PR_MESSAGE_FLAGS, (item.Descr.Flags & DB_FLAG_READ) ? MSGFLAG_READ : 0);
    return SetPropsChecked(message, 1, &flags) ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_STORE_ERROR;
}

}  // namespace

MSG_INTERFACE_RET_CODE CMapiImpl::UpdateMeetingRequest(IMessage* message, CDBItem& item, const CItemBase* data)
{
    if (!message)
        return MSG_INTERFACE_RET_FAILED;
    // Without item data only the descriptor's read state is written.
    if (!data)
        return WriteReadFlag(message, item);
    const auto* request = dynamic_cast<const CMeetingReq*>(data);
    if (!request)
        return MSG_INTERFACE_RET_FAILED;
    // An update changes only the read state and the attachment ids: the appointment
    // is not written, so none is looked up or made for it.
    return SetMeetingRequest(request, nullptr, message, item, true, false) ? MSG_INTERFACE_RET_OK
                                                                           : MSG_INTERFACE_RET_STORE_ERROR;
}

MSG_INTERFACE_RET_CODE CMapiImpl::UpdateMeetingResponse(IMessage* message, CDBItem& item, const CItemBase* data)
{
    if (!message)
        return MSG_INTERFACE_RET_FAILED;
    if (!data)
        return WriteReadFlag(message, item);
    const auto* response = dynamic_cast<const CMeetingResponse*>(data);
    if (!response)
        return MSG_INTERFACE_RET_FAILED;
    // Unlike a request update, a response update rewrites everything, the appointment found by
    // global id included.
    const unsigned char* id = nullptr;
    const unsigned int idLength = response->GetGlobaObjectId(id);
    Ref<IAppointment> appointment(FindAppointment(id, idLength));
    return SetMeetingResponse(response, appointment.get(), message, item) ? MSG_INTERFACE_RET_OK
                                                                          : MSG_INTERFACE_RET_STORE_ERROR;
}

// ------------------------------------------------------------------ outgoing requests

bool CMapiImpl::CalendarSent(const unsigned char* globalId, unsigned int length, const MAPIItem& request)
{
    // The queue is keyed by the raw global-id bytes, the same key SendMeetings uses, so both calls
    // meet on one key.
    if (m_MeetingQueue.TakeCalendarSentOrWait(IdKey(globalId, length), request)) {
        PIMLOG(2) << "CALENDAR SENT, CAN SEND MR NOW\r\n";
        return true;
    }
    PIMLOG(2) << "CALENDAR NOT SENT, WILL SEND MR AFTER CALENDAR\r\n";
    return false;
}

void CMapiImpl::SendMeetings(const unsigned char* globalId, unsigned int length)
{
    MAPIItem request;
    if (!m_MeetingQueue.TakeWaitingOrMark(IdKey(globalId, length), request)) {
        PIMLOG(2) << "NOT FOUND MR WAINING FOR CALENDAR, ADDING TO QUEUE\r\n";
        return;
    }
    PIMLOG(2) << "FOUND MR WAINING FOR CALENDAR, SENDING\r\n";
    // A waiting request is reported as a heap copy whose m_pItem is cleared; when the queue hands
    // nothing back, nothing is reported.
    auto* copy = new MAPIItem(request);
    copy->m_pItem = nullptr;
    Report(copy);
}

// Turns an outbox meeting message into a report. Without a readable global id, or as a request
// whose appointment's organizer is not the account's address, the message is deleted from the
// outbox. Otherwise it is read and marked as an add with time and digest; a request whose calendar
// is unsent returns null.
CDBFTItem* CMapiImpl::PimOutgoingMeeting(IMessage* message, const mapi_TEntryid& entryId, MESSAGE_ITEM_TYPE type)
{
    auto removeFromOutbox = [&]() {
        Ref<IMAPIFolder> outbox;
        if (FAILED(OpenFolder(m_OutboxId, true, outbox.out())))
            return;
        SBinary bin{entryId.size(), const_cast<BYTE*>(entryId.bytes())};
        ENTRYLIST list{1, &bin};
        outbox->DeleteMessages(&list, 0, nullptr, 0);
    };
    std::string id;
    if (!ReadMeetingGlobalId(message, id)) {
        PIMLOG(0) << "ERROR GETTING GLOBAL ID, removing mail\r\n";
        removeFromOutbox();
        return nullptr;
    }
    const auto* idBytes = reinterpret_cast<const unsigned char*>(id.data());
    const auto idLength = static_cast<unsigned int>(id.size());
    // The organizer is checked only when an appointment with this id exists.
    if (type == ITEM_TYPE_MEETING_REQUEST) {
        // A request for somebody else's meeting is a forward, which the server
        // cannot carry.
        Ref<IAppointment> appointment(FindAppointment(idBytes, idLength));
        if (appointment) {
            CCalendar meeting;
            GetCalendarAttrib(appointment.get(), &meeting);
            CRMString own;
            {
                std::lock_guard<std::recursive_mutex> lock(m_accountLock);
                own = m_Account.GetEmail();
            }
            if (meeting.GetOrganizer().GetAddress().CompareNoCase(static_cast<const WCHAR*>(own)) != 0) {
                PIMLOG(1) << "Forwarded meeting request removed from the Outbox\r\n";
                removeFromOutbox();
                MessageBox(nullptr, u"No support for forwarding meeting requests yet.", u"Error",
                           MB_ICONERROR | MB_TOPMOST);
                return nullptr;
            }
        }
    }
    auto report = std::make_unique<MAPIItem>();
    report->m_EntryID = entryId;
    report->Descr.Local = MapiObjectId(entryId);
    report->Descr.Parent = FolderIdOfKind(MAPI_FOLDER_OUTBOX);
    report->Descr.Remote = UNDEFINED_KEY;
    CItemBase* content = nullptr;
    const MSG_INTERFACE_RET_CODE r =
        type == ITEM_TYPE_MEETING_REQUEST
            ? GetMeetingRequest(message, &content, *report, 0, FOLDER_TYPE_OUTBOX)
            : GetMeetingResponse(message, &content, *report, 0, FOLDER_TYPE_OUTBOX);
    // owned frees the content on every early return; the report takes it over only at the end.
    std::unique_ptr<CItemBase> owned(content);
    if (r != MSG_INTERFACE_RET_OK || !content || report->Descr.Local == UNDEFINED_KEY)
        return nullptr;
    ULONG n = 0;
    Block<SPropValue> vals;
    DWORD time = 0;
    // A missing modification time, or one whose year reads as 0, leaves both report times at 0.
    if (SUCCEEDED(GetProps(message, Tags{PR_LAST_MODIFICATION_TIME}, &n, vals)) && n == 1 &&
        StoreDate(&vals[0]).wYear)
        time = StoreTimeT(&vals[0]);
    report->m_restrictTime = time;
    report->m_itemTime = time;
    report->Descr.Type = type;
    report->Descr.State = DB_STATE_ADD;
    CItemDigest digest;
    // The digest is kept only when content produces one, with its local and parent ids taken from
    // the report.
    if (content->GetDigest(digest) == MESSAGE_ITEM_RET_OK) {
        digest.Local() = report->Descr.Local;
        digest.Parent() = report->Descr.Parent;
        report->m_Digest = digest;
    }
    // Responses are never held back; only requests wait for their calendar.
    if (type == ITEM_TYPE_MEETING_REQUEST && !CalendarSent(idBytes, idLength, *report))
        return nullptr;  // waits in the queue for its appointment
    report->m_pItem = owned.release();
    return report.release();
}

// Sets d's digest from the message's global id alone, through an empty request or response chosen
// by the descriptor type; d is left unchanged when the id cannot be read or no digest results.
void CMapiImpl::PimMeetingDigest(IMessage* message, MAPIItem& d)
{
    std::string id;
    if (!ReadMeetingGlobalId(message, id))
        return;
    std::unique_ptr<CCalendar> holder;
    if (d.Descr.Type == ITEM_TYPE_MEETING_REQUEST)
        holder = std::make_unique<CMeetingReq>();
    else
        holder = std::make_unique<CMeetingResponse>();
    holder->SetGlobaObjectId(reinterpret_cast<const unsigned char*>(id.data()), static_cast<unsigned int>(id.size()));
    CItemDigest digest;
    if (holder->GetDigest(digest) != MESSAGE_ITEM_RET_OK)
        return;
    digest.Local() = d.Descr.Local;
    digest.Parent() = d.Descr.Parent;
    d.m_Digest = digest;
}
