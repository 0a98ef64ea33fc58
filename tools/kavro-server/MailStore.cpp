/*
 * Keeps an in-memory view of a Maildir tree: its folders, the messages in each one's new and cur
 * directories, and the server ids (sids) given to both. Scan rebuilds everything from disk,
 * reusing a sid when the same folder directory or the same message unique name in the same folder
 * was seen before, and otherwise asks the optional ISidBook or a local counter. SetSeen, Delete
 * and StoreMessage change files by rename only and then update the maps, resetting the cached
 * sorted listing. All public methods lock m_mutex; the *Locked helpers expect it already held.
 * FindByMessageId fills a cache of Message-ID headers lazily and reads files outside the lock.
 */
#include "tools/kavro-server/MailStore.h"

#include "tools/kavro-server/MailBuilder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kserver {

namespace {

// Maps a Maildir folder directory to a handset folder kind and the name shown for it.
struct KindName {
    const char* dir;
    int kind;
    const char* name;
};

// Folder kinds of the handset (FOLDER_TYPE).
constexpr int kInbox = 1;
constexpr int kSent = 3;
constexpr int kDrafts = 4;
constexpr int kDeleted = 6;

// Several common directory names map to each special kind; Scan keeps only the first of each kind
// in sorted order.
const KindName kSpecial[] = {
    {".Sent", kSent, "Sent Items"},           {".Sent Items", kSent, "Sent Items"},
    {".Sent Messages", kSent, "Sent Items"},  {".Drafts", kDrafts, "Drafts"},
    {".Trash", kDeleted, "Deleted Items"},    {".Deleted Items", kDeleted, "Deleted Items"},
    {".Deleted Messages", kDeleted, "Deleted Items"},
};

bool IsDir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder and its cur, new and tmp subdirectories with mode 0700; directories that
// already exist count as success.
bool MakeMaildir(const std::string& path)
{
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
        const std::string p = path + sub;
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Makes a rename in that directory durable; every caller ignores the result.
bool FsyncDir(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Standard UTF-8 encoding by code point size: 0xE9 gives C3 A9, 0x20AC gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The modified UTF-7 alphabet of IMAP folder names, which uses ',' where standard Base64 uses '/'.
int Base64Index(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

// Splits a file name into its unique part and its flags.
void SplitName(const std::string& name, std::string& unique, std::string& flags)
{
    // Example: "123.abc:2,RS" gives unique "123.abc" and flags "RS"; a name without ":2," is all
    // unique and has no flags.
    const size_t info = name.find(":2,");
    if (info == std::string::npos) {
        unique = name;
        flags.clear();
    } else {
        unique = name.substr(0, info);
        flags = name.substr(info + 3);
    }
}

// Sorted and without repeats, as Maildir names expect: "SRS" gives "RS".
std::string SortedFlags(std::string flags)
{
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    return flags;
}

}  // namespace

// Decodes IMAP modified UTF-7 folder names into UTF-8; an unterminated '&' run or a character
// outside the alphabet returns the whole input unchanged.
std::string DecodeModifiedUtf7(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const size_t end = text.find('-', i + 1);
        if (end == std::string::npos)
            return text;
        // "&-" is the escaped form of a literal '&'.
        if (end == i + 1) {
            out += '&';
            i = end;
            continue;
        }
        std::vector<uint16_t> units;
        uint32_t bits = 0;
        int count = 0;
        // Six bits are added for each character and a 16-bit unit is taken once 16 are collected;
        // bits left over at the end are dropped. Example "&AOk-": A=0, O=14, k=36 give 932 over 18
        // bits, and 932 >> 2 = 0xE9, which is "é".
        for (size_t j = i + 1; j < end; ++j) {
            const int v = Base64Index(text[j]);
            if (v < 0)
                return text;
            bits = (bits << 6) | static_cast<uint32_t>(v);
            count += 6;
            if (count >= 16) {
                count -= 16;
                units.push_back(static_cast<uint16_t>((bits >> count) & 0xFFFF));
            }
        }
        // A high surrogate followed by a low one is joined into one code point; any other unit is
        // encoded on its own.
        for (size_t k = 0; k < units.size(); ++k) {
            uint32_t cp = units[k];
            if (cp >= 0xD800 && cp < 0xDC00 && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
                units[k + 1] < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
                ++k;
            }
            AppendUtf8(out, cp);
        }
        i = end;
    }
    return out;
}

CMailStore::CMailStore(std::string root) : m_root(std::move(root)) {}

// Messages are keyed by unique name, so a unique found in two places keeps the one scanned last
// (cur after new, later folders after earlier ones). Dot entries are skipped, as are names that
// are not regular files.
void CMailStore::ScanFolderLocked(const MailFolder& folder, std::map<std::string, MailMessage>& found)
{
    const std::string base = folder.dir.empty() ? m_root : m_root + "/" + folder.dir;
    for (const char* sub : {"new", "cur"}) {
        DIR* d = ::opendir((base + "/" + sub).c_str());
        if (!d)
            continue;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            MailMessage m;
            SplitName(e->d_name, m.unique, m.flags);
            m.file = (folder.dir.empty() ? "" : folder.dir + "/") + sub + "/" + e->d_name;
            m.folder = folder.sid;
            // A Maildir file is never rewritten under its name: one seen before
            // at this very path keeps its size and time, and only new names cost
            // a stat (a rescan runs on every change of a large Maildir).
            if (const auto k = m_byUnique.find(m.unique); k != m_byUnique.end()) {
                const auto seen = m_messages.find(k->second);
                if (seen != m_messages.end() && seen->second.file == m.file) {
                    m.size = seen->second.size;
                    m.mtime = seen->second.mtime;
                    found[m.unique] = std::move(m);
                    continue;
                }
            }
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                continue;
            m.size = static_cast<uint64_t>(st.st_size);
            m.mtime = st.st_mtime;
            found[m.unique] = std::move(m);
        }
        ::closedir(d);
    }
}

// With a book set, locally counted ids start no lower than kFirstServerId + 2^39.
void CMailStore::SetSidBook(ISidBook* book)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_book = book;
    if (book)
        m_nextSid = std::max<uint64_t>(m_nextSid, kFirstServerId + (uint64_t{1} << 39));
}

