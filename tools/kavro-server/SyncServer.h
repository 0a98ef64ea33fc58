// CSyncServer: the reference synchronisation server. It listens on the
// configured addresses, and for every accepted connection runs one session
// (CServerSession) on a thread of its own with a fixed modest stack.
//
// Lifecycle: Start binds every address (port 0: a free one, reported in the log
// and the port file) and starts the acceptor thread; Stop asks every session for
// a soft disconnect, waits for the sessions to end and joins the acceptor.
// The destructor stops.
//
// Threads: Start, Stop and the destructor on one owner thread. Sessions call
// the accessors from their threads; the config is read-only once started.
#pragma once

#include <atomic>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "tools/kavro-server/ControlCommand.h"
#include "tools/kavro-server/DeviceRegistry.h"
#include "tools/kavro-server/ServerConfig.h"
#include "tools/kavro-server/ServerLog.h"
#include "tools/kavro-server/StateDb.h"

namespace kserver {

class CServerSession;
class CMailStore;
class CMaildirWatcher;

class CSyncServer {
public:
    explicit CSyncServer(ServerConfig config);
    ~CSyncServer();
    CSyncServer(const CSyncServer&) = delete;
    CSyncServer& operator=(const CSyncServer&) = delete;

    // False with `error` when the server cannot start (state directory, log,
    // a listen address that cannot be bound).
    bool Start(std::string& error);
    void Stop();

    // The bound ports, in the order of the listen list.
    std::vector<uint16_t> Ports() const { return m_ports; }
    size_t SessionCount() const;

    // ----- for the sessions -----
    const ServerConfig& Config() const { return m_config; }
    CServerLog& Log() { return m_log; }
    CDeviceRegistry& Devices() { return m_devices; }
    DbgLogger* EngineLog() { return m_engineLog.get(); }
    // The settings folder the server-mode transports read.
    const std::string& SettingsDir() const { return m_settingsDir; }
    // The account of a service user; null when none.
    const AccountConfig* FindAccount(const std::string& user) const;
    // Ends the session `conn` because its device logged in again elsewhere:
    // a "logged in from another device" notice first unless close-old is set.
    void SupersedeSession(uint64_t conn);
    bool Stopping() const { return m_stopping.load(); }
    // The Maildir of a service user; null when none is configured.
    CMailStore* Store(const std::string& user);
    // The users of the accounts whose e-mail address (or user name) is `address`
    // (ASCII case ignored).
    std::vector<std::string> LocalRecipients(const std::string& address) const;
    // Wakes every session of `user` but `exceptConn` (a change to look at).
    void WakeAccount(const std::string& user, uint64_t exceptConn);
    // Reads the user's Maildir again now and wakes its sessions.
    void RescanAccount(const std::string& user);

    // ----- scripted mode -----
    // Applies an action: server-wide ones here, the others posted to every
    // session (of action.user when set). "ok" or "error ...".
    std::string Control(const ControlAction& action);
    bool RejectingLogins() const { return m_rejectLogins.load(); }
    // A session's event for the script rules; `count` is its number in the session.
    void ScriptEvent(CServerSession& session, const std::string& user, const std::string& event, uint64_t count);

private:
    void AcceptLoop();
    void ControlLoop();
    void ServeControlClient(int fd);
    bool LoadScript(std::string& error);
    void StartSession(int fd, const std::string& peer);
    void SessionEnded(uint64_t conn);
    void JoinFinished();
    bool PrepareState(std::string& error);

    ServerConfig m_config;
    CServerLog m_log;
    CStateDb m_stateDb;   // before the registry and the stores, which use it
    CDeviceRegistry m_devices;
    std::unique_ptr<DbgLogger> m_engineLog;
    std::string m_settingsDir;

    std::vector<int> m_listenFds;
    std::vector<uint16_t> m_ports;
    int m_wakeFd = -1;
    std::thread m_acceptor;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_rejectLogins{false};
    int m_controlFd = -1;
    std::thread m_controlThread;
    struct ScriptRule {
        std::string event;
        uint64_t nth = 0;   // 0: every time
        std::string user;   // empty: every user
        ControlAction action;
    };
    std::vector<ScriptRule> m_rules;
    bool m_started = false;

    mutable std::mutex m_mutex;   // guards the two members below
    std::condition_variable m_ended;
    std::map<uint64_t, std::shared_ptr<CServerSession>> m_sessions;
    std::map<std::string, std::unique_ptr<CMailStore>> m_stores;   // by user; fixed once started
    std::vector<std::unique_ptr<CMaildirWatcher>> m_watchers;      // one per Maildir
    uint64_t m_nextConn = 1;

    std::mutex m_threadsMutex;   // guards the two members below; never held with m_mutex
    std::map<uint64_t, pthread_t> m_threads;   // running session threads
    std::vector<pthread_t> m_finished;         // ended, not yet joined
};

}  // namespace kserver
