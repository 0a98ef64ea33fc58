// The session's address book: entries created through the directory call, opened by
// entry id in this and in a new session, with their proxy addresses as given; ids the
// book does not hold (a store's, a forged one) are refused.
#include <cstring>

#include "test_msgstore_fixture.h"

namespace {

using namespace msgtest;

// Fixture for the address-book tests: it adds an entry-creating helper and an entry-opening helper
// to the store fixture, reusing its session in m_session.
class AddressBook : public StoreFixture {
protected:
    // Returns the new entry's id as the bytes CreateAddressBookEntry handed back; the proxy count
    // passed is proxies.size(), so an empty list is sent as zero with the vector's data pointer.
    std::string Create(const char16_t* name, const char16_t* type, const char16_t* address,
                       std::vector<const char16_t*> proxies)
    {
        ULONG cb = 0;
        LPENTRYID id = nullptr;
        EXPECT_EQ(m_session->CreateAddressBookEntry(name, type, address,
                                                    static_cast<ULONG>(proxies.size()),
                                                    proxies.data(), &cb, &id),
                  S_OK);
        // The id is copied into a string first, so the MAPI buffer can be freed before returning
        // and the caller owns plain bytes.
        std::string out(reinterpret_cast<const char*>(id), cb);
        MAPIFreeBuffer(id);
        return out;
    }

    // Opens an entry through a session's address book; the result code of OpenEntry.
    static HRESULT Open(IMAPISession* session, const std::string& id, IMailUser** user)
    {
        // Each call opens the session's book afresh and releases it before returning; the tests go
        // on using the entry after that release.
        IAddrBook* book = nullptr;
        EXPECT_EQ(session->OpenAddressBook(0, nullptr, 0, &book), S_OK);
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        const HRESULT hr = book->OpenEntry(static_cast<ULONG>(id.size()),
                                           reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                                           nullptr, 0, &type, &unk);
        book->Release();
        // Only on S_OK is *user written and the entry's type checked; on any refusal the caller's
        // pointer stays as it was, nullptr in every test here.
        if (hr == S_OK) {
            EXPECT_EQ(type, MAPI_MAILUSER);
            *user = static_cast<IMailUser*>(unk);
        }
        return hr;
    }
};

// Reads four properties in one GetProps call, whose tag order fixes v[0] to v[3]; returns the
// proxy strings in stored order and fills name and address, or returns an empty list, leaving both
// untouched, when fewer or more than four values come back.
std::vector<std::u16string> Proxies(IMailUser* user, std::u16string* name, std::u16string* address)
{
    SizedSPropTagArray(4, tags) = {4, {PR_EMS_AB_PROXY_ADDRESSES, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS,
                                       PR_OBJECT_TYPE}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    std::vector<std::u16string> out;
    EXPECT_EQ(user->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v), S_OK);
    if (n != 4)
        return out;
    EXPECT_EQ(v[0].ulPropTag, PR_EMS_AB_PROXY_ADDRESSES);
    // An entry created with no proxies must still return the property, with zero values, for the
    // tag check above to pass and for this loop to give an empty list.
    for (ULONG i = 0; i < v[0].Value.MVszW.cValues; ++i)
        out.push_back(v[0].Value.MVszW.lppszW[i]);
    *name = v[1].Value.lpszW;
    *address = v[2].Value.lpszW;
    EXPECT_EQ(v[3].Value.ul, MAPI_MAILUSER);
    MAPIFreeBuffer(v);
    return out;
}

TEST_F(AddressBook, EntriesComeBackWithTheirProxiesAlsoInANewSession)
{
    // The three proxies mix "smtp:" and "SMTP:" prefixes; the comparison below checks they come
    // back unchanged and in this order.
    const std::string ex = Create(u"Pat Doe", u"EX", u"/o=Org/ou=Site/cn=Recipients/cn=pat",
                                  {u"X500:/o=Org/cn=pat", u"smtp:pd@example.org",
                                   u"SMTP:pat.doe@example.org"});
    const std::string none = Create(u"No Proxies", u"EX", u"/o=Org/cn=none", {});
    // Ids are 24 bytes long; the refusal test below builds its forged ids by changing bytes 20 to
    // 23 of such an id.
    ASSERT_EQ(ex.size(), 24u);
    EXPECT_NE(ex, none);

    IMAPISession* second = nullptr;
    // A second session shows that entries are found through the book of any session, not only the
    // one that created them.
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x62, &second), S_OK);
    for (IMAPISession* s : {m_session, second}) {
        IMailUser* user = nullptr;
        ASSERT_EQ(Open(s, ex, &user), S_OK);
        std::u16string name, address;
        EXPECT_EQ(Proxies(user, &name, &address),
                  (std::vector<std::u16string>{u"X500:/o=Org/cn=pat", u"smtp:pd@example.org",
                                               u"SMTP:pat.doe@example.org"}));
        EXPECT_EQ(name, u"Pat Doe");
        EXPECT_EQ(address, u"/o=Org/ou=Site/cn=Recipients/cn=pat");
        // Read only.
        SPropValue p{};
        p.ulPropTag = PR_DISPLAY_NAME;
        p.Value.lpszW = const_cast<LPWSTR>(u"Changed");
        // The write is refused with MAPI_E_NO_ACCESS in both sessions.
        EXPECT_EQ(user->SetProps(1, &p, nullptr), MAPI_E_NO_ACCESS);
        user->Release();

        ASSERT_EQ(Open(s, none, &user), S_OK);
        EXPECT_TRUE(Proxies(user, &name, &address).empty());
        // A property an entry lacks comes back as an error value.
        SizedSPropTagArray(1, tags) = {1, {PR_SUBJECT}};
        ULONG n = 0;
        LPSPropValue v = nullptr;
        // A missing property is a warning, not a failure: one value still comes back, typed
        // PT_ERROR.
        EXPECT_EQ(user->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &v),
                  MAPI_W_ERRORS_RETURNED);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(PROP_TYPE(v[0].ulPropTag), PT_ERROR);
        MAPIFreeBuffer(v);
        user->Release();
    }
    second->Release();
}

