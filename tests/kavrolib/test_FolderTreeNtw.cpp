// The folder tree's message layer: receiving and splitting blocks, the
// transport's receive results, the log lines, the output buffer and its flush
// policy, and the rule that drops item commands before the account is known.
#include <gtest/gtest.h>

#include "Items/Account.h"
#include "Items/Directory.h"
#include "kavrolib/src/EngineTypes.h"
#include "test_FolderTreeSupport.h"

namespace {

using namespace fttest;

// Built on FolderTreeFixture, whose members layer, net, log and clock are the layer under test,
// the fake transport with its queued receives and counters, the log read back through NewLines,
// and a settable tick.
class FolderTreeNtwTest : public FolderTreeFixture {
protected:
    // The next command, expecting one.
    std::unique_ptr<CFolderTreeCommand> Next()
    {
        CFolderTreeCommand* cmd = nullptr;
        bool got = false;
        EXPECT_EQ(layer->GetNextCommand(cmd, got), FT_RET_OK);
        EXPECT_TRUE(got);
        // A command is returned exactly when got is set.
        EXPECT_EQ(cmd != nullptr, got);
        return std::unique_ptr<CFolderTreeCommand>(cmd);
    }
    // GetNextCommand's result, expecting no command.
    FT_RET NextFails()
    {
        CFolderTreeCommand* cmd = nullptr;
        // got starts true so the check proves GetNextCommand clears it on every path.
        bool got = true;
        FT_RET r = layer->GetNextCommand(cmd, got);
        EXPECT_FALSE(got);
        EXPECT_EQ(cmd, nullptr);
        // Deleted even though null is expected, so a stray command does not leak when the
        // expectation fails.
        delete cmd;
        return r;
    }
    // Queues one successful receive of the whole block; net.receives is taken in order, one entry
    // per transport call.
    void Receive(const Bytes& block) { net.receives.push_back({NTW_INTERFACE_RET_OK, block}); }
};

// A 40-byte DELETE whose Local id tells the tests which message came back.
Bytes DeleteMessage(uint64_t local)
{
    CFTDeleteCommand d;
    d.m_Descr = Descr(local, 2, 3, ITEM_TYPE_MAIL);
    return Pack(d);
}

// ----- receiving -----

TEST_F(FolderTreeNtwTest, EveryMessageOfABlockIsReturnedInOrderThenTheBlockIsReleased)
{
    Receive(Block({DeleteMessage(1), DeleteMessage(2), DeleteMessage(3)}));
    for (uint64_t i = 1; i <= 3; ++i) {
        auto cmd = Next();
        ASSERT_NE(cmd, nullptr);
        // Every message here is a DELETE, so the cast to the descriptor command is taken for
        // granted.
        EXPECT_EQ(static_cast<CFTDescrCommand*>(cmd.get())->m_Descr.Local, i);
        // The block stays held while messages remain in it; nothing is released mid-block.
        EXPECT_EQ(net.releases, 0);
    }
    // The block is used up: released, and the transport has nothing more.
    EXPECT_EQ(NextFails(), FT_RET_OK);
    // Exactly one release, after the last message has been consumed and the next receive found
    // nothing more.
    EXPECT_EQ(net.releases, 1);
    EXPECT_EQ(net.badReleases, 0);
    EXPECT_FALSE(layer->HoldsInputBlock());
}

TEST_F(FolderTreeNtwTest, MessagesOneByteShorterThanTheirMinimumAreRejected)
{
    struct Case {
        uint32_t id;
        size_t minimum;
        const char* line;
    } cases[] = {
        {FOLDER_TREE_COMMAND_ADD, 40, "Received ADD with wrong size"},
        {FOLDER_TREE_COMMAND_DELETE, 40, "Received DELETE with wrong size"},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE, 41, "Received UPDATE WHOLE with wrong size"},
        {FOLDER_TREE_COMMAND_UPDATE_READ, 41, "Received UPDATE READ with wrong size"},
        {FOLDER_TREE_COMMAND_GET, 48, "Received GET with wrong size"},
        {FOLDER_TREE_COMMAND_ADD_ACK, 48, "Received ADD ACK with wrong size"},
        {FOLDER_TREE_COMMAND_DELETE_ACK, 44, "Received DELETE ACK with wrong size"},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, 44, "Received UPDATE WHOLE ACK with wrong size"},
        {FOLDER_TREE_COMMAND_UPDATE_READ_ACK, 44, "Received UPDATE READ ACK with wrong size"},
        {FOLDER_TREE_COMMAND_GET_ACK, 52, "Received GET_ACK with wrong size"},
        {FOLDER_TREE_COMMAND_PD, 16, "Received PD with wrong size =15"},
        {FOLDER_TREE_COMMAND_PD_ACK, 8, "Received PD ACK with wrong size"},
        {FOLDER_TREE_COMMAND_INIT, 8, "Received INIT with wrong size"},
        {FOLDER_TREE_COMMAND_DBID, 9, "Received DBID with wrong size"},
        {FOLDER_TREE_COMMAND_DBID_ACK, 8, "Received DBID ACK with wrong size"},
        {FOLDER_TREE_COMMAND_INIT_CRC, 8, "Received INIT_CRC with wrong size "},
        {FOLDER_TREE_COMMAND_INIT_ACK, 8, "Received INIT_ACK with wrong size"},
    };
    // One row per command id, so a new id without a minimum fails here.
    ASSERT_EQ(std::size(cases), static_cast<size_t>(FOLDER_TREE_COMMAND_COUNT));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // MinimumSize is the fixed part of each layout, for example 40 for the bare header, 48 for
        // GET, 52 for GET ACK, 16 for PD and 9 for DBID.
        EXPECT_EQ(CFolderTreeCommand::MinimumSize(static_cast<FOLDER_TREE_COMMAND>(c.id)), c.minimum);
        // A valid DELETE follows in the same block: it must not be read.
        const int releases = net.releases;
        // A message one byte below its minimum comes before a valid DELETE. The error drops the
        // whole block, so the DELETE is never returned and the block is released.
        Receive(Block({RawMessage(c.id, c.minimum - 1), DeleteMessage(9)}));
        EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
        EXPECT_EQ(NewLines(), std::vector<std::string>{c.line});
        EXPECT_EQ(net.releases, releases + 1);
        EXPECT_FALSE(layer->HoldsInputBlock());
        // The line is a warning: gone at the error level.
        log->SetGlobalLevel(DBG_LEVEL_ERROR);
        Receive(Block({RawMessage(c.id, c.minimum - 1)}));
        EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
        EXPECT_TRUE(NewLines().empty());
        log->SetGlobalLevel(DBG_LEVEL_WARNING);
        Receive(Block({RawMessage(c.id, c.minimum - 1)}));
        EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
        EXPECT_EQ(NewLines(), std::vector<std::string>{c.line});
        log->SetGlobalLevel(DBG_LEVEL_DEBUG);
    }
    EXPECT_EQ(net.badReleases, 0);
}

