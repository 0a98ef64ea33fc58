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
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/DeviceRoot.h"
#include "tools/handset/Commands.h"
#include "tools/handset/Output.h"

namespace handset {

int Usage()
{
    std::fprintf(stderr,
                 "usage: handset [--root DIR] [--json] COMMAND ...\n"
                 "  stores | folders STORE | list STORE FOLDER | show ENTRYID\n"
                 "  read ENTRYID | unread ENTRYID | delete ENTRYID | move ENTRYID FOLDER\n"
                 "  request-message ENTRYID | request-attachment ENTRYID NUMBER\n"
                 "  compose STORE --to ADDR [--subject S] [--body B] | send ENTRYID\n"
                 "  import-eml STORE FOLDER FILE | export-eml ENTRYID FILE\n"
                 "  ab-add NAME ADDRTYPE ADDRESS [PROXY...] | ab-show ENTRYID\n"
                 "  contacts | contact OID | add-contact FIELD=VALUE... |\n"
                 "  change-contact OID FIELD=VALUE... | delete-contact OID\n"
                 "  appointments | appointment OID | add-appointment FIELD=VALUE... |\n"
                 "  change-appointment OID FIELD=VALUE... | delete-appointment OID\n"
                 "  import-vcard FILE | export-vcard FILE | import-ical FILE | export-ical FILE\n"
                 "  journal\n");
    return 2;
}

}  // namespace handset

int main(int argc, char** argv)
{
    using namespace handset;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            g_json = true;
        } else if (a == "--root") {
            if (i + 1 >= argc)
                return Usage();
            plat::SetDeviceRoot(argv[++i]);
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return Usage();
    if (args[0] == "journal")
        return args.size() == 1 ? RunJournal() : Usage();
    int rc = RunMailCommand(args);
    if (rc == kNotMine)
        rc = RunPimCommand(args);
    return rc == kNotMine ? Usage() : rc;
}
