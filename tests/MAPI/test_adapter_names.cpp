// Server texts never become paths or fetches: attachment, folder and subject texts
// that look like paths or carry control characters are stored and read back as
// they are and create no file; an HTML body's scripts, images, style sheets and
// external entities load nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "adapter_fixture.h"

namespace adaptertest {
namespace {

std::u16string U(const CRMString& s)
{
    return std::u16string(static_cast<const WCHAR*>(s), static_cast<size_t>(s.GetLength()));
}

std::set<std::string> FilesBelow(const std::filesystem::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.insert(e.path().string());
    return out;
}

using AdapterNames = AdapterTest;

TEST_F(AdapterNames, PathLikeServerTextsStayTexts)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // Each text stands for one kind of hostile input: relative escape, absolute path,
    // drive-relative backslash path, and control characters (SOH, newline, tab). Every one is used
    // in turn as folder name, subject and attachment name.
    const char16_t* names[] = {u"../../x", u"/etc/passwd", u"C:\\..\\", u"a\x01" u"b\nc\td"};
    // Everything the adapter may create exists already after one pending-download save.
    ASSERT_TRUE(m_adapter->DownloadsDBSave());
    const auto before = FilesBelow(m_root);
    const std::filesystem::path escaped = m_root.parent_path() / "x";  // "data/../../x"
    // The target may exist from earlier runs, so the check at the end compares against this value
    // rather than against false.
    const bool escapedBefore = std::filesystem::exists(escaped);
    for (const char16_t* name : names) {
        // The narrowing copy is only readable because every name here is ASCII.
        SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
        // As a folder name.
        CDirectory dir;
        dir.SetName(name);
        // The path is built as Inbox plus the raw text, so a backslash or ".." inside the name
        // reaches the adapter unchanged.
        dir.SetPath(CRMString(u"Inbox\\") + name);
        CDBFTItem original;
        original.Descr.Type = ITEM_TYPE_FOLDER;
        original.Descr.Parent = FolderId(MAPI_FOLDER_INBOX);
        // CommandAdd receives the pointer by reference; the unique_ptr below takes whatever item
        // it leaves there.
        CDBFTItem* item = &original;
        ASSERT_EQ(m_adapter->CommandAdd(item, &dir), MSG_INTERFACE_RET_OK);
        std::unique_ptr<CDBFTItem> folder(item);
        CItemBase* out = nullptr;
        ASSERT_EQ(m_adapter->GetItem(folder.get(), &out, 0), MSG_INTERFACE_RET_OK);
        // The name must come back unit for unit, with nothing stripped, escaped or normalised.
        EXPECT_EQ(U(dynamic_cast<CDirectory*>(out)->GetName()), name);
        delete out;
        // As subject and attachment name of a mail written into it.
        CMail mail = SampleMail();
        mail.SetSubject(name);
        CAttachmentArray list;
        CAttachment a;
        // Four bytes of content are enough; only the name matters here.
        a.Add(name, u"application/octet-stream", reinterpret_cast<const unsigned char*>("data"), 4);
        list.Add(a);
        mail.SetAttachments(list);
        std::unique_ptr<CDBFTItem> d;
        // The mail goes into the new folder so the folder's odd name is also part of whatever the
        // adapter stores for the mail.
        ASSERT_EQ(AddMail(mail, folder->Descr.Local, &d), MSG_INTERFACE_RET_OK);
        auto back = ReadMail(*d);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(U(back->GetSubject()), name);
        ASSERT_EQ(back->GetAttachments().GetSize(), 1);
        EXPECT_EQ(U(back->GetAttachments()[0].GetName()), name);
    }
    // Adding a download makes the adapter write its download list again after all the names were
    // stored, so a file written under one of them would appear in the snapshot taken next.
    m_adapter->AddDownload(1, 2);
    const auto after = FilesBelow(m_root);
    for (const std::string& f : after) {
        if (before.count(f))
            continue;
        // Only the store's and registry's own files (journal/WAL companions) and the
        // second copy of downloads.bin in the account's folder may be new.
        const std::filesystem::path p(f);
        const std::string leaf = p.filename().string();
        const bool downloads = p.parent_path() == m_root / "data" / std::to_string(kAccountLocal) &&
                               (leaf == "downloads.bin0" || leaf == "downloads.bin1");
        // rfind(prefix, 0) == 0 is a starts-with test, so companions such as messagestore.db-wal
        // are allowed.
        EXPECT_TRUE(downloads || leaf.rfind("messagestore.db", 0) == 0 || leaf.rfind("registry.db", 0) == 0) << f;
    }
    EXPECT_EQ(std::filesystem::exists(escaped), escapedBefore);
}

// A listener on loopback that must never see a connection.
class Listener {
public:
    Listener()
    {
        // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname then
        // reads back.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~Listener() { ::close(m_fd); }
    int Port() const { return m_port; }
    bool Connected()
    {
        // Any queued connection counts, whatever was sent on it.
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c >= 0) {
            ::close(c);
            return true;
        }
        return false;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(AdapterNames, HtmlBodyLoadsNothing)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    Listener listener;
    ASSERT_GT(listener.Port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port());
    // Each external reference (entity, style sheet, script, image) points at a different path on
    // the listener, so any single fetch is caught.
    const std::string html = "<!DOCTYPE html [<!ENTITY ext SYSTEM \"" + url + "/entity\">]>"
                             "<html><head><link rel=\"stylesheet\" href=\"" + url + "/style.css\">"
                             "<script src=\"" + url + "/code.js\"></script></head><body>"
                             "<p>visible text</p><script>var secret = 'script-text';</script>"
                             "<img src=\"" + url + "/image.png\"><p>&ext;</p></body></html>";
    std::u16string units;
    // Packs the 8-bit HTML two bytes per unit, low byte first; "ab" becomes 0x6261. An odd length
    // leaves a final unit with high byte 0, and an even length gets an extra 0 unit, so the bytes
    // always end in a zero byte.
    for (size_t i = 0; i < html.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(html[i]) |
                                              (i + 1 < html.size() ? static_cast<unsigned char>(html[i + 1]) << 8 : 0)));
    if (html.size() % 2 == 0)
        units.push_back(0);
    CMail mail = SampleMail();
    mail.SetBody(u"");
    mail.SetHtmlBody(CRMString(units.c_str(), static_cast<int>(units.size())));
    std::unique_ptr<CDBFTItem> d;
    ASSERT_EQ(AddMail(mail, FolderId(MAPI_FOLDER_INBOX), &d), MSG_INTERFACE_RET_OK);
    auto back = ReadMail(*d);
    ASSERT_NE(back, nullptr);
    const std::u16string text = U(back->GetBody());
    EXPECT_NE(text.find(u"visible text"), std::u16string::npos);
    // Inline script text must not leak into the plain body, and neither may any URL.
    EXPECT_EQ(text.find(u"script-text"), std::u16string::npos);
    EXPECT_EQ(text.find(u"127.0.0.1"), std::u16string::npos);
    // Gives a fetch started while the mail was stored or read time to reach the listener's queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(listener.Connected());
}

}  // namespace
}  // namespace adaptertest
