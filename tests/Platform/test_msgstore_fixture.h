// Shared fixture of the message-store tests: a fresh device root, a session, and a
// store with the standard folders, plus small helpers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/MessageStoreFaults.h"

namespace msgtest {

using namespace plat;

// Copies cb bytes from lpb, so the result no longer depends on the MAPI buffer.
inline std::string Bytes(const SBinary& b)
{
    return std::string(reinterpret_cast<const char*>(b.lpb), b.cb);
}

// Two lowercase digits per byte, high nibble first: the byte 0xA3 becomes "a3".
inline std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reads pairs of digits; an odd last character is dropped, so "a3f" gives the single byte 0xA3,
// and a pair std::stoi cannot parse makes it throw.
inline std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The SBinary points into s's own buffer, so s must outlive every use of it.
inline SBinary Bin(const std::string& s)
{
    return SBinary{static_cast<ULONG>(s.size()),
                   reinterpret_cast<LPBYTE>(const_cast<char*>(s.data()))};
}

// Points into s's buffer in the same way, so s must stay alive and unchanged.
inline LPENTRYID Eid(const std::string& s)
{
    return reinterpret_cast<LPENTRYID>(const_cast<char*>(s.data()));
}

// One property of an object, read through GetProps.
inline HRESULT GetOne(IMAPIProp* obj, ULONG tag, SPropValue* out, std::string* bytes = nullptr,
                      std::u16string* text = nullptr)
{
    SizedSPropTagArray(1, tags) = {1, {tag}};
    ULONG n = 0;
    LPSPropValue vals = nullptr;
    HRESULT hr = obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &vals);
    // On failure *out is left untouched; warnings such as MAPI_W_ERRORS_RETURNED fall through, so
    // out receives the PT_ERROR value with its error code.
    if (FAILED(hr))
        return hr;
    *out = vals[0];
    if (bytes && PROP_TYPE(vals[0].ulPropTag) == PT_BINARY)
        *bytes = Bytes(vals[0].Value.bin);
    if (text && PROP_TYPE(vals[0].ulPropTag) == PT_UNICODE)
        *text = vals[0].Value.lpszW;
    // String and binary values reach the caller only through bytes or text; every other value is
    // copied back whole on the next lines.
    out->Value.lpszW = nullptr;  // freed below: keep scalars only
    if (PROP_TYPE(vals[0].ulPropTag) != PT_UNICODE && PROP_TYPE(vals[0].ulPropTag) != PT_BINARY)
        out->Value = vals[0].Value;
    MAPIFreeBuffer(vals);
    return hr;
}

// Returns an empty string when PR_ENTRYID is missing or not binary.
inline std::string EntryIdOf(IMAPIProp* obj)
{
    SPropValue v;
    std::string id;
    GetOne(obj, PR_ENTRYID, &v, &id);
    return id;
}

// Sets one property on the open object; nothing is saved, so the caller calls SaveChanges where
// the test needs it.
inline HRESULT SetLong(IMAPIProp* obj, ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return obj->SetProps(1, &v, nullptr);
}

inline HRESULT SetText(IMAPIProp* obj, ULONG tag, const char16_t* value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<LPWSTR>(value);
    return obj->SetProps(1, &v, nullptr);
}