TEST_F(FolderTreeNtwTest, DeleteOf39BytesIsRejectedAnd40Accepted)
{
    // 40 bytes is exactly DELETE's minimum, so it parses.
    Receive(Block({RawMessage(FOLDER_TREE_COMMAND_DELETE, 40)}));
    auto cmd = Next();
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->GetCommand(), FOLDER_TREE_COMMAND_DELETE);
    Receive(Block({RawMessage(FOLDER_TREE_COMMAND_DELETE, 39)}));
    EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
    EXPECT_TRUE(Logged(NewLines(), "Received DELETE with wrong size"));
}

TEST_F(FolderTreeNtwTest, UpdateWholeAckOf44BytesHasAnEmptyPayload)
{
    // 44 bytes hold the header and result word but no count; the ack parses with an empty payload.
    Bytes m = RawMessage(FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, 44);
    PutU32(m, 28, ITEM_TYPE_ACCOUNT);
    PutU32(m, 40, MSG_INTERFACE_RET_OK);
    Receive(Block({m}));
    auto cmd = Next();
    auto* ack = dynamic_cast<CFTUpdateWholeAckCommand*>(cmd.get());
    ASSERT_NE(ack, nullptr);
    // MSG_INTERFACE_RET_OK reads back as 1000.
    EXPECT_EQ(ack->m_Result, 1000u);
    EXPECT_TRUE(ack->m_Payload.empty());
}

TEST_F(FolderTreeNtwTest, MalformedCountsEndTheBlock)
{
    struct Case {
        const char* name;
        Bytes msg;
        const char* line;
    } cases[] = {
        {"INIT pairs beyond", [] { Bytes m = RawMessage(FOLDER_TREE_COMMAND_INIT, 28); PutU32(m, 4, 2); return m; }(),
         "Received INIT with wrong size"},
        {"INIT ACK huge count",
         [] { Bytes m = RawMessage(FOLDER_TREE_COMMAND_INIT_ACK, 8); PutU32(m, 4, 0xFFFFFFFF); return m; }(),
         "Received INIT_ACK with wrong size"},
        {"ADD ACK payload beyond",
         [] { Bytes m = RawMessage(FOLDER_TREE_COMMAND_ADD_ACK, 50); PutU32(m, 44, 3); return m; }(),
         "Received ADD ACK with wrong size"},
        {"UPDATE WHOLE ACK payload beyond",
         [] { Bytes m = RawMessage(FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, 48); PutU32(m, 44, 0x80000000u); return m; }(),
         "Received UPDATE WHOLE ACK with wrong size"},
    };
    // Each bad count is followed by a DELETE that never comes back: the malformed message ends the
    // block. For example, 2 INIT pairs need 48 bytes but only 28 are given, and an ADD ACK of 50
    // bytes has room for 2 payload bytes but claims 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receive(Block({c.msg, DeleteMessage(1)}));
        EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
        EXPECT_EQ(NewLines(), std::vector<std::string>{c.line});
        EXPECT_FALSE(layer->HoldsInputBlock());
    }
}

TEST_F(FolderTreeNtwTest, ADeclaredLengthPastTheBlockReleasesIt)
{
    // Each message in a block is preceded by a 4-byte length; the first takes 4 + 40 bytes, so the
    // second length field starts at offset 44.
    Bytes block = Block({DeleteMessage(1), DeleteMessage(2)});
    PutU32(block, 44, 41);  // the second message claims one byte more than is there
    Receive(block);
    Receive(Block({DeleteMessage(3)}));
    auto first = Next();
    ASSERT_NE(first, nullptr);
    // The first message is returned. The second declares 41 bytes where 40 remain, so the block is
    // released and the call fails.
    EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
    EXPECT_EQ(net.releases, 1);
    EXPECT_TRUE(Logged(NewLines(), "Network problem: message runs past the end of the block size =41"));
    // The next block is read normally.
    auto third = Next();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(static_cast<CFTDescrCommand*>(third.get())->m_Descr.Local, 3u);

    // A length field cut short at the end of a block, and a length so large
    // that length + 4 wraps in 32 bits.
    for (Bytes bad : {Bytes{8, 0}, Block({DeleteMessage(4)})}) {
        // 0xFFFFFFFD + 4 is 0x100000001, or 1 in 32 bits, which would appear to fit a 44-byte
        // block; the layer rejects it. Bytes{8, 0} holds only two of the four length bytes.
        if (bad.size() > 2) PutU32(bad, 0, 0xFFFFFFFDu);
        Receive(bad);
        EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
        EXPECT_FALSE(layer->HoldsInputBlock());
    }
    EXPECT_EQ(net.badReleases, 0);
}

TEST_F(FolderTreeNtwTest, MessagesShorterThanAnIdAreRejected)
{
    // Messages of 0 and 3 bytes cannot hold the 4-byte id; the size in the log line is the message
    // length.
    for (size_t n : {0u, 3u}) {
        Receive(Block({Bytes(n, 0xAB), DeleteMessage(1)}));
        EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
        EXPECT_EQ(NewLines(), std::vector<std::string>{"Network problem: message too small size =" + std::to_string(n)});
    }
}

