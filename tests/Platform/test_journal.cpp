// The event journal and the mail program's entry points: the line layout (read back
// with an independent JSON parser), whole lines from several processes at once, the
// file's mode, and what each entry point checks, records and shows.
#include <jansson.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "Platform/Clock.h"
#include "Platform/Journal.h"
#include "Platform/MailProgram.h"
#include "test_msgstore_fixture.h"

namespace {

using namespace msgtest;

// Reads the journal under root, one entry per newline with the newline dropped; a missing file
// gives an empty list.
std::vector<std::string> JournalLines(const std::string& root)
{
    std::ifstream in(root + "/" + kJournalFileName, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// A parsed line; null when the line is not one JSON object.
struct Json {
    json_t* v = nullptr;
    explicit Json(const std::string& line)
    {
        json_error_t err;
        v = json_loadb(line.data(), line.size(), JSON_ALLOW_NUL, &err);
    }
    ~Json() { json_decref(v); }
    std::string Str(const char* key) const
    {
        const char* s = json_string_value(json_object_get(v, key));
        return s ? s : "<none>";
    }
    // Integers come back as decimal text, and strings are built with their stored length so an
    // embedded NUL survives.
    std::string Field(const char* key) const
    {
        json_t* f = json_object_get(json_object_get(v, "fields"), key);
        if (json_is_integer(f))
            return std::to_string(json_integer_value(f));
        const char* s = json_string_value(f);
        return s ? std::string(s, json_string_length(f)) : "<none>";
    }
    // jansson yields 0 for a missing or non-integer value.
    long long Int(const char* key) const { return json_integer_value(json_object_get(v, key)); }
};

using Journal = StoreFixture;

TEST_F(Journal, LineCarriesClocksPidKindAndFieldsAsValidJson)
{
    // 133801632000000000 is 10000 ticks past the table's 2024-12-31 23:59:59.999, that is
    // 2025-01-01 00:00 UTC.
    constexpr ULONGLONG kWall = 133801632000000000ULL + 12345678ULL * 10000;  // +3h25m45.678s
    VirtualClock clock(4242, kWall);
    // The tip mixes a quote, a newline, a backslash, a control byte and a two-byte UTF-8 é, and
    // each must come back byte for byte after escaping.
    ASSERT_TRUE(JournalEvent("tray.add")
                    .Text("tip", "say \"hi\"\n\\ \x01 caf\xC3\xA9")
                    .Text("broken", std::string("a\xFF\xC3(b\0c", 7))
                    .Number("icon", -7)
                    .Write());
    const auto lines = JournalLines(m_root);
    ASSERT_EQ(lines.size(), 1u);
    Json j(lines[0]);
    ASSERT_NE(j.v, nullptr) << lines[0];
    EXPECT_EQ(j.Int("mono"), 4242);
    EXPECT_EQ(j.Str("wall"), "2025-01-01T03:25:45.678Z");
    EXPECT_EQ(j.Int("pid"), getpid());
    EXPECT_EQ(j.Str("kind"), "tray.add");
    EXPECT_EQ(j.Field("tip"), "say \"hi\"\n\\ \x01 caf\xC3\xA9");
    // Invalid UTF-8 becomes U+FFFD; a NUL is kept (escaped).
    EXPECT_EQ(j.Field("broken"), std::string("a\xEF\xBF\xBD\xEF\xBF\xBD(b\0c", 11));
    EXPECT_EQ(j.Field("icon"), "-7");
    // Keys in the documented order.
    EXPECT_EQ(lines[0].rfind("{\"mono\":4242,\"wall\":", 0), 0u);

    struct stat st;
    ASSERT_EQ(stat((m_root + "/" + kJournalFileName).c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Journal, LinesOfSeveralProcessesNeverInterleave)
{
    constexpr int kProcs = 4, kLines = 300;
    std::vector<pid_t> pids;
    // Each child writes 300 lines with a filler of 2000 + 1000·p bytes of its own letter. It then
    // calls _exit, which skips the exit handlers inherited from the parent.
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Long lines (several KB) make a split write likely if it were not one write.
            const std::string filler(2000 + 1000 * p, static_cast<char>('a' + p));
            bool ok = true;
            for (int i = 0; i < kLines; ++i)
                ok = JournalEvent("test.line").Number("proc", p).Number("n", i).Text("x", filler).Write() && ok;
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child exits with 1 if any Write returned false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto lines = JournalLines(m_root);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kLines));
    // For each process, n must equal the count seen so far, which shows its lines arrive in order
    // with none lost. The length of x shows that no line was cut or merged.
    std::map<std::string, int> next;  // per process: lines in its own order
    for (const auto& l : lines) {
        Json j(l);
        ASSERT_NE(j.v, nullptr) << l.substr(0, 80);
        const std::string proc = j.Field("proc");
        EXPECT_EQ(j.Field("n"), std::to_string(next[proc]++));
        EXPECT_EQ(j.Field("x").size(), 2000u + 1000u * std::stoul(proc));
    }
    EXPECT_EQ(next.size(), static_cast<size_t>(kProcs));
}

// Keeps a copy of every record the mail entry points hand to the view.
class RecordingView : public IMailProgramView {
public:
    void OnMailProgram(const MailProgramRecord& r) override { records.push_back(r); }
    std::vector<MailProgramRecord> records;
};

TEST_F(Journal, MailProgramEntryPointsCheckTheStoreAndRecord)
{
    RecordingView view;
    SetMailProgramView(&view);
    IMessage* m = NewMessage(m_inbox, u"Quarterly report");
    const std::string msgId = EntryIdOf(m);
    const std::string inboxId = EntryIdOf(m_inbox);
    std::string gone = msgId;
    gone[23] = static_cast<char>(gone[23] + 100);  // a counter the store never gave
    const std::string notAnId = "short";

    // Three valid calls, each of which should produce one journal line and one view record.
    EXPECT_EQ(MailSwitchToFolder(24, Eid(inboxId)), S_OK);
    EXPECT_EQ(MailDisplayMessage(24, Eid(msgId)), S_OK);
    LPCWSTR files[] = {u"/tmp/a.txt"};
    MailComposeRecord rec;
    rec.dwFlags = kMailComposeAccountIsName;
    rec.pszAccount = u"KAVRO MAIL";  // the store's name in another case
    rec.pszTo = u"ann@example.com";
    rec.pszSubject = u"Hello";
    rec.cAttachments = 1;
    rec.ppszAttachments = files;
    EXPECT_EQ(MailComposeMessage(&rec), S_OK);

    // Errors record nothing.
    struct Bad {
        const char* what;
        HRESULT got, expected;
    };
    MailComposeRecord wrongSize;
    wrongSize.cbSize = 40;
    MailComposeRecord noSuchAccount = rec;
    noSuchAccount.pszAccount = u"Other";
    MailComposeRecord accountWithoutFlag = rec;
    accountWithoutFlag.dwFlags = 0;
    // Braced initialisers run left to right, so every failing call happens after the three good
    // ones and before the journal is read.
    const Bad bad[] = {
        {"folder id of a message", MailSwitchToFolder(24, Eid(msgId)), MAPI_E_NOT_FOUND},
        {"message id of a folder", MailDisplayMessage(24, Eid(inboxId)), MAPI_E_NOT_FOUND},
        {"unknown message", MailDisplayMessage(24, Eid(gone)), MAPI_E_NOT_FOUND},
        {"malformed id", MailDisplayMessage(5, Eid(notAnId)), MAPI_E_INVALID_ENTRYID},
        {"no id", MailSwitchToFolder(0, nullptr), E_INVALIDARG},
        {"no record", MailComposeMessage(nullptr), E_INVALIDARG},
        {"record size", MailComposeMessage(&wrongSize), E_INVALIDARG},
        {"unknown account", MailComposeMessage(&noSuchAccount), MAPI_E_NOT_FOUND},
        {"account without its flag", MailComposeMessage(&accountWithoutFlag), E_INVALIDARG},
    };
    for (const auto& b : bad)
        EXPECT_EQ(b.got, b.expected) << b.what;

    const auto lines = JournalLines(m_root);
    // Only the three successful calls wrote lines.
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(view.records.size(), 3u);
    Json sw(lines[0]), disp(lines[1]), comp(lines[2]);
    EXPECT_EQ(sw.Str("kind"), "mail.switch-folder");
    EXPECT_EQ(sw.Field("store"), "Kavro Mail");
    EXPECT_EQ(sw.Field("folder"), "Inbox");
    // Entry ids are journaled as hex text of their bytes.
    EXPECT_EQ(sw.Field("entryid"), Hex(inboxId));
    EXPECT_EQ(disp.Str("kind"), "mail.display");
    EXPECT_EQ(disp.Field("subject"), "Quarterly report");
    EXPECT_EQ(disp.Field("entryid"), Hex(msgId));
    EXPECT_EQ(comp.Str("kind"), "mail.compose");
    // The account is recorded with the store's own spelling, not the case given in the request.
    EXPECT_EQ(comp.Field("account"), "Kavro Mail");
    EXPECT_EQ(comp.Field("to"), "ann@example.com");
    EXPECT_EQ(comp.Field("cc"), "");
    EXPECT_EQ(comp.Field("attachment.0"), "/tmp/a.txt");
    // The view saw exactly what was journaled.
    EXPECT_EQ(view.records[2].kind, "mail.compose");
    // Every field handed to the view equals the same field in the matching line.
    for (size_t i = 0; i < view.records.size(); ++i) {
        Json j(lines[i]);
        for (const auto& f : view.records[i].fields)
            EXPECT_EQ(j.Field(f.first.c_str()), f.second) << f.first;
    }
    // With no view set, a call still journals a fourth line, but the old view receives nothing.
    SetMailProgramView(nullptr);
    EXPECT_EQ(MailDisplayMessage(24, Eid(msgId)), S_OK);
    EXPECT_EQ(view.records.size(), 3u);
    EXPECT_EQ(JournalLines(m_root).size(), 4u);
    m->Release();
}

TEST_F(Journal, MembersOfAnObjectJoinTheFields)
{
    // Members must append an object's members after the existing fields and ignore any input that
    // is not a complete object.
    struct Row {
        const char* members;
        const char* fields;
    } rows[] = {
        {"{\"b\":2,\"c\":\"x\"}", "\"fields\":{\"a\":1,\"b\":2,\"c\":\"x\"}}"},
        {"{}", "\"fields\":{\"a\":1}}"},
        {"\"b\":2", "\"fields\":{\"a\":1}}"},  // not an object: ignored
        {"{\"b\":2", "\"fields\":{\"a\":1}}"},
    };
    for (const Row& r : rows) {
        const std::string line = JournalEvent("k").Number("a", 1).Members(r.members).Line();
        const std::string tail = r.fields;
        ASSERT_GE(line.size(), tail.size()) << r.members;
        // The fields object closes the line, so its text must be the line's tail.
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << r.members;
    }
    // Members alone fills an otherwise empty fields object, with no leading comma.
    EXPECT_NE(JournalEvent("k").Members("{\"b\":2}").Line().find("\"fields\":{\"b\":2}}"), std::string::npos);
}

}  // namespace
