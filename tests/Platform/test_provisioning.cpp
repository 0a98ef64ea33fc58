// EMAIL2 provisioning: documents built with escaping, accounts added with their
// store, folders and properties, the transport-key rule for the service type,
// removal in both forms, and refusals that leave nothing behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/MessageStoreFaults.h"
#include "Platform/Provisioning.h"
#include "Platform/Registry.h"

namespace {

using namespace plat;

// Two distinct account ids; most tests add or remove accounts by one of these.
constexpr const char16_t* kGuidText = u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}";
constexpr const char16_t* kOtherGuid = u"{00000000-1111-2222-3333-444455556666}";

// One row of the store table. hasGuid stays false when the account-GUID column does not come back
// as a CLSID.
struct StoreInfo {
    std::string entryId;
    std::u16string name;
    bool hasGuid = false;
    GUID guid{};
};

class ProvisioningTest : public ::testing::Test {
protected:
    // Faults left by an earlier test are cleared, and the device root is set, before MAPI starts,
    // so the session works on an empty directory.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavro-prov-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        SetDeviceRoot(m_root);
        ClearMapiFaults();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &m_session), S_OK);
    }

    // The session is released before MAPIUninitialize, and faults are cleared again so they cannot
    // reach the next test.
    void TearDown() override
    {
        if (m_session)
            m_session->Release();
        MAPIUninitialize();
        ClearMapiFaults();
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    // The add tests show that a document whose service type names this transport is refused until
    // this key exists, and accepted afterwards.
    static void InstallTransportKey()
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Inbox\\Svc\\Kavro", 0,
                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS_CODE);
        RegCloseKey(key);
    }

    // Runs a document with CFGFLAG_PROCESS and copies any result text into output, or an empty
    // string when none comes back. A failure must hand back no buffer. The buffer is freed with
    // delete[].
    static HRESULT Process(const std::u16string& doc, std::u16string* output = nullptr)
    {
        LPWSTR out = nullptr;
        HRESULT hr = DMProcessConfigXML(doc.c_str(), CFGFLAG_PROCESS, &out);
        if (output)
            *output = out ? out : u"";
        if (FAILED(hr)) {
            EXPECT_EQ(out, nullptr);
        }
        delete[] out;
        return hr;
    }

    // A fully filled account; the GUID and service type can be overridden, which the duplicate and
    // transport tests need.
    static Email2Account Account(const char16_t* guid = kGuidText, const char16_t* type = u"IMAP4")
    {
        Email2Account a;
        a.guid = guid;
        a.serviceName = u"Kavro Mail";
        a.ownerName = u"Pat Owner";
        a.serviceType = type;
        a.replyAddress = u"pat@example.org";
        return a;
    }

    // Reads every row of the store table with three columns, in the order given by cols, so p[0],
    // p[1] and p[2] are the entry id, the name and the GUID. The name and GUID are taken only when
    // their column has the expected type.
    std::vector<StoreInfo> Stores()
    {
        std::vector<StoreInfo> out;
        IMAPITable* t = nullptr;
        EXPECT_EQ(m_session->GetMsgStoresTable(MAPI_UNICODE, &t), S_OK);
        if (!t)
            return out;
        SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_DISPLAY_NAME, PR_CE_ACCOUNT_GUID}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0,
                                 &rows),
                  S_OK);
        t->Release();
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            const LPSPropValue p = rows->aRow[i].lpProps;
            StoreInfo s;
            // The entry id is kept as raw bytes in a std::string, so it can be compared and later
            // passed back to OpenMsgStore.
            s.entryId.assign(reinterpret_cast<const char*>(p[0].Value.bin.lpb), p[0].Value.bin.cb);
            if (PROP_TYPE(p[1].ulPropTag) == PT_UNICODE)
                s.name = p[1].Value.lpszW;
            if (PROP_TYPE(p[2].ulPropTag) == PT_CLSID) {
                s.hasGuid = true;
                s.guid = *p[2].Value.lpguid;
            }
            out.push_back(s);
        }
        if (rows)
            FreeProws(rows);
        return out;
    }

    IMsgStore* OpenStore(const std::string& id)
    {
        IMsgStore* store = nullptr;
        // The const_cast exists only because the API takes a non-const entry id; the bytes are
        // passed back unchanged.
        EXPECT_EQ(m_session->OpenMsgStore(0, static_cast<ULONG>(id.size()),
                                          reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                                          nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, &store),
                  S_OK);
        return store;
    }

    // One property: binary as bytes, text as UTF-8; "" when missing.
    static std::string Prop(IMAPIProp* obj, ULONG tag)
    {
        SizedSPropTagArray(1, tags) = {1, {tag}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        std::string out;
        // Any type other than binary or text, such as an error value for an absent property, also
        // gives an empty string; the buffer is freed in both cases.
        if (FAILED(obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v)))
            return out;
        if (PROP_TYPE(v[0].ulPropTag) == PT_BINARY)
            out.assign(reinterpret_cast<const char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb);
        else if (PROP_TYPE(v[0].ulPropTag) == PT_UNICODE)
            out = WideToUtf8(v[0].Value.lpszW);
        MAPIFreeBuffer(v);
        return out;
    }

    std::string m_root;
    IMAPISession* m_session = nullptr;
};

