// handset: contacts and appointments from another process, vCard and iCalendar files
// written by hand from the examples of RFC 6350 / RFC 2426 and RFC 5545, and the
// remote-change messages the simulator's changes post to a window of this process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DeviceRoot.h"
#include "Platform/Poom.h"
#include "Platform/Thread.h"
#include "Platform/WindowMessages.h"
#include "tool_runner.h"

#ifdef KAVRO_TOOL_HANDSET

namespace {

using namespace plat;
using tooltest::Field;
using tooltest::RunTool;

// The tool that every Run starts. Each test hands it to RunTool after prepending "--root <dir>".
// The whole file compiles only when KAVRO_TOOL_HANDSET is defined.
const std::string kTool = KAVRO_TOOL_HANDSET;
// The directory of the fixture files. The tests append "/contacts.vcf" or "/calendar.ics" to it.
const std::string kFixtures = KAVRO_TOOLS_FIXTURES;

// Every value of "key: value" lines, in order.
std::vector<std::string> AllFields(const std::string& text, const std::string& key)
{
    // Leading blanks are skipped and the key must be followed by exactly ": ". So "  oid: 3" gives
    // "3" for key "oid", while "oids: 3" does not match. Empty text or no match gives an empty
    // vector, and a repeated key gives every value in output order.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, key.size() + 2, key + ": ") == 0)
            out.push_back(line.substr(first + key.size() + 2));
    }
    return out;
}

std::string ReadAll(const std::string& path)
{
    // Binary mode keeps the CRLF line ends, which the export tests check byte by byte.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test gets its own temporary device root and a process time zone of UTC. TearDown undoes
// both, and removes every root made through NewRoot, even when a test stops early on a failed
// ASSERT.
class HandsetPim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The files' times are compared as UTC wall times.
        const char* tz = getenv("TZ");
        // Remembers whether TZ was set at all, so TearDown can tell between restoring a value and
        // unsetting the variable.
        m_hadTz = tz != nullptr;
        if (tz)
            m_oldTz = tz;
        // setenv alone does not change a zone the C library has already loaded; tzset rereads TZ
        // so that later local-time conversions in this process use UTC.
        setenv("TZ", "UTC", 1);
        tzset();
        // The same directory is given to this process through SetDeviceRoot and to the tool
        // through --root, so in-process calls and tool runs name one root.
        m_root = NewRoot();
        SetDeviceRoot(m_root);
    }
    void TearDown() override
    {
        // The process is pointed away from the root before the directories are deleted below.
        SetDeviceRoot("");
        std::error_code ec;
        // The error_code overload of remove_all reports failure through ec instead of throwing, so
        // cleanup of one root cannot stop the others or TearDown itself.
        for (const auto& r : m_roots)
            std::filesystem::remove_all(r, ec);
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    std::string NewRoot()
    {
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
        // EXPECT is used because ASSERT_* only compiles in functions returning void.
        char tmpl[] = "/tmp/kavro-handset-pim-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        // Recorded before use, so TearDown removes second roots made by the round-trip tests as
        // well.
        m_roots.push_back(tmpl);
        // The temporary ofstream is destroyed at the end of this statement, so the profile is
        // flushed and closed before any tool run reads the root.
        std::ofstream(std::string(tmpl) + "/device.profile") << "# a device root made by the tests\n";
        return tmpl;
    }

    tooltest::ToolResult Run(std::vector<std::string> args, const std::string& root = "")
    {
        // The root option always comes first. For example, Run({"contacts"}) runs the tool with
        // {"--root", m_root, "contacts"}, and a non-empty root replaces m_root.
        args.insert(args.begin(), {"--root", root.empty() ? m_root : root});
        return RunTool(kTool, args);
    }

    // Runs a command that must succeed and returns its output.
    std::string Ok(std::vector<std::string> args, const std::string& root = "")
    {
        auto r = Run(args, root);
        // On failure the message shows the arguments and the tool's stderr. The output is still
        // returned, so the test goes on and reports further mismatches.
        EXPECT_EQ(r.exitCode, 0) << testing::PrintToString(args) << "\n" << r.err;
        return r.out;
    }

    // The root that Run uses when none is given; it is set fresh in each SetUp.
    std::string m_root;
    // Every root made by NewRoot, including m_root, kept so that TearDown can remove them all.
    std::vector<std::string> m_roots;
    // Together with m_oldTz, the TZ state from before SetUp, restored in TearDown.
    bool m_hadTz = false;
    std::string m_oldTz;
};

// ------------------------------------------------------------ contacts