// The book's id for this directory wins; 0 from the book, or no book, uses the next local counter
// value.
uint64_t CMailStore::FolderSidLocked(const std::string& dir)
{
    const uint64_t sid = m_book ? m_book->FolderSid(dir) : 0;
    return sid != 0 ? sid : m_nextSid++;
}

uint64_t CMailStore::MessageSidLocked(uint64_t folder, const std::string& unique)
{
    const uint64_t sid = m_book ? m_book->MessageSid(folder, unique) : 0;
    return sid != 0 ? sid : m_nextSid++;
}

// The root check runs before locking; on success every map is replaced, so a folder or message no
// longer on disk disappears from the store.
bool CMailStore::Scan(std::string& error)
{
    if (!IsDir(m_root)) {
        error = "not a directory: " + m_root;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Brackets every id lookup of this scan in BeginBatch and EndBatch, with EndBatch also run on
    // early exit.
    struct Batch {
        ISidBook* book;
        explicit Batch(ISidBook* b) : book(b) { if (book) book->BeginBatch(); }
        ~Batch() { if (book) book->EndBatch(); }
    } batch(m_book);
    // Folders: the root, the special ones (created when missing), the rest.
    std::vector<std::string> dirs;
    if (DIR* d = ::opendir(m_root.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // A subfolder is a dot directory that has a cur subdirectory; "." is excluded by the
            // length test and ".." by name.
            if (name.size() > 1 && name[0] == '.' && name != ".." && IsDir(m_root + "/" + name + "/cur"))
                dirs.push_back(name);
        }
        ::closedir(d);
    }
    // A Sent, Drafts or Trash folder is created only when none of that kind's names exists; if
    // creating it fails, the scan goes on without it.
    const KindName kNeeded[] = {{".Sent", kSent, ""}, {".Drafts", kDrafts, ""}, {".Trash", kDeleted, ""}};
    for (const KindName& needed : kNeeded) {
        bool present = false;
        for (const KindName& k : kSpecial)
            if (k.kind == needed.kind && std::find(dirs.begin(), dirs.end(), k.dir) != dirs.end())
                present = true;
        if (!present && MakeMaildir(m_root + "/" + needed.dir))
            dirs.push_back(needed.dir);
    }
    // Sorting puts ".X" before ".X.Y", so a parent folder is already in `folders` when its
    // children are added below.
    std::sort(dirs.begin(), dirs.end());   // ".X" before ".X.Y"

    auto known = [&](const std::string& dir) -> const MailFolder* {
        for (const MailFolder& f : m_folders)
            if (f.dir == dir)
                return &f;
        return nullptr;
    };
    std::vector<MailFolder> folders;
    // A folder keeps its old sid when a non-virtual folder with the same directory was known; the
    // Outbox is handled apart since it shares the root's empty directory.
    auto add = [&](MailFolder f) {
        if (const MailFolder* k = known(f.dir); k && !k->isVirtual)
            f.sid = k->sid;
        else
            f.sid = FolderSidLocked(f.dir);
        folders.push_back(f);
    };
    add(MailFolder{0, "", kInbox, "Inbox", "Inbox", 0});
    const uint64_t inbox = folders[0].sid;
    // The virtual Outbox has no directory and no messages on disk; its sid is kept across scans
    // and first comes from the "#outbox" key.
    MailFolder outbox{0, "", 2, "Outbox", "Outbox", 0, true};
    for (const MailFolder& f : m_folders)
        if (f.isVirtual)
            outbox.sid = f.sid;
    if (outbox.sid == 0)
        outbox.sid = FolderSidLocked("#outbox");
    folders.push_back(outbox);
    std::vector<int> taken;
    for (const std::string& dir : dirs) {
        const KindName* special = nullptr;
        // Example: ".Deleted Items" sorts before ".Trash", so with both present the first becomes
        // the Deleted Items folder and ".Trash" is skipped.
        for (const KindName& k : kSpecial)
            if (dir == k.dir)
                special = &k;
        if (special) {
            // One folder of each special kind: the first name found wins.
            if (std::find(taken.begin(), taken.end(), special->kind) != taken.end())
                continue;
            taken.push_back(special->kind);
            add(MailFolder{0, dir, special->kind, special->name, special->name, 0});
            continue;
        }
        // ".X.Y": a subfolder of ".X" (of the Inbox when ".X" is not there).
        const size_t lastDot = dir.rfind('.');
        // Example: ".Work.Old" has parent ".Work", path "Inbox\Work\Old" and name "Old"; without
        // ".Work" it hangs under the Inbox as "Inbox\Old".
        const std::string parentDir = lastDot == 0 ? std::string() : dir.substr(0, lastDot);
        uint64_t parent = inbox;
        std::string parentPath = "Inbox";
        for (const MailFolder& f : folders)
            if (!parentDir.empty() && f.dir == parentDir) {
                parent = f.sid;
                parentPath = f.path;
            }
        const std::string name = DecodeModifiedUtf7(dir.substr(lastDot + 1));
        add(MailFolder{0, dir, kInbox, name, parentPath + "\\" + name, parent});
    }
    m_folders = folders;

    std::map<std::string, MailMessage> found;
    for (const MailFolder& f : m_folders)
        if (!f.isVirtual)
            ScanFolderLocked(f, found);
    std::map<uint64_t, MailMessage> messages;
    std::map<std::string, uint64_t> byUnique;
    for (auto& [unique, m] : found) {
        const auto it = m_byUnique.find(unique);
        // A message keeps its sid only when its unique was known in the same folder; a message
        // moved to another folder outside the server gets a new id.
        if (it != m_byUnique.end() && m_messages.count(it->second) && m_messages[it->second].folder == m.folder)
            m.sid = it->second;
        else
            m.sid = MessageSidLocked(m.folder, unique);
        byUnique[unique] = m.sid;
        messages[m.sid] = m;
    }
    m_messages = std::move(messages);
    m_listing.reset();
    m_byUnique = std::move(byUnique);
    // Cached Message-IDs of messages that no longer exist are dropped.
    std::erase_if(m_messageIds, [&](const auto& entry) { return !m_messages.count(entry.first); });
    return true;
}

std::vector<MailFolder> CMailStore::Folders() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_folders;
}

