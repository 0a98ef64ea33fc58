/*
 * Implements the harness's link transport, the peer's message builders and the notification queue.
 * Each builder fills a command object and packs it with Pack. Block frames messages with a 4-byte
 * little-endian length each. CLinkNtw hands received blocks to the folder tree one at a time, and
 * TakeSent parses the handset's sent blocks using the same framing. CNotifyDriver moves reports
 * from a reporting thread to the engine thread under one lock.
 */
#include "FtHarness.h"

#include <algorithm>

#include "Items/Directory.h"
#include "Items/Mail.h"

namespace ftharness {

void CFakeHost::OnStatusChange(const CDBFTItem*, MA_STATUC_CODE status, int value, const CRMString& text)
{
    // Copies the CRMString character by character into a u16string, so the record keeps its own
    // text.
    std::u16string t;
    for (int i = 0; i < text.GetLength(); ++i) t.push_back(text[i]);
    statuses.push_back(Status{status, value, t});
}

NTW_INTERFACE_RET CLinkNtw::GetMessage(unsigned char*& data, DWORD& length)
{
    data = nullptr;
    length = 0;
    // Scripted results go first: each is returned once with no data, and the inbox is not touched
    // until that list is empty.
    if (!receiveResults.empty()) {
        NTW_INTERFACE_RET r = receiveResults.front();
        receiveResults.pop_front();
        return r;
    }
    if (inbox.empty()) return NTW_INTERFACE_RET_NO_MESSAGE;
    Bytes b = std::move(inbox.front());
    inbox.pop_front();
    // An exact heap copy, so a read past the block is caught.
    m_block.reset(new unsigned char[b.empty() ? 1 : b.size()]);
    std::copy(b.begin(), b.end(), m_block.get());
    data = m_block.get();
    length = static_cast<DWORD>(b.size());
    return NTW_INTERFACE_RET_OK;
}

NTW_INTERFACE_RET CLinkNtw::ReleaseMessage()
{
    m_block.reset();
    return NTW_INTERFACE_RET_OK;
}

NTW_INTERFACE_RET CLinkNtw::PutMessage(const unsigned char* data, DWORD length)
{
    // A scripted failure drops the message without recording it; zero-length messages are never
    // recorded.
    if (putResult != NTW_INTERFACE_RET_OK) return putResult;
    if (length > 0) sent.emplace_back(data, data + length);
    return NTW_INTERFACE_RET_OK;
}

std::vector<std::unique_ptr<CFolderTreeCommand>> CLinkNtw::TakeSent()
{
    std::vector<std::unique_ptr<CFolderTreeCommand>> out;
    // m_taken persists across calls, so each sent block is parsed once and a later call returns
    // only blocks sent since.
    for (; m_taken < sent.size(); ++m_taken) {
        const Bytes& b = sent[m_taken];
        size_t at = 0;
        while (at + 4 <= b.size()) {
            // Reads the length prefix low byte first, as Block writes it: the bytes 05 00 00 00
            // give n = 5.
            const DWORD n = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<DWORD>(b[at + 3]) << 24);
            // A length running past the end of the block stops parsing that block, and its
            // remainder is dropped, as is any tail shorter than 4 bytes.
            if (n > b.size() - at - 4) break;
            CFolderTreeCommand* c = nullptr;
            DWORD id = 0;
            MESSAGE_ITEM_RET_CODE code = MESSAGE_ITEM_RET_OK;
            // A message that fails to parse is skipped but still advanced over by its length; id
            // and code are discarded.
            if (CFolderTreeCommand::Parse(b.data() + at + 4, n, &c, id, code) == FT_PARSE_OK) out.emplace_back(c);
            at += 4 + n;
        }
    }
    return out;
}

Bytes Pack(const CFolderTreeCommand& c)
{
    Bytes b(static_cast<size_t>(c.MessageSize()));
    // A failed Pack yields an empty vector, which Block would still frame as a zero-length
    // message.
    if (!c.Pack(b.data(), b.size())) b.clear();
    return b;
}

