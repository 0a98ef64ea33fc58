// CWireRelay: a loopback relay between handsets and a server that feeds every
// byte of each connection, both ways, to a pair of CWireCheck decoders.
//
// Start listens on 127.0.0.1 on a free port; each accepted connection opens one
// to 127.0.0.1:targetPort and copies bytes both ways as they come (an end of
// stream on one side is passed on as a half close). The handset's direction
// tells the link kind (raw or HTTP) to the server's direction before the
// server's first byte is decoded. Stop (and the destructor) closes every
// connection, joins the threads and finishes the decoders.
//
// Threads: an accepting thread and one thread per connection; the public
// operations may be called from any one test thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WireCheck.h"

namespace wirecheck {

class CWireRelay {
public:
    CWireRelay(uint16_t targetPort, SOptions options);
    ~CWireRelay();
    CWireRelay(const CWireRelay&) = delete;
    CWireRelay& operator=(const CWireRelay&) = delete;

    bool Start();
    void Stop();
    uint16_t Port() const { return m_port; }

    // Waits until every connection so far ended on both sides; false after timeoutMs.
    bool WaitClosed(int timeoutMs = 5000) const;
    size_t Connections() const;
    // Every fault of every connection, prefixed "conn N ".
    std::vector<std::string> Faults() const;
    // The messages of connection `conn` (0-based, in accept order) in one direction.
    std::vector<SMessage> Messages(size_t conn, EFlow flow) const;
    std::vector<SUnit> Units(size_t conn, EFlow flow) const;
    // Every connection's units and faults, for failure messages.
    std::string Describe() const;

private:
    struct SConn {
        SConn(const SOptions& o) : up(EFlow::HandsetToServer, o), down(EFlow::ServerToHandset, o) {}
        CWireCheck up;
        CWireCheck down;
        int a = -1;   // handset side
        int b = -1;   // server side
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void AcceptLoop();
    void Serve(SConn* c);

    uint16_t m_target;
    SOptions m_options;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    mutable std::mutex m_lock;   // guards m_conns and every decoder
    std::vector<std::unique_ptr<SConn>> m_conns;
};

}  // namespace wirecheck
