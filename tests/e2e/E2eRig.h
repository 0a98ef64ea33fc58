// The rig of the end-to-end tests: a private directory, kavro-server and kavro-sync
// as children in process groups of their own (ended and reaped at the end, their
// output attached to a failure), a device root made with kavro-device, and helpers
// that wait on the programs' event files (never fixed sleeps), run handset commands
// and read both stores.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

namespace e2e {

struct Child {
    pid_t pid = -1;
    std::string name;
    std::string output;  // file holding its stdout and stderr
};

// One mail as both sides can describe it.
struct MailKey {
    std::string folder;   // "Inbox", "Inbox/Archive", ...
    std::string subject;
    bool read = false;
    bool operator<(const MailKey& o) const
    {
        return std::tie(folder, subject, read) < std::tie(o.folder, o.subject, o.read);
    }
    bool operator==(const MailKey& o) const = default;
};

struct HandsetMail {
    std::string entryId;
    std::string subject;
    bool read = false;
};

class Rig {
public:
    Rig();
    ~Rig();

    const std::filesystem::path& Dir() const { return m_dir; }
    std::string Maildir() const { return (m_dir / "mail").string(); }
    std::string DeviceRoot() const { return (m_dir / "device").string(); }
    std::string SyncEvents() const { return (m_dir / "sync-events.jsonl").string(); }
    std::string ServerEvents() const { return (m_dir / "server-events.jsonl").string(); }
    unsigned Port() const { return m_port; }
    static std::string Bin(const std::string& program);

    // kavro-server with one account (user anna@example.com) on 127.0.0.1:0.
    bool StartServer(const std::string& extraServerLines = "", const std::string& extraAccountLines = "");
    bool CreateDevice();
    // kavro-sync for the account with extra arguments; returns the child.
    Child StartSync(const std::vector<std::string>& extra, const std::string& passwordFile = "");
    // One line to the server's control socket; its answer ("ok", or an error).
    std::string Control(const std::string& line);
    // Runs a program to its end; its exit code (or -1), output in `out`.
    int Run(const std::vector<std::string>& argv, std::string& out, int timeoutSeconds = 120);
    // Waits for a child's exit within the limit; its exit code, or -1 on time-out.
    int Wait(Child& child, int timeoutSeconds);
    // SIGTERM (then SIGKILL after 20 s) to the child's group and reaps it.
    int Stop(Child& child);

    // Waits until `pred` holds for the lines of `file`.
    bool WaitForLines(const std::string& file, const std::function<bool(const std::vector<std::string>&)>& pred,
                      int timeoutSeconds);
    size_t CountLines(const std::string& file, const std::string& needle);

    std::vector<HandsetMail> HandsetList(const std::string& folder);
    std::multiset<MailKey> HandsetSide();
    // The Maildir read with GMime: folder, decoded subject, read flag (S).
    std::multiset<MailKey> ServerSide();

    // What differs, listed in full ("lost": server minus handset, "duplicated": the reverse).
    static std::string Compare(const std::multiset<MailKey>& server, const std::multiset<MailKey>& handset);

    std::string Logs() const;  // every child's output, for a failure message

private:
    std::filesystem::path m_dir;
    unsigned m_port = 0;
    Child m_server;
    std::vector<Child> m_children;
};

}  // namespace e2e