// ------------------------------------------------------------ documents

TEST(ProvisioningText, AddDocumentHasThePiecesInOrderWithTheirBlanks)
{
    Email2Account a;
    a.guid = kGuidText;
    a.serviceName = u"Work";
    a.ownerName = u"Pat";
    a.serviceType = u"Kavro";
    a.replyAddress = u"pat@example.org";
    // The expected text includes the uneven blanks inside the empty parms, so the builder's output
    // must match character for character.
    EXPECT_EQ(BuildEmail2AddDocument(a),
              u"<wap-provisioningdoc><characteristic type=\"EMAIL2\">"
              u"<characteristic type=\"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}\">"
              u"<parm name=\"SERVICENAME\" value=\"Work\"/>"
              u"<parm name=\"NAME\" value=\"Pat\"/>"
              u"<parm name=\"SERVICETYPE\" value=\"Kavro\"/>"
              u"<parm name=\"INSERVER\"    value=\"\"/>"
              u"<parm name=\"OUTSERVER\"   value=\"\"/>"
              u"<parm name=\"AUTHNAME\"    value=\"\"/>"
              u"<parm name=\"AUTHSECRET\"  value=\"\"/>"
              u"<parm name=\"DOMAIN\"  value=\"\"/>"
              u"<parm name=\"REPLYADDR\"   value=\"pat@example.org\"/>"
              u"</characteristic></characteristic></wap-provisioningdoc>");
    // With an empty owner name, the NAME parm is left out entirely rather than written with an
    // empty value.
    a.ownerName.clear();
    EXPECT_EQ(BuildEmail2AddDocument(a).find(u"\"NAME\""), std::u16string::npos);
}

TEST(ProvisioningText, RemoveDocumentsInBothForms)
{
    // false gives a self-closing nocharacteristic; true gives an explicit end tag. The remove
    // tests run both forms.
    EXPECT_EQ(BuildEmail2RemoveDocument(kGuidText, false),
              u"<wap-provisioningdoc><characteristic type=\"EMAIL2\">"
              u"<nocharacteristic type=\"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}\"/>"
              u"</characteristic></wap-provisioningdoc>");
    EXPECT_EQ(BuildEmail2RemoveDocument(kGuidText, true),
              u"<wap-provisioningdoc><characteristic type=\"EMAIL2\">"
              u"<nocharacteristic type=\"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}\">"
              u"</nocharacteristic></characteristic></wap-provisioningdoc>");
}

TEST(ProvisioningText, XmlEscapeReplacesEveryMarkupCharacter)
{
    // Each markup character becomes its entity. Existing entities are escaped again, for example
    // "&amp;" becomes "&amp;amp;", and non-ASCII text passes through unchanged.
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"", u""},
        {u"plain", u"plain"},
        {u"A & B", u"A &amp; B"},
        {u"<tag>", u"&lt;tag&gt;"},
        {u"say \"hi\"", u"say &quot;hi&quot;"},
        {u"it's", u"it&apos;s"},
        {u"&amp;", u"&amp;amp;"},
        {u"\u00e9\u4e2d", u"\u00e9\u4e2d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XmlEscape(c.in), c.out) << WideToUtf8(c.in);
}

