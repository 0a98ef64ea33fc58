// Folder-tree command objects: packing and parsing of every layout, the
// descriptor's two views, HTML mail types, and the bounds of received counts.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "Items/Account.h"
#include "Items/Attachment.h"
#include "Items/Directory.h"
#include "kavrolib/src/EngineTypes.h"
#include "test_FolderTreeSupport.h"

namespace {

using namespace fttest;

// Parses a message that must succeed and hands the parsed command to the caller as a unique_ptr.
// On failure the streamed id and item code show which command failed and why.
std::unique_ptr<CFolderTreeCommand> ParseOk(const Bytes& msg)
{
    CFolderTreeCommand* out = nullptr;
    DWORD id = 0;
    MESSAGE_ITEM_RET_CODE code = MESSAGE_ITEM_RET_OK;
    FT_PARSE_RESULT r = CFolderTreeCommand::Parse(msg.data(), static_cast<DWORD>(msg.size()), &out, id, code);
    EXPECT_EQ(r, FT_PARSE_OK) << "id " << id << " item code " << code;
    return std::unique_ptr<CFolderTreeCommand>(out);
}

// Parses a message only for its result, optionally passing out the item code. It checks that Parse
// produces a command exactly when it reports FT_PARSE_OK, then deletes whatever was produced so
// failing rows need no cleanup.
FT_PARSE_RESULT ParseResult(const Bytes& msg, MESSAGE_ITEM_RET_CODE* code = nullptr)
{
    CFolderTreeCommand* out = nullptr;
    DWORD id = 0;
    MESSAGE_ITEM_RET_CODE c = MESSAGE_ITEM_RET_OK;
    FT_PARSE_RESULT r = CFolderTreeCommand::Parse(msg.data(), static_cast<DWORD>(msg.size()), &out, id, c);
    if (code) *code = c;
    EXPECT_EQ(out == nullptr, r != FT_PARSE_OK);
    delete out;
    return r;
}

// Every byte of the three ids differs, so the exact-bytes test can tell which half of which id
// landed at each offset. The flags value 0x402 likewise gives a word that stands out at offset 36.
const ItemDescriptor kD = Descr(0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0x0102030405060708ull, ITEM_TYPE_MAIL,
                                DB_STATE_UPDATE, 0x402);

// One built command per id, with the length its message must have.
struct BuildCase {
    const char* name;
    // Returns a fresh heap command on each call, owned by the caller, so a test can compare two
    // copies built independently.
    std::function<CFolderTreeCommand*()> build;
    // A function rather than a number, because layouts that carry an item depend on
    // NeedSerializeSpace of an equal item built afresh.
    std::function<uint64_t()> expectedSize;
};

// The vector is indexed by command id: entry i must build the command whose GetCommand() is i,
// which the round-trip test asserts, so a new id needs its case at that position. The values are
// chosen so no two entries compare equal.
std::vector<BuildCase> AllCommands()
{
    return {
        {"ADD",
         [] {
             // 40 bytes are the id word plus the descriptor: three 8-byte ids at offsets 4, 12 and
             // 20, then type, state and flags words at 28, 32 and 36. The mail body follows
             // directly after them.
             auto* c = new CFTAddCommand();
             c->m_Descr = kD;
             c->SetItem(NewMail(u"add"));
             return c;
         },
         [] { return 40 + std::unique_ptr<CMail>(NewMail(u"add"))->NeedSerializeSpace(); }},
        {"DELETE",
         [] {
             // DELETE is the bare 40-byte header with nothing after it.
             auto* c = new CFTDeleteCommand();
             c->m_Descr = kD;
             return c;
         },
         [] { return 40; }},
        {"UPDATE WHOLE",
         [] {
             auto* c = new CFTUpdateWholeCommand();
             c->m_Descr = Descr(5, 6, 7, ITEM_TYPE_FOLDER, DB_STATE_UPDATE);
             auto* dir = new CDirectory();
             dir->SetName(CRMString(u"Inbox"));
             c->SetItem(dir);
             return c;
         },
         [] {
             // 45 counts the 40-byte header, one reserved byte at offset 40 and four zero filler
             // bytes after the body.
             CDirectory dir;
             dir.SetName(CRMString(u"Inbox"));
             return 45 + dir.NeedSerializeSpace();
         }},
        {"UPDATE READ",
         [] {
             // 41 is the header plus a single byte at offset 40.
             auto* c = new CFTUpdateReadCommand();
             c->m_Descr = kD;
             return c;
         },
         [] { return 41; }},
        {"GET",
         [] {
             // 48 is the header plus two words for the offset and the mode; the offset 102400 is
             // large enough to need more than two bytes.
             auto* c = new CFTGetCommand();
             c->m_Descr = Descr(1, 2, 3, ITEM_TYPE_ATTACHMENT, DB_STATE_GET);
             c->m_Offset = 102400;
             c->m_Mode = 1;
             return c;
         },
         [] { return 48; }},
        {"ADD ACK",
         [] {
             // 52 = 40 header + result word + payload count word + the 4 payload bytes.
             auto* c = new CFTAddAckCommand();
             c->m_Descr = kD;
             c->m_Result = MSG_INTERFACE_RET_FAILED;
             c->m_Payload = {'n', 0, 'o', 0};
             return c;
         },
         [] { return 52; }},
        {"DELETE ACK",
         [] {
             // 44 is the header plus the result word; this layout has no payload count.
             auto* c = new CFTDeleteAckCommand();
             c->m_Descr = kD;
             c->m_Result = MSG_INTERFACE_RET_NOT_FOUND;
             return c;
         },
         [] { return 44; }},
        {"UPDATE WHOLE ACK",
         [] {
             // 51 = 44 + a count word + 3 payload bytes.
             auto* c = new CFTUpdateWholeAckCommand();
             c->m_Descr = kD;
             c->m_Result = MSG_INTERFACE_RET_OK;
             c->m_Payload = {1, 2, 3};
             return c;
         },
         [] { return 51; }},
        {"UPDATE READ ACK",
         [] {
             // The same 44-byte layout as DELETE ACK, here with a numeric result.
             auto* c = new CFTUpdateReadAckCommand();
             c->m_Descr = kD;
             c->m_Result = 1004;
             return c;
         },
         [] { return 44; }},
        {"GET ACK",
         [] {
             // 52 = header + offset, last-chunk and result words; with a positive result the mail
             // body follows.
             auto* c = new CFTGetAckCommand();
             c->m_Descr = Descr(9, 8, 7, ITEM_TYPE_MAIL, DB_STATE_SYNCED, 0x400);
             c->m_Offset = 0;
             c->m_LastChunk = 1;
             c->m_Result = MSG_INTERFACE_RET_OK;
             c->SetItem(NewMail(u"whole"));
             return c;
         },
         [] { return 52 + std::unique_ptr<CMail>(NewMail(u"whole"))->NeedSerializeSpace(); }},
        {"PD",
         [] {
             // 20 = id word, then the ID, priority and command-type words, then the 4 data bytes.
             auto* c = new CFTPDCommand();
             c->m_PD.m_nID = 77;
             c->m_PD.m_nPriority = 50;
             c->m_PD.m_nCmdTypeID = 12;
             const unsigned char data[4] = {1, 0, 0, 0};
             c->m_PD.SetData(data, 4);
             return c;
         },
         [] { return 20; }},
        {"PD ACK",
         [] {
             // 8 = id word + ID. A value with the top bits set shows that the full 32 bits come
             // back.
             auto* c = new CFTPDAckCommand();
             c->m_nID = 0xFFFFFFFEu;
             return c;
         },
         [] { return 8; }},
        {"INIT",
         [] {
             // 52 = id + count + two 20-byte pairs + 4 filler bytes. The second pair's first value
             // is above 32 bits, so the 64-bit field is exercised.
             auto* c = new CFTInitCommand();
             c->m_aPairs = {{1, 2, 5}, {0xFFFFFFFFFFull, 4, 0}};
             return c;
         },
         [] { return 52; }},
        {"DBID",
         [] {
             // 9 = id word, ID word and a single byte for m_bNew.
             auto* c = new CFTDBIDCommand();
             c->m_nID = 0xDEADBEEF;
             c->m_bNew = 1;
             return c;
         },
         [] { return 9; }},
        {"DBID ACK",
         [] {
             auto* c = new CFTDBIDAckCommand();
             c->m_Payload = MSG_INTERFACE_RET_FAILED;
             return c;
         },
         [] { return 8; }},
        {"INIT CRC",
         [] {
             // The CRC has the top bit set and must come back unchanged.
             auto* c = new CFTInitCRCCommand();
             c->m_CRC = 0x80000001u;
             return c;
         },
         [] { return 8; }},
        {"INIT ACK",
         [] {
             // 28 = id + count + one pair; with a single pair no filler is added.
             auto* c = new CFTInitAckCommand();
             c->m_aPairs = {{7, 8, 6}};
             return c;
         },
         [] { return 28; }},
    };
}

TEST(FolderTreeCommands, EveryCommandPacksAndParsesToAnEqualCommand)
{
    auto cases = AllCommands();
    // The table must cover every id once, so a new command id without a case fails here before
    // anything else runs.
    ASSERT_EQ(cases.size(), static_cast<size_t>(FOLDER_TREE_COMMAND_COUNT));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::unique_ptr<CFolderTreeCommand> built(cases[i].build());
        ASSERT_EQ(built->GetCommand(), static_cast<FOLDER_TREE_COMMAND>(i));
        EXPECT_EQ(built->MessageSize(), cases[i].expectedSize());
        Bytes msg = Pack(*built);
        // The first word of every packed message is the command id, little-endian.
        EXPECT_EQ(GetU32(msg, 0), i);
        auto parsed = ParseOk(msg);
        ASSERT_NE(parsed, nullptr);
        // Equality is checked in both directions so that each side's Equals has to agree, whatever
        // the dynamic type it is called on.
        EXPECT_TRUE(parsed->Equals(*built));
        EXPECT_TRUE(built->Equals(*parsed));
        // The same bytes again: packing is deterministic.
        EXPECT_EQ(Pack(*parsed), msg);

        // Descriptors arrive in the sender's view; the receiver's view swaps the ids.
        if (auto* d = dynamic_cast<CFTDescrCommand*>(parsed.get())) {
            // Taken from the built command: m_Descr is what was sent, and the parsed copy must
            // hold it unchanged.
            const auto* b = dynamic_cast<CFTDescrCommand*>(built.get());
            EXPECT_EQ(d->m_Descr, b->m_Descr);
            // ReceivedDescr gives the receiver's view: Local and Remote are swapped and every
            // other field is kept.
            ItemDescriptor r = d->ReceivedDescr();
            EXPECT_EQ(r.Local, b->m_Descr.Remote);
            EXPECT_EQ(r.Remote, b->m_Descr.Local);
            EXPECT_EQ(r.Parent, b->m_Descr.Parent);
            EXPECT_EQ(r.Type, b->m_Descr.Type);
            EXPECT_EQ(r.State, b->m_Descr.State);
            EXPECT_EQ(r.Flags, b->m_Descr.Flags);
        }
    }
}

