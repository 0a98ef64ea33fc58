// The tests' own view of the message store (what the user or another program does
// to it): a second session in this process, the account's store by its name, its
// standard folders, and small read/write helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/MessageStore.h"

namespace adaptertest {

using namespace plat;

// Clears the pointer even when it was already null, so a second call does nothing.
template <class T>
void ReleaseIf(T*& p)
{
    if (p)
        p->Release();
    p = nullptr;
}

class StoreHelper {
public:
    // Initialises MAPI, logs on, and opens the store whose display name equals storeName; if none
    // matches, store stays null.
    explicit StoreHelper(const std::u16string& storeName)
    {
        EXPECT_EQ(MAPIInitialize(nullptr), S_OK);
        EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x80000062, &session), S_OK);
        IMAPITable* table = nullptr;
        EXPECT_EQ(session->GetMsgStoresTable(MAPI_UNICODE, &table), S_OK);
        SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME, PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            const SPropValue* p = rows->aRow[i].lpProps;
            // The columns come back in the order requested, so p[0] is the display name and p[1]
            // the entry id; the tag check skips rows where the name is missing and returned as an
            // error value.
            if (p[0].ulPropTag == PR_DISPLAY_NAME && std::u16string(p[0].Value.lpszW) == storeName) {
                EXPECT_EQ(session->OpenMsgStore(0, p[1].Value.bin.cb, reinterpret_cast<LPENTRYID>(p[1].Value.bin.lpb),
                                                nullptr, MAPI_BEST_ACCESS, &store),
                          S_OK);
            }
        }
        FreeProws(rows);
        table->Release();
    }
    // Undoes the constructor in reverse: the store first, then the session's logoff and release,
    // then MAPIUninitialize.
    ~StoreHelper()
    {
        ReleaseIf(store);
        if (session) {
            session->Logoff(0, 0, 0);
            session->Release();
        }
        MAPIUninitialize();
    }
    StoreHelper(const StoreHelper&) = delete;
    StoreHelper& operator=(const StoreHelper&) = delete;

    // The result holds raw bytes, which may include zeros; it is empty when there is no store, the
    // call fails, or the property is missing.
    std::string StoreBinary(ULONG tag)
    {
        SizedSPropTagArray(1, tags) = {1, {tag}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        if (!store || FAILED(store->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v)))
            return {};
        std::string out;
        // GetProps can succeed with an error-typed value for a missing property, so the tag is
        // compared before the bytes are used.
        if (v[0].ulPropTag == tag)
            out.assign(reinterpret_cast<const char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb);
        MAPIFreeBuffer(v);
        return out;
    }
    std::u16string StoreText(ULONG tag)
    {
        SizedSPropTagArray(1, tags) = {1, {tag}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        if (!store || FAILED(store->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v)))
            return {};
        std::u16string out = v[0].ulPropTag == tag ? std::u16string(v[0].Value.lpszW) : std::u16string();
        MAPIFreeBuffer(v);
        return out;
    }
    // The folder is opened for modification; the caller owns the returned reference and must
    // release it.
    IMAPIFolder* Folder(const std::string& entryId)
    {
        ULONG type = 0;
        IUnknown* u = nullptr;
        if (FAILED(store->OpenEntry(static_cast<ULONG>(entryId.size()),
                                    reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())), nullptr,
                                    MAPI_MODIFY, &type, &u)))
            return nullptr;
        return static_cast<IMAPIFolder*>(u);
    }
    IMAPIFolder* FolderByTag(ULONG tag) { return Folder(StoreBinary(tag)); }
    // Opened through the session rather than the store, with the caller owning the returned
    // reference.
    IMessage* Message(const std::string& entryId)
    {
        ULONG type = 0;
        IUnknown* u = nullptr;
        if (FAILED(session->OpenEntry(static_cast<ULONG>(entryId.size()),
                                      reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())), nullptr,
                                      MAPI_MODIFY, &type, &u)))
            return nullptr;
        return static_cast<IMessage*>(u);
    }
    // Returns the entry id as raw bytes, or an empty string if GetProps fails.
    static std::string EntryIdOf(IMAPIProp* obj)
    {
        SizedSPropTagArray(1, tags) = {1, {PR_ENTRYID}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        if (FAILED(obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v)))
            return {};
        std::string out(reinterpret_cast<const char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb);
        MAPIFreeBuffer(v);
        return out;
    }
    // A new child folder of `parent`; its entry id.
    static std::string CreateFolder(IMAPIFolder* parent, const std::u16string& name)
    {
        IMAPIFolder* f = nullptr;
        if (FAILED(parent->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(name.c_str()), nullptr, nullptr,
                                        MAPI_UNICODE, &f)))
            return {};
        // The entry id is read before the folder reference is released.
        const std::string id = EntryIdOf(f);
        f->Release();
        return id;
    }
    // Returns 0 both when the call fails and when the property is missing; present tells the two
    // apart only on success and is left untouched on failure.
    static ULONG Long(IMAPIProp* obj, ULONG tag, bool* present = nullptr)
    {
        SizedSPropTagArray(1, tags) = {1, {tag}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        if (FAILED(obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v)))
            return 0;
        const bool has = v[0].ulPropTag == tag;
        const ULONG out = has ? v[0].Value.ul : 0;
        if (present)
            *present = has;
        MAPIFreeBuffer(v);
        return out;
    }
    static HRESULT SetLong(IMAPIProp* obj, ULONG tag, ULONG value)
    {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.ul = value;
        return obj->SetProps(1, &v, nullptr);
    }
    // Returns 0 when the contents table cannot be opened.
    static ULONG Count(IMAPIFolder* folder)
    {
        IMAPITable* t = nullptr;
        ULONG n = 0;
        if (SUCCEEDED(folder->GetContentsTable(0, &t))) {
            t->GetRowCount(0, &n);
            t->Release();
        }
        return n;
    }
    static std::vector<std::string> EntryIds(IMAPIFolder* folder)
    {
        std::vector<std::string> ids;
        IMAPITable* t = nullptr;
        if (FAILED(folder->GetContentsTable(0, &t)))
            return ids;
        SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows))) {
            // One entry id per row, in the table's row order.
            for (ULONG i = 0; i < rows->cRows; ++i)
                ids.emplace_back(reinterpret_cast<const char*>(rows->aRow[i].lpProps[0].Value.bin.lpb),
                                 rows->aRow[i].lpProps[0].Value.bin.cb);
            FreeProws(rows);
        }
        t->Release();
        return ids;
    }
    // A plain message in `folder` as the handset's mail program would make it.
    static std::string MakeMessage(IMAPIFolder* folder, const std::u16string& subject, ULONG flags = 0)
    {
        IMessage* m = nullptr;
        if (FAILED(folder->CreateMessage(nullptr, 0, &m)))
            return {};
        // The message class, subject and flags are set together; the subject points into the
        // caller's string, which outlives the SetProps call.
        SPropValue v[3]{};
        v[0].ulPropTag = PR_MESSAGE_CLASS;
        v[0].Value.lpszW = const_cast<LPWSTR>(u"IPM.Note");
        v[1].ulPropTag = PR_SUBJECT;
        v[1].Value.lpszW = const_cast<LPWSTR>(subject.c_str());
        v[2].ulPropTag = PR_MESSAGE_FLAGS;
        v[2].Value.ul = flags;
        m->SetProps(3, v, nullptr);
        // The entry id is taken before the message reference is released.
        const std::string id = EntryIdOf(m);
        m->Release();
        return id;
    }

    IMAPISession* session = nullptr;
    IMsgStore* store = nullptr;
};

}  // namespace adaptertest
