// Sessions end to end over loopback: the login, the connection front, the
// handshake of a fresh sync and of a reconnection, second logins and the stop.
#include <gtest/gtest.h>

#include <cstring>

#include "Items/FolderType.h"
#include "Items/SyncRules.h"
#include "ServerHarness.h"

using kstest::Bytes;
using kstest::CRawPeer;
using kstest::CScriptedHandset;
using kstest::CServerHarness;

namespace {

// The login block of tests/kavro-server/test_login_check.cpp (made with python3).
const char kGoldenLogin[] =
    "000000022042684275427542684241426c42344268427442774273426c4175426a42764274101112131415161718191a1b1c1d1e1f"
    "a64e7b5aa976f5961fe24c94afb94edc00000000";

// Reads four bytes as a little-endian unsigned value, lowest byte first: the bytes 01 00 00 08
// give 0x08000001, the flags the version record must carry at offset 20.
uint32_t U32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Drives a fresh sync by hand so that each server answer is checked before the next step is sent:
// the handset's version PD, the server's version and capabilities PDs, their ACKs, the handset's
// capabilities PD, the account ADD and a new DBID.
TEST(ServerSession, FreshSyncHandshakeMessageByMessage)
{
    CServerHarness harness;
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());

    // PD id 501 with priority 100 and type 0 carries the handset's version record; the first thing
    // back must be an ACK naming that same id, and only then the server's own PDs.
    handset.Send(CScriptedHandset::Pd(501, 100, 0, CScriptedHandset::VersionRecord()));
    auto pdAck = handset.NextAs<CFTPDAckCommand>();
    ASSERT_TRUE(pdAck);
    EXPECT_EQ(501u, pdAck->m_nID);
    auto version = handset.NextAs<CFTPDCommand>();
    ASSERT_TRUE(version);
    EXPECT_EQ(0u, version->m_PD.m_nCmdTypeID);
    EXPECT_EQ(100u, version->m_PD.m_nPriority);
    // The server's version record is exactly 32 bytes; the checks below read four 32-bit words,
    // single bytes at 16 and 18, the flags word at 20 and eight zero bytes from 24 to 31.
    ASSERT_EQ(32u, version->m_PD.GetLength());
    const unsigned char* r = version->m_PD.GetData();
    EXPECT_EQ(1u, U32(r));
    EXPECT_EQ(2u, U32(r + 4));
    EXPECT_EQ(0u, U32(r + 8));
    EXPECT_EQ(1u, U32(r + 12));
    EXPECT_EQ(1, r[16]);   // peer_os
    EXPECT_EQ(2, r[18]);   // peer_mail_system
    EXPECT_EQ(0x08000001u, U32(r + 20));
    EXPECT_EQ(Bytes(8, 0), Bytes(r + 24, r + 32));
    // The capabilities PD follows as type 12 with priority 50 and four zero data bytes; its id
    // must differ from the version PD's so that the two ACKs sent below name different messages.
    auto caps = handset.NextAs<CFTPDCommand>();
    ASSERT_TRUE(caps);
    EXPECT_EQ(12u, caps->m_PD.m_nCmdTypeID);
    EXPECT_EQ(50u, caps->m_PD.m_nPriority);
    EXPECT_EQ(Bytes(4, 0), Bytes(caps->m_PD.GetData(), caps->m_PD.GetData() + caps->m_PD.GetLength()));
    EXPECT_NE(version->m_PD.m_nID, caps->m_PD.m_nID);

    // Both server PDs are acknowledged by their own ids before the handset's capabilities PD (id
    // 502, data 1 0 0 0) goes out, and the next thing read must be the ACK of 502.
    for (DWORD id : {version->m_PD.m_nID, caps->m_PD.m_nID}) {
        auto* ack = new CFTPDAckCommand;
        ack->m_nID = id;
        handset.Send(ack);
    }
    handset.Send(CScriptedHandset::Pd(502, 50, 12, Bytes{1, 0, 0, 0}));
    pdAck = handset.NextAs<CFTPDAckCommand>();
    ASSERT_TRUE(pdAck);
    EXPECT_EQ(502u, pdAck->m_nID);