TEST(FolderTreeCommands, EqualityNoticesEachField)
{
    auto cases = AllCommands();
    // Every command differs from every other command.
    for (size_t i = 0; i < cases.size(); ++i)
        for (size_t j = 0; j < cases.size(); ++j) {
            std::unique_ptr<CFolderTreeCommand> a(cases[i].build()), b(cases[j].build());
            // Commands of different types must differ even when their descriptors match; for
            // example ADD, DELETE and UPDATE READ all use kD.
            EXPECT_EQ(a->Equals(*b), i == j) << cases[i].name << " vs " << cases[j].name;
        }

    CFTAddCommand a, b;
    a.m_Descr = b.m_Descr = kD;
    a.SetItem(NewMail(u"one"));
    b.SetItem(NewMail(u"two"));
    // Same descriptor, different mail text: Equals has to compare the item bodies as well.
    EXPECT_FALSE(a.Equals(b));
    b.SetItem(NewMail(u"one"));
    EXPECT_TRUE(a.Equals(b));
    // Flipping the lowest flag bit shows that the descriptor's flags take part in equality.
    b.m_Descr.Flags ^= 1;
    EXPECT_FALSE(a.Equals(b));
}

TEST(FolderTreeCommands, ExactBytesOfTheFixedLayouts)
{
    CFTUpdateReadCommand ur;
    ur.m_Descr = kD;
    Bytes m = Pack(ur);
    ASSERT_EQ(m.size(), 41u);
    EXPECT_EQ(GetU32(m, 0), 3u);
    // 0x1122334455667788 is written little-endian as two words: the low word 0x55667788 at offset
    // 4 and the high word 0x11223344 at offset 8.
    EXPECT_EQ(GetU32(m, 4), 0x55667788u);   // Local, low word
    EXPECT_EQ(GetU32(m, 8), 0x11223344u);   // Local, high word
    EXPECT_EQ(GetU32(m, 12), 0xDDEEFF00u);  // Remote
    EXPECT_EQ(GetU32(m, 28), ITEM_TYPE_MAIL);
    EXPECT_EQ(GetU32(m, 32), DB_STATE_UPDATE);
    EXPECT_EQ(GetU32(m, 36), 0x402u);
    // Byte 40 is UPDATE READ's single trailing byte, zero when nothing sets it.
    EXPECT_EQ(m[40], 0);

    CFTDBIDCommand dbid;
    dbid.m_nID = 0x01020304;
    dbid.m_bNew = 1;
    // DBID: id word 13, then m_nID little-endian (04 03 02 01), then m_bNew as one byte.
    EXPECT_EQ(Pack(dbid), (Bytes{13, 0, 0, 0, 4, 3, 2, 1, 1}));

    CFTPDCommand pd;
    pd.m_PD.m_nID = 5;
    pd.m_PD.m_nPriority = 100;
    pd.m_PD.m_nCmdTypeID = 8;
    const unsigned char text[] = {'h', 0, 0, 0};
    pd.m_PD.SetData(text, 4);
    // PD: id word 10, then ID, priority and command type as words, then the data bytes as given.
    EXPECT_EQ(Pack(pd), (Bytes{10, 0, 0, 0, 5, 0, 0, 0, 100, 0, 0, 0, 8, 0, 0, 0, 'h', 0, 0, 0}));

    // UPDATE WHOLE: reserved byte, body, then 4 zero filler bytes.
    CFTUpdateWholeCommand uw;
    uw.m_Descr = kD;
    uw.SetItem(NewMail(u"x"));
    m = Pack(uw);
    // The body size is measured from the item the command actually holds.
    const size_t body = uw.GetItem()->NeedSerializeSpace();
    ASSERT_EQ(m.size(), 45 + body);
    EXPECT_EQ(m[40], 0);
    // Offset 41, right after the reserved byte, is the body's first word, which holds the item's
    // version flags.
    EXPECT_EQ(GetU32(m, 41), uw.GetItem()->GetVersionFlags());
    // The four bytes after the body are the zero filler.
    EXPECT_EQ(GetU32(m, 41 + body), 0u);
}

