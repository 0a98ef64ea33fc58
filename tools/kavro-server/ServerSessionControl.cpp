// CServerSession, the actions of the scripted mode (ControlCommand.h) applied
// between transport calls, and the PD exchanges they start (password request,
// wipe, kick).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "Platform/CodePage.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "tools/kavro-server/HttpLink.h"
#include "tools/kavro-server/ServerLog.h"
#include "tools/kavro-server/ServerSession.h"
#include "tools/kavro-server/SessionLink.h"
#include "tools/kavro-server/SyncServer.h"

namespace kserver {

namespace {

// Reads the monotonic clock in milliseconds: whole seconds times 1000 plus nanoseconds divided by
// a million, so 3 s and 250,000,000 ns give 3250. Changes to the wall clock do not move the
// DelayAcks deadline built from it.
uint64_t NowMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Produces UTF-16 little-endian bytes, low byte of each code unit first, then two zero bytes as
// the terminator. For example, "A" becomes 0x41, 0x00, 0x00, 0x00, and any text yields 2 × (units
// + 1) bytes.
std::vector<uint8_t> Utf16z(const std::string& utf8)
{
    const std::u16string w = plat::Utf8ToWide(utf8);
    std::vector<uint8_t> out;
    for (char16_t c : w) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace

// Queues the action for ApplyActions, which takes the whole queue under the same mutex. Wake runs
// after the lock scope has ended, so the woken session can take the mutex at once.
void CServerSession::Post(const ControlAction& action)
{
    {
        std::lock_guard<std::mutex> lock(m_actionsMutex);
        m_actions.push_back(action);
    }
    Wake();
}

// With an HTTP link the bytes are only queued and true is reported. On a raw socket, send is
// repeated from offset done until every byte is out. A zero or negative result, meaning the peer
// closed or an error occurred, returns false. MSG_NOSIGNAL turns a closed peer into an error
// rather than SIGPIPE. With no link and no descriptor nothing is written and true is returned.
bool CServerSession::WriteOnLink(const std::vector<uint8_t>& bytes)
{
    if (m_httpLink) {
        m_httpLink->QueueRaw(bytes);
        return true;
    }
    const int fd = m_rawFd;
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// The PD data is four zero bytes, then the text's byte count (terminator included) as 32-bit
// little-endian, then the text. For example, "Hi" gives 6 UTF-16 bytes, so data[4] is 6 and the
// payload is 14 bytes long.
void CServerSession::Kick(const std::string& text)
{
    const std::vector<uint8_t> utf16 = Utf16z(text);
    std::vector<uint8_t> data(8, 0);
    const uint32_t bytes = static_cast<uint32_t>(utf16.size());
    for (int i = 0; i < 4; ++i)
        data[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(bytes >> (8 * i));
    data.insert(data.end(), utf16.begin(), utf16.end());
    SendPd(kPdMapiResult, 50, std::move(data));
}

void CServerSession::AskPassword(const std::string& prompt)
{
    // An empty prompt sends kPdExchangePassword with four zero bytes, and any other prompt sends
    // kPdPassword carrying the text. Both set m_passwordOutstanding so HandlePasswordAnswer
    // accepts the reply.
    if (prompt.empty())
        SendPd(kPdExchangePassword, 50, std::vector<uint8_t>(4, 0));
    else
        SendPd(kPdPassword, 50, Utf16z(prompt));
    m_passwordOutstanding = true;
    Event("password-request", {});
}

void CServerSession::HandlePasswordAnswer(const CPrivateData& pd)
{
    if (!m_passwordOutstanding) {
        LogLine(1, "a password PD nobody asked for");
        return;
    }
    // The text is UTF-16 ending with a zero code unit inside the PD's data.
    bool terminated = false;
    const unsigned char* data = pd.GetData();
    // Checks code units at even offsets while a whole pair fits, so an odd trailing byte is
    // ignored. A length of 5 checks offsets 0 and 2, and null data or a length below 2 leaves
    // terminated false.
    for (DWORD i = 0; data && i + 1 < pd.GetLength(); i += 2)
        if (data[i] == 0 && data[i + 1] == 0)
            terminated = true;
    if (!terminated) {
        Violation("password PD without a terminated text in its data");
        SendPd(kPdPassword, 50, Utf16z("Wrong password, try again"));
        return;
    }
    const CRMString answer = pd.GetText(0);
    const std::u16string expected = plat::Utf8ToWide(m_account->mailboxPassword);
    const WCHAR* given = answer;
    // The length comparison runs first, so the view of expected.size() units never extends past
    // the given text. A null pointer is treated as the empty string.
    const bool right = static_cast<size_t>(answer.GetLength()) == expected.size() &&
                       std::u16string_view(given ? given : u"", expected.size()) == expected;
    // Neither text reaches the log.
    Event("password-answer", {{"right", right ? "true" : "false"}});
    // A right answer clears the outstanding flag. A wrong one leaves it set and asks again, so the
    // handset may keep retrying.
    if (right) {
        m_passwordOutstanding = false;
        return;
    }
    SendPd(kPdPassword, 50, Utf16z("Wrong password, try again"));
}

bool CServerSession::ApplyActions(INtwInterface* transport)
{
    // The queue is swapped out under the lock, so actions posted while this batch runs wait for
    // the next call.
    std::vector<ControlAction> actions;
    {
        std::lock_guard<std::mutex> lock(m_actionsMutex);
        actions.swap(m_actions);
    }
    // Drop, Reset, Error and Redirect end the connection and return false at once, which drops any
    // later actions in this batch. All other kinds fall through, and the batch ends with true.
    for (const ControlAction& a : actions) {
        Event("action", {{"kind", JsonNumber(static_cast<uint64_t>(a.kind))}});
        switch (a.kind) {
        case ControlKind::Drop:
            LogLine(1, "dropped");
            transport->Disconnect(true);
            return false;
        case ControlKind::Reset:
            LogLine(1, "reset");
            // SO_LINGER on with a zero timeout makes the close send a reset instead of an orderly
            // shutdown. It is set on the HTTP link's descriptor when that link exists.
            if (m_rawFd >= 0 || m_httpLink) {
                const linger hard{1, 0};
                const int fd = m_httpLink ? m_httpLink->Fd() : m_rawFd;
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            }
            transport->Disconnect(true);
            return false;
        case ControlKind::Error: {
            LogLine(1, "server error " + std::to_string(a.number));
            if (m_httpLink) {
                // Over HTTP, a number of 0 disconnects without a response, and any other number is
                // sent as the 16-bit HTTP status. On a raw link four bytes are written: 1, 4, the
                // low byte, then the high byte, so 500 gives 1, 4, 0xF4, 0x01.
                if (a.number == 0)
                    m_httpLink->Disconnect(false);
                else
                    m_httpLink->SendErrorAndClose(static_cast<uint16_t>(a.number));
            } else {
                WriteOnLink({1, 4, static_cast<uint8_t>(a.number), static_cast<uint8_t>(a.number >> 8)});
                transport->Disconnect(true);
            }
            return false;
        }
        case ControlKind::Status:
            // Eight bytes are written: the low byte of the number, then 2, then six zeros. Status
            // 1 marks the peer absent, and any other status after an absence returns the session
            // to LoggedIn.
            WriteOnLink({static_cast<uint8_t>(a.number), 2, 0, 0, 0, 0, 0, 0});
            if (a.number == 1)
                m_peerAbsent = true;
            else if (m_peerAbsent) {
                // The handset starts over: version PD, account, DBID.
                m_peerAbsent = false;
                SetState(State::LoggedIn);
            }
            break;
        case ControlKind::Redirect: {
            LogLine(1, "redirect to " + a.text);
            if (m_httpLink) {
                m_httpLink->SendRedirectAndClose(a.text);
            } else {
                // On a raw link the message is 5, 2, 0, 0, then the text length as big-endian
                // (unlike Kick's little-endian), then the text bytes. For example, "ab" gives
                // 5,2,0,0,0,0,0,2,'a','b'.
                std::vector<uint8_t> msg{5, 2, 0, 0};
                const uint32_t n = static_cast<uint32_t>(a.text.size());
                msg.push_back(static_cast<uint8_t>(n >> 24));
                msg.push_back(static_cast<uint8_t>(n >> 16));
                msg.push_back(static_cast<uint8_t>(n >> 8));
                msg.push_back(static_cast<uint8_t>(n));
                msg.insert(msg.end(), a.text.begin(), a.text.end());
                WriteOnLink(msg);
                transport->Disconnect(true);
            }
            return false;
        }
        case ControlKind::Wipe:
            SendPd(kPdWipe, 100, std::vector<uint8_t>(4, 0));
            // Records that the wipe PD went out for this session.
            m_wipeOrdered = true;
            break;
        case ControlKind::Password:
            AskPassword(a.text);
            break;
        case ControlKind::Kick:
            Kick(a.text);
            break;
        case ControlKind::SendBlock:
            // Pending session-link output is flushed first, so the scripted bytes follow
            // everything queued before them.
            m_link->Flush(true);
            transport->PutMessage(a.bytes.data(), static_cast<DWORD>(a.bytes.size()));
            break;
        case ControlKind::SendRaw:
            m_link->Flush(true);
            if (m_httpLink)
                m_httpLink->WriteRawNow(a.bytes);
            else
                WriteOnLink(a.bytes);
            break;
        case ControlKind::DelayAcks:
            // a.number is a duration in milliseconds, added to the monotonic clock to form the
            // pause deadline.
            m_pauseUntil = NowMs() + a.number;
            break;
        default:
            break;   // server-wide actions are the server's
        }
    }
    return true;
}

}  // namespace kserver