// The same card imported twice updates its contact (by UID); a card with only FN is
// shown by that name.
TEST_F(HandsetPim, ReimportedVCardUpdatesTheContactWithItsUid)
{
    const std::string file = m_root + "/uid.vcf";
    // Each call truncates and rewrites the file, so the second import sees the same UID with a
    // changed EMAIL line.
    auto write = [&](const char* email) {
        std::ofstream(file, std::ios::binary)
            << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:card-42\r\nFN:Only Fn\r\nEMAIL:" << email
            << "\r\nEND:VCARD\r\n";
    };
    write("one@example.org");
    const std::string first = Field(Ok({"import-vcard", file}), "oid");
    write("two@example.org");
    const std::string second = Field(Ok({"import-vcard", file}), "oid");
    // The same oid after the second import is what shows that the UID matched an existing contact
    // instead of adding one.
    EXPECT_EQ(second, first);
    const std::string list = Ok({"contacts"});
    EXPECT_EQ(Field(list, "contacts"), "1") << list;
    const std::string shown = Ok({"contact", first});
    EXPECT_EQ(Field(shown, "Email1Address"), "two@example.org") << shown;
    EXPECT_EQ(Field(shown, "DisplayName"), "Only Fn") << shown;
    // Exporting to "-" must print the cards to stdout, since Ok returns stdout and the UID is
    // searched there.
    EXPECT_NE(Ok({"export-vcard", "-"}).find("UID:card-42"), std::string::npos);
    // An unknown field name lists the names there are.
    auto bad = Run({"add-contact", "Nickname=Al"});
    // Exit code 2 marks a rejected argument, unlike 1, which the later tests use for an item that
    // is not found or an import that fails.
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("Email1Address"), std::string::npos) << bad.err;
}

TEST_F(HandsetPim, EveryContactFieldIsWrittenReadChangedAndDeleted)
{
    // The value given to each field depends on its index in this array. Reordering the array
    // changes the value that the MiddleName check below expects.
    const char* const fields[] = {
        "FirstName", "MiddleName", "LastName", "Title", "CompanyName", "JobTitle",
        "BusinessTelephoneNumber", "Business2TelephoneNumber", "HomeTelephoneNumber",
        "Home2TelephoneNumber", "MobileTelephoneNumber", "PagerNumber", "BusinessFaxNumber",
        "HomeFaxNumber", "Email1Address", "Email2Address", "Email3Address", "WebPage", "Body",
        "HomeAddressStreet", "HomeAddressCity", "HomeAddressPostalCode", "HomeAddressState",
        "HomeAddressCountry", "BusinessAddressStreet", "BusinessAddressCity",
        "BusinessAddressPostalCode", "BusinessAddressState", "BusinessAddressCountry",
        "OtherAddressStreet", "OtherAddressCity", "OtherAddressPostalCode",
        "OtherAddressState", "OtherAddressCountry", "FileAs"};
    std::vector<std::string> args = {"add-contact"};
    for (size_t i = 0; i < std::size(fields); ++i)
        args.push_back(std::string(fields[i]) + "=v" + std::to_string(i) + " \u00e4\u20ac");
    // 29 February 1984 is a valid leap day; the refusal test checks that 1999-02-30 is rejected.
    args.push_back("Birthday=1984-02-29");
    const std::string added = Ok(args);
    const std::string oid = Field(added, "oid");
    // The root is new for each test, so the first contact gets oid 1.
    EXPECT_EQ(oid, "1");

    const std::string shown = Ok({"contact", oid});
    for (size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(Field(shown, fields[i]), "v" + std::to_string(i) + " \u00e4\u20ac") << fields[i];
    EXPECT_EQ(Field(shown, "Birthday"), "1984-02-29");

    // Change: names compared without case; an empty value clears the field.
    Ok({"change-contact", oid, "firstname=", "LASTNAME=Lee", "Birthday="});
    // Run prepends the root, so --json lands after "--root <dir>" and before the command.
    const std::string changed = Ok({"--json", "contact", oid});
    // A cleared field must be left out of the JSON entirely, not shown as an empty string.
    EXPECT_EQ(changed.find("\"FirstName\""), std::string::npos) << changed;
    EXPECT_NE(changed.find("\"LastName\": \"Lee\""), std::string::npos) << changed;
    EXPECT_NE(changed.find("\"MiddleName\": \"v1 \u00e4\u20ac\""), std::string::npos) << changed;
    EXPECT_EQ(changed.find("\"Birthday\""), std::string::npos) << changed;

    // A second contact comes after the first; a deleted OID is not given again.
    const std::string second = Field(Ok({"add-contact", "LastName=Zed"}), "oid");
    EXPECT_EQ(second, "2");
    Ok({"delete-contact", second});
    // A deleted oid must not be found (exit 1), not treated as a bad argument (exit 2).
    EXPECT_EQ(Run({"contact", second}).exitCode, 1);
    // The next oid is 3, not the freed 2.
    EXPECT_EQ(Field(Ok({"add-contact", "LastName=Third"}), "oid"), "3");
    EXPECT_EQ(AllFields(Ok({"contacts"}), "oid"), (std::vector<std::string>{"1", "3"}));
}

// ------------------------------------------------------------ appointments

TEST_F(HandsetPim, AppointmentsWithEachRecurrenceType)
{
    // Each case gives the arguments added to "add-appointment Subject=Case" and the pairs of field
    // and displayed value expected from "appointment".
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> expect;
    } const cases[] = {
        {{"Start=2026-12-01T09:00", "End=2026-12-01T09:30", "Recurrence=daily", "Interval=2",
          "Occurrences=5"},
         {{"Recurrence", "daily"}, {"Interval", "2"}, {"Occurrences", "5"}, {"NoEnd", "no"},
          {"PatternStart", "2026-12-01"}, {"PatternEnd", "2026-12-09"},
          {"StartTime", "09:00:00"}, {"EndTime", "09:30:00"}}},
        {{"Start=2026-12-02T09:13", "End=2026-12-02T10:13", "Recurrence=weekly",
          "DayOfWeekMask=42", "PatternEnd=2027-01-31"},
         {{"Recurrence", "weekly"}, {"DayOfWeekMask", "42"}, {"NoEnd", "no"},
          {"PatternEnd", "2027-01-31"}, {"StartTime", "09:13:00"}}},
        {{"Start=2026-12-15T12:00", "End=2026-12-15T13:00", "Recurrence=monthly"},
         {{"Recurrence", "monthly"}, {"DayOfMonth", "15"}, {"NoEnd", "yes"}, {"PatternEnd", ""}}},
        {{"Start=2026-12-25T16:00", "End=2026-12-25T17:00", "Recurrence=monthnth", "Instance=5",
          "DayOfWeekMask=32"},
         {{"Recurrence", "monthnth"}, {"Instance", "5"}, {"DayOfWeekMask", "32"}}},
        {{"Start=2028-02-29T00:00", "End=2028-03-01T00:00", "AllDay=yes", "Recurrence=yearly"},
         {{"Recurrence", "yearly"}, {"MonthOfYear", "2"}, {"DayOfMonth", "29"}, {"AllDay", "yes"}}},
        {{"Start=2027-03-09T08:00", "End=2027-03-09T08:30", "Recurrence=yearnth",
          "Occurrences=3"},
         {{"Recurrence", "yearnth"}, {"Instance", "2"}, {"DayOfWeekMask", "4"},
          {"MonthOfYear", "3"}, {"PatternEnd", "2029-03-13"}}},
        {{"Start=2026-12-24T00:00", "End=2026-12-27T00:00", "AllDay=yes", "BusyStatus=3",
          "Sensitivity=2", "ReminderSet=yes", "ReminderMinutes=1440", "Location=Home",
          "Body=Two\nlines"},
         {{"Recurrence", "none"}, {"AllDay", "yes"}, {"BusyStatus", "3"}, {"Sensitivity", "2"},
          {"ReminderSet", "yes"}, {"ReminderMinutes", "1440"}, {"Location", "Home"},
          {"Start", "2026-12-24T00:00:00"}, {"End", "2026-12-27T00:00:00"}}},
    };
    // All cases add to the same root, so each one is checked through the oid that its own add
    // returned.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"add-appointment", "Subject=Case"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string oid = Field(Ok(args), "oid");
        const std::string shown = Ok({"appointment", oid});
        for (const auto& [key, value] : c.expect)
            EXPECT_EQ(Field(shown, key), value) << testing::PrintToString(c.args) << " " << key;
    }
}