TEST(FolderTreeCommands, InitLengthsCarryTheirFiller)
{
    struct Case {
        size_t pairs;
        size_t length;
    } cases[] = {{0, 8}, {1, 28}, {2, 52}, {3, 76}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pairs);
        CFTInitCommand init;
        for (size_t i = 0; i < c.pairs; ++i)
            init.m_aPairs.push_back({0x100000000ull + i, 0x200000000ull + i, static_cast<DWORD>(i)});
        Bytes m = Pack(init);
        ASSERT_EQ(m.size(), c.length);
        // Offset 4 holds the pair count.
        EXPECT_EQ(GetU32(m, 4), c.pairs);
        // The content ends at 8 + 20n; the rest is zero filler.
        for (size_t i = 8 + 20 * c.pairs; i < m.size(); ++i) EXPECT_EQ(m[i], 0) << i;

        // Received with the filler length and with the exact content length.
        auto parsed = ParseOk(m);
        ASSERT_NE(parsed, nullptr);
        EXPECT_TRUE(parsed->Equals(init));
        // Cutting off the filler shows that any length from the exact content up to the padded
        // length is accepted.
        Bytes exact(m.begin(), m.begin() + static_cast<long>(8 + 20 * c.pairs));
        auto parsedExact = ParseOk(exact);
        ASSERT_NE(parsedExact, nullptr);
        EXPECT_TRUE(parsedExact->Equals(init));
    }
}