TEST(ProvisioningText, BracedGuidsParseAndFormat)
{
    GUID g{};
    ASSERT_TRUE(ParseBracedGuid(kGuidText, &g));
    EXPECT_EQ(g.Data1, 0x1A2B3C4Du);
    EXPECT_EQ(g.Data2, 0x5E6F);
    EXPECT_EQ(g.Data3, 0x7081);
    const BYTE d4[8] = {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(g.Data4[i], d4[i]) << i;
    // Formatting produces upper-case hex, while the next parse shows lower-case input is accepted
    // as the same GUID.
    EXPECT_EQ(FormatBracedGuid(g), kGuidText);
    GUID lower{};
    ASSERT_TRUE(ParseBracedGuid(u"{1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809}", &lower));
    EXPECT_TRUE(lower == g);

    // The cases, in order: empty; no braces; no closing brace; a non-hex digit; a hyphen moved; a
    // group one digit too long; a sign character.
    const char16_t* bad[] = {
        u"",
        u"1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809",
        u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809",
        u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F80G}",
        u"{1A2B3C4D5E6F-7081-92A3-B4C5D6E7F8090}",
        u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F8090}",
        u"{+A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}",
    };
    for (const char16_t* b : bad) {
        GUID untouched{};
        untouched.Data1 = 7;
        // On a refusal the output GUID is left as it was, which the preset Data1 of 7 checks.
        EXPECT_FALSE(ParseBracedGuid(b, &untouched)) << WideToUtf8(b);
        EXPECT_EQ(untouched.Data1, 7u);
    }
}

// ------------------------------------------------------------ adding

TEST_F(ProvisioningTest, AddCreatesTheStoreWithFoldersAndProperties)
{
    std::u16string output;
    ASSERT_EQ(Process(BuildEmail2AddDocument(Account()), &output), S_OK);
    // The result text of a successful add echoes the service name.
    EXPECT_NE(output.find(u"Kavro Mail"), std::u16string::npos);

    auto stores = Stores();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].name, u"Kavro Mail");
    GUID expected{};
    ASSERT_TRUE(ParseBracedGuid(kGuidText, &expected));
    ASSERT_TRUE(stores[0].hasGuid);
    EXPECT_TRUE(stores[0].guid == expected);

    IMsgStore* store = OpenStore(stores[0].entryId);
    ASSERT_NE(store, nullptr);
    // The reply address is stored inside angle brackets; an empty address becomes "<>", as the
    // next test shows.
    EXPECT_EQ(Prop(store, PR_EMAIL_ADDRESS), "<pat@example.org>");

    // The top level holds exactly the five folders, each named by its store property.
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    // A zero-length entry id opens the store's root folder.
    ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, &unk), S_OK);
    IMAPIFolder* root = static_cast<IMAPIFolder*>(unk);
    IMAPITable* h = nullptr;
    ASSERT_EQ(root->GetHierarchyTable(MAPI_UNICODE, &h), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(h, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0,
                             &rows),
              S_OK);
    // Rows are matched by index, so the test expects the hierarchy table in this folder order.
    // Each folder's entry id must equal the store property named for it.
    struct Expect {
        const char* name;
        ULONG tag;
    } folders[] = {{"Inbox", PR_CE_IPM_INBOX_ENTRYID},
                   {"Outbox", PR_IPM_OUTBOX_ENTRYID},
                   {"Sent Items", PR_IPM_SENTMAIL_ENTRYID},
                   {"Deleted Items", PR_IPM_WASTEBASKET_ENTRYID},
                   {"Drafts", PR_CE_IPM_DRAFTS_ENTRYID}};
    ASSERT_EQ(rows->cRows, 5u);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const LPSPropValue p = rows->aRow[i].lpProps;
        EXPECT_EQ(WideToUtf8(p[1].Value.lpszW), folders[i].name);
        const std::string id(reinterpret_cast<const char*>(p[0].Value.bin.lpb), p[0].Value.bin.cb);
        EXPECT_EQ(Prop(store, folders[i].tag), id) << folders[i].name;
    }
    FreeProws(rows);
    h->Release();
    root->Release();
    store->Release();
}

TEST_F(ProvisioningTest, EmptyReplyAddressIsStoredAsEmptyBrackets)
{
    Email2Account a = Account();
    a.replyAddress.clear();
    ASSERT_EQ(Process(BuildEmail2AddDocument(a)), S_OK);
    auto stores = Stores();
    ASSERT_EQ(stores.size(), 1u);
    IMsgStore* store = OpenStore(stores[0].entryId);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Prop(store, PR_EMAIL_ADDRESS), "<>");
    store->Release();
}

