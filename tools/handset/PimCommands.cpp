// The simulator's contacts/calendar commands: what the user and the handset's
// contacts and calendar programs do to the contacts/calendar database.
//
// Fields are given as NAME=VALUE words; names are compared without regard to case.
//   contacts: the text fields of Platform/Poom.h (FirstName, LastName, Email1Address,
//     HomeAddressCity, FileAs, ...) and Birthday=YYYY-MM-DD.
//   appointments: Subject, Location, Body, Start, End (YYYY-MM-DDTHH:MM[:SS] or
//     YYYY-MM-DD), AllDay (yes/no), BusyStatus (0-3), Sensitivity (0-3), ReminderSet
//     (yes/no), ReminderMinutes; Recurrence (none, daily, weekly, monthly, monthnth,
//     yearly, yearnth) with Interval, DayOfWeekMask, DayOfMonth, Instance,
//     MonthOfYear, PatternStart, PatternEnd, Occurrences (values left out take the
//     start's weekday, day and month, no end); Attendee="Name <address>[;optional|
//     ;required|;resource][;accepted|;declined|;tentative|;none|;notresponded]"
//     (repeatable, appended) and ClearAttendees=yes; DeleteOccurrence=START (an
//     occurrence's original start, repeatable); ChangeOccurrence=START;FIELD=VALUE...
//     (the occurrence's Subject, Location, Body, Start, End; repeatable).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tools/handset/Commands.h"
#include "tools/handset/Eml.h"
#include "tools/handset/ICal.h"
#include "tools/handset/Output.h"
#include "tools/handset/Pim.h"
#include "tools/handset/VCard.h"

namespace handset {

namespace {

using namespace plat;

// Files larger than this (16 MiB) are refused by ReadFileLimited before any parsing, for both
// vCard and iCalendar imports.
constexpr size_t kMaxImportBytes = 16u * 1024u * 1024u;

// Prints the reason on stderr and returns exit code 2, so a caller can write `return
// BadValue(...)` in one step.
int BadValue(const std::string& why)
{
    std::fprintf(stderr, "handset: %s\n", why.c_str());
    return 2;
}

// Lowers ASCII letters byte by byte; bytes of UTF-8 multibyte characters go through the unsigned
// char cast, so no negative value reaches tolower.
std::string Lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Accepts 1 to 10 plain digits in 1..0x7FFFFFFF; "0", "+5", " 5" and "2147483648" all give false
// and leave *oid unchanged.
bool ParseOid(const std::string& text, LONG* oid)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v == 0 || v > 0x7FFFFFFFull)
        return false;
    *oid = static_cast<LONG>(v);
    return true;
}

// Eleven characters allow a sign and ten digits; errno catches strtoll overflow, and *end catches
// trailing text, so "12x" is refused. *out is written only on success.
bool ParseLong(const std::string& text, LONG lo, LONG hi, LONG* out)
{
    if (text.empty() || text.size() > 11)
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = static_cast<LONG>(v);
    return true;
}

// Case-insensitive: "Yes", "TRUE" and "1" give true, and "no", "false" and "0" give false.
// Anything else, including "", returns false and leaves *out untouched.
bool ParseBool(const std::string& text, bool* out)
{
    const std::string v = Lower(text);
    if (v == "yes" || v == "true" || v == "1")
        *out = true;
    else if (v == "no" || v == "false" || v == "0")
        *out = false;
    else
        return false;
    return true;
}

// Splits NAME=VALUE; false without '='.
bool SplitField(const std::string& word, std::string* name, std::string* value)
{
    // Only the first '=' splits, so "Body=a=b" gives name "body" and value "a=b"; a word that
    // starts with '=' is refused because it has no name. The value keeps its case.
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    *name = Lower(word.substr(0, eq));
    *value = word.substr(eq + 1);
    return true;
}

// ------------------------------------------------------------ contacts

