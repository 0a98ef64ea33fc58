// PD exchanges of the controller: the version record both ways, the received PD
// types with malformed data, and the password and wipe conversations.
#include <gtest/gtest.h>

#include "EngineFakes.h"

using namespace enginetest;

namespace {

using Bytes = std::vector<unsigned char>;

// VersionRecord builds a little-endian version record in 32 zero bytes: product, major, minor and
// build at offsets 0, 4, 8 and 12, the OS byte at 16, the MAPI byte at 18 and flags at 20 to 23.
// Bytes 24 to 31 stay zero, so cutting the record to 27 or 28 changes no field's value, only the
// length the parse sees.
Bytes VersionRecord(DWORD product, DWORD major, DWORD minor, DWORD build, BYTE os, BYTE mapi, DWORD flags,
                    size_t size = 32)
{
    Bytes b(32, 0);
    // Writes v low byte first, so put(20, 0x08000001) stores 0x01 at b[20] and 0x08 at b[23].
    auto put = [&](size_t at, DWORD v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, product);
    put(4, major);
    put(8, minor);
    put(12, build);
    b[16] = os;
    b[18] = mapi;
    put(20, flags);
    // Resizing after the writes truncates the record or pads it with zeros up to `size`.
    b.resize(size);
    return b;
}

// Produces UTF-16LE with each code unit low byte first: u"hi" becomes 'h',0,'i',0, and the
// terminator adds two more zero bytes.
Bytes Utf16(const std::u16string& s, bool terminator)
{
    Bytes b;
    for (char16_t ch : s) {
        b.push_back(static_cast<unsigned char>(ch & 0xFF));
        b.push_back(static_cast<unsigned char>(ch >> 8));
    }
    if (terminator) {
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

class PDTest : public EngineHarness {
protected:
    // Starts one engine for account 77 with the requested account type on its fake folder tree and
    // connects it. It then throws away the reports, sent commands and log lines the connection
    // made, so each test checks only what its own exchange produces.
    CMAEngineController* Connected(MA_ACCOUNT_TYPE type = MA_ACCOUNT_TYPE_DEFAULT)
    {
        EXPECT_EQ(Start({77}, [type](FakeFolderTree& t) { t.Account().SetType(type); }), 0);
        CMAEngineController* c = Ctrl(0);
        Connect(c);
        ui.Take();
        Tree(c)->sent.clear();
        NewLines();
        return c;
    }
};

// A null pointer gives -1 and a record under 28 bytes gives -15. A peer with minimum 2.0.1 is
// accepted only when flag bits 0 and 27 are both set. The 1.0.0 and 2.0.2 minimums are accepted
// with no flags at all.
TEST_F(PDTest, ParseVersion)
{
    struct Row {
        const char* name;
        Bytes record;
        bool null;
        int result;
    };
    const Row rows[] = {
        {"Null", {}, true, -1},
        {"Short27", VersionRecord(1, 2, 0, 1, 2, 1, 0x08000001, 27), false, -15},
        {"Exactly28", VersionRecord(1, 2, 0, 1, 2, 1, 0x08000001, 28), false, 0},
        {"Exactly28OldMinimum", VersionRecord(1, 1, 0, 0, 2, 1, 0, 28), false, 0},
        {"Product3AcceptedUnread", VersionRecord(3, 2, 0, 1, 9, 9, 0), false, 0},
        {"Minimum201WithBothBits", VersionRecord(1, 2, 0, 1, 2, 1, 0x08000001), false, 0},
        {"Minimum201WithoutBit27", VersionRecord(1, 2, 0, 1, 2, 1, 0x00000001), false, -15},
        {"Minimum201WithoutBit0", VersionRecord(1, 2, 0, 1, 2, 1, 0x08000000), false, -15},
        {"Minimum100AnyFlags", VersionRecord(0, 1, 0, 0, 2, 1, 0), false, 0},
        {"Minimum202AnyFlags", VersionRecord(2, 2, 0, 2, 2, 1, 0), false, 0},
    };
    CMAEngineController* c = Connected();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The null row's record is empty, so the parse gets a null pointer with size 0.
        EXPECT_EQ(c->ParseVersion(row.null ? nullptr : row.record.data(), static_cast<DWORD>(row.record.size())),
                  row.result);
    }
    // Exactly 28 bytes: every field the parse reads lies inside them.
    Bytes b28 = VersionRecord(1, 1, 0, 0, 4, 3, 0, 28);
    // A separate 28-byte allocation makes the buffer end exactly where the record ends, instead of
    // inside a vector whose capacity may still be 32.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[28]);
    std::copy(b28.begin(), b28.end(), exact.get());
    EXPECT_EQ(c->ParseVersion(exact.get(), 28), 0);
    // OS comes from byte 16 and MAPI from byte 18, exactly as written.
    EXPECT_EQ(c->GetPeerOS(), static_cast<HOVRA_OS>(4));
    EXPECT_EQ(c->GetPeerMAPI(), static_cast<HOVRA_MAPI_TYPE>(3));
}

// A successful parse passes the peer OS and MAPI to the store adapter and to the folder tree, and
// logs every header field it read.
TEST_F(PDTest, PeerValuesReachTheAdapterAndTheFolderTree)
{
    CMAEngineController* c = Connected();
    ASSERT_EQ(c->ParseVersion(VersionRecord(1, 1, 0, 0, 7, 5, 0).data(), 32), 0);
    EXPECT_EQ(store.PeerOS(), static_cast<HOVRA_OS>(7));
    EXPECT_EQ(store.PeerMAPI(), static_cast<HOVRA_MAPI_TYPE>(5));
    EXPECT_EQ(Tree(c)->peerOS, static_cast<HOVRA_OS>(7));
    EXPECT_EQ(Tree(c)->peerMapi, static_cast<HOVRA_MAPI_TYPE>(5));
    std::vector<std::string> lines = NewLines();
    for (const char* l : {"ParseVersion start", "peer product 1", "peer OS 7", "peer MAPI 5",
                          "peer min. supported Major 1", "peer min. supported Minor 0", "peer min. supported Build 0"})
        EXPECT_TRUE(Has(lines, l)) << l;
}

// A zero MAPI byte is replaced according to the account type. Types 0 to 3 give 1, 2, 5 and 6,
// type 6 gives 6, and all other types give 0. The "changed" log line appears for types 0 to 8
// only. Stop() between types gives each type a fresh engine.
TEST_F(PDTest, UnknownPeerMapiTypeFollowsTheAccountType)
{
    const DWORD expected[] = {1, 2, 5, 6, 0, 0, 6, 0, 0, 0, 0};
    for (DWORD type = 0; type <= 10; ++type) {
        SCOPED_TRACE(type);
        CMAEngineController* c = Connected(static_cast<MA_ACCOUNT_TYPE>(type));
        ASSERT_EQ(c->ParseVersion(VersionRecord(1, 1, 0, 0, 2, 0, 0).data(), 32), 0);
        EXPECT_EQ(c->GetPeerMAPI(), static_cast<HOVRA_MAPI_TYPE>(expected[type]));
        EXPECT_EQ(Tree(c)->peerMapi, static_cast<HOVRA_MAPI_TYPE>(expected[type]));
        EXPECT_EQ(HasPart(NewLines(), "peer MAPI changed to "), type <= 8);
        Stop();
    }
}

// One received PD and what CheckPD must make of it: the return value, the flags it sets, the
// reports the application gets, and a log line that must appear (nullptr leaves the log
// unchecked).
struct CheckRow {
    const char* name;
    DWORD type;
    Bytes data;
    int result;
    DWORD flags;
    std::vector<std::pair<MA_STATUC_CODE, std::string>> reports;  // status, text as the application sees it
    const char* log;
};

const std::string kMapiText = "Warning: logged in from another device \t";

// A MAPI-result PD carries a DWORD, a DWORD holding the text's byte length, and the UTF-16 text.
// In mapiFull the declared 6 bytes cover "hi!" without its terminator. The text is clipped to the
// bytes actually present (mapiLong), and only whole code units are kept (mapiOdd). With fewer than
// 8 bytes the report carries the warning alone, with no tab. The odd-length prompt loses its
// trailing 'x'.
std::vector<CheckRow> CheckRows()
{
    Bytes mapi = {5, 0, 0, 0, 6, 0, 0, 0};
    Bytes hi = Utf16(u"hi!", true);
    Bytes mapiFull = mapi;
    mapiFull.insert(mapiFull.end(), hi.begin(), hi.end());
    Bytes mapiLong = {5, 0, 0, 0, 0xFF, 0xFF, 0, 0};  // declares 65535 bytes
    Bytes hiNoTerm = Utf16(u"hi", false);
    mapiLong.insert(mapiLong.end(), hiNoTerm.begin(), hiNoTerm.end());
    Bytes mapiOdd = {5, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0};  // 3 of the 4 bytes: "a" only
    Bytes prompt = Utf16(u"Password?", false);
    prompt.push_back('x');  // odd length, no terminator
    return {
        {"NoData", 0, {}, 0, 0, {}, "internal error"},
        {"VersionAccepted", 0, VersionRecord(1, 1, 0, 0, 2, 1, 0), 0, 0x2000, {}, nullptr},
        {"VersionRefused", 0, VersionRecord(1, 2, 0, 1, 2, 1, 0), -15, 0, {}, "ParseVersion failed, nRes == -15"},
        {"VersionShort", 0, Bytes(10, 1), -15, 0, {}, "ParseVersion failed, nRes == -15"},
        {"PasswordExchange", 6, {0, 0, 0, 0}, 0, 0x8000, {}, nullptr},
        {"PasswordPromptOddNoTerminator", 8, prompt, 0, 0x8000, {{MA_STATUS_PWD_REQUIRED, "Password?"}},
         "received PD with password"},
        {"MapiResult", 11, mapiFull, -42, 0, {{MA_STATUS_ERROR, kMapiText + "hi!"}}, "received PD with MAPI result"},
        {"MapiResultDeclaredBeyondData", 11, mapiLong, -42, 0, {{MA_STATUS_ERROR, kMapiText + "hi"}}, nullptr},
        {"MapiResultOddDeclared", 11, mapiOdd, -42, 0, {{MA_STATUS_ERROR, kMapiText + "a"}}, nullptr},
        {"MapiResultBelow8", 11, {5, 0, 0, 0, 9, 0, 0}, -42, 0,
         {{MA_STATUS_ERROR, "Warning: logged in from another device"}}, nullptr},
        {"Capabilities", 12, {1, 2, 3, 4}, 0, 0, {}, "received PD with capabilities size=4"},
        {"CapabilitiesShort", 12, {1, 2}, 0, 0, {}, "received PD with capabilities size=2"},
        {"CapabilitiesLong", 12, {1, 2, 3, 4, 5, 6}, 0, 0, {}, "received PD with capabilities size=6"},
        {"Wipe", 14, {0, 0, 0, 0}, 0, 0, {{MA_STATUS_WIPE_REQUESTED, "Need delete data"}},
         "received PD_TYPE_WIPE_AND_BLOCK"},
        {"WipeDone", 15, {0, 0, 0, 0}, 0, 0, {{MA_STATUS_WIPE_DONE, "Data was deleted"}},
         "received PD_TYPE_WIPE_AND_BLOCK_ACK"},
        {"ExitRequested", 16, {0, 0, 0, 0}, 0, 0, {{MA_STATUS_EXIT_REQUESTED, "Need exit from client"}},
         "received ENDT_DATA_ERASED_RECEIVED"},
        {"Unknown", 99, {1}, 0, 0, {}, "unknown PD received type = 99"},
    };
}

TEST_F(PDTest, CheckPDRows)
{
    for (const CheckRow& row : CheckRows()) {
        SCOPED_TRACE(row.name);
        CMAEngineController* c = Connected();
        FakeFolderTree* t = Tree(c);
        t->QueueReceived(row.type, row.data);
        // Unknown type 99 returns 0, so after a successful PD this second PD is consumed as well.
        // After a failing PD it is left in the queue, and exactly one entry remains.
        t->QueueReceived(99, {1});  // after a failing PD the loop stops: this stays queued
        DWORD flags = 0;
        EXPECT_EQ(c->CheckPD(flags), row.result);
        EXPECT_EQ(flags, row.flags);
        EXPECT_EQ(t->received.size(), row.result != 0 ? 1u : 0u);
        std::vector<std::pair<MA_STATUC_CODE, std::string>> got;
        for (const Report& r : ui.Take())
            got.emplace_back(r.status, r.text);
        EXPECT_EQ(got, row.reports);
        if (row.log) {
            EXPECT_TRUE(Has(NewLines(), row.log)) << row.log;
        }
        // Capabilities come from at most the first four bytes, little-endian: {1,2} gives 0x0201,
        // and {1..6} gives 0x04030201.
        if (row.type == 12 && !row.data.empty()) {
            DWORD expected = 0;
            for (size_t i = 0; i < std::min<size_t>(4, row.data.size()); ++i)
                expected |= static_cast<DWORD>(row.data[i]) << (8 * i);
            EXPECT_EQ(t->peerCapabilities, expected);
        }
        // A wipe acknowledgement is answered with command 16 at priority 100, and the controller
        // keeps its account descriptor.
        if (row.type == 15) {
            ASSERT_EQ(t->sent.size(), 1u);
            EXPECT_EQ(t->sent[0].m_nCmdTypeID, 16u);
            EXPECT_EQ(t->sent[0].m_nPriority, 100u);
            EXPECT_NE(c->GetAccDescr(), nullptr) << "the account descriptor stays the controller's";
        }
        Stop();
    }
}

// A password PD puts the engine in EC_PWD_REQUIRED and sends two reports: the prompt text, then a
// status with value 0. The engine then waits until the password notification wakes manual runner
// 0. Once the virtual clock moves on, the next step sends command 8, priority 50, ID 13, carrying
// the password as terminated UTF-16. The password must appear in no log line.
TEST_F(PDTest, PasswordConversation)
{
    CMAEngineController* c = Connected();
    FakeFolderTree* t = Tree(c);
    t->QueueReceived(PD_TYPE_PASSWORD, Utf16(u"Enter it", true));
    Run(c);
    EXPECT_EQ(c->State(), EC_PWD_REQUIRED);
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, MA_STATUS_PWD_REQUIRED);
    EXPECT_EQ(r[0].text, "Enter it");
    EXPECT_EQ(r[1].status, MA_STATUS_PWD_REQUIRED);
    EXPECT_EQ(r[1].value, 0);
    Run(c);
    EXPECT_EQ(c->State(), EC_PWD_REQUIRED) << "waits for the user";

    _SNotifyData answer;
    answer.kind = NOTIFY_KIND_PASSWORD;
    answer.text = CRMString("s3cret-pw");
    EXPECT_EQ(dispatcher->OnNotify(MakeDescr(ITEM_TYPE_ACCOUNT, 77), answer), MSG_INTERFACE_RET_OK);
    EXPECT_TRUE(pm.Manual(0)->Woken());
    clock->Advance(1);
    c->Execute();
    EXPECT_EQ(c->State(), EC_CONNECTED);
    ASSERT_GE(t->sent.size(), 1u);
    EXPECT_EQ(t->sent[0].m_nCmdTypeID, 8u);
    EXPECT_EQ(t->sent[0].m_nPriority, 50u);
    EXPECT_EQ(t->sent[0].m_nID, 13u);
    const Bytes pw = Utf16(u"s3cret-pw", true);
    EXPECT_EQ(Bytes(t->sent[0].GetData(), t->sent[0].GetData() + t->sent[0].GetLength()), pw);
    for (const std::string& l : NewLines())
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << "the password reached the log: " << l;

    // Kind 0 without a text is refused.
    _SNotifyData empty;
    EXPECT_EQ(dispatcher->OnNotify(MakeDescr(ITEM_TYPE_ACCOUNT, 77), empty), MSG_INTERFACE_RET_FAILED);
}

// The wipe-done notification goes through the dispatcher and the acknowledgement goes straight to
// the controller. A single run then sends command 15 (priority 80, 4 bytes) before command 16
// (priority 100).
TEST_F(PDTest, WipeConversation)
{
    CMAEngineController* c = Connected();
    FakeFolderTree* t = Tree(c);
    _SNotifyData done;
    done.kind = NOTIFY_KIND_WIPE_DONE;
    EXPECT_EQ(dispatcher->OnNotify(MakeDescr(ITEM_TYPE_ACCOUNT, 77), done), MSG_INTERFACE_RET_OK);
    _SNotifyData ack;
    ack.kind = NOTIFY_KIND_WIPE_ACK_RECEIVED;
    EXPECT_EQ(c->OnNotify(MakeDescr(ITEM_TYPE_ACCOUNT, 77), ack), MSG_INTERFACE_RET_OK);
    Run(c);
    ASSERT_GE(t->sent.size(), 2u);
    EXPECT_EQ(t->sent[0].m_nCmdTypeID, 15u);
    EXPECT_EQ(t->sent[0].m_nPriority, 80u);
    EXPECT_EQ(t->sent[0].GetLength(), 4u);
    EXPECT_EQ(t->sent[1].m_nCmdTypeID, 16u);
    EXPECT_EQ(t->sent[1].m_nPriority, 100u);
    std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, "PD_TYPE_WIPE_AND_BLOCK_ACK Client hase delete all data"));
    EXPECT_TRUE(Has(lines, "PD_TYPE_WIPE_AND_BLOCK_ACK_RECEIVED was Sent to Client"));
}