    handset.Send(handset.AccountAdd(7));
    auto addAck = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(addAck);
    // Result 1000 is the accepted answer throughout these tests; with the default harness
    // configuration the ADD ACK carries no account in its payload, unlike the policy test below.
    EXPECT_EQ(1000u, addAck->m_Result);
    EXPECT_TRUE(addAck->m_Payload.empty());
    // In the server's view: its id of the account is the handset's own.
    EXPECT_EQ((ItemDescriptor{7, 7, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT, DB_STATE_ADD, 0}), addAck->m_Descr);

    // A DBID marked new is answered with a DBID ACK of 1000 followed by INIT CRC 0, as no item has
    // been mapped in this fresh session.
    auto* dbid = new CFTDBIDCommand;
    dbid->m_nID = 0x1234;
    dbid->m_bNew = 1;
    handset.Send(dbid);
    auto dbidAck = handset.NextAs<CFTDBIDAckCommand>();
    ASSERT_TRUE(dbidAck);
    EXPECT_EQ(1000u, dbidAck->m_Payload);
    auto crc = handset.NextAs<CFTInitCRCCommand>();
    ASSERT_TRUE(crc);
    EXPECT_EQ(0u, crc->m_CRC);

    // The server writes its events after the messages left.
    EXPECT_TRUE(kstest::WaitFor([&] { return harness.Events().find("\"ev\":\"handshake\"") != std::string::npos; }));
    // The events are copied once so that every search below sees the same snapshot; the session
    // must have passed through DB_AGREED and logged no violation.
    const std::string events = harness.Events();
    EXPECT_NE(std::string::npos, events.find("\"state\":\"DB_AGREED\""));
    EXPECT_NE(std::string::npos, events.find("\"ev\":\"handshake\""));
    EXPECT_EQ(std::string::npos, events.find("violation"));
    EXPECT_NE(std::string::npos, harness.LogText().find("login ok user=anna@example.com"));
}

// The identity stored by the first session decides later handshakes: the same identity 0xAB is
// agreed with 1000, another one, 0xAC, gets 1001.
TEST(ServerSession, ReconnectionAgreesOnlyOnTheStoredIdentity)
{
    CServerHarness harness;
    {
        CScriptedHandset first(harness.Port());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, first.Login());
        // The first handset's scope ends here, so its connection is closed before any reconnection
        // starts.
        ASSERT_EQ(1000u, first.Handshake(7, 0xAB, true));
    }
    struct Case {
        const char* name;
        uint32_t identity;
        DWORD expected;
    };
    const Case cases[] = {{"same identity", 0xAB, 1000}, {"another identity", 0xAC, 1001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedHandset again(harness.Port());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, again.Login());
        // The handshake repeats with false as its last argument, where the first session passed
        // true, so the identity is checked against what the server kept.
        EXPECT_EQ(c.expected, again.Handshake(7, c.identity, false));
        // Only an agreed identity is followed by INIT CRC at once; after 1001 the handset must
        // send a new DBID first, and 0xAD is then accepted with 1000 and INIT CRC.
        if (c.expected == 1000) {
            auto crc = again.NextAs<CFTInitCRCCommand>();
            ASSERT_TRUE(crc);
        } else {
            // The handset clears its database and starts afresh.
            auto* dbid = new CFTDBIDCommand;
            dbid->m_nID = 0xAD;
            dbid->m_bNew = 1;
            again.Send(dbid);
            auto ack = again.NextAs<CFTDBIDAckCommand>();
            ASSERT_TRUE(ack);
            EXPECT_EQ(1000u, ack->m_Payload);
            EXPECT_TRUE(again.NextAs<CFTInitCRCCommand>());
        }
    }
}

