/*
 * Runs each end-to-end test in a private temporary directory. It writes the server's config and
 * password file, spawns the server and sync programs with posix_spawn in process groups of their
 * own so that a signal to the group also reaches their descendants, and reaps them in Stop, Wait
 * or the destructor. Every child's stdout and stderr go to a .out file in that directory, which
 * Logs gathers for failure messages, while Run captures one short-lived command through the shared
 * run.out. All waiting is done by polling: WaitPid with WNOHANG, StartServer on the port file,
 * WaitForLines on an event file. ServerSide parses the Maildir with GMime and HandsetSide scans
 * the handset tool's JSON output, giving two multisets that Compare sets against each other.
 */
#include "E2eRig.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare environ; Spawn passes it so every child inherits the
// test's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Whole file as bytes. A missing file gives an empty string, which StartServer relies on while the
// port file does not exist yet.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines without their newline. A missing file gives an empty vector, so counts and predicates over
// an event file that is not written yet see nothing instead of failing.
std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Starts argv[0] as given, with no PATH search, and returns its pid, or -1 when posix_spawn fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output is opened in append mode, so a reused output file keeps earlier text unless the
    // caller removes it first (Run does).
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after the open, so stderr shares the same open file as stdout and both streams
    // interleave in one log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group id 0 makes the child lead a new group whose id equals its pid, which is what
    // kill(-pid, ...) in Run and Stop targets.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // On failure the pid value is not reliable, so it is forced back to -1.
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Waits for pid within ms; its exit code (128 + signal), or -1 on time-out.
int WaitPid(pid_t pid, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // r is 0 while the child still runs. A child ended by SIGTERM yields 128 + 15 = 143, so
        // any result of 0 or more means it has been reaped.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // This covers a pid that is no longer a child, for example one already reaped; it is
        // reported like a time-out.
        if (r < 0)
            return -1;
        // With ms of 0 this gives exactly one non-blocking check, which is how StartServer probes
        // for an early exit.
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The JSON string value after `"key": "` at or after `from`; `from` moves past it.
// False when the key does not occur.
bool NextValue(const std::string& text, const std::string& key, size_t& from, std::string& raw)
{
    const std::string opener = "\"" + key + "\": \"";
    const size_t at = text.find(opener, from);
    if (at == std::string::npos)
        return false;
    size_t i = at + opener.size();
    const size_t start = i;
    // A backslash skips the following character too, so an escaped quote does not end the value;
    // raw keeps the escapes for JsonUnescape.
    while (i < text.size() && text[i] != '"')
        i += text[i] == '\\' ? 2 : 1;
    raw = text.substr(start, i - start);
    // Past the closing quote, so the next search begins after this value. Callers that chain keys
    // rely on the keys coming in that order in the text.
    from = i + 1;
    return true;
}

std::string JsonUnescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone trailing backslash is copied as it stands.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'u' && i + 4 < s.size()) {
            // The four hex digits after 'u'; i is then moved onto the last of them, and the loop's
            // ++i steps past.
            const unsigned cp = static_cast<unsigned>(std::stoul(s.substr(i + 1, 4), nullptr, 16));
            i += 4;
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        } else {
            // Escapes other than n, t and r, such as \" or \\, yield the character itself.
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
    }
    return out;
}

}  // namespace

