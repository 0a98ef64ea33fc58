// CMailStore: the index of one account's Maildir++ and the changes handsets
// write back into it.
//
// Folders: the root is the Inbox (kind 1); ".Sent", ".Sent Items", ".Sent
// Messages" are Sent Items (3); ".Drafts" is Drafts (4); ".Trash", ".Deleted
// Items", ".Deleted Messages" are Deleted Items (6); every other ".X" or ".X.Y"
// is a subfolder of the Inbox (of ".X" for ".X.Y"), named by its last component
// decoded from IMAP modified UTF-7. The Outbox (2) is virtual. Missing Sent,
// Drafts and Trash folders are created by the first scan.
//
// Messages: a file of new/ or cur/, keyed by its unique name (the file name up
// to ":2,"); its flags are the letters after ":2,". Server ids are 2^40 + n,
// given out in order and never reused while the server runs; with a sid book
// (SetSidBook, before the first scan) they come from the book and stay the
// same across restarts.
//
// Changes are Maildir-safe: flags only by rename (letters sorted after ":2,"),
// a message taken out of new/ goes to cur/, a deleted one moves to
// .Trash/cur/ (no Trash folder: flag T in place); nothing is rewritten in place.
//
// Threads: every operation may be called from any thread (one lock).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/kavro-server/SidBook.h"

namespace kserver {

constexpr uint64_t kFirstServerId = 1ull << 40;

struct MailFolder {
    uint64_t sid = 0;
    std::string dir;      // "" for the root, else ".Name" as on disk
    int kind = 1;         // FOLDER_TYPE
    std::string name;     // UTF-8 display name
    std::string path;     // "Inbox\\X\\Y" for subfolders, the name for top-level ones
    uint64_t parent = 0;  // sid of the parent folder; 0: top level
    bool isVirtual = false;   // the Outbox: no directory
};

struct MailMessage {
    uint64_t sid = 0;
    uint64_t folder = 0;  // sid
    std::string unique;   // the file name up to ":2,"
    std::string file;     // path below the root: "cur/NAME:2,S" or ".Sent/new/NAME"
    std::string flags;    // letters after ":2,"
    uint64_t size = 0;
    time_t mtime = 0;
    bool Seen() const { return flags.find('S') != std::string::npos; }
    bool Trashed() const { return flags.find('T') != std::string::npos; }
};

// Decodes an IMAP modified UTF-7 name (RFC 3501 5.1.3) to UTF-8; the text as it
// stands when it is not valid.
std::string DecodeModifiedUtf7(const std::string& text);

class CMailStore {
public:
    explicit CMailStore(std::string root);
    CMailStore(const CMailStore&) = delete;
    CMailStore& operator=(const CMailStore&) = delete;

    const std::string& Root() const { return m_root; }
    // Ids come from `book` from now on (it outlives the store). Ids the book
    // cannot give are numbered in memory from 2^40 + 2^39, far from the book's.
    void SetSidBook(ISidBook* book);

    // Reads the folders and messages again; a message whose unique name is
    // known keeps its sid (in another folder it gets a new one). False with
    // `error` when the root cannot be read.
    bool Scan(std::string& error);

    std::vector<MailFolder> Folders() const;
    // The messages of every folder, newest (mtime) first.
    std::vector<MailMessage> Messages() const;
    // The same listing, shared: built once after each change of the store and
    // handed to every caller until the next change (sessions walk it on every
    // pass).
    std::shared_ptr<const std::vector<MailMessage>> Listing() const;
    bool FindMessage(uint64_t sid, MailMessage& out) const;
    bool FindFolder(uint64_t sid, MailFolder& out) const;
    // The sid of the first folder of a kind; 0 when none.
    uint64_t FolderOfKind(int kind) const;

    // Adds or removes the Seen flag; false when the message is gone.
    bool SetSeen(uint64_t sid, bool seen);
    // Moves the message into the Trash folder (or flags it T when there is none,
    // or when it is in the Trash already). *movedTo: the sid of the Trash copy,
    // 0 when flagged in place. False when the message is gone.
    bool Delete(uint64_t sid, uint64_t* movedTo = nullptr);

    std::string FullPath(const MailMessage& m) const { return m_root + "/" + m.file; }

    // Stores a new message in the first folder of `kind` with `flags`: written
    // in tmp/, fsynced, renamed into cur/ (into new/, without flags, for a
    // delivery). Returns its sid (0 on failure). `unique`: the file's unique
    // name (letters, digits, '.', '-'), chosen by the caller so that storing the
    // same message again finds the first copy and writes nothing; "" for a
    // fresh name.
    uint64_t StoreMessage(int kind, const std::string& bytes, const std::string& flags, bool delivery = false,
                          const std::string& unique = std::string());
    // The sid of the message whose Message-ID is `id` (without brackets); 0
    // when none. Message-IDs are read once per message and kept.
    uint64_t FindByMessageId(const std::string& id);
    // A fresh server id for an object that is not a file here.
    uint64_t AllocateSid();

private:
    uint64_t FolderSidLocked(const std::string& dir);
    uint64_t MessageSidLocked(uint64_t folder, const std::string& unique);
    bool RenameLocked(MailMessage& m, const std::string& dir, const std::string& flags);
    void ScanFolderLocked(const MailFolder& folder, std::map<std::string, MailMessage>& found);

    const std::string m_root;
    mutable std::mutex m_mutex;
    uint64_t m_nextSid = kFirstServerId;
    ISidBook* m_book = nullptr;
    std::vector<MailFolder> m_folders;
    std::map<uint64_t, MailMessage> m_messages;           // by sid
    std::map<std::string, uint64_t> m_byUnique;           // unique name -> sid
    std::map<uint64_t, std::string> m_messageIds;         // sid -> Message-ID, read on demand
    mutable std::shared_ptr<const std::vector<MailMessage>> m_listing;   // null: changed since built
};

}  // namespace kserver
