// EMAIL2 provisioning on the message store: parse (libxml2, no DTD, no entities, no
// network), check everything, then create or delete the stores.
#include "Platform/Provisioning.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/MessageStore.h"
#include "Platform/Registry.h"
#include "Platform/WideChar.h"

namespace plat {

namespace {

// The key the installer writes when it registers the system's own transport.
constexpr const WCHAR* kKavroServiceKey = u"\\Software\\Microsoft\\Inbox\\Svc\\Kavro";

// The standard folders of a provisioned store and the store property that names each.
struct StandardFolder {
    const WCHAR* name;
    ULONG storeTag;
};
// Order matters: Furnish creates the folders in this order and pairs each new folder's entry id
// with the storeTag at the same index.
constexpr StandardFolder kStandardFolders[] = {
    {u"Inbox", PR_CE_IPM_INBOX_ENTRYID},
    {u"Outbox", PR_IPM_OUTBOX_ENTRYID},
    {u"Sent Items", PR_IPM_SENTMAIL_ENTRYID},
    {u"Deleted Items", PR_IPM_WASTEBASKET_ENTRYID},
    {u"Drafts", PR_CE_IPM_DRAFTS_ENTRYID},
};

// Held by DMProcessConfigXML from parsing through serialising, so only one document is checked and
// applied against the stores at a time.
std::mutex g_provisionMutex;

// Compares code unit by code unit after ToUpper, so strings of different length never match, while
// "Imap4" and "IMAP4" are equal.
bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ToUpper(a[i]) != ToUpper(b[i]))
            return false;
    return true;
}