Rig::Rig()
{
    // mkdtemp replaces the six X characters in place, which is why the template is copied into a
    // writable, NUL-terminated buffer.
    std::string tmpl = (fs::temp_directory_path() / "kavro-e2e-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // When mkdtemp fails, m_dir stays empty and every path built from it is relative.
    if (::mkdtemp(buf.data()))
        m_dir = buf.data();
    // GMime must be initialised before ServerSide parses any message.
    g_mime_init();
}

Rig::~Rig()
{
    // Sync children are stopped before the server; only entries whose pid was not already cleared
    // by Wait or Stop are signalled.
    for (auto& c : m_children)
        if (c.pid > 0)
            Stop(c);
    if (m_server.pid > 0)
        Stop(m_server);
    // With KAVRO_E2E_KEEP set, the directory and all logs stay on disk for inspection.
    if (!std::getenv("KAVRO_E2E_KEEP")) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
}

std::string Rig::Bin(const std::string& program)
{
    return std::string(KAVRO_BIN_DIR) + "/" + program;
}

bool Rig::StartServer(const std::string& extra, const std::string& extraAccountLines)
{
    // The same password file serves the server account, StartSync's default --password-file and
    // the tests' leak checks, which search outputs for its content.
    std::ofstream((m_dir / "pw").string()) << "secret\n";
    fs::permissions(m_dir / "pw", fs::perms::owner_read | fs::perms::owner_write);
    const std::string config = (m_dir / "server.ini").string();
    // Port 0 lets the system pick a free port. extra goes into the [server] section, or may open
    // further account sections, and extraAccountLines end anna's section.
    std::ofstream(config) << "[server]\nlisten = 127.0.0.1:0\nstate = " << (m_dir / "server-state").string() << "\n"
                          << extra << "[account anna]\nuser = anna@example.com\npassword_file = "
                          << (m_dir / "pw").string() << "\nemail = anna@example.com\nmaildir = " << Maildir()
                          << "\npolicy.days_back = 3650\n"
                          << extraAccountLines;
    const std::string portFile = (m_dir / "port").string();
    m_server.name = "kavro-server";
    m_server.output = (m_dir / "server.out").string();
    // The server writes the port it bound into portFile; the test reads it back instead of fixing
    // a port.
    m_server.pid = Spawn({Bin("kavro-server"), "--config", config, "--port-file", portFile, "--events", ServerEvents(),
                          "--control", (m_dir / "control").string()},
                         m_server.output);
    if (m_server.pid < 0)
        return false;
    // Polls for up to 60 s; a port file still being written or not starting with a digit is simply
    // tried again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = ReadFile(portFile);
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
            m_port = static_cast<unsigned>(std::stoul(text));
            if (m_port > 0)
                return true;
        }
        // A server that already exited is reaped here, and its pid is cleared so that the
        // destructor does not signal it.
        if (WaitPid(m_server.pid, 0) >= 0) {
            m_server.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool Rig::CreateDevice()
{
    std::string out;
    return Run({Bin("kavro-device"), "create", "--root", DeviceRoot()}, out) == 0;
}

Child Rig::StartSync(const std::vector<std::string>& extra, const std::string& passwordFile)
{
    Child c;
    c.name = "kavro-sync";
    // Each sync child gets its own log, sync-0.out, sync-1.out and so on, by its index in
    // m_children.
    c.output = (m_dir / ("sync-" + std::to_string(m_children.size()) + ".out")).string();
    // Every sync child writes to the same SyncEvents file, so the tests count events across all
    // runs and compare against counts taken earlier.
    std::vector<std::string> argv = {Bin("kavro-sync"), "--root", DeviceRoot(), "--account", "anna", "--server",
                                     "127.0.0.1:" + std::to_string(m_port), "--user", "anna@example.com",
                                     "--password-file", passwordFile.empty() ? (m_dir / "pw").string() : passwordFile,
                                     "--email", "anna@example.com", "--days-back", "3650", "--events", SyncEvents()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    c.pid = Spawn(argv, c.output);
    // A copy is kept so that the destructor can stop the child; Wait and Stop clear the pid in
    // this copy as well.
    m_children.push_back(c);
    return c;
}

int Rig::Run(const std::vector<std::string>& argv, std::string& out, int timeoutSeconds)
{
    // Removed first because Spawn appends; out then holds only this run's output. The single
    // shared file means Run calls must not overlap.
    const std::string file = (m_dir / "run.out").string();
    ::unlink(file.c_str());
    const pid_t pid = Spawn(argv, file);
    if (pid < 0)
        return -1;
    const int code = WaitPid(pid, timeoutSeconds * 1000);
    // On time-out the whole group is killed and the child reaped, then -1 is returned while out
    // still holds the partial output.
    if (code < 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    out = ReadFile(file);
    return code;
}

int Rig::Wait(Child& child, int timeoutSeconds)
{
    const int code = WaitPid(child.pid, timeoutSeconds * 1000);
    // Only a reaped child is cleared, both here and in the m_children copy, so that the destructor
    // never signals a pid that may have been reused.
    if (code >= 0) {
        for (auto& c : m_children)
            if (c.pid == child.pid)
                c.pid = -1;
        child.pid = -1;
    }
    return code;
}

int Rig::Stop(Child& child)
{
    if (child.pid <= 0)
        return -1;
    ::kill(-child.pid, SIGTERM);
    // Waits up to 20 s after SIGTERM, then another 5 s after SIGKILL; the result is the exit code,
    // 137 after a kill, or -1.
    int code = WaitPid(child.pid, 20000);
    if (code < 0) {
        ::kill(-child.pid, SIGKILL);
        code = WaitPid(child.pid, 5000);
    }
    // The pid is cleared even when both waits time out.
    for (auto& c : m_children)
        if (c.pid == child.pid)
            c.pid = -1;
    child.pid = -1;
    return code;
}

bool Rig::WaitForLines(const std::string& file, const std::function<bool(const std::vector<std::string>&)>& pred,
                       int timeoutSeconds)
{
    // The predicate sees a fresh read of the file every 50 ms, and at least once even with a zero
    // time-out. Several tests ignore the lines and check other state, using this only as a timed
    // poll.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        if (pred(Lines(file)))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

size_t Rig::CountLines(const std::string& file, const std::string& needle)
{
    size_t n = 0;
    // Counts lines, not occurrences: a line holding the needle twice adds 1.
    for (const auto& l : Lines(file))
        n += l.find(needle) != std::string::npos;
    return n;
}

std::vector<HandsetMail> Rig::HandsetList(const std::string& folder)
{
    std::string out;
    std::vector<HandsetMail> mails;
    // A failing handset run gives an empty list.
    if (Run({Bin("handset"), "--root", DeviceRoot(), "--json", "list", "anna@example.com", folder}, out) != 0)
        return mails;
    size_t at = 0;
    std::string id, subject, read;
    // Stops at the first entry missing one of the three keys in the order entryid, subject, read.
    // Only the literal "yes" counts as read.
    while (NextValue(out, "entryid", at, id) && NextValue(out, "subject", at, subject) &&
           NextValue(out, "read", at, read))
        mails.push_back(HandsetMail{id, JsonUnescape(subject), read == "yes"});
    return mails;
}

std::multiset<MailKey> Rig::HandsetSide()
{
    std::multiset<MailKey> side;
    std::string out;
    Run({Bin("handset"), "--root", DeviceRoot(), "--json", "folders", "anna@example.com"}, out);
    size_t at = 0;
    std::string raw;
    while (NextValue(out, "path", at, raw)) {
        const std::string folder = JsonUnescape(raw);
        // Keeps only the folders that ServerSide also produces, so that Compare is like for like.
        if (folder != "Inbox" && folder.rfind("Inbox/", 0) != 0)
            continue;  // the server's Inbox and its subfolders
        for (const auto& m : HandsetList(folder))
            side.insert(MailKey{folder, m.subject, m.read});
    }
    return side;
}

std::multiset<MailKey> Rig::ServerSide()
{
    std::multiset<MailKey> side;
    const fs::path root = Maildir();
    // The Maildir root is the Inbox. A dot-folder such as .Archive becomes "Inbox/Archive"; .Sent,
    // .Trash and .Drafts are left out.
    std::vector<std::pair<std::string, fs::path>> folders = {{"Inbox", root}};
    for (const auto& e : fs::directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory() && name.size() > 1 && name[0] == '.' && name != ".Sent" && name != ".Trash" &&
            name != ".Drafts")
            folders.emplace_back("Inbox/" + name.substr(1), e.path());
    }
    for (const auto& [folder, dir] : folders)
        for (const char* sub : {"cur", "new"}) {
            std::error_code ec;
            // With the error code, a missing cur/ or new/ yields no entries instead of throwing.
            for (const auto& f : fs::directory_iterator(dir / sub, ec)) {
                const std::string name = f.path().filename().string();
                const size_t info = name.find(":2,");
                // Read when an S appears anywhere after ":2,". Example: "123.x:2,RS" is read,
                // while a name in new/ without info is unread.
                const bool read = info != std::string::npos && name.find('S', info) != std::string::npos;
                const std::string text = ReadFile(f.path().string());
                GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
                GMimeParser* parser = g_mime_parser_new_with_stream(stream);
                GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
                std::string subject;
                // A message GMime cannot parse still counts, with an empty subject.
                if (msg) {
                    const char* s = g_mime_message_get_subject(msg);
                    subject = s ? s : "";
                    g_object_unref(msg);
                }
                g_object_unref(parser);
                g_object_unref(stream);
                // A multiset keeps two mails with the same folder, subject and flag apart, so
                // duplicates show up in Compare.
                side.insert(MailKey{folder, subject, read});
            }
        }
    return side;
}

std::string Rig::Compare(const std::multiset<MailKey>& server, const std::multiset<MailKey>& handset)
{
    std::multiset<MailKey> lost, duplicated;
    // set_difference on sorted multisets respects multiplicity: two server copies of a key against
    // one on the handset give one "lost" line.
    std::set_difference(server.begin(), server.end(), handset.begin(), handset.end(),
                        std::inserter(lost, lost.begin()));
    std::set_difference(handset.begin(), handset.end(), server.begin(), server.end(),
                        std::inserter(duplicated, duplicated.begin()));
    std::string out;
    for (const auto& k : lost)
        out += "lost: " + k.folder + " | " + k.subject + (k.read ? " | read" : " | unread") + "\n";
    for (const auto& k : duplicated)
        out += "duplicated: " + k.folder + " | " + k.subject + (k.read ? " | read" : " | unread") + "\n";
    return out;
}

std::string Rig::Control(const std::string& line)
{
    // SOCK_CLOEXEC keeps this descriptor out of any child spawned meanwhile.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket failed";
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string path = (m_dir / "control").string();
    // The path and its NUL terminator must fit sun_path, hence the check with >= before the memcpy
    // of size + 1.
    if (path.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return "control path too long";
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::string answer;
    const std::string text = line + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        char buf[256];
        // A single read of at most 256 bytes; a server closing without a reply gives an empty
        // answer.
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0)
            answer.assign(buf, static_cast<size_t>(n));
    } else {
        answer = "cannot reach the control socket";
    }
    ::close(fd);
    // Trailing CR and LF are stripped, so callers compare against plain "ok".
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    return answer;
}

std::string Rig::Logs() const
{
    std::string out;
    for (const auto& f : fs::directory_iterator(m_dir))
        if (f.path().extension() == ".out" && f.path().filename() != "run.out") {
            std::string text = ReadFile(f.path().string());
            // Only the last 6000 bytes of each log are kept, marked with a leading "...".
            if (text.size() > 6000)
                text = "..." + text.substr(text.size() - 6000);
            out += "===== " + f.path().filename().string() + "\n" + text + "\n";
        }
    return out;
}

}  // namespace e2e