// Puts a login-test session between two sessions of the real device: the device agrees 0x77 first,
// the test session with 65535 and 0x99 is agreed, and afterwards the device must still be agreed
// on 0x77.
TEST(ServerSession, LoginTestLeavesTheRealDeviceUntouched)
{
    CServerHarness harness;
    {
        CScriptedHandset device(harness.Port());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, device.Login());
        ASSERT_EQ(1000u, device.Handshake(7, 0x77, true));
    }
    {
        CScriptedHandset test(harness.Port());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, test.Login());
        // Whatever the login test names, it is agreed and nothing is kept.
        ASSERT_EQ(1000u, test.Handshake(65535, 0x99, false));
        auto crc = test.NextAs<CFTInitCRCCommand>();
        ASSERT_TRUE(crc);
        EXPECT_EQ(0u, crc->m_CRC);
    }
    CScriptedHandset device(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, device.Login());
    EXPECT_EQ(1000u, device.Handshake(7, 0x77, false));
}

TEST(ServerSession, PolicyAccountReplacesOnlyThePolicyFields)
{
    // The configuration callback changes only the first account's policy; the ADD ACK must then
    // carry the account back with those values in its payload.
    CServerHarness harness([](kserver::ServerConfig& c) {
        c.accounts[0].policy.daysBack = 3;
        c.accounts[0].policy.deleteOnMobileOnly = false;
        c.accounts[0].policy.lockRules = 1;
    });
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    handset.Send(CScriptedHandset::Pd(1, 100, 0, CScriptedHandset::VersionRecord()));
    ASSERT_TRUE(handset.NextAs<CFTPDAckCommand>());
    ASSERT_TRUE(handset.NextAs<CFTPDCommand>());
    ASSERT_TRUE(handset.NextAs<CFTPDCommand>());
    handset.Send(handset.AccountAdd(7));
    auto ack = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(ack);
    ASSERT_EQ(1000u, ack->m_Result);
    ASSERT_FALSE(ack->m_Payload.empty());
    CMAAccount pushed;
    // AssignItem takes the length through a pointer, so size holds the payload's byte count going
    // in; MESSAGE_ITEM_RET_OK means the pushed account parsed.
    unsigned int size = static_cast<unsigned int>(ack->m_Payload.size());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, pushed.AssignItem(ack->m_Payload.data(), &size));
    CMASyncRules inbox;
    pushed.GetRulesForFolderType(FOLDER_TYPE_INBOX, inbox);
    EXPECT_EQ(3u, inbox.m_nDaysBack);
    EXPECT_EQ(0u, inbox.m_bDeleteOnMobileOnly);
    EXPECT_EQ(1, pushed.GetLockRules());
    // User and password must come back as the handset sent them, and the truncate size, which the
    // policy does not set, must keep the CMASyncRules default.
    EXPECT_TRUE(pushed.GetUser() == handset.Account().GetUser());
    EXPECT_TRUE(pushed.GetPwd() == handset.Account().GetPwd());
    CMASyncRules defaults;
    EXPECT_EQ(defaults.m_nTruncateSize, inbox.m_nTruncateSize);
}

// An UPDATE READ sent right after login, before any DBID is agreed, is answered with 1001 and
// logged as a violation, yet the connection stays usable.
TEST(ServerSession, ItemCommandsBeforeTheAgreedDatabaseAreViolations)
{
    CServerHarness harness;
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    auto* read = new CFTUpdateReadCommand;
    read->m_Descr = ItemDescriptor{5, 6, 7, ITEM_TYPE_MAIL, DB_STATE_UPDATE, 2};
    handset.Send(read);
    auto ack = handset.NextAs<CFTUpdateReadAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(1001u, ack->m_Result);
    // In the ACK the first two ids are swapped, so 5, 6 comes back as 6, 5, while parent, type,
    // state and flags stay as sent.
    EXPECT_EQ((ItemDescriptor{6, 5, 7, ITEM_TYPE_MAIL, DB_STATE_UPDATE, 2}), ack->m_Descr);
    EXPECT_TRUE(kstest::WaitFor([&] { return harness.Events().find("\"ev\":\"violation\"") != std::string::npos; }));
    EXPECT_NE(std::string::npos, harness.LogText().find("violation: UPDATE READ before"));
    // The session goes on: a version PD is still answered.
    handset.Send(CScriptedHandset::Pd(9, 100, 0, CScriptedHandset::VersionRecord()));
    EXPECT_TRUE(handset.NextAs<CFTPDAckCommand>());
}