// Device root, initialised library, a session and one store with its folders.
class StoreFixture : public ::testing::Test {
protected:
    // Order matters: a new temporary root is set and old faults cleared before MAPIInitialize,
    // then the session, the store, its root folder and four folders are made in turn; a failed
    // ASSERT stops here, leaving later pointers null.
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX inside tmpl itself, so tmpl then holds the directory's path.
        char tmpl[] = "/tmp/kavro-mstore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        SetDeviceRoot(m_root);
        ClearMapiFaults();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x80000062u, &m_session), S_OK);
        m_storeId = CreateStore(u"Kavro Mail");
        ASSERT_EQ(m_session->OpenMsgStore(0, static_cast<ULONG>(m_storeId.size()), Eid(m_storeId),
                                          nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, &m_store),
                  S_OK);
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        // A zero-length entry id opens the store's root folder.
        ASSERT_EQ(m_store->OpenEntry(0, nullptr, nullptr, 0, &type, &unk), S_OK);
        ASSERT_EQ(type, MAPI_FOLDER);
        m_root_folder = static_cast<IMAPIFolder*>(unk);
        m_inbox = MakeFolder(m_root_folder, u"Inbox");
        m_outbox = MakeFolder(m_root_folder, u"Outbox");
        m_sent = MakeFolder(m_root_folder, u"Sent Items");
        m_deleted = MakeFolder(m_root_folder, u"Deleted Items");
    }

    // Releases folders before the store and the session, then clears faults, uninitialises, resets
    // the root and removes the directory; the error_code keeps a failed removal from throwing.
    void TearDown() override
    {
        // Null pointers are skipped, covering a SetUp that stopped early and tests that release a
        // member themselves and null it.
        for (IUnknown* u : std::vector<IUnknown*>{m_inbox, m_outbox, m_sent, m_deleted,
                                                  m_root_folder, m_store, m_session})
            if (u)
                u->Release();
        ClearMapiFaults();
        MAPIUninitialize();
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    // Returns a copy of the store's id bytes; the MAPI buffer is freed here.
    std::string CreateStore(const char16_t* name)
    {
        ULONG cb = 0;
        LPENTRYID id = nullptr;
        EXPECT_EQ(m_session->CreateMsgStore(name, &cb, &id), S_OK);
        std::string out(reinterpret_cast<const char*>(id), cb);
        MAPIFreeBuffer(id);
        return out;
    }

    IMAPIFolder* MakeFolder(IMAPIFolder* parent, const char16_t* name)
    {
        IMAPIFolder* f = nullptr;
        EXPECT_EQ(parent->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(name), nullptr, nullptr,
                                       MAPI_UNICODE, &f),
                  S_OK);
        return f;
    }

    // The subject is set but not saved; the caller calls SaveChanges where the test needs it.
    IMessage* NewMessage(IMAPIFolder* folder, const char16_t* subject = nullptr)
    {
        IMessage* m = nullptr;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, &m), S_OK);
        if (m && subject) {
            EXPECT_EQ(SetText(m, PR_SUBJECT, subject), S_OK);
        }
        return m;
    }

    // Any result other than S_OK gives nullptr, so callers see only whether the open worked, not
    // its error code.
    template <class T>
    T* Open(const std::string& id, ULONG expectType)
    {
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        HRESULT hr = m_session->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr,
                                          MAPI_BEST_ACCESS, &type, &unk);
        if (hr != S_OK)
            return nullptr;
        EXPECT_EQ(type, expectType);
        return static_cast<T*>(unk);
    }

    // Every row of a table with the given columns, as rows of SPropValue copies of
    // entry ids (column 0 must be PR_ENTRYID or another binary) and the rest ignored.
    std::vector<std::string> FirstColumn(IMAPITable* table, ULONG tag)
    {
        std::vector<std::string> out;
        SizedSPropTagArray(1, cols) = {1, {tag}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                 nullptr, 0, &rows),
                  S_OK);
        if (!rows)
            return out;
        // Binary cells give their bytes, Unicode text is narrowed, and any other type is shown as
        // its long value in angle brackets: an attachment size of 3000 becomes "<3000>".
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue& v = rows->aRow[i].lpProps[0];
            if (PROP_TYPE(v.ulPropTag) == PT_BINARY)
                out.push_back(Bytes(v.Value.bin));
            else if (PROP_TYPE(v.ulPropTag) == PT_UNICODE) {
                std::u16string s(v.Value.lpszW);
                // Each UTF-16 unit is cast to char, so only ASCII text compares as expected.
                out.push_back(std::string(s.begin(), s.end()));
            } else
                out.push_back(std::string(1, '<').append(std::to_string(v.Value.l)).append(1, '>'));
        }
        FreeProws(rows);
        return out;
    }

    // Entry ids of the folder's messages, in the contents table's order.
    std::vector<std::string> Contents(IMAPIFolder* folder)
    {
        IMAPITable* t = nullptr;
        EXPECT_EQ(folder->GetContentsTable(MAPI_UNICODE, &t), S_OK);
        auto ids = FirstColumn(t, PR_ENTRYID);
        t->Release();
        return ids;
    }

    // Path of the temporary directory made in SetUp and removed in TearDown; the pointers below
    // are released there.
    std::string m_root;
    IMAPISession* m_session = nullptr;
    std::string m_storeId;
    IMsgStore* m_store = nullptr;
    IMAPIFolder* m_root_folder = nullptr;
    IMAPIFolder* m_inbox = nullptr;
    IMAPIFolder* m_outbox = nullptr;
    IMAPIFolder* m_sent = nullptr;
    IMAPIFolder* m_deleted = nullptr;
};

}  // namespace msgtest
