/*
 * Plays the server side of the folder-tree protocol in tests. Pump passes each block a
 * CTestFolderTree's link has sent to Receive, which splits it into length-prefixed commands,
 * records them and lets Answer build the replies. The replies, followed by any queued m_cued
 * messages, go into the link's inbox. The public policy flags and results steer Answer's choices.
 * m_pairs (server key to Pair) and m_byHandset (handset key to server key) hold the item mapping
 * between the two sides; Map, Forget and delete handling change them together, and InitCRC and the
 * INIT reply are computed from them.
 */
#include "FakeFtPeer.h"

namespace ftharness {

CFakeFtPeer::CFakeFtPeer(uint64_t accountLocal) : m_account(accountLocal) {}

// When the server key is already mapped, its old handset entry is dropped first, so that handset
// no longer resolves to this server key.
void CFakeFtPeer::Map(uint64_t server, uint64_t handset, uint64_t serverParent, MESSAGE_ITEM_TYPE type)
{
    auto old = m_pairs.find(server);
    if (old != m_pairs.end()) m_byHandset.erase(old->second.handset);
    m_pairs[server] = Pair{server, handset, serverParent, type};
    m_byHandset[handset] = server;
}

const CFakeFtPeer::Pair* CFakeFtPeer::ByServer(uint64_t server) const
{
    auto it = m_pairs.find(server);
    return it == m_pairs.end() ? nullptr : &it->second;
}

// Two lookups: handset key to server key, then that key's Pair.
const CFakeFtPeer::Pair* CFakeFtPeer::ByHandset(uint64_t handset) const
{
    auto it = m_byHandset.find(handset);
    return it == m_byHandset.end() ? nullptr : ByServer(it->second);
}

// For each pair except accounts and attachments, adds the type plus the low 32 bits of both keys,
// wrapping in DWORD arithmetic. HTML mail counts as plain mail. Example: a mail pair with server 5
// and handset 9 adds ITEM_TYPE_MAIL + 14.
DWORD CFakeFtPeer::InitCRC() const
{
    DWORD sum = 0;
    for (const auto& [server, p] : m_pairs) {
        if (p.type == ITEM_TYPE_ACCOUNT || p.type == ITEM_TYPE_ATTACHMENT) continue;
        const DWORD type = p.type == ITEM_TYPE_HTML_MAIL ? ITEM_TYPE_MAIL : p.type;
        sum += type + static_cast<DWORD>(p.handset) + static_cast<DWORD>(p.server);
    }
    return sum;
}

void CFakeFtPeer::Forget(uint64_t server)
{
    auto it = m_pairs.find(server);
    if (it == m_pairs.end()) return;
    m_byHandset.erase(it->second.handset);
    m_pairs.erase(it);
}

// The account's own key is its parent on both sides. Any other handset folder must already be
// mapped; otherwise the result is UNDEFINED_KEY.
uint64_t CFakeFtPeer::ServerParent(uint64_t handsetParent) const
{
    if (handsetParent == m_account) return m_account;
    const Pair* p = ByHandset(handsetParent);
    return p ? p->server : UNDEFINED_KEY;
}

int CFakeFtPeer::Count(FOLDER_TREE_COMMAND kind) const
{
    int n = 0;
    for (const auto& c : m_received)
        if (c->GetCommand() == kind) ++n;
    return n;
}

// Each command is a 4-byte little-endian length followed by that many bytes. The loop ends at a
// truncated tail, and a command that fails to parse is skipped by its length. Replies come in
// command order, then queued messages; with none, an empty Bytes is returned.
Bytes CFakeFtPeer::Receive(const Bytes& block)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 4 <= block.size()) {
        const DWORD n = block[at] | (block[at + 1] << 8) | (block[at + 2] << 16) |
                        (static_cast<DWORD>(block[at + 3]) << 24);
        // Comparing n with the bytes left, instead of adding at + 4 + n, keeps a huge length from
        // wrapping around.
        if (n > block.size() - at - 4) break;
        CFolderTreeCommand* c = nullptr;
        DWORD id = 0;
        MESSAGE_ITEM_RET_CODE code = MESSAGE_ITEM_RET_OK;
        if (CFolderTreeCommand::Parse(block.data() + at + 4, n, &c, id, code) == FT_PARSE_OK && c) {
            m_received.emplace_back(c);
            Answer(*c, out);
        }
        at += 4 + n;
    }
    for (Bytes& m : m_cued) out.push_back(std::move(m));
    m_cued.clear();
    return out.empty() ? Bytes() : Block(out);
}

Bytes CFakeFtPeer::Flush()
{
    if (m_cued.empty()) return Bytes();
    Bytes b = Block(m_cued);
    m_cued.clear();
    return b;
}