TEST_F(AddressBook, IdsTheBookDoesNotHoldAreRefused)
{
    const std::string real = Create(u"Only", u"EX", u"/cn=only", {u"SMTP:only@example.org"});
    std::string unknown = real;
    // Bytes 20 to 23 are read here as the entry counter; raising byte 20 keeps the length and the
    // rest of the id, so the book answers MAPI_E_NOT_FOUND rather than MAPI_E_INVALID_ENTRYID.
    unknown[20] = static_cast<char>(unknown[20] + 1);  // the next, never issued counter
    std::string zero = real;
    // A counter of zero is refused as malformed (MAPI_E_INVALID_ENTRYID), unlike a well-formed
    // counter that was never issued.
    std::memset(&zero[20], 0, 4);
    struct Case {
        std::string id;
        HRESULT hr;
    } const cases[] = {
        {unknown, MAPI_E_NOT_FOUND},
        {m_storeId, MAPI_E_INVALID_ENTRYID},  // a store's id is not the book's
        {real.substr(0, 23), MAPI_E_INVALID_ENTRYID},
        {real + "x", MAPI_E_INVALID_ENTRYID},
        {zero, MAPI_E_INVALID_ENTRYID},
        {std::string(24, '\0'), MAPI_E_INVALID_ENTRYID},
    };
    for (const auto& c : cases) {
        IMailUser* user = nullptr;
        // The printed id names the failing case.
        EXPECT_EQ(Open(m_session, c.id, &user), c.hr) << testing::PrintToString(c.id);
    }
    // And the book's id opens nothing in the store.
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    // The session's own OpenEntry answers a book id with MAPI_E_NOT_FOUND, not
    // MAPI_E_INVALID_ENTRYID.
    EXPECT_EQ(m_session->OpenEntry(static_cast<ULONG>(real.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<char*>(real.data())),
                                   nullptr, 0, &type, &unk),
              MAPI_E_NOT_FOUND);
    // Bad arguments.
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    const char16_t* nullProxy[] = {nullptr};
    // A null display name is rejected; the two calls after it reject a null inside the proxy array
    // and a count of 1 with no array at all.
    EXPECT_EQ(m_session->CreateAddressBookEntry(nullptr, u"EX", u"x", 0, nullptr, &cb, &id),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(m_session->CreateAddressBookEntry(u"n", u"EX", u"x", 1, nullProxy, &cb, &id),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(m_session->CreateAddressBookEntry(u"n", u"EX", u"x", 1, nullptr, &cb, &id),
              MAPI_E_INVALID_PARAMETER);
    IAddrBook* book = nullptr;
    // Asking the book for the IMessage interface is refused.
    EXPECT_EQ(m_session->OpenAddressBook(0, &IID_IMessage, 0, &book), MAPI_E_INTERFACE_NOT_SUPPORTED);
}

}  // namespace
