/*
 * Serves one handset connection from its first byte to its close. Run reads the first byte under
 * the login deadline, sends a zero byte to the raw login block and 'P' or 'G' to an HTTP login,
 * then runs the link loop, and finally closes gently and releases any device claim. RunLink wraps
 * an HTTP link or an adopted transport in a checked transport under a CSessionLink. Each turn of
 * its loop drains and dispatches commands, saves device state, resends unacknowledged PDs, pumps
 * mail, flushes and polls. Handle moves the session forward through the states Connected,
 * LoggedIn, PdDone, AccountOk and DbAgreed. Other threads steer the session through RequestEnd and
 * Wake; the per-device record is shared with the server's device table and is used under its
 * mutex.
 */
#include "tools/kavro-server/ServerSession.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Items/FolderType.h"
#include "Items/SyncRules.h"
#include "Platform/CodePage.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "kavrolib/src/EngineTypes.h"
#include "tools/kavro-server/HttpLink.h"
#include "tools/kavro-server/LoginCheck.h"
#include "tools/kavro-server/MailStore.h"
#include "tools/kavro-server/ServerLog.h"
#include "tools/kavro-server/SessionLink.h"
#include "tools/kavro-server/SessionPlugIns.h"
#include "tools/kavro-server/SyncServer.h"

