// Helpers for the folder-tree message tests: a scripted transport, a message
// layer with recording hooks, a logger whose lines the test reads back, and
// builders for messages and blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "Items/Mail.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "kavrolib/FolderTree/src/FolderTreeCommands.h"
#include "kavrolib/FolderTree/src/FolderTreeNtw.h"

namespace fttest {

using Bytes = std::vector<unsigned char>;

// A transport whose receive results are scripted and whose sends are recorded.
class FakeNtw : public INtwInterface {
public:
    struct Receive {
        NTW_INTERFACE_RET result;
        Bytes block;  // handed out with 4000
    };
    std::deque<Receive> receives;              // empty: 4002
    std::deque<NTW_INTERFACE_RET> putResults;  // empty: 4000
    std::vector<Bytes> sent;                   // blocks taken with 4000
    int getCalls = 0;
    int releases = 0;
    int badReleases = 0;  // ReleaseMessage without a block handed out
    bool holding = false;

    NTW_INTERFACE_RET GetMessage(unsigned char*& data, DWORD& length) override
    {
        ++getCalls;
        data = nullptr;
        length = 0;
        EXPECT_FALSE(holding) << "GetMessage while a block is still held";
        if (receives.empty()) return NTW_INTERFACE_RET_NO_MESSAGE;
        m_current = std::move(receives.front());
        receives.pop_front();
        if (m_current.result != NTW_INTERFACE_RET_OK) return m_current.result;
        // A heap copy of exactly the block, so reading past it is caught.
        m_block.reset(new unsigned char[m_current.block.size()]);
        std::copy(m_current.block.begin(), m_current.block.end(), m_block.get());
        data = m_block.get();
        length = static_cast<DWORD>(m_current.block.size());
        holding = true;
        return NTW_INTERFACE_RET_OK;
    }
    NTW_INTERFACE_RET ReleaseMessage() override
    {
        if (!holding) ++badReleases;
        ++releases;
        holding = false;
        m_block.reset();
        return NTW_INTERFACE_RET_OK;
    }
    NTW_INTERFACE_RET PutMessage(const unsigned char* data, DWORD length) override
    {
        NTW_INTERFACE_RET r = NTW_INTERFACE_RET_OK;
        if (!putResults.empty()) {
            r = putResults.front();
            putResults.pop_front();
        }
        if (r == NTW_INTERFACE_RET_OK && length > 0) sent.emplace_back(data, data + length);
        return r;
    }
    NTW_INTERFACE_RET Connect(void*) override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET Disconnect(bool) override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET KeepAlive() override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET SendAuthHeader() override { return NTW_INTERFACE_RET_OK; }
    bool IsPeerConnected() override { return true; }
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

private:
    Receive m_current{NTW_INTERFACE_RET_OK, {}};
    std::unique_ptr<unsigned char[]> m_block;
};

// The message layer with the folder tree's hooks answered by the test.
class TestNtw : public CFolderTreeNtw {
public:
    explicit TestNtw(DbgLogger* log) : CFolderTreeNtw(log) {}
    ~TestNtw() override { SetNtw(nullptr); }

    int redirects = 0;
    bool reconnectSucceeds = true;
    DWORD localDbId = 0xFFFFFFFFu;
    bool awaitingAccount = false;

protected:
    bool OnRedirect() override
    {
        ++redirects;
        ResetConnection();  // as the folder tree's Reconnect does
        return reconnectSucceeds;
    }
    DWORD GetLocalDBID() const override { return localDbId; }
    bool IsAwaitingAccount() const override { return awaitingAccount; }
};

// A logger writing to a scratch file, a virtual clock, a fake transport and a
// layer over both.
class FolderTreeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "kavro-ft-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        clock = std::make_unique<plat::VirtualClock>(100000, 133000000000000000ull);
        log = std::make_unique<DbgLogger>(DBG_LEVEL_DEBUG);
        log->SetFiles(plat::Utf8ToWide(m_dir + "/log.txt").c_str(), nullptr, nullptr);
        m_seen = ReadAll().size();  // the banner
        layer = std::make_unique<TestNtw>(log.get());
        layer->SetNtw(&net);
    }
    void TearDown() override
    {
        layer.reset();
        log.reset();
        clock.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // The messages of the lines logged since the last call (the text after
    // "HH:MM:SS:mmm file(line) ", line ends removed).
    std::vector<std::string> NewLines()
    {
        std::vector<std::string> all = ReadAll();
        std::vector<std::string> out;
        for (size_t i = m_seen; i < all.size(); ++i) {
            const std::string& l = all[i];
            size_t close = l.find(") ");
            out.push_back(close == std::string::npos ? l : l.substr(close + 2));
        }
        m_seen = all.size();
        return out;
    }
    bool Logged(const std::vector<std::string>& lines, const std::string& text)
    {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }

    std::unique_ptr<plat::VirtualClock> clock;
    std::unique_ptr<DbgLogger> log;
    FakeNtw net;
    std::unique_ptr<TestNtw> layer;

private:
    // Lines of the UTF-16LE log split at "\n" with a trailing "\r" removed.
    std::vector<std::string> ReadAll()
    {
        std::ifstream in(m_dir + "/log.txt", std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), {});
        std::u16string text;
        for (size_t i = 0; i + 1 < b.size(); i += 2) text.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(u'\n', start);
            if (end == std::u16string::npos) break;  // unfinished line
            std::u16string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == u'\r') line.pop_back();
            lines.push_back(plat::WideToUtf8(line));
            start = end + 1;
        }
        return lines;
    }

    std::string m_dir;
    size_t m_seen = 0;
};

inline void PutU32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint32_t GetU32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The message bytes of a command (no length in front).
inline Bytes Pack(const CFolderTreeCommand& c)
{
    Bytes b(static_cast<size_t>(c.MessageSize()));
    EXPECT_TRUE(c.Pack(b.data(), b.size())) << "command " << c.GetCommand();
    return b;
}

// A block of messages, each preceded by its length.
inline Bytes Block(const std::vector<Bytes>& messages)
{
    Bytes b;
    for (const Bytes& m : messages) {
        size_t at = b.size();
        b.resize(at + 4);
        PutU32(b, at, static_cast<uint32_t>(m.size()));
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

// The messages of a block (stops at a length that runs past the end).
inline std::vector<Bytes> SplitBlock(const Bytes& block)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 4 <= block.size()) {
        uint32_t n = GetU32(block, at);
        if (n > block.size() - at - 4) break;
        out.emplace_back(block.begin() + static_cast<long>(at + 4), block.begin() + static_cast<long>(at + 4 + n));
        at += 4 + n;
    }
    return out;
}

// A message of `length` bytes starting with `id` (zeros after it).
inline Bytes RawMessage(uint32_t id, size_t length)
{
    Bytes b(length, 0);
    if (length >= 4) PutU32(b, 0, id);
    return b;
}

inline ItemDescriptor Descr(uint64_t local, uint64_t remote, uint64_t parent, MESSAGE_ITEM_TYPE type,
                            uint32_t state = DB_STATE_SYNCED, uint32_t flags = 0)
{
    ItemDescriptor d;
    d.Local = local;
    d.Remote = remote;
    d.Parent = parent;
    d.Type = type;
    d.State = state;
    d.Flags = flags;
    return d;
}

inline CMail* NewMail(const char16_t* subject, bool html = false)
{
    CMail* m = html ? new CHtmlMail() : new CMail();
    m->SetSubject(CRMString(subject));
    m->SetBody(CRMString(u"body text"));
    if (html) m->SetHtmlBody(CRMString(u"<p>body</p>"));
    return m;
}

}  // namespace fttest