TEST(FolderTreeCommands, PairCountsBeyondTheMessageAreRejected)
{
    struct Case {
        uint32_t id;
        size_t length;
        uint32_t count;
        FT_PARSE_RESULT expected;
    } cases[] = {
        {FOLDER_TREE_COMMAND_INIT, 8, 0, FT_PARSE_OK},
        {FOLDER_TREE_COMMAND_INIT, 8, 1, FT_PARSE_WRONG_SIZE},
        {FOLDER_TREE_COMMAND_INIT, 27, 1, FT_PARSE_WRONG_SIZE},
        {FOLDER_TREE_COMMAND_INIT, 28, 1, FT_PARSE_OK},
        {FOLDER_TREE_COMMAND_INIT, 47, 2, FT_PARSE_WRONG_SIZE},
        {FOLDER_TREE_COMMAND_INIT, 48, 2, FT_PARSE_OK},
        {FOLDER_TREE_COMMAND_INIT, 7, 0, FT_PARSE_WRONG_SIZE},
        // n x 20 would wrap in 32 bits to a small number.
        {FOLDER_TREE_COMMAND_INIT, 28, 0xCCCCCCCDu, FT_PARSE_WRONG_SIZE},
        {FOLDER_TREE_COMMAND_INIT_ACK, 100, 0xFFFFFFFFu, FT_PARSE_WRONG_SIZE},
        {FOLDER_TREE_COMMAND_INIT_ACK, 28, 1, FT_PARSE_OK},
        {FOLDER_TREE_COMMAND_INIT_ACK, 4, 0, FT_PARSE_WRONG_SIZE},
    };
    // A count is accepted only when 8 + 20 × count fits in the length. For example, 2 pairs need
    // 48 bytes, so 47 fails, while the filler that packing adds is not required.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << "/" << c.length << "/" << c.count);
        // 0xCCCCCCCD × 20 is 0x1000000004, which is 4 in 32 bits. A 32-bit product would then let
        // 8 + 4 = 12 pass against 28 bytes, and the row expects rejection. The 0xFFFFFFFF count
        // against 100 bytes is the same kind of case for INIT ACK.
        Bytes m = RawMessage(c.id, c.length);
        // Messages shorter than 8 bytes have no count field; the 7-byte INIT row fails on size
        // alone.
        if (c.length >= 8) PutU32(m, 4, c.count);
        EXPECT_EQ(ParseResult(m), c.expected);
    }
}