// Maps one hex digit of either case to 0 through 15 and anything else to -1, which ParseBracedGuid
// treats as rejection.
int HexDigit(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// ------------------------------------------------------------ the parsed document

struct AddOp {
    GUID guid{};
    std::u16string serviceName;
    std::u16string serviceType;
    std::u16string replyAddress;
};

struct RemoveOp {
    GUID guid{};
};

// One document operation: add selects whether addOp or removeOp holds the data, and the other
// stays default.
struct Op {
    bool add = false;
    AddOp addOp;
    RemoveOp removeOp;
};

// Lets XmlDocPtr free the parsed tree with xmlFreeDoc on every return path.
struct XmlDocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

bool NameIs(const xmlNode* n, const char* name)
{
    // Compares the element name byte for byte and case-sensitively; nodes without a name never
    // match.
    return n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// An attribute's value as UTF-16, or nothing when absent.
std::optional<std::u16string> Attr(xmlNode* n, const char* name)
{
    // xmlGetNoNsProp returns only attributes outside any namespace, as a new copy that is released
    // with xmlFree once converted.
    xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v)
        return std::nullopt;
    std::u16string out = Utf8ToWide(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}

// Children other than elements may only be blank text and comments.
bool OtherChildrenHarmless(const xmlNode* parent)
{
    for (const xmlNode* c = parent->children; c; c = c->next) {
        // Element children are left to the caller, and comments are ignored.
        if (c->type == XML_ELEMENT_NODE || c->type == XML_COMMENT_NODE)
            continue;
        // Any other node type fails, including CDATA, processing instructions and entity
        // references, which stay as nodes because entities are not substituted.
        if (c->type != XML_TEXT_NODE)
            return false;
        // Text passes only when every byte is a space, tab, carriage return or newline.
        for (const xmlChar* p = c->content; p && *p; ++p)
            if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
                return false;
    }
    return true;
}

HRESULT ParseAccount(xmlNode* account, const GUID& guid, Op* op)
{
    op->add = true;
    op->addOp.guid = guid;
    if (!OtherChildrenHarmless(account))
        return CONFIG_E_BAD_XML;
    bool haveName = false, haveType = false;
    std::vector<std::u16string> seen;
    for (xmlNode* p = account->children; p; p = p->next) {
        if (p->type != XML_ELEMENT_NODE)
            continue;
        // Every element child must be a parm, matched case-sensitively, with no children of its
        // own.
        if (!NameIs(p, "parm") || p->children)
            return CONFIG_E_BAD_XML;
        auto name = Attr(p, "name");
        auto value = Attr(p, "value");
        if (!name || !value)
            return CONFIG_E_BAD_XML;
        // Parameter names must be unique ignoring case, so SERVICENAME followed by ServiceName
        // rejects the document.
        for (const auto& s : seen)
            if (EqualNoCase(s, *name))
                return CONFIG_E_BAD_XML;
        seen.push_back(*name);
        // Only three parameters are kept, with their values taken as written.
        if (EqualNoCase(*name, u"SERVICENAME")) {
            op->addOp.serviceName = *value;
            haveName = true;
        } else if (EqualNoCase(*name, u"SERVICETYPE")) {
            op->addOp.serviceType = *value;
            haveType = true;
        } else if (EqualNoCase(*name, u"REPLYADDR")) {
            op->addOp.replyAddress = *value;
        }
        // NAME, the server parameters and anything newer are not kept.
    }
    // SERVICENAME must be present and non-empty; SERVICETYPE must be present but may be empty, and
    // Check then rejects it as an unknown type. REPLYADDR is optional and stays empty when absent.
    if (!haveName || op->addOp.serviceName.empty() || !haveType)
        return CONFIG_E_BAD_XML;
    return S_OK;
}

HRESULT ParseDocument(xmlDoc* doc, std::vector<Op>* ops)
{
    // Any internal or external DTD subset rejects the document, so no declarations can define
    // entities or attribute defaults.
    if (doc->intSubset || doc->extSubset)
        return CONFIG_E_BAD_XML;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || !NameIs(root, "wap-provisioningdoc") || !OtherChildrenHarmless(root))
        return CONFIG_E_BAD_XML;
    for (xmlNode* csp = root->children; csp; csp = csp->next) {
        if (csp->type != XML_ELEMENT_NODE)
            continue;
        auto type = Attr(csp, "type");
        // Each top-level element must be a characteristic whose type is exactly EMAIL2, compared
        // case-sensitively, unlike parm names.
        if (!NameIs(csp, "characteristic") || !type || *type != u"EMAIL2" ||
            !OtherChildrenHarmless(csp))
            return CONFIG_E_BAD_XML;
        for (xmlNode* acc = csp->children; acc; acc = acc->next) {
            if (acc->type != XML_ELEMENT_NODE)
                continue;
            // Each account element names its account by a braced GUID in its type attribute,
            // parsed the same way for adds and removes.
            auto guidText = Attr(acc, "type");
            GUID guid{};
            if (!guidText || !ParseBracedGuid(*guidText, &guid))
                return CONFIG_E_BAD_XML;
            Op op;
            if (NameIs(acc, "characteristic")) {
                HRESULT hr = ParseAccount(acc, guid, &op);
                if (FAILED(hr))
                    return hr;
            } else if (NameIs(acc, "nocharacteristic")) {
                if (!OtherChildrenHarmless(acc))
                    return CONFIG_E_BAD_XML;
                // A nocharacteristic may hold only blank text and comments, so its self-closing
                // and explicit end-tag forms are both accepted.
                for (xmlNode* c = acc->children; c; c = c->next)
                    if (c->type == XML_ELEMENT_NODE)
                        return CONFIG_E_BAD_XML;
                op.add = false;
                op.removeOp.guid = guid;
            } else {
                return CONFIG_E_BAD_XML;
            }
            // Operations keep document order, which Check relies on for duplicate detection and
            // Apply for ordering and rollback.
            ops->push_back(std::move(op));
        }
    }
    // A document with no account operations is treated as malformed.
    return ops->empty() ? CONFIG_E_BAD_XML : S_OK;
}

// The output: the document as applied, with credentials blanked.
std::u16string Serialise(xmlDoc* doc)
{
    xmlNode* root = xmlDocGetRootElement(doc);
    // Visits every element with an explicit stack; the order does not matter because each parm is
    // handled on its own.
    std::vector<xmlNode*> stack{root};
    while (!stack.empty()) {
        xmlNode* n = stack.back();
        stack.pop_back();
        for (xmlNode* c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE)
                stack.push_back(c);
        // AUTHSECRET values, matched ignoring case, are overwritten in the parsed tree itself, so
        // the returned text never carries the secret.
        if (NameIs(n, "parm")) {
            auto name = Attr(n, "name");
            if (name && EqualNoCase(*name, u"AUTHSECRET"))
                xmlSetProp(n, reinterpret_cast<const xmlChar*>("value"),
                           reinterpret_cast<const xmlChar*>(""));
        }
    }
    std::u16string out;
    xmlBuffer* buf = xmlBufferCreate();
    // A failed buffer allocation yields an empty string, not an error.
    if (!buf)
        return out;
    // Dumping only the root node, with level 0 and format 0, gives the element as parsed, with no
    // added indentation and no XML declaration.
    if (xmlNodeDump(buf, doc, root, 0, 0) >= 0)
        out = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                                          static_cast<size_t>(xmlBufferLength(buf))));
    xmlBufferFree(buf);
    return out;
}

