// Access to the message store for the handset simulator: owning wrappers for
// objects and property arrays, and the session with the lookups every command needs
// (stores by name, folders by path, entries by id). Everything runs on the calling
// thread; a Handset owns its session and releases it when destroyed.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/MessageStore.h"
#include "Platform/WideChar.h"
#include "tools/handset/Output.h"

namespace handset {

using namespace plat;

// Views the string's bytes as an entry id. The pointer is valid only while the string lives and is
// not modified.
inline LPENTRYID Eid(const std::string& s)
{
    return reinterpret_cast<LPENTRYID>(const_cast<char*>(s.data()));
}

// Holds one reference to a MAPI object and releases it when destroyed. Copying is disabled so the
// reference is released exactly once. Callers fill it by passing &ref.p to an opening call. A
// pointer stored in p directly, without releasing the old one, leaves the old one unreleased.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref()
    {
        if (p)
            p->Release();
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Owns a property array filled by GetProps and frees it with MAPIFreeBuffer when destroyed. Every
// lookup scans the array and gives empty text, empty bytes or 0 when the tag is absent.
struct Props {
    ULONG count = 0;
    LPSPropValue values = nullptr;
    Props() = default;
    Props(const Props&) = delete;
    ~Props() { MAPIFreeBuffer(values); }
    const SPropValue* Find(ULONG tag) const
    {
        // Matches the whole tag, type included. A value that comes back with a different type, as
        // GetProps does for a property it cannot supply, therefore counts as absent.
        for (ULONG i = 0; i < count; ++i)
            if (values[i].ulPropTag == tag)
                return &values[i];
        return nullptr;
    }
    std::string Text(ULONG tag) const
    {
        const SPropValue* v = Find(tag);
        // A null string pointer also gives empty text.
        return v && v->Value.lpszW ? WideToUtf8(v->Value.lpszW) : "";
    }
    std::string Bytes(ULONG tag) const
    {
        const SPropValue* v = Find(tag);
        return v ? std::string(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb)
                 : "";
    }
    bool Has(ULONG tag) const { return Find(tag) != nullptr; }
    ULONG Long(ULONG tag) const
    {
        const SPropValue* v = Find(tag);
        return v ? v->Value.ul : 0;
    }
};

// Builds in a vector the counted tag array that GetProps expects: for tags {A, B} it holds {2, A,
// B}. The returned values are stored in out, which from then on owns and frees them.
inline HRESULT Get(IMAPIProp* obj, std::initializer_list<ULONG> tags, Props* out)
{
    std::vector<ULONG> buf(tags.size() + 1);
    buf[0] = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), buf.begin() + 1);
    return obj->GetProps(reinterpret_cast<LPSPropTagArray>(buf.data()), MAPI_UNICODE, &out->count,
                         &out->values);
}

// Sets one ULONG property. The change reaches the store only when the caller later calls
// SaveChanges.
inline HRESULT SetLong(IMAPIProp* obj, ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return obj->SetProps(1, &v, nullptr);
}

// Names of stores and folders compare without regard to case.
inline bool SameTextIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    // Different lengths never match. Otherwise each code unit is compared after ToUpper.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ToUpper(a[i]) != ToUpper(b[i]))
            return false;
    return true;
}

class Handset {
public:
    // Releases the session before calling MAPIUninitialize.
    ~Handset()
    {
        if (m_session)
            m_session->Release();
        if (m_init)
            MAPIUninitialize();
    }

    bool Open()
    {
        if (FAILED(MAPIInitialize(nullptr)))
            return false;
        // m_init is set as soon as initialization succeeds, so the destructor still uninitializes
        // after a failed logon.
        m_init = true;
        return SUCCEEDED(MAPILogonEx(0, nullptr, nullptr, 0x62, &m_session));
    }

