// mapi_TEntryid (owned, deep-copied entry ids and their comparison), MAPIItem (a
// descriptor whose copies own their ids) and the base behaviour of IMAMailPIM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "Items/Account.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "MAPI/src/pimstore/MAPIItem.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"

namespace {

using namespace plat;

// Copies the id's bytes into a string by size, so embedded zero bytes count in comparisons.
std::string Bytes(const mapi_TEntryid& id)
{
    return std::string(reinterpret_cast<const char*>(id.bytes()), id.size());
}

// Views a string's storage as an ENTRYID without copying; the string must outlive the call that
// uses it.
const ENTRYID* Eid(const std::string& s)
{
    return reinterpret_cast<const ENTRYID*>(s.data());
}

// ------------------------------------------------------------ mapi_TEntryid

TEST(MapiEntryId, SetCopiesTheBytes)
{
    std::string source = "0123456789abcdef";
    mapi_TEntryid id;
    EXPECT_TRUE(id.isempty());
    ASSERT_TRUE(id.set(static_cast<ULONG>(source.size()), Eid(source)));
    source[0] = 'X';  // the id must not see the caller's later changes
    EXPECT_EQ(Bytes(id), "0123456789abcdef");
    EXPECT_FALSE(id.isempty());

    // A zero count with no bytes is accepted and leaves the id empty, with a null pointer.
    EXPECT_TRUE(id.set(0, nullptr));
    EXPECT_TRUE(id.isempty());
    EXPECT_EQ(id.get(), nullptr);
    ASSERT_TRUE(id.set(3, Eid("abc")));
    EXPECT_FALSE(id.set(4, nullptr));  // count without bytes
    // The refused set still dropped the "abc" held before.
    EXPECT_TRUE(id.isempty());
    ASSERT_TRUE(id.set(3, Eid("abc")));
    id.clear();
    EXPECT_TRUE(id.isempty());
    EXPECT_EQ(id.size(), 0u);
}

TEST(MapiEntryId, CopiesAreDeepAndMovesTransfer)
{
    mapi_TEntryid a;
    ASSERT_TRUE(a.set(5, Eid("hello")));
    mapi_TEntryid b(a);
    // A copy holds its own buffer with the same bytes.
    EXPECT_NE(b.bytes(), a.bytes());
    EXPECT_EQ(Bytes(b), "hello");

    mapi_TEntryid c;
    ASSERT_TRUE(c.set(2, Eid("zz")));
    // Copy assignment replaces "zz" with its own copy of "hello".
    c = a;
    EXPECT_NE(c.bytes(), a.bytes());
    EXPECT_EQ(Bytes(c), "hello");
    // Clearing the source leaves both copies whole.
    a.clear();
    EXPECT_EQ(Bytes(b), "hello");
    EXPECT_EQ(Bytes(c), "hello");

    c = *&c;  // self-assignment keeps the bytes
    EXPECT_EQ(Bytes(c), "hello");

    const BYTE* raw = c.bytes();
    // Moving hands over the same buffer pointer and leaves the source empty; move assignment below
    // does the same.
    mapi_TEntryid d(std::move(c));
    EXPECT_EQ(d.bytes(), raw);
    EXPECT_TRUE(c.isempty());
    mapi_TEntryid e;
    e = std::move(d);
    EXPECT_EQ(e.bytes(), raw);
    EXPECT_TRUE(d.isempty());
}

TEST(MapiEntryId, FromPropertyValues)
{
    std::string bytes = "\x01\x02\x03";
    SPropValue bin{};
    bin.ulPropTag = PR_ENTRYID;
    bin.Value.bin.cb = 3;
    bin.Value.bin.lpb = reinterpret_cast<LPBYTE>(bytes.data());
    // Built from a binary property value, the id copies cb bytes.
    mapi_TEntryid fromBin(bin);
    EXPECT_EQ(Bytes(fromBin), bytes);

    SPropValue err{};
    err.ulPropTag = CHANGE_PROP_TYPE(PR_ENTRYID, PT_ERROR);
    err.Value.err = MAPI_E_NOT_FOUND;
    // A PT_ERROR value gives an empty id.
    mapi_TEntryid fromErr(err);
    EXPECT_TRUE(fromErr.isempty());

    SPropValue text{};
    text.ulPropTag = PR_SUBJECT;
    text.Value.lpszW = const_cast<LPWSTR>(u"not binary");
    fromBin = text;  // assignment from a non-binary value empties the id
    EXPECT_TRUE(fromBin.isempty());
    // Assigning the binary value again restores the bytes.
    fromBin = bin;
    EXPECT_EQ(Bytes(fromBin), bytes);
}

TEST(MapiEntryId, EqualityWithoutSession)
{
    // Builds an id from a C string without its terminator, so "" yields an empty id.
    auto make = [](const char* s) {
        mapi_TEntryid id;
        id.set(static_cast<ULONG>(std::strlen(s)), Eid(s));
        return id;
    };
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"", "", false},  // two empty ids are not equal
        {"", "abc", false},
        {"abc", "", false},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
    };
    for (const auto& c : cases) {
        // With no session, ids compare by bytes alone; an empty id never equals anything, and a
        // prefix is not equal.
        EXPECT_EQ(make(c.a).isequal(nullptr, make(c.b)), c.equal) << c.a << " / " << c.b;
    }
}