std::vector<MailMessage> CMailStore::Messages() const
{
    return *Listing();
}

// Built once under the lock and shared until the next change; a caller's pointer stays a valid
// snapshot after a later reset.
std::shared_ptr<const std::vector<MailMessage>> CMailStore::Listing() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_listing) {
        auto out = std::make_shared<std::vector<MailMessage>>();
        out->reserve(m_messages.size());
        for (const auto& [sid, m] : m_messages)
            out->push_back(m);
        // Newest modification time first; equal times are ordered by sid, higher first.
        std::stable_sort(out->begin(), out->end(), [](const MailMessage& a, const MailMessage& b) {
            return a.mtime != b.mtime ? a.mtime > b.mtime : a.sid > b.sid;
        });
        m_listing = std::move(out);
    }
    return m_listing;
}

bool CMailStore::FindMessage(uint64_t sid, MailMessage& out) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_messages.find(sid);
    if (it == m_messages.end())
        return false;
    out = it->second;
    return true;
}

bool CMailStore::FindFolder(uint64_t sid, MailFolder& out) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const MailFolder& f : m_folders)
        if (f.sid == sid) {
            out = f;
            return true;
        }
    return false;
}

// Only top-level folders count, so kInbox gives the root Inbox and not a subfolder; 0 when no such
// folder exists.
uint64_t CMailStore::FolderOfKind(int kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const MailFolder& f : m_folders)
        if (f.kind == kind && f.parent == 0)
            return f.sid;
    return 0;
}

