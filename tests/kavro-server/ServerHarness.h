// Test support for the reference server:
//   CTempDir          a private temporary directory, removed with its content.
//   CServerHarness    a CSyncServer on 127.0.0.1:0 with one account, its log and
//                     events files in the temporary directory.
//   CScriptedHandset  the handset's side built from the client's own transport
//                     (CNtwImpl) and message layer (CFolderTreeNtw): it logs in,
//                     sends commands and reads the server's commands one by one.
//   CRawPeer          a plain socket for byte-level exchanges.
//
// Threads: one test thread each; the server runs its own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Items/Account.h"
#include "kavrolib/FolderTree/src/FolderTreeNtw.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "tools/kavro-server/SyncServer.h"

namespace kstest {

using Bytes = std::vector<uint8_t>;

class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The file's whole content ("" when missing).
std::string ReadFile(const std::string& path);
// Polls cond every 2 ms for up to timeoutMs; its last value.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

constexpr const char* kUser = "anna@example.com";
constexpr const char* kPassword = "P\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac";   // "Pässwörd€"

class CServerHarness {
public:
    // `edit` may change the configuration before the server starts.
    explicit CServerHarness(const std::function<void(kserver::ServerConfig&)>& edit = {});
    ~CServerHarness();
    kserver::CSyncServer& Server() { return *m_server; }
    uint16_t Port() const { return m_port; }
    const std::string& Dir() const { return m_dir.Path(); }
    std::string LogText() const { return ReadFile(m_dir.Path() + "/server.log"); }
    std::string Events() const { return ReadFile(m_dir.Path() + "/events.jsonl"); }

private:
    CTempDir m_dir;
    std::unique_ptr<kserver::CSyncServer> m_server;
    uint16_t m_port = 0;
};

class CScriptedHandset {
public:
    // http: the transport tunnels every message in HTTP requests.
    CScriptedHandset(uint16_t port, const std::string& user = kUser, const std::string& password = kPassword,
                     bool http = false);
    ~CScriptedHandset();

    // Connects and logs in; the transport's result of the login: 4003 once
    // "peer connected" arrived, else the failure (4008 refused, 4001 closed).
    NTW_INTERFACE_RET Login(int timeoutMs = 10000);
    // Sends one command (consumed) and flushes.
    void Send(CFolderTreeCommand* command);
    // Sends one message of exactly these bytes (its length is put in front) and flushes.
    void SendRaw(const Bytes& message);
    // The next command of the server, or null after timeoutMs or when the link
    // ends (LastResult then tells why).
    std::unique_ptr<CFolderTreeCommand> Next(int timeoutMs = 10000);
    template <class T>
    std::unique_ptr<T> NextAs(int timeoutMs = 10000)
    {
        std::unique_ptr<CFolderTreeCommand> c = Next(timeoutMs);
        if (!c || !dynamic_cast<T*>(c.get()))
            return nullptr;
        return std::unique_ptr<T>(static_cast<T*>(c.release()));
    }
    FT_RET LastResult() const { return m_last; }
    CMAAccount& Account() { return m_account; }
    bool Connected() { return m_ntw->IsConnected(); }
    bool PeerConnected() { return m_ntw->IsPeerConnected(); }
    const std::string& SettingsDir() const { return m_dir.Path(); }

    // The steps of a fresh sync up to the agreed database: version and
    // capabilities PDs, the account ADD with Local `a`, DBID(identity, isNew).
    // Returns the DBID ACK's result (0 when the script broke off).
    DWORD Handshake(uint64_t a, uint32_t identity, bool isNew);

    // Builders of the handset's messages.
    static CFTPDCommand* Pd(DWORD id, DWORD priority, DWORD type, const Bytes& data);
    static Bytes VersionRecord();
    CFTAddCommand* AccountAdd(uint64_t a) const;

private:
    CTempDir m_dir;
    CMAAccount m_account;
    std::unique_ptr<CNtwImpl> m_ntw;
    CFolderTreeNtw m_link{nullptr};
    FT_RET m_last = FT_RET_OK;
};

class CRawPeer {
public:
    explicit CRawPeer(uint16_t port);
    ~CRawPeer();
    bool Write(const Bytes& bytes);
    // Exactly n bytes within timeoutMs; fewer when the peer closed or time ran out.
    Bytes Read(size_t n, int timeoutMs = 5000);
    // True when the server closes the connection within timeoutMs.
    bool ClosedByPeer(int timeoutMs = 5000);

private:
    int m_fd = -1;
};

Bytes FromHex(const std::string& hex);

// One command line to the control socket at `path`; its answer line ("" when
// the socket cannot be reached).
std::string ControlCommand(const std::string& path, const std::string& line);

}  // namespace kstest
