// handset: the simulator. From its own process it acts as the user, the handset's
// mail program and its contacts/calendar application on the stores of a device root.
//
//   handset [--root DIR] [--json] COMMAND ...
//   mail:
//     stores                              the message stores
//     folders STORE                       every folder of a store, as paths
//     list STORE FOLDER                   the messages of a folder ("Inbox/Sub")
//     show ENTRYID                        one message with recipients and attachments
//     read ENTRYID | unread ENTRYID       sets or clears the read flag
//     delete ENTRYID                      moves the message to Deleted Items
//     move ENTRYID FOLDER                 moves it to a folder of its store
//     request-message ENTRYID             asks for the whole message
//     request-attachment ENTRYID NUMBER   asks for one attachment
//     compose STORE --to ADDR [--subject S] [--body B]   a new message in Drafts
//     send ENTRYID                        moves a message into the Outbox
//     import-eml STORE FOLDER FILE        a MIME message file as a new message
//     export-eml ENTRYID FILE             a message as a MIME message file ("-": stdout)
//     ab-add NAME ADDRTYPE ADDRESS [PROXY...]   an address-book (directory) entry
//     ab-show ENTRYID                     an address-book entry with its proxy addresses
//   contacts and calendar (OID: the item's object id in decimal):
//     contacts | appointments             every item of the folder
//     contact OID | appointment OID       one item with all its fields
//     add-contact FIELD=VALUE...          a new contact
//     change-contact OID FIELD=VALUE...   changes the named fields
//     delete-contact OID
//     add-appointment FIELD=VALUE...      a new appointment (see PimCommands.cpp)
//     change-appointment OID FIELD=VALUE...
//     delete-appointment OID
//     import-vcard FILE | export-vcard FILE        contacts as vCard 3.0
//     import-ical FILE | export-ical FILE          appointments as iCalendar
//   journal                               the device's event journal
//
// Stores are named by display name (case-blind), messages by their entry id in hex.
// Text output by default; --json prints one JSON document. Exit codes: 0 done,
// 1 failed (the reason on stderr), 2 bad command line.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/DeviceRoot.h"
#include "tools/handset/Commands.h"
#include "tools/handset/Output.h"