    // Every row of `table` as (entry id, display name), in the table's order.
    static bool IdsAndNames(IMAPITable* table, std::vector<std::pair<std::string, std::string>>* out)
    {
        // Each row yields the entry id first and the display name second. A name of another type
        // becomes empty text.
        SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME}};
        LPSRowSet rows = nullptr;
        if (FAILED(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr,
                                  0, &rows)))
            return false;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const LPSPropValue p = rows->aRow[i].lpProps;
            out->push_back({std::string(reinterpret_cast<const char*>(p[0].Value.bin.lpb),
                                        p[0].Value.bin.cb),
                            PROP_TYPE(p[1].ulPropTag) == PT_UNICODE ? WideToUtf8(p[1].Value.lpszW)
                                                                    : ""});
        }
        FreeProws(rows);
        return true;
    }

    // Rows of the store table: entry id and display name.
    bool Stores(std::vector<std::pair<std::string, std::string>>* out)
    {
        Ref<IMAPITable> t;
        if (FAILED(m_session->GetMsgStoresTable(MAPI_UNICODE, &t.p)))
            return false;
        return IdsAndNames(t.p, out);
    }

    // Opens the first store whose display name matches name without regard to case. If that open
    // fails, later stores are not tried.
    bool OpenStoreByName(const std::string& name, IMsgStore** store)
    {
        std::vector<std::pair<std::string, std::string>> stores;
        if (!Stores(&stores))
            return false;
        const std::u16string want = Utf8ToWide(name);
        for (const auto& s : stores) {
            if (SameTextIgnoringCase(Utf8ToWide(s.second), want))
                return SUCCEEDED(m_session->OpenMsgStore(0, static_cast<ULONG>(s.first.size()),
                                                         Eid(s.first), nullptr,
                                                         MDB_NO_DIALOG | MAPI_BEST_ACCESS, store));
        }
        return false;
    }

    // The store that holds the object with this entry id.
    bool OpenStoreOf(const std::string& entryId, IMsgStore** store)
    {
        std::vector<std::pair<std::string, std::string>> stores;
        // An id shorter than 20 bytes never matches. Otherwise the first store whose entry id
        // shares its first 20 bytes with entryId is opened.
        if (!Stores(&stores) || entryId.size() < 20)
            return false;
        for (const auto& s : stores)
            if (s.first.size() >= 20 && s.first.compare(0, 20, entryId, 0, 20) == 0)
                return SUCCEEDED(m_session->OpenMsgStore(0, static_cast<ULONG>(s.first.size()),
                                                         Eid(s.first), nullptr,
                                                         MDB_NO_DIALOG | MAPI_BEST_ACCESS, store));
        return false;
    }

    template <class T>
    bool OpenEntry(const std::string& id, ULONG wantType, T** out)
    {
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        if (FAILED(m_session->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr,
                                        MAPI_BEST_ACCESS, &type, &unk)))
            return false;
        // An entry of another object type is released and reported as a failure, so callers only
        // ever get the type they asked for.
        if (type != wantType) {
            unk->Release();
            return false;
        }
        *out = static_cast<T*>(unk);
        return true;
    }

    // Children of a folder: entry id, name.
    static bool Children(IMAPIFolder* folder, std::vector<std::pair<std::string, std::string>>* out)
    {
        Ref<IMAPITable> t;
        if (FAILED(folder->GetHierarchyTable(MAPI_UNICODE, &t.p)))
            return false;
        return IdsAndNames(t.p, out);
    }

    // A folder by its path of names below the store's root ("Inbox/Sub").
    bool OpenFolderPath(IMsgStore* store, const std::string& path, std::string* folderId)
    {
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        // A zero-length entry id opens the store's root folder, where the path starts.
        if (FAILED(store->OpenEntry(0, nullptr, nullptr, 0, &type, &unk)))
            return false;
        Ref<IMAPIFolder> current;
        current.p = static_cast<IMAPIFolder*>(unk);
        size_t pos = 0;
        std::string id;
        // For "Inbox/Sub": the first pass takes "Inbox" and moves pos to 6, the second takes "Sub"
        // and moves pos to 10, which is past the size of 9. folderId ends up as Sub's id.
        while (pos <= path.size()) {
            size_t slash = path.find('/', pos);
            if (slash == std::string::npos)
                slash = path.size();
            const std::string name = path.substr(pos, slash - pos);
            pos = slash + 1;
            std::vector<std::pair<std::string, std::string>> kids;
            // An empty segment fails the lookup. Empty segments come from an empty path, a leading
            // slash, a doubled slash or a trailing slash.
            if (name.empty() || !Children(current.p, &kids))
                return false;
            bool found = false;
            // Folder names compare without regard to case, as the store keeps them
            // unique that way (and as store names compare).
            const std::u16string want = Utf8ToWide(name);
            for (const auto& k : kids)
                if (SameTextIgnoringCase(Utf8ToWide(k.second), want)) {
                    // The first child whose name matches wins.
                    id = k.first;
                    found = true;
                    break;
                }
            if (!found)
                return false;
            IMAPIFolder* next = nullptr;
            if (!OpenEntry(id, MAPI_FOLDER, &next))
                return false;
            // The current folder is released by hand before the next one replaces it, because Ref
            // does not release on assignment.
            current.p->Release();
            current.p = next;
        }
        *folderId = id;
        return true;
    }

    // Appends each child's record before descending into it, so a parent always precedes its
    // subfolders. A child that cannot be opened as a folder is listed but not descended into.
    void Walk(IMAPIFolder* folder, const std::string& prefix, std::vector<Record>* out)
    {
        std::vector<std::pair<std::string, std::string>> kids;
        if (!Children(folder, &kids))
            return;
        for (const auto& k : kids) {
            Record r;
            const std::string path = prefix.empty() ? k.second : prefix + "/" + k.second;
            r.Text("path", path);
            r.Text("entryid", Hex(k.first));
            out->push_back(r);
            IMAPIFolder* sub = nullptr;
            if (OpenEntry(k.first, MAPI_FOLDER, &sub)) {
                Walk(sub, path, out);
                sub->Release();
            }
        }
    }

    // The parent folder's entry id of a message.
    bool ParentOf(IMessage* m, std::string* parent)
    {
        Props p;
        if (FAILED(Get(m, {PR_PARENT_ENTRYID}, &p)) || !p.Has(PR_PARENT_ENTRYID))
            return false;
        *parent = p.Bytes(PR_PARENT_ENTRYID);
        return true;
    }

    // Moves the message from its own parent folder, found through PR_PARENT_ENTRYID, to the folder
    // whose id is to.
    bool Move(const std::string& message, const std::string& to)
    {
        Ref<IMessage> m;
        std::string from;
        if (!OpenEntry(message, MAPI_MESSAGE, &m.p) || !ParentOf(m.p, &from))
            return false;
        Ref<IMAPIFolder> src, dst;
        if (!OpenEntry(from, MAPI_FOLDER, &src.p) || !OpenEntry(to, MAPI_FOLDER, &dst.p))
            return false;
        // The one-entry list points into the bytes of message, which live for the whole call.
        SBinary bin{static_cast<ULONG>(message.size()),
                    reinterpret_cast<LPBYTE>(const_cast<char*>(message.data()))};
        ENTRYLIST list{1, &bin};
        return SUCCEEDED(src->CopyMessages(&list, nullptr, dst.p, 0, nullptr, MESSAGE_MOVE));
    }

    // A special folder of the store that holds `message`.
    bool SpecialFolder(const std::string& anyId, ULONG storeTag, std::string* folder)
    {
        // Reads storeTag from the store that holds anyId and returns its binary value as the
        // folder id. A store without that property gives false.
        Ref<IMsgStore> store;
        Props p;
        if (!OpenStoreOf(anyId, &store.p) || FAILED(Get(store.p, {storeTag}, &p)) ||
            !p.Has(storeTag))
            return false;
        *folder = p.Bytes(storeTag);
        return true;
    }

    // Public so that commands can call session methods directly. It is null until Open logs on.
    IMAPISession* m_session = nullptr;

private:
    bool m_init = false;
};

}  // namespace handset
