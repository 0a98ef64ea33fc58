// CFakeFtPeer: the server side of a folder-tree session at message level. It
// reads the handset's blocks, keeps its own map (server id, handset id, parent,
// type) and database identity, and answers by policy: a PD ACK for every PD, the
// account's ADD ACK (ids echoed), a DBID ACK (or a DBID of its own), the INIT CRC
// of its map, an INIT ACK, and ACKs of the handset's items (a new server id for
// every item the handset adds). The test cues further messages (pushed ADDs,
// updates, deletes, GETs, malformed bytes ...) that leave with the next answer or
// with Flush. Answers can be withheld.
//
// The peer does not move bytes itself: a carrier hands it what the handset sent
// and delivers what it answers. Pump() is the in-process carrier over a
// CTestFolderTree's link; over a real transport the test feeds Receive() with
// the server's received payloads and cues the returned block into the server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "FtHarness.h"

namespace ftharness {

class CFakeFtPeer {
public:
    struct Policy {
        bool answerPDs = true;                      // PD ACK for every PD
        bool answerAccount = true;                  // ADD ACK of the account
        DWORD accountResult = MSG_INTERFACE_RET_OK;
        bool answerDBID = true;                     // DBID ACK, then the INIT CRC
        DWORD dbidAckResult = MSG_INTERFACE_RET_OK;
        bool sendInitCRC = true;
        bool answerInit = true;                     // INIT ACK for an INIT
        bool answerItems = true;                    // ACKs of the handset's ADD/UPDATE/DELETE
        DWORD itemResult = MSG_INTERFACE_RET_OK;
    };
    struct Pair {
        uint64_t server = 0;
        uint64_t handset = 0;
        uint64_t serverParent = 0;
        MESSAGE_ITEM_TYPE type = ITEM_TYPE_MAIL;
    };

    // The peer of the account the handset knows as `accountLocal` (the peer's id of
    // the account equals it).
    explicit CFakeFtPeer(uint64_t accountLocal);

    Policy policy;

    // ----- the map
    void Map(uint64_t server, uint64_t handset, uint64_t serverParent, MESSAGE_ITEM_TYPE type);
    // The peer loses a pair (as a restored server database would).
    void Forget(uint64_t server);
    const Pair* ByServer(uint64_t server) const;
    const Pair* ByHandset(uint64_t handset) const;
    size_t PairCount() const { return m_pairs.size(); }
    // The checksum of the map as the handset computes its own: type + handset id +
    // server id (low 32 bits) of every folder and item pair.
    DWORD InitCRC() const;

    // ----- the session
    // One block the handset sent (length-prefixed messages); returns the answer
    // block (empty when there is nothing to send). Every message read is kept.
    Bytes Receive(const Bytes& block);
    // A message to send with the next answer.
    void Cue(Bytes message) { m_cued.push_back(std::move(message)); }
    // The cued messages as one block (empty when none).
    Bytes Flush();
    // The in-process carrier: every block the tree sent since the last call is
    // received; the answers go into the tree's link. True when anything moved.
    bool Pump(CTestFolderTree& tree);

    // ----- what the handset sent
    int Count(FOLDER_TREE_COMMAND kind) const;
    const std::vector<std::unique_ptr<CFolderTreeCommand>>& Received() const { return m_received; }
    bool AccountAnnounced() const { return m_accountSeen; }
    DWORD HandsetDBID() const { return m_handsetDBID; }

private:
    void Answer(const CFolderTreeCommand& c, std::vector<Bytes>& out);
    uint64_t ServerParent(uint64_t handsetParent) const;

    uint64_t m_account;
    std::map<uint64_t, Pair> m_pairs;      // by server id
    std::map<uint64_t, uint64_t> m_byHandset;
    uint64_t m_nextServerId = 0x6000000000ull;
    std::vector<Bytes> m_cued;
    std::vector<std::unique_ptr<CFolderTreeCommand>> m_received;
    const CLinkNtw* m_link = nullptr;
    size_t m_linkTaken = 0;
    bool m_accountSeen = false;
    DWORD m_handsetDBID = 0;
};

}  // namespace ftharness
