// The adapter's folder kinds and identity scheme: the kind table, CRC-based ids
// checked against an independent bitwise CRC, subfolder sums with wrap-around, the
// reserved folder ids, attachment ids, and ids of real store objects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "MAPI/src/pimstore/mapi_utils.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"

namespace {

using namespace plat;

// Bit by bit, reflected polynomial, register from 0, no final inversion.
uint32_t ReferenceCrc(const std::string& bytes)
{
    // Each byte is XORed into the low bits and shifted out one bit at a time, and a set low bit
    // brings in the polynomial. With no start or end inversion, an empty input gives 0, and
    // leading zero bytes leave the register at 0.
    uint32_t crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// Builds an owned entry id from raw bytes; a failed set is reported, but the id is still returned.
mapi_TEntryid Id(const std::string& bytes)
{
    mapi_TEntryid id;
    EXPECT_TRUE(id.set(static_cast<ULONG>(bytes.size()),
                       reinterpret_cast<const ENTRYID*>(bytes.data())));
    return id;
}

TEST(PimFolderKinds, EveryKindMapsAsTheTableSays)
{
    // Each raw folder type with its expected kind; 6, 9, 10, 13 and 0xFFFFFFFF are absent from the
    // table and give FOLDER_TYPE_OTHER.
    struct Case {
        uint32_t mapiType;
        FOLDER_TYPE expected;
    } cases[] = {
        {0, FOLDER_TYPE_INBOX},     {1, FOLDER_TYPE_OUTBOX},   {2, FOLDER_TYPE_SENT},
        {3, FOLDER_TYPE_DELETED},   {4, FOLDER_TYPE_CALENDAR}, {5, FOLDER_TYPE_CONTACTS},
        {7, FOLDER_TYPE_NOTES},     {8, FOLDER_TYPE_TASKS},    {11, FOLDER_TYPE_OTHER},
        {12, FOLDER_TYPE_DRAFTS},
        // Values outside the table.
        {6, FOLDER_TYPE_OTHER},     {9, FOLDER_TYPE_OTHER},    {10, FOLDER_TYPE_OTHER},
        {13, FOLDER_TYPE_OTHER},    {0xFFFFFFFFu, FOLDER_TYPE_OTHER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapFolderType(static_cast<mapi_TFolderType>(c.mapiType)), c.expected)
            << c.mapiType;
    // The numeric values of these FOLDER_TYPE members are fixed.
    EXPECT_EQ(static_cast<uint32_t>(FOLDER_TYPE_INBOX), 1u);
    EXPECT_EQ(static_cast<uint32_t>(FOLDER_TYPE_DRAFTS), 4u);
    EXPECT_EQ(static_cast<uint32_t>(FOLDER_TYPE_DELETED), 6u);
}

TEST(PimIdentity, ObjectIdsAreTheUninvertedCrcOfTheEntryId)
{
    // A fixed expected value pins the exact CRC variant, rather than mere agreement with
    // ReferenceCrc.
    EXPECT_EQ(MapiObjectId(Id("123456789")), 0x2DFD2D88u);
    // The inputs are a single zero byte, 24 zero bytes then one more, a 24-byte id of mixed bytes,
    // and 300 bytes of 0xFF.
    const std::string cases[] = {
        std::string("\x00", 1),
        std::string(24, '\0') + "x",
        std::string("\x00\x00\x00\x00\xde\xad\xbe\xef\x01\x02\x03\x04\x05\x06\x07\x08"
                    "\x09\x0a\x0b\x0c\x2a\x00\x00\x00",
                    24),
        std::string(300, '\xff'),
    };
    for (const auto& bytes : cases) {
        const uint64_t id = MapiObjectId(Id(bytes));
        EXPECT_EQ(id, ReferenceCrc(bytes));
        // Every object id fits in the low 32 bits.
        EXPECT_EQ(id >> 32, 0u);
    }
    // An empty entry id gives 0, the same as the CRC of no bytes.
    EXPECT_EQ(MapiObjectId(mapi_TEntryid()), 0u);
}

TEST(PimIdentity, SubfolderIdsAddTheParentsLowWordModulo32Bits)
{
    const std::string bytes = "subfolder entry id";
    const uint32_t crc = ReferenceCrc(bytes);
    struct Case {
        uint64_t parent;
        uint32_t expected;
    } cases[] = {
        {0, crc},
        {1, crc + 1u},
        {0xFFFFFFFFull, crc + 0xFFFFFFFFu},                 // wraps
        {0x0000000700000005ull, crc + 5u},                  // high half ignored
        {static_cast<uint64_t>(0x100000000ull - crc), 0u},  // sum exactly 2^32
    };
    // id = (CRC + low 32 bits of parent) mod 2^32. Parent 0x0000000700000005 adds 5, and parent
    // 2^32 - crc makes the sum exactly 2^32, which wraps to 0.
    for (const auto& c : cases) {
        const uint64_t id = MapiSubfolderId(Id(bytes), c.parent);
        EXPECT_EQ(id, c.expected) << std::hex << c.parent;
        EXPECT_EQ(id >> 32, 0u);
    }
}

TEST(PimIdentity, ReservedFolderIdsCarryTheHighWordOne)
{
    // The high word is 1, while every CRC-based id has high word 0, so the reserved ids cannot
    // equal one.
    EXPECT_EQ(POOM_CONTACTS_FOLDER_ID >> 32, 1u);
    EXPECT_EQ(POOM_CONTACTS_FOLDER_ID & 0xFFFFFFFFu, 0xAu);
    EXPECT_EQ(POOM_CALENDAR_FOLDER_ID >> 32, 1u);
    EXPECT_EQ(POOM_CALENDAR_FOLDER_ID & 0xFFFFFFFFu, 0x9u);
}

TEST(PimIdentity, AttachmentSendIds)
{
    struct Case {
        ULONGLONG identity;
        ULONG number;
    } cases[] = {
        {0, 0}, {0, 4}, {0, 0xFFFFFFFFu}, {1, 0}, {0x0123456789ABCDEFull, 3}, {~0ull, 9},
    };
    // The expected value is the CRC of the identity's eight little-endian bytes; when that CRC is
    // 0, number + 1 is used instead. Identity 0 is eight zero bytes with CRC 0, so {0, 4} expects
    // 5.
    for (const auto& c : cases) {
        std::string le;
        for (int i = 0; i < 8; ++i)
            le.push_back(static_cast<char>(c.identity >> (8 * i)));
        const uint32_t crc = ReferenceCrc(le);
        const uint64_t expected = crc ? crc : static_cast<uint64_t>(c.number) + 1;
        EXPECT_EQ(MapiAttachmentSendId(c.identity, c.number), expected) << c.identity;
    }
    // The absent property: number + 1, computed without 32-bit wrap.
    EXPECT_EQ(MapiAttachmentSendId(0, 0xFFFFFFFFu), 0x100000000ull);
}

// Ids of real store objects: equal to the store's own CRC, distinct, never the
// reserved values, and unchanged by a move.
TEST(PimIdentity, StoreObjectIdsAreDistinctAndSurviveMoves)
{
    // A fresh temporary directory serves as the device root, so the store starts empty.
    char tmpl[] = "/tmp/kavro-pimid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    SetDeviceRoot(tmpl);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    IMAPISession* session = nullptr;
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &session), S_OK);
    ULONG cb = 0;
    LPENTRYID storeEid = nullptr;
    ASSERT_EQ(session->CreateMsgStore(u"Ids", &cb, &storeEid), S_OK);
    IMsgStore* store = nullptr;
    ASSERT_EQ(session->OpenMsgStore(0, cb, storeEid, nullptr, MAPI_BEST_ACCESS, &store), S_OK);
    MAPIFreeBuffer(storeEid);
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    // OpenEntry with no entry id opens the store's root folder.
    ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, &unk), S_OK);
    IMAPIFolder* root = static_cast<IMAPIFolder*>(unk);
    IMAPIFolder* a = nullptr;
    IMAPIFolder* b = nullptr;
    ASSERT_EQ(root->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"A"), nullptr, nullptr,
                                 MAPI_UNICODE, &a),
              S_OK);
    ASSERT_EQ(root->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(u"B"), nullptr, nullptr,
                                 MAPI_UNICODE, &b),
              S_OK);

    // Reads PR_ENTRYID. When GetProps fails, the id stays empty, which the ASSERT below catches.
    auto entryIdOf = [](IMAPIProp* obj) {
        SizedSPropTagArray(1, tags) = {1, {PR_ENTRYID}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        mapi_TEntryid id;
        if (obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v) == S_OK)
            id = v[0];
        MAPIFreeBuffer(v);
        return id;
    };

    std::set<uint64_t> seen;
    std::vector<mapi_TEntryid> ids;
    for (IMAPIProp* f : {static_cast<IMAPIProp*>(a), static_cast<IMAPIProp*>(b)})
        ids.push_back(entryIdOf(f));
    // A thousand messages are created in A, never saved; with A and B that makes 1002 ids.
    for (int i = 0; i < 1000; ++i) {
        IMessage* m = nullptr;
        ASSERT_EQ(a->CreateMessage(nullptr, 0, &m), S_OK);
        ids.push_back(entryIdOf(m));
        m->Release();
    }
    for (const auto& id : ids) {
        ASSERT_FALSE(id.isempty());
        const uint64_t v = MapiObjectId(id);
        // Each id must equal the store's own EntryIdCrc over the same bytes and must not be
        // 0xFFFFFFFF; a failed set insert marks a duplicate.
        EXPECT_EQ(v, EntryIdCrc(id.bytes(), id.size()));
        EXPECT_NE(v, 0xFFFFFFFFull);
        EXPECT_TRUE(seen.insert(v).second) << "collision";
    }

    // Move the last message from A to B: its entry id, so its id, stays.
    const mapi_TEntryid& moved = ids.back();
    SBinary bin{moved.size(), const_cast<LPBYTE>(moved.bytes())};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(a->CopyMessages(&list, nullptr, b, 0, nullptr, MESSAGE_MOVE), S_OK);
    unk = nullptr;
    // The moved message is reopened through the session by its old entry id, and the id computed
    // from it must not change.
    ASSERT_EQ(session->OpenEntry(moved.size(), moved.get(), nullptr, 0, &type, &unk), S_OK);
    EXPECT_EQ(MapiObjectId(entryIdOf(static_cast<IMAPIProp*>(unk))), MapiObjectId(moved));
    unk->Release();

    // Objects are released before MAPIUninitialize. The error_code overload of remove_all does not
    // throw when cleanup fails.
    a->Release();
    b->Release();
    root->Release();
    store->Release();
    session->Release();
    MAPIUninitialize();
    SetDeviceRoot("");
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