TEST_F(ProvisioningTest, MarkupInNamesArrivesAsWritten)
{
    Email2Account a = Account();
    a.serviceName = u"R&D <Mail> \"x\" 'y'";
    a.ownerName = u"A & <B>";
    a.replyAddress = u"r&d@example.org";
    // The builder escapes the names and processing unescapes them, so the stored values equal the
    // input exactly.
    ASSERT_EQ(Process(BuildEmail2AddDocument(a)), S_OK);
    auto stores = Stores();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].name, a.serviceName);
    IMsgStore* store = OpenStore(stores[0].entryId);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Prop(store, PR_EMAIL_ADDRESS), "<r&d@example.org>");
    store->Release();
}

TEST_F(ProvisioningTest, UnescapedMarkupIsRefusedAndLeavesNothing)
{
    // What a caller that pastes names in unescaped produces.
    std::u16string doc = BuildEmail2AddDocument(Account());
    const std::u16string name = u"Kavro Mail";
    // The raw '&' and '<' make the document malformed; the refusal must not create a store.
    doc.replace(doc.find(name), name.size(), u"R&D <Mail>");
    EXPECT_EQ(Process(doc), CONFIG_E_BAD_XML);
    EXPECT_TRUE(Stores().empty());
}

TEST_F(ProvisioningTest, KavroIsRefusedWithoutTheTransportThenImap4Succeeds)
{
    // The non-empty sentinel shows that Process overwrites the output with an empty string on
    // failure.
    std::u16string output = u"untouched";
    const HRESULT first = Process(BuildEmail2AddDocument(Account(kGuidText, u"Kavro")), &output);
    EXPECT_TRUE(FAILED(first));
    EXPECT_TRUE(output.empty());
    EXPECT_TRUE(Stores().empty());

    // The same GUID succeeds right after the refusal, so the failed attempt reserved nothing.
    ASSERT_EQ(Process(BuildEmail2AddDocument(Account(kGuidText, u"IMAP4"))), S_OK);
    auto stores = Stores();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].name, u"Kavro Mail");
}

TEST_F(ProvisioningTest, KavroIsAcceptedOnceTheTransportIsRegistered)
{
    InstallTransportKey();
    ASSERT_EQ(Process(BuildEmail2AddDocument(Account(kGuidText, u"Kavro"))), S_OK);
    EXPECT_EQ(Stores().size(), 1u);
}

TEST_F(ProvisioningTest, TakenGuidOrNameIsRefused)
{
    ASSERT_EQ(Process(BuildEmail2AddDocument(Account())), S_OK);
    Email2Account sameGuid = Account();
    sameGuid.serviceName = u"Other";
    EXPECT_EQ(Process(BuildEmail2AddDocument(sameGuid)), CONFIG_E_OBJECTBUSY);
    Email2Account sameName = Account(kOtherGuid);
    // This name differs from the existing one only in letter case and is still refused, so the
    // comparison ignores case.
    sameName.serviceName = u"KAVRO mail";
    EXPECT_EQ(Process(BuildEmail2AddDocument(sameName)), CONFIG_E_OBJECTBUSY);
    EXPECT_EQ(Stores().size(), 1u);
}

TEST_F(ProvisioningTest, SecretIsNotEchoed)
{
    std::u16string doc = BuildEmail2AddDocument(Account());
    const std::u16string empty = u"\"AUTHSECRET\"  value=\"\"";
    // The search text must match the two blanks the builder writes after this parm name. The
    // result must name the parm but not echo its value.
    doc.replace(doc.find(empty), empty.size(), u"\"AUTHSECRET\" value=\"hunter2\"");
    std::u16string output;
    ASSERT_EQ(Process(doc, &output), S_OK);
    EXPECT_EQ(output.find(u"hunter2"), std::u16string::npos);
    EXPECT_NE(output.find(u"AUTHSECRET"), std::u16string::npos);
}

TEST_F(ProvisioningTest, FailurePartWayRemovesTheNewStore)
{
    // The third folder cannot be created: the half-made store must go again.
    InjectMapiFault(MapiOp::CreateFolder, MAPI_E_DISK_ERROR, 1, 2);
    EXPECT_TRUE(FAILED(Process(BuildEmail2AddDocument(Account()))));
    EXPECT_TRUE(Stores().empty());
    ClearMapiFaults();
    InjectMapiFault(MapiOp::SetProps, MAPI_E_DISK_ERROR);
    EXPECT_TRUE(FAILED(Process(BuildEmail2AddDocument(Account()))));
    EXPECT_TRUE(Stores().empty());
    ClearMapiFaults();
    // Once the faults are cleared, the same account succeeds, so the rolled-back attempts left
    // neither the GUID nor the name taken.
    EXPECT_EQ(Process(BuildEmail2AddDocument(Account())), S_OK);
    EXPECT_EQ(Stores().size(), 1u);
}