// Sending PD id 77 twice must bring two ACKs but only one version and capabilities pair; Next(300)
// finding nothing within 300 ms shows no second pair came.
TEST(ServerSession, RepeatedPdIsAcknowledgedAgainButActedOnOnce)
{
    CServerHarness harness;
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    handset.Send(CScriptedHandset::Pd(77, 100, 0, CScriptedHandset::VersionRecord()));
    ASSERT_TRUE(handset.NextAs<CFTPDAckCommand>());
    ASSERT_TRUE(handset.NextAs<CFTPDCommand>());
    ASSERT_TRUE(handset.NextAs<CFTPDCommand>());
    handset.Send(CScriptedHandset::Pd(77, 100, 0, CScriptedHandset::VersionRecord()));
    auto again = handset.NextAs<CFTPDAckCommand>();
    ASSERT_TRUE(again);
    EXPECT_EQ(77u, again->m_nID);
    // No second version PD follows.
    EXPECT_FALSE(handset.Next(300));
}

// One refused-login case: the user and password the handset offers, and whether the configured
// account is blocked.
struct LoginCase {
    const char* name;
    const char* user;
    const char* password;
    bool blocked;
};

// Each case runs under both BadLoginAnswer modes with a fresh harness; the handset must see
// AUTH_FAILED either way, the log must record the refusal, and neither log nor events may contain
// the configured password.
TEST(ServerSession, BadCredentialsGetOneAnswer)
{
    const LoginCase cases[] = {
        {"wrong password", kstest::kUser, "wrong", false},
        {"unknown user", "nobody@example.com", kstest::kPassword, false},
        {"blocked account", kstest::kUser, kstest::kPassword, true},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto answer : {kserver::BadLoginAnswer::Error401, kserver::BadLoginAnswer::Status4}) {
            CServerHarness harness([&](kserver::ServerConfig& config) {
                config.accounts[0].blocked = c.blocked;
                config.badLoginAnswer = answer;
            });
            CScriptedHandset handset(harness.Port(), c.user, c.password);
            EXPECT_EQ(NTW_INTERFACE_RET_AUTH_FAILED, handset.Login());
            EXPECT_TRUE(kstest::WaitFor([&] { return harness.LogText().find("login refused") != std::string::npos; }));
            EXPECT_EQ(std::string::npos, harness.LogText().find(kstest::kPassword));
            EXPECT_EQ(std::string::npos, harness.Events().find(kstest::kPassword));
        }
    }
}

// Talks bytes directly: the golden login block is answered with the eight bytes 0 2 0 0 0 0 0 0,
// and a four-byte 0 3 0 0 with 1 3 0 0.
TEST(ServerSession, RawLoginAndKeepAliveBytes)
{
    CServerHarness harness;
    CRawPeer peer(harness.Port());
    ASSERT_TRUE(peer.Write(kstest::FromHex(kGoldenLogin)));
    EXPECT_EQ((Bytes{0, 2, 0, 0, 0, 0, 0, 0}), peer.Read(8));
    ASSERT_TRUE(peer.Write(Bytes{0, 3, 0, 0}));
    EXPECT_EQ((Bytes{1, 3, 0, 0}), peer.Read(4));
}

