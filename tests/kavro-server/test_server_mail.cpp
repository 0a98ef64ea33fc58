// Serving a Maildir: the folder index, the mail items, and the push, read and
// delete exchanges with a scripted handset.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Items/Directory.h"
#include "Items/FolderType.h"
#include "Items/Mail.h"
#include "Platform/CodePage.h"
#include "ServerHarness.h"
#include "tools/kavro-server/MailBuilder.h"
#include "tools/kavro-server/MailStore.h"

using kstest::Bytes;
using kstest::CScriptedHandset;
using kstest::CServerHarness;
namespace fs = std::filesystem;

namespace {

// Converts a CRMString to UTF-8 so it can be compared with string literals; a null buffer is read
// as the empty literal instead.
std::string Utf8(const CRMString& s)
{
    const WCHAR* w = s;
    return plat::WideToUtf8(std::u16string_view(w ? w : u"", static_cast<size_t>(s.GetLength())));
}

// Creates the root and the cur, new and tmp subdirectories of a Maildir; the empty suffix is what
// creates the root itself.
void MakeMaildir(const std::string& path)
{
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        fs::create_directories(path + sub);
}

// Writes a message file with the given mtime (seconds since 1970).
void WriteMessage(const std::string& path, const std::string& text, time_t mtime)
{
    // The temporary stream is flushed and closed at the end of this statement, before utime runs,
    // so the write cannot overwrite the times set next; access time and modification time both
    // become mtime.
    std::ofstream(path, std::ios::binary) << text;
    utimbuf times{mtime, mtime};
    ::utime(path.c_str(), &times);
}

// An RFC 5322 date `agoSeconds` before now.
std::string DateAgo(time_t agoSeconds)
{
    // gmtime_r gives UTC fields, which matches the fixed +0000 offset written by the format.
    const time_t t = ::time(nullptr) - agoSeconds;
    tm u {};
    ::gmtime_r(&t, &u);
    char text[64];
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S +0000", &u);
    return text;
}

// Subject, Message-ID and body all carry the subject, so tests can tell messages apart by subject,
// and a longer subject gives a larger file.
std::string Message(const std::string& subject, const std::string& date = "Tue, 1 Dec 2026 10:00:00 +0000")
{
    return "From: \"Bob B\" <bob@example.com>\r\nTo: anna@example.com, \"C\" <c@example.com>\r\n"
           "Subject: " +
           subject + "\r\nDate: " + date + "\r\nMessage-ID: <" + subject +
           "@x>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello " + subject + "\r\n";
}

TEST(MailStore, FolderKindsNamesAndModifiedUtf7)
{
    kstest::CTempDir dir;
    const std::string root = dir.Path() + "/m";
    MakeMaildir(root);
    // The leading dot and the dot-separated segments follow the Maildir++ layout, so
    // ".Projects.Q..." is a child of ".Projects". Names containing & are modified UTF-7 and are
    // expected to come out as the UTF-8 names in the table below.
    for (const char* f : {".Sent Messages", ".Deleted Items", ".Projects", ".Projects.Q&AOQ-1", ".&ZeVnLIqe-"})
        MakeMaildir(root + "/" + f);
    kserver::CMailStore store(root);
    std::string error;
    ASSERT_TRUE(store.Scan(error)) << error;
    struct Want {
        const char* name;
        int kind;
        const char* path;
        bool topLevel;
    };
    // Five standard folders are always listed under the names the handset shows, whatever their
    // names on disk; for example ".Sent Messages" is listed as "Sent Items". User folders are
    // inbox-kind children of Inbox, with backslash-separated paths.
    const Want wants[] = {
        {"Inbox", FOLDER_TYPE_INBOX, "Inbox", true},
        {"Outbox", FOLDER_TYPE_OUTBOX, "Outbox", true},
        {"Sent Items", FOLDER_TYPE_SENT, "Sent Items", true},
        {"Deleted Items", FOLDER_TYPE_DELETED, "Deleted Items", true},
        {"Drafts", FOLDER_TYPE_DRAFTS, "Drafts", true},
        {"Projects", FOLDER_TYPE_INBOX, "Inbox\\Projects", false},
        {"Q\xc3\xa4" "1", FOLDER_TYPE_INBOX, "Inbox\\Projects\\Q\xc3\xa4" "1", false},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", FOLDER_TYPE_INBOX, "Inbox\\\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", false},
    };
    const auto folders = store.Folders();
    // The exact count also proves that no second folder was made next to the Sent and Trash names
    // already in use.
    EXPECT_EQ(std::size(wants), folders.size());
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        const auto it = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.name == w.name; });
        ASSERT_NE(folders.end(), it);
        EXPECT_EQ(w.kind, it->kind);
        EXPECT_EQ(w.path, it->path);
        EXPECT_EQ(w.topLevel, it->parent == 0);
        EXPECT_GE(it->sid, kserver::kFirstServerId);
    }
    // The missing Drafts was created on disk; the Sent and Trash names in use were kept.
    EXPECT_TRUE(fs::is_directory(root + "/.Drafts/cur"));
    EXPECT_FALSE(fs::exists(root + "/.Sent"));
    EXPECT_FALSE(fs::exists(root + "/.Trash"));
}

