// CServerSession: one connection of a handset, run on a thread of its own.
//
// The front reads the first bytes: 00 starts a raw login block (LoginCheck.h);
// anything else is logged "not served: ..." and closed. A good login is
// answered "peer connected" and the accepted socket is handed to a server-mode
// transport (CNtwImpl) with the session's message layer (CSessionLink) on top.
//
// Session states and what moves them:
//   CONNECTED   login block                 -> LOGGED_IN (peer connected sent)
//   LOGGED_IN   the handset's version PD    -> PD_DONE (PD ACK, own version and
//                                              capabilities PDs)
//   PD_DONE     account ADD (type 9)        -> ACCOUNT_OK (ADD ACK 1000)
//   ACCOUNT_OK  DBID                        -> DB_AGREED after DBID ACK 1000 and
//                                              INIT CRC; stays after 1001
//   DB_AGREED   INIT                        -> INIT ACK
// Every PD is acknowledged at once (duplicates too); the server's own PDs are
// sent again while unacknowledged for 120 s. A new account ADD goes back to
// ACCOUNT_OK. An item command before DB_AGREED is a violation: logged, an event,
// and the negative acknowledgement of its kind.
//
// Ownership: the session owns the socket from its construction and closes it
// (through the transport once that has adopted it).
// Threads: Run on the session's thread; Wake and RequestEnd from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Items/Account.h"
#include "kavrolib/FolderTree/src/FolderTreeCommands.h"
#include "kavrolib/Ntw/src/NtwInterface.h"
#include "tools/kavro-server/ControlCommand.h"
#include "tools/kavro-server/DeviceRegistry.h"
#include "tools/kavro-server/Conformance.h"
#include "tools/kavro-server/ServerConfig.h"
#include "tools/kavro-server/ServerLog.h"

class CNtwImpl;

namespace kserver {

class CSyncServer;
class CSessionLink;
class CMailStore;
class CSessionPlugIns;
class CHttpLink;
struct MailFolder;
struct MailMessage;
struct MailSource;
struct LoginBlock;

// UTF-16LE bytes of a UTF-8 text (no terminator): the payload text of a refusal.
std::vector<uint8_t> Utf16Bytes(const std::string& utf8);

class CServerSession {
public:
    enum class State { Connected, LoggedIn, PdDone, AccountOk, DbAgreed };
    // Why the session is asked to end.
    enum class EndRequest { None, SoftDisconnect, Superseded };

    static constexpr uint64_t kLoginTestAccount = 65535;
    static constexpr uint32_t kLoginTimeoutMs = 30000;
    static constexpr uint32_t kPdResendSeconds = 120;
    static constexpr uint32_t kSupersedeGraceMs = 5000;
    static constexpr uint32_t kCloseLingerMs = 1000;
    static constexpr uint32_t kPdVersion = 0;
    static constexpr uint32_t kPdExchangePassword = 6;
    static constexpr uint32_t kPdPassword = 8;
    static constexpr uint32_t kPdWipe = 14;
    static constexpr uint32_t kPdWipeAck = 15;
    static constexpr uint32_t kPdWipeAckReceived = 16;
    static constexpr uint32_t kPdMapiResult = 11;
    static constexpr uint32_t kPdCapabilities = 12;
    static constexpr uint32_t kVersionRecordSize = 32;
    static constexpr uint32_t kVersionRecordMinimum = 28;
    // A pushed mail with its inline attachments stays within one block of the
    // message layer (122,880 bytes) with room for the command's own fields.
    static constexpr uint32_t kMaxItemBytes = 122880 - 512;

    CServerSession(CSyncServer& server, uint64_t conn, int fd, std::string peer);
    ~CServerSession();
    CServerSession(const CServerSession&) = delete;
    CServerSession& operator=(const CServerSession&) = delete;

    // The map keeps mails as type 0 and HTML attachments as 6 whatever wire
    // type (7, 8) an acknowledgement names; pairs and checksums use it.
    static uint32_t MapTypeOf(uint32_t wireType);

    void Run();
    void Wake();
    // Queues a scripted action for the session's thread (any thread).
    void Post(const ControlAction& action);
    void RequestEnd(EndRequest why);
    uint64_t Conn() const { return m_conn; }
    // The account logged in on this session; null before the login (any thread).
    const AccountConfig* LoggedInAccount() const { return m_loggedIn.load(); }

private:
    struct OutPd {
        uint32_t id = 0;
        uint32_t type = 0;
        uint32_t priority = 0;
        std::vector<uint8_t> data;
        uint64_t lastSend = 0;   // seconds (monotonic)
    };

    // ----- front and login -----
    bool ReadExactly(uint8_t* out, size_t n, uint64_t deadlineMs);
    // The rest of a raw login block whose first byte was read; true when logged in.
    bool ServeLogin(uint8_t first, uint64_t deadlineMs);
    // The login request of an HTTP link whose first byte was read.
    bool ServeHttpLogin(uint8_t first, uint64_t deadlineMs);
    // Checks the credentials of a well-formed block; refuses the login when wrong.
    bool AcceptLogin(const LoginBlock& login);
    void LoggedIn(const LoginBlock& login, const char* link);
    void RefuseLogin(const std::string& user, const char* why);
    bool WriteRaw(const uint8_t* data, size_t n);
    // Closes a socket the transport never adopted, after the peer read the answer.
    void CloseGently();