TEST_F(HandsetPim, AttendeesAndDeletedOccurrencesAreKeptAndChanged)
{
    // Each attendee is "Name <address>" or a bare address, optionally followed by ";role" and
    // ";response". The expectations below show the defaults: role required and response none.
    const std::string oid = Field(
        Ok({"add-appointment", "Subject=Standup", "Start=2026-12-07T09:00",
            "End=2026-12-07T09:15", "Recurrence=weekly", "DayOfWeekMask=62",
            "Attendee=Bob Ray <bob@example.org>;optional;accepted",
            "Attendee=room@example.org;resource", "Attendee=Ann <ann@example.org>;declined",
            "DeleteOccurrence=2026-12-08T09:00"}),
        "oid");
    std::string shown = Ok({"appointment", oid});
    EXPECT_EQ(Field(shown, "attendees"), "3");
    // The first of all attendee.0 values. It is the same as Field here, since each key appears
    // once.
    EXPECT_EQ(AllFields(shown, "attendee.0")[0], "optional accepted Bob Ray <bob@example.org>");
    // A bare address is shown as both the name and the address.
    EXPECT_EQ(Field(shown, "attendee.1"), "resource none room@example.org <room@example.org>");
    EXPECT_EQ(Field(shown, "attendee.2"), "required declined Ann <ann@example.org>");
    EXPECT_EQ(Field(shown, "exceptions"), "1");
    EXPECT_EQ(Field(shown, "exception.0"), "2026-12-08T09:00:00 deleted");

    // A change keeps what it does not name, adds another deleted occurrence.
    Ok({"change-appointment", oid, "Subject=Daily standup", "ClearAttendees=yes",
        "Attendee=Cy <cy@example.org>", "DeleteOccurrence=2026-12-09T09:00"});
    shown = Ok({"appointment", oid});
    EXPECT_EQ(Field(shown, "Subject"), "Daily standup");
    EXPECT_EQ(Field(shown, "DayOfWeekMask"), "62");
    EXPECT_EQ(Field(shown, "attendees"), "1");
    EXPECT_EQ(Field(shown, "attendee.0"), "required none Cy <cy@example.org>");
    EXPECT_EQ(Field(shown, "exceptions"), "2");

    // Recurrence=none makes it a single appointment again.
    Ok({"change-appointment", oid, "Recurrence=none"});
    shown = Ok({"appointment", oid});
    EXPECT_EQ(Field(shown, "Recurrence"), "none");
    // Once the appointment no longer recurs, no exceptions line is expected.
    EXPECT_EQ(Field(shown, "exceptions"), "");

    Ok({"delete-appointment", oid});
    EXPECT_EQ(Run({"appointment", oid}).exitCode, 1);
    EXPECT_EQ(Field(Ok({"appointments"}), "appointments"), "0");
}