TEST(MailStore, ReadStateAndDeletionAreRenames)
{
    kstest::CTempDir dir;
    const std::string root = dir.Path() + "/m";
    MakeMaildir(root);
    WriteMessage(root + "/new/1000.a.host", Message("one"), 1000);
    kserver::CMailStore store(root);
    std::string error;
    ASSERT_TRUE(store.Scan(error));
    auto messages = store.Messages();
    ASSERT_EQ(1u, messages.size());
    const uint64_t sid = messages[0].sid;
    // Marking a message seen moves its file from new/ to cur/ and appends the ":2,S" info suffix,
    // which is how Maildir stores flags in the file name.
    ASSERT_TRUE(store.SetSeen(sid, true));
    EXPECT_TRUE(fs::exists(root + "/cur/1000.a.host:2,S"));
    EXPECT_FALSE(fs::exists(root + "/new/1000.a.host"));
    // Another process's rename is found by the next scan; the sid stays.
    fs::rename(root + "/cur/1000.a.host:2,S", root + "/cur/1000.a.host:2,FS");
    // The flags are read back from the file name, so a rename made by another process shows up
    // after a rescan while the sid stays the same.
    ASSERT_TRUE(store.Scan(error));
    kserver::MailMessage m;
    ASSERT_TRUE(store.FindMessage(sid, m));
    EXPECT_EQ("FS", m.flags);
    // Clearing Seen removes only the S letter and leaves F in place.
    ASSERT_TRUE(store.SetSeen(sid, false));
    EXPECT_TRUE(fs::exists(root + "/cur/1000.a.host:2,F"));
    uint64_t trashCopy = 0;
    // Delete moves the file into .Trash/cur under the same name and reports the sid of the trash
    // copy, which differs from the old sid; after that the old sid finds nothing and SetSeen on it
    // fails.
    ASSERT_TRUE(store.Delete(sid, &trashCopy));
    EXPECT_TRUE(fs::exists(root + "/.Trash/cur/1000.a.host:2,F"));
    EXPECT_NE(0u, trashCopy);
    EXPECT_NE(sid, trashCopy);
    EXPECT_FALSE(store.FindMessage(sid, m));
    EXPECT_FALSE(store.SetSeen(sid, true));
}

