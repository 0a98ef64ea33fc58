// The server's side of an HTTP-tunnelled link, and its request reader.
//
// Requests (from the handset or a proxy in front of it): a POST carries exactly
// Content-Length bytes holding MTP units (data messages, soft disconnects,
// keep-alives); a GET naming "/docs/hovra.oct" is a keep-alive. The target may
// be in origin form or absolute form. A head above 16 KiB or a body above the
// largest frame is answered 400 and the link closes.
//
// Answers: "HTTP/1.1 200 OK" with Content-Type application/octet-stream and
// either Transfer-Encoding: chunked or Content-Length, carrying whole MTP
// messages; "HTTP/1.1 204 No Content" when nothing is due. In push mode every
// request is answered at the end of the session's pass (with what is due, else
// 204) and data due while no request waits is sent at once as an extra 200; in
// paired mode each request gets exactly one answer and data waits for one.
//
// CHttpLink is the session's transport on such a link: the same message layer
// (CFolderTreeNtw) sits on it as on the raw link's CNtwImpl. Frames both ways:
// the 16-byte data header (ntw::BuildDataHeader), the block compressed and
// encrypted with the account password (CEncComp). A wrong header CRC or a block
// that does not decrypt closes the link; a wrong body CRC drops that message.
//
// Threads: the session's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/RMString.h"
#include "kavrolib/Ntw/src/EncComp.h"
#include "kavrolib/Ntw/src/NtwInterface.h"
#include "tools/kavro-server/ServerConfig.h"

namespace kserver {

constexpr size_t kMaxHttpHead = 16 * 1024;

struct HttpRequest {
    std::string method;
    std::string target;
    bool keepAliveGet = false;     // GET of /docs/hovra.oct
    std::vector<uint8_t> body;
    size_t size = 0;               // bytes of head and body
};

enum class HttpParse { NeedMore, Bad, Complete };

// Reads one request from the front of `data`. Bad: a head above 16 KiB, no
// valid request line, a method other than POST and GET, a GET of another
// target, a missing or too large Content-Length on a POST.
HttpParse ParseHttpRequest(const uint8_t* data, size_t n, HttpRequest& out);

// The head of a 200 answer carrying `length` body bytes.
std::string HttpOkHead(HttpAnswers mode, size_t length);
// `body` as a 200 answer of `mode`.
std::vector<uint8_t> HttpOk(HttpAnswers mode, const std::vector<uint8_t>& body);
extern const char kHttpNoContent[];
extern const char kHttpUnauthorized[];
extern const char kHttpBadRequest[];

class CHttpLink final : public INtwInterface {
public:
    // `leftover`: bytes read after the login request. The link owns `fd`.
    CHttpLink(int fd, const std::string& password, const std::string& keyFillCycle, HttpAnswers answers,
              HttpPush push, std::vector<uint8_t> leftover);
    ~CHttpLink() override;
    CHttpLink(const CHttpLink&) = delete;
    CHttpLink& operator=(const CHttpLink&) = delete;

    NTW_INTERFACE_RET GetMessage(unsigned char*& data, DWORD& length) override;
    NTW_INTERFACE_RET ReleaseMessage() override;
    NTW_INTERFACE_RET PutMessage(const unsigned char* data, DWORD length) override;
    NTW_INTERFACE_RET Connect(void*) override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET Disconnect(bool skipSoftDisconnect) override;
    NTW_INTERFACE_RET KeepAlive() override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET SendAuthHeader() override { return NTW_INTERFACE_RET_OK; }
    bool IsPeerConnected() override { return m_fd >= 0; }
    bool HasPendingData() override { return false; }
    bool IsReadable() override { return true; }
    bool IsJ2MEClient() override { return false; }
    void SetAccount(CMAAccount*) override {}
    void SetConnectionTag(DWORD) override {}
    DWORD GetConnectionTag() override { return 0; }
    bool GetServerAddress(DWORD& ip) override
    {
        ip = 0;
        return false;
    }

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // Answers what is owed at the end of a pass (see the header comment).
    bool EndPass();
    // Writes a raw control message (error, redirect) as its HTTP form, then closes.
    void SendErrorAndClose(uint16_t code);
    void SendRedirectAndClose(const std::string& target);
    // Adds bytes (a control message) to what the next answer carries.
    void QueueRaw(const std::vector<uint8_t>& bytes) { m_due.insert(m_due.end(), bytes.begin(), bytes.end()); }
    // Writes bytes on the socket as they stand.
    bool WriteRawNow(const std::vector<uint8_t>& bytes) { return WriteAll(bytes); }
    // Requests read so far and answers written (for the tests' counters).
    uint64_t Requests() const { return m_requests; }

private:
    bool ReadAvailable();
    bool WriteAll(const std::vector<uint8_t>& bytes);
    bool WriteAll(const std::string& text);
    void Close();
    // Consumes the MTP units of a POST body into m_units.
    bool SplitUnits(const std::vector<uint8_t>& body);

    int m_fd;
    CRMString m_password;
    CEncComp m_encComp;
    HttpAnswers m_answers;
    HttpPush m_push;
    std::vector<uint8_t> m_in;
    std::vector<std::vector<uint8_t>> m_units;   // data messages not yet handed out
    std::vector<uint8_t> m_received;
    std::vector<uint8_t> m_due;                  // framed messages to answer with
    uint32_t m_owed = 0;                         // requests not yet answered
    uint64_t m_requests = 0;
    bool m_softDisconnect = false;
};

}  // namespace kserver
