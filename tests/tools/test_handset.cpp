// handset: the simulator acting on a provisioned store from its own process, and the
// notifications its changes cause in another process (this test program).
#include "handset_fixture.h"

#ifdef KAVRO_TOOL_HANDSET

namespace {

using namespace handsettest;

// The three messages are made in this process before Advise, so their creation is not recorded.
// Each Handset call is a separate process that runs to exit before the next starts, so the order
// of events follows the order of the commands.
TEST_F(HandsetTest, ChangesFromTheSimulatorReachASinkInAnotherProcessInOrder)
{
    const std::string a = AddMessage(u"A");
    const std::string b = AddMessage(u"B");
    const std::string c = AddMessage(u"C", true);
    RecordingSink sink;
    ULONG connection = 0;
    // A null entry ID subscribes to the whole store, for modified and moved events only.
    ASSERT_EQ(m_store->Advise(0, nullptr, fnevObjectModified | fnevObjectMoved, &sink, &connection),
              S_OK);

    auto r1 = Handset({"read", Hex(a)});
    ASSERT_EQ(r1.exitCode, 0) << r1.err;
    auto r2 = Handset({"move", Hex(b), "Deleted Items"});
    ASSERT_EQ(r2.exitCode, 0) << r2.err;
    // "0" is the number of the attachment that AddMessage(…, true) created.
    auto r3 = Handset({"request-attachment", Hex(c), "0"});
    ASSERT_EQ(r3.exitCode, 0) << r3.err;

    // Read: one modification. Move: one move. Attachment request: the attachment's
    // change (reported for its message), then the message's own.
    const std::vector<Event> events = sink.WaitFor(4);
    // Unadvise comes before the checks so that no notification reaches the stack-held sink after
    // this point.
    ASSERT_EQ(m_store->Unadvise(connection), S_OK);
    ASSERT_EQ(events.size(), 4u);

    EXPECT_EQ(events[0].type, fnevObjectModified);
    EXPECT_EQ(events[0].entryId, a);
    EXPECT_EQ(events[0].parent, m_inbox);
    // Marking the message read changes PR_MESSAGE_FLAGS, and that tag comes first.
    EXPECT_EQ(events[0].firstTag, PR_MESSAGE_FLAGS);

    EXPECT_EQ(events[1].type, fnevObjectMoved);
    EXPECT_EQ(events[1].entryId, b);
    // For a move, parent is the destination folder and oldParent is the folder the message left.
    EXPECT_EQ(events[1].parent, m_deleted);
    EXPECT_EQ(events[1].oldParent, m_inbox);

    // Both events name the message c and its Inbox, not the attachment, and both list
    // PR_MSG_STATUS first.
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(events[i].type, fnevObjectModified) << i;
        EXPECT_EQ(events[i].entryId, c) << i;
        EXPECT_EQ(events[i].parent, m_inbox) << i;
        EXPECT_EQ(events[i].firstTag, PR_MSG_STATUS) << i;
    }

    // And the store holds what the simulator did.
    auto shown = Handset({"show", Hex(c)});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // Each show is a fresh process reading the store, so these checks see what was saved, not what
    // the simulator had cached.
    EXPECT_EQ(Field(shown.out, "status"), std::to_string(0x200000));
    // The attachment line is number, file name, size and status. The status is the 0x10000 set in
    // AddMessage, with 0x1000 added by the request.
    EXPECT_EQ(Field(shown.out, "attachment.0"), "0 report.pdf size 0 status " +
                                                     std::to_string(0x10000 | 0x1000));
    EXPECT_EQ(Field(Handset({"show", Hex(a)}).out, "read"), "yes");
    EXPECT_EQ(Field(Handset({"show", Hex(b)}).out, "parent"), Hex(m_deleted));
}