// m_linkTaken counts the blocks of the current link already consumed, so each block is answered
// once; a different link pointer resets it. Returns true when any block was taken or queued
// messages were delivered, even if no reply was produced.
bool CFakeFtPeer::Pump(CTestFolderTree& tree)
{
    if (!tree.link) return false;
    if (tree.link != m_link) {  // a new transport: its blocks start afresh
        m_link = tree.link;
        m_linkTaken = 0;
    }
    bool moved = false;
    for (; m_linkTaken < tree.link->sent.size(); ++m_linkTaken) {
        Bytes answer = Receive(tree.link->sent[m_linkTaken]);
        moved = true;
        if (!answer.empty()) tree.link->inbox.push_back(std::move(answer));
    }
    Bytes cued = Flush();
    if (!cued.empty()) {
        tree.link->inbox.push_back(std::move(cued));
        moved = true;
    }
    return moved;
}

void CFakeFtPeer::Answer(const CFolderTreeCommand& c, std::vector<Bytes>& out)
{
    switch (c.GetCommand()) {
    case FOLDER_TREE_COMMAND_PD:
        if (policy.answerPDs) out.push_back(PDAckMsg(static_cast<const CFTPDCommand&>(c).m_PD.m_nID));
        return;
    // The handset DBID is stored even when policy suppresses the reply. The optional InitCRC
    // message always follows the ack.
    case FOLDER_TREE_COMMAND_DBID:
        m_handsetDBID = static_cast<const CFTDBIDCommand&>(c).m_nID;
        if (!policy.answerDBID) return;
        out.push_back(DBIDAckMsg(policy.dbidAckResult));
        if (policy.sendInitCRC) out.push_back(InitCRCMsg(InitCRC()));
        return;
    case FOLDER_TREE_COMMAND_INIT: {
        if (!policy.answerInit) return;
        // The handset's pairs the peer does not hold come back swapped: the
        // handset sends those records again.
        std::vector<FTInitPair> lost;
        for (const FTInitPair& p : static_cast<const CFTPairListCommand&>(c).m_aPairs) {
            const Pair* known = ByServer(p.Remote);
            if (known && known->handset == p.Local) continue;
            lost.push_back(FTInitPair{p.Remote, p.Local, p.Type});
        }
        out.push_back(InitAckMsg(lost));
        return;
    }
    // Only successful, non-account acks with a known server key are mapped; the parent is
    // translated to the server side.
    case FOLDER_TREE_COMMAND_ADD_ACK: {
        // The handset stored a pushed item: the pair joins the map.
        const auto& ack = static_cast<const CFTPayloadAckCommand&>(c);
        const ItemDescriptor& d = ack.m_Descr;
        if (ack.m_Result == MSG_INTERFACE_RET_OK && d.Type != ITEM_TYPE_ACCOUNT && d.Remote != UNDEFINED_KEY)
            Map(d.Remote, d.Local, ServerParent(d.Parent), d.Type);
        return;
    }
    case FOLDER_TREE_COMMAND_ADD:
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE:
    case FOLDER_TREE_COMMAND_UPDATE_READ:
    case FOLDER_TREE_COMMAND_DELETE:
        break;
    default:
        return;
    }
    const ItemDescriptor& d = static_cast<const CFTDescrCommand&>(c).m_Descr;
    const FOLDER_TREE_COMMAND kind = c.GetCommand();
    // Account commands only set m_accountSeen. Only an ADD gets a reply, and it carries the peer's
    // account key.
    if (d.Type == ITEM_TYPE_ACCOUNT) {
        m_accountSeen = true;
        if (kind == FOLDER_TREE_COMMAND_ADD && policy.answerAccount)
            out.push_back(AccountAddAck(m_account, policy.accountResult));
        return;
    }
    if (!policy.answerItems) return;
    const uint64_t parent = ServerParent(d.Parent);
    switch (kind) {
    // A successful add reuses the server key of an already known handset item, otherwise it takes
    // the next one. On failure the ack carries UNDEFINED_KEY and nothing is mapped.
    case FOLDER_TREE_COMMAND_ADD: {
        uint64_t server = UNDEFINED_KEY;
        if (policy.itemResult == MSG_INTERFACE_RET_OK) {
            const Pair* known = ByHandset(d.Local);
            server = known ? known->server : m_nextServerId++;
            Map(server, d.Local, parent, d.Type);
        }
        out.push_back(ItemAck(FOLDER_TREE_COMMAND_ADD_ACK, server, d.Local, parent, d.Type, policy.itemResult));
        return;
    }
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE:
        out.push_back(ItemAck(FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, d.Remote, d.Local, parent, d.Type,
                              policy.itemResult));
        return;
    case FOLDER_TREE_COMMAND_UPDATE_READ:
        out.push_back(ItemAck(FOLDER_TREE_COMMAND_UPDATE_READ_ACK, d.Remote, d.Local, parent, d.Type,
                              policy.itemResult));
        return;
    // Only DELETE reaches this point. The pair is removed only for a successful result on a known
    // server key, and the ack is sent either way.
    default:
        if (policy.itemResult == MSG_INTERFACE_RET_OK && ByServer(d.Remote)) {
            m_byHandset.erase(ByServer(d.Remote)->handset);
            m_pairs.erase(d.Remote);
        }
        out.push_back(ItemAck(FOLDER_TREE_COMMAND_DELETE_ACK, d.Remote, d.Local, parent, d.Type, policy.itemResult));
        return;
    }
}

}  // namespace ftharness