namespace handset {

namespace {

// The file every device root holds (written by `kavro-device create`); handset works
// only on a directory that has it, so it never makes a store somewhere else.
constexpr const char* kDeviceMarkerFileName = "device.profile";

struct CommandUsage {
    const char* command;
    const char* text;
};
const CommandUsage kUsage[] = {
    {"stores", "stores                              the message stores"},
    {"folders", "folders STORE                       every folder of a store, as paths"},
    {"list", "list STORE FOLDER                   the messages of a folder (\"Inbox/Sub\")"},
    {"show", "show ENTRYID                        one message with recipients and attachments"},
    {"read", "read ENTRYID | unread ENTRYID       sets or clears the read flag"},
    {"unread", "read ENTRYID | unread ENTRYID       sets or clears the read flag"},
    {"delete", "delete ENTRYID                      moves the message to Deleted Items"},
    {"move", "move ENTRYID FOLDER                 moves it to a folder of its store"},
    {"request-message", "request-message ENTRYID             asks for the whole message"},
    {"request-attachment", "request-attachment ENTRYID NUMBER   asks for one attachment"},
    {"compose", "compose STORE --to ADDR [--subject S] [--body B]   a new message in Drafts"},
    {"send", "send ENTRYID                        moves a message into the Outbox"},
    {"import-eml", "import-eml STORE FOLDER FILE        a MIME message file as a new message"},
    {"export-eml", "export-eml ENTRYID FILE             a message as a MIME file (\"-\": stdout)"},
    {"ab-add", "ab-add NAME ADDRTYPE ADDRESS [PROXY...]   an address-book (directory) entry"},
    {"ab-show", "ab-show ENTRYID                     an address-book entry with its proxies"},
    {"contacts", "contacts                            every contact"},
    {"contact", "contact OID                         one contact with all its fields"},
    {"add-contact", "add-contact FIELD=VALUE...          a new contact"},
    {"change-contact", "change-contact OID FIELD=VALUE...   changes the named fields"},
    {"delete-contact", "delete-contact OID"},
    {"appointments", "appointments                        every appointment"},
    {"appointment", "appointment OID                     one appointment with all its fields"},
    {"add-appointment", "add-appointment FIELD=VALUE...      a new appointment"},
    {"change-appointment", "change-appointment OID FIELD=VALUE..."},
    {"delete-appointment", "delete-appointment OID"},
    {"import-vcard", "import-vcard FILE | export-vcard FILE   contacts as vCard 3.0"},
    {"export-vcard", "import-vcard FILE | export-vcard FILE   contacts as vCard 3.0"},
    {"import-ical", "import-ical FILE | export-ical FILE     appointments as iCalendar"},
    {"export-ical", "import-ical FILE | export-ical FILE     appointments as iCalendar"},
    {"mail-folder", "mail-folder STORE FOLDER            the mail program shows a folder"},
    {"mail-show", "mail-show ENTRYID                   the mail program shows a message"},
    {"mail-compose", "mail-compose STORE [--to A] [--subject S]   the mail program starts a message"},
    {"journal", "journal                             the device's event journal"},
    {"send-meeting-request",
     "send-meeting-request OID [STORE]    the mail program sends the appointment's meeting request"},
    {"respond", "respond ENTRYID accept|decline|tentative   answers a meeting request"},
    {"foreground", "foreground CLASS [TITLE] | foreground none   a window of the simulator in front"},
};

std::string g_command;  // the command being run, for Usage()

const CommandUsage* UsageOf(const std::string& command)
{
    for (const auto& u : kUsage)
        if (command == u.command)
            return &u;
    return nullptr;
}

void PrintFields(FILE* to, const std::string& command)
{
    if (command.find("contact") != std::string::npos)
        std::fprintf(to, "  fields (names without regard to case): %s\n", ContactFieldList().c_str());
    else if (command.find("appointment") != std::string::npos)
        std::fprintf(to, "  fields (names without regard to case): %s\n",
                     AppointmentFieldList().c_str());
}

void PrintHelp(const std::string& command)
{
    if (const CommandUsage* u = UsageOf(command)) {
        std::printf("usage: handset [--root DIR] [--json] %s\n", u->text);
        PrintFields(stdout, command);
        return;
    }
    std::printf("usage: handset [--root DIR] [--json] COMMAND ...\n"
                "Acts on the device root DIR (default: $KAVRO_DEVICE_ROOT, else\n"
                "~/.local/share/kavro/device; make one with `kavro-device create`).\n"
                "Stores are named by display name, messages by entry id in hex,\n"
                "contacts and appointments by OID. `handset COMMAND --help` for one command.\n"
                "commands:\n");
    std::string last;
    for (const auto& u : kUsage) {
        if (u.text == last)
            continue;
        last = u.text;
        std::printf("  %s\n", u.text);
    }
}

}  // namespace

int Usage()
{
    if (const CommandUsage* u = UsageOf(g_command)) {
        std::fprintf(stderr, "handset: wrong arguments for %s; usage: handset %s\n",
                     g_command.c_str(), u->text);
        PrintFields(stderr, g_command);
        return 2;
    }
    std::fprintf(stderr, "handset: unknown command %s (see handset --help)\n", g_command.c_str());
    return 2;
}

}  // namespace handset

int main(int argc, char** argv)
{
    using namespace handset;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            PrintHelp(args.empty() ? std::string() : args[0]);
            return 0;
        }
        if (a == "--json") {
            g_json = true;
        } else if (a == "--root") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "handset: --root needs a directory (see handset --help)\n");
                return 2;
            }
            plat::SetDeviceRoot(argv[++i]);
        } else if (args.empty() && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "handset: unknown option %s (see handset --help)\n", a.c_str());
            return 2;
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) {
        PrintHelp("");
        return 2;
    }
    g_command = args[0];
    if (!UsageOf(g_command))
        return Usage();
    const std::string root = plat::DeviceRoot();
    struct stat st;
    if (root.empty() || stat((root + "/" + kDeviceMarkerFileName).c_str(), &st) != 0) {
        std::fprintf(stderr,
                     "handset: no device at %s: create one with `kavro-device create --root %s`"
                     " (or give --root DIR)\n",
                     root.empty() ? "(no device root)" : root.c_str(), root.c_str());
        return 1;
    }
    if (args[0] == "journal")
        return args.size() == 1 ? RunJournal() : Usage();
    if (args[0] == "foreground")
        return RunForeground(args);
    int rc = RunMailCommand(args);
    if (rc == kNotMine)
        rc = RunPimCommand(args);
    if (rc == kNotMine)
        rc = RunMeetingCommand(args);
    return rc == kNotMine ? Usage() : rc;
}