TEST(FolderTreeCommands, AckPayloadMustLieInsideTheMessage)
{
    struct Case {
        uint32_t id;
        size_t length;
        uint32_t n;
        FT_PARSE_RESULT expected;
        size_t payload;
    } cases[] = {
        {FOLDER_TREE_COMMAND_ADD_ACK, 48, 0, FT_PARSE_OK, 0},
        {FOLDER_TREE_COMMAND_ADD_ACK, 48, 1, FT_PARSE_WRONG_SIZE, 0},
        {FOLDER_TREE_COMMAND_ADD_ACK, 58, 10, FT_PARSE_OK, 10},
        {FOLDER_TREE_COMMAND_ADD_ACK, 58, 11, FT_PARSE_WRONG_SIZE, 0},
        {FOLDER_TREE_COMMAND_ADD_ACK, 60, 10, FT_PARSE_OK, 10},  // trailing bytes ignored
        {FOLDER_TREE_COMMAND_ADD_ACK, 58, 0xFFFFFFF0u, FT_PARSE_WRONG_SIZE, 0},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, 44, 0, FT_PARSE_OK, 0},  // no count at all
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, 47, 0, FT_PARSE_OK, 0},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, 48, 0, FT_PARSE_OK, 0},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, 50, 2, FT_PARSE_OK, 2},
        {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, 50, 3, FT_PARSE_WRONG_SIZE, 0},
    };
    // The 0xFFFFFFF0 row is rejected even though 48 + n wraps to 32 in 32 bits, which is below 58.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << "/" << c.length << "/" << c.n);
        // Layout: result word at 40, payload count at 44, payload from 48. The count must satisfy
        // 48 + n ≤ length: 58 bytes allow 10 but not 11, and bytes after the payload are ignored.
        Bytes m = RawMessage(c.id, c.length);
        // A result of 1000 is written so the parsed m_Result can be checked.
        PutU32(m, 40, 1000);
        // UPDATE WHOLE ACK messages of 44 to 47 bytes have no complete count field; they parse
        // with an empty payload.
        if (c.length >= 48) PutU32(m, 44, c.n);
        // Byte i holds i, so payload[k] == 48 + k proves the payload is taken from offset 48
        // onward.
        for (size_t i = 48; i < c.length; ++i) m[i] = static_cast<unsigned char>(i);
        EXPECT_EQ(ParseResult(m), c.expected);
        if (c.expected != FT_PARSE_OK) continue;
        // Parsed a second time to look at the command, because ParseResult deletes its own.
        auto parsed = ParseOk(m);
        auto* ack = dynamic_cast<CFTPayloadAckCommand*>(parsed.get());
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->m_Result, 1000u);
        ASSERT_EQ(ack->m_Payload.size(), c.payload);
        for (size_t i = 0; i < c.payload; ++i) EXPECT_EQ(ack->m_Payload[i], 48 + i);
    }
}