TEST(MapiEntryId, EqualityAsksTheSession)
{
    char tmpl[] = "/tmp/kavro-pimeid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    SetDeviceRoot(tmpl);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    IMAPISession* session = nullptr;
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &session), S_OK);
    ULONG cb1 = 0, cb2 = 0;
    LPENTRYID s1 = nullptr, s2 = nullptr;
    // Two stores give two distinct store entry ids for the session to compare.
    ASSERT_EQ(session->CreateMsgStore(u"One", &cb1, &s1), S_OK);
    ASSERT_EQ(session->CreateMsgStore(u"Two", &cb2, &s2), S_OK);
    mapi_TEntryid one, oneAgain, two, empty;
    ASSERT_TRUE(one.set(cb1, s1));
    ASSERT_TRUE(oneAgain.set(cb1, s1));
    ASSERT_TRUE(two.set(cb2, s2));
    // With a session, the same bytes are equal and different stores are not; an empty id is
    // unequal even to itself.
    EXPECT_TRUE(one.isequal(session, oneAgain));
    EXPECT_FALSE(one.isequal(session, two));
    EXPECT_FALSE(empty.isequal(session, empty));
    EXPECT_FALSE(one.isequal(session, empty));
    MAPIFreeBuffer(s1);
    MAPIFreeBuffer(s2);
    session->Release();
    MAPIUninitialize();
    SetDeviceRoot("");
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

// ------------------------------------------------------------ MAPIItem

TEST(MapiItem, CopiesOwnTheirIdsAndTheDescriptor)
{
    auto item = std::make_unique<MAPIItem>();
    item->Descr.Local = 0x1234;
    item->Descr.Parent = 0x99;
    item->Descr.Type = ITEM_TYPE_MAIL;
    item->m_timestamp = 77;
    ASSERT_TRUE(item->m_EntryID.set(4, Eid("eid!")));
    ASSERT_TRUE(item->m_InstanceKey.set(3, Eid("key")));

    // The copy constructor copies the descriptor and timestamp and duplicates both ids into
    // buffers of its own.
    MAPIItem copy(*item);
    EXPECT_TRUE(copy.Descr == item->Descr);
    EXPECT_EQ(copy.m_timestamp, 77u);
    EXPECT_EQ(Bytes(copy.m_EntryID), "eid!");
    EXPECT_EQ(Bytes(copy.m_InstanceKey), "key");
    EXPECT_NE(copy.m_EntryID.bytes(), item->m_EntryID.bytes());

    MAPIItem assigned;
    // Assignment copies the same way, so both objects outlive the original.
    assigned = *item;
    item.reset();  // the copies stay whole after the original is gone
    EXPECT_EQ(Bytes(assigned.m_EntryID), "eid!");
    EXPECT_EQ(Bytes(copy.m_InstanceKey), "key");
    EXPECT_EQ(assigned.Descr.Local, 0x1234u);
}

TEST(MapiItem, FreedThroughTheDescriptorBase)
{
    // A receiver of a CDBFTItem* frees it through the virtual destructor; the ids go
    // with it (the sanitiser reports a leak otherwise).
    CDBFTItem* base = new MAPIItem();
    ASSERT_TRUE(static_cast<MAPIItem*>(base)->m_EntryID.set(5, Eid("bytes")));
    // The base pointer still resolves to a MAPIItem before the delete.
    EXPECT_NE(dynamic_cast<MAPIItem*>(base), nullptr);
    delete base;
}

// ------------------------------------------------------------ IMAMailPIM