TEST_F(HandsetTest, ListsStoresFoldersAndMessages)
{
    // The "&" in the subject checks that the JSON output keeps it unescaped.
    const std::string a = AddMessage(u"Hello & welcome");
    auto stores = Handset({"stores"});
    ASSERT_EQ(stores.exitCode, 0) << stores.err;
    EXPECT_EQ(Field(stores.out, "stores"), "1");
    EXPECT_EQ(Field(stores.out, "name"), "Kavro Mail");

    // The store name is matched without regard to case.
    auto folders = Handset({"folders", "kavro MAIL"});
    ASSERT_EQ(folders.exitCode, 0) << folders.err;
    // Exactly five folders, each printed on its own "path: " line.
    EXPECT_EQ(Field(folders.out, "folders"), "5");
    for (const char* name : {"Inbox", "Outbox", "Sent Items", "Deleted Items", "Drafts"})
        EXPECT_NE(folders.out.find(std::string("path: ") + name + "\n"), std::string::npos) << name;

    auto list = Handset({"--json", "list", "Kavro Mail", "Inbox"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(list.out.rfind("{\"messages\": [{", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("\"entryid\": \"" + Hex(a) + "\""), std::string::npos);
    EXPECT_NE(list.out.find("\"subject\": \"Hello & welcome\""), std::string::npos);
    EXPECT_NE(list.out.find("\"read\": \"no\""), std::string::npos);

    // A name that matches no folder or store is exit 1, not a usage error.
    EXPECT_EQ(Handset({"list", "Kavro Mail", "Nowhere"}).exitCode, 1);
    EXPECT_EQ(Handset({"list", "No Such Store", "Inbox"}).exitCode, 1);
}

TEST_F(HandsetTest, ComposeSendDeleteAndReadStates)
{
    auto composed = Handset({"compose", "Kavro Mail", "--to", "bob@example.org", "--subject",
                             "Lunch?", "--body", "At noon"});
    ASSERT_EQ(composed.exitCode, 0) << composed.err;
    // The entryid field is already hex, so it is passed to later commands unchanged.
    const std::string id = Field(composed.out, "entryid");
    EXPECT_EQ(Field(composed.out, "folder"), Hex(m_drafts));
    auto shown = Handset({"show", id});
    EXPECT_EQ(Field(shown.out, "subject"), "Lunch?");
    EXPECT_EQ(Field(shown.out, "body"), "At noon");
    EXPECT_EQ(Field(shown.out, "class"), "IPM.Note");
    EXPECT_EQ(Field(shown.out, "recipient.0"), "to bob@example.org");

    // send moves the draft into the Outbox.
    ASSERT_EQ(Handset({"send", id}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", id}).out, "parent"), Hex(m_outbox));

    ASSERT_EQ(Handset({"unread", id}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", id}).out, "read"), "no");
    ASSERT_EQ(Handset({"read", id}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", id}).out, "read"), "yes");

    // delete moves the message to Deleted Items instead of removing it.
    ASSERT_EQ(Handset({"delete", id}).exitCode, 0);
    EXPECT_EQ(Field(Handset({"show", id}).out, "parent"), Hex(m_deleted));

    const std::string m = AddMessage(u"Whole please");
    ASSERT_EQ(Handset({"request-message", Hex(m)}).exitCode, 0);
    // AddMessage cleared the status, so only the bit set by request-message remains.
    EXPECT_EQ(Field(Handset({"show", Hex(m)}).out, "status"), std::to_string(0x1000));
}

// The directory entries a non-SMTP sender refers to, added from another process and
// read back both there and here.
TEST_F(HandsetTest, AddressBookEntriesFromTheSimulator)
{
    // Arguments are the display name, the address type, the address, then any number of proxy
    // addresses.
    auto added = Handset({"ab-add", "Pat Doe", "EX", "/o=Org/cn=pat", "X500:/o=Org/cn=pat",
                          "SMTP:pat@example.org"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    const std::string hex = Field(added.out, "entryid");
    auto shown = Handset({"ab-show", hex});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(Field(shown.out, "name"), "Pat Doe");
    EXPECT_EQ(Field(shown.out, "addrtype"), "EX");
    EXPECT_EQ(Field(shown.out, "address"), "/o=Org/cn=pat");
    // Proxies are numbered from 0, so proxy.1 is the SMTP one given second.
    EXPECT_EQ(Field(shown.out, "proxies"), "2");
    EXPECT_EQ(Field(shown.out, "proxy.1"), "SMTP:pat@example.org");

    std::string id;
    // Turns the hex back into raw ID bytes, two digits at a time.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        id.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    IAddrBook* book = nullptr;
    ASSERT_EQ(m_session->OpenAddressBook(0, nullptr, 0, &book), S_OK);
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    // Opening the entry through this process's address book shows that an entry written by the
    // other process is visible here.
    ASSERT_EQ(book->OpenEntry(static_cast<ULONG>(id.size()),
                              reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &type, &unk),
              S_OK);
    EXPECT_EQ(type, MAPI_MAILUSER);
    unk->Release();
    book->Release();

    // A folder ID is not an address-book entry, so the result is exit 1.
    EXPECT_EQ(Handset({"ab-show", Hex(m_inbox)}).exitCode, 1);
    // Too few arguments is exit 2, the usage error.
    EXPECT_EQ(Handset({"ab-add", "Only Name", "EX"}).exitCode, 2);
}

TEST_F(HandsetTest, BadInputIsRefused)
{
    // Exit 2 means the command line is malformed: no command, an unknown command, a missing ID,
    // "xyz" (not hex), "abc" (odd length), attachment -1, or compose without --to. Exit 1 means
    // the input is well formed but names nothing: 48 zeros, attachment 7 of a message without one,
    // or an unknown folder.
    const std::string a = AddMessage(u"A");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{}, 2},
        {{"fly"}, 2},
        {{"show"}, 2},
        {{"show", "xyz"}, 2},
        {{"show", "abc"}, 2},
        {{"show", std::string(48, '0')}, 1},
        {{"request-attachment", Hex(a), "-1"}, 2},
        {{"request-attachment", Hex(a), "7"}, 1},
        {{"compose", "Kavro Mail", "--subject", "x"}, 2},
        {{"move", Hex(a), "Nowhere"}, 1},
    };
    // Each case is a fresh run; a failure prints its arguments and the tool's stderr.
    for (const auto& c : cases) {
        auto r = Handset(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << testing::PrintToString(c.args) << r.err;
    }
}

// What a new user meets first: help on stdout with exit 0, an unknown option named,
// no store made outside a device root, folder names without regard to case, and
// `show` in words.
TEST_F(HandsetTest, FirstHourHelpErrorsAndWords)
{
    // Help for the whole tool and help for one command behave alike: stdout, exit 0, nothing on
    // stderr.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"list", "--help"}, {"add-contact", "--help"}}) {
        auto r = Handset(args);
        EXPECT_EQ(r.exitCode, 0) << testing::PrintToString(args);
        EXPECT_NE(r.out.find("usage: handset"), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    // Command help is specific: add-contact's help names Email1Address, and list's help does not
    // mention another command.
    EXPECT_NE(Handset({"add-contact", "--help"}).out.find("Email1Address"), std::string::npos);
    EXPECT_EQ(Handset({"list", "--help"}).out.find("import-eml"), std::string::npos);

    auto bad = Handset({"--frobnicate", "stores"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("unknown option --frobnicate"), std::string::npos) << bad.err;
    // The error names the bad option without printing the whole usage text.
    EXPECT_EQ(bad.err.find("import-eml"), std::string::npos) << "not the whole usage: " << bad.err;

    // A directory that is not a device root: refused with the way out, nothing created.
    const std::string empty = m_root + "/not-a-device";
    std::filesystem::create_directory(empty);
    // RunTool is called directly because Handset would insert this test's own root.
    auto none = RunTool(kTool, {"--root", empty, "stores"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find(empty), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("kavro-device create"), std::string::npos) << none.err;
    // The refused run must not create a store file in that directory.
    EXPECT_FALSE(std::filesystem::exists(empty + "/" + kMessageStoreFileName));

    // Folder names without regard to case, like store names.
    const std::string a = AddMessage(u"Case");
    // Both the store name and the folder name are given in capitals.
    EXPECT_EQ(Field(Handset({"list", "KAVRO MAIL", "INBOX"}).out, "messages"), "1");
    // Recipient names and status bits in words.
    IMessage* m = Open<IMessage>(a);
    SPropValue v[3] = {};
    v[0].ulPropTag = PR_EMAIL_ADDRESS;
    v[0].Value.lpszW = const_cast<LPWSTR>(u"pat@example.org");
    v[1].ulPropTag = PR_DISPLAY_NAME;
    v[1].Value.lpszW = const_cast<LPWSTR>(u"Pat Doe");
    v[2].ulPropTag = PR_RECIPIENT_TYPE;
    v[2].Value.ul = MAPI_TO;
    // One recipient row with the three properties above.
    ADRLIST list{1, {ADRENTRY{0, 3, v}}};
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
    SPropValue st[2] = {};
    st[0].ulPropTag = PR_MSG_STATUS;
    // These are the values show must put in words: 0x1000 as "whole-message-requested" and
    // MSGFLAG_READ as "read".
    st[0].Value.ul = 0x1000;
    st[1].ulPropTag = PR_MESSAGE_FLAGS;
    st[1].Value.ul = MSGFLAG_READ;
    ASSERT_EQ(m->SetProps(2, st, nullptr), S_OK);
    m->Release();
    const std::string shown = Handset({"show", Hex(a)}).out;
    EXPECT_EQ(Field(shown, "recipient.0.name"), "Pat Doe") << shown;
    EXPECT_EQ(Field(shown, "status.words"), "whole-message-requested") << shown;
    EXPECT_EQ(Field(shown, "flags.words"), "read") << shown;
}

// The mail program's entry points from the simulator, and the journal they write,
// read back as one valid JSON document.
TEST_F(HandsetTest, MailProgramCallsShowInTheJournal)
{
    // mail-folder and mail-show each add one journal entry. The failing mail-show adds none, which
    // is why the journal count below is 2.
    const std::string a = AddMessage(u"Shown");
    EXPECT_EQ(Handset({"mail-folder", "Kavro Mail", "Inbox"}).exitCode, 0);
    EXPECT_EQ(Handset({"mail-show", Hex(a)}).exitCode, 0);
    EXPECT_EQ(Handset({"mail-show", std::string(48, '0')}).exitCode, 1);
    {
        // Appends a cut-off line that the tool must skip. The text output counts 2 entries, and
        // the JSON output reports skipped: 1. The block closes the file before the tool reads it.
        std::ofstream(m_root + "/journal.jsonl", std::ios::app) << "{\"torn";
    }
    auto text = Handset({"journal"});
    EXPECT_EQ(Field(text.out, "journal"), "2") << text.out;
    EXPECT_NE(text.out.find("mail.display"), std::string::npos) << text.out;
    auto json = Handset({"--json", "journal"});
    ASSERT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.out.rfind("{\"journal\": [{", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"skipped\": 1"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"kind\": \"mail.switch-folder\""), std::string::npos) << json.out;
}

}  // namespace

#endif