TEST_F(FolderTreeNtwTest, UnknownIdsAreSkippedAndTheNextMessageIsRead)
{
    // Unknown ids 17 and 0xFFFFFFFF are skipped with one log line each, unlike malformed known
    // ids. Their 4 and 100 bytes are stepped over by length, and the DELETE after them is
    // returned.
    Receive(Block({RawMessage(17, 4), RawMessage(0xFFFFFFFFu, 100), DeleteMessage(5)}));
    auto cmd = Next();
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->GetCommand(), FOLDER_TREE_COMMAND_DELETE);
    auto lines = NewLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Network problem or newer peer version: unknown message received Command = 17");
    EXPECT_EQ(lines[1], "Network problem or newer peer version: unknown message received Command = 4294967295");
}

TEST_F(FolderTreeNtwTest, ReceivedLinesNameEachCommand)
{
    CFTGetAckCommand getAck;
    getAck.m_Descr = Descr(1, 2, 3, ITEM_TYPE_ATTACHMENT);
    getAck.m_Offset = 300;
    getAck.m_Result = MSG_INTERFACE_RET_NOT_FOUND;
    CFTGetCommand get;
    // The maximum uint64 shows that ids print as full unsigned 64-bit numbers; flags 0x400 print
    // in decimal as 1024.
    get.m_Descr = Descr(18446744073709551615ull, 0, 7, ITEM_TYPE_CONTACT, 4, 0x400);
    CFTDBIDCommand dbid;
    dbid.m_nID = 123;
    CFTDBIDAckCommand dbidAck;
    dbidAck.m_Payload = 1001;
    CFTInitCRCCommand crc;
    crc.m_CRC = 4000000000u;
    CFTPDCommand pd;
    const unsigned char data[] = {0};
    pd.m_PD.SetData(data, 1);
    CFTPDAckCommand pdAck;
    CFTInitCommand init;
    CFTInitAckCommand initAck;
    CFTDeleteAckCommand delAck;
    delAck.m_Descr = Descr(4, 5, 6, ITEM_TYPE_FOLDER, 3, 0);

    struct Case {
        const CFolderTreeCommand* cmd;
        std::vector<std::string> lines;
    } cases[] = {
        {&getAck, {"Received GET ACK: ATTACHMENT, local 1, remote 2, parent 3, state 0, flags 0 offset 300"}},
        {&get, {"Received GET CONTACT, local 18446744073709551615, remote 0, parent 7, state 4, flags 1024"}},
        {&delAck, {"Received DELETE ACK: FOLDER, local 4, remote 5, parent 6, state 3, flags 0"}},
        {&dbid, {"Received DBID = 123"}},
        {&dbidAck, {"Received DBID ACK nPayload = 1001"}},
        {&crc, {"Received INIT_CRC LocalCmd->m_CRC = 4000000000"}},
        {&pd, {"@@@ Received PD", "Received PD"}},
        {&pdAck, {"Received PD ACK"}},
        {&init, {"Received INIT"}},
        {&initAck, {"Received INIT_ACK "}},
    };
    // Each packed command must parse back equal and produce exactly these lines. PD produces two
    // lines.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines[0]);
        Receive(Block({Pack(*c.cmd)}));
        auto cmd = Next();
        ASSERT_NE(cmd, nullptr);
        EXPECT_TRUE(cmd->Equals(*c.cmd));
        EXPECT_EQ(NewLines(), c.lines);
    }
    // At the warning level only the warnings remain: PD's first line and INIT ACK's.
    log->SetGlobalLevel(DBG_LEVEL_WARNING);
    // All ten blocks are queued and then read one by one, so only the warning-level lines are left
    // in the log.
    for (const Case& c : cases) Receive(Block({Pack(*c.cmd)}));
    for (size_t i = 0; i < std::size(cases); ++i) Next();
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"@@@ Received PD", "Received INIT_ACK "}));
}

TEST_F(FolderTreeNtwTest, ItemBodiesThatCannotBeReadEndTheBlock)
{
    struct Case {
        uint32_t id;
        uint32_t type;
        size_t length;  // the body is what follows the fixed fields
        std::vector<std::string> lines;
    } cases[] = {
        {FOLDER_TREE_COMMAND_ADD, ITEM_TYPE_MAIL, 54, {"Can't assign ADD item"}},
        {FOLDER_TREE_COMMAND_ADD, ITEM_TYPE_RULES, 54, {"Can't assign ADD item"}},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE, ITEM_TYPE_NOTE, 43, {"FATAL: Can't assign UPDATE WHOLE item"}},
        {FOLDER_TREE_COMMAND_GET_ACK, ITEM_TYPE_MAIL, 54, {"FATAL: Can't assign GET ACK item 2003"}},
        {FOLDER_TREE_COMMAND_GET_ACK, ITEM_TYPE_UNKNOWN, 54, {"FATAL: Can't assign GET ACK item 2005"}},
    };
    // The bytes after each layout's fixed part are the body. An unreadable body or an unsupported
    // type ends the block like a size error, and the following DELETE is not returned.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines[0]);
        Bytes m = RawMessage(c.id, c.length);
        PutU32(m, 28, c.type);
        // A positive GET ACK result makes the parser attempt the body.
        if (c.id == FOLDER_TREE_COMMAND_GET_ACK) PutU32(m, 48, MSG_INTERFACE_RET_OK);
        Receive(Block({m, DeleteMessage(1)}));
        EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
        EXPECT_EQ(NewLines(), c.lines);
        EXPECT_FALSE(layer->HoldsInputBlock());
    }
}

// ----- the transport's receive results -----