// The file always ends up in the directory's cur with sorted flags, which also moves a message out
// of new; its folder and sid are left as they are.
bool CMailStore::RenameLocked(MailMessage& m, const std::string& dir, const std::string& flags)
{
    const std::string sorted = SortedFlags(flags);
    const std::string name = m.unique + ":2," + sorted;
    const std::string file = (dir.empty() ? "" : dir + "/") + "cur/" + name;
    // Nothing is renamed when the name would not change, e.g. flags "SR" when the file already
    // carries "RS".
    if (file == m.file)
        return true;
    if (::rename((m_root + "/" + m.file).c_str(), (m_root + "/" + file).c_str()) != 0)
        return false;
    const std::string target = m_root + (dir.empty() ? "" : "/" + dir) + "/cur";
    FsyncDir(target);
    m.file = file;
    m.flags = sorted;
    m_listing.reset();
    return true;
}

// Every 'S' is removed first, so setting seen twice does not repeat the flag.
bool CMailStore::SetSeen(uint64_t sid, bool seen)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_messages.find(sid);
    if (it == m_messages.end())
        return false;
    MailMessage& m = it->second;
    std::string flags = m.flags;
    flags.erase(std::remove(flags.begin(), flags.end(), 'S'), flags.end());
    if (seen)
        flags += 'S';
    std::string dir;
    for (const MailFolder& f : m_folders)
        if (f.sid == m.folder)
            dir = f.dir;
    return RenameLocked(m, dir, flags);
}

// `movedTo` is 0 unless the message was moved to another folder.
bool CMailStore::Delete(uint64_t sid, uint64_t* movedTo)
{
    if (movedTo)
        *movedTo = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_messages.find(sid);
    if (it == m_messages.end())
        return false;
    MailMessage& m = it->second;
    const MailFolder* trash = nullptr;
    for (const MailFolder& f : m_folders)
        if (f.kind == kDeleted && f.parent == 0)
            trash = &f;
    // Without a trash folder, or for a message already in it, the file stays where it is and only
    // gets the Maildir 'T' flag.
    if (!trash || trash->sid == m.folder) {
        std::string dir;
        for (const MailFolder& f : m_folders)
            if (f.sid == m.folder)
                dir = f.dir;
        return RenameLocked(m, dir, m.flags + "T");
    }
    const uint64_t trashSid = trash->sid;
    // The copy is made and the old entry erased only after the rename succeeded; on failure the
    // store is unchanged.
    if (!RenameLocked(m, trash->dir, m.flags))
        return false;
    // In another folder it is another message with a new id.
    MailMessage moved = m;
    m_messages.erase(it);
    moved.sid = MessageSidLocked(trashSid, moved.unique);
    moved.folder = trashSid;
    m_byUnique[moved.unique] = moved.sid;
    m_messages[moved.sid] = moved;
    m_listing.reset();
    if (movedTo)
        *movedTo = moved.sid;
    return true;
}