// Rescans see every change another process makes: an added file with its own
// size and time, a file renamed new/ -> cur/ (same sid, the size and time of the
// file now under that name), a removal.
TEST(MailStore, RescansFollowAddsMovesAndRemovals)
{
    kstest::CTempDir dir;
    const std::string root = dir.Path() + "/m";
    MakeMaildir(root);
    WriteMessage(root + "/new/1.a.host", Message("one"), 1000);
    WriteMessage(root + "/cur/2.a.host:2,S", Message("two"), 2000);
    kserver::CMailStore store(root);
    std::string error;
    ASSERT_TRUE(store.Scan(error)) << error;
    // Keyed by the Maildir unique name, which is the part before ":2,", because the flag suffix
    // changes when a file moves.
    std::map<std::string, kserver::MailMessage> before;
    for (const auto& m : store.Messages())
        before[m.unique] = m;
    ASSERT_EQ(2u, before.size());

    // Three changes happen between the two scans: message 3 is added, message 1 moves to cur/ and
    // is rewritten, and message 2 is removed.
    WriteMessage(root + "/new/3.a.host", Message("three, a longer one"), 3000);
    // The same unique name under cur/, rewritten meanwhile by its mover.
    fs::remove(root + "/new/1.a.host");
    WriteMessage(root + "/cur/1.a.host:2,S", Message("one, moved and longer"), 4000);
    fs::remove(root + "/cur/2.a.host:2,S");
    ASSERT_TRUE(store.Scan(error)) << error;

    struct Want {
        const char* unique;
        const char* file;
        std::string text;
        time_t mtime;
    };
    // Message 2 is absent from the expected list: a file that was removed drops out of the list.
    const Want wants[] = {
        {"1.a.host", "cur/1.a.host:2,S", Message("one, moved and longer"), 4000},
        {"3.a.host", "new/3.a.host", Message("three, a longer one"), 3000},
    };
    const auto after = store.Messages();
    ASSERT_EQ(std::size(wants), after.size());
    for (const Want& w : wants) {
        SCOPED_TRACE(w.unique);
        const auto it = std::find_if(after.begin(), after.end(), [&](const auto& m) { return m.unique == w.unique; });
        ASSERT_NE(after.end(), it);
        EXPECT_EQ(w.file, it->file);
        // Size and mtime must come from the file now on disk, not from the values cached by the
        // first scan.
        EXPECT_EQ(w.text.size(), it->size);
        EXPECT_EQ(w.mtime, it->mtime);
    }
    // A move within the folder keeps the sid; newest first.
    EXPECT_EQ(before["1.a.host"].sid, after[0].sid);
    EXPECT_EQ("1.a.host", after[0].unique);
    EXPECT_EQ("S", after[0].flags);
}

TEST(MailBuilder, FieldsOfASmallMessage)
{
    kstest::CTempDir dir;
    const std::string path = dir.Path() + "/msg";
    // Two Received headers, an encoded-word From and Subject, a group in To, X-Priority, and a
    // multipart body with an attachment.
    WriteMessage(path,
                 "Received: from a by b; Wed, 2 Dec 2026 08:30:00 +0100\r\n"
                 "Received: from c by d; Wed, 2 Dec 2026 07:00:00 +0000\r\n"
                 "From: =?utf-8?q?J=C3=BCrgen?= <j@example.com>\r\n"
                 "To: team: a@example.com, \"B\" <b@example.com>;\r\n"
                 "Cc: c@example.com\r\n"
                 "Subject: =?iso-8859-1?q?Gr=FC=DFe?=\r\n"
                 "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
                 "X-Priority: 1\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
                 "--XX\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                 "Sch=F6n\r\n--XX\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment; "
                 "filename=notes.txt\r\n\r\nnot the body\r\n--XX--\r\n",
                 2000000000);
    CMail mail;
    // The fields are the path, the Maildir flag letters, the mtime and a body length cap; 0 means
    // no cut, as the next test shows.
    ASSERT_TRUE(kserver::BuildMail({path, "RS", 2000000000, 0}, mail));
    // The ISO-8859-1 encoded-word is decoded and the text comes back as UTF-8.
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f" "e", Utf8(mail.GetSubject()));
    EXPECT_EQ("\"J\xc3\xbcrgen\" <j@example.com>", Utf8(mail.GetFrom()));
    ASSERT_EQ(2, mail.GetTo().GetSize());
    // The group label "team:" and its closing ";" are dropped, and the group's members become
    // plain recipients.
    EXPECT_EQ("a@example.com", Utf8(mail.GetTo()[0]));
    EXPECT_EQ("\"B\" <b@example.com>", Utf8(mail.GetTo()[1]));
    ASSERT_EQ(1, mail.GetCc().GetSize());
    // The first part is decoded from quoted-printable; "Sch\xc3\xb6n" is 6 bytes in UTF-8, so only
    // those are compared, and the attachment text is not part of the body.
    EXPECT_EQ("Sch\xc3\xb6n", Utf8(mail.GetBody()).substr(0, 6));
    // The topmost Received: date, in UTC.
    EXPECT_EQ(2026, mail.GetDeliveryDate().wYear);
    EXPECT_EQ(2, mail.GetDeliveryDate().wDay);
    EXPECT_EQ(7, mail.GetDeliveryDate().wHour);
    EXPECT_EQ(30, mail.GetDeliveryDate().wMinute);
    EXPECT_EQ(1, mail.GetSendDate().wDay);
    // The letters "RS" give read and replied, and X-Priority 1 gives high importance.
    EXPECT_EQ(CMail::kMailRead | CMail::kMailReplied | CMail::kMailHighImportance, mail.GetMailFlags());
    EXPECT_EQ(CMail::kNoOrigRemoteId, mail.OrigRemoteId());
}

