// handset: the simulator. From its own process it acts as the user and the handset's
// mail program on the message store of a device root.
//
//   handset [--root DIR] [--json] COMMAND ...
//     stores                              the message stores
//     folders STORE                       every folder of a store, as paths
//     list STORE FOLDER                   the messages of a folder ("Inbox/Sub")
//     show ENTRYID                        one message with recipients and attachments
//     read ENTRYID | unread ENTRYID       sets or clears the read flag
//     delete ENTRYID                      moves the message to Deleted Items
//     move ENTRYID FOLDER                 moves it to a folder of its store
//     request-message ENTRYID             asks for the whole message
//     request-attachment ENTRYID NUMBER   asks for one attachment
//     compose STORE --to ADDR [--subject S] [--body B]   a new message in Drafts
//     send ENTRYID                        moves a message into the Outbox
//     journal                             the device's event journal
//
// Stores are named by display name (case-blind), messages by their entry id in hex.
// Text output by default; --json prints one JSON document. Exit codes: 0 done,
// 1 failed (the reason on stderr), 2 bad command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/WideChar.h"

using namespace plat;

namespace {

// Status bits of PR_MSG_STATUS the mail program sets when the user asks for content.
constexpr ULONG kStatusWholeRequested = 0x1000;        // message: the whole message
constexpr ULONG kStatusAttachRequested = 0x1000;      // attachment: this attachment
constexpr ULONG kStatusSomeAttachRequested = 0x200000;  // message: some attachment
// The event journal: JSON lines in the device root.
constexpr const char* kJournalFileName = "journal.jsonl";

bool g_json = false;

int Usage()
{
    std::fprintf(stderr,
                 "usage: handset [--root DIR] [--json] COMMAND ...\n"
                 "  stores | folders STORE | list STORE FOLDER | show ENTRYID\n"
                 "  read ENTRYID | unread ENTRYID | delete ENTRYID | move ENTRYID FOLDER\n"
                 "  request-message ENTRYID | request-attachment ENTRYID NUMBER\n"
                 "  compose STORE --to ADDR [--subject S] [--body B] | send ENTRYID | journal\n");
    return 2;
}

int Fail(const std::string& why)
{
    std::fprintf(stderr, "handset: %s\n", why.c_str());
    return 1;
}

// ------------------------------------------------------------ output

std::string JsonString(const std::string& s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                o += buf;
            } else {
                o.push_back(static_cast<char>(c));
            }
        }
    }
    return o + "\"";
}

// A flat record printed as "key: value" lines or as a JSON object.
struct Record {
    std::vector<std::pair<std::string, std::string>> fields;  // value already JSON when json
    void Text(const std::string& k, const std::string& v) { fields.push_back({k, JsonString(v)}); }
    void Number(const std::string& k, unsigned long long v) { fields.push_back({k, std::to_string(v)}); }
    std::string Json() const
    {
        std::string o = "{";
        for (size_t i = 0; i < fields.size(); ++i)
            o += (i ? ", " : "") + JsonString(fields[i].first) + ": " + fields[i].second;
        return o + "}";
    }
};

std::string Unquote(const std::string& jsonValue)
{
    if (jsonValue.size() < 2 || jsonValue[0] != '"')
        return jsonValue;
    std::string o;
    for (size_t i = 1; i + 1 < jsonValue.size(); ++i) {
        if (jsonValue[i] == '\\' && i + 2 < jsonValue.size()) {
            const char n = jsonValue[++i];
            o.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n);
        } else {
            o.push_back(jsonValue[i]);
        }
    }
    return o;
}

// Prints records: text lines indented under `title`, or {"title": [...]}.
void PrintList(const std::string& title, const std::vector<Record>& records)
{
    if (g_json) {
        std::printf("{%s: [", JsonString(title).c_str());
        for (size_t i = 0; i < records.size(); ++i)
            std::printf("%s%s", i ? ", " : "", records[i].Json().c_str());
        std::printf("]}\n");
        return;
    }
    std::printf("%s: %zu\n", title.c_str(), records.size());
    for (const auto& r : records) {
        std::printf("-\n");
        for (const auto& f : r.fields)
            std::printf("  %s: %s\n", f.first.c_str(), Unquote(f.second).c_str());
    }
}

