// The mail program's entry points (see Platform/MailProgram.h).
#include "Platform/MailProgram.h"

#include <mutex>

#include "Platform/CodePage.h"
#include "Platform/Journal.h"
#include "Platform/MessageStore.h"
#include "Platform/WideChar.h"

namespace plat {

namespace {

// Serialises the calls and guards the view: SetMailProgramView waits on it, so it
// returns only once no call of the old view runs.
std::mutex& CallMutex()
{
    static std::mutex* m = new std::mutex;  // used at exit too
    return *m;
}
// Set only by SetMailProgramView and read only in Record, both under CallMutex; null means no view
// is told.
IMailProgramView* g_view = nullptr;

std::string Hex(const void* p, ULONG cb)
{
    // Two lowercase digits per byte, high nibble first: bytes {0x0A, 0xFF} give "0aff", and cb 0
    // gives "".
    static const char* digits = "0123456789abcdef";
    std::string out;
    const auto* b = static_cast<const unsigned char*>(p);
    for (ULONG i = 0; i < cb; ++i) {
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

std::string Utf8(LPCWSTR s)
{
    // A null string becomes "", so optional record fields are always present.
    return s ? WideToUtf8(std::u16string_view(s)) : std::string();
}

template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref()
    {
        if (p)
            p->Release();
    }
};

// A session for one call: the library stays initialised while it lives.
class Session {
public:
    // Logon is tried only after MAPIInitialize succeeds; otherwise Result reports the
    // initialisation failure.
    Session() : m_init(MAPIInitialize(nullptr))
    {
        if (SUCCEEDED(m_init))
            m_hr = MAPILogonEx(0, nullptr, nullptr, MAPI_UNICODE, &m_session.p);
        else
            m_hr = m_init;
    }
    ~Session()
    {
        // The session is released here, before MAPIUninitialize, because the member's own
        // destructor would run only after this body, once the library is already shut down.
        if (m_session.p) {
            m_session.p->Release();
            m_session.p = nullptr;
        }
        if (SUCCEEDED(m_init))
            MAPIUninitialize();
    }
    HRESULT Result() const { return m_hr; }
    IMAPISession* operator->() const { return m_session.p; }

private:
    HRESULT m_init;
    HRESULT m_hr = E_FAIL;
    Ref<IMAPISession> m_session;
};

// One string property of an object ("" when missing).
std::string TextProp(IMAPIProp* obj, ULONG tag)
{
    SizedSPropTagArray(1, tags) = {1, {tag}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    std::string out;
    // A property that comes back with any other type, such as an error entry for a missing
    // property, leaves the result empty; the returned block is freed in every case.
    if (SUCCEEDED(obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v)) &&
        n == 1 && PROP_TYPE(v[0].ulPropTag) == PT_UNICODE)
        out = Utf8(v[0].Value.lpszW);
    MAPIFreeBuffer(v);
    return out;
}

// The display name of the store holding an entry (its id's store part).
std::string StoreNameOf(Session& s, IMAPIProp* obj)
{
    SizedSPropTagArray(1, tags) = {1, {PR_STORE_ENTRYID}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    std::string name;
    // Every step fails quietly: a missing store id or a store that will not open gives an empty
    // name rather than an error.
    if (SUCCEEDED(obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v)) && n == 1 &&
        PROP_TYPE(v[0].ulPropTag) == PT_BINARY) {
        Ref<IMsgStore> store;
        if (SUCCEEDED(s->OpenMsgStore(0, v[0].Value.bin.cb,
                                      reinterpret_cast<LPENTRYID>(v[0].Value.bin.lpb), nullptr, 0,
                                      &store.p)))
            name = TextProp(store.p, PR_DISPLAY_NAME);
    }
    MAPIFreeBuffer(v);
    return name;
}

// Opens an entry of the expected type; the failure as the entry points report it.
HRESULT OpenExpected(Session& s, ULONG cb, LPENTRYID id, ULONG expectType, IMAPIProp** out)
{
    if (!cb || !id)
        return E_INVALIDARG;
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    HRESULT hr = s->OpenEntry(cb, id, nullptr, 0, &type, &unk);
    if (FAILED(hr))
        return hr;
    // An entry of another type is released and reported as not found, so a message id given to the
    // folder call fails like an unknown id.
    if (type != expectType) {
        unk->Release();
        return MAPI_E_NOT_FOUND;
    }
    *out = static_cast<IMAPIProp*>(unk);
    return S_OK;
}

// Writes the record and tells the view; called with CallMutex held.
HRESULT Record(MailProgramRecord rec)
{
    JournalEvent e(rec.kind);
    for (const auto& f : rec.fields)
        e.Text(f.first, f.second);
    // The journal line is written before the view hears of it, and the view is told even when the
    // write failed; the result reflects only the write.
    const bool written = e.Write();
    if (g_view)
        g_view->OnMailProgram(rec);
    return written ? S_OK : E_FAIL;
}

}  // namespace

HRESULT MailSwitchToFolder(ULONG cbEntryID, LPENTRYID entryID)
{
    // The lock spans the whole call, session included, so calls never overlap and the view cannot
    // change mid-call.
    std::lock_guard<std::mutex> lock(CallMutex());
    Session s;
    if (FAILED(s.Result()))
        return s.Result();
    Ref<IMAPIProp> folder;
    HRESULT hr = OpenExpected(s, cbEntryID, entryID, MAPI_FOLDER, &folder.p);
    if (FAILED(hr))
        return hr;
    MailProgramRecord rec;
    rec.kind = "mail.switch-folder";
    rec.fields = {{"store", StoreNameOf(s, folder.p)},
                  {"folder", TextProp(folder.p, PR_DISPLAY_NAME)},
                  {"entryid", Hex(entryID, cbEntryID)}};
    return Record(std::move(rec));
}

HRESULT MailDisplayMessage(ULONG cbEntryID, LPENTRYID entryID)
{
    std::lock_guard<std::mutex> lock(CallMutex());
    Session s;
    if (FAILED(s.Result()))
        return s.Result();
    Ref<IMAPIProp> msg;
    HRESULT hr = OpenExpected(s, cbEntryID, entryID, MAPI_MESSAGE, &msg.p);
    if (FAILED(hr))
        return hr;
    MailProgramRecord rec;
    rec.kind = "mail.display";
    rec.fields = {{"store", StoreNameOf(s, msg.p)},
                  {"subject", TextProp(msg.p, PR_SUBJECT)},
                  {"entryid", Hex(entryID, cbEntryID)}};
    return Record(std::move(rec));
}

HRESULT MailComposeMessage(const MailComposeRecord* r)
{
    // Flags other than kMailComposeAccountIsName are rejected and an account name needs that flag;
    // the flag alone, with no name, is allowed and leaves the account empty.
    if (!r || r->cbSize != kMailComposeRecordSize || (r->dwFlags & ~kMailComposeAccountIsName) ||
        (r->pszAccount && !(r->dwFlags & kMailComposeAccountIsName)) ||
        (r->cAttachments && !r->ppszAttachments))
        return E_INVALIDARG;
    // Each attachment must be a non-null, non-empty path, checked before the lock is taken.
    for (ULONG i = 0; i < r->cAttachments; ++i)
        if (!r->ppszAttachments[i] || !r->ppszAttachments[i][0])
            return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(CallMutex());
    std::string account;
    if (r->pszAccount) {
        Session s;
        if (FAILED(s.Result()))
            return s.Result();
        // The account's store, by display name without regard to case.
        Ref<IMAPITable> t;
        HRESULT hr = s->GetMsgStoresTable(0, &t.p);
        if (FAILED(hr))
            return hr;
        SizedSPropTagArray(1, cols) = {1, {PR_DISPLAY_NAME}};
        LPSRowSet rows = nullptr;
        if (FAILED(hr = HrQueryAllRows(t.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                       nullptr, 0, &rows)))
            return hr;
        // Both names are upper-cased one UTF-16 unit at a time and compared whole; the first match
        // wins and the store's own spelling is recorded. An empty account name never stops the
        // loop, since a match leaves account empty, so it ends as not found.
        std::u16string wanted(r->pszAccount);
        for (auto& c : wanted)
            c = ToUpper(c);
        for (ULONG i = 0; i < rows->cRows && account.empty(); ++i) {
            const SPropValue& v = rows->aRow[i].lpProps[0];
            if (PROP_TYPE(v.ulPropTag) != PT_UNICODE)
                continue;
            std::u16string name(v.Value.lpszW);
            for (auto& c : name)
                c = ToUpper(c);
            if (name == wanted)
                account = Utf8(v.Value.lpszW);
        }
        // The rows are freed before the not-found return, so neither outcome keeps them.
        FreeProws(rows);
        if (account.empty())
            return MAPI_E_NOT_FOUND;
    }
    MailProgramRecord rec;
    rec.kind = "mail.compose";
    // The count is its own field, followed by one "attachment.N" field per path numbered from 0.
    rec.fields = {{"account", account},          {"to", Utf8(r->pszTo)},
                  {"cc", Utf8(r->pszCc)},         {"bcc", Utf8(r->pszBcc)},
                  {"subject", Utf8(r->pszSubject)}, {"body", Utf8(r->pszBody)},
                  {"attachments", std::to_string(r->cAttachments)}};
    for (ULONG i = 0; i < r->cAttachments; ++i)
        rec.fields.emplace_back("attachment." + std::to_string(i), Utf8(r->ppszAttachments[i]));
    return Record(std::move(rec));
}

void SetMailProgramView(IMailProgramView* view)
{
    // Taking the call lock means this returns only after any running call has finished with the
    // old view.
    std::lock_guard<std::mutex> lock(CallMutex());
    g_view = view;
}

}  // namespace plat