// ------------------------------------------------------------ the store side

struct StoreRow {
    // Raw entry id bytes as returned by the store table, kept for DeleteMsgStore.
    std::string entryId;
    std::u16string name;
    // False when the store has no account GUID or the value came back with another type.
    bool hasGuid = false;
    GUID guid{};
};

class Provisioner {
public:
    // Releases only what Open reached: the session when logon produced one, and MAPI when
    // initialisation succeeded.
    ~Provisioner()
    {
        if (m_session) {
            m_session->Logoff(0, 0, 0);
            m_session->Release();
        }
        if (m_initialised)
            MAPIUninitialize();
    }

    // Must succeed before Stores, Add or Remove, which all use m_session directly.
    HRESULT Open()
    {
        HRESULT hr = MAPIInitialize(nullptr);
        if (FAILED(hr))
            return hr;
        m_initialised = true;
        return MAPILogonEx(0, nullptr, nullptr,
                           MAPI_UNICODE | MAPI_EXTENDED | MAPI_USE_DEFAULT | MAPI_NEW_SESSION,
                           &m_session);
    }

    HRESULT Stores(std::vector<StoreRow>* out)
    {
        IMAPITable* table = nullptr;
        HRESULT hr = m_session->GetMsgStoresTable(MAPI_UNICODE, &table);
        if (FAILED(hr))
            return hr;
        // The column order fixes the indexes read below: 0 is the entry id, 1 the display name and
        // 2 the account GUID.
        SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_DISPLAY_NAME, PR_CE_ACCOUNT_GUID}};
        LPSRowSet rows = nullptr;
        hr = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0,
                            &rows);
        table->Release();
        if (FAILED(hr))
            return hr;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SRow& r = rows->aRow[i];
            if (r.cValues < 3)
                continue;
            StoreRow row;
            // Each value's type is checked because a missing property comes back with a different
            // type, and the field then keeps its default.
            if (PROP_TYPE(r.lpProps[0].ulPropTag) == PT_BINARY)
                row.entryId.assign(reinterpret_cast<const char*>(r.lpProps[0].Value.bin.lpb),
                                   r.lpProps[0].Value.bin.cb);
            if (PROP_TYPE(r.lpProps[1].ulPropTag) == PT_UNICODE && r.lpProps[1].Value.lpszW)
                row.name = r.lpProps[1].Value.lpszW;
            if (PROP_TYPE(r.lpProps[2].ulPropTag) == PT_CLSID && r.lpProps[2].Value.lpguid) {
                row.hasGuid = true;
                row.guid = *r.lpProps[2].Value.lpguid;
            }
            out->push_back(std::move(row));
        }
        // All row data has been copied into StoreRow, so the row set can be freed.
        FreeProws(rows);
        return S_OK;
    }

    // Creates the store with its folders and properties; on failure removes it again.
    HRESULT Add(const AddOp& op, std::string* storeId)
    {
        ULONG cb = 0;
        LPENTRYID eid = nullptr;
        HRESULT hr = m_session->CreateMsgStore(op.serviceName.c_str(), &cb, &eid);
        if (FAILED(hr))
            return hr;
        // The entry id is copied before MAPIFreeBuffer releases it.
        storeId->assign(reinterpret_cast<const char*>(eid), cb);
        MAPIFreeBuffer(eid);
        hr = Furnish(*storeId, op);
        if (FAILED(hr)) {
            // A store that could not be furnished is deleted again; the result of that delete is
            // ignored, and the Furnish error is returned.
            Remove(*storeId);
            storeId->clear();
        }
        return hr;
    }

    HRESULT Remove(const std::string& storeId)
    {
        return m_session->DeleteMsgStore(
            static_cast<ULONG>(storeId.size()),
            reinterpret_cast<LPENTRYID>(const_cast<char*>(storeId.data())));
    }