void PrintRecord(const Record& r)
{
    if (g_json) {
        std::printf("%s\n", r.Json().c_str());
        return;
    }
    for (const auto& f : r.fields)
        std::printf("%s: %s\n", f.first.c_str(), Unquote(f.second).c_str());
}

std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o.push_back(d[c >> 4]);
        o.push_back(d[c & 15]);
    }
    return o;
}

bool Unhex(const std::string& hex, std::string* out)
{
    if (hex.empty() || hex.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char c) {
            return c >= '0' && c <= '9' ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        const int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// ------------------------------------------------------------ store access

LPENTRYID Eid(const std::string& s)
{
    return reinterpret_cast<LPENTRYID>(const_cast<char*>(s.data()));
}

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

struct Props {
    ULONG count = 0;
    LPSPropValue values = nullptr;
    Props() = default;
    Props(const Props&) = delete;
    ~Props() { MAPIFreeBuffer(values); }
    const SPropValue* Find(ULONG tag) const
    {
        for (ULONG i = 0; i < count; ++i)
            if (values[i].ulPropTag == tag)
                return &values[i];
        return nullptr;
    }
    std::string Text(ULONG tag) const
    {
        const SPropValue* v = Find(tag);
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

HRESULT Get(IMAPIProp* obj, std::initializer_list<ULONG> tags, Props* out)
{
    std::vector<ULONG> buf(tags.size() + 1);
    buf[0] = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), buf.begin() + 1);
    return obj->GetProps(reinterpret_cast<LPSPropTagArray>(buf.data()), MAPI_UNICODE, &out->count,
                         &out->values);
}

HRESULT SetLong(IMAPIProp* obj, ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return obj->SetProps(1, &v, nullptr);
}

class Handset {
public:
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
        m_init = true;
        return SUCCEEDED(MAPILogonEx(0, nullptr, nullptr, 0x62, &m_session));
    }

    // Rows of the store table: entry id and display name.
    bool Stores(std::vector<std::pair<std::string, std::string>>* out)
    {
        Ref<IMAPITable> t;
        if (FAILED(m_session->GetMsgStoresTable(MAPI_UNICODE, &t.p)))
            return false;
        SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME}};
        LPSRowSet rows = nullptr;
        if (FAILED(HrQueryAllRows(t.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr,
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

    bool OpenStoreByName(const std::string& name, IMsgStore** store)
    {
        std::vector<std::pair<std::string, std::string>> stores;
        if (!Stores(&stores))
            return false;
        const std::u16string want = Utf8ToWide(name);
        for (const auto& s : stores) {
            const std::u16string have = Utf8ToWide(s.second);
            bool same = have.size() == want.size();
            for (size_t i = 0; same && i < have.size(); ++i)
                same = ToUpper(have[i]) == ToUpper(want[i]);
            if (same)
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
        SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME}};
        LPSRowSet rows = nullptr;
        if (FAILED(HrQueryAllRows(t.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr,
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

    // A folder by its path of names below the store's root ("Inbox/Sub").
    bool OpenFolderPath(IMsgStore* store, const std::string& path, std::string* folderId)
    {
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        if (FAILED(store->OpenEntry(0, nullptr, nullptr, 0, &type, &unk)))
            return false;
        Ref<IMAPIFolder> current;
        current.p = static_cast<IMAPIFolder*>(unk);
        size_t pos = 0;
        std::string id;
        while (pos <= path.size()) {
            size_t slash = path.find('/', pos);
            if (slash == std::string::npos)
                slash = path.size();
            const std::string name = path.substr(pos, slash - pos);
            pos = slash + 1;
            std::vector<std::pair<std::string, std::string>> kids;
            if (name.empty() || !Children(current.p, &kids))
                return false;
            bool found = false;
            for (const auto& k : kids)
                if (k.second == name) {
                    id = k.first;
                    found = true;
                    break;
                }
            if (!found)
                return false;
            IMAPIFolder* next = nullptr;
            if (!OpenEntry(id, MAPI_FOLDER, &next))
                return false;
            current.p->Release();
            current.p = next;
        }
        *folderId = id;
        return true;
    }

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

    bool Move(const std::string& message, const std::string& to)
    {
        Ref<IMessage> m;
        std::string from;
        if (!OpenEntry(message, MAPI_MESSAGE, &m.p) || !ParentOf(m.p, &from))
            return false;
        Ref<IMAPIFolder> src, dst;
        if (!OpenEntry(from, MAPI_FOLDER, &src.p) || !OpenEntry(to, MAPI_FOLDER, &dst.p))
            return false;
        SBinary bin{static_cast<ULONG>(message.size()),
                    reinterpret_cast<LPBYTE>(const_cast<char*>(message.data()))};
        ENTRYLIST list{1, &bin};
        return SUCCEEDED(src->CopyMessages(&list, nullptr, dst.p, 0, nullptr, MESSAGE_MOVE));
    }

    // A special folder of the store that holds `message`.
    bool SpecialFolder(const std::string& anyId, ULONG storeTag, std::string* folder)
    {
        Ref<IMsgStore> store;
        Props p;
        if (!OpenStoreOf(anyId, &store.p) || FAILED(Get(store.p, {storeTag}, &p)) ||
            !p.Has(storeTag))
            return false;
        *folder = p.Bytes(storeTag);
        return true;
    }

    IMAPISession* m_session = nullptr;

private:
    bool m_init = false;
};

// ------------------------------------------------------------ commands

Record MessageSummary(const std::string& id, const Props& p)
{
    Record r;
    r.Text("entryid", Hex(id));
    r.Text("subject", p.Text(PR_SUBJECT));
    r.Text("class", p.Text(PR_MESSAGE_CLASS));
    r.Number("flags", p.Long(PR_MESSAGE_FLAGS));
    r.Number("status", p.Long(PR_MSG_STATUS));
    r.Text("read", (p.Long(PR_MESSAGE_FLAGS) & MSGFLAG_READ) ? "yes" : "no");
    return r;
}

int CmdList(Handset& h, const std::string& storeName, const std::string& path)
{
    Ref<IMsgStore> store;
    std::string folderId;
    if (!h.OpenStoreByName(storeName, &store.p))
        return Fail("no store " + storeName);
    if (!h.OpenFolderPath(store.p, path, &folderId))
        return Fail("no folder " + path);
    Ref<IMAPIFolder> folder;
    Ref<IMAPITable> t;
    if (!h.OpenEntry(folderId, MAPI_FOLDER, &folder.p) ||
        FAILED(folder->GetContentsTable(MAPI_UNICODE, &t.p)))
        return Fail("cannot read the folder");
    SizedSPropTagArray(5, cols) = {
        5, {PR_ENTRYID, PR_SUBJECT, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_MSG_STATUS}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(t.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0,
                              &rows)))
        return Fail("cannot read the folder");
    std::vector<Record> out;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        Props p;  // borrow the row's values without owning them
        p.count = rows->aRow[i].cValues;
        p.values = rows->aRow[i].lpProps;
        out.push_back(MessageSummary(p.Bytes(PR_ENTRYID), p));
        p.values = nullptr;
    }
    FreeProws(rows);
    PrintList("messages", out);
    return 0;
}

int CmdShow(Handset& h, const std::string& id)
{
    Ref<IMessage> m;
    if (!h.OpenEntry(id, MAPI_MESSAGE, &m.p))
        return Fail("no message " + Hex(id));
    Props p;
    if (FAILED(Get(m.p, {PR_SUBJECT, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_MSG_STATUS,
                         PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS, PR_BODY, PR_PARENT_ENTRYID},
                   &p)))
        return Fail("cannot read the message");
    Record r = MessageSummary(id, p);
    r.Text("parent", Hex(p.Bytes(PR_PARENT_ENTRYID)));
    r.Text("from", p.Text(PR_SENDER_NAME));
    r.Text("from.address", p.Text(PR_SENDER_EMAIL_ADDRESS));
    r.Text("body", p.Text(PR_BODY));

    Ref<IMAPITable> recips;
    if (SUCCEEDED(m->GetRecipientTable(MAPI_UNICODE, &recips.p))) {
        SizedSPropTagArray(3, cols) = {3, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS}};
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(recips.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                     nullptr, 0, &rows))) {
            r.Number("recipients", rows->cRows);
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const LPSPropValue v = rows->aRow[i].lpProps;
                const char* kind = v[0].Value.ul == MAPI_CC ? "cc" : v[0].Value.ul == MAPI_BCC ? "bcc" : "to";
                r.Text("recipient." + std::to_string(i),
                       std::string(kind) + " " +
                           (PROP_TYPE(v[2].ulPropTag) == PT_UNICODE ? WideToUtf8(v[2].Value.lpszW) : ""));
            }
            FreeProws(rows);
        }
    }
    Ref<IMAPITable> atts;
    if (SUCCEEDED(m->GetAttachmentTable(0, &atts.p))) {
        SizedSPropTagArray(4, cols) = {4, {PR_ATTACH_NUM, PR_ATTACH_FILENAME, PR_ATTACH_SIZE, PR_MSG_STATUS}};
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(atts.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                     nullptr, 0, &rows))) {
            r.Number("attachments", rows->cRows);
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const LPSPropValue v = rows->aRow[i].lpProps;
                r.Text("attachment." + std::to_string(i),
                       std::to_string(v[0].Value.ul) + " " +
                           (PROP_TYPE(v[1].ulPropTag) == PT_UNICODE ? WideToUtf8(v[1].Value.lpszW) : "") +
                           " size " + std::to_string(PROP_TYPE(v[2].ulPropTag) == PT_LONG ? v[2].Value.ul : 0) +
                           " status " + std::to_string(PROP_TYPE(v[3].ulPropTag) == PT_LONG ? v[3].Value.ul : 0));
            }
            FreeProws(rows);
        }
    }
    PrintRecord(r);
    return 0;
}