// Each case alters one byte of the golden login block; every variant gets the same four-byte
// refusal 1 4 0x91 0x01, after which the server closes the connection.
TEST(ServerSession, MalformedLoginBlocksAreRefusedAndClosed)
{
    struct Case {
        const char* name;
        int offset;   // -1: the last byte
        uint8_t value;
    };
    const Case cases[] = {{"odd length", 4, 31}, {"foreign character", 6, '*'}, {"nonzero tail", -1, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CServerHarness harness;
        Bytes block = kstest::FromHex(kGoldenLogin);
        // An offset of -1 picks the block's last byte, which the nonzero-tail case sets to 7.
        block[c.offset < 0 ? block.size() - 1 : static_cast<size_t>(c.offset)] = c.value;
        CRawPeer peer(harness.Port());
        ASSERT_TRUE(peer.Write(block));
        EXPECT_EQ((Bytes{1, 4, 0x91, 0x01}), peer.Read(4));
        EXPECT_TRUE(peer.ClosedByPeer());
    }
}

TEST(ServerSession, TooLongLoginBlockIsRefused)
{
    CServerHarness harness;
    CRawPeer peer(harness.Port());
    // Only five bytes are sent, with 102 at offset 4, the byte the odd-length case edits; the
    // refusal comes without the rest of a block.
    ASSERT_TRUE(peer.Write(Bytes{0, 0, 0, 0, 102}));
    EXPECT_EQ((Bytes{1, 4, 0x91, 0x01}), peer.Read(4));
    EXPECT_TRUE(peer.ClosedByPeer());
}

// Four openings the server does not serve each get their connection closed; one harness takes them
// all, and its log must end up with exactly four "not served" entries.
TEST(ServerSession, FirstBytesThatAreNotServedAreClosed)
{
    const std::vector<Bytes> fronts = {
        Bytes{1, 0, 0, 0, 4},
        Bytes{'C', 'O', 'N', 'N', 'E', 'C', 'T', ' '},
        Bytes{4, 1, 0, 80},
        Bytes{5, 1, 0},
    };
    CServerHarness harness;
    for (const Bytes& front : fronts) {
        CRawPeer peer(harness.Port());
        ASSERT_TRUE(peer.Write(front));
        EXPECT_TRUE(peer.ClosedByPeer());
    }
    EXPECT_TRUE(kstest::WaitFor([&] {
        const std::string log = harness.LogText();
        size_t n = 0;
        // Each search resumes one character past the previous hit, so every occurrence is counted
        // once.
        for (size_t at = log.find("not served"); at != std::string::npos; at = log.find("not served", at + 1))
            ++n;
        return n == 4;
    }));
}

// Both second-login modes: with Pd11 the older session first receives a PD of type 11 carrying a
// text and acknowledges it, with CloseOld it gets no message; either way it is ended and the newer
// session keeps working.
TEST(ServerSession, SecondLoginOfTheDeviceEndsTheOlderSession)
{
    for (auto mode : {kserver::SecondLogin::Pd11, kserver::SecondLogin::CloseOld}) {
        SCOPED_TRACE(mode == kserver::SecondLogin::Pd11 ? "pd11" : "close-old");
        CServerHarness harness([&](kserver::ServerConfig& c) { c.onSecondLogin = mode; });
        CScriptedHandset older(harness.Port());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, older.Login());
        ASSERT_EQ(1000u, older.Handshake(7, 1, true));
        ASSERT_TRUE(older.NextAs<CFTInitCRCCommand>());
        CScriptedHandset newer(harness.Port());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, newer.Login());
        ASSERT_EQ(1000u, newer.Handshake(7, 1, false));
        ASSERT_TRUE(newer.NextAs<CFTInitCRCCommand>());
        if (mode == kserver::SecondLogin::Pd11) {
            auto kick = older.NextAs<CFTPDCommand>();
            ASSERT_TRUE(kick);
            EXPECT_EQ(11u, kick->m_PD.m_nCmdTypeID);
            // The kick PD holds a 32-bit text length at offset 4 and the text from offset 8, so
            // its whole length must be 8 plus that count.
            DWORD textBytes = 0;
            ASSERT_TRUE(kick->m_PD.GetU32(4, textBytes));
            EXPECT_EQ(kick->m_PD.GetLength(), 8 + textBytes);
            EXPECT_TRUE(kick->m_PD.GetText(8) == CRMString("Logged in from another device"));
            auto* ack = new CFTPDAckCommand;
            ack->m_nID = kick->m_PD.m_nID;
            older.Send(ack);
        }
        // Within 3000 ms nothing arrives and the last result is not FT_RET_OK, which shows the
        // older connection was ended.
        EXPECT_FALSE(older.Next(3000));
        EXPECT_NE(FT_RET_OK, older.LastResult());
        // The newer session goes on.
        newer.Send(CScriptedHandset::Pd(900, 50, 12, Bytes(4, 0)));
        EXPECT_TRUE(newer.NextAs<CFTPDAckCommand>());
    }
}