TEST(MailBuilder, DeliveryDateFallsBackToDateThenMtimeAndBodiesAreCut)
{
    kstest::CTempDir dir;
    const std::string path = dir.Path() + "/msg";
    WriteMessage(path, Message("plain"), 1700000000);
    CMail mail;
    // With no Received header, the Date header (1 Dec, 10:00 UTC) is used; a cap of 3 keeps "Hel"
    // of "Hello plain" and sets kTrunkBodyCut.
    ASSERT_TRUE(kserver::BuildMail({path, "", 1700000000, 3}, mail));
    EXPECT_EQ(1, mail.GetDeliveryDate().wDay);
    EXPECT_EQ(10, mail.GetDeliveryDate().wHour);
    EXPECT_EQ("Hel", Utf8(mail.GetBody()));
    EXPECT_EQ(CMail::kTrunkBodyCut, mail.GetTrunkMode());

    WriteMessage(path, "From: a@example.com\r\nSubject: undated\r\n\r\nx\r\n", 1700000000);
    CMail undated;
    // With no Received and no Date header, the mtime 1700000000 is used, which is 14 Nov 2023 in
    // UTC; a cap of 0 leaves the trunk mode at 0.
    ASSERT_TRUE(kserver::BuildMail({path, "", 1700000000, 0}, undated));
    EXPECT_EQ(2023, undated.GetDeliveryDate().wYear);
    EXPECT_EQ(11, undated.GetDeliveryDate().wMonth);
    EXPECT_EQ(14, undated.GetDeliveryDate().wDay);
    EXPECT_EQ(0u, undated.GetTrunkMode());
}

// ----- end to end -----

struct MailHarness {
    // The config callback runs while the harness is being built: it takes account 0's maildir
    // path, fills that Maildir with two messages and sets resendAfter to 2.
    MailHarness()
        : harness([this](kserver::ServerConfig& c) {
              root = c.accounts[0].maildir;
              MakeMaildir(root);
              // Inside the handset's default window of 7 days.
              WriteMessage(root + "/new/100.older.host", Message("older", DateAgo(7200)), 1000000000);
              // The cur/ file has an empty flag list after ":2,", so it starts unread; "newer" has
              // both the later Date header and the later mtime.
              WriteMessage(root + "/cur/200.newer.host:2,", Message("newer", DateAgo(3600)), 1100000000);
              c.resendAfter = 2;
          })
    {
    }
    // root is declared before harness, so it is constructed first and the callback's assignment
    // survives; if the order were swapped, root would be constructed after the callback and would
    // wipe the path.
    std::string root;
    CServerHarness harness;
};

// What the scripted handset acknowledged: server id -> (its id, type).
using Accepted = std::map<uint64_t, std::pair<uint64_t, uint32_t>>;

// Acknowledges every ADD with a handset id of its own (from 500 up) until
// `mails` mail ADDs arrived; returns the mail ADDs in order.
std::vector<std::unique_ptr<CFTAddCommand>> AcceptAll(CScriptedHandset& handset, size_t mails,
                                                      std::vector<std::unique_ptr<CFTAddCommand>>* folders = nullptr,
                                                      Accepted* accepted = nullptr)
{
    // A 5000 ms wait with no ADD ends the loop early, so callers must check how many mails came
    // back.
    std::vector<std::unique_ptr<CFTAddCommand>> got;
    uint64_t nextHid = 500;
    while (got.size() < mails) {
        auto add = handset.NextAs<CFTAddCommand>(5000);
        if (!add)
            break;
        auto* ack = new CFTAddAckCommand;
        ack->m_Descr = add->ReceivedDescr();
        // The handset id replaces Local in the echoed descriptor; accepted maps the server's id to
        // that handset id and the item type.
        ack->m_Descr.Local = nextHid++;
        ack->m_Result = 1000;
        if (accepted)
            (*accepted)[add->m_Descr.Local] = {ack->m_Descr.Local, add->m_Descr.Type};
        handset.Send(ack);
        // Folder ADDs are acknowledged as well but don't count toward mails.
        if (add->m_Descr.Type == ITEM_TYPE_FOLDER) {
            if (folders)
                folders->push_back(std::move(add));
        } else {
            got.push_back(std::move(add));
        }
    }
    return got;
}