TEST_F(FolderTreeNtwTest, EachReceiveResultHasItsAnswer)
{
    struct Case {
        NTW_INTERFACE_RET result;
        FT_RET expected;
        std::vector<std::string> lines;
    } cases[] = {
        {NTW_INTERFACE_RET_ERROR, FT_RET_COMM_ERROR, {"Network problem: can't receive data"}},
        {NTW_INTERFACE_RET_NO_MEMORY, FT_RET_TRY_LATER, {}},
        {NTW_INTERFACE_RET_AUTH_FAILED, FT_RET_NTW_4008, {}},
        {NTW_INTERFACE_RET_SERVER_ERROR, FT_RET_NTW_4011, {}},
        {NTW_INTERFACE_RET_NO_MESSAGE, FT_RET_OK, {}},
        {NTW_INTERFACE_RET_STATUS, FT_RET_OK, {}},
        {NTW_INTERFACE_RET_CONNECT_FAILED, FT_RET_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // A result with no block is queued before a good block.
        net.receives.push_back({c.result, {}});
        // A block waiting behind it is not fetched by this call.
        Receive(Block({DeleteMessage(1)}));
        // Each of these results costs exactly one transport call and leaves the good block queued.
        // NO_MESSAGE, STATUS and CONNECT_FAILED report OK with no command; NO_MEMORY asks to try
        // later; authentication and server errors map to their own codes.
        const int calls = net.getCalls;
        EXPECT_EQ(NextFails(), c.expected);
        EXPECT_EQ(net.getCalls, calls + 1);
        EXPECT_EQ(NewLines(), c.lines);
        EXPECT_FALSE(layer->HoldsInputBlock());
        // None of these results triggers a reconnect.
        EXPECT_EQ(layer->redirects, 0);
        net.receives.clear();
    }
    // No block was ever taken, so nothing is released.
    EXPECT_EQ(net.releases, 0);
}

TEST_F(FolderTreeNtwTest, AnEmptyBlockIsGivenBackAtOnce)
{
    // An empty block is released at once and the call returns OK with no command, without fetching
    // the next block.
    Receive(Bytes{});
    Receive(Block({DeleteMessage(1)}));
    EXPECT_EQ(NextFails(), FT_RET_OK);
    EXPECT_EQ(net.releases, 1);
    EXPECT_FALSE(layer->HoldsInputBlock());
    // The next call fetches the queued block.
    auto cmd = Next();
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(net.badReleases, 0);
}

TEST_F(FolderTreeNtwTest, TheFirst4003OfAConnectionIsRemembered)
{
    EXPECT_FALSE(layer->Is4003Seen());
    // A STATUS receive sets the 4003 mark; later ones keep it set.
    net.receives.push_back({NTW_INTERFACE_RET_STATUS, {}});
    EXPECT_EQ(NextFails(), FT_RET_OK);
    EXPECT_TRUE(layer->Is4003Seen());
    net.receives.push_back({NTW_INTERFACE_RET_STATUS, {}});
    EXPECT_EQ(NextFails(), FT_RET_OK);
    EXPECT_TRUE(layer->Is4003Seen());
    layer->ResetConnection();  // a new connection forgets it
    EXPECT_FALSE(layer->Is4003Seen());
}

TEST_F(FolderTreeNtwTest, A4009ReconnectsThroughTheHookAndReceivesAgain)
{
    // Each REDIRECT calls the layer's reconnect hook, counted in redirects, and then receives
    // again within the same GetNextCommand call. Two redirects and then the block take three
    // transport calls.
    net.receives.push_back({NTW_INTERFACE_RET_REDIRECT, {}});
    net.receives.push_back({NTW_INTERFACE_RET_REDIRECT, {}});
    Receive(Block({DeleteMessage(7)}));
    auto cmd = Next();
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(static_cast<CFTDescrCommand*>(cmd.get())->m_Descr.Local, 7u);
    EXPECT_EQ(layer->redirects, 2);
    EXPECT_EQ(net.getCalls, 3);

    // A reconnect that fails ends the receive.
    layer->reconnectSucceeds = false;
    net.receives.push_back({NTW_INTERFACE_RET_REDIRECT, {}});
    Receive(Block({DeleteMessage(8)}));
    EXPECT_EQ(NextFails(), FT_RET_COMM_ERROR);
    EXPECT_EQ(layer->redirects, 3);
    EXPECT_EQ(net.receives.size(), 1u);
}

TEST_F(FolderTreeNtwTest, WithoutATransportNothingIsReceivedOrSent)
{
    // Without a transport, receiving is FATAL. SendCommand only buffers and still returns OK, and
    // the forced Flush then fails with FATAL and logs.
    layer->SetNtw(nullptr);
    EXPECT_EQ(NextFails(), FT_RET_FATAL);
    auto* del = new CFTDeleteCommand();
    EXPECT_EQ(layer->SendCommand(del), FT_RET_OK);  // buffered
    EXPECT_EQ(layer->Flush(true), FT_RET_FATAL);
    EXPECT_TRUE(Logged(NewLines(), "no NtwIntrf"));
}

// ----- sending and the output buffer -----

TEST_F(FolderTreeNtwTest, SendLinesNameEachCommand)
{
    // localDbId is printed in the DBID ACK line.
    layer->localDbId = 555;
    auto descr = Descr(1, 2, 3, ITEM_TYPE_MAIL, 1, 2);
    struct Case {
        std::function<CFolderTreeCommand*()> build;
        std::string line;
    } cases[] = {
        {[&] { auto* c = new CFTAddCommand(); c->m_Descr = descr; c->SetItem(NewMail(u"s")); return c; },
         "Send ADD: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTAddCommand(); c->m_Descr = descr; c->SetItem(NewMail(u"s", true)); return c; },
         "Send ADD: HTML_MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTDeleteCommand(); c->m_Descr = descr; return c; },
         "Send DELETE: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTUpdateWholeCommand(); c->m_Descr = descr; c->SetItem(NewMail(u"s")); return c; },
         "Send UPDATE WHOLE: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTUpdateReadCommand(); c->m_Descr = descr; return c; },
         "Send UPDATE READ: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTGetCommand(); c->m_Descr = descr; return c; },
         "Send GET: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTAddAckCommand(); c->m_Descr = descr; return c; },
         "Send ADD ACK: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTDeleteAckCommand(); c->m_Descr = descr; return c; }, "Send DELETE ACK: MAIL"},
        {[&] { auto* c = new CFTUpdateWholeAckCommand(); c->m_Descr = descr; return c; },
         "Send UPDATE WHOLE ACK: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTUpdateReadAckCommand(); c->m_Descr = descr; return c; },
         "Send UPDATE READ ACK: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] { auto* c = new CFTGetAckCommand(); c->m_Descr = descr; c->m_Result = 1005; return c; },
         "Send GET ACK: MAIL, local 1, remote 2, parent 3, state 1, flags 2"},
        {[&] {
             auto* c = new CFTPDCommand();
             c->m_PD.m_nID = 31;
             c->m_PD.m_nCmdTypeID = 12;
             const unsigned char d[4] = {};
             c->m_PD.SetData(d, 4);
             return c;
         },
         "Send PD, ID == 31 CmdTypeID = 12"},
        {[&] { auto* c = new CFTPDAckCommand(); c->m_nID = 32; return c; }, "Send PD ACK, ID == 32"},
        {[&] { auto* c = new CFTDBIDCommand(); c->m_nID = 33; c->m_bNew = 1; return c; }, "Send DBID, ID == 33 New 1"},
        {[&] { auto* c = new CFTDBIDAckCommand(); c->m_Payload = 1000; return c; },
         "Send DBID ACK, payload 1000 m_DataBase.GetDBID() 555"},
        {[&] { return new CFTInitCommand(); }, "Send INIT"},
        {[&] { return new CFTInitAckCommand(); }, "@@@ Send INIT_ACK "},
        {[&] { auto* c = new CFTInitCRCCommand(); c->m_CRC = 34; return c; }, "@@@ Send INIT_CRC Cmd->m_CRC = 34"},
    };
    // The first line names the command and, for most descriptor commands, prints the descriptor;
    // DELETE ACK prints only the type. An HTML body is named HTML_MAIL even though the descriptor
    // says MAIL. The second line reports the buffer fill.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(layer->SendCommand(c.build()), FT_RET_OK);
        auto lines = NewLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.line);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1].rfind("FolderTreeNtwAddSize OutNtwBufferFilled ", 0), 0u) << lines[1];
    }
}