TEST(FolderTreeCommands, HtmlMailsTravelWithTypes7And8AndComeBackAsMails)
{
    struct Case {
        const char* name;
        CFTItemCommand* command;
        MESSAGE_ITEM_TYPE descrType;
        bool html;
        uint32_t wireType;
    } cases[] = {
        {"ADD html mail", new CFTAddCommand(), ITEM_TYPE_MAIL, true, ITEM_TYPE_HTML_MAIL},
        {"ADD plain mail", new CFTAddCommand(), ITEM_TYPE_MAIL, false, ITEM_TYPE_MAIL},
        {"UPDATE WHOLE html mail", new CFTUpdateWholeCommand(), ITEM_TYPE_MAIL, true, ITEM_TYPE_HTML_MAIL},
        {"GET ACK html mail", new CFTGetAckCommand(), ITEM_TYPE_MAIL, true, ITEM_TYPE_HTML_MAIL},
        {"GET ACK html part", new CFTGetAckCommand(), ITEM_TYPE_ATTACHMENT, true, ITEM_TYPE_HTML_ATTACHMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CFTItemCommand> cmd(c.command);
        cmd->m_Descr = Descr(10, 20, 30, c.descrType);
        // NewMail's second argument makes the body a CHtmlMail.
        cmd->SetItem(NewMail(u"html", c.html));
        // A GET ACK carries its body only with a positive result, so the result is set to OK.
        if (auto* ga = dynamic_cast<CFTGetAckCommand*>(cmd.get())) ga->m_Result = MSG_INTERFACE_RET_OK;
        Bytes m = Pack(*cmd);
        // Offset 28 is the descriptor's type word. An HTML body goes out as the HTML variant of
        // the descriptor's type (mail or attachment), and a plain body keeps the type.
        EXPECT_EQ(GetU32(m, 28), c.wireType);
        // The command itself keeps its type.
        EXPECT_EQ(cmd->m_Descr.Type, c.descrType);

        auto parsed = ParseOk(m);
        auto* item = dynamic_cast<CFTItemCommand*>(parsed.get());
        ASSERT_NE(item, nullptr);
        // After parsing, the HTML wire type maps back to the plain descriptor type, while the
        // body's class records whether it was HTML.
        EXPECT_EQ(item->m_Descr.Type, c.descrType);
        EXPECT_EQ(dynamic_cast<CHtmlMail*>(item->GetItem()) != nullptr, c.html);
        EXPECT_TRUE(item->Equals(*cmd));
    }
}

TEST(FolderTreeCommands, AnHtmlMailReceivedWithAnotherFlagWordKeepsType7)
{
    CFTAddCommand add;
    add.m_Descr = Descr(1, 2, 3, ITEM_TYPE_MAIL);
    add.SetItem(NewMail(u"flag", true));
    Bytes m = Pack(add);
    // The HTML form's flag word follows the plain mail body.
    std::unique_ptr<CMail> plain(NewMail(u"flag"));
    // The HTML mail's serialized form is the plain body followed by one flag word, so that word
    // sits at 40 plus the plain body size. Its original value 1 is asserted first.
    const size_t flagAt = 40 + plain->NeedSerializeSpace();
    ASSERT_EQ(GetU32(m, flagAt), 1u);
    // Zeroing the flag word leaves the parsed class unchanged: the wire type chose CHtmlMail, not
    // the word.
    PutU32(m, flagAt, 0);
    auto parsed = ParseOk(m);
    auto* got = dynamic_cast<CFTAddCommand*>(parsed.get());
    ASSERT_NE(got, nullptr);
    ASSERT_NE(dynamic_cast<CHtmlMail*>(got->GetItem()), nullptr);
    // Its body still has the HTML form, so it must still travel as type 7.
    Bytes again = Pack(*got);
    // Repacking picks the wire type from the item's class, so it is still the HTML mail type.
    EXPECT_EQ(GetU32(again, 28), ITEM_TYPE_HTML_MAIL);
    auto reparsed = ParseOk(again);
    ASSERT_NE(reparsed, nullptr);
    EXPECT_TRUE(reparsed->Equals(*got));
}

TEST(FolderTreeCommands, GetAckWithAnotherResultIsParsedWithoutItsBody)
{
    for (uint32_t result : {1001u, 1005u, 1012u}) {
        SCOPED_TRACE(result);
        // 52 bytes: no body at all.
        Bytes m = RawMessage(FOLDER_TREE_COMMAND_GET_ACK, 52);
        // Type word at 28, offset at 40, last-chunk word at 44, result at 48; nothing follows.
        PutU32(m, 28, ITEM_TYPE_ATTACHMENT);
        PutU32(m, 40, 4096);
        PutU32(m, 44, 1);
        PutU32(m, 48, result);
        auto parsed = ParseOk(m);
        auto* ack = dynamic_cast<CFTGetAckCommand*>(parsed.get());
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->m_Result, result);
        EXPECT_EQ(ack->m_Offset, 4096u);
        EXPECT_EQ(ack->m_LastChunk, 1u);
        // The item is constructed from the descriptor type but no body is read into it.
        ASSERT_NE(ack->GetItem(), nullptr);  // made, not read
        EXPECT_NE(dynamic_cast<CAttachment*>(ack->GetItem()), nullptr);
        // Bytes that are no item body are not read either.
        m.insert(m.end(), {0xFF, 0xFF, 0xFF});
        // Extra bytes after the 52 are ignored, because a non-OK result skips the body entirely.
        EXPECT_EQ(ParseResult(m), FT_PARSE_OK);
        // Packed again: 52 bytes, no body.
        EXPECT_EQ(ack->MessageSize(), 52u);
    }
    // With 1000 the body must be there.
    Bytes m = RawMessage(FOLDER_TREE_COMMAND_GET_ACK, 52);
    PutU32(m, 28, ITEM_TYPE_MAIL);
    PutU32(m, 48, 1000);
    MESSAGE_ITEM_RET_CODE code = MESSAGE_ITEM_RET_OK;
    // With a positive result and no bytes after offset 52, reading the body fails with
    // BUFFER_TOO_SMALL and Parse reports BAD_ITEM.
    EXPECT_EQ(ParseResult(m, &code), FT_PARSE_BAD_ITEM);
    EXPECT_EQ(code, MESSAGE_ITEM_RET_BUFFER_TOO_SMALL);
}