private:
    HRESULT Furnish(const std::string& storeId, const AddOp& op)
    {
        IMsgStore* store = nullptr;
        HRESULT hr = m_session->OpenMsgStore(
            0, static_cast<ULONG>(storeId.size()),
            reinterpret_cast<LPENTRYID>(const_cast<char*>(storeId.data())), nullptr,
            MDB_NO_DIALOG | MAPI_BEST_ACCESS, &store);
        if (FAILED(hr))
            return hr;
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        // A null entry id opens the store's root folder; anything that is not a folder counts as
        // failure.
        hr = store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, &unk);
        if (FAILED(hr) || type != MAPI_FOLDER) {
            if (unk)
                unk->Release();
            store->Release();
            return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
        }
        IMAPIFolder* root = static_cast<IMAPIFolder*>(unk);

        constexpr size_t kFolders = sizeof(kStandardFolders) / sizeof(kStandardFolders[0]);
        std::vector<std::string> ids;
        // The loop stops at the first failure and leaves ids shorter than kFolders, so the
        // properties are set only while hr still succeeds.
        for (size_t i = 0; i < kFolders && SUCCEEDED(hr); ++i) {
            IMAPIFolder* f = nullptr;
            hr = root->CreateFolder(FOLDER_GENERIC, const_cast<LPWSTR>(kStandardFolders[i].name),
                                    nullptr, nullptr, MAPI_UNICODE, &f);
            if (FAILED(hr))
                break;
            SizedSPropTagArray(1, tag) = {1, {PR_ENTRYID}};
            ULONG n = 0;
            LPSPropValue v = nullptr;
            hr = f->GetProps(reinterpret_cast<LPSPropTagArray>(&tag), 0, &n, &v);
            // Only a plain S_OK with one binary entry id is accepted; a warning result or a
            // missing id becomes MAPI_E_CALL_FAILED.
            if (hr == S_OK && n == 1 && PROP_TYPE(v[0].ulPropTag) == PT_BINARY)
                ids.emplace_back(reinterpret_cast<const char*>(v[0].Value.bin.lpb),
                                 v[0].Value.bin.cb);
            else if (SUCCEEDED(hr))
                hr = MAPI_E_CALL_FAILED;
            MAPIFreeBuffer(v);
            f->Release();
        }
        root->Release();

        if (SUCCEEDED(hr)) {
            // The reply address is stored in angle brackets, so "a@b" becomes "<a@b>" and an
            // absent REPLYADDR becomes "<>".
            std::u16string address = u"<" + op.replyAddress + u">";
            // The local copies keep the GUID and the address alive while props points into them
            // until SetProps returns.
            GUID guid = op.guid;
            // Two account properties plus one entry id per standard folder, which is 7 for the
            // five folders.
            std::vector<SPropValue> props(kFolders + 2);
            props[0].ulPropTag = PR_CE_ACCOUNT_GUID;
            props[0].Value.lpguid = &guid;
            props[1].ulPropTag = PR_EMAIL_ADDRESS;
            props[1].Value.lpszW = address.data();
            for (size_t i = 0; i < kFolders; ++i) {
                props[i + 2].ulPropTag = kStandardFolders[i].storeTag;
                props[i + 2].Value.bin.cb = static_cast<ULONG>(ids[i].size());
                props[i + 2].Value.bin.lpb = reinterpret_cast<LPBYTE>(ids[i].data());
            }
            LPSPropProblemArray problems = nullptr;
            hr = store->SetProps(static_cast<ULONG>(props.size()), props.data(), &problems);
            // A call that succeeds overall but reports any per-property problem is treated as
            // failure.
            if (problems) {
                if (problems->cProblem)
                    hr = MAPI_E_CALL_FAILED;
                MAPIFreeBuffer(problems);
            }
        }
        store->Release();
        return hr;
    }

    bool m_initialised = false;
    IMAPISession* m_session = nullptr;
};