TEST_F(FolderTreeNtwTest, ItemCommandsWaitMoreThan500Milliseconds)
{
    auto* del = new CFTDeleteCommand();
    del->m_Descr = Descr(1, 2, 3, ITEM_TYPE_MAIL);
    ASSERT_EQ(layer->SendCommand(del), FT_RET_OK);
    // 44 = the 4-byte length + the 40-byte DELETE.
    EXPECT_EQ(layer->GetOutFill(), 44u);
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"Send DELETE: MAIL, local 1, remote 2, parent 3, state 0, flags 0",
                                                    "FolderTreeNtwAddSize OutNtwBufferFilled 44 NewMsgSize 40"}));
    // The timer restarts with each buffered message. The UPDATE READ at 300 ms starts it again, so
    // 500 ms later nothing is due, and only at 501 ms is the buffer sent.
    clock->Advance(300);
    auto* read = new CFTUpdateReadCommand();
    ASSERT_EQ(layer->SendCommand(read), FT_RET_OK);  // the timer restarts with each message
    clock->Advance(500);
    EXPECT_EQ(layer->FlushIfDue(), FT_RET_OK);
    EXPECT_TRUE(net.sent.empty());
    EXPECT_FALSE(layer->IsDataSentOnConnection());
    NewLines();
    clock->Advance(1);
    EXPECT_EQ(layer->FlushIfDue(), FT_RET_OK);
    ASSERT_EQ(net.sent.size(), 1u);
    // 89 = 44 + (4 + 41) for the two length-prefixed messages.
    EXPECT_EQ(NewLines(), std::vector<std::string>{"FolderTreeNtwFlush OutNtwBufferFilled == 89"});
    // Both messages in one block, each with its length.
    auto messages = SplitBlock(net.sent[0]);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].size(), 40u);
    EXPECT_EQ(messages[1].size(), 41u);
    EXPECT_TRUE(layer->IsDataSentOnConnection());
    // The buffer is freed after the flush; an empty buffer flushes nothing.
    EXPECT_EQ(layer->GetOutCapacity(), 0u);
    clock->Advance(1000);
    // With nothing buffered, neither the due check nor a forced flush sends anything.
    EXPECT_EQ(layer->FlushIfDue(), FT_RET_OK);
    EXPECT_EQ(layer->Flush(true), FT_RET_OK);
    EXPECT_EQ(net.sent.size(), 1u);
}

TEST_F(FolderTreeNtwTest, TheTimedFlushWorksAcrossTheTickWrap)
{
    clock->SetTick(0xFFFFFF00u);
    ASSERT_EQ(layer->SendCommand(new CFTDeleteCommand()), FT_RET_OK);
    // The tick wraps from 0xFFFFFF00 to 0x190. The elapsed 656 ms is still found across the wrap
    // and is above 500, so the buffer is flushed.
    clock->Advance(0x100 + 400);  // 656 ms later, past the wrap
    EXPECT_EQ(layer->FlushIfDue(), FT_RET_OK);
    EXPECT_EQ(net.sent.size(), 1u);
}

TEST_F(FolderTreeNtwTest, HandshakeMessagesLeaveAtOnce)
{
    std::function<CFolderTreeCommand*()> builds[] = {
        [] { return new CFTDBIDCommand(); },     [] { return new CFTDBIDAckCommand(); },
        [] { return new CFTInitCommand(); },     [] { return new CFTInitAckCommand(); },
        [] { return new CFTInitCRCCommand(); },
    };
    for (auto& build : builds) {
        net.sent.clear();
        // An item command waiting in the buffer goes with it.
        ASSERT_EQ(layer->SendCommand(new CFTDeleteCommand()), FT_RET_OK);
        std::unique_ptr<CFolderTreeCommand> expected(build());
        ASSERT_EQ(layer->SendCommand(build()), FT_RET_OK);
        ASSERT_EQ(net.sent.size(), 1u) << expected->GetCommand();
        auto messages = SplitBlock(net.sent[0]);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1], Pack(*expected));
        // After the immediate send the buffer holds nothing.
        EXPECT_EQ(layer->GetOutFill(), 0u);
    }
    // A failed send of a handshake message is logged, not reported.
    net.putResults.push_back(NTW_INTERFACE_RET_ERROR);
    NewLines();
    EXPECT_EQ(layer->SendCommand(new CFTDBIDCommand()), FT_RET_OK);
    EXPECT_TRUE(Logged(NewLines(), "Network problem: can't send message"));
}

