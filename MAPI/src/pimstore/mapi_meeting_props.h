// The named properties of meeting messages (public-strings set), resolved per
// message with their property types attached.
#pragma once

#include "Platform/MapiTypes.h"

class CCalendar;

namespace plat {
class IMAPIProp;
class IMessage;
}

// The named properties of a meeting message, in the order of the table below.
enum MRProp : unsigned {
    MR_GLOBAL_OBJID,           // "PR_SPLUS_GLOBAL_OBJID", binary
    MR_WHERE,                  // "PR_SPLUS_WHERE", string
    MR_ALL_DAY,                // "Meeting:AllDay", boolean
    MR_REQUIRED_ATTENDEES,     // "PR_SPLUS_REQUIRED_ATTENDEES", string
    MR_OPTIONAL_ATTENDEES,     // "PR_SPLUS_OPTIONAL_ATTENDEES", string
    MR_RESOURCE_ATTENDEES,     // "PR_SPLUS_RESOURCE_ATTENDEES", string
    MR_NO_RESPONSE_REQUESTED,  // "Meeting:NoResponseRequested", boolean
    MR_OWNER_CRITICAL_CHANGE,  // "PR_SPLUS_OWNER_CRITICAL_CHANGE", time
    MR_PROPOSE_TIME,           // "PR_APPOINTMENT_PROPOSETIME", boolean
    MR_PROPOSE_TIME_END,       // "PR_APPOINTMENT_PROPOSETIME_END", time
    MR_PROPOSE_TIME_START,     // "PR_APPOINTMENT_PROPOSETIME_START", time
    MR_IS_RECURRING,           // "PR_SPLUS_IS_RECURRING", boolean
    MR_RECUR_TYPE,             // "PR_SPLUS_RECUR_TYPE", long
    MR_WEEK_INTERVAL,          // "PR_SPLUS_WEEK_INTERVAL", long
    MR_DAY_INTERVAL,           // "PR_SPLUS_DAY_INTERVAL", long
    MR_MONTH_INTERVAL,         // "PR_SPLUS_MONTH_INTERVAL", long
    MR_YEAR_INTERVAL,          // "PR_SPLUS_YEAR_INTERVAL", long
    MR_OCCURRENCES,            // "Meeting:Occurences", long
    MR_DOW_MASK,               // "PR_SPLUS_DOW_MASK", long
    MR_DOM_MASK,               // "PR_SPLUS_DOM_MASK", long
    MR_MOY_MASK,               // "PR_SPLUS_MOY_MASK", long
    MR_TIME_ZONE,              // "PR_SPLUS_TIME_ZONE", long
    MR_DOW_PREF,               // "PR_SPLUS_DOW_PREF", long
    MR_START_RECUR_DATE,       // "PR_SPLUS_START_RECUR_DATE", long
    MR_END_RECUR_DATE,         // "PR_SPLUS_END_RECUR_DATE", long
    MR_START_RECUR_TIME,       // "PR_SPLUS_START_RECUR_TIME", long
    MR_END_RECUR_TIME,         // "PR_SPLUS_END_RECUR_TIME", long
    MR_COUNT
};

// The tags of the named properties on one message (per store): each a full
// property tag with its type, or 0 when the store could not resolve the name.
class CMRNamedProps {
public:
    // Resolves every name on the object, creating missing ones; a name the store
    // cannot give stays 0. False when the store refused the whole call.
    bool Resolve(plat::IMAPIProp* object);

    ULONG operator[](MRProp p) const { return m_tags[p]; }

    static const WCHAR* Name(MRProp p);
    static ULONG Type(MRProp p);

private:
    ULONG m_tags[MR_COUNT] = {};
};

// The date code of a meeting message: (year x 16 + month) x 32 + day.
inline LONG MeetingDateCode(unsigned year, unsigned month, unsigned day)
{
    return static_cast<LONG>((year * 16 + month) * 32 + day);
}

// The time code of a meeting message: (hour x 64 + minute) x 64.
inline LONG MeetingTimeCode(unsigned hour, unsigned minute)
{
    return static_cast<LONG>((hour * 64 + minute) * 64);
}

// Writes the repetition of a meeting into its message in one SetProps: only
// "PR_SPLUS_IS_RECURRING" when it does not repeat; otherwise the zone index, the
// first (and last) day, the count, the time codes and the form's code, intervals and
// masks. Names the store could not resolve are left out. For peer kind 5 the rule's
// minutes (UTC) become local times on the rule's first day. The failing HRESULT, or
// S_OK.
HRESULT SetRecurency(plat::IMessage* message, const CCalendar* item, const CMRNamedProps& names, int tzIndex,
                     int peerKind);