// Only checks that the registry key opens for reading; none of its values are read.
bool KavroTransportInstalled()
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKavroServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS_CODE)
        return false;
    RegCloseKey(key);
    return true;
}

// Stores without an account GUID never match.
const StoreRow* FindByGuid(const std::vector<StoreRow>& stores, const GUID& guid)
{
    for (const auto& s : stores)
        if (s.hasGuid && s.guid == guid)
            return &s;
    return nullptr;
}

// Every operation checked against the stores as they are and against the earlier
// operations of the same document.
HRESULT Check(const std::vector<Op>& ops, const std::vector<StoreRow>& stores)
{
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        // A remove must name a store that existed before the document ran, so removing an account
        // added earlier in the same document fails with CONFIG_E_ENTRYNOTFOUND.
        if (!op.add) {
            if (!FindByGuid(stores, op.removeOp.guid))
                return CONFIG_E_ENTRYNOTFOUND;
            continue;
        }
        const AddOp& a = op.addOp;
        // Only the Kavro and IMAP4 service types are accepted, ignoring case, and Kavro also needs
        // its transport key to be present.
        if (EqualNoCase(a.serviceType, u"Kavro")) {
            if (!KavroTransportInstalled())
                return CONFIG_E_CSPEXCEPTION;
        } else if (!EqualNoCase(a.serviceType, u"IMAP4")) {
            return CONFIG_E_CSPEXCEPTION;
        }
        // Existing stores are checked as they were before any removal, so removing and re-adding
        // the same GUID or name in one document is refused.
        if (FindByGuid(stores, a.guid))
            return CONFIG_E_OBJECTBUSY;
        for (const auto& s : stores)
            if (EqualNoCase(s.name, a.serviceName))
                return CONFIG_E_OBJECTBUSY;
        // Each add is compared only with earlier adds, so a conflicting pair is found once, at its
        // second member.
        for (size_t k = 0; k < i; ++k)
            if (ops[k].add && (ops[k].addOp.guid == a.guid ||
                               EqualNoCase(ops[k].addOp.serviceName, a.serviceName)))
                return CONFIG_E_OBJECTBUSY;
    }
    return S_OK;
}