TEST_F(FolderTreeNtwTest, AFullBufferIsSentBeforeTheNextMessage)
{
    // PDs of 1000 data bytes: 1020 bytes each in the buffer.
    auto pd = [] {
        auto* c = new CFTPDCommand();
        std::vector<unsigned char> data(1000, 0x5A);
        c->m_PD.SetData(data.data(), 1000);
        return c;
    };
    const DWORD perMessage = 1020;
    const DWORD fit = CFolderTreeNtw::kOutBufferSize / perMessage;  // 120
    // 120 messages fill the buffer to exactly 120 × 1020 bytes and nothing is sent yet.
    for (DWORD i = 0; i < fit; ++i) ASSERT_EQ(layer->SendCommand(pd()), FT_RET_OK);
    EXPECT_TRUE(net.sent.empty());
    EXPECT_EQ(layer->GetOutFill(), fit * perMessage);
    // The 121st does not fit, so the full buffer is sent first and the new message lands in a
    // fresh buffer of the usual capacity.
    ASSERT_EQ(layer->SendCommand(pd()), FT_RET_OK);
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].size(), fit * perMessage);
    EXPECT_EQ(SplitBlock(net.sent[0]).size(), fit);
    EXPECT_EQ(layer->GetOutFill(), perMessage);
    EXPECT_EQ(layer->GetOutCapacity(), CFolderTreeNtw::kOutBufferSize);
    EXPECT_TRUE(layer->IsDataSentOnConnection());
}

TEST_F(FolderTreeNtwTest, OneLargeMessageGrowsTheBufferUntilTheFlush)
{
    ASSERT_EQ(layer->SendCommand(new CFTDeleteCommand()), FT_RET_OK);
    auto* big = new CFTPDCommand();
    std::vector<unsigned char> data(200000, 0x11);
    big->m_PD.SetData(data.data(), static_cast<DWORD>(data.size()));
    // The 200000-byte PD exceeds the usual buffer. The waiting DELETE (44 bytes) is sent first,
    // then a buffer sized exactly 4 + 16 + 200000 holds the PD.
    ASSERT_EQ(layer->SendCommand(big), FT_RET_OK);
    // The waiting DELETE went first; the buffer now holds exactly the PD.
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].size(), 44u);
    EXPECT_EQ(layer->GetOutCapacity(), 200000u + 16 + 4);
    EXPECT_EQ(layer->GetOutFill(), 200000u + 16 + 4);
    EXPECT_EQ(layer->Flush(false), FT_RET_OK);
    ASSERT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(net.sent[1].size(), 200020u);
    // After the flush the oversized buffer is freed, and the next message allocates the usual
    // size.
    EXPECT_EQ(layer->GetOutCapacity(), 0u);
    // The next message gets a buffer of the usual size again.
    ASSERT_EQ(layer->SendCommand(new CFTDeleteCommand()), FT_RET_OK);
    EXPECT_EQ(layer->GetOutCapacity(), CFolderTreeNtw::kOutBufferSize);
}

TEST_F(FolderTreeNtwTest, SendFailuresKeepTheData)
{
    ASSERT_EQ(layer->SendCommand(new CFTDeleteCommand()), FT_RET_OK);
    NewLines();
    // putResults are used one per send attempt. NO_MEMORY gives TRY_LATER and ERROR gives
    // COMM_ERROR, and both leave the 44 bytes in place with the data-sent flag false. The third
    // flush, with no result queued, succeeds.
    net.putResults = {NTW_INTERFACE_RET_NO_MEMORY, NTW_INTERFACE_RET_ERROR};
    EXPECT_EQ(layer->Flush(false), FT_RET_TRY_LATER);
    EXPECT_EQ(layer->GetOutFill(), 44u);
    EXPECT_EQ(NewLines(), std::vector<std::string>{"FolderTreeNtwFlush OutNtwBufferFilled == 44"});
    EXPECT_EQ(layer->Flush(false), FT_RET_COMM_ERROR);
    EXPECT_EQ(layer->GetOutFill(), 44u);
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"FolderTreeNtwFlush OutNtwBufferFilled == 44",
                                                    "Network problem: can't send message"}));
    EXPECT_FALSE(layer->IsDataSentOnConnection());
    EXPECT_EQ(layer->Flush(false), FT_RET_OK);
    EXPECT_EQ(net.sent.size(), 1u);

    // GetPtr's own send when the buffer overflows: busy, then broken; the data stay.
    unsigned char* p = nullptr;
    // GetPtr reserves the 4-byte length prefix as well, so committing 100000 gives a fill of
    // 100004.
    ASSERT_EQ(layer->GetPtr(p, 100000), FT_RET_OK);
    layer->AddSize(100000);
    net.putResults = {NTW_INTERFACE_RET_NO_MEMORY, NTW_INTERFACE_RET_ERROR};
    // 30000 more would overflow the buffer, so GetPtr tries to send first. Both failures leave the
    // fill unchanged.
    EXPECT_EQ(layer->GetPtr(p, 30000), FT_RET_TRY_LATER);
    EXPECT_EQ(layer->GetPtr(p, 30000), FT_RET_COMM_ERROR);
    EXPECT_EQ(layer->GetOutFill(), 100004u);

    // A DELETE ACK that cannot get its room says so.
    const DWORD rest = layer->GetOutCapacity() - layer->GetOutFill() - 4;
    ASSERT_EQ(layer->GetPtr(p, rest), FT_RET_OK);
    layer->AddSize(rest);
    EXPECT_EQ(layer->GetOutFill(), layer->GetOutCapacity());
    NewLines();
    net.putResults = {NTW_INTERFACE_RET_ERROR};
    // The DELETE ACK then needs room. The flush fails, SendCommand returns COMM_ERROR, and both
    // the send failure and the GetPtr failure are logged.
    EXPECT_EQ(layer->SendCommand(new CFTDeleteAckCommand()), FT_RET_COMM_ERROR);
    auto lines = NewLines();
    EXPECT_TRUE(Logged(lines, "Network problem: can't send message"));
    EXPECT_TRUE(Logged(lines, "FolderTreeNtwGetPtr failed"));
    // A commit larger than the room commits nothing.
    layer->AddSize(1);
    EXPECT_EQ(layer->GetOutFill(), layer->GetOutCapacity());
}