// Applies NAME=VALUE words; returns 0 or the exit code 2 with the reason printed.
int ApplyContactFields(const std::vector<std::string>& words, size_t from, ContactData* c)
{
    // Words are applied left to right onto the contact passed in, so a repeated field keeps its
    // last value. For change-contact, fields left out keep what was read from the database.
    for (size_t i = from; i < words.size(); ++i) {
        std::string name, value;
        if (!SplitField(words[i], &name, &value))
            return BadValue("expected FIELD=VALUE: " + words[i]);
        // Birthday is not one of the text fields; an empty value clears it to 0 (none). Only the
        // date part is formatted back on output.
        if (name == "birthday") {
            if (value.empty()) {
                c->birthday = 0;
            } else if (!ParseDateTime(value, &c->birthday)) {
                return BadValue("bad date: " + value);
            }
            continue;
        }
        // Linear case-insensitive search over the text field names; the error message quotes the
        // name as the user typed it, not in lower case.
        size_t k = 0;
        while (k < kContactFieldCount && Lower(kContactFields[k]) != name)
            ++k;
        if (k == kContactFieldCount)
            return BadValue("no contact field " + words[i].substr(0, words[i].find('=')) +
                            "; the fields are " + ContactFieldList());
        c->text[k] = value;
    }
    return 0;
}

// With all, every non-empty text field and the Birthday are listed; without it, only FirstName,
// LastName and Email1Address, which is the short form used by lists and imports. DisplayName is
// always added.
Record ContactRecord(const ContactData& c, bool all)
{
    Record r;
    r.SignedNumber("oid", c.oid);
    for (size_t k = 0; k < kContactFieldCount; ++k)
        if (all ? !c.text[k].empty()
                : (std::string(kContactFields[k]) == "FirstName" ||
                   std::string(kContactFields[k]) == "LastName" ||
                   std::string(kContactFields[k]) == "Email1Address"))
            r.Text(kContactFields[k], c.text[k]);
    if (all && c.birthday != 0)
        r.Text("Birthday", FormatDate(c.birthday));
    // The name a list shows: first and last name, else FileAs (a vCard with only FN).
    auto text = [&](const char* field) {
        for (size_t k = 0; k < kContactFieldCount; ++k)
            if (std::string(kContactFields[k]) == field)
                return c.text[k];
        return std::string();
    };
    // For example, FirstName "Ann" with LastName "" gives "Ann", and "" with "Lee" gives "Lee"
    // with no leading blank. Only when both are empty does FileAs become the shown name.
    std::string display = text("FirstName");
    if (!text("LastName").empty())
        display += (display.empty() ? "" : " ") + text("LastName");
    r.Text("DisplayName", display.empty() ? text("FileAs") : display);
    return r;
}

// ------------------------------------------------------------ appointments

const char* const kRecurrenceNames[] = {"daily", "weekly", "monthly", "monthnth", "", "yearly",
                                        "yearnth"};

// The array index is the recurrence type value; index 4 has no name, so type 4 or any value
// outside 0..6 is shown as its number, e.g. "4".
std::string RecurrenceName(LONG type)
{
    return type >= 0 && type <= 6 && kRecurrenceNames[type][0] ? kRecurrenceNames[type]
                                                               : std::to_string(type);
}

// Index 0 is empty and the parse loops start at 1, so "" can never match as a recipient type.
const char* const kTypeNames[] = {"", "required", "optional", "resource"};
const char* const kStatusNames[] = {"none", "accepted", "declined", "tentative", "notresponded"};