namespace kserver {

namespace {

// The account Local the session's own transport account carries: anything but
// the login-test value, which makes the server-mode transport poll.
constexpr uint64_t kTransportAccountLocal = 1;
// Every poll waits at most one second, so deadlines, end requests, idle time and PD resend timers
// are rechecked at least once a second.
constexpr uint32_t kMaxPollMs = 1000;

// A monotonic clock in milliseconds, unaffected by changes to the wall clock; used for the login
// deadline, idle timing and the supersede grace period.
uint64_t MonotonicMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Little-endian: v = 1 writes 01 00 00 00 at offset. out must already hold offset + 4 bytes,
// because this indexes and never grows the vector.
void PutU32(std::vector<uint8_t>& out, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p)
{
    // The little-endian inverse of PutU32; p must point at four readable bytes.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

const char* CommandName(uint32_t id)
{
    static const char* const kNames[] = {"ADD",         "DELETE",      "UPDATE WHOLE", "UPDATE READ", "GET",
                                         "ADD ACK",     "DELETE ACK",  "UPDATE WHOLE ACK", "UPDATE READ ACK",
                                         "GET ACK",     "PD",          "PD ACK",       "INIT",        "DBID",
                                         "DBID ACK",    "INIT CRC",    "INIT ACK"};
    // The table is indexed directly by the command id, so its order is the id order; any id past
    // its end reads as "UNKNOWN".
    return id < sizeof(kNames) / sizeof(kNames[0]) ? kNames[id] : "UNKNOWN";
}

std::string DescrJson(const ItemDescriptor& d)
{
    return "{\"local\":" + JsonNumber(d.Local) + ",\"remote\":" + JsonNumber(d.Remote) +
           ",\"parent\":" + JsonNumber(d.Parent) + ",\"type\":" + JsonNumber(static_cast<uint32_t>(d.Type)) +
           ",\"state\":" + JsonNumber(d.State) + ",\"flags\":" + JsonNumber(d.Flags) + "}";
}

// The fields of an event about one message (never its body).
std::vector<EventField> MessageFields(const char* direction, const CFolderTreeCommand& c)
{
    // The casts below are independent, so one command can contribute several groups of fields, for
    // instance a descriptor and a result. Only ids, types, counts and results are taken, never the
    // item's content.
    std::vector<EventField> f{{"dir", JsonString(direction)}, {"cmd", JsonString(CommandName(c.GetCommand()))}};
    if (const auto* d = dynamic_cast<const CFTDescrCommand*>(&c))
        f.push_back({"descr", DescrJson(d->m_Descr)});
    if (const auto* pd = dynamic_cast<const CFTPDCommand*>(&c)) {
        f.push_back({"pd_id", JsonNumber(pd->m_PD.m_nID)});
        f.push_back({"pd_type", JsonNumber(pd->m_PD.m_nCmdTypeID)});
        f.push_back({"priority", JsonNumber(pd->m_PD.m_nPriority)});
    }
    if (const auto* a = dynamic_cast<const CFTPDAckCommand*>(&c))
        f.push_back({"pd_id", JsonNumber(a->m_nID)});
    if (const auto* a = dynamic_cast<const CFTPayloadAckCommand*>(&c))
        f.push_back({"result", JsonNumber(a->m_Result)});
    if (const auto* a = dynamic_cast<const CFTResultAckCommand*>(&c))
        f.push_back({"result", JsonNumber(a->m_Result)});
    if (const auto* a = dynamic_cast<const CFTDBIDAckCommand*>(&c))
        f.push_back({"result", JsonNumber(a->m_Payload)});
    if (const auto* a = dynamic_cast<const CFTDBIDCommand*>(&c)) {
        f.push_back({"dbid", JsonNumber(a->m_nID)});
        f.push_back({"new", JsonNumber(a->m_bNew)});
    }
    if (const auto* a = dynamic_cast<const CFTInitCRCCommand*>(&c))
        f.push_back({"crc", JsonNumber(a->m_CRC)});
    if (const auto* a = dynamic_cast<const CFTPairListCommand*>(&c))
        f.push_back({"pairs", JsonNumber(a->m_aPairs.size())});
    return f;
}

const char* StateName(CServerSession::State s)
{
    switch (s) {
    case CServerSession::State::Connected:
        return "CONNECTED";
    case CServerSession::State::LoggedIn:
        return "LOGGED_IN";
    case CServerSession::State::PdDone:
        return "PD_DONE";
    case CServerSession::State::AccountOk:
        return "ACCOUNT_OK";
    case CServerSession::State::DbAgreed:
        return "DB_AGREED";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

CRMString Wide(const std::string& utf8)
{
    // Converts through UTF-16 and hands CRMString the zero-terminated buffer of the temporary.
    const std::u16string w = plat::Utf8ToWide(utf8);
    return CRMString(reinterpret_cast<const WCHAR*>(w.c_str()));
}

// A copy of the handset's account with the configured policy applied, serialised;
// empty when it cannot be serialised.
std::vector<uint8_t> PolicyAccount(const CMAAccount& handset, const AccountPolicy& policy)
{
    // A copy, so the handset's own item is left untouched. Only the policy fields that are set
    // overwrite the inbox rules, and the outbox rules are read and written only when an outbox
    // size is configured.
    CMAAccount account(handset);
    CMASyncRules inbox;
    account.GetRulesForFolderType(FOLDER_TYPE_INBOX, inbox);
    if (policy.deleteOnMobileOnly)
        inbox.m_bDeleteOnMobileOnly = *policy.deleteOnMobileOnly ? 1 : 0;
    if (policy.daysBack)
        inbox.m_nDaysBack = *policy.daysBack;
    if (policy.truncateSize)
        inbox.m_nTruncateSize = *policy.truncateSize;
    if (policy.autoDownloadSize)
        inbox.m_nAttachSize = *policy.autoDownloadSize;
    account.SetRulesForFolderType(FOLDER_TYPE_INBOX, inbox);
    if (policy.outboxAttachSize) {
        CMASyncRules outbox;
        account.GetRulesForFolderType(FOLDER_TYPE_OUTBOX, outbox);
        outbox.m_nMaxAttachSize = *policy.outboxAttachSize;
        account.SetRulesForFolderType(FOLDER_TYPE_OUTBOX, outbox);
    }
    if (policy.lockRules)
        account.SetLockRules(*policy.lockRules);
    // A size of zero, a failed serialisation or a written size that differs from the reserved one
    // all give an empty vector, so the acknowledgement then carries no payload.
    unsigned int size = account.NeedSerializeSpace();
    std::vector<uint8_t> out(size);
    if (size == 0 || account.SerializeItem(out.data(), &size) != MESSAGE_ITEM_RET_OK || size != out.size())
        return {};
    return out;
}

}  // namespace

// UTF-16 little-endian with no terminator: "A" becomes the bytes 41 00.
std::vector<uint8_t> Utf16Bytes(const std::string& utf8)
{
    const std::u16string w = plat::Utf8ToWide(utf8);
    std::vector<uint8_t> out;
    out.reserve(w.size() * 2);
    for (char16_t c : w) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}


CServerSession::CServerSession(CSyncServer& server, uint64_t conn, int fd, std::string peer)
    : m_server(server), m_conn(conn), m_fd(fd), m_peer(std::move(peer))
{
    // A non-blocking counter that Wake bumps to end a poll early. On failure it stays negative,
    // and Run then refuses to serve the connection.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CServerSession::~CServerSession()
{
    // The link is detached from the transport before either is destroyed, so the link never refers
    // to a transport already freed.
    if (m_link)
        m_link->SetNtw(nullptr);
    m_link.reset();
    m_ntw.reset();   // closes the socket it adopted
    // Still valid only when no link took the socket and CloseGently has not run; RunLink and
    // CloseGently set it to -1.
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void CServerSession::Wake()
{
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        // A failed write is ignored: a counter that is already non-zero wakes the poll just as
        // well.
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof(one));
    }
}

void CServerSession::RequestEnd(EndRequest why)
{
    EndRequest none = EndRequest::None;
    // The first reason wins, because only None is replaced: Superseded followed by SoftDisconnect
    // stays Superseded.
    m_end.compare_exchange_strong(none, why);
    Wake();
}

void CServerSession::LogLine(int level, const std::string& text)
{
    m_server.Log().Line(level, m_conn, m_peer, text);
}

void CServerSession::Event(const char* kind, std::vector<EventField> fields)
{
    m_server.Log().Event(kind, m_conn, fields);
}

void CServerSession::SetState(State state)
{
    // Setting the same state again emits no second "state" event.
    if (state == m_state)
        return;
    m_state = state;
    Event("state", {{"state", JsonString(StateName(state))}});
}

void CServerSession::Violation(const std::string& text)
{
    LogLine(0, "violation: " + text);
    Event("violation", {{"text", JsonString(text)}});
}

// ----- front and login -----

bool CServerSession::WriteRaw(const uint8_t* data, size_t n)
{
    // Loops over partial sends and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE; an error or a zero send returns false.
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(m_fd, data + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool CServerSession::ReadExactly(uint8_t* out, size_t n, uint64_t deadlineMs)
{
    // Bytes read so far stay in out even when the call fails, but callers then give up.
    size_t have = 0;
    while (have < n) {
        const uint64_t now = MonotonicMs();
        // Checked on every turn, so a RequestEnd or the deadline stops the read within one
        // kMaxPollMs slice.
        if (now >= deadlineMs || m_end.load() != EndRequest::None)
            return false;
        // The wake descriptor is polled only so that RequestEnd interrupts the wait; its counter
        // is not read here, and the loop simply rechecks m_end.
        pollfd pfd[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int r = ::poll(pfd, 2, static_cast<int>(std::min<uint64_t>(deadlineMs - now, kMaxPollMs)));
        if (r < 0 && errno != EINTR)
            return false;
        // A hang-up or error is passed on to recv so that it shows up as a 0 or -1 result and ends
        // the read.
        if (r <= 0 || !(pfd[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t got = ::recv(m_fd, out + have, n - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

void CServerSession::CloseGently()
{
    if (m_fd < 0)
        return;
    // Closing with unread bytes would reset the connection and could destroy
    // the answer just written: end the sending side, then read what is still
    // coming for a moment.
    ::shutdown(m_fd, SHUT_WR);
    // The linger is bounded by kCloseLingerMs; the loop also stops early on silence, end of stream
    // or an error.
    const uint64_t deadline = MonotonicMs() + kCloseLingerMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        if (now >= deadline)
            break;
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(deadline - now)) <= 0)
            break;
        uint8_t discard[512];
        if (::recv(m_fd, discard, sizeof(discard), 0) <= 0)
            break;
    }
    ::close(m_fd);
    // Marked closed so the destructor does not close the descriptor a second time.
    m_fd = -1;
}

void CServerSession::RefuseLogin(const std::string& user, const char* why)
{
    // The user name is logged but never the password. The same wire answer goes out whatever why
    // says; the reason appears only in the log and the events.
    LogLine(1, "login refused user=" + user);
    Event("login", {{"result", JsonString("refused")}, {"user", JsonString(user)}, {"why", JsonString(why)}});
    // The answer follows the link: HTTP gets the unauthorized response, and the raw link gets the
    // 8-byte status frame or the 4-byte error frame, as badLoginAnswer selects. Write failures are
    // ignored because the connection ends anyway.
    if (m_http) {
        const std::string answer = kHttpUnauthorized;
        WriteRaw(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    } else if (m_server.Config().badLoginAnswer == BadLoginAnswer::Status4) {
        const uint8_t answer[8] = {4, 2, 0, 0, 0, 0, 0, 0};
        WriteRaw(answer, sizeof(answer));
    } else {
        const uint8_t answer[4] = {1, 4, 0x91, 0x01};   // error 401
        WriteRaw(answer, sizeof(answer));
    }
}

bool CServerSession::ServeLogin(uint8_t first, uint64_t deadlineMs)
{
    // Run has already consumed the first byte, so it is placed at block[0] and only the remainder
    // of the prefix is read.
    uint8_t block[kLoginMaxBlock];
    block[0] = first;
    if (!ReadExactly(block + 1, kLoginPrefix - 1, deadlineMs)) {
        LogLine(1, "no login block");
        return false;
    }
    LoginBlock login;
    LoginParse parsed = ParseLoginBlock(block, kLoginPrefix, login);
    if (parsed == LoginParse::NeedMore) {
        // NeedMore means the prefix is enough to know the rest: the user length byte at block[4]
        // plus the fixed challenge, digest and tail. A user length of 5 adds five bytes to the
        // fixed parts.
        const size_t total = kLoginPrefix + block[4] + kLoginChallenge + kLoginDigest + kLoginTail;
        if (!ReadExactly(block + kLoginPrefix, total - kLoginPrefix, deadlineMs)) {
            LogLine(1, "no login block");
            return false;
        }
        parsed = ParseLoginBlock(block, total, login);
    }
    // Anything but Complete is refused with an empty user, since no name was parsed.
    if (parsed != LoginParse::Complete) {
        RefuseLogin("", "malformed login block");
        return false;
    }
    if (!AcceptLogin(login))
        return false;
    // The connected frame is written before LoggedIn, so the state becomes LoggedIn only after the
    // answer has left.
    const uint8_t connected[8] = {0, 2, 0, 0, 0, 0, 0, 0};
    if (!WriteRaw(connected, sizeof(connected)))
        return false;
    LoggedIn(login, "raw");
    return true;
}

bool CServerSession::AcceptLogin(const LoginBlock& login)
{
    // Three refusals come in a fixed order: a control-socket stop, then an unknown user or a wrong
    // password, then a blocked account. A blocked account is therefore reported as blocked only
    // when the password matched.
    const AccountConfig* account = m_server.FindAccount(login.user);
    if (m_server.RejectingLogins()) {
        RefuseLogin(login.user, "logins refused by the control socket");
        return false;
    }
    if (!account || !CheckLoginPassword(login, account->password)) {
        RefuseLogin(login.user, account ? "wrong password" : "unknown user");
        return false;
    }
    if (account->blocked) {
        RefuseLogin(login.user, "blocked");
        return false;
    }
    // These fields are set only after every check has passed; the link and every later handler
    // rely on m_account being non-null.
    m_account = account;
    m_user = login.user;
    m_loggedIn = account;
    return true;
}

void CServerSession::LoggedIn(const LoginBlock& login, const char* link)
{
    std::string text = "login ok user=" + login.user + " " + link;
    // A type mismatch is only noted, and only when a type is configured (type >= 0); the login
    // still succeeds.
    if (m_account->type >= 0 && m_account->type != login.accountType)
        text += " type=" + std::to_string(login.accountType) + " (configured " + std::to_string(m_account->type) + ")";
    LogLine(1, text);
    Event("login", {{"result", JsonString("ok")}, {"user", JsonString(login.user)}, {"link", JsonString(link)}});
    SetState(State::LoggedIn);
    Fire("login");
}

void CServerSession::Fire(const std::string& event)
{
    // Counts are kept per event name and per session and start at 1, so the script sees "login"
    // with count 1 the first time.
    const uint64_t count = ++m_eventCounts[event];
    m_server.ScriptEvent(*this, m_user, event, count);
}

bool CServerSession::ServeHttpLogin(uint8_t first, uint64_t deadlineMs)
{
    // Set before parsing so that RefuseLogin answers in HTTP form.
    m_http = true;
    std::vector<uint8_t> in{first};
    HttpRequest request;
    for (;;) {
        // Bytes are accumulated until the parser reports a whole request; more bytes are read only
        // while it is incomplete.
        const HttpParse parsed = ParseHttpRequest(in.data(), in.size(), request);
        if (parsed == HttpParse::Complete)
            break;
        if (parsed == HttpParse::Bad) {
            LogLine(1, "not served: a bad HTTP request");
            const std::string answer = kHttpBadRequest;
            WriteRaw(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
            return false;
        }
        uint8_t buf[4096];
        // The same deadline and end checks as ReadExactly. Only the socket is polled here, so a
        // Wake is seen after at most kMaxPollMs.
        const uint64_t now = MonotonicMs();
        if (now >= deadlineMs || m_end.load() != EndRequest::None) {
            LogLine(1, "no login request");
            return false;
        }
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(std::min<uint64_t>(deadlineMs - now, kMaxPollMs))) <= 0)
            continue;
        // Zero or a negative result ends the login attempt.
        const ssize_t got = ::recv(m_fd, buf, sizeof(buf), 0);
        if (got <= 0)
            return false;
        in.insert(in.end(), buf, buf + got);
    }
    // Bytes past the request are kept as m_httpLeftover and given to the HTTP link, so data that
    // arrived with the login is not lost.
    in.erase(in.begin(), in.begin() + static_cast<long>(request.size));
    LoginBlock login;
    // A keep-alive GET, a body that is not one complete login block, or a block shorter than the
    // body (trailing bytes) is refused.
    if (request.keepAliveGet ||
        ParseLoginBlock(request.body.data(), request.body.size(), login) != LoginParse::Complete ||
        login.size != request.body.size()) {
        RefuseLogin("", "malformed login request");
        return false;
    }
    if (!AcceptLogin(login))
        return false;
    // The same 8-byte connected frame as the raw login, wrapped in an HTTP OK in the configured
    // answer form.
    const std::vector<uint8_t> answer = HttpOk(m_server.Config().httpAnswers, {0, 2, 0, 0, 0, 0, 0, 0});
    if (!WriteRaw(answer.data(), answer.size()))
        return false;
    m_httpLeftover = std::move(in);
    LoggedIn(login, "http");
    return true;
}

void CServerSession::Run()
{
    Event("connection", {{"peer", JsonString(m_peer)}});
    LogLine(1, "connected");
    // One deadline covers the first byte and the whole login, so a slow login cannot extend it.
    const uint64_t deadline = MonotonicMs() + kLoginTimeoutMs;
    uint8_t first = 0;
    if (m_wakeFd < 0) {
        LogLine(0, "cannot create the session's wake-up descriptor");
    } else if (!ReadExactly(&first, 1, deadline)) {
        LogLine(1, "closed before a login");
    } else if (first == 0) {
        // A zero first byte starts the raw login block; 'P' or 'G' begins an HTTP request line.
        if (ServeLogin(first, deadline))
            RunLink();
    } else if (first == 'P' || first == 'G') {
        if (ServeHttpLogin(first, deadline))
            RunLink();
    } else {
        // Any other first byte is logged with its value and the connection is closed without an
        // answer.
        char text[64];
        std::snprintf(text, sizeof(text), "not served: first byte 0x%02x", first);
        LogLine(1, text);
        Event("not-served", {{"first", JsonNumber(first)}});
    }
    // Runs on every path. It does nothing once a link has taken the socket, because m_fd is then
    // -1.
    CloseGently();
    // Releases the claim only if HandleAccountAdd made one, for the device account that claim was
    // made under.
    if (m_hasDevice)
        m_server.Devices().Release(m_user, m_deviceAccount, m_conn);
    LogLine(1, "closed");
    Event("closed", {});
}

// ----- the link -----

bool CServerSession::LinkOpen() const
{
    // The HTTP link and the raw transport report whether they are open in different ways.
    return m_httpLink ? m_httpLink->IsOpen() : (m_ntw && m_ntw->IsConnected());
}

void CServerSession::RunLink()
{
    // The raw socket number is kept for polling after ownership of the socket moves to the
    // transport.
    int fd = m_fd;
    INtwInterface* transport = nullptr;
    if (m_http) {
        // The HTTP link takes the socket, the account's password, the key fill cycle, the answer
        // and push modes, and any bytes left over from the login request.
        m_httpLink = std::make_unique<CHttpLink>(m_fd, m_account->password, m_server.Config().keyFillCycle,
                                                 m_server.Config().httpAnswers, m_server.Config().httpPush,
                                                 std::move(m_httpLeftover));
        m_fd = -1;   // the link owns the socket
        transport = m_httpLink.get();
    } else {
        // The raw transport gets the account's credentials and the Local that keeps it out of
        // login-test behaviour.
        m_transportAccount.SetUser(Wide(m_account->user));
        m_transportAccount.SetPwd(Wide(m_account->password));
        m_transportAccount.SetLocal(kTransportAccountLocal);
        m_plugIns = std::make_unique<CSessionPlugIns>(m_fd);
        const CRMString settings = Wide(m_server.SettingsDir());
        m_ntw = std::make_unique<CNtwImpl>(m_server.EngineLog(), m_plugIns.get(), nullptr, settings, settings,
                                           &m_transportAccount, nullptr);
        m_fd = -1;   // the transport owns the socket
        // On failure the function returns before any link is built, so nothing else touches the
        // connection.
        if (m_ntw->Connect(nullptr) != NTW_INTERFACE_RET_OK) {
            LogLine(0, "the transport cannot adopt the connection");
            return;
        }
        transport = m_ntw.get();
        m_rawFd = fd;
    }
    m_link = std::make_unique<CSessionLink>(m_server.EngineLog());
    // The checked transport sits between the link and the transport, and Handle collects its
    // verdict on each received message's form.
    m_checked = std::make_unique<CCheckedTransport>(transport);
    m_link->SetNtw(m_checked.get());
    m_lastReceive = MonotonicMs();
    // For example, an idleTimeout of 330 s gives 330000 ms without a received command before the
    // session ends.
    const uint64_t idleMs = static_cast<uint64_t>(m_server.Config().idleTimeout) * 1000u;

    // The order of each turn matters: queued actions first, then received commands (skipped while
    // paused until m_pauseUntil), then a save if anything was handled. Resends and mail come next,
    // and a single flush at the end sends everything queued during the turn.
    while (!m_linkFailed) {
        if (!ApplyActions(transport))
            break;
        if (MonotonicMs() >= m_pauseUntil && !Drain())
            break;
        if (m_handledSinceSave)
            SaveDevice();
        ResendPds();
        PumpMail();
        if (m_link->Flush(true) != FT_RET_OK) {
            LogLine(1, "send failed");
            break;
        }
        // An HTTP link must also end its pass after the flush; a failure there is treated like a
        // failed send.
        if (m_httpLink && !m_httpLink->EndPass()) {
            LogLine(1, "send failed");
            break;
        }
        if (!LinkOpen())
            break;
        const uint64_t now = MonotonicMs();
        const EndRequest end = m_end.load();
        if (end == EndRequest::SoftDisconnect) {
            LogLine(1, "soft disconnect");
            Event("soft-disconnect", {});
            break;
        }
        if (end == EndRequest::Superseded) {
            // On the first turn after being superseded, the time is recorded and the session
            // either closes at once (close-old) or sends the kick PD.
            if (m_supersededAt == 0) {
                m_supersededAt = now;
                if (m_server.Config().onSecondLogin == SecondLogin::CloseOld) {
                    LogLine(1, "closed: logged in from another device");
                    transport->Disconnect(true);
                    break;
                }
                Kick("Logged in from another device");
                // Remembers the newest outgoing PD, the one Kick queued, so its acknowledgement
                // can be waited for.
                m_kickPdId = m_outPds.empty() ? 0 : m_outPds.back().id;
                LogLine(1, "logged in from another device: told so");
                // Skips the poll so the kick is flushed on the next turn without waiting.
                continue;   // flush it at once
            }
            // Acknowledged means the PD ACK has removed the kick from m_outPds. The session closes
            // then, or at the latest after kSupersedeGraceMs.
            const bool acknowledged = std::none_of(m_outPds.begin(), m_outPds.end(),
                                                   [&](const OutPd& p) { return p.id == m_kickPdId; });
            if (acknowledged || now - m_supersededAt >= kSupersedeGraceMs) {
                LogLine(1, "closed: logged in from another device");
                transport->Disconnect(true);
                break;
            }
        }
        // The handset sends nothing while its user is asked for a password.
        if (!m_passwordOutstanding && now - m_lastReceive >= idleMs) {
            // m_lastReceive is refreshed by Drain on each received command.
            LogLine(1, "idle time-out");
            Event("idle-timeout", {});
            break;
        }
        // Polls the HTTP link's own descriptor when there is one, and the raw socket otherwise.
        pollfd pfd[2] = {{m_httpLink ? m_httpLink->Fd() : fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int r = ::poll(pfd, 2, static_cast<int>(kMaxPollMs));
        if (r < 0 && errno != EINTR)
            break;
        if (pfd[1].revents & POLLIN) {
            uint64_t count = 0;
            // Reading the eventfd resets its counter, so the next poll blocks again instead of
            // returning at once.
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof(count));
        }
    }
    // A soft disconnect on every end the server chose; none when the link broke.
    if (LinkOpen())
        transport->Disconnect(m_linkFailed);
    // Detached after the loop so the link keeps no pointer to the checked transport.
    m_link->SetNtw(nullptr);
}

void CServerSession::SaveDevice()
{
    // Cleared before saving, so a failed save is not retried until another command has been
    // handled.
    m_handledSinceSave = false;
    if (!m_device)
        return;
    bool saved = false;
    {
        // The device record is shared with the device table, so it is saved under its mutex.
        std::lock_guard<std::mutex> lock(m_device->mutex);
        saved = m_server.Devices().Save(m_user, m_deviceAccount, *m_device);
    }
    if (!saved)
        LogLine(0, "cannot write the device's state to the state database");
}

bool CServerSession::Drain()
{
    // Two empty receives in a row: nothing complete is left in the transport
    // (one may be used up by a keep-alive answered in between).
    int empty = 0;
    // TRY_LATER returns true with commands possibly still pending; any other error marks the link
    // failed and stops the loop in RunLink.
    while (empty < 2) {
        CFolderTreeCommand* command = nullptr;
        bool gotOne = false;
        const FT_RET r = m_link->GetNextCommand(command, gotOne);
        if (r == FT_RET_TRY_LATER)
            return true;
        if (r != FT_RET_OK) {
            LogLine(1, r == FT_RET_COMM_ERROR ? "link closed" : "link ended");
            m_linkFailed = true;
            return false;
        }
        if (!gotOne) {
            ++empty;
            continue;
        }
        empty = 0;
        m_lastReceive = MonotonicMs();
        m_handledSinceSave = true;
        // Handle takes ownership of the command, so each received command is freed after handling.
        Handle(std::unique_ptr<CFolderTreeCommand>(command));
        if (m_linkFailed)
            return false;
    }
    return true;
}

bool CServerSession::Send(CFolderTreeCommand* command)
{
    // A null command counts as a failed send. Send never frees command; each caller allocates a
    // fresh one with new.
    if (!command)
        return false;
    // Message events are built only when an events file is open, which saves the casts in
    // MessageFields otherwise.
    if (m_server.Log().HasEvents())
        Event("message", MessageFields("out", *command));
    if (m_server.Log().Verbosity() >= 2)
        LogLine(2, std::string("sent ") + CommandName(command->GetCommand()));
    const FT_RET r = m_link->SendCommand(command);
    // Counts attempts, failed ones included, and the script sees "sent N" for each of them.
    ++m_sent;
    Fire("sent " + std::to_string(m_sent));
    if (r != FT_RET_OK) {
        LogLine(1, "cannot send " + std::to_string(static_cast<unsigned>(r)));
        // Only a communication error fails the link; other errors are logged and the session goes
        // on.
        if (r == FT_RET_COMM_ERROR)
            m_linkFailed = true;
        return false;
    }
    return true;
}

void CServerSession::SendPd(uint32_t type, uint32_t priority, std::vector<uint8_t> data)
{
    OutPd out;
    // The PD is recorded in m_outPds before it is sent, so ResendPds repeats it until a PD ACK
    // with this id removes it, even if this first send fails.
    out.id = m_link->NextPdId();
    out.type = type;
    out.priority = priority;
    out.data = std::move(data);
    // lastSend is in seconds, the unit that ResendPds compares against kPdResendSeconds.
    out.lastSend = MonotonicMs() / 1000u;
    auto* pd = new CFTPDCommand;
    pd->m_PD.m_nID = out.id;
    pd->m_PD.m_nPriority = priority;
    pd->m_PD.m_nCmdTypeID = type;
    pd->m_PD.SetData(out.data.data(), static_cast<DWORD>(out.data.size()));
    m_outPds.push_back(std::move(out));
    Send(pd);
}

void CServerSession::ResendPds()
{
    const uint64_t now = MonotonicMs() / 1000u;
    for (OutPd& out : m_outPds) {
        // Each PD sent kPdResendSeconds or more ago goes out again with the same id, so the
        // handset's duplicate check can recognise it.
        if (now - out.lastSend < kPdResendSeconds)
            continue;
        // Updated even when the send then fails, so a failing PD is not retried on every turn.
        out.lastSend = now;
        auto* pd = new CFTPDCommand;
        pd->m_PD.m_nID = out.id;
        pd->m_PD.m_nPriority = out.priority;
        pd->m_PD.m_nCmdTypeID = out.type;
        pd->m_PD.SetData(out.data.data(), static_cast<DWORD>(out.data.size()));
        LogLine(1, "PD " + std::to_string(out.id) + " sent again");
        Send(pd);
    }
}

void CServerSession::Handle(std::unique_ptr<CFolderTreeCommand> command)
{
    // Logged before the verdict is taken, so messages that break the rules still appear in the
    // events.
    if (m_server.Log().HasEvents())
        Event("message", MessageFields("in", *command));
    if (m_server.Log().Verbosity() >= 2)
        LogLine(2, std::string("received ") + CommandName(command->GetCommand()));
    Fire(std::string("recv ") + CommandName(command->GetCommand()));
    // The verdict check comes before dispatch, so a malformed message never reaches a handler.
    if (std::string bad; m_checked && m_checked->TakeVerdict(command->GetCommand(), bad)) {
        // Broke a rule of the message's form: reported, answered negatively, not acted upon.
        Violation(bad);
        if (const auto* descr = dynamic_cast<const CFTDescrCommand*>(command.get()))
            RefuseItemCommand(*descr, "");
        return;
    }
    // PD, PD ACK, DBID, INIT and account ADD are dispatched in any state, and their handlers check
    // the state themselves. Other item commands need DbAgreed, and an account UPDATE WHOLE needs
    // AccountOk or later.
    switch (command->GetCommand()) {
    case FOLDER_TREE_COMMAND_PD:
        HandlePd(static_cast<const CFTPDCommand&>(*command));
        return;
    case FOLDER_TREE_COMMAND_PD_ACK: {
        const DWORD id = static_cast<const CFTPDAckCommand&>(*command).m_nID;
        // Removes every queued PD with this id, which stops its resends; an unknown id changes
        // nothing.
        std::erase_if(m_outPds, [&](const OutPd& p) { return p.id == id; });
        return;
    }
    case FOLDER_TREE_COMMAND_ADD: {
        const auto& add = static_cast<const CFTAddCommand&>(*command);
        if (add.m_Descr.Type == ITEM_TYPE_ACCOUNT) {
            HandleAccountAdd(add);
            return;
        }
        if (m_state == State::DbAgreed) {
            HandleHandsetAdd(add);
            return;
        }
        break;
    }
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE: {
        const auto& update = static_cast<const CFTUpdateWholeCommand&>(*command);
        // Relies on the states being ordered, so AccountOk and DbAgreed both pass the >=
        // comparison.
        if ((update.m_Descr.Type == ITEM_TYPE_ACCOUNT && m_state >= State::AccountOk) || m_state == State::DbAgreed) {
            HandleUpdateWhole(update);
            return;
        }
        break;
    }
    case FOLDER_TREE_COMMAND_DBID:
        HandleDbid(static_cast<const CFTDBIDCommand&>(*command));
        return;
    case FOLDER_TREE_COMMAND_ADD_ACK:
        if (m_state == State::DbAgreed) {
            HandleAddAck(static_cast<const CFTAddAckCommand&>(*command));
            return;
        }
        break;
    case FOLDER_TREE_COMMAND_DELETE_ACK:
    case FOLDER_TREE_COMMAND_UPDATE_READ_ACK:
        if (m_state == State::DbAgreed) {
            HandleResultAck(static_cast<const CFTResultAckCommand&>(*command));
            return;
        }
        break;
    case FOLDER_TREE_COMMAND_UPDATE_READ:
        if (m_state == State::DbAgreed) {
            HandleUpdateRead(static_cast<const CFTUpdateReadCommand&>(*command));
            return;
        }
        break;
    case FOLDER_TREE_COMMAND_DELETE:
        if (m_state == State::DbAgreed) {
            HandleDelete(static_cast<const CFTDeleteCommand&>(*command));
            return;
        }
        break;
    case FOLDER_TREE_COMMAND_GET:
        if (m_state == State::DbAgreed) {
            HandleGet(static_cast<const CFTGetCommand&>(*command));
            return;
        }
        break;
    case FOLDER_TREE_COMMAND_INIT:
        HandleInit(static_cast<const CFTInitCommand&>(*command));
        return;
    case FOLDER_TREE_COMMAND_DBID_ACK:
    case FOLDER_TREE_COMMAND_INIT_CRC:
    case FOLDER_TREE_COMMAND_INIT_ACK:
        // These commands go only from server to handset, so receiving one is reported and nothing
        // more.
        Violation(std::string(CommandName(command->GetCommand())) + " from a handset");
        return;
    default:
        break;
    }
    // Commands without a descriptor that reach this point are dropped without an answer.
    const auto* descr = dynamic_cast<const CFTDescrCommand*>(command.get());
    if (!descr)
        return;
    // Before DbAgreed the refusal carries no reason; once agreed, the reason "Not served" is sent
    // with it.
    if (m_state < State::DbAgreed) {
        Violation(std::string(CommandName(command->GetCommand())) + " before the database identity was agreed");
        RefuseItemCommand(*descr, "");
        return;
    }
    RefuseItemCommand(*descr, "Not served");
}

void CServerSession::RefuseItemCommand(const CFTDescrCommand& command, const std::string& why)
{
    // Every answer echoes the descriptor as the handset sent it, so the handset can match the
    // answer to its own item.
    const ItemDescriptor view = command.ReceivedDescr();
    switch (command.GetCommand()) {
    case FOLDER_TREE_COMMAND_ADD:
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE: {
        CFTPayloadAckCommand* ack = nullptr;
        if (command.GetCommand() == FOLDER_TREE_COMMAND_ADD)
            ack = new CFTAddAckCommand;
        else
            ack = new CFTUpdateWholeAckCommand;
        ack->m_Descr = view;
        ack->m_Result = MSG_INTERFACE_RET_FAILED;
        // An empty reason leaves the payload empty; otherwise the reason goes as UTF-16 text.
        if (!why.empty())
            ack->m_Payload = Utf16Bytes(why);
        Send(ack);
        return;
    }
    case FOLDER_TREE_COMMAND_DELETE:
    case FOLDER_TREE_COMMAND_UPDATE_READ: {
        CFTResultAckCommand* ack = nullptr;
        if (command.GetCommand() == FOLDER_TREE_COMMAND_DELETE)
            ack = new CFTDeleteAckCommand;
        else
            ack = new CFTUpdateReadAckCommand;
        ack->m_Descr = view;
        ack->m_Result = MSG_INTERFACE_RET_FAILED;
        Send(ack);
        return;
    }
    case FOLDER_TREE_COMMAND_GET: {
        const auto& get = static_cast<const CFTGetCommand&>(command);
        auto* ack = new CFTGetAckCommand;
        ack->m_Descr = view;
        ack->m_Offset = get.m_Offset;
        // A GET is answered with one final chunk at the requested offset, reporting not found.
        ack->m_LastChunk = 1;
        ack->m_Result = MSG_INTERFACE_RET_NOT_FOUND;
        Send(ack);
        return;
    }
    default:
        // Acknowledgements and every other command get no answer.
        return;   // acknowledgements get no answer
    }
}

void CServerSession::HandlePd(const CFTPDCommand& command)
{
    const CPrivateData& pd = command.m_PD;
    // The acknowledgement always goes out first, repeats included, so that the handset stops
    // resending.
    auto* ack = new CFTPDAckCommand;
    ack->m_nID = pd.m_nID;
    Send(ack);
    // Duplicates are detected by PD id only, for the life of the session.
    if (!m_pdsSeen.insert(pd.m_nID).second)
        return;   // a repeat: acknowledged again, acted upon once
    switch (pd.m_nCmdTypeID) {
    case kPdVersion:
        HandleVersion(pd);
        return;
    case kPdCapabilities: {
        DWORD caps = 0;
        pd.GetU32(0, caps);
        m_peerCapabilities = caps;
        return;
    }
    case kPdMapiResult:
        LogLine(1, "the handset reports a store login from another device");
        return;
    case kPdPassword:
        HandlePasswordAnswer(pd);
        return;
    case kPdWipeAck:
        LogLine(1, "the handset wiped its data");
        Event("wipe-done", {});
        // The wipe acknowledgement is answered with a PD of its own, and the wipe order is
        // cleared.
        SendPd(kPdWipeAckReceived, 100, std::vector<uint8_t>(4, 0));
        m_wipeOrdered = false;
        return;
    default:
        LogLine(1, "PD of type " + std::to_string(pd.m_nCmdTypeID) + " noted");
        return;
    }
}

void CServerSession::HandleVersion(const CPrivateData& pd)
{
    // A record that is too short is reported and gets no answer, and the state does not move.
    if (pd.GetLength() < kVersionRecordMinimum) {
        Violation("version PD of " + std::to_string(pd.GetLength()) + " bytes");
        return;
    }
    const uint8_t* r = pd.GetData();
    // Offsets in the record: the product at 0, the version at 4, 8 and 12, the OS byte at 16, the
    // mail-system byte at 18, and the flags at 20.
    const uint32_t product = GetU32(r);
    const uint32_t major = GetU32(r + 4), minor = GetU32(r + 8), build = GetU32(r + 12);
    const uint32_t flags = GetU32(r + 20);
    // Only for product 2 or below at version 2.0.1 are both flag bits required.
    if (product <= 2 && major == 2 && minor == 0 && build == 1 && (flags & 0x08000001u) != 0x08000001u) {
        Violation("version PD without compression and encryption flags");
        return;
    }
    Event("version", {{"product", JsonNumber(product)}, {"os", JsonNumber(r[16])}, {"mapi", JsonNumber(r[18])}});
    // The server's own record: product 1, version 2.0.1, the configured OS and mail system, and
    // the same flag bits. A capabilities PD of four zero bytes follows it.
    std::vector<uint8_t> own(kVersionRecordSize, 0);
    PutU32(own, 0, 1);
    PutU32(own, 4, 2);
    PutU32(own, 8, 0);
    PutU32(own, 12, 1);
    own[16] = m_server.Config().peerOs;
    own[18] = m_server.Config().peerMailSystem;
    PutU32(own, 20, 0x08000001u);
    SendPd(kPdVersion, 100, std::move(own));
    SendPd(kPdCapabilities, 50, std::vector<uint8_t>(4, 0));
    // The state only moves forward here; a later version PD with a new id is answered again but
    // never moves the state back.
    if (m_state < State::PdDone)
        SetState(State::PdDone);
}

void CServerSession::HandleAccountAdd(const CFTAddCommand& add)
{
    // The handset's id becomes both Local and Remote of the answer.
    const ItemDescriptor& d = add.m_Descr;
    auto* ack = new CFTAddAckCommand;
    ack->m_Descr = add.ReceivedDescr();
    // The account's server id is the handset's own id.
    ack->m_Descr.Local = d.Local;
    ack->m_Descr.Remote = d.Local;
    // Refused before the version PD, and also when there is no account item or the key is
    // undefined.
    if (m_state < State::PdDone) {
        Violation("account ADD before the version PD");
        ack->m_Result = MSG_INTERFACE_RET_FAILED;
        Send(ack);
        return;
    }
    const auto* account = dynamic_cast<const CMAAccount*>(add.GetItem());
    if (!account || d.Local == UNDEFINED_KEY) {
        Violation("account ADD without an account");
        ack->m_Result = MSG_INTERFACE_RET_FAILED;
        Send(ack);
        return;
    }
    ack->m_Result = MSG_INTERFACE_RET_OK;
    // The handset's own folder choice is used, with the inbox and outbox always turned on.
    account->GetFolderTypesToSync(m_folderTypes);
    m_folderTypes[FOLDER_TYPE_INBOX] = 1;
    m_folderTypes[FOLDER_TYPE_OUTBOX] = 1;
    m_deviceFlags = account->GetFlags();
    // A policy payload is attached only when at least one policy field is set; it stays empty if
    // serialisation fails.
    if (m_account->policy.Any())
        ack->m_Payload = PolicyAccount(*account, m_account->policy);
    // A second account ADD naming another device releases the first device's claim before the new
    // one is made.
    if (m_hasDevice && m_deviceAccount != d.Local)
        m_server.Devices().Release(m_user, m_deviceAccount, m_conn);
    m_deviceAccount = d.Local;
    m_device.reset();
    m_hasDevice = false;
    // The login-test account gets no device record, no store and no claim, so later DBID and INIT
    // store nothing for it.
    if (d.Local != kLoginTestAccount) {
        m_hasDevice = true;
        m_device = m_server.Devices().Device(m_user, d.Local);
        {
            std::lock_guard<std::mutex> lock(m_device->mutex);
            // The shared record keeps its own copy of the handset's account, replaced under the
            // record's mutex.
            m_device->account = std::make_unique<CMAAccount>(*account);
        }
        m_store = m_server.Store(m_user);
        // Claim returns the connection that held this user and device before, if any, and that
        // session is told it was superseded.
        const uint64_t older = m_server.Devices().Claim(m_user, d.Local, m_conn);
        if (older != 0)
            m_server.SupersedeSession(older);
    }
    LogLine(1, "account user=" + m_user + " device=" + std::to_string(d.Local));
    // The acknowledgement is sent before the state moves to AccountOk.
    Send(ack);
    SetState(State::AccountOk);
}

void CServerSession::HandleDbid(const CFTDBIDCommand& dbid)
{
    // A DBID before the account is refused, and the state does not move.
    if (m_state < State::AccountOk) {
        Violation("DBID before the account");
        auto* ack = new CFTDBIDAckCommand;
        ack->m_Payload = MSG_INTERFACE_RET_FAILED;
        Send(ack);
        return;
    }
    bool agreed = false;
    // A login test always agrees, since nothing is stored for it.
    if (!m_device) {
        agreed = true;   // a login test: nothing is stored
    } else {
        std::lock_guard<std::mutex> lock(m_device->mutex);
        // A new database replaces the stored identity and clears the mappings and handset adds. An
        // existing one agrees only if a stored identity matches its id exactly.
        if (dbid.m_bNew) {
            // A new handset database: whatever it knew is gone.
            m_device->hasIdentity = true;
            m_device->identity = dbid.m_nID;
            m_device->mappings.clear();
            m_device->handsetAdds.clear();
            agreed = true;
        } else {
            agreed = m_device->hasIdentity && m_device->identity == dbid.m_nID;
        }
    }
    // Saved before the acknowledgement is sent, so the new identity is stored before the handset
    // starts relying on it.
    if (agreed && dbid.m_bNew)
        SaveDevice();   // the handset keeps this identity from the ACK on
    auto* ack = new CFTDBIDAckCommand;
    ack->m_Payload = agreed ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_FAILED;
    Send(ack);
    // A disagreement drops the state back to AccountOk, even from DbAgreed.
    if (!agreed) {
        SetState(State::AccountOk);
        return;
    }
    // A login test gets a CRC of 0; otherwise the sum is taken and pushing starts under the same
    // lock as the mappings.
    auto* crc = new CFTInitCRCCommand;
    crc->m_CRC = 0;
    if (m_device) {
        std::lock_guard<std::mutex> lock(m_device->mutex);
        crc->m_CRC = InitCrcSum();
        StartPushing();
    }
    // The agreement is recorded before its last frame leaves: whoever reads the
    // events after receiving INIT CRC finds it there.
    SetState(State::DbAgreed);
    // The event carries the device account id, 0 for a session without one.
    Event("handshake", {{"device", JsonNumber(m_deviceAccount)}});
    Send(crc);
    Fire("handshake");
}

void CServerSession::HandleInit(const CFTInitCommand& init)
{
    // An INIT before agreement is reported and gets no acknowledgement at all.
    if (m_state < State::DbAgreed) {
        Violation("INIT before the database identity was agreed");
        return;
    }
    auto* ack = new CFTInitAckCommand;
    // Without a device record, each pair goes back as in case (3), so the handset forgets every
    // id.
    if (!m_device) {
        for (const FTInitPair& pair : init.m_aPairs)
            ack->m_aPairs.push_back(FTInitPair{pair.Remote, pair.Local, pair.Type});
        Send(ack);
        return;
    }
    // The device's mutex is held for the rest of the method, so no other thread changes the
    // mappings while they are being reconciled.
    std::lock_guard<std::mutex> lock(m_device->mutex);
    auto& maps = m_device->mappings;
    // Server ids that the handset still holds correctly; case (4) skips them.
    std::set<uint64_t> paired;
    for (const FTInitPair& pair : init.m_aPairs) {
        // The pair is in the handset's view: Local its id, Remote ours.
        const auto it = pair.Remote == UNDEFINED_KEY ? maps.end() : maps.find(pair.Remote);
        if (it != maps.end()) {
            Mapping& m = it->second;
            // In step means confirmed, with the same handset id and the same mapped type.
            if (m.confirmed && m.hid == pair.Local && m.type == MapTypeOf(pair.Type)) {
                paired.insert(pair.Remote);
                continue;   // (1) in step
            }
            // Adopted only when the ADD is still in flight; any other unconfirmed state falls
            // through to (3).
            if (!m.confirmed && m.inFlight && m.op == Mapping::kAdd) {
                // (2) its acknowledgement was lost: adopt it.
                m.confirmed = true;
                m.inFlight = false;
                m.op = Mapping::kNone;
                m.hid = pair.Local;
                m.type = MapTypeOf(pair.Type);
                paired.insert(pair.Remote);
                continue;
            }
        }
        // (3) anything else comes back: the handset forgets our id.
        ack->m_aPairs.push_back(FTInitPair{pair.Remote, pair.Local, pair.Type});
    }
    // (4) a confirmed mapping the handset did not list: sent again (still on the
    // server), or dropped.
    for (auto it = maps.begin(); it != maps.end();) {
        Mapping& m = it->second;
        // Unconfirmed mappings are left as they are.
        if (!m.confirmed || paired.count(it->first)) {
            ++it;
            continue;
        }
        MailMessage msg;
        MailFolder folder;
        // A folder is kept if the store still has it, and a message if the store has it and it is
        // not trashed. Without a store, every confirmed mapping not listed is dropped.
        const bool exists = m.folder ? (m_store && m_store->FindFolder(it->first, folder))
                                     : (m_store && m_store->FindMessage(it->first, msg) && !msg.Trashed());
        if (!exists) {
            it = maps.erase(it);
            continue;
        }
        // The old handset id goes back to the handset, and the mapping is reset to unconfirmed
        // with no handset id.
        ack->m_aPairs.push_back(FTInitPair{it->first, m.hid, m.type});
        m.confirmed = false;
        m.hid = UNDEFINED_KEY;
        m.inFlight = false;
        m.op = Mapping::kNone;
        ++it;
    }
    // Sent even when there are no pairs, which tells the handset there is nothing to correct.
    Send(ack);
}

}  // namespace kserver