// ------------------------------------------------------------ removing

TEST_F(ProvisioningTest, RemoveInBothFormsDeletesTheStoreAndItsContent)
{
    // Each pass adds both accounts and removes both, one in each form, so every pass starts with
    // no stores and both forms remove both accounts.
    for (bool explicitEnd : {false, true}) {
        SCOPED_TRACE(explicitEnd);
        ASSERT_EQ(Process(BuildEmail2AddDocument(Account())), S_OK);
        Email2Account other = Account(kOtherGuid);
        other.serviceName = u"Other";
        ASSERT_EQ(Process(BuildEmail2AddDocument(other)), S_OK);
        auto stores = Stores();
        ASSERT_EQ(stores.size(), 2u);

        // A message in the Inbox of the account that goes.
        IMsgStore* store = OpenStore(stores[0].entryId);
        ASSERT_NE(store, nullptr);
        const std::string inboxId = Prop(store, PR_CE_IPM_INBOX_ENTRYID);
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(inboxId.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<char*>(inboxId.data())),
                                   nullptr, MAPI_BEST_ACCESS, &type, &unk),
                  S_OK);
        IMessage* msg = nullptr;
        ASSERT_EQ(static_cast<IMAPIFolder*>(unk)->CreateMessage(nullptr, 0, &msg), S_OK);
        const std::string msgId = Prop(msg, PR_ENTRYID);
        msg->Release();
        unk->Release();
        store->Release();

        std::u16string output;
        ASSERT_EQ(Process(BuildEmail2RemoveDocument(kGuidText, explicitEnd), &output), S_OK);
        EXPECT_NE(output.find(u"nocharacteristic"), std::u16string::npos);
        stores = Stores();
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0].name, u"Other");
        unk = nullptr;
        // The message's entry id no longer opens through the session, so its content went with the
        // store.
        EXPECT_TRUE(FAILED(m_session->OpenEntry(
            static_cast<ULONG>(msgId.size()),
            reinterpret_cast<LPENTRYID>(const_cast<char*>(msgId.data())), nullptr, 0, &type,
            &unk)));

        ASSERT_EQ(Process(BuildEmail2RemoveDocument(kOtherGuid, !explicitEnd)), S_OK);
        EXPECT_TRUE(Stores().empty());
    }
}

TEST_F(ProvisioningTest, RemovingAnUnknownAccountIsNotFound)
{
    ASSERT_EQ(Process(BuildEmail2AddDocument(Account())), S_OK);
    // An unknown GUID is refused with not-found, and the existing account stays.
    EXPECT_EQ(Process(BuildEmail2RemoveDocument(kOtherGuid, false)), CONFIG_E_ENTRYNOTFOUND);
    EXPECT_EQ(Stores().size(), 1u);
}

// ------------------------------------------------------------ refusals