    // ----- the link -----
    void RunLink();
    bool LinkOpen() const;
    bool Drain();   // false: the link is gone
    void Handle(std::unique_ptr<CFolderTreeCommand> command);
    void HandlePd(const CFTPDCommand& pd);
    void HandleVersion(const CPrivateData& pd);
    void HandleAccountAdd(const CFTAddCommand& add);
    void HandleDbid(const CFTDBIDCommand& dbid);
    void HandleInit(const CFTInitCommand& init);
    // ----- serving the Maildir (ServerSessionMail.cpp) -----
    // The INIT CRC sum; the device is locked.
    uint32_t InitCrcSum() const;
    // After an agreed identity; the device is locked.
    void StartPushing();
    bool FolderWanted(const MailFolder& folder) const;
    void PumpMail();
    void HandleAddAck(const CFTAddAckCommand& ack);
    void HandleResultAck(const CFTResultAckCommand& ack);
    void HandleUpdateRead(const CFTUpdateReadCommand& read);
    void HandleDelete(const CFTDeleteCommand& del);
    // A handset ADD into a folder: an Outbox mail is sent (stored in Sent Items,
    // delivered to local recipients); a Drafts mail is stored in Drafts.
    void HandleHandsetAdd(const CFTAddCommand& add);
    // Stores the copies of a sent mail; false when the Sent copy cannot be stored.
    bool SendMail(const std::string& message, const std::string& delivered, const std::vector<std::string>& recipients,
                  const std::string& unique, uint64_t& sentCopy);
    // A whole mail, or a chunk of an attachment.
    void HandleGet(const CFTGetCommand& get);
    // The mail source of a stored message under the handset's Inbox rules
    // (`whole`: the body not cut).
    MailSource SourceOf(const MailMessage& msg, bool whole, const CMASyncRules& inbox) const;
    // The sid mapped to a handset id (confirmed); 0 when none. The device is locked.
    uint64_t SidOfHandsetId(uint64_t hid, bool folder) const;

    // ----- scripted actions (ServerSessionControl.cpp) -----
    // False when the action ended the link.
    bool ApplyActions(INtwInterface* transport);
    bool WriteOnLink(const std::vector<uint8_t>& bytes);
    void Kick(const std::string& text);
    void AskPassword(const std::string& prompt);
    void HandlePasswordAnswer(const CPrivateData& pd);

    void RefuseItemCommand(const CFTDescrCommand& command, const std::string& why);
    void ResendPds();
    bool Send(CFolderTreeCommand* command);
    void SendPd(uint32_t type, uint32_t priority, std::vector<uint8_t> data);
    void Violation(const std::string& text);
    // Writes the device's state to the state database (before an answer that
    // the handset will rely on, and after every received block).
    void SaveDevice();
    void HandleUpdateWhole(const CFTUpdateWholeCommand& update);
    void SetState(State state);
    // Counts an event of the script rules and lets the server apply them.
    void Fire(const std::string& event);
    void Event(const char* kind, std::vector<EventField> fields);
    void LogLine(int level, const std::string& text);

    CSyncServer& m_server;
    const uint64_t m_conn;
    int m_fd;
    const std::string m_peer;
    int m_wakeFd = -1;
    std::atomic<EndRequest> m_end{EndRequest::None};
    std::atomic<const AccountConfig*> m_loggedIn{nullptr};
    std::mutex m_actionsMutex;
    std::vector<ControlAction> m_actions;

    // Session thread only from here on.
    const AccountConfig* m_account = nullptr;
    std::string m_user;
    State m_state = State::Connected;
    CMAAccount m_transportAccount;   // the service user and password: the transport's key
    bool m_http = false;                       // an HTTP-tunnelled link
    std::vector<uint8_t> m_httpLeftover;       // bytes after the login request
    std::unique_ptr<CSessionPlugIns> m_plugIns;
    std::unique_ptr<CNtwImpl> m_ntw;           // the raw link's transport
    std::unique_ptr<CHttpLink> m_httpLink;
    std::unique_ptr<CCheckedTransport> m_checked;   // the link's transport: conformance checks
    std::unique_ptr<CSessionLink> m_link;
    bool m_linkFailed = false;
    uint64_t m_deviceAccount = 0;    // A, once the account is added
    bool m_hasDevice = false;
    std::shared_ptr<DeviceState> m_device;   // null for a login test
    CMailStore* m_store = nullptr;     // the account's Maildir; null when none
    std::set<uint64_t> m_filtered;           // left out by the account's filters on this connection
    uint64_t m_nextRescan = 0;               // seconds (monotonic)
    int m_folderTypes[11] = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t m_deviceFlags = 0;
    std::vector<OutPd> m_outPds;
    std::set<uint32_t> m_pdsSeen;
    uint32_t m_peerCapabilities = 0;
    uint64_t m_lastReceive = 0;      // milliseconds (monotonic)
    uint64_t m_supersededAt = 0;     // milliseconds; 0: not superseded
    uint32_t m_kickPdId = 0;
    int m_rawFd = -1;                 // the raw link's socket (the transport owns it)
    bool m_passwordOutstanding = false;
    bool m_peerAbsent = false;
    bool m_wipeOrdered = false;
    uint64_t m_pauseUntil = 0;        // milliseconds: nothing is read before
    std::map<std::string, uint64_t> m_eventCounts;
    uint64_t m_sent = 0;
    bool m_handledSinceSave = false;  // a received command may have changed the device
    bool m_idle = false;
};

}  // namespace kserver