// Stop must reach a connected session: the handset reads nothing within 3000 ms, its last result
// is FT_RET_NTW_4011 and the server counts no sessions afterwards.
TEST(ServerSession, StopSendsASoftDisconnect)
{
    CServerHarness harness;
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    // Waits until the server has counted the session, so Stop does not run while the connection is
    // still being set up.
    ASSERT_TRUE(kstest::WaitFor([&] { return harness.Server().SessionCount() == 1; }));
    harness.Server().Stop();
    EXPECT_FALSE(handset.Next(3000));
    EXPECT_EQ(FT_RET_NTW_4011, handset.LastResult());
    EXPECT_EQ(0u, harness.Server().SessionCount());
}

}  // namespace

namespace {

// Loads the server with 200 raw peers that log in and exchange ten rounds of keep-alives, then
// tests the limit: with maxSessions 201 one more login is accepted and the connection after it is
// closed.
TEST(ServerSessionLoad, TwoHundredIdleHandsetsKeepAliveAndOneMoreIsAccepted)
{
    const char login[] =
        "000000022042684275427542684241426c42344268427442774273426c4175426a42764274101112131415161718191a1b1c1d1e1f"
        "a64e7b5aa976f5961fe24c94afb94edc00000000";
    CServerHarness harness([](kserver::ServerConfig& c) { c.maxSessions = 201; });
    std::vector<std::unique_ptr<CRawPeer>> peers;
    for (int i = 0; i < 200; ++i) {
        peers.push_back(std::make_unique<CRawPeer>(harness.Port()));
        ASSERT_TRUE(peers.back()->Write(kstest::FromHex(login))) << i;
    }
    // All 200 logins are written before any answer is read, so the server holds them all at once;
    // each read may wait up to 20000 ms.
    for (size_t i = 0; i < peers.size(); ++i)
        ASSERT_EQ((Bytes{0, 2, 0, 0, 0, 0, 0, 0}), peers[i]->Read(8, 20000)) << i;
    // Each round writes every keep-alive first and only then reads the answers, so all 200 are
    // pending together.
    for (int round = 0; round < 10; ++round) {
        for (auto& p : peers)
            ASSERT_TRUE(p->Write(Bytes{0, 3, 0, 0}));
        for (size_t i = 0; i < peers.size(); ++i)
            ASSERT_EQ((Bytes{1, 3, 0, 0}), peers[i]->Read(4, 20000)) << "round " << round << " peer " << i;
    }
    EXPECT_EQ(200u, harness.Server().SessionCount());
    CRawPeer extra(harness.Port());
    ASSERT_TRUE(extra.Write(kstest::FromHex(login)));
    EXPECT_EQ((Bytes{0, 2, 0, 0, 0, 0, 0, 0}), extra.Read(8, 20000));
    // Beyond max_sessions a connection is closed at once.
    EXPECT_TRUE(kstest::WaitFor([&] { return harness.Server().SessionCount() == 201; }));
    CRawPeer refused(harness.Port());
    EXPECT_TRUE(refused.ClosedByPeer());
    EXPECT_NE(std::string::npos, harness.LogText().find("201 sessions already"));
}

}  // namespace