TEST(FolderTreeCommands, ItemBodiesThatCannotBeReadAreReported)
{
    struct Case {
        const char* name;
        uint32_t id;
        uint32_t type;
        size_t length;
        MESSAGE_ITEM_RET_CODE code;
    } cases[] = {
        {"ADD without body", FOLDER_TREE_COMMAND_ADD, ITEM_TYPE_MAIL, 40, MESSAGE_ITEM_RET_BUFFER_TOO_SMALL},
        {"ADD of rules", FOLDER_TREE_COMMAND_ADD, ITEM_TYPE_RULES, 60, MESSAGE_ITEM_RET_NOT_SUPPORTED},
        {"ADD of type 200", FOLDER_TREE_COMMAND_ADD, 200, 60, MESSAGE_ITEM_RET_NOT_SUPPORTED},
        {"UPDATE WHOLE cut", FOLDER_TREE_COMMAND_UPDATE_WHOLE, ITEM_TYPE_CONTACT, 43,
         MESSAGE_ITEM_RET_BUFFER_TOO_SMALL},
        {"GET ACK unknown type", FOLDER_TREE_COMMAND_GET_ACK, ITEM_TYPE_UNKNOWN, 52, MESSAGE_ITEM_RET_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ADD with exactly 40 bytes has no body at all. RULES and type 200 are refused even with
        // 20 spare bytes. UPDATE WHOLE of 43 bytes leaves only two bytes after the reserved byte.
        Bytes m = RawMessage(c.id, c.length);
        PutU32(m, 28, c.type);
        // A non-OK result on the GET ACK means the unknown type fails when the item is made, not
        // when a body is read.
        if (c.id == FOLDER_TREE_COMMAND_GET_ACK) PutU32(m, 48, 1001);
        MESSAGE_ITEM_RET_CODE code = MESSAGE_ITEM_RET_OK;
        EXPECT_EQ(ParseResult(m, &code), FT_PARSE_BAD_ITEM);
        EXPECT_EQ(code, c.code);
    }
}

TEST(FolderTreeCommands, AnAccountTravelsInAnAdd)
{
    CFTAddCommand add;
    // Remote and parent are UNDEFINED_KEY, as for an item the peer has not yet seen.
    add.m_Descr = Descr(42, UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT, DB_STATE_ADD);
    auto* acc = new CMAAccount();
    acc->SetName(CRMString(u"work"));
    acc->SetEmail(CRMString(u"me@example.org"));
    add.SetItem(acc);
    auto parsed = ParseOk(Pack(add));
    auto* p = dynamic_cast<CFTAddCommand*>(parsed.get());
    ASSERT_NE(p, nullptr);
    auto* got = dynamic_cast<CMAAccount*>(p->GetItem());
    ASSERT_NE(got, nullptr);
    // Comparing the email shows that the account's strings survive the round trip.
    EXPECT_EQ(CRMString(got->GetEmail()).Compare(u"me@example.org"), 0);
    EXPECT_TRUE(p->Equals(add));
    // The item can be handed on.
    std::unique_ptr<CItemBase> taken(p->DetachItem());
    EXPECT_EQ(taken.get(), got);
    EXPECT_EQ(p->GetItem(), nullptr);
}

TEST(FolderTreeCommands, CommandsThatCannotBeWrittenRefuseToPack)
{
    Bytes room(1024);
    CFTAddCommand noItem;
    // An ADD without an item reports a size above kMaxMessageSize, so it cannot fit any buffer.
    EXPECT_GT(noItem.MessageSize(), ftwire::kMaxMessageSize);
    EXPECT_FALSE(noItem.Pack(room.data(), room.size()));

    CFTPDCommand noData;
    // A PD with no data refuses to pack.
    EXPECT_FALSE(noData.Pack(room.data(), room.size()));

    CFTGetAckCommand positiveNoItem;
    positiveNoItem.m_Result = MSG_INTERFACE_RET_OK;
    // A positive GET ACK needs an item to pack; a negative one packs without it.
    EXPECT_FALSE(positiveNoItem.Pack(room.data(), room.size()));
    CFTGetAckCommand negativeNoItem;
    negativeNoItem.m_Result = MSG_INTERFACE_RET_NOT_FOUND;
    EXPECT_TRUE(negativeNoItem.Pack(room.data(), room.size()));

    // Too little room: nothing is claimed written.
    CFTDeleteCommand del;
    // 39 bytes is one short of DELETE's 40.
    EXPECT_FALSE(del.Pack(room.data(), 39));
    CFTInitCommand init;
    init.m_aPairs.resize(2);
    // Two pairs need 52 bytes including the filler. 51 is refused even though the content alone is
    // 48, so packing always writes the filler.
    EXPECT_FALSE(init.Pack(room.data(), 51));
}

TEST(PrivateData, TextsAreBoundedByTheDataAndTerminated)
{
    auto pd = [](Bytes b) {
        CPrivateData p;
        p.SetData(b.data(), static_cast<DWORD>(b.size()));
        return p;
    };
    struct Case {
        const char* name;
        Bytes data;
        DWORD offset;
        DWORD maxBytes;
        std::u16string expected;
    } cases[] = {
        {"terminated", {'a', 0, 'b', 0, 0, 0, 'c', 0}, 0, 0xFFFFFFFF, u"ab"},
        {"no terminator", {'a', 0, 'b', 0}, 0, 0xFFFFFFFF, u"ab"},
        {"odd trailing byte", {'a', 0, 'b'}, 0, 0xFFFFFFFF, u"a"},
        {"declared beyond the data", {'a', 0, 'b', 0}, 0, 1000, u"ab"},
        {"declared shorter", {'a', 0, 'b', 0, 'c', 0}, 0, 4, u"ab"},
        {"after a header", {1, 0, 0, 0, 4, 0, 0, 0, 'x', 0, 'y', 0}, 8, 4, u"xy"},
        {"offset at the end", {'a', 0}, 2, 0xFFFFFFFF, u""},
        {"offset past the end", {'a', 0}, 0xFFFFFFF0u, 0xFFFFFFFF, u""},
        {"no data", {}, 0, 0xFFFFFFFF, u""},
        {"non-ASCII", {0xE9, 0x00, 0x3A, 0x26}, 0, 0xFFFFFFFF, u"\u00e9\u263a"},
    };
    // GetText reads UTF-16LE units from offset and stops at a zero unit, at the data end or at
    // maxBytes, whichever comes first. An odd trailing byte is dropped, and an offset at or past
    // the end gives an empty string; for example, maxBytes 4 over "abc" yields "ab", and E9 00 /
    // 3A 26 decode to U+00E9 and U+263A.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPrivateData p = pd(c.data);
        CRMString text = p.GetText(c.offset, c.maxBytes);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(text)), c.expected);
        // The reported length must equal the number of code units read, not the declared maxBytes.
        EXPECT_EQ(static_cast<size_t>(text.GetLength()), c.expected.size());
    }
    CPrivateData p = pd({1, 2, 3, 4, 5});
    DWORD v = 0;
    // Offset 1 reads bytes 1 to 4 little-endian, giving 0x05040302. Offset 2 would need a sixth
    // byte and fails, and 0xFFFFFFFE fails instead of wrapping to a small offset.
    EXPECT_TRUE(p.GetU32(1, v));
    EXPECT_EQ(v, 0x05040302u);
    EXPECT_FALSE(p.GetU32(2, v));
    EXPECT_FALSE(p.GetU32(0xFFFFFFFEu, v));
}

}  // namespace