// ------------------------------------------------------------ vCard

TEST_F(HandsetPim, ImportsHandWrittenVCards)
{
    // Run is used instead of Ok, because the test needs stderr: the import must succeed while
    // reporting what it dropped.
    auto r = Run({"import-vcard", kFixtures + "/contacts.vcf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> oids = AllFields(r.out, "oid");
    // The card indices in expect below are positions in this list, so they depend on the oids
    // being printed in the order of the file.
    ASSERT_EQ(oids.size(), 5u) << r.out;
    // What did not fit is named on stderr.
    for (const char* w : {"name suffix \"ing. jr,M.Sc.\" dropped", "birthday --0203 dropped",
                          "e-mail address fourth@example.org dropped",
                          "telephone number +49 221 3333 dropped"})
        EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;

    struct Expect {
        size_t card;
        const char* field;
        std::string value;
    } const expect[] = {
        // RFC 2426, the first example: folded ADR, typed numbers, two e-mail addresses.
        {0, "FileAs", "Frank Dawson"},
        {0, "CompanyName", "Lotus Development Corporation"},
        {0, "BusinessTelephoneNumber", "+1-919-676-9515"},
        {0, "BusinessFaxNumber", "+1-919-676-9564"},
        {0, "Email1Address", "Frank_Dawson@Lotus.com"},
        {0, "Email2Address", "fdawson@earthlink.net"},
        {0, "WebPage", "http://home.earthlink.net/~fdawson"},
        {0, "BusinessAddressStreet", "6544 Battleford Drive"},
        {0, "BusinessAddressCity", "Raleigh"},
        {0, "BusinessAddressState", "NC"},
        {0, "BusinessAddressPostalCode", "27613-3502"},
        {0, "BusinessAddressCountry", "U.S.A."},
        // The second: a fold inside the structured value keeps the blank after it.
        {1, "BusinessAddressCity", "Mountain View"},
        {1, "BusinessAddressState", "CA"},
        {1, "BusinessAddressPostalCode", " 94043"},
        // RFC 6350: quoted TYPE lists, tel: URIs, unknown properties ignored.
        {2, "FirstName", "Simon"},
        {2, "LastName", "Perreault"},
        {2, "CompanyName", "Viagenie"},
        {2, "BusinessTelephoneNumber", "+1-418-656-9254;ext=102"},
        {2, "MobileTelephoneNumber", "+1-418-262-6501"},
        {2, "WebPage", "http://nomis80.org"},
        {2, "BusinessAddressCity", "Quebec"},
        {2, "BusinessAddressPostalCode", "G1V 2M2"},
        // Escapes, groups, non-ASCII, structured N and ORG, a second home number.
        {3, "FirstName", "J\u00fcrgen"},
        {3, "MiddleName", "Karl"},
        {3, "LastName", "M\u00fcller-L\u00fcdenscheidt"},
        {3, "Title", "Dr."},
        {3, "JobTitle", "Leiter, Einkauf"},
        {3, "CompanyName", "Beispiel GmbH"},
        {3, "Email1Address", "juergen@example.de"},
        {3, "Email3Address", "j.m@example.net"},
        {3, "HomeTelephoneNumber", "+49 221 1111"},
        {3, "Home2TelephoneNumber", "+49 221 2222"},
        {3, "MobileTelephoneNumber", "+49 170 1234567"},
        {3, "PagerNumber", "+49 221 9999"},
        {3, "HomeFaxNumber", "+49 221 5555"},
        {3, "HomeAddressCity", "K\u00f6ln"},
        {3, "OtherAddressCity", "Sylt"},
        {3, "Birthday", "1970-01-31"},
        // Version 2.1: a bare type word, quoted-printable Latin-1 with a soft break.
        {4, "BusinessTelephoneNumber", "+1 555 0100"},
        {4, "Body", "Caf\u00e9 au lait"},
    };
    // One displayed contact per imported card, in the same order as oids.
    std::vector<std::string> shown;
    for (const auto& oid : oids)
        shown.push_back(Ok({"contact", oid}));
    for (const auto& e : expect)
        EXPECT_EQ(Field(shown[e.card], e.field), e.value) << "card " << e.card << " " << e.field;
    // Multi-line values, seen through JSON.
    const std::string json = Ok({"--json", "contact", oids[3]});
    EXPECT_NE(json.find("\"Body\": \"Erste Zeile\\nZweite Zeile mit ; und \\\\ und , ein sehr "
                        "langer Text der gefaltet wurde.\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"HomeAddressStreet\": \"Domstra\u00dfe 1\\nHinterhaus\""),
              std::string::npos)
        << json;
}

TEST_F(HandsetPim, VCardExportImportsBackTheSame)
{
    const std::vector<std::string> oids =
        AllFields(Ok({"import-vcard", kFixtures + "/contacts.vcf"}), "oid");
    const std::string file = m_root + "/out.vcf";
    // "items" counts the exported cards: all five imported above.
    EXPECT_EQ(Field(Ok({"export-vcard", file}), "items"), "5");
    const std::string text = ReadAll(file);
    // rfind with position 0 can only match at the very start, so this checks that the file begins
    // with a 3.0 card.
    EXPECT_EQ(text.rfind("BEGIN:VCARD\r\nVERSION:3.0\r\n", 0), 0u) << text;
    size_t pos = 0, lines = 0;
    // Walks the file line by line. Every line, the last included, must end in CRLF, hold at most
    // 75 bytes and contain no bare LF. A missing final CRLF stops the test through the ASSERT.
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "every line ends with CRLF";
        EXPECT_LE(end - pos, 75u) << text.substr(pos, end - pos);
        EXPECT_EQ(text.substr(pos, end - pos).find('\n'), std::string::npos);
        pos = end + 2;
        ++lines;
    }
    // More than 40 lines across five cards shows that the values were written out, not just empty
    // cards.
    EXPECT_GT(lines, 40u);

    // A second root, so the re-import creates new contacts instead of matching UIDs already stored
    // in m_root.
    const std::string other = NewRoot();
    const std::vector<std::string> back = AllFields(Ok({"import-vcard", file}, other), "oid");
    ASSERT_EQ(back.size(), oids.size());
    for (size_t i = 0; i < oids.size(); ++i) {
        std::string a = Ok({"--json", "contact", oids[i]});
        std::string b = Ok({"--json", "contact", back[i]}, other);
        // Everything before the first comma goes, taking the oid member with it; the comma itself
        // stays. madeFn below therefore starts with ", " so it can be cut out cleanly.
        a.erase(0, a.find(','));  // without the OID
        b.erase(0, b.find(','));
        // A card without FN gets one made from its name (3.0 requires it), which comes
        // back as FileAs.
        const std::string madeFn = ", \"FileAs\": \"Jo Smith\"";
        // The card with "Smith" and no FileAs is the one written without FN. Only there is the
        // generated FileAs removed before the comparison.
        if (a.find("\"Smith\"") != std::string::npos && a.find("FileAs") == std::string::npos) {
            ASSERT_NE(b.find(madeFn), std::string::npos) << b;
            b.erase(b.find(madeFn), madeFn.size());
        }
        EXPECT_EQ(b, a) << i;
    }
}

// ------------------------------------------------------------ iCalendar

TEST_F(HandsetPim, ImportsAHandWrittenCalendar)
{
    // Run is used instead of Ok because stderr must name the rule that could not be kept.
    auto r = Run({"import-ical", kFixtures + "/calendar.ics"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> oids = AllFields(r.out, "oid");
    ASSERT_EQ(oids.size(), 5u) << r.out;
    // The import still succeeds: the hourly event is kept as a single appointment, as item 4 below
    // expects.
    EXPECT_NE(r.err.find("Stretch): its rule cannot be kept"), std::string::npos) << r.err;

    // The item indices follow the order of the oids printed by the import.
    struct Expect {
        size_t item;
        const char* field;
        std::string value;
    } const expect[] = {
        // UTC times land on the local (here UTC) wall clock.
        {0, "Subject", "Annual Employee Review"},
        {0, "Start", "1997-09-03T16:30:00"},
        {0, "End", "1997-09-03T19:00:00"},
        {0, "Sensitivity", "2"},
        {0, "Recurrence", "none"},
        // A date: an all-day event of one day, every year.
        {1, "AllDay", "yes"},
        {1, "Start", "1997-11-02T00:00:00"},
        {1, "End", "1997-11-03T00:00:00"},
        {1, "BusyStatus", "0"},
        {1, "Sensitivity", "3"},
        {1, "Recurrence", "yearly"},
        {1, "MonthOfYear", "11"},
        {1, "DayOfMonth", "2"},
        {1, "NoEnd", "yes"},
        // The calendar's own zone (EST in November: UTC-5), an EXDATE and a moved
        // occurrence, attendees of every kind, an alarm.
        {2, "Start", "2026-11-03T14:00:00"},
        {2, "End", "2026-11-03T15:00:00"},
        {2, "Location", "Room 101"},
        {2, "Recurrence", "weekly"},
        {2, "DayOfWeekMask", "20"},
        {2, "Occurrences", "10"},
        {2, "PatternEnd", "2026-12-03"},
        {2, "ReminderSet", "yes"},
        {2, "ReminderMinutes", "15"},
        {2, "exceptions", "2"},
        {2, "exception.0", "2026-11-10T14:00:00 deleted"},
        {2, "exception.1",
         "2026-11-12T14:00:00 2026-11-12T19:00:00 2026-11-12T20:00:00 Weekly sync (moved)"},
        {2, "attendees", "3"},
        {2, "attendee.0", "required accepted Henry Cabot <hcabot@example.com>"},
        {2, "attendee.1", "optional notresponded Jane Doe <jdoe@example.com>"},
        {2, "attendee.2", "resource none Room 101 <room101@example.com>"},
        // Floating time with a duration; the last Friday of the month until a date.
        {3, "Start", "2026-11-27T16:00:00"},
        {3, "End", "2026-11-27T17:30:00"},
        {3, "Recurrence", "monthnth"},
        {3, "Instance", "5"},
        {3, "DayOfWeekMask", "32"},
        {3, "PatternEnd", "2027-12-31"},
        {3, "BusyStatus", "3"},
        // An hourly rule: the first occurrence only.
        {4, "Subject", "Stretch"},
        {4, "Recurrence", "none"},
    };
    // One displayed appointment per imported event, in the order of the import.
    std::vector<std::string> shown;
    for (const auto& oid : oids)
        shown.push_back(Ok({"appointment", oid}));
    for (const auto& e : expect)
        EXPECT_EQ(Field(shown[e.item], e.field), e.value) << "item " << e.item << " " << e.field;
    // Body must hold a real line break, seen as \n in the JSON.
    EXPECT_NE(Ok({"--json", "appointment", oids[2]}).find("\"Body\": \"Agenda:\\nStatus, plans\""),
              std::string::npos);
}

TEST_F(HandsetPim, CalendarExportImportsBackTheSame)
{
    const std::vector<std::string> oids =
        AllFields(Ok({"import-ical", kFixtures + "/calendar.ics"}), "oid");
    // A sixth appointment, so the export also covers yearnth recurrence, an attendee response, a
    // zero-minute reminder and sensitivity 1.
    Ok({"add-appointment", "Subject=Yearly nth", "Start=2027-03-09T08:00",
        "End=2027-03-09T08:30", "Recurrence=yearnth", "Occurrences=3",
        "Attendee=Zoe <zoe@example.org>;optional;tentative", "ReminderSet=yes",
        "ReminderMinutes=0", "Sensitivity=1"});
    const std::string file = m_root + "/out.ics";
    // "items" counts the five imported events plus the one added here: 6.
    EXPECT_EQ(Field(Ok({"export-ical", file}), "items"), "6");
    const std::string text = ReadAll(file);
    // Weekly, ten occurrences, Tuesdays and Thursdays. From Tuesday 3 November 2026 they run 3, 5,
    // 10, 12, 17, 19, 24, 26 November and 1, 3 December. This is the 2026-12-03 PatternEnd of the
    // import test, with the deleted and the moved occurrences still counted.
    EXPECT_NE(text.find("RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=TU,TH\r\n"), std::string::npos) << text;
    // The moved occurrence is identified by a time without a trailing Z.
    EXPECT_NE(text.find("RECURRENCE-ID:20261112T140000\r\n"), std::string::npos) << text;

    // A new root, so the re-import does not match UIDs already in m_root.
    const std::string other = NewRoot();
    auto r = Run({"import-ical", file}, other);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // An empty stderr means the re-import reported nothing dropped from the exported file.
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> back = AllFields(r.out, "oid");
    ASSERT_EQ(back.size(), oids.size() + 1);
    for (size_t i = 0; i < back.size(); ++i) {
        // The original oids are taken to be 1 to 6 in import order, as in a fresh root, so they
        // line up with back[i].
        std::string a = Ok({"--json", "appointment", std::to_string(i + 1)});
        std::string b = Ok({"--json", "appointment", back[i]}, other);
        a.erase(0, a.find(','));
        b.erase(0, b.find(','));
        // Personal sensitivity has no iCalendar form and comes back as normal.
        if (a.find("\"Yearly nth\"") != std::string::npos) {
            const size_t at = a.find("\"Sensitivity\": 1");
            ASSERT_NE(at, std::string::npos);
            // 16 is the length of "\"Sensitivity\": 1": 13 characters for the quoted name, then
            // the colon, the blank and the digit.
            a.replace(at, 16, "\"Sensitivity\": 0");
        }
        EXPECT_EQ(b, a) << i;
    }
}

// A file's COUNT is not expanded beyond a bound (the import must not loop for ever); a
// modest one gives the pattern its end date.
TEST_F(HandsetPim, HugeCountsAreKeptButNotExpanded)
{
    const std::string file = m_root + "/count.ics";
    {
        std::ofstream(file) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n"
                               "BEGIN:VEVENT\r\nUID:a@t\r\nDTSTAMP:20260101T000000Z\r\n"
                               "DTSTART:20260105T080000\r\nDTEND:20260105T090000\r\n"
                               "RRULE:FREQ=DAILY;COUNT=2000000000\r\nSUMMARY:Many\r\nEND:VEVENT\r\n"
                               "BEGIN:VEVENT\r\nUID:b@t\r\nDTSTAMP:20260101T000000Z\r\n"
                               "DTSTART:20260105T080000\r\nDTEND:20260105T090000\r\n"
                               "RRULE:FREQ=WEEKLY;BYDAY=MO,FR;COUNT=4\r\nSUMMARY:Few\r\n"
                               "END:VEVENT\r\nEND:VCALENDAR\r\n";
    }
    // Ok returns only once the import has finished, so a success here shows that the huge COUNT
    // did not keep it looping.
    const std::vector<std::string> oids = AllFields(Ok({"import-ical", file}), "oid");
    ASSERT_EQ(oids.size(), 2u);
    const std::string many = Ok({"appointment", oids[0]});
    // 2000000000 still fits a signed 32-bit int, so the count is kept as written but gets no end
    // date.
    EXPECT_EQ(Field(many, "Occurrences"), "2000000000");
    EXPECT_EQ(Field(many, "PatternEnd"), "");
    const std::string few = Ok({"appointment", oids[1]});
    EXPECT_EQ(Field(few, "Occurrences"), "4");
    EXPECT_EQ(Field(few, "PatternEnd"), "2026-01-16");  // Mon 5, Fri 9, Mon 12, Fri 16
}

// ------------------------------------------------------------ refusals

TEST_F(HandsetPim, BadInputIsRefusedAndImportsAreWholeOrNothing)
{
    // The only item that should exist after the refusals below: the check at the end shows that no
    // refused command added or removed anything.
    const std::string contact = Field(Ok({"add-contact", "LastName=Kept"}), "oid");
    const std::string broken = m_root + "/broken.vcf";
    {
        // The first card is complete, but the second has no END:VCARD. A whole-or-nothing import
        // must reject the file without adding "One".
        std::ofstream(broken) << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:One\r\nEND:VCARD\r\n"
                                 "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Two\r\n";
    }
    // Exit code 2 marks an argument that is malformed or out of range. Exit 1 marks a well-formed
    // request that fails: an unknown oid, an oid of the other kind, or a file that is missing, of
    // the wrong kind or broken.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } const cases[] = {
        {{"contact"}, 2},
        {{"contact", "0"}, 2},
        {{"contact", "x1"}, 2},
        {{"contact", "99999999999"}, 2},
        {{"contact", "77"}, 1},
        {{"appointment", contact}, 1},
        {{"delete-appointment", contact}, 1},
        {{"add-contact"}, 2},
        {{"add-contact", "Nickname=x"}, 2},
        {{"add-contact", "FirstName"}, 2},
        {{"add-contact", "Birthday=1999-02-30"}, 2},
        {{"change-contact", contact}, 2},
        {{"add-appointment", "Start=2026-13-01T10:00"}, 2},
        {{"add-appointment", "Start=2026-12-01T10:00", "End=2026-12-01T09:00"}, 2},
        {{"add-appointment", "Start=2026-12-01T10:00", "Recurrence=sometimes"}, 2},
        {{"add-appointment", "BusyStatus=4"}, 2},
        {{"add-appointment", "Attendee=x;maybe"}, 2},
        {{"import-vcard", m_root + "/missing.vcf"}, 1},
        {{"import-vcard", kFixtures + "/calendar.ics"}, 1},
        {{"import-vcard", broken}, 1},
        {{"import-ical", kFixtures + "/contacts.vcf"}, 1},
        {{"import-ical"}, 2},
    };
    for (const auto& c : cases) {
        auto r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << testing::PrintToString(c.args) << r.err;
    }
    // Only the first contact remains, so neither the broken card file nor any refused add created
    // a contact.
    EXPECT_EQ(AllFields(Ok({"contacts"}), "oid"), std::vector<std::string>{contact});
    EXPECT_EQ(Field(Ok({"appointments"}), "appointments"), "0");
}

// ------------------------------------------------------------ notifications

struct Received {
    // A message received by NotifyProc, with its wParam and lParam kept as oid and folder.
    UINT message;
    WPARAM oid;
    LPARAM folder;
    bool operator==(const Received& o) const
    {
        return message == o.message && oid == o.oid && folder == o.folder;
    }
};

// Set only while the notification test collects messages. NotifyProc records nothing while it is
// null, and being thread_local, it only records on the thread that installed it.
thread_local std::vector<Received>* t_received = nullptr;
// A private message that the watchdog posts to end the wait; it lies in the WM_APP range, which is
// left to applications.
constexpr UINT kGiveUp = WM_APP + 0x300;

LRESULT NotifyProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only messages within this range are recorded. The test expects deleted messages too, so it
    // passes only if PIM_ITEM_DELETED_REMOTE lies between these two bounds.
    if (message >= PIM_ITEM_CREATED_REMOTE && message <= PIM_ITEM_CHANGED_REMOTE && t_received)
        t_received->push_back(Received{message, wParam, lParam});
    // Every message, recorded or not, still gets default handling.
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// The simulator adds, changes and deletes a contact and an appointment; a window of
// this process, subscribed to both folders, receives the three messages of each with
// the right OIDs and folders through its GetMessage loop. This process's own changes,
// made first, produce none.
TEST_F(HandsetPim, SimulatorChangesReachAWindowOfThisProcess)
{
    WNDCLASS wc{};
    wc.lpfnWndProc = NotifyProc;
    wc.lpszClassName = u"KavroHandsetPimNotify";
    RegisterClass(&wc);
    // A window of zero size. It is this process's only window of this class, so NotifyProc sees
    // only messages sent to it.
    HWND hwnd = CreateWindow(u"KavroHandsetPimNotify", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    std::vector<Received> received;
    // Collection starts before any change is made, so no early message is missed.
    t_received = &received;

    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp,
                               &p),
              S_OK);
    auto* app = static_cast<IPOutlookApp*>(p);
    // The window is passed to Logon before any folder is subscribed.
    ASSERT_EQ(app->Logon(hwnd), S_OK);
    // Both folders are subscribed to remote changes only, by setting PIMPR_FOLDERNOTIFICATIONS
    // through the folder's IItem interface. Both interfaces are released at once.
    for (INT folder : {olFolderCalendar, olFolderContacts}) {
        IFolder* f = nullptr;
        ASSERT_EQ(app->GetDefaultFolder(folder, &f), S_OK);
        void* item = nullptr;
        ASSERT_EQ(f->QueryInterface(IID_IItem, &item), S_OK);
        CEPROPVAL v{};
        v.propid = PIMPR_FOLDERNOTIFICATIONS;
        v.val.ulVal = PIMFOLDERNOTIFICATION_REMOTE;
        EXPECT_EQ(static_cast<IItem*>(item)->SetProps(0, 1, &v), S_OK);
        static_cast<IItem*>(item)->Release();
        f->Release();
    }

    // Own changes: a contact and an appointment added, changed and deleted here.
    for (INT kind : {olContactItem, olAppointmentItem}) {
        IUnknown* unk = nullptr;
        ASSERT_EQ(app->CreateItem(kind, &unk), S_OK);
        void* item = nullptr;
        ASSERT_EQ(unk->QueryInterface(IID_IItem, &item), S_OK);
        auto* it = static_cast<IItem*>(item);
        EXPECT_EQ(it->Save(), S_OK);
        EXPECT_EQ(it->Save(), S_OK);
        EXPECT_EQ(it->Delete(), S_OK);
        it->Release();
        unk->Release();
    }

    // Each call runs the tool in another process: three contact changes, then three appointment
    // changes. The expected list below follows the same order.
    const std::string c = Field(Ok({"add-contact", "LastName=Remote"}), "oid");
    Ok({"change-contact", c, "FirstName=Rita"});
    Ok({"delete-contact", c});
    const std::string a = Field(Ok({"add-appointment", "Subject=Remote", "Start=2026-12-01T10:00",
                                    "End=2026-12-01T11:00"}),
                                "oid");
    Ok({"change-appointment", a, "Location=There"});
    Ok({"delete-appointment", a});
    // Checked before stoul below, which would throw on an empty oid.
    ASSERT_FALSE(c.empty());
    ASSERT_FALSE(a.empty());

    // A watchdog posts kGiveUp, so that a lost message fails the test instead of
    // blocking GetMessage for ever.
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    const DWORD self = GetCurrentThreadId();
    // Waits up to 30 seconds for stop. If the time runs out, it posts kGiveUp to this thread's
    // queue, which ends the GetMessage loop below.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return stop; }))
            PostThreadMessage(self, kGiveUp, 0, 0);
    });
    MSG msg;
    // The size is checked before GetMessage, so the loop does not block again once six messages
    // are in. It also ends when GetMessage returns 0 or -1, or on kGiveUp.
    while (received.size() < 6 && GetMessage(&msg, nullptr, 0, 0) > 0 && msg.message != kGiveUp)
        DispatchMessage(&msg);
    {
        // stop is set under the lock so the watchdog's predicate sees it. The watchdog is then
        // woken and joined before the shared locals go out of scope.
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    watchdog.join();

    // The tool prints oids as decimal text, while the messages carry them in WPARAM; stoul
    // converts them for the comparison.
    const WPARAM co = static_cast<WPARAM>(std::stoul(c)), ao = static_cast<WPARAM>(std::stoul(a));
    const std::vector<Received> expect = {
        {PIM_ITEM_CREATED_REMOTE, co, olFolderContacts},
        {PIM_ITEM_CHANGED_REMOTE, co, olFolderContacts},
        {PIM_ITEM_DELETED_REMOTE, co, olFolderContacts},
        {PIM_ITEM_CREATED_REMOTE, ao, olFolderCalendar},
        {PIM_ITEM_CHANGED_REMOTE, ao, olFolderCalendar},
        {PIM_ITEM_DELETED_REMOTE, ao, olFolderCalendar},
    };
    // Fewer than six means the watchdog gave up or the loop ended early; more means an extra
    // message was recorded.
    ASSERT_EQ(received.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(received[i].message, expect[i].message) << i;
        EXPECT_EQ(received[i].oid, expect[i].oid) << i;
        EXPECT_EQ(received[i].folder, expect[i].folder) << i;
    }
    // Nothing else is queued: the own changes made no message.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    EXPECT_EQ(received.size(), expect.size());

    app->Logoff();
    app->Release();
    // Cleared before the window is destroyed, so nothing is recorded into the vector once the test
    // is leaving.
    t_received = nullptr;
    DestroyWindow(hwnd);
}

}  // namespace

#endif