TEST_F(ProvisioningTest, RefusedDocumentsChangeNothing)
{
    // An existing account lets each case check that it is still the only store afterwards.
    Email2Account existing = Account(kOtherGuid);
    existing.serviceName = u"Existing";
    ASSERT_EQ(Process(BuildEmail2AddDocument(existing)), S_OK);
    const std::u16string good = BuildEmail2AddDocument(Account());
    // The search restarts after the inserted text, so a replacement that contains the search text
    // is not matched again. For example, replacing tail with a nocharacteristic followed by tail
    // would otherwise loop forever.
    auto replaced = [&](const std::u16string& from, const std::u16string& to) {
        std::u16string d = good;
        for (size_t at = d.find(from); at != std::u16string::npos; at = d.find(from, at + to.size()))
            d.replace(at, from.size(), to);
        return d;
    };
    const std::u16string head = u"<wap-provisioningdoc><characteristic type=\"EMAIL2\">";
    const std::u16string tail = u"</characteristic></wap-provisioningdoc>";
    // Most malformed or structurally wrong documents give CONFIG_E_BAD_XML. A well-formed document
    // with an unknown service type gives CONFIG_E_CSPEXCEPTION. In the add-then-remove case the
    // valid add must be undone when the remove fails, since the store count must stay at one.
    struct Case {
        const char* what;
        std::u16string doc;
        HRESULT hr;
    } cases[] = {
        {"empty", u"", CONFIG_E_BAD_XML},
        {"not xml", u"hello", CONFIG_E_BAD_XML},
        {"truncated", good.substr(0, good.size() - 5), CONFIG_E_BAD_XML},
        {"other root", replaced(u"wap-provisioningdoc>", u"provisioning>"), CONFIG_E_BAD_XML},
        {"other service", replaced(u"\"EMAIL2\"", u"\"Registry\""), CONFIG_E_BAD_XML},
        {"no account", head + tail, CONFIG_E_BAD_XML},
        {"bad guid", replaced(kGuidText, u"{not-a-guid}"), CONFIG_E_BAD_XML},
        {"no service name", replaced(u"name=\"SERVICENAME\"", u"name=\"OTHER\""), CONFIG_E_BAD_XML},
        {"empty service name", replaced(u"value=\"Kavro Mail\"", u"value=\"\""), CONFIG_E_BAD_XML},
        {"no service type", replaced(u"name=\"SERVICETYPE\"", u"name=\"OTHER\""), CONFIG_E_BAD_XML},
        {"parm twice", replaced(u"<parm name=\"DOMAIN\"", u"<parm name=\"SERVICENAME\" value=\"B\"/><parm name=\"DOMAIN\""),
         CONFIG_E_BAD_XML},
        {"unknown service type", replaced(u"\"IMAP4\"", u"\"POP9\""), CONFIG_E_CSPEXCEPTION},
        {"unknown element", replaced(u"<parm name=\"DOMAIN\"", u"<query/><parm name=\"DOMAIN\""),
         CONFIG_E_BAD_XML},
        {"text in account", replaced(u"<parm name=\"DOMAIN\"", u"words<parm name=\"DOMAIN\""),
         CONFIG_E_BAD_XML},
        {"internal entity",
         u"<!DOCTYPE wap-provisioningdoc [<!ENTITY n \"Kavro Mail\">]>" +
             replaced(u"value=\"Kavro Mail\"", u"value=\"&n;\""),
         CONFIG_E_BAD_XML},
        {"external entity",
         u"<!DOCTYPE wap-provisioningdoc [<!ENTITY n SYSTEM \"file:///etc/hostname\">]>" +
             replaced(u"value=\"Kavro Mail\"", u"value=\"&n;\""),
         CONFIG_E_BAD_XML},
        {"add then a bad remove", replaced(tail, u"<nocharacteristic type=\"{AAAAAAAA-1111-2222-3333-444455556666}\"/>" + tail),
         CONFIG_E_ENTRYNOTFOUND},
        {"remove with content",
         head + u"<nocharacteristic type=\"" + kOtherGuid + u"\"><parm name=\"X\" value=\"\"/></nocharacteristic>" + tail,
         CONFIG_E_BAD_XML},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string output = u"untouched";
        EXPECT_EQ(Process(c.doc, &output), c.hr);
        // Every refusal must also leave the output empty, even though Process received a non-empty
        // sentinel.
        EXPECT_TRUE(output.empty());
        auto stores = Stores();
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0].name, u"Existing");
    }
    // The document all the cases were made from is itself accepted.
    EXPECT_EQ(Process(good), S_OK);
    EXPECT_EQ(Stores().size(), 2u);
}

TEST_F(ProvisioningTest, BadArgumentsAreInvalid)
{
    // out is preset to a non-null value to show that the invalid-argument path resets it to null.
    LPWSTR out = reinterpret_cast<LPWSTR>(this);
    EXPECT_EQ(DMProcessConfigXML(nullptr, CFGFLAG_PROCESS, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    const std::u16string doc = BuildEmail2AddDocument(Account());
    EXPECT_EQ(DMProcessConfigXML(doc.c_str(), CFGFLAG_METADATA, &out), E_INVALIDARG);
    // Flags of 0 together with a null output pointer are refused, and none of the refused calls
    // adds a store.
    EXPECT_EQ(DMProcessConfigXML(doc.c_str(), 0, nullptr), E_INVALIDARG);
    EXPECT_TRUE(Stores().empty());
    // A null output pointer is allowed.
    EXPECT_EQ(DMProcessConfigXML(doc.c_str(), CFGFLAG_PROCESS, nullptr), S_OK);
    EXPECT_EQ(Stores().size(), 1u);
}

}  // namespace