// "Name <address>[;type][;status]".
bool ParseAttendee(const std::string& text, RecipientData* r)
{
    // Splits on every ';', so parts always has at least one element, and a trailing ';' yields an
    // empty last part.
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        const size_t semi = text.find(';', pos);
        parts.push_back(text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
        if (semi == std::string::npos)
            break;
        pos = semi + 1;
    }
    // For example, "Ann Lee <a@b>;optional;accepted" gives name "Ann Lee", address "a@b", type 2
    // and status 1. Without a closing '>', the whole first part is taken as the address.
    const std::string& who = parts[0];
    const size_t lt = who.rfind('<');
    if (lt != std::string::npos && who.back() == '>') {
        r->address = who.substr(lt + 1, who.size() - lt - 2);
        r->name = who.substr(0, lt);
        while (!r->name.empty() && r->name.back() == ' ')
            r->name.pop_back();
    } else {
        r->address = who;
    }
    // A bare address also becomes the name, so "a@b" gives name "a@b" and address "a@b".
    if (r->name.empty())
        r->name = r->address;
    // When the name is empty the previous line copied the address into it, so this fails only when
    // the first part yields no address at all, e.g. "" or "<>".
    if (r->address.empty() && r->name.empty())
        return false;
    // Each later part must be a type or a status name; an empty or unknown part such as "maybe"
    // fails the whole attendee. A repeated part overwrites the earlier one.
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string p = Lower(parts[i]);
        bool known = false;
        for (LONG t = 1; t <= 3; ++t)
            if (p == kTypeNames[t]) {
                r->type = t;
                known = true;
            }
        for (LONG s = 0; s <= 4; ++s)
            if (p == kStatusNames[s]) {
                r->status = s;
                known = true;
            }
        if (!known)
            return false;
    }
    return true;
}

// The values the database gives a new pattern, from the appointment's start and end.
void DefaultRecurrence(const AppointmentData& a, RecurrenceData* r)
{
    // If the start cannot be converted, the weekday, day, month and instance keep the values the
    // caller left in r (DefaultRecurrence is called on a freshly reset RecurrenceData).
    SYSTEMTIME st{};
    if (VariantTimeToSystemTime(a.start, &st)) {
        // Bit 0 is Sunday, since wDayOfWeek runs from 0 for Sunday, so a Wednesday start gives
        // mask 8.
        r->dayOfWeekMask = 1 << st.wDayOfWeek;
        r->dayOfMonth = st.wDay;
        r->monthOfYear = st.wMonth;
        // The start's week within its month: day 15 gives (15 - 1) / 7 + 1 = 3, the third such
        // weekday (1, 8, 15).
        r->instance = (st.wDay - 1) / 7 + 1;
    }
    // Automation dates keep the day in the integer part and the time of day in the fraction. For
    // dates before day 0 the fraction is negative, hence fabs: -1.25 has a fraction of -0.25,
    // which gives 0.25, i.e. 06:00.
    r->patternStart = std::trunc(a.start);
    r->startTime = std::fabs(a.start - std::trunc(a.start));
    r->endTime = std::fabs(a.end - std::trunc(a.end));
}