Bytes Block(const std::vector<Bytes>& messages)
{
    Bytes b;
    for (const Bytes& m : messages) {
        const DWORD n = static_cast<DWORD>(m.size());
        // Length prefix, low byte first: a 300-byte message gets 2C 01 00 00.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(n >> (8 * i)));
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

ItemDescriptor D(uint64_t local, uint64_t remote, uint64_t parent, MESSAGE_ITEM_TYPE type, uint32_t state,
                 uint32_t flags)
{
    ItemDescriptor d;
    d.Local = local;
    d.Remote = remote;
    d.Parent = parent;
    d.Type = type;
    d.State = state;
    d.Flags = flags;
    return d;
}

Bytes AccountAddAck(uint64_t accountLocal, DWORD result, const Bytes& payload)
{
    CFTAddAckCommand c;
    c.m_Descr = D(accountLocal, accountLocal, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
    c.m_Result = result;
    c.m_Payload = payload;
    return Pack(c);
}

Bytes DBIDMsg(DWORD id, bool isNew)
{
    CFTDBIDCommand c;
    c.m_nID = id;
    c.m_bNew = isNew ? 1 : 0;
    return Pack(c);
}

Bytes DBIDAckMsg(DWORD payload)
{
    CFTDBIDAckCommand c;
    c.m_Payload = payload;
    return Pack(c);
}

Bytes InitCRCMsg(DWORD crc)
{
    CFTInitCRCCommand c;
    c.m_CRC = crc;
    return Pack(c);
}

Bytes InitMsg(const std::vector<FTInitPair>& pairs)
{
    CFTInitCommand c;
    c.m_aPairs = pairs;
    return Pack(c);
}

Bytes InitAckMsg(const std::vector<FTInitPair>& pairs)
{
    CFTInitAckCommand c;
    c.m_aPairs = pairs;
    return Pack(c);
}

Bytes AddMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, MESSAGE_ITEM_TYPE type,
             const CItemBase& item, uint32_t flags)
{
    CFTAddCommand c;
    // State 1 marks an add; the builders below use 2 for updates, 3 for deletes and 4 for gets.
    c.m_Descr = D(serverId, handsetId, serverParent, type, 1, flags);
    // The command gets its own clone, so the caller keeps ownership of `item`.
    c.SetItem(ftutil::CloneItem(&item));
    return Pack(c);
}

Bytes FolderAddMsg(uint64_t serverId, uint64_t serverParent, const char16_t* name, FOLDER_TYPE type,
                   int localSharing, int remoteSharing)
{
    CDirectory dir;
    dir.SetName(CRMString(name));
    dir.SetFolderType(type);
    dir.SetLocalSharing(localSharing);
    dir.SetRemoteSharing(remoteSharing);
    return AddMsg(serverId, UNDEFINED_KEY, serverParent, ITEM_TYPE_FOLDER, dir);
}

Bytes UpdateWholeMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, MESSAGE_ITEM_TYPE type,
                     const CItemBase& item, uint32_t flags)
{
    CFTUpdateWholeCommand c;
    c.m_Descr = D(serverId, handsetId, serverParent, type, 2, flags);
    c.SetItem(ftutil::CloneItem(&item));
    return Pack(c);
}

Bytes UpdateReadMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, bool read)
{
    CFTUpdateReadCommand c;
    c.m_Descr = D(serverId, handsetId, serverParent, ITEM_TYPE_MAIL, 2, read ? DB_FLAG_READ : 0);
    return Pack(c);
}

Bytes DeleteMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, MESSAGE_ITEM_TYPE type)
{
    CFTDeleteCommand c;
    c.m_Descr = D(serverId, handsetId, serverParent, type, 3);
    return Pack(c);
}

Bytes GetMsg(uint64_t serverId, uint64_t handsetId, uint64_t serverParent, MESSAGE_ITEM_TYPE type, DWORD offset,
             uint32_t flags)
{
    CFTGetCommand c;
    c.m_Descr = D(serverId, handsetId, serverParent, type, 4, flags);
    c.m_Offset = offset;
    return Pack(c);
}

Bytes GetAckChunk(uint64_t serverId, uint64_t handsetId, uint64_t serverMail, DWORD offset, const Bytes& data,
                  bool last, DWORD result)
{
    CFTGetAckCommand c;
    c.m_Descr = D(serverId, handsetId, serverMail, ITEM_TYPE_ATTACHMENT);
    c.m_Offset = offset;
    c.m_LastChunk = last ? 1 : 0;
    c.m_Result = result;
    // The chunk travels as a downloaded attachment named file.bin whose id is the handset's id;
    // Add's result is ignored.
    auto* a = new CAttachment(CAttachment::kStateDownloaded, handsetId);
    (void)a->Add(CRMString(u"file.bin"), CRMString(u"application/octet-stream"), data.empty() ? nullptr : data.data(),
                 static_cast<unsigned int>(data.size()));
    c.SetItem(a);
    return Pack(c);
}