TEST(ServerMail, FreshSyncPushesFoldersThenMailNewestFirst)
{
    MailHarness h;
    CScriptedHandset handset(h.harness.Port());
    // Setting all 11 entries to 1 makes every folder kind sync, so all the folders are pushed.
    const int everyKind[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    handset.Account().SetFolderTypesToSync(everyKind);
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x51, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    std::vector<std::unique_ptr<CFTAddCommand>> folders;
    auto mails = AcceptAll(handset, 2, &folders);
    ASSERT_EQ(2u, mails.size());
    // Inbox first, the account as parent of the top-level folders.
    ASSERT_GE(folders.size(), 5u);
    auto* inbox = dynamic_cast<CDirectory*>(folders[0]->GetItem());
    ASSERT_TRUE(inbox);
    EXPECT_EQ(FOLDER_TYPE_INBOX, inbox->GetFolderType());
    EXPECT_EQ(1, inbox->GetLocalSharing());
    EXPECT_EQ(1, inbox->GetRemoteSharing());
    for (const auto& f : folders) {
        // 7 is the account id passed to Handshake, which makes it the parent of each top-level
        // folder.
        EXPECT_EQ(7u, f->m_Descr.Parent);
        EXPECT_EQ(UNDEFINED_KEY, f->m_Descr.Remote);
        EXPECT_EQ(DB_STATE_ADD, f->m_Descr.State);
    }
    for (const auto& m : mails) {
        // Each mail's parent is Inbox's server id, which is the Local field of the first folder
        // ADD.
        EXPECT_EQ(folders[0]->m_Descr.Local, m->m_Descr.Parent);
        EXPECT_EQ(ITEM_TYPE_MAIL, m->m_Descr.Type);
        EXPECT_EQ(UNDEFINED_KEY, m->m_Descr.Remote);
    }
    auto* first = dynamic_cast<CMail*>(mails[0]->GetItem());
    ASSERT_TRUE(first);
    EXPECT_EQ("newer", Utf8(first->GetSubject()));
    EXPECT_EQ("older", Utf8(dynamic_cast<CMail*>(mails[1]->GetItem())->GetSubject()));
    EXPECT_EQ(std::string::npos, h.harness.Events().find("violation"));
}

TEST(ServerMail, HandsetReadAndDeleteAreWrittenBackAndAcknowledged)
{
    MailHarness h;
    CScriptedHandset handset(h.harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x52, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    auto mails = AcceptAll(handset, 2);
    ASSERT_EQ(2u, mails.size());
    // mails[1] is the older message, because mail is pushed newest first.
    const uint64_t older = mails[1]->m_Descr.Local;

    auto* read = new CFTUpdateReadCommand;
    // The first field is the handset's id and the second is the server's; the acknowledgement
    // swaps the two and keeps the rest.
    read->m_Descr = ItemDescriptor{501, older, 900, ITEM_TYPE_MAIL, DB_STATE_UPDATE, CMail::kMailRead};
    handset.Send(read);
    auto readAck = handset.NextAs<CFTUpdateReadAckCommand>();
    ASSERT_TRUE(readAck);
    EXPECT_EQ(1000u, readAck->m_Result);
    EXPECT_EQ((ItemDescriptor{older, 501, 900, ITEM_TYPE_MAIL, DB_STATE_UPDATE, CMail::kMailRead}), readAck->m_Descr);
    // The read flag is written back to disk: the file moves from new/ to cur/ with S.
    EXPECT_TRUE(fs::exists(h.root + "/cur/100.older.host:2,S"));

    auto* del = new CFTDeleteCommand;
    del->m_Descr = ItemDescriptor{501, older, 900, ITEM_TYPE_MAIL, DB_STATE_DELETE, 0};
    handset.Send(del);
    auto delAck = handset.NextAs<CFTDeleteAckCommand>();
    ASSERT_TRUE(delAck);
    EXPECT_EQ(1000u, delAck->m_Result);
    // The deleted file moves into .Trash/cur and keeps its S flag.
    EXPECT_TRUE(fs::exists(h.root + "/.Trash/cur/100.older.host:2,S"));
    // The Trash copy is not pushed to this device.
    EXPECT_FALSE(handset.Next(1500));
}

TEST(ServerMail, ServerSideChangesArePushed)
{
    MailHarness h;
    CScriptedHandset handset(h.harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x53, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    Accepted accepted;
    auto mails = AcceptAll(handset, 2, nullptr, &accepted);
    ASSERT_EQ(2u, mails.size());
    const uint64_t newer = mails[0]->m_Descr.Local;
    const uint64_t older = mails[1]->m_Descr.Local;
    // Let the acknowledgements arrive before the change.
    ASSERT_TRUE(kstest::WaitFor([&] {
        size_t n = 0;
        const std::string events = h.harness.Events();
        for (size_t at = events.find("\"dir\":\"in\",\"cmd\":\"ADD ACK\""); at != std::string::npos;
             at = events.find("\"dir\":\"in\",\"cmd\":\"ADD ACK\"", at + 1))
            ++n;
        return n == accepted.size();
    }));

    // Another program marks the newer mail read and deletes the older one.
    fs::rename(h.root + "/cur/200.newer.host:2,", h.root + "/cur/200.newer.host:2,S");
    fs::remove(h.root + "/new/100.older.host");
    // RescanAccount makes the server pick up the disk changes right away instead of waiting.
    h.harness.Server().RescanAccount(kstest::kUser);
    std::unique_ptr<CFTUpdateReadCommand> read;
    std::unique_ptr<CFTDeleteCommand> del;
    // The order of the two pushes isn't fixed, so each is sorted by its command.
    for (int i = 0; i < 2; ++i) {
        auto c = handset.Next(5000);
        ASSERT_TRUE(c);
        if (c->GetCommand() == FOLDER_TREE_COMMAND_UPDATE_READ)
            read.reset(static_cast<CFTUpdateReadCommand*>(c.release()));
        else if (c->GetCommand() == FOLDER_TREE_COMMAND_DELETE)
            del.reset(static_cast<CFTDeleteCommand*>(c.release()));
    }
    ASSERT_TRUE(read);
    ASSERT_TRUE(del);
    // In a server push, the server id comes first and the handset id from accepted second, with
    // the parent as sent in the original ADD.
    EXPECT_EQ((ItemDescriptor{newer, accepted[newer].first, mails[0]->m_Descr.Parent, ITEM_TYPE_MAIL,
                              DB_STATE_UPDATE, CMail::kMailRead}),
              read->m_Descr);
    EXPECT_EQ((ItemDescriptor{older, accepted[older].first, mails[1]->m_Descr.Parent, ITEM_TYPE_MAIL,
                              DB_STATE_DELETE, 0}),
              del->m_Descr);
}

TEST(ServerMail, ReconnectionChecksumCoversConfirmedMappings)
{
    MailHarness h;
    Accepted accepted;
    {
        CScriptedHandset handset(h.harness.Port());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
        ASSERT_EQ(1000u, handset.Handshake(7, 0x54, true));
        ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
        auto mails = AcceptAll(handset, 2, nullptr, &accepted);
        ASSERT_EQ(2u, mails.size());
        ASSERT_TRUE(kstest::WaitFor([&] {
            size_t n = 0;
            const std::string events = h.harness.Events();
            for (size_t at = events.find("\"dir\":\"in\",\"cmd\":\"ADD ACK\""); at != std::string::npos;
                 at = events.find("\"dir\":\"in\",\"cmd\":\"ADD ACK\"", at + 1))
                ++n;
            return n == accepted.size();
        }));
    }
    // The checksum is a wrapping 32-bit sum over the confirmed mappings of type + handset id +
    // server id; one mapping with handset id 500 adds 500 + its type + its sid, modulo 2^32.
    uint32_t expected = 0;
    for (const auto& [sid, hidType] : accepted)
        expected += hidType.second + static_cast<uint32_t>(hidType.first) + static_cast<uint32_t>(sid);
    CScriptedHandset again(h.harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, again.Login());
    // false marks a reconnection of the same device, so the checksum covers the mappings stored
    // from the first session.
    ASSERT_EQ(1000u, again.Handshake(7, 0x54, false));
    auto crc = again.NextAs<CFTInitCRCCommand>();
    ASSERT_TRUE(crc);
    EXPECT_EQ(expected, crc->m_CRC);
    EXPECT_NE(0u, expected);
    // Nothing is pushed again: every mapping is confirmed.
    EXPECT_FALSE(again.NextAs<CFTAddCommand>(1000));
}

TEST(ServerMail, OutboxMailIsSentOnceAndMovedToSentItems)
{
    MailHarness h;
    CScriptedHandset handset(h.harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x55, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    std::vector<std::unique_ptr<CFTAddCommand>> folders;
    Accepted accepted;
    ASSERT_EQ(2u, AcceptAll(handset, 2, &folders, &accepted).size());
    uint64_t outboxSid = 0;
    // Picks the Outbox folder's server id out of the pushed folder ADDs.
    for (const auto& f : folders)
        if (static_cast<CDirectory*>(f->GetItem())->GetFolderType() == FOLDER_TYPE_OUTBOX)
            outboxSid = f->m_Descr.Local;
    ASSERT_NE(0u, outboxSid);
    // The handset addresses the Outbox by the id it gave that folder in its acknowledgement.
    const uint64_t outboxHid = accepted[outboxSid].first;

    auto outgoing = [&](bool withRecipient) {
        auto* add = new CFTAddCommand;
        // 900 is the handset's own id for the new mail, and the remote id is not known yet.
        add->m_Descr = ItemDescriptor{900, UNDEFINED_KEY, outboxHid, ITEM_TYPE_MAIL, DB_STATE_ADD, 0};
        auto* mail = new CMail;
        if (withRecipient) {
            CStringArray to;
            CRMString x("\"Xavier\" <x@example.com>");
            to.Add(x);
            mail->SetTo(to);
        }
        mail->SetSubject(CRMString("Lunch?"));
        mail->SetBody(CRMString("At noon."));
        add->SetItem(mail);
        return add;
    };
    handset.Send(outgoing(true));
    auto ack = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(1000u, ack->m_Result);
    const uint64_t sid = ack->m_Descr.Local;
    EXPECT_GE(sid, kserver::kFirstServerId);
    // The acknowledgement names the Outbox by its server id and carries a newly assigned server id
    // for the mail.
    EXPECT_EQ((ItemDescriptor{sid, 900, outboxSid, ITEM_TYPE_MAIL, DB_STATE_ADD, 0}), ack->m_Descr);
    // After sending, the server takes the mail out of the Outbox by pushing a DELETE, which the
    // handset acknowledges.
    auto del = handset.NextAs<CFTDeleteCommand>();
    ASSERT_TRUE(del);
    EXPECT_EQ((ItemDescriptor{sid, 900, outboxSid, ITEM_TYPE_MAIL, DB_STATE_DELETE, 0}), del->m_Descr);
    auto* delAck = new CFTDeleteAckCommand;
    delAck->m_Descr = del->ReceivedDescr();
    delAck->m_Result = 1000;
    handset.Send(delAck);

    std::vector<std::string> sent;
    // Exactly one stored copy in .Sent/cur, marked seen, with a From of the account user and a
    // generated Message-Id.
    for (const auto& e : fs::directory_iterator(h.root + "/.Sent/cur"))
        sent.push_back(e.path().string());
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find(":2,S"));
    const std::string text = kstest::ReadFile(sent[0]);
    EXPECT_NE(std::string::npos, text.find("Subject: Lunch?"));
    EXPECT_NE(std::string::npos, text.find("x@example.com"));
    EXPECT_NE(std::string::npos, text.find("From: anna@example.com"));
    EXPECT_NE(std::string::npos, text.find("Message-Id: <"));
    EXPECT_NE(std::string::npos, text.find("At noon."));

    // The same ADD again: the same answer, nothing sent twice.
    handset.Send(outgoing(true));
    auto again = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(again);
    EXPECT_EQ(ack->m_Descr, again->m_Descr);
    EXPECT_EQ(1000u, again->m_Result);
    // No recipient: refused with a text; still one stored copy, none pushed back.
    auto* lonely = outgoing(false);
    // A new handset id, 901, so this ADD isn't taken as a repeat of 900.
    lonely->m_Descr.Local = 901;
    handset.Send(lonely);
    auto refused = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(refused);
    // 1001 is the refusal, and the payload is "No recipients" in UTF-16LE: 13 characters, 26
    // bytes.
    EXPECT_EQ(1001u, refused->m_Result);
    EXPECT_EQ(std::string("N\0o\0 \0r\0e\0c\0i\0p\0i\0e\0n\0t\0s\0", 26),
              std::string(refused->m_Payload.begin(), refused->m_Payload.end()));
    EXPECT_FALSE(handset.Next(1500));
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(h.root + "/.Sent/cur"))
        ++files;
    EXPECT_EQ(1u, files);
    EXPECT_EQ(std::string::npos, h.harness.Events().find("violation"));
}

}  // namespace