TEST_F(FolderTreeNtwTest, CommandsThatCannotBeWrittenCommitNothing)
{
    // BigItem claims a 0xFFFFFFF0-byte body, so header plus body overflows 32 bits. LyingItem
    // claims one byte more than it writes, so the written size disagrees with the planned one.
    // Both must fail without committing anything.
    struct BigItem : CMail {
        unsigned int NeedSerializeSpace() const override { return 0xFFFFFFF0u; }
    };
    struct LyingItem : CMail {
        unsigned int NeedSerializeSpace() const override { return CMail::NeedSerializeSpace() + 1; }
    };
    struct Case {
        std::function<CFolderTreeCommand*()> build;
        std::string line;
        int level;
    } cases[] = {
        {[] { return new CFTAddCommand(); }, "FATAL: Can't serialize ADD item", DBG_LEVEL_DEBUG},
        {[] { auto* c = new CFTAddCommand(); c->SetItem(new BigItem()); return c; },
         "FATAL: Can't serialize ADD item", DBG_LEVEL_DEBUG},
        {[] { auto* c = new CFTUpdateWholeCommand(); c->SetItem(new LyingItem()); return c; },
         "FATAL: Can't serialize UPDATE WHOLE item", DBG_LEVEL_WARNING},
        {[] { auto* c = new CFTUpdateWholeCommand(); c->SetItem(new BigItem()); return c; },
         "FATAL: Can't serialize UPDATE WHOLE item", DBG_LEVEL_WARNING},
        {[] { auto* c = new CFTGetAckCommand(); c->m_Result = 1000; return c; },
         "FATAL: Can't serialize GET ACK item", DBG_LEVEL_WARNING},
        {[] { return new CFTPDCommand(); }, "FATAL: Can't serialize PD", DBG_LEVEL_ERROR},
    };
    // The global level is set to the level each line is logged at, and one step lower hides it:
    // ADD's line is at debug, UPDATE WHOLE's and GET ACK's at warning, PD's at error, which is not
    // lowered further.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log->SetGlobalLevel(c.level);
        EXPECT_EQ(layer->SendCommand(c.build()), FT_RET_FATAL);
        EXPECT_TRUE(Logged(NewLines(), c.line));
        // A failed write leaves the buffer fill at 0.
        EXPECT_EQ(layer->GetOutFill(), 0u);
        if (c.level > DBG_LEVEL_ERROR) {
            log->SetGlobalLevel(c.level - 1);
            EXPECT_EQ(layer->SendCommand(c.build()), FT_RET_FATAL);
            EXPECT_FALSE(Logged(NewLines(), c.line));
        }
    }
    log->SetGlobalLevel(DBG_LEVEL_DEBUG);
    // A null command is FATAL and sends nothing.
    EXPECT_EQ(layer->SendCommand(nullptr), FT_RET_FATAL);
    EXPECT_TRUE(net.sent.empty());
}

TEST_F(FolderTreeNtwTest, ItemsAreStampedWithThePeerVersion)
{
    // The peer version starts at 6.
    EXPECT_EQ(layer->GetPeerVersion(), 6u);
    // A peer that sends a version-3 contact understands version 3.
    auto contactAdd = [](unsigned int version) {
        CFTAddCommand add;
        add.m_Descr = Descr(1, 2, 3, ITEM_TYPE_FOLDER);
        auto* dir = new CDirectory();
        dir->SetVersionFlags(version);
        add.SetItem(dir);
        return Pack(add);
    };
    // The received item versions 6, 3 and 2 leave the peer version at 6, 3 and 3: it drops to 3,
    // and version 2 does not lower it further.
    Receive(Block({contactAdd(6), contactAdd(3), contactAdd(2)}));
    for (DWORD expected : {6u, 3u, 3u}) {
        auto cmd = Next();
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(layer->GetPeerVersion(), expected);
    }
    auto* add = new CFTAddCommand();
    add->SetItem(NewMail(u"v"));
    auto* uw = new CFTUpdateWholeCommand();
    uw->SetItem(NewMail(u"v"));
    auto* ga = new CFTGetAckCommand();
    ga->m_Result = 1000;
    ga->SetItem(NewMail(u"v"));
    // Each command is handed to SendCommand; one forced flush sends all three in one block.
    for (CFolderTreeCommand* c : std::initializer_list<CFolderTreeCommand*>{add, uw, ga})
        ASSERT_EQ(layer->SendCommand(c), FT_RET_OK);
    ASSERT_EQ(layer->Flush(true), FT_RET_OK);
    auto messages = SplitBlock(net.sent.at(0));
    ASSERT_EQ(messages.size(), 3u);
    // The version word is the first word of each body: at 40 for ADD, at 41 for UPDATE WHOLE after
    // its reserved byte, and at 52 for GET ACK. Each is stamped with the peer version 3.
    EXPECT_EQ(GetU32(messages[0], 40), 3u);
    EXPECT_EQ(GetU32(messages[1], 41), 3u);
    EXPECT_EQ(GetU32(messages[2], 52), 3u);
    // ResetPeerVersion returns to the starting value 6.
    layer->ResetPeerVersion();
    EXPECT_EQ(layer->GetPeerVersion(), 6u);
}

TEST_F(FolderTreeNtwTest, SentBlocksParseBackToTheSameCommands)
{
    auto* add = new CFTAddCommand();
    add->m_Descr = Descr(11, 12, 13, ITEM_TYPE_MAIL, 1);
    add->SetItem(NewMail(u"html", true));
    auto* ack = new CFTAddAckCommand();
    ack->m_Descr = Descr(21, 22, 23, ITEM_TYPE_ACCOUNT);
    ack->m_Result = 1001;
    ack->m_Payload = {'n', 0, 'o', 0};
    auto* init = new CFTInitAckCommand();
    init->m_aPairs = {{1, 2, 3}, {4, 5, 6}};
    // Equal copies are built separately because the originals are handed to SendCommand.
    std::vector<std::unique_ptr<CFolderTreeCommand>> expected;
    {
        auto* a = new CFTAddCommand();
        a->m_Descr = add->m_Descr;
        a->SetItem(NewMail(u"html", true));
        expected.emplace_back(a);
        auto* b = new CFTAddAckCommand();
        b->m_Descr = ack->m_Descr;
        b->m_Result = 1001;
        b->m_Payload = ack->m_Payload;
        expected.emplace_back(b);
        auto* c = new CFTInitAckCommand();
        c->m_aPairs = init->m_aPairs;
        expected.emplace_back(c);
    }
    ASSERT_EQ(layer->SendCommand(add), FT_RET_OK);
    ASSERT_EQ(layer->SendCommand(ack), FT_RET_OK);
    ASSERT_EQ(layer->SendCommand(init), FT_RET_OK);  // flushes all three
    ASSERT_EQ(net.sent.size(), 1u);
    // The block that was sent is fed back as a received block, so packing and splitting are
    // checked against each other.
    Receive(net.sent[0]);
    for (auto& e : expected) {
        auto got = Next();
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(got->Equals(*e)) << e->GetCommand();
    }
}