int CmdSetRead(Handset& h, const std::string& id, bool read)
{
    Ref<IMessage> m;
    Props p;
    if (!h.OpenEntry(id, MAPI_MESSAGE, &m.p) || FAILED(Get(m.p, {PR_MESSAGE_FLAGS}, &p)))
        return Fail("no message " + Hex(id));
    const ULONG flags = read ? (p.Long(PR_MESSAGE_FLAGS) | MSGFLAG_READ)
                             : (p.Long(PR_MESSAGE_FLAGS) & ~MSGFLAG_READ);
    if (FAILED(SetLong(m.p, PR_MESSAGE_FLAGS, flags)) || FAILED(m->SaveChanges(0)))
        return Fail("cannot write the message");
    Record r;
    r.Text("entryid", Hex(id));
    r.Number("flags", flags);
    PrintRecord(r);
    return 0;
}

int CmdMoveTo(Handset& h, const std::string& id, const std::string& folder)
{
    if (!h.Move(id, folder))
        return Fail("cannot move " + Hex(id));
    Record r;
    r.Text("entryid", Hex(id));
    r.Text("folder", Hex(folder));
    PrintRecord(r);
    return 0;
}

int CmdRequestMessage(Handset& h, const std::string& id)
{
    Ref<IMessage> m;
    Props p;
    if (!h.OpenEntry(id, MAPI_MESSAGE, &m.p) || FAILED(Get(m.p, {PR_MSG_STATUS}, &p)))
        return Fail("no message " + Hex(id));
    const ULONG status = p.Long(PR_MSG_STATUS) | kStatusWholeRequested;
    if (FAILED(SetLong(m.p, PR_MSG_STATUS, status)) || FAILED(m->SaveChanges(0)))
        return Fail("cannot write the message");
    Record r;
    r.Text("entryid", Hex(id));
    r.Number("status", status);
    PrintRecord(r);
    return 0;
}

