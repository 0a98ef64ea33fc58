// CServerSession, the serving of a Maildir: pushing folders and mail to the
// handset, its acknowledgements, the window and resends, and the handset's
// changes written back (read state, deletions).
#include <algorithm>
#include <ctime>
#include <map>

#include "Items/Directory.h"
#include "Items/FolderType.h"
#include "Items/Mail.h"
#include "Items/SyncRules.h"
#include "Platform/CodePage.h"
#include "kavrolib/src/EngineTypes.h"
#include "tools/kavro-server/MailBuilder.h"
#include "tools/kavro-server/MailStore.h"
#include "tools/kavro-server/ServerLog.h"
#include "tools/kavro-server/ServerSession.h"
#include "tools/kavro-server/SessionLink.h"
#include "tools/kavro-server/SyncServer.h"

namespace kserver {

namespace {

// Bounds the index into m_folderTypes. FolderWanted refuses any folder kind at or above it, and
// any negative kind.
constexpr uint32_t kFolderTypes = 11;

// Whole seconds of the monotonic clock, used for lastSend, resendAfter and the rescan deadline.
uint64_t NowSeconds()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

CRMString Wide(const std::string& utf8)
{
    const std::u16string w = plat::Utf8ToWide(utf8);
    return CRMString(reinterpret_cast<const WCHAR*>(w.c_str()));
}

}  // namespace

// Folds the HTML wire types onto plain mail and attachment, so mappings record one type per kind.
// Every other type passes through unchanged.
uint32_t CServerSession::MapTypeOf(uint32_t wireType)
{
    if (wireType == ITEM_TYPE_HTML_MAIL)
        return ITEM_TYPE_MAIL;
    if (wireType == ITEM_TYPE_HTML_ATTACHMENT)
        return ITEM_TYPE_ATTACHMENT;
    return wireType;
}

// Sums type + hid + sid, each cut to 32 bits, over the confirmed mappings that are not
// attachments; overflow wraps as unsigned arithmetic. A mapping with hid 10 and sid 5 adds its
// type plus 15.
uint32_t CServerSession::InitCrcSum() const
{
    // Called with the device locked.
    uint32_t sum = 0;
    for (const auto& [sid, m] : m_device->mappings)
        if (m.confirmed && m.type != ITEM_TYPE_ATTACHMENT)
            sum += m.type + static_cast<uint32_t>(m.hid) + static_cast<uint32_t>(sid);
    return sum;
}

void CServerSession::StartPushing()
{
    // Called with the device locked, once the database identity is agreed:
    // every command still unacknowledged goes out again.
    for (auto& [sid, m] : m_device->mappings) {
        // An unacknowledged ADD reverts to kNone, so PumpMail builds it afresh as a new item. An
        // in-flight read or delete keeps its op, and the third pass of PumpMail re-derives it from
        // the store.
        if (m.inFlight) {
            m.inFlight = false;
            if (m.op == Mapping::kAdd)
                m.op = Mapping::kNone;
        }
        // Items refused on an earlier connection are tried again. With m_nextRescan at 0, the next
        // PumpMail rescans the Maildir first.
        m.failed = false;
    }
    m_filtered.clear();
    m_nextRescan = 0;
}

bool CServerSession::FolderWanted(const MailFolder& folder) const
{
    // Inbox and Outbox are always wanted at top level. Their subfolders are wanted only while bit
    // 0 of m_deviceFlags is clear. With that bit set, every subfolder is refused. Otherwise the
    // kind must be in range and enabled in m_folderTypes.
    if (folder.kind == FOLDER_TYPE_INBOX || folder.kind == FOLDER_TYPE_OUTBOX)
        return folder.parent == 0 || !(m_deviceFlags & 1u);
    if (folder.parent != 0 && (m_deviceFlags & 1u))
        return false;
    if (folder.kind < 0 || static_cast<uint32_t>(folder.kind) >= kFolderTypes)
        return false;
    return m_folderTypes[folder.kind] != 0;
}

void CServerSession::PumpMail()
{
    // Work happens only once the database is agreed, with a store and a device present. The method
    // rescans when due, then counts the window, then pushes folders, new mail, read changes and
    // deletions, stopping wherever the window fills.
    if (!m_store || !m_device || m_state != State::DbAgreed)
        return;
    const uint64_t now = NowSeconds();
    if (now >= m_nextRescan) {
        std::string error;
        if (!m_store->Scan(error))
            LogLine(0, "cannot read the Maildir: " + error);
        m_nextRescan = now + m_server.Config().rescanInterval;
    }
    const ServerConfig& config = m_server.Config();
    std::lock_guard<std::mutex> lock(m_device->mutex);
    auto& maps = m_device->mappings;

    uint32_t inFlight = 0;
    uint64_t bytes = 0;
    for (auto& [sid, m] : maps) {
        if (!m.inFlight)
            continue;
        // A timed-out send is not counted in the window. After giveUpAfter attempts it is marked
        // failed and left alone until StartPushing. Otherwise it is cleared, so one of the loops
        // below sends it again, and an ADD is rebuilt.
        if (now - m.lastSend >= config.resendAfter) {
            if (m.attempts >= config.giveUpAfter) {
                m.inFlight = false;
                m.failed = true;
                LogLine(1, "gave up on " + std::to_string(sid) + " after " + std::to_string(m.attempts) + " sends");
                Event("gave-up", {{"sid", JsonNumber(sid)}});
                continue;
            }
            m.inFlight = false;   // sent again below
            if (m.op == Mapping::kAdd)
                m.op = Mapping::kNone;
            continue;
        }
        ++inFlight;
        bytes += m.bytes;
    }
    // Both limits use "less than" before a send, so one large item may push the byte total past
    // windowBytes. With a window of 4 and 3 commands in flight, exactly one more command is sent.
    auto roomLeft = [&] { return inFlight < config.window && bytes < config.windowBytes; };

    // Folders, a folder before its subfolders; children only after their
    // parent's acknowledgement.
    const std::vector<MailFolder> folders = m_store->Folders();
    // A top-level folder is always ready. Anything else needs its parent's mapping confirmed,
    // meaning that parent's ADD was acknowledged.
    auto parentReady = [&](uint64_t parent) {
        if (parent == 0)
            return true;
        const auto it = maps.find(parent);
        return it != maps.end() && it->second.confirmed;
    };
    for (const MailFolder& f : folders) {
        if (!roomLeft())
            return;
        if (!FolderWanted(f))
            continue;
        // A mapping is created for every wanted folder even before it is sent, recording the
        // folder flag and its parent.
        Mapping& m = maps[f.sid];
        m.sid = f.sid;
        m.folder = true;
        m.parent = f.parent;
        // Subfolders wait for a later pass, after their parent's ADD ACK. Failed folders stay
        // unsent for the rest of this connection.
        if (m.confirmed || m.inFlight || m.failed || !parentReady(f.parent))
            continue;
        auto* dir = new CDirectory;
        dir->SetFolderType(static_cast<FOLDER_TYPE>(f.kind));
        dir->SetLocalSharing(1);
        dir->SetRemoteSharing(1);
        dir->SetName(Wide(f.name));
        dir->SetPath(Wide(f.path));
        auto* add = new CFTAddCommand;
        // A top-level folder is placed under m_deviceAccount, and a subfolder under its parent's
        // sid.
        add->m_Descr = ItemDescriptor{f.sid, UNDEFINED_KEY, f.parent == 0 ? m_deviceAccount : f.parent,
                                      ITEM_TYPE_FOLDER, DB_STATE_ADD, 0};
        add->SetItem(dir);
        // The measured size feeds the byte count of the window.
        m.bytes = static_cast<uint32_t>(add->MessageSize());
        m.op = Mapping::kAdd;
        m.inFlight = true;
        m.lastSend = now;
        ++m.attempts;
        ++inFlight;
        bytes += m.bytes;
        Send(add);
    }

    // Mail: new first (the store lists newest first), then read changes, then
    // deletions.
    // One listing per pass, looked up by sid below (a pass runs on every wake
    // and every acknowledgement, so it walks the listing without copies).
    const std::shared_ptr<const std::vector<MailMessage>> listing = m_store->Listing();
    const std::vector<MailMessage>& messages = *listing;
    // These pointers point into folders, which lives until the method returns.
    std::map<uint64_t, const MailFolder*> folderOf;
    for (const MailFolder& f : folders)
        folderOf[f.sid] = &f;
    // Collects every listed message, including trashed and skipped ones. The third pass uses it to
    // tell an existing mail from a deleted one.
    std::map<uint64_t, const MailMessage*> present;
    CMASyncRules inbox;
    // With no account on the device, inbox keeps default rules and there is no item limit. A
    // maxItems of 0 also means no limit.
    uint32_t maxItems = CMAAccount::kNoItemLimit;
    if (m_device->account) {
        m_device->account->GetRulesForFolderType(FOLDER_TYPE_INBOX, inbox);
        maxItems = m_device->account->GetMaxNumberOfItemsToSync();
    }
    std::map<uint64_t, uint32_t> served;   // per folder: mails within the filters so far, newest first
    for (const MailMessage& msg : messages) {
        present.emplace(msg.sid, &msg);
        if (msg.Trashed())
            continue;
        const auto folderIt = folderOf.find(msg.folder);
        if (folderIt == folderOf.end() || !FolderWanted(*folderIt->second) || !parentReady(msg.folder))
            continue;
        const MailFolder& folder = *folderIt->second;
        if (m_filtered.count(msg.sid) || m_device->suppressed.count(msg.sid) || (inbox.m_bUnreadOnly && msg.Seen()))
            continue;
        // Only the newest MaxNumberOfItemsToSync of a folder are served.
        if (++served[msg.folder] > maxItems && maxItems != 0)
            continue;
        auto it = maps.find(msg.sid);
        if (it != maps.end() && (it->second.confirmed || it->second.inFlight || it->second.failed))
            continue;
        // This is a break, not a return, so the read-and-delete pass below still runs; it checks
        // the window itself.
        if (!roomLeft())
            break;
        std::unique_ptr<CMail> mail = MakeMail(SourceOf(msg, false, inbox));
        // An unreadable file is added to m_filtered. It is not tried again until StartPushing or
        // an account update clears that set.
        if (!mail) {
            LogLine(1, "cannot read " + msg.file);
            m_filtered.insert(msg.sid);
            continue;
        }
        // The days-back rule applies to the Inbox only. The delivery date is read as UTC through
        // timegm. With m_nDaysBack 3, a mail delivered four days ago is filtered out.
        if (inbox.m_nDaysBack != 0 && folder.kind == FOLDER_TYPE_INBOX) {
            const SYSTEMTIME& d = mail->GetDeliveryDate();
            tm t {};
            t.tm_year = d.wYear - 1900;
            t.tm_mon = d.wMonth - 1;
            t.tm_mday = d.wDay;
            t.tm_hour = d.wHour;
            t.tm_min = d.wMinute;
            t.tm_sec = d.wSecond;
            const time_t delivered = ::timegm(&t);
            if (delivered + static_cast<time_t>(inbox.m_nDaysBack) * 86400 < ::time(nullptr)) {
                m_filtered.insert(msg.sid);
                continue;
            }
        }
        Mapping& m = maps[msg.sid];
        m.sid = msg.sid;
        m.parent = msg.folder;
        // readSent holds the seen state the ADD carried, so a read update goes out only after that
        // state changes.
        m.readSent = msg.Seen() ? 1 : 0;
        auto* add = new CFTAddCommand;
        add->m_Descr = ItemDescriptor{msg.sid, UNDEFINED_KEY, msg.folder, ITEM_TYPE_MAIL, DB_STATE_ADD, 0};
        add->SetItem(mail.release());   // an HTML mail goes out as type 7
        // The size is clamped to 32 bits for the mapping.
        m.bytes = static_cast<uint32_t>(std::min<uint64_t>(add->MessageSize(), 0xFFFFFFFFu));
        m.op = Mapping::kAdd;
        m.inFlight = true;
        m.lastSend = now;
        ++m.attempts;
        ++inFlight;
        bytes += m.bytes;
        Send(add);
    }
    // Only confirmed mail mappings that are not in flight are considered. A mail still listed with
    // an unchanged seen state is skipped. A changed state sends an UPDATE READ, and a mail missing
    // from the listing or trashed sends a DELETE. A readSent of -1 never matches, so that read
    // update is resent.
    for (auto& [sid, m] : maps) {
        if (!roomLeft())
            return;
        if (m.folder || !m.confirmed || m.inFlight)
            continue;
        const auto listed = present.find(sid);
        const MailMessage* msg = listed == present.end() ? nullptr : listed->second;
        const bool exists = msg && !msg->Trashed();
        if (exists && m.readSent == (msg->Seen() ? 1 : 0))
            continue;
        const uint64_t parentSid = m.parent;
        if (exists) {
            auto* read = new CFTUpdateReadCommand;
            read->m_Descr = ItemDescriptor{sid, m.hid, parentSid, ITEM_TYPE_MAIL, DB_STATE_UPDATE,
                                           msg->Seen() ? CMail::kMailRead : 0u};
            m.op = Mapping::kRead;
            m.readSent = msg->Seen() ? 1 : 0;
            // These are fixed sizes that count toward the byte window in place of a measured size.
            m.bytes = 41;
            Send(read);
        } else {
            auto* del = new CFTDeleteCommand;
            del->m_Descr = ItemDescriptor{sid, m.hid, parentSid, ITEM_TYPE_MAIL, DB_STATE_DELETE, 0};
            m.op = Mapping::kDelete;
            m.bytes = 40;
            Send(del);
        }
        m.inFlight = true;
        m.lastSend = now;
        ++m.attempts;
        ++inFlight;
        bytes += m.bytes;
    }
}

// Remote carries our sid, and the ACK must match an in-flight ADD. A refused ADD is marked failed
// and waits for the next connection. On success the mapping takes the handset id and folded type,
// and becomes confirmed. That unlocks children through parentReady and adds it to InitCrcSum.
void CServerSession::HandleAddAck(const CFTAddAckCommand& ack)
{
    const ItemDescriptor& d = ack.m_Descr;   // the handset's view: Local = its id, Remote = ours
    if (!m_device) {
        Violation("ADD ACK without a device");
        return;
    }
    std::lock_guard<std::mutex> lock(m_device->mutex);
    const auto it = m_device->mappings.find(d.Remote);
    if (it == m_device->mappings.end() || !it->second.inFlight || it->second.op != Mapping::kAdd) {
        Violation("ADD ACK for " + std::to_string(d.Remote) + ", which was not sent");
        return;
    }
    Mapping& m = it->second;
    m.inFlight = false;
    m.op = Mapping::kNone;
    if (ack.m_Result != MSG_INTERFACE_RET_OK) {
        // Kept for the next connection.
        m.failed = true;
        LogLine(1, "ADD of " + std::to_string(d.Remote) + " refused with " + std::to_string(ack.m_Result));
        return;
    }
    if (d.Local == UNDEFINED_KEY) {
        Violation("ADD ACK without a handset id");
        m.failed = true;
        return;
    }
    m.hid = d.Local;
    m.type = MapTypeOf(d.Type);
    m.confirmed = true;
    m.attempts = 0;
}

void CServerSession::HandleResultAck(const CFTResultAckCommand& ack)
{
    const ItemDescriptor& d = ack.m_Descr;
    if (!m_device)
        return;
    std::lock_guard<std::mutex> lock(m_device->mutex);
    const auto it = m_device->mappings.find(d.Remote);
    // A DELETE ACK expects an in-flight kDelete; every other result ACK is taken as the answer to
    // an UPDATE READ.
    const int op = ack.GetCommand() == FOLDER_TREE_COMMAND_DELETE_ACK ? Mapping::kDelete : Mapping::kRead;
    if (it == m_device->mappings.end() || !it->second.inFlight || it->second.op != op) {
        Violation(std::string(ack.GetCommand() == FOLDER_TREE_COMMAND_DELETE_ACK ? "DELETE" : "UPDATE READ") +
                  " ACK for " + std::to_string(d.Remote) + ", which was not sent");
        return;
    }
    if (op == Mapping::kDelete) {
        // An acknowledged delete removes the mapping, so the mail is forgotten for this device.
        m_device->mappings.erase(it);
        return;
    }
    it->second.inFlight = false;
    it->second.op = Mapping::kNone;
    it->second.attempts = 0;
    // A refused read update sets readSent to -1, which matches neither seen state, so the third
    // pass of PumpMail sends it again.
    if (ack.m_Result != MSG_INTERFACE_RET_OK)
        it->second.readSent = -1;   // sent again on the next pass
}

// The answer stays failed unless the store's SetSeen succeeds. Setting readSent to the new state
// keeps PumpMail from sending the change back to the handset.
void CServerSession::HandleUpdateRead(const CFTUpdateReadCommand& read)
{
    const ItemDescriptor d = read.ReceivedDescr();   // Local = our sid
    auto* ack = new CFTUpdateReadAckCommand;
    ack->m_Descr = d;
    ack->m_Result = MSG_INTERFACE_RET_FAILED;
    const bool seen = (d.Flags & CMail::kMailRead) != 0;
    if (m_store && m_store->SetSeen(d.Local, seen)) {
        ack->m_Result = MSG_INTERFACE_RET_OK;
        if (m_device) {
            std::lock_guard<std::mutex> lock(m_device->mutex);
            const auto it = m_device->mappings.find(d.Local);
            if (it != m_device->mappings.end())
                it->second.readSent = seen ? 1 : 0;
        }
        Event("maildir", {{"change", JsonString(seen ? "seen" : "unseen")}, {"sid", JsonNumber(d.Local)}});
        m_server.WakeAccount(m_account->user, m_conn);
    }
    Send(ack);
}

// The store delete may leave a Trash copy, whose sid is returned in trashCopy. The mapping is
// erased and the ACK is OK even when the store had nothing.
void CServerSession::HandleDelete(const CFTDeleteCommand& del)
{
    const ItemDescriptor d = del.ReceivedDescr();
    uint64_t trashCopy = 0;
    if (m_store && m_store->Delete(d.Local, &trashCopy)) {
        Event("maildir", {{"change", JsonString("deleted")}, {"sid", JsonNumber(d.Local)}});
        m_server.WakeAccount(m_account->user, m_conn);
    }
    if (m_device) {
        std::lock_guard<std::mutex> lock(m_device->mutex);
        m_device->mappings.erase(d.Local);
        // The Trash copy is never pushed to this device.
        if (trashCopy != 0)
            m_device->suppressed.insert(trashCopy);
    }
    auto* ack = new CFTDeleteAckCommand;
    ack->m_Descr = d;
    ack->m_Result = MSG_INTERFACE_RET_OK;   // also for an unknown object
    Send(ack);
}

// Pushes pass whole = false and get the inbox truncate size. GET passes true, so truncate is 0.
// findMessageId captures the store pointer itself.
MailSource CServerSession::SourceOf(const MailMessage& msg, bool whole, const CMASyncRules& inbox) const
{
    MailSource source;
    source.path = m_store->FullPath(msg);
    source.flags = msg.flags;
    source.mtime = msg.mtime;
    source.truncate = whole ? 0 : inbox.m_nTruncateSize;
    source.attachSize = inbox.m_nAttachSize;
    source.maxAttachTotal = inbox.m_nMaxAttachSize;
    source.maxItemBytes = kMaxItemBytes;
    CMailStore* store = m_store;
    source.findMessageId = [store](const std::string& id) { return store->FindByMessageId(id); };
    return source;
}

// A linear search over confirmed mappings whose folder flag matches. It returns 0 when none
// matches, and callers treat 0 as unknown.
uint64_t CServerSession::SidOfHandsetId(uint64_t hid, bool folder) const
{
    for (const auto& [sid, m] : m_device->mappings)
        if (m.confirmed && m.folder == folder && m.hid == hid)
            return sid;
    return 0;
}

void CServerSession::HandleGet(const CFTGetCommand& get)
{
    // The handset's view turned: Local = our id (a mail's sid, or an attachment's
    // part index), Remote = the handset's, Parent = the handset's container.
    const ItemDescriptor d = get.ReceivedDescr();
    auto ack = std::make_unique<CFTGetAckCommand>();
    ack->m_Descr = d;
    ack->m_Offset = get.m_Offset;
    ack->m_LastChunk = 1;
    ack->m_Result = MSG_INTERFACE_RET_NOT_FOUND;
    // For a mail, Parent names a handset folder. For an attachment it names the handset's mail, so
    // the lookup asks for a non-folder mapping.
    const bool attachment = MapTypeOf(d.Type) == ITEM_TYPE_ATTACHMENT;
    uint64_t container = 0;
    bool mailKnown = false;
    CMASyncRules inbox;
    if (m_device && m_store) {
        std::lock_guard<std::mutex> lock(m_device->mutex);
        if (m_device->account)
            m_device->account->GetRulesForFolderType(FOLDER_TYPE_INBOX, inbox);
        container = SidOfHandsetId(d.Parent, !attachment);
        const auto it = m_device->mappings.find(d.Local);
        // A mail is served only when its mapping is confirmed, is not a folder, and lies in the
        // resolved folder. Anything else is answered NOT_FOUND.
        mailKnown = !attachment && it != m_device->mappings.end() && it->second.confirmed && !it->second.folder &&
                    it->second.parent == container;
    }
    MailMessage msg;
    if (container == 0) {
        LogLine(1, "GET of " + std::to_string(d.Local) + " in unknown " + std::to_string(d.Parent));
        Send(ack.release());
        return;
    }
    ack->m_Descr.Parent = container;
    if (!attachment) {
        std::unique_ptr<CMail> mail;
        // Only offset 0 is served for a mail: the whole message, untruncated, in one chunk.
        if (mailKnown && get.m_Offset == 0 && m_store->FindMessage(d.Local, msg))
            mail = MakeMail(SourceOf(msg, true, inbox));
        if (mail) {
            ack->m_Result = MSG_INTERFACE_RET_OK;
            ack->SetItem(mail.release());
        }
        Send(ack.release());
        return;
    }
    AttachmentData data;
    if (!m_store->FindMessage(container, msg) || !ReadAttachment(m_store->FullPath(msg), d.Local, data)) {
        Send(ack.release());
        return;
    }
    // At most two chunks: the first of attachment_chunk bytes, the rest after it.
    const uint64_t size = data.data.size();
    const uint64_t chunk = std::max<uint64_t>(m_server.Config().attachmentChunk, 1);
    const uint64_t offset = get.m_Offset;
    const uint64_t length = offset == 0 ? std::min(size, chunk) : size - std::min(size, offset);
    // With a chunk of 1000 and a size of 1500, offset 0 sends 1000 bytes with the last-chunk flag
    // 0, and offset 1000 sends 500 with the flag 1. A size of 2500, or an offset of 500, is
    // refused. An empty attachment at offset 0 sends 0 bytes as the last chunk.
    if (size > 2 * chunk || (offset != 0 && (offset != chunk || offset >= size))) {
        LogLine(1, "attachment " + std::to_string(d.Local) + " of " + std::to_string(container) + " (" +
                       std::to_string(size) + " bytes) cannot be sent from offset " + std::to_string(offset));
        Send(ack.release());
        return;
    }
    // Gives Add a valid pointer for a zero-length attachment.
    static const unsigned char kEmpty = 0;
    auto* item = new CAttachment(0, d.Local);
    const unsigned char* bytes = length == 0 ? &kEmpty : data.data.data() + offset;
    if (item->Add(Wide(data.name), Wide(data.mime), bytes, static_cast<unsigned int>(length)) != MESSAGE_ITEM_RET_OK) {
        delete item;
        ack->m_Result = MSG_INTERFACE_RET_FAILED;
        Send(ack.release());
        return;
    }
    ack->m_LastChunk = offset + length >= size ? 1 : 0;
    ack->m_Result = MSG_INTERFACE_RET_OK;
    ack->SetItem(item);
    Send(ack.release());
}

namespace {

// 16 hex digits of FNV-1a 64 over the parts (each followed by a zero byte):
// a file name part made from values, never from the handset's text itself.
std::string StableName(std::initializer_list<std::string> parts)
{
    // Starts from the FNV-1a 64-bit offset basis and multiplies by its prime after each XOR.
    uint64_t h = 14695981039346656037ull;
    for (const std::string& part : parts) {
        for (unsigned char c : part)
            h = (h ^ c) * 1099511628211ull;
        // The zero byte after each part keeps {"ab","c"} and {"a","bc"} from hashing alike.
        h = (h ^ 0) * 1099511628211ull;
    }
    char text[17];
    // %016llx pads the hash to exactly 16 hex digits, which text[17] holds along with the
    // terminator.
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace

bool CServerSession::SendMail(const std::string& message, const std::string& delivered,
                              const std::vector<std::string>& recipients, const std::string& unique,
                              uint64_t& sentCopy)
{
    // The Sent copy is stored with flag S first. If that fails (sid 0), nothing is delivered and
    // false is returned.
    sentCopy = m_store->StoreMessage(FOLDER_TYPE_SENT, message, "S", false, unique);
    if (sentCopy == 0)
        return false;
    // A copy for every recipient that is an account of this server, once per account.
    std::set<std::string> users;
    // The set merges addresses that lead to the same account, so each account gets one copy.
    for (const std::string& address : recipients)
        for (const std::string& user : m_server.LocalRecipients(address))
            users.insert(user);
    char date[64];
    const time_t now = ::time(nullptr);
    tm u {};
    ::gmtime_r(&now, &u);
    // The Received date is formatted in UTC with a fixed +0000 offset.
    std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &u);
    for (const std::string& user : users) {
        CMailStore* store = m_server.Store(user);
        if (!store)
            continue;
        const std::string copy = "Received: by kavro-server with local delivery; " + std::string(date) + "\r\n" +
                                 delivered;
        // One name per (sent message, recipient): a repeat after a restart finds it.
        const uint64_t sid = store->StoreMessage(FOLDER_TYPE_INBOX, copy, "", true,
                                                 unique + "." + StableName({user}));
        // A failed local delivery is logged and skipped, and the method still returns true once
        // the Sent copy exists.
        if (sid == 0) {
            LogLine(0, "cannot deliver a sent message to " + user);
            continue;
        }
        LogLine(1, "delivered to " + user + " as " + std::to_string(sid));
        Event("maildir", {{"change", JsonString("delivered")}, {"user", JsonString(user)}, {"sid", JsonNumber(sid)}});
        // For the sender's own account this connection is passed, and 0 for any other account.
        m_server.WakeAccount(user, user == m_account->user ? m_conn : 0);
    }
    return true;
}

void CServerSession::HandleHandsetAdd(const CFTAddCommand& add)
{
    // Accepts a CMail only into an Outbox or Drafts folder. Repeats are recognised by the key
    // (handset id, handset folder, folded type) stored in handsetAdds.
    const ItemDescriptor& d = add.m_Descr;   // the handset's view: Local its id, Parent its folder
    if (!m_device || !m_store) {
        RefuseItemCommand(add, "Not served");
        return;
    }
    if (d.Local == UNDEFINED_KEY) {
        Violation("ADD with an undefined handset id");
        RefuseItemCommand(add, "");
        return;
    }
    uint64_t folderSid = 0;
    const std::tuple<uint64_t, uint64_t, uint32_t> key{d.Local, d.Parent, MapTypeOf(d.Type)};
    uint64_t known = 0;
    {
        std::lock_guard<std::mutex> lock(m_device->mutex);
        folderSid = SidOfHandsetId(d.Parent, true);
        const auto it = m_device->handsetAdds.find(key);
        if (it != m_device->handsetAdds.end())
            known = it->second;
    }
    if (folderSid == 0) {
        Violation("ADD into unknown folder " + std::to_string(d.Parent));
        RefuseItemCommand(add, "");
        return;
    }
    MailFolder folder;
    const auto* mail = dynamic_cast<const CMail*>(add.GetItem());
    if (!m_store->FindFolder(folderSid, folder) || !mail ||
        (folder.kind != FOLDER_TYPE_OUTBOX && folder.kind != FOLDER_TYPE_DRAFTS)) {
        RefuseItemCommand(add, "Not served");
        return;
    }
    const bool outbox = folder.kind == FOLDER_TYPE_OUTBOX;
    auto ack = std::make_unique<CFTAddAckCommand>();
    // Local starts as the stored sid, which is 0 for a new ADD and is replaced below. Remote is
    // the handset's id.
    ack->m_Descr = ItemDescriptor{known, d.Local, folderSid, d.Type, d.State, d.Flags};
    ack->m_Result = MSG_INTERFACE_RET_OK;
    if (known != 0) {
        // A repeat: the same answer, nothing stored or sent twice.
        LogLine(1, std::string(outbox ? "Outbox" : "Drafts") + " ADD " + std::to_string(d.Local) +
                       " again: already stored as " + std::to_string(known));
        Send(ack.release());
        return;
    }
    Rfc822Options options;
    options.fromAddress = m_account->email.empty() ? m_account->user : m_account->email;
    options.fromName = m_account->displayName;
    MailMessage replied;
    // A reply carries In-Reply-To from the original's Message-ID when the original is still in the
    // store.
    if (mail->OrigRemoteId() != CMail::kNoOrigRemoteId && m_store->FindMessage(mail->OrigRemoteId(), replied))
        options.inReplyTo = MessageIdOf(m_store->FullPath(replied));
    std::string message, delivered;
    std::vector<std::string> recipients;
    const bool built = BuildRfc822(*mail, options, message, recipients, &delivered);
    // An Outbox mail needs at least one recipient, while a draft may have none.
    if (!built || (outbox && recipients.empty())) {
        ack->m_Descr.Local = UNDEFINED_KEY;
        ack->m_Result = MSG_INTERFACE_RET_FAILED;
        ack->m_Payload = Utf16Bytes(built ? "No recipients" : "Cannot build the message");
        Send(ack.release());
        return;
    }
    // The file's name follows from the handset's key, so an ADD repeated after a
    // server restart (the ACK lost) finds what the first one stored.
    const std::string unique =
        "kavro." + StableName({m_user, std::to_string(m_deviceAccount), std::to_string(d.Local), std::to_string(d.Parent)});
    // Maildir flags: D marks a draft, and S is added when the handset marked it read.
    if (!outbox) {
        // A draft is stored with D; the handset's copy is the one it has.
        const uint64_t sid = m_store->StoreMessage(FOLDER_TYPE_DRAFTS, message,
                                                   (mail->GetMailFlags() & CMail::kMailRead) ? "DS" : "D", false, unique);
        if (sid == 0) {
            LogLine(0, "cannot store a draft");
            RefuseItemCommand(add, "Cannot store the message");
            return;
        }
        LogLine(1, "draft stored as " + std::to_string(sid) + " for Drafts item " + std::to_string(d.Local));
        Event("maildir", {{"change", JsonString("draft")}, {"sid", JsonNumber(sid)}});
        {
            std::lock_guard<std::mutex> lock(m_device->mutex);
            // The draft's mapping is confirmed at once, since the handset holds the item. readSent
            // matches its flag, so no read update is pushed.
            m_device->handsetAdds[key] = sid;
            Mapping& m = m_device->mappings[sid];
            m.sid = sid;
            m.parent = folderSid;
            m.hid = d.Local;
            m.type = ITEM_TYPE_MAIL;
            m.confirmed = true;
            m.readSent = (mail->GetMailFlags() & CMail::kMailRead) ? 1 : 0;
        }
        SaveDevice();
        m_server.WakeAccount(m_account->user, m_conn);
        ack->m_Descr.Local = sid;
        Send(ack.release());
        return;
    }
    uint64_t sentCopy = 0;
    if (!SendMail(message, delivered, recipients, unique, sentCopy)) {
        LogLine(0, "cannot store a sent message");
        RefuseItemCommand(add, "Cannot store the message");
        return;
    }
    // The Outbox item's mapping gets a fresh sid, not the Sent copy's. That copy is suppressed for
    // this device.
    const uint64_t sid = m_store->AllocateSid();
    LogLine(1, "sent mail stored as " + std::to_string(sentCopy) + " for Outbox item " + std::to_string(d.Local));
    Event("maildir", {{"change", JsonString("sent")}, {"sid", JsonNumber(sentCopy)}});
    {
        std::lock_guard<std::mutex> lock(m_device->mutex);
        m_device->handsetAdds[key] = sid;
        m_device->suppressed.insert(sentCopy);   // never pushed back to the sending device
        Mapping& m = m_device->mappings[sid];
        m.sid = sid;
        m.parent = folderSid;
        m.hid = d.Local;
        m.type = ITEM_TYPE_MAIL;
        m.confirmed = true;
        // The mapping starts as an in-flight DELETE, so HandleResultAck erases it on the DELETE
        // ACK. If the send times out, the third pass of PumpMail finds no listed mail with this
        // sid and sends the DELETE again.
        m.op = Mapping::kDelete;
        m.inFlight = true;
        m.lastSend = NowSeconds();
        m.attempts = 1;
        m.bytes = 40;
    }
    SaveDevice();   // a repeat of this ADD after a restart gets the same answer
    m_server.WakeAccount(m_account->user, m_conn);
    ack->m_Descr.Local = sid;
    Send(ack.release());
    // The handset moves its message from the Outbox to Sent Items.
    auto* del = new CFTDeleteCommand;
    // Remote is the handset's id of the Outbox item, and Parent is the Outbox's sid.
    del->m_Descr = ItemDescriptor{sid, d.Local, folderSid, ITEM_TYPE_MAIL, DB_STATE_DELETE, 0};
    Send(del);
}

}  // namespace kserver

namespace kserver {

// Local carries our sid. Anything that is neither an account nor a CMail is answered as failed
// with "Not served".
void CServerSession::HandleUpdateWhole(const CFTUpdateWholeCommand& update)
{
    const ItemDescriptor d = update.ReceivedDescr();   // Local = our id
    auto* ack = new CFTUpdateWholeAckCommand;
    ack->m_Descr = d;
    ack->m_Result = MSG_INTERFACE_RET_FAILED;
    if (update.m_Descr.Type == ITEM_TYPE_ACCOUNT) {
        // The handset's account changed: its rules apply from now on.
        if (const auto* account = dynamic_cast<const CMAAccount*>(update.GetItem())) {
            // The handset's folder choice is taken, but Inbox and Outbox are forced on. The stored
            // account copy is what PumpMail and HandleGet read their rules and item limit from.
            account->GetFolderTypesToSync(m_folderTypes);
            m_folderTypes[FOLDER_TYPE_INBOX] = 1;
            m_folderTypes[FOLDER_TYPE_OUTBOX] = 1;
            m_deviceFlags = account->GetFlags();
            if (m_device) {
                std::lock_guard<std::mutex> lock(m_device->mutex);
                m_device->account = std::make_unique<CMAAccount>(*account);
            }
            // Clearing m_filtered lets mail filtered under the old rules be considered again.
            m_filtered.clear();
            ack->m_Result = MSG_INTERFACE_RET_OK;
        }
        Send(ack);
        return;
    }
    // A mail rewritten on the handset: what the server keeps of it is its read state.
    const auto* mail = dynamic_cast<const CMail*>(update.GetItem());
    // Only the read state of a rewritten mail is kept. readSent is updated so PumpMail does not
    // echo the change back.
    if (mail && m_store) {
        const bool seen = (mail->GetMailFlags() & CMail::kMailRead) != 0;
        if (m_store->SetSeen(d.Local, seen)) {
            ack->m_Result = MSG_INTERFACE_RET_OK;
            if (m_device) {
                std::lock_guard<std::mutex> lock(m_device->mutex);
                const auto it = m_device->mappings.find(d.Local);
                if (it != m_device->mappings.end())
                    it->second.readSent = seen ? 1 : 0;
            }
            Event("maildir", {{"change", JsonString(seen ? "seen" : "unseen")}, {"sid", JsonNumber(d.Local)}});
            m_server.WakeAccount(m_account->user, m_conn);
        }
    } else {
        ack->m_Payload = Utf16Bytes("Not served");
    }
    Send(ack);
}

}  // namespace kserver
