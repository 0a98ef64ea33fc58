// Meeting messages: the named properties of the public-strings set and the
// repetition of a meeting written into its message.
#include <vector>

#include "Items/Calendar.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_meeting_props.h"
#include "MAPI/src/pimstore/pim_helpers.h"

using namespace plat;
using namespace pimimpl;

namespace {

// The public-strings property set {00020328-0000-0000-C000-000000000046}.
const GUID kPublicStrings = {0x00020328, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct NameRow {
    const WCHAR* name;
    ULONG type;
};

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

bool YearInRange(const SYSTEMTIME& st) { return st.wYear >= 1901 && st.wYear <= 2105; }

// The bit of a day of the month (1..31) or a month (1..12); 0 for any other value,
// so a bad number never shifts past the mask's width.
LONG DayBit(unsigned int day) { return day >= 1 && day <= 31 ? static_cast<LONG>(1u << (day - 1)) : 0; }
LONG MonthBit(unsigned int month) { return month >= 1 && month <= 12 ? static_cast<LONG>(1u << (month - 1)) : 0; }

}  // namespace

const WCHAR* CMRNamedProps::Name(MRProp p) { return p < MR_COUNT ? kNames[p].name : nullptr; }

ULONG CMRNamedProps::Type(MRProp p) { return p < MR_COUNT ? kNames[p].type : PT_NULL; }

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
    const HRESULT hr = object->GetIDsFromNames(MR_COUNT, pointers, MAPI_CREATE, &resolved);
    const bool ok = SUCCEEDED(hr) && resolved && resolved->cValues == MR_COUNT;
    for (unsigned i = 0; ok && i < MR_COUNT; ++i) {
        const ULONG id = PROP_ID(resolved->aulPropTag[i]);
        m_tags[i] = id ? PROP_TAG(kNames[i].type, id) : 0;
    }
    if (resolved)
        MAPIFreeBuffer(resolved);
    return ok;
}

HRESULT SetRecurency(IMessage* message, const CCalendar* item, const CMRNamedProps& names, int tzIndex,
                     int peerKind)
{
    if (!message || !item)
        return E_INVALIDARG;
    CRecurrence rule;
    item->GetRecurrence(rule);
    std::vector<SPropValue> values;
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
        if (YearInRange(first))
            put(MR_START_RECUR_DATE, MeetingDateCode(first.wYear, first.wMonth, first.wDay));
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
            minutes %= 1440;
            if (peerKind == 5 && YearInRange(first)) {
                SYSTEMTIME st = first;
                st.wHour = static_cast<WORD>(minutes / 60);
                st.wMinute = static_cast<WORD>(minutes % 60);
                st.wSecond = 0;
                st.wMilliseconds = 0;
                if (UtcToLocal(st))
                    minutes = st.wHour * 60u + st.wMinute;
            }
            return MeetingTimeCode(minutes / 60, minutes % 60);
        };
        put(MR_START_RECUR_TIME, timeCode(rule.GetStartMin()));
        put(MR_END_RECUR_TIME, timeCode(rule.GetEndMin()));

        const LONG interval = static_cast<LONG>(rule.GetInterval());
        const LONG dow = static_cast<LONG>(rule.GetWeekDaysMask());
        switch (rule.GetRecType()) {
        case REC_TYPE_DAILY:
            if (interval == 0) {  // every weekday: a weekly rule
                put(MR_RECUR_TYPE, 0x30);
                put(MR_WEEK_INTERVAL, 1);
                put(MR_DOW_MASK, dow);
            } else {
                put(MR_RECUR_TYPE, 0x40);
                put(MR_DAY_INTERVAL, interval);
            }
            break;
        case REC_TYPE_WEEKLY:
            put(MR_RECUR_TYPE, 0x30);
            put(MR_WEEK_INTERVAL, interval);
            put(MR_DOW_MASK, dow);
            break;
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
        default:
            break;
        }
    }
    if (values.empty())
        return S_OK;
    LPSPropProblemArray problems = nullptr;
    HRESULT hr = message->SetProps(static_cast<ULONG>(values.size()), values.data(), &problems);
    if (SUCCEEDED(hr) && problems && problems->cProblem > 0)
        hr = MAPI_E_CALL_FAILED;
    if (problems)
        MAPIFreeBuffer(problems);
    return hr;
}