// Marks the attachment first, then the message, so that whoever reacts to the
// message's change finds the attachment already marked.
int CmdRequestAttachment(Handset& h, const std::string& id, ULONG number)
{
    Ref<IMessage> m;
    Ref<IAttach> a;
    Props mp, ap;
    if (!h.OpenEntry(id, MAPI_MESSAGE, &m.p) || FAILED(Get(m.p, {PR_MSG_STATUS}, &mp)))
        return Fail("no message " + Hex(id));
    if (FAILED(m->OpenAttach(number, nullptr, MAPI_MODIFY, &a.p)) ||
        FAILED(Get(a.p, {PR_MSG_STATUS}, &ap)))
        return Fail("no attachment " + std::to_string(number));
    const ULONG attStatus = ap.Long(PR_MSG_STATUS) | kStatusAttachRequested;
    const ULONG msgStatus = mp.Long(PR_MSG_STATUS) | kStatusSomeAttachRequested;
    if (FAILED(SetLong(a.p, PR_MSG_STATUS, attStatus)) || FAILED(a->SaveChanges(0)) ||
        FAILED(SetLong(m.p, PR_MSG_STATUS, msgStatus)) || FAILED(m->SaveChanges(0)))
        return Fail("cannot write the request");
    Record r;
    r.Text("entryid", Hex(id));
    r.Number("attachment", number);
    r.Number("status", msgStatus);
    PrintRecord(r);
    return 0;
}