int ApplyAppointmentFields(const std::vector<std::string>& words, size_t from, AppointmentData* a)
{
    // Set when PatternEnd or Occurrences is given; it turns the pattern's noEnd off after all
    // fields are applied.
    bool endGiven = false;
    struct LongField {
        const char* name;
        LONG lo, hi;
        LONG* target;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    for (size_t i = from; i < words.size(); ++i) {
        std::string name, value;
        if (!SplitField(words[i], &name, &value))
            return BadValue("expected FIELD=VALUE: " + words[i]);
        fields.push_back({name, value});
    }
    // Recurrence first, so that the pattern's fields apply to the pattern it makes.
    std::stable_partition(fields.begin(), fields.end(),
                          [](const auto& f) { return f.first == "start" || f.first == "end"; });
    // With both partitions, Start and End come first and Recurrence second, and all other fields
    // keep their command-line order. A new pattern's defaults therefore come from the new start,
    // and the pattern fields after it adjust it.
    std::stable_partition(fields.begin(), fields.end(),
                          [](const auto& f) {
                              return f.first == "start" || f.first == "end" ||
                                     f.first == "recurrence";
                          });
    // A reference to the pattern stored in the appointment: the pattern fields below change it
    // even when the appointment is not recurring.
    RecurrenceData& r = a->recurrence;
    // Bounds are checked by ParseLong; a value outside them, such as DayOfWeekMask=128 or
    // Instance=6, is refused with exit code 2.
    const LongField longs[] = {
        {"busystatus", olFree, olOutOfOffice, &a->busyStatus},
        {"sensitivity", olNormal, olConfidential, &a->sensitivity},
        {"reminderminutes", 0, 0x7FFFFFFF, &a->reminderMinutes},
        {"interval", 0, 0x7FFFFFFF, &r.interval},
        {"dayofweekmask", 0, 127, &r.dayOfWeekMask},
        {"dayofmonth", 0, 31, &r.dayOfMonth},
        {"instance", 0, 5, &r.instance},
        {"monthofyear", 0, 12, &r.monthOfYear},
        {"occurrences", 0, 0x7FFFFFFF, &r.occurrences},
    };
    for (const auto& [name, value] : fields) {
        if (name == "changeoccurrence") {
            // START;FIELD=VALUE...: the occurrence that starts at START gets the given
            // Subject, Location, Body, Start and End; the others keep the series'.
            size_t semi = value.find(';');
            // Without a ';', semi is npos and the whole value is parsed as the original start, so
            // the occurrence is copied unchanged.
            DATE original = 0;
            if (!ParseDateTime(value.substr(0, semi), &original))
                return BadValue("bad date: " + value.substr(0, semi));
            ExceptionData e;
            e.originalStart = original;
            // The series' text is copied as it stands when this word is reached: Subject given
            // earlier on the command line is taken, and Subject given later is not.
            e.subject = a->subject;
            e.location = a->location;
            e.body = a->body;
            e.start = original;
            // The occurrence keeps the series' length, which is already final because Start and
            // End were sorted first. For example, a 09:00-10:00 series gives an end one hour after
            // the original start.
            e.end = original + (a->end - a->start);
            bool endGiven = false;
            while (semi != std::string::npos) {
                const size_t next = value.find(';', semi + 1);
                const std::string part = value.substr(semi + 1, next == std::string::npos ? next : next - semi - 1);
                semi = next;
                std::string field, text;
                if (!SplitField(part, &field, &text))
                    return BadValue("expected FIELD=VALUE in ChangeOccurrence: " + part);
                if (field == "subject") {
                    e.subject = text;
                } else if (field == "location") {
                    e.location = text;
                } else if (field == "body") {
                    e.body = text;
                } else if (field == "start" || field == "end") {
                    DATE d = 0;
                    if (!ParseDateTime(text, &d))
                        return BadValue("bad date: " + text);
                    (field == "start" ? e.start : e.end) = d;
                    endGiven |= field == "end";
                } else {
                    return BadValue("ChangeOccurrence takes Subject, Location, Body, Start, End: " + field);
                }
            }
            // A changed Start without End moves the whole occurrence: Start=...T14:00 on that
            // hour-long series gives an end of 15:00.
            if (!endGiven)
                e.end = e.start + (a->end - a->start);
            a->exceptions.push_back(e);
        } else if (name == "subject") {
            a->subject = value;
        } else if (name == "location") {
            a->location = value;
        } else if (name == "body") {
            a->body = value;
        } else if (name == "start" || name == "end" || name == "patternstart" ||
                   name == "patternend" || name == "deleteoccurrence") {
            DATE d = 0;
            if (!ParseDateTime(value, &d))
                return BadValue("bad date: " + value);
            if (name == "start")
                a->start = d;
            else if (name == "end")
                a->end = d;
            else if (name == "patternstart")
                r.patternStart = std::trunc(d);
            else if (name == "patternend")
                r.patternEnd = d, endGiven = true;
            else {
                // A deleted occurrence carries only its original start; its text and times stay
                // empty or 0.
                ExceptionData e;
                e.originalStart = d;
                e.deleted = true;
                a->exceptions.push_back(e);
            }
        } else if (name == "allday" || name == "reminderset") {
            bool b = false;
            if (!ParseBool(value, &b))
                return BadValue("bad yes/no: " + value);
            (name == "allday" ? a->allDay : a->reminderSet) = b;
        } else if (name == "recurrence") {
            // "none" ends the series and drops every exception, including those added by earlier
            // words on this command line.
            const std::string v = Lower(value);
            if (v == "none") {
                a->recurring = false;
                a->exceptions.clear();
                continue;
            }
            LONG type = -1;
            // The `*kRecurrenceNames[t]` test keeps the empty name at index 4 from matching. Names
            // are compared in lower case, so "Weekly" is accepted.
            for (LONG t = 0; t <= 6; ++t)
                if (v == kRecurrenceNames[t] && *kRecurrenceNames[t])
                    type = t;
            if (type < 0)
                return BadValue("bad recurrence: " + value);
            // An existing pattern is kept as it was and only its type changes; a non-recurring
            // appointment gets a fresh pattern from its start and end.
            if (!a->recurring) {
                r = RecurrenceData();
                DefaultRecurrence(*a, &r);
            }
            a->recurring = true;
            r.type = type;
        } else if (name == "attendee") {
            // Attendees are appended to those already read, so repeating Attendee adds one each
            // time; ClearAttendees=yes empties the list at its place in the word order.
            RecipientData d;
            if (!ParseAttendee(value, &d))
                return BadValue("bad attendee: " + value);
            a->recipients.push_back(d);
        } else if (name == "clearattendees") {
            bool b = false;
            if (!ParseBool(value, &b))
                return BadValue("bad yes/no: " + value);
            if (b)
                a->recipients.clear();
        } else {
            // The last entry with a matching name wins; names in longs are distinct, so at most
            // one matches.
            const LongField* f = nullptr;
            for (const auto& l : longs)
                if (name == l.name)
                    f = &l;
            if (!f)
                return BadValue("no appointment field " + name + "; the fields are " +
                                AppointmentFieldList());
            if (!ParseLong(value, f->lo, f->hi, f->target))
                return BadValue("bad value for " + name + ": " + value);
            if (name == "occurrences")
                endGiven = true;
        }
    }
    // noEnd is only ever turned off here; neither PatternEnd nor Occurrences can turn it back on.
    if (endGiven)
        r.noEnd = false;
    // When a count is set it takes precedence, and the pattern end is computed from it by
    // PatternEndFromCount, replacing any PatternEnd given.
    if (a->recurring && !r.noEnd && r.occurrences > 0)
        r.patternEnd = PatternEndFromCount(*a);
    // Checked after every field is applied, so Start and End may be moved in either order within
    // one command.
    if (a->end < a->start)
        return BadValue("the end is before the start");
    return 0;
}

// The first five values are the short form used by lists and imports; `all` adds everything else,
// the pattern only for recurring items.
Record AppointmentRecord(const AppointmentData& a, bool all)
{
    Record r;
    r.SignedNumber("oid", a.oid);
    r.Text("Subject", a.subject);
    r.Text("Start", FormatDateTime(a.start));
    r.Text("End", FormatDateTime(a.end));
    r.Text("Recurrence", a.recurring ? RecurrenceName(a.recurrence.type) : "none");
    if (!all)
        return r;
    r.Text("Location", a.location);
    r.Text("Body", a.body);
    r.Text("AllDay", a.allDay ? "yes" : "no");
    r.SignedNumber("BusyStatus", a.busyStatus);
    r.SignedNumber("Sensitivity", a.sensitivity);
    r.Text("ReminderSet", a.reminderSet ? "yes" : "no");
    r.SignedNumber("ReminderMinutes", a.reminderMinutes);
    if (a.recurring) {
        const RecurrenceData& p = a.recurrence;
        r.SignedNumber("Interval", p.interval);
        r.SignedNumber("DayOfWeekMask", p.dayOfWeekMask);
        r.SignedNumber("DayOfMonth", p.dayOfMonth);
        r.SignedNumber("Instance", p.instance);
        r.SignedNumber("MonthOfYear", p.monthOfYear);
        r.Text("PatternStart", FormatDate(p.patternStart));
        // An empty value means either no end or no end date set (0).
        r.Text("PatternEnd", p.noEnd || p.patternEnd == 0 ? "" : FormatDate(p.patternEnd));
        r.Text("NoEnd", p.noEnd ? "yes" : "no");
        r.SignedNumber("Occurrences", p.occurrences);
        // The time-of-day fraction is formatted as a date-time and the leading "YYYY-MM-DDT" (11
        // characters) is cut, leaving "HH:MM:SS".
        r.Text("StartTime", FormatDateTime(p.startTime).substr(11));
        r.Text("EndTime", FormatDateTime(p.endTime).substr(11));
        // Each exception is one line: its original start, then either "deleted" or its new start,
        // new end and subject.
        r.Number("exceptions", a.exceptions.size());
        for (size_t i = 0; i < a.exceptions.size(); ++i) {
            const ExceptionData& e = a.exceptions[i];
            std::string line = FormatDateTime(e.originalStart);
            if (e.deleted) {
                line += " deleted";
            } else {
                line += ' ';
                line += FormatDateTime(e.start);
                line += ' ';
                line += FormatDateTime(e.end);
                line += ' ';
                line += e.subject;
            }
            r.Text("exception." + std::to_string(i), line);
        }
    }
    r.Number("attendees", a.recipients.size());
    for (size_t i = 0; i < a.recipients.size(); ++i) {
        const RecipientData& d = a.recipients[i];
        // Values outside the known names are shown as numbers, e.g. "7 none Ann <a@b>".
        const std::string type = d.type >= 1 && d.type <= 3 ? kTypeNames[d.type] : std::to_string(d.type);
        const std::string status = d.status >= 0 && d.status <= 4 ? kStatusNames[d.status]
                                                                  : std::to_string(d.status);
        r.Text("attendee." + std::to_string(i),
               type + " " + status + " " + d.name + " <" + d.address + ">");
    }
    return r;
}

// ------------------------------------------------------------ commands

int Done(const std::string& what, LONG oid)
{
    // The success output of add, change and delete: the item's OID and what was done.
    Record r;
    r.SignedNumber("oid", oid);
    r.Text("done", what);
    PrintRecord(r);
    return 0;
}

int CmdImportVCard(PimSession& s, const std::string& file)
{
    std::string text, why;
    // The file is read whole before parsing, and nothing is written when reading or parsing fails.
    if (!ReadFileLimited(file, kMaxImportBytes, &text, &why))
        return Fail(why);
    VCardImport parsed;
    if (!ParseVCards(text, &parsed, &why))
        return Fail(why);
    // A card whose UID a contact already has updates that contact.
    std::vector<ContactData> existing;
    // All stored contacts are read once so that UIDs can be matched without another query per
    // card.
    if (!s.ListContacts(&existing, &why))
        return Fail(why);
    // Cards without a UID are always added as new contacts. If several stored contacts share a
    // UID, the last one listed is the one updated.
    for (ContactData& c : parsed.contacts) {
        if (c.uid.empty())
            continue;
        for (const ContactData& e : existing)
            if (e.uid == c.uid)
                c.oid = e.oid;
    }
    std::vector<Record> out;
    // Contacts are written in card order; a failed write stops the import, and the contacts
    // written before it stay stored.
    for (ContactData& c : parsed.contacts) {
        if (!s.WriteContact(&c, &why))
            return Fail(why);
        out.push_back(ContactRecord(c, false));
    }
    // Parser warnings go to stderr only after every item has been written.
    for (const std::string& w : parsed.warnings)
        std::fprintf(stderr, "handset: %s\n", w.c_str());
    PrintList("imported", out);
    return 0;
}

int CmdImportICal(PimSession& s, const std::string& file)
{
    std::string text, why;
    if (!ReadFileLimited(file, kMaxImportBytes, &text, &why))
        return Fail(why);
    ICalImport parsed;
    if (!ParseICalendar(text, &parsed, &why))
        return Fail(why);
    std::vector<Record> out;
    // Appointments are written as parsed, with no lookup against stored items, so importing the
    // same file twice writes its appointments twice.
    for (AppointmentData& a : parsed.appointments) {
        if (!s.WriteAppointment(&a, &why))
            return Fail(why);
        out.push_back(AppointmentRecord(a, false));
    }
    for (const std::string& w : parsed.warnings)
        std::fprintf(stderr, "handset: %s\n", w.c_str());
    PrintList("imported", out);
    return 0;
}

}  // namespace