uint64_t CMailStore::AllocateSid()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t sid = m_book ? m_book->NewSid() : 0;
    return sid != 0 ? sid : m_nextSid++;
}

// Returns the new sid, or 0 when there is no top-level folder of that kind or writing fails. With
// `chosenUnique`, an existing message of that name in the same folder is returned without writing,
// so a repeated store is harmless.
uint64_t CMailStore::StoreMessage(int kind, const std::string& bytes, const std::string& flags, bool delivery,
                                  const std::string& chosenUnique)
{
    static std::atomic<uint64_t> counter{0};
    std::lock_guard<std::mutex> lock(m_mutex);
    const MailFolder* folder = nullptr;
    for (const MailFolder& f : m_folders)
        if (f.kind == kind && f.parent == 0 && !f.isVirtual)
            folder = &f;
    if (!folder)
        return 0;
    const std::string dir = folder->dir.empty() ? m_root : m_root + "/" + folder->dir;
    if (!chosenUnique.empty()) {
        // Stored before (perhaps by a server that stopped before it answered).
        const auto it = m_byUnique.find(chosenUnique);
        if (it != m_byUnique.end() && m_messages.count(it->second) && m_messages[it->second].folder == folder->sid)
            return it->second;
    }
    // Without a chosen name the unique is built from time, process id and a process-wide counter,
    // so two stores in the same second still differ.
    const std::string unique = !chosenUnique.empty()
                                   ? chosenUnique
                                   : std::to_string(::time(nullptr)) + ".P" + std::to_string(::getpid()) + "Q" +
                                         std::to_string(++counter) + ".kavro-server";
    const std::string tmp = dir + "/tmp/" + unique;
    if (!chosenUnique.empty())
        ::unlink(tmp.c_str());   // left by a server that stopped while writing it
    // O_EXCL refuses an existing temporary file, so a name collision fails instead of overwriting.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    // A short write counts as failure; the data is fsynced before the rename so the visible file
    // is never partial.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    MailMessage m;
    m.unique = unique;
    m.flags = delivery ? std::string() : SortedFlags(flags);
    // A delivered message goes to new without flags; any other goes to cur with its sorted flags.
    m.file = (folder->dir.empty() ? "" : folder->dir + "/") +
             (delivery ? "new/" + unique : "cur/" + unique + ":2," + m.flags);
    if (!ok || ::rename(tmp.c_str(), (m_root + "/" + m.file).c_str()) != 0) {
        ::unlink(tmp.c_str());
        return 0;
    }
    FsyncDir(dir + (delivery ? "/new" : "/cur"));
    // The stat result is not checked; on failure the zeroed size and time are stored.
    struct stat st {};
    ::stat((m_root + "/" + m.file).c_str(), &st);
    m.size = static_cast<uint64_t>(st.st_size);
    m.mtime = st.st_mtime;
    m.folder = folder->sid;
    m.sid = MessageSidLocked(m.folder, unique);
    m_byUnique[unique] = m.sid;
    m_messages[m.sid] = m;
    m_listing.reset();
    return m.sid;
}

// An empty id always gives 0; a cached match returns at once in sid order, before any file is
// read.
uint64_t CMailStore::FindByMessageId(const std::string& id)
{
    if (id.empty())
        return 0;
    std::vector<std::pair<uint64_t, std::string>> unread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [sid, m] : m_messages) {
            const auto it = m_messageIds.find(sid);
            if (it == m_messageIds.end())
                unread.emplace_back(sid, m_root + "/" + m.file);
            else if (it->second == id)
                return sid;
        }
    }
    // Headers are read without the lock; a file renamed meanwhile is read next time.
    std::vector<std::pair<uint64_t, std::string>> read;
    // A file that cannot be stat'ed is not cached and is tried again next call; a file without a
    // Message-ID caches "" and is not read again.
    for (const auto& [sid, path] : unread) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            read.emplace_back(sid, MessageIdOf(path));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t found = 0;
    // Results for messages removed in the meantime are skipped; among new matches the lowest sid
    // wins because the map iterates in sid order.
    for (auto& [sid, messageId] : read) {
        if (!m_messages.count(sid))
            continue;
        if (messageId == id && found == 0)
            found = sid;
        m_messageIds[sid] = std::move(messageId);
    }
    return found;
}

}  // namespace kserver