HRESULT Apply(const std::vector<Op>& ops)
{
    // The destructor of p logs off and uninitialises on every return path.
    Provisioner p;
    HRESULT hr = p.Open();
    if (FAILED(hr))
        return CONFIG_E_CSPEXCEPTION;
    std::vector<StoreRow> stores;
    if (FAILED(p.Stores(&stores)))
        return CONFIG_E_CSPEXCEPTION;
    hr = Check(ops, stores);
    if (FAILED(hr))
        return hr;
    std::vector<std::string> added;
    // Operations run in document order against the store list read once above, so FindByGuid sees
    // the stores as first listed.
    for (const Op& op : ops) {
        if (op.add) {
            std::string id;
            hr = p.Add(op.addOp, &id);
            if (SUCCEEDED(hr)) {
                added.push_back(id);
                continue;
            }
        } else {
            const StoreRow* row = FindByGuid(stores, op.removeOp.guid);
            hr = row ? p.Remove(row->entryId) : MAPI_E_NOT_FOUND;
            if (SUCCEEDED(hr))
                continue;
        }
        // On the first failure, every store added by this call is deleted again in the order it
        // was added; stores already removed are not restored.
        for (const auto& id : added)
            p.Remove(id);
        return CONFIG_E_CSPEXCEPTION;
    }
    return S_OK;
}

}  // namespace

// ------------------------------------------------------------ public