Bytes ItemAck(FOLDER_TREE_COMMAND kind, uint64_t serverId, uint64_t handsetId, uint64_t serverParent,
              MESSAGE_ITEM_TYPE type, DWORD result, const Bytes& payload)
{
    ItemDescriptor d = D(serverId, handsetId, serverParent, type);
    // Any kind other than the three acks named below builds a delete ack.
    switch (kind) {
    case FOLDER_TREE_COMMAND_ADD_ACK: {
        CFTAddAckCommand c;
        c.m_Descr = d;
        c.m_Result = result;
        c.m_Payload = payload;
        return Pack(c);
    }
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK: {
        CFTUpdateWholeAckCommand c;
        c.m_Descr = d;
        c.m_Result = result;
        c.m_Payload = payload;
        return Pack(c);
    }
    case FOLDER_TREE_COMMAND_UPDATE_READ_ACK: {
        CFTUpdateReadAckCommand c;
        c.m_Descr = d;
        c.m_Result = result;
        return Pack(c);
    }
    default: {
        CFTDeleteAckCommand c;
        c.m_Descr = d;
        c.m_Result = result;
        return Pack(c);
    }
    }
}

Bytes PDMsg(DWORD id, DWORD priority, DWORD type, const Bytes& data)
{
    CFTPDCommand c;
    c.m_PD.m_nID = id;
    c.m_PD.m_nPriority = priority;
    c.m_PD.m_nCmdTypeID = type;
    (void)c.m_PD.SetData(data.data(), static_cast<DWORD>(data.size()));
    return Pack(c);
}

Bytes PDAckMsg(DWORD id)
{
    CFTPDAckCommand c;
    c.m_nID = id;
    return Pack(c);
}

CMail* MakeMail(const char16_t* subject, bool html, const char16_t* body)
{
    // The caller owns the mail; the HTML form also gets a fixed HTML body besides the plain one.
    CMail* m = html ? new CHtmlMail() : new CMail();
    m->SetSubject(CRMString(subject));
    m->SetBody(CRMString(body));
    if (html) m->SetHtmlBody(CRMString(u"<p>html</p>"));
    return m;
}

// ----- the controller's notification path

CNotifyDriver::~CNotifyDriver()
{
    // Each queued report owns its content item, so both are deleted.
    for (int i = 0; i < m_queue.GetSize(); ++i) {
        if (m_queue[i]) delete m_queue[i]->m_pItem;
        delete m_queue[i];
    }
}

bool CNotifyDriver::Report(CDBFTItem* item)
{
    if (!item) return false;
    std::lock_guard<std::mutex> g(m_lock);
    // The ownership check runs under the queue lock; a report that is not the tree's is deleted
    // here together with its content.
    if (!m_tree->IsOwnItem(item)) {
        delete item->m_pItem;
        delete item;
        return false;
    }
    m_queue.Add(item);
    return true;
}

FT_RET CNotifyDriver::Deliver()
{
    CRMArray<CDBFTItem*, CDBFTItem*&> taken;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The queue is moved out under the lock, so reporting threads can keep adding while
        // AcceptNotifications runs without it.
        for (int i = 0; i < m_queue.GetSize(); ++i) taken.Add(m_queue[i]);
        m_queue.RemoveAll();
    }
    const FT_RET r = m_tree->AcceptNotifications(taken);
    std::lock_guard<std::mutex> g(m_lock);
    // Whatever `taken` still holds after the call goes back in front of reports queued meanwhile,
    // keeping arrival order: if B is left and C came during the call, the queue becomes B, C.
    CRMArray<CDBFTItem*, CDBFTItem*&> rest;
    for (int i = 0; i < taken.GetSize(); ++i) rest.Add(taken[i]);
    for (int i = 0; i < m_queue.GetSize(); ++i) rest.Add(m_queue[i]);
    m_queue.RemoveAll();
    for (int i = 0; i < rest.GetSize(); ++i) m_queue.Add(rest[i]);
    return r;
}

size_t CNotifyDriver::Pending()
{
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<size_t>(m_queue.GetSize());
}

}  // namespace ftharness