int CmdCompose(Handset& h, const std::string& storeName, const std::string& to,
               const std::string& subject, const std::string& body)
{
    Ref<IMsgStore> store;
    std::string drafts;
    if (!h.OpenStoreByName(storeName, &store.p))
        return Fail("no store " + storeName);
    Props sp;
    if (FAILED(Get(store.p, {PR_CE_IPM_DRAFTS_ENTRYID}, &sp)) || !sp.Has(PR_CE_IPM_DRAFTS_ENTRYID)) {
        if (!h.OpenFolderPath(store.p, "Drafts", &drafts))
            return Fail("the store has no Drafts folder");
    } else {
        drafts = sp.Bytes(PR_CE_IPM_DRAFTS_ENTRYID);
    }
    Ref<IMAPIFolder> folder;
    Ref<IMessage> m;
    if (!h.OpenEntry(drafts, MAPI_FOLDER, &folder.p) ||
        FAILED(folder->CreateMessage(nullptr, 0, &m.p)))
        return Fail("cannot create the message");
    std::u16string wSubject = Utf8ToWide(subject), wBody = Utf8ToWide(body),
                   wClass = u"IPM.Note", wTo = Utf8ToWide(to), wSmtp = u"SMTP";
    SPropValue props[4] = {};
    props[0].ulPropTag = PR_MESSAGE_CLASS;
    props[0].Value.lpszW = wClass.data();
    props[1].ulPropTag = PR_SUBJECT;
    props[1].Value.lpszW = wSubject.data();
    props[2].ulPropTag = PR_BODY;
    props[2].Value.lpszW = wBody.data();
    props[3].ulPropTag = PR_MESSAGE_FLAGS;
    props[3].Value.ul = MSGFLAG_READ | MSGFLAG_UNSENT;
    SPropValue recip[4] = {};
    recip[0].ulPropTag = PR_RECIPIENT_TYPE;
    recip[0].Value.ul = MAPI_TO;
    recip[1].ulPropTag = PR_ADDRTYPE;
    recip[1].Value.lpszW = wSmtp.data();
    recip[2].ulPropTag = PR_EMAIL_ADDRESS;
    recip[2].Value.lpszW = wTo.data();
    recip[3].ulPropTag = PR_DISPLAY_NAME;
    recip[3].Value.lpszW = wTo.data();
    ADRLIST list{};
    list.cEntries = 1;
    list.aEntries[0].cValues = 4;
    list.aEntries[0].rgPropVals = recip;
    if (FAILED(m->SetProps(4, props, nullptr)) || FAILED(m->ModifyRecipients(MODRECIP_ADD, &list)) ||
        FAILED(m->SaveChanges(0)))
        return Fail("cannot write the message");
    Props ids;
    if (FAILED(Get(m.p, {PR_ENTRYID}, &ids)))
        return Fail("cannot read the new message");
    Record r;
    r.Text("entryid", Hex(ids.Bytes(PR_ENTRYID)));
    r.Text("folder", Hex(drafts));
    PrintRecord(r);
    return 0;
}