HRESULT DMProcessConfigXML(LPCWSTR pszXML, DWORD dwFlags, LPWSTR* ppszwXMLout)
{
    // The output pointer is cleared first, so callers see null on every failure.
    if (ppszwXMLout)
        *ppszwXMLout = nullptr;
    // Only CFGFLAG_PROCESS is accepted, and any other flag value is an argument error.
    if (!pszXML || dwFlags != CFGFLAG_PROCESS)
        return E_INVALIDARG;
    const std::string utf8 = WideToUtf8(std::u16string_view(pszXML, WideLength(pszXML)));
    // xmlReadMemory takes an int length, so UTF-8 input beyond INT_MAX bytes is rejected before
    // the cast.
    if (utf8.size() > static_cast<size_t>(INT_MAX))
        return CONFIG_E_BAD_XML;

    std::lock_guard<std::mutex> lock(g_provisionMutex);
    // No NOENT, no DTDLOAD, no DTDATTR: entities stay unresolved and no DTD is read.
    XmlDocPtr doc(xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Any parse failure yields CONFIG_E_BAD_XML; NOERROR and NOWARNING keep libxml2 from printing
    // diagnostics.
    if (!doc)
        return CONFIG_E_BAD_XML;
    std::vector<Op> ops;
    HRESULT hr = ParseDocument(doc.get(), &ops);
    if (SUCCEEDED(hr))
        hr = Apply(ops);
    if (FAILED(hr))
        return hr;
    // The output is built only after the changes are applied, and the caller takes ownership of
    // the array, which is allocated with new[].
    if (ppszwXMLout) {
        const std::u16string out = Serialise(doc.get());
        WCHAR* copy = new (std::nothrow) WCHAR[out.size() + 1];
        if (!copy)
            return E_OUTOFMEMORY;
        // The terminating zero is copied too.
        std::memcpy(copy, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        *ppszwXMLout = copy;
    }
    return S_OK;
}

// Replaces the five XML special characters with entity references, so the text can sit inside a
// quoted attribute value or element text without changing the markup.
std::u16string XmlEscape(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (WCHAR c : text) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        case u'\'': out += u"&apos;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Produces a document ParseDocument accepts when guid is a braced GUID and serviceName is
// non-empty; guid is escaped here but not validated.
std::u16string BuildEmail2AddDocument(const Email2Account& a)
{
    std::u16string d;
    d += u"<wap-provisioningdoc>";
    d += u"<characteristic type=\"EMAIL2\">";
    d += u"<characteristic type=\"" + XmlEscape(a.guid) + u"\">";
    d += u"<parm name=\"SERVICENAME\" value=\"" + XmlEscape(a.serviceName) + u"\"/>";
    // NAME is written only for a non-empty owner name, and the parser reads it without keeping it.
    if (!a.ownerName.empty())
        d += u"<parm name=\"NAME\" value=\"" + XmlEscape(a.ownerName) + u"\"/>";
    d += u"<parm name=\"SERVICETYPE\" value=\"" + XmlEscape(a.serviceType) + u"\"/>";
    // Server and credential parameters are always written empty; the extra spaces inside these
    // tags are legal whitespace between attributes.
    d += u"<parm name=\"INSERVER\"    value=\"\"/>";
    d += u"<parm name=\"OUTSERVER\"   value=\"\"/>";
    d += u"<parm name=\"AUTHNAME\"    value=\"\"/>";
    d += u"<parm name=\"AUTHSECRET\"  value=\"\"/>";
    d += u"<parm name=\"DOMAIN\"  value=\"\"/>";
    d += u"<parm name=\"REPLYADDR\"   value=\"" + XmlEscape(a.replyAddress) + u"\"/>";
    d += u"</characteristic>";
    d += u"</characteristic>";
    d += u"</wap-provisioningdoc>";
    return d;
}

std::u16string BuildEmail2RemoveDocument(std::u16string_view guid, bool explicitEndTag)
{
    std::u16string d = u"<wap-provisioningdoc><characteristic type=\"EMAIL2\">";
    d += u"<nocharacteristic type=\"" + XmlEscape(guid) + u"\"";
    // Both forms give an element without children, which ParseDocument accepts alike.
    d += explicitEndTag ? u"></nocharacteristic>" : u"/>";
    d += u"</characteristic></wap-provisioningdoc>";
    return d;
}

bool ParseBracedGuid(std::u16string_view t, GUID* guid)
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (!guid || t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' ||
        t[14] != u'-' || t[19] != u'-' || t[24] != u'-')
        return false;
    // Reads the given number of hex digits starting at pos, most significant first, in either
    // case.
    auto hex = [&](size_t pos, size_t digits, uint64_t* v) {
        *v = 0;
        for (size_t i = 0; i < digits; ++i) {
            int d = HexDigit(t[pos + i]);
            if (d < 0)
                return false;
            *v = (*v << 4) | static_cast<uint64_t>(d);
        }
        return true;
    };
    uint64_t d1, d2, d3, d4a, d4b;
    // Example: "{00112233-4455-6677-8899-AABBCCDDEEFF}" gives Data1 0x00112233, Data2 0x4455,
    // Data3 0x6677 and the Data4 bytes 88 99 AA BB CC DD EE FF.
    if (!hex(1, 8, &d1) || !hex(10, 4, &d2) || !hex(15, 4, &d3) || !hex(20, 4, &d4a) ||
        !hex(25, 12, &d4b))
        return false;
    GUID g{};
    g.Data1 = static_cast<DWORD>(d1);
    g.Data2 = static_cast<WORD>(d2);
    g.Data3 = static_cast<WORD>(d3);
    // The fourth group supplies the first two Data4 bytes and the 12-digit group the last six,
    // high byte first.
    g.Data4[0] = static_cast<BYTE>(d4a >> 8);
    g.Data4[1] = static_cast<BYTE>(d4a);
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<BYTE>(d4b >> (8 * (5 - i)));
    *guid = g;
    return true;
}

std::u16string FormatBracedGuid(const GUID& g)
{
    // Digits are always uppercase, so formatting a GUID parsed from lower-case text gives the same
    // value in uppercase.
    static const char digits[] = "0123456789ABCDEF";
    std::u16string out = u"{";
    auto put = [&](uint64_t v, int count) {
        for (int i = count - 1; i >= 0; --i)
            out.push_back(static_cast<WCHAR>(digits[(v >> (4 * i)) & 0xF]));
    };
    put(g.Data1, 8);
    out += u'-';
    put(g.Data2, 4);
    out += u'-';
    put(g.Data3, 4);
    out += u'-';
    // Data4 is split as 2 bytes before the last dash and 6 after it, mirroring ParseBracedGuid.
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    out += u'-';
    for (int i = 2; i < 8; ++i)
        put(g.Data4[i], 2);
    out += u'}';
    return out;
}

}  // namespace plat