std::string ContactFieldList()
{
    std::string out;
    // The field names are joined with ", " in the database's order, and Birthday is added last
    // because it is not a text field.
    for (size_t k = 0; k < kContactFieldCount; ++k)
        out += std::string(k ? ", " : "") + kContactFields[k];
    return out + ", Birthday (YYYY-MM-DD)";
}

std::string AppointmentFieldList()
{
    return "Subject, Location, Body, Start, End (YYYY-MM-DDTHH:MM[:SS] or YYYY-MM-DD), "
           "AllDay (yes/no), BusyStatus (0-3), Sensitivity (0-3), ReminderSet (yes/no), "
           "ReminderMinutes, Recurrence (none, daily, weekly, monthly, monthnth, yearly, "
           "yearnth), Interval, DayOfWeekMask, DayOfMonth, Instance, MonthOfYear, "
           "PatternStart, PatternEnd, Occurrences, Attendee=\"Name <address>[;optional|"
           ";required|;resource][;accepted|;declined|;tentative|;none|;notresponded]\", "
           "ClearAttendees (yes), DeleteOccurrence (an occurrence's start), "
           "ChangeOccurrence (START;Subject=..;Location=..;Body=..;Start=..;End=..)";
}

int RunPimCommand(const std::vector<std::string>& args)
{
    // Only these commands are handled here; any other returns kNotMine, so the caller can offer
    // the arguments to another handler.
    static const char* const kMine[] = {
        "contacts",      "contact",       "add-contact",       "change-contact",
        "delete-contact", "appointments", "appointment",       "add-appointment",
        "change-appointment", "delete-appointment", "import-vcard", "export-vcard",
        "import-ical",   "export-ical"};
    const std::string cmd = args.empty() ? "" : args[0];
    if (std::none_of(std::begin(kMine), std::end(kMine), [&](const char* c) { return cmd == c; }))
        return kNotMine;
    // n counts the arguments after the command, and args[1] is the OID for the commands that take
    // one.
    const size_t n = args.size() - 1;
    LONG oid = 0;
    // Parsed once for all commands; for add and import commands, a numeric first argument is
    // simply ignored.
    const bool withOid = n >= 1 && ParseOid(args[1], &oid);
    if ((cmd == "contact" || cmd == "appointment" || cmd == "delete-contact" ||
         cmd == "delete-appointment") &&
        (n != 1 || !withOid))
        return Usage();
    if ((cmd == "change-contact" || cmd == "change-appointment") && (n < 2 || !withOid))
        return Usage();
    if ((cmd == "contacts" || cmd == "appointments") && n != 0)
        return Usage();
    // Matches import-vcard, import-ical, export-vcard and export-ical, which each take exactly one
    // file name.
    if (cmd.find("port-") != std::string::npos && n != 1)
        return Usage();
    if ((cmd == "add-contact" || cmd == "add-appointment") && n == 0)
        return Usage();

    // The database is opened only after the arguments pass, so a usage error never touches it. It
    // is opened once and used by every command below.
    PimSession s;
    std::string why;
    if (!s.Open(&why))
        return Fail(why);

    if (cmd == "contacts" || cmd == "appointments") {
        std::vector<Record> out;
        if (cmd == "contacts") {
            std::vector<ContactData> items;
            if (!s.ListContacts(&items, &why))
                return Fail(why);
            for (const auto& c : items)
                out.push_back(ContactRecord(c, false));
        } else {
            std::vector<AppointmentData> items;
            if (!s.ListAppointments(&items, &why))
                return Fail(why);
            for (const auto& a : items)
                out.push_back(AppointmentRecord(a, false));
        }
        PrintList(cmd, out);
        return 0;
    }
    if (cmd == "contact") {
        ContactData c;
        if (!s.ReadContact(oid, &c, &why))
            return Fail(why);
        PrintRecord(ContactRecord(c, true));
        return 0;
    }
    if (cmd == "appointment") {
        AppointmentData a;
        if (!s.ReadAppointment(oid, &a, &why))
            return Fail(why);
        PrintRecord(AppointmentRecord(a, true));
        return 0;
    }
    if (cmd == "add-contact" || cmd == "change-contact") {
        ContactData c;
        // A change starts from the stored item, so fields that are not given keep their stored
        // values, and a missing OID fails before any field is parsed.
        if (cmd == "change-contact" && !s.ReadContact(oid, &c, &why))
            return Fail(why);
        if (const int rc = ApplyContactFields(args, cmd == "add-contact" ? 1 : 2, &c))
            return rc;
        if (!s.WriteContact(&c, &why))
            return Fail(why);
        return Done(cmd == "add-contact" ? "added" : "changed", c.oid);
    }
    if (cmd == "add-appointment" || cmd == "change-appointment") {
        AppointmentData a;
        if (cmd == "change-appointment" && !s.ReadAppointment(oid, &a, &why))
            return Fail(why);
        // The exceptions read from the database are the first `known` entries; new ones are
        // appended after them, and only the new ones are passed on to WriteAppointment. If
        // Recurrence=none cleared the list, it is shorter than known and nothing is erased.
        const size_t known = a.exceptions.size();
        if (const int rc = ApplyAppointmentFields(args, cmd == "add-appointment" ? 1 : 2, &a))
            return rc;
        // Exceptions already stored stay as they are; only new ones are written.
        if (a.exceptions.size() >= known)
            a.exceptions.erase(a.exceptions.begin(), a.exceptions.begin() + known);
        // For add-appointment, WriteAppointment stores the new item's OID in a.oid, which Done
        // then prints.
        if (!s.WriteAppointment(&a, &why))
            return Fail(why);
        return Done(cmd == "add-appointment" ? "added" : "changed", a.oid);
    }
    if (cmd == "delete-contact" || cmd == "delete-appointment") {
        if (!s.DeleteItem(oid, cmd == "delete-contact", &why))
            return Fail(why);
        return Done("deleted", oid);
    }
    if (cmd == "import-vcard")
        return CmdImportVCard(s, args[1]);
    if (cmd == "import-ical")
        return CmdImportICal(s, args[1]);
    if (cmd == "export-vcard" || cmd == "export-ical") {
        std::string text;
        size_t count = 0;
        if (cmd == "export-vcard") {
            std::vector<ContactData> items;
            if (!s.ListContacts(&items, &why))
                return Fail(why);
            text = WriteVCards(items);
            count = items.size();
        } else {
            std::vector<AppointmentData> items;
            if (!s.ListAppointments(&items, &why))
                return Fail(why);
            text = WriteICalendar(items);
            count = items.size();
        }
        if (!WriteFileWhole(args[1], text, &why))
            return Fail(why);
        // With "-", WriteFileWhole is given the text for standard output, so no summary record is
        // printed that would mix into the exported text.
        if (args[1] != "-") {
            Record r;
            r.Text("file", args[1]);
            r.Number("items", count);
            PrintRecord(r);
        }
        return 0;
    }
    return Usage();
}

}  // namespace handset