int CmdJournal()
{
    std::ifstream f(DeviceRoot() + "/" + kJournalFileName, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(f, line))
        if (!line.empty())
            lines.push_back(line);
    if (g_json) {
        std::printf("{\"journal\": [");
        for (size_t i = 0; i < lines.size(); ++i)
            std::printf("%s%s", i ? ", " : "", lines[i].c_str());
        std::printf("]}\n");
    } else {
        std::printf("journal: %zu\n", lines.size());
        for (const auto& l : lines)
            std::printf("  %s\n", l.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            g_json = true;
        } else if (a == "--root") {
            if (i + 1 >= argc)
                return Usage();
            SetDeviceRoot(argv[++i]);
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return Usage();
    const std::string cmd = args[0];
    const size_t n = args.size() - 1;
    auto id = [&](size_t i, std::string* out) { return i < args.size() && Unhex(args[i], out); };

    if (cmd == "journal")
        return n == 0 ? CmdJournal() : Usage();

    Handset h;
    if (!h.Open())
        return Fail("cannot open the message store");
    std::string eid, other;

    if (cmd == "stores" && n == 0) {
        std::vector<std::pair<std::string, std::string>> stores;
        if (!h.Stores(&stores))
            return Fail("cannot read the store table");
        std::vector<Record> out;
        for (const auto& s : stores) {
            Record r;
            r.Text("name", s.second);
            r.Text("entryid", Hex(s.first));
            out.push_back(r);
        }
        PrintList("stores", out);
        return 0;
    }
    if (cmd == "folders" && n == 1) {
        Ref<IMsgStore> store;
        if (!h.OpenStoreByName(args[1], &store.p))
            return Fail("no store " + args[1]);
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        if (FAILED(store->OpenEntry(0, nullptr, nullptr, 0, &type, &unk)))
            return Fail("cannot open the store's folders");
        std::vector<Record> out;
        h.Walk(static_cast<IMAPIFolder*>(unk), "", &out);
        unk->Release();
        PrintList("folders", out);
        return 0;
    }
    if (cmd == "list" && n == 2)
        return CmdList(h, args[1], args[2]);
    if (cmd == "show" && n == 1)
        return id(1, &eid) ? CmdShow(h, eid) : Usage();
    if ((cmd == "read" || cmd == "unread") && n == 1)
        return id(1, &eid) ? CmdSetRead(h, eid, cmd == "read") : Usage();
    if ((cmd == "delete" || cmd == "send") && n == 1) {
        if (!id(1, &eid))
            return Usage();
        const ULONG tag = cmd == "delete" ? PR_IPM_WASTEBASKET_ENTRYID : PR_IPM_OUTBOX_ENTRYID;
        if (!h.SpecialFolder(eid, tag, &other))
            return Fail(cmd == "delete" ? "the store has no Deleted Items" : "the store has no Outbox");
        return CmdMoveTo(h, eid, other);
    }
    if (cmd == "move" && n == 2) {
        if (!id(1, &eid))
            return Usage();
        Ref<IMsgStore> store;
        if (!h.OpenStoreOf(eid, &store.p) || !h.OpenFolderPath(store.p, args[2], &other))
            return Fail("no folder " + args[2]);
        return CmdMoveTo(h, eid, other);
    }
    if (cmd == "request-message" && n == 1)
        return id(1, &eid) ? CmdRequestMessage(h, eid) : Usage();
    if (cmd == "request-attachment" && n == 2) {
        char* end = nullptr;
        errno = 0;
        const unsigned long number = std::strtoul(args[2].c_str(), &end, 10);
        if (!id(1, &eid) || errno || *end || args[2].empty() || args[2][0] == '-' ||
            number > 0xFFFFFFFFul)
            return Usage();
        return CmdRequestAttachment(h, eid, static_cast<ULONG>(number));
    }
    if (cmd == "compose" && n >= 1) {
        std::string to, subject, body;
        for (size_t i = 2; i < args.size(); ++i) {
            if (i + 1 >= args.size())
                return Usage();
            if (args[i] == "--to")
                to = args[++i];
            else if (args[i] == "--subject")
                subject = args[++i];
            else if (args[i] == "--body")
                body = args[++i];
            else
                return Usage();
        }
        if (to.empty())
            return Usage();
        return CmdCompose(h, args[1], to, subject, body);
    }
    return Usage();
}