// ----- dropping commands before the account is known -----

TEST_F(FolderTreeNtwTest, ItemCommandsWaitForTheAccount)
{
    struct Case {
        FOLDER_TREE_COMMAND id;
        MESSAGE_ITEM_TYPE type;
        bool allowed;
        const char* name;
    } cases[] = {
        {FOLDER_TREE_COMMAND_ADD, ITEM_TYPE_ACCOUNT, true, nullptr},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE, ITEM_TYPE_ACCOUNT, true, nullptr},
        {FOLDER_TREE_COMMAND_ADD_ACK, ITEM_TYPE_ACCOUNT, true, nullptr},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, ITEM_TYPE_ACCOUNT, true, nullptr},
        {FOLDER_TREE_COMMAND_ADD, ITEM_TYPE_MAIL, false, "ADD"},
        {FOLDER_TREE_COMMAND_DELETE, ITEM_TYPE_ACCOUNT, false, "DELETE"},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE, ITEM_TYPE_FOLDER, false, "UPDATE_WHOLE"},
        {FOLDER_TREE_COMMAND_UPDATE_READ, ITEM_TYPE_ACCOUNT, false, "UPDATE_READ"},
        {FOLDER_TREE_COMMAND_GET, ITEM_TYPE_ACCOUNT, false, "GET"},
        {FOLDER_TREE_COMMAND_ADD_ACK, ITEM_TYPE_MAIL, false, "ADD_ACK"},
        {FOLDER_TREE_COMMAND_DELETE_ACK, ITEM_TYPE_ACCOUNT, false, "DELETE_ACK"},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, ITEM_TYPE_CONTACT, false, "UPDATE_WHOLE_ACK"},
        {FOLDER_TREE_COMMAND_UPDATE_READ_ACK, ITEM_TYPE_ACCOUNT, false, "UPDATE_READ_ACK"},
        {FOLDER_TREE_COMMAND_GET_ACK, ITEM_TYPE_ACCOUNT, false, "GET_ACK"},
        {FOLDER_TREE_COMMAND_PD, ITEM_TYPE_MAIL, true, nullptr},
        {FOLDER_TREE_COMMAND_PD_ACK, ITEM_TYPE_MAIL, true, nullptr},
        {FOLDER_TREE_COMMAND_INIT, ITEM_TYPE_MAIL, true, nullptr},
        {FOLDER_TREE_COMMAND_DBID, ITEM_TYPE_MAIL, true, nullptr},
        {FOLDER_TREE_COMMAND_DBID_ACK, ITEM_TYPE_MAIL, true, nullptr},
        {FOLDER_TREE_COMMAND_INIT_CRC, ITEM_TYPE_MAIL, true, nullptr},
        {FOLDER_TREE_COMMAND_INIT_ACK, ITEM_TYPE_MAIL, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " type " << c.type);
        std::unique_ptr<CFolderTreeCommand> cmd(CFolderTreeCommand::Create(c.id));
        // Create(id) makes a default command for the id; only descriptor commands get a type.
        if (auto* d = dynamic_cast<CFTDescrCommand*>(cmd.get())) d->m_Descr.Type = c.type;
        // While no account is awaited, every command is allowed.
        layer->awaitingAccount = false;
        EXPECT_TRUE(layer->IsCommandAllowed(cmd.get()));
        layer->awaitingAccount = true;
        // While the account is awaited, the descriptor commands that pass are ADD, UPDATE WHOLE
        // and their ACKs of ACCOUNT type, and every non-descriptor command passes. Each drop logs
        // one line naming the command id.
        EXPECT_EQ(layer->IsCommandAllowed(cmd.get()), c.allowed);
        auto lines = NewLines();
        if (c.allowed) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 std::string("Incomming command was dropped Unexpected command FOLDER_TREE_COMMAND_") +
                                 c.name});
        }
    }
}

TEST_F(FolderTreeNtwTest, PdIdsCountUpFromTheTickAtCreation)
{
    clock->SetTick(0xFFFFFFFEu);
    // A new TestNtw starts its PD ids at the current tick and counts up, wrapping from 0xFFFFFFFF
    // to 0.
    TestNtw other(nullptr);
    EXPECT_EQ(other.NextPdId(), 0xFFFFFFFEu);
    EXPECT_EQ(other.NextPdId(), 0xFFFFFFFFu);
    EXPECT_EQ(other.NextPdId(), 0u);
}

TEST_F(FolderTreeNtwTest, ResetConnectionDropsTheBuffersAndMarks)
{
    // The setup leaves a half-read block held, one flushed send done, and a DELETE newly buffered.
    Receive(Block({DeleteMessage(1), DeleteMessage(2)}));
    auto first = Next();
    ASSERT_TRUE(layer->HoldsInputBlock());
    ASSERT_EQ(layer->SendCommand(new CFTDeleteCommand()), FT_RET_OK);
    ASSERT_EQ(layer->Flush(true), FT_RET_OK);
    ASSERT_EQ(layer->SendCommand(new CFTDeleteCommand()), FT_RET_OK);
    EXPECT_TRUE(layer->IsDataSentOnConnection());
    // ResetConnection releases the held block once, drops the unsent DELETE, frees the output
    // buffer and clears the data-sent mark.
    layer->ResetConnection();
    EXPECT_FALSE(layer->HoldsInputBlock());
    EXPECT_EQ(net.releases, 1);
    EXPECT_EQ(layer->GetOutFill(), 0u);
    EXPECT_EQ(layer->GetOutCapacity(), 0u);
    EXPECT_FALSE(layer->IsDataSentOnConnection());
    // AllocOutBuffer brings back a buffer of the usual capacity.
    EXPECT_EQ(layer->AllocOutBuffer(), FT_RET_OK);
    EXPECT_EQ(layer->GetOutCapacity(), CFolderTreeNtw::kOutBufferSize);
}

}  // namespace