// Before a folder tree exists, the notification fails and still deletes its attached item, and
// each Post call returns -1. The dispatcher refuses an account that has no engine.
TEST_F(PDTest, RequestsWithoutAFolderTreeFail)
{
    ASSERT_EQ(Start({77}), 0);
    CMAEngineController* c = Ctrl(0);  // still in EC_INIT: no folder tree yet
    _SNotifyData done;
    done.kind = NOTIFY_KIND_WIPE_DONE;
    auto* item = MakeDescr(ITEM_TYPE_MAIL, 1);
    item->m_pItem = new CountedItem();
    EXPECT_EQ(c->OnNotify(item, done), MSG_INTERFACE_RET_FAILED);
    EXPECT_EQ(CountedItem::alive, 0) << "the item is always taken";
    EXPECT_EQ(c->PostVersion(), -1);
    EXPECT_EQ(c->PostCapabilities(), -1);
    EXPECT_EQ(c->PostPwdReq(), -1);
    EXPECT_EQ(dispatcher->OnNotify(MakeDescr(ITEM_TYPE_ACCOUNT, 1234), done), MSG_INTERFACE_RET_FAILED)
        << "no engine for the account";
}

// The password request is command 6 at priority 50 with four zero bytes. When the tree's queue
// answers FT_RET_TRY_LATER, each of the three posts returns -10.
TEST_F(PDTest, PasswordRequestAndRefusedSends)
{
    CMAEngineController* c = Connected();
    FakeFolderTree* t = Tree(c);
    EXPECT_EQ(c->PostPwdReq(), 0);
    ASSERT_EQ(t->sent.size(), 1u);
    EXPECT_EQ(t->sent[0].m_nCmdTypeID, 6u);
    EXPECT_EQ(t->sent[0].m_nPriority, 50u);
    EXPECT_EQ(Bytes(t->sent[0].GetData(), t->sent[0].GetData() + 4), Bytes(4, 0));
    t->queuePDResult = FT_RET_TRY_LATER;
    EXPECT_EQ(c->PostPwdReq(), -10);
    EXPECT_EQ(c->PostVersion(), -10);
    EXPECT_EQ(c->PostCapabilities(), -10);
}

}  // namespace