class MinimalPim : public IMAMailPIM {
public:
    // Every slot that IMAMailPIM leaves pure is stubbed to return OK or the unknown peer values,
    // so the base's own defaults can be called.
    MSG_INTERFACE_RET_CODE Init(const CRMString&, CMAAccount*) override { return MSG_INTERFACE_RET_OK; }
    MSG_INTERFACE_RET_CODE GetChildrenDB(const CDBFTItem*, CRMArray<CDBFTItem*, CDBFTItem*&>&) override
    {
        return MSG_INTERFACE_RET_OK;
    }
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem*, const CDBFTItem*, unsigned char*, unsigned int,
                                   unsigned int&, int&) override
    {
        return MSG_INTERFACE_RET_OK;
    }
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem*, CItemBase**, int) override
    {
        return MSG_INTERFACE_RET_OK;
    }
    MSG_INTERFACE_RET_CODE CommandAdd(CDBFTItem*&, const CItemBase*) override { return MSG_INTERFACE_RET_OK; }
    MSG_INTERFACE_RET_CODE CommandUpdate(CDBFTItem*, const CItemBase*) override { return MSG_INTERFACE_RET_OK; }
    MSG_INTERFACE_RET_CODE CommandDelete(const CDBFTItem*) override { return MSG_INTERFACE_RET_OK; }
    void SetPeerOS(const CDBFTItem*, HOVRA_OS) override {}
    HOVRA_OS GetPeerOS(const CDBFTItem*) override { return HOVRA_OS_UNKNOWN; }
    void SetPeerMAPI(const CDBFTItem*, HOVRA_MAPI_TYPE) override {}
    HOVRA_MAPI_TYPE GetPeerMAPI(const CDBFTItem*) override { return HOVRA_MAPI_UNKNOWN; }

    // Exposes the protected m_pSink that SetEventSink writes.
    IEngineSink* Sink() const { return m_pSink; }
};

TEST(MailPimBase, DefaultsOfTheNonPureSlots)
{
    MinimalPim pim;
    IMAMailPIM& base = pim;
    // The base GetChanges returns OK.
    EXPECT_EQ(base.GetChanges(), MSG_INTERFACE_RET_OK);

    // The code is preset to a store error so its overwrite to OK is visible; the text is left as
    // it was.
    MSG_INTERFACE_RET_CODE code = MSG_INTERFACE_RET_STORE_ERROR;
    CRMString text(u"kept");
    base.GetLastError(code, text);
    EXPECT_EQ(code, MSG_INTERFACE_RET_OK);
    EXPECT_TRUE(text == u"kept");

    CMAAccount account;
    account.SetLocal(42);
    // GetAccount returns 0 and leaves the account unchanged.
    EXPECT_EQ(base.GetAccount(account), 0);
    EXPECT_EQ(account.GetLocal(), 42u);
    // SetAccount and ClearPersistentData(nullptr) are called to show that they return with the
    // base defaults.
    base.SetAccount(account);
    base.ClearPersistentData(nullptr);

    EXPECT_EQ(pim.Sink(), nullptr);
    IEngineSink* fake = reinterpret_cast<IEngineSink*>(&account);  // never called
    // SetEventSink stores the pointer as given, and nullptr clears it.
    base.SetEventSink(fake);
    EXPECT_EQ(pim.Sink(), fake);
    base.SetEventSink(nullptr);
    EXPECT_EQ(pim.Sink(), nullptr);
}

TEST(MailPimBase, ResultCodesKeepTheirNumbers)
{
    // The numeric values are pinned: 1000, 1001, 1003, 1004 and 1005.
    struct Case {
        MSG_INTERFACE_RET_CODE code;
        uint32_t value;
    } cases[] = {
        {MSG_INTERFACE_RET_OK, 1000},         {MSG_INTERFACE_RET_FAILED, 1001},
        {MSG_INTERFACE_RET_NO_MEMORY, 1003},  {MSG_INTERFACE_RET_STORE_ERROR, 1004},
        {MSG_INTERFACE_RET_NOT_FOUND, 1005},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(c.code), c.value);
    // Checked at compile time: each of these enumerations is four bytes wide.
    static_assert(sizeof(MSG_INTERFACE_RET_CODE) == 4, "a 32-bit enumeration");
    static_assert(sizeof(HOVRA_OS) == 4 && sizeof(HOVRA_MAPI_TYPE) == 4, "32-bit peer values");
}

}  // namespace
