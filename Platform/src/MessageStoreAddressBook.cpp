// The session's address book: read-only mail-user entries in the store database.
//
// Entry ids: 4 zero flag bytes, a fixed 16-byte provider id (distinct from every
// store's random uid, so a store id never opens here and an address-book id never
// opens as a store object), and the entry's row id as a 4-byte little-endian counter.
#include <cstring>
#include <map>

#include "MessageStoreImpl.h"
#include "MessageStoreObjects.h"

namespace plat {

const IID IID_IAddrBook = {0x00020309, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMailUser = {0x0002030A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace mstore {

namespace {

using sql::Stmt;

// "KavroAddressBook": the provider part of every address-book entry id.
const char kAbProvider[kUidSize] = {'K', 'a', 'v', 'r', 'o', 'A', 'd', 'd',
                                    'r', 'e', 's', 's', 'B', 'o', 'o', 'k'};

// Only the low 32 bits of row are kept, least significant first: row 258 (0x102) ends in bytes 02
// 01 00 00.
std::string AbEntryId(int64_t row)
{
    std::string id(4, '\0');
    id.append(kAbProvider, kUidSize);
    for (int i = 0; i < 4; ++i)
        id.push_back(static_cast<char>((static_cast<uint64_t>(row) >> (8 * i)) & 0xFF));
    return id;
}

bool ParseAbEntryId(ULONG cb, const void* id, int64_t* row)
{
    // The length must equal kEntryIdSize exactly and the flag bytes must be zero, so ids with
    // flags set or another provider part are refused.
    if (!id || cb != kEntryIdSize)
        return false;
    const auto* b = static_cast<const unsigned char*>(id);
    if (b[0] || b[1] || b[2] || b[3] || std::memcmp(b + 4, kAbProvider, kUidSize) != 0)
        return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(b[20 + i]) << (8 * i);
    *row = v;
    // Row 0 is never a valid entry, so an id carrying counter 0 is rejected even when its layout
    // matches.
    return v != 0;
}

Value Text(const std::string& utf16le)
{
    Value v;
    v.type = PT_UNICODE;
    v.bytes = utf16le;
    return v;
}

std::string Utf16Of(LPCWSTR s)
{
    // A null string is stored as an empty byte string.
    return s ? Utf16Bytes(std::u16string_view(s)) : std::string();
}

class MailUserImpl : public ComObject<IMailUser> {
public:
    // The property set is fixed when the object is made; nothing in this class changes it.
    explicit MailUserImpl(std::map<ULONG, Value> props) : m_props(std::move(props)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryFor(this, riid, ppv, {&IID_IUnknown, &IID_IMAPIProp, &IID_IMailUser});
    }

    HRESULT GetProps(LPSPropTagArray tags, ULONG, ULONG* cValues, LPSPropValue* props) override
    {
        if (!cValues || !props)
            return MAPI_E_INVALID_PARAMETER;
        *cValues = 0;
        *props = nullptr;
        HRESULT hr = CheckCall(MapiOp::GetProps);
        if (FAILED(hr))
            return hr;
        std::vector<ULONG> want;
        // With no tag list every stored property is returned, under a tag built from its id and
        // stored type.
        if (tags)
            want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
        else
            for (const auto& p : m_props)
                want.push_back(CHANGE_PROP_TYPE(p.first << 16, p.second.type));
        void* block = nullptr;
        // At least one SPropValue is allocated, so an empty request still yields a block for the
        // caller to free.
        if (MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (want.empty() ? 1 : want.size())),
                               &block) != S_OK)
            return MAPI_E_NOT_ENOUGH_MEMORY;
        auto* out = static_cast<LPSPropValue>(block);
        bool missing = false;
        for (size_t i = 0; i < want.size(); ++i) {
            const auto it = m_props.find(PROP_ID(want[i]));
            if (it == m_props.end()) {
                // A missing property becomes an error entry; the call then returns
                // MAPI_W_ERRORS_RETURNED with every entry filled in.
                SetError(want[i], MAPI_E_NOT_FOUND, &out[i]);
            } else if (FAILED(hr = FromValue(it->second, want[i], block, &out[i]))) {
                // A conversion failure frees the block and returns nothing, leaving the outputs
                // null and zero.
                MAPIFreeBuffer(block);
                return hr;
            }
            missing = missing || PROP_TYPE(out[i].ulPropTag) == PT_ERROR;
        }
        *cValues = static_cast<ULONG>(want.size());
        *props = out;
        return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
    }
    // The directory is read only from here.
    HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray* problems) override
    {
        if (problems)
            *problems = nullptr;
        return MAPI_E_NO_ACCESS;
    }
    HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray* problems) override
    {
        if (problems)
            *problems = nullptr;
        return MAPI_E_NO_ACCESS;
    }
    HRESULT SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }
    HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* unknown) override
    {
        if (unknown)
            *unknown = nullptr;
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray* tags) override
    {
        if (tags)
            *tags = nullptr;
        return MAPI_E_NO_SUPPORT;
    }

private:
    std::map<ULONG, Value> m_props;  // by property id
};

class AddrBookImpl : public ComObject<IAddrBook> {
public:
    explicit AddrBookImpl(std::shared_ptr<StoreDb> db) : m_db(std::move(db)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryFor(this, riid, ppv, {&IID_IUnknown, &IID_IAddrBook});
    }

    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID, ULONG, ULONG* objType,
                      LPUNKNOWN* unknown) override
    {
        if (!unknown)
            return MAPI_E_INVALID_PARAMETER;
        *unknown = nullptr;
        HRESULT hr = CheckCall(MapiOp::OpenEntry);
        if (FAILED(hr))
            return hr;
        int64_t row = 0;
        // Ids not shaped as address-book ids, store ids among them, fail here without touching the
        // database.
        if (!ParseAbEntryId(cbEntryID, entryID, &row))
            return MAPI_E_INVALID_ENTRYID;
        std::map<ULONG, Value> props;
        {
            // The database lock covers only the query; the object is built after it is released.
            std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
            Stmt s(m_db->db, "SELECT name, addrtype, address, proxies FROM abentry WHERE id = ?1");
            s.Bind(1, row);
            if (s.Step() != SQLITE_ROW)
                return MAPI_E_NOT_FOUND;
            props[PROP_ID(PR_DISPLAY_NAME)] = Text(s.Blob(0));
            props[PROP_ID(PR_ADDRTYPE)] = Text(s.Blob(1));
            props[PROP_ID(PR_EMAIL_ADDRESS)] = Text(s.Blob(2));
            Value proxies;
            proxies.type = PT_MV_UNICODE;
            // The proxy blob is kept in the multi-valued form ToValue produced in CreateAbEntry,
            // so it is passed on without decoding.
            proxies.bytes = s.Blob(3);
            props[PROP_ID(PR_EMS_AB_PROXY_ADDRESSES)] = proxies;
        }
        // The entry id and object type are not stored in the row; they are rebuilt here from the
        // row id.
        Value id;
        id.type = PT_BINARY;
        id.bytes = AbEntryId(row);
        props[PROP_ID(PR_ENTRYID)] = id;
        Value type;
        type.type = PT_LONG;
        type.i = MAPI_MAILUSER;
        props[PROP_ID(PR_OBJECT_TYPE)] = type;
        auto* u = new (std::nothrow) MailUserImpl(std::move(props));
        if (!u)
            return MAPI_E_NOT_ENOUGH_MEMORY;
        // objType is optional; the object is handed out with the one reference it was created
        // with.
        if (objType)
            *objType = MAPI_MAILUSER;
        *unknown = static_cast<IMailUser*>(u);
        return S_OK;
    }

private:
    std::shared_ptr<StoreDb> m_db;
};

}  // namespace

HRESULT NewAddressBook(const std::shared_ptr<StoreDb>& db, IAddrBook** book)
{
    // The book shares ownership of the database, so the database lives at least as long as the
    // book.
    auto* b = new (std::nothrow) AddrBookImpl(db);
    if (!b)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    *book = b;
    return S_OK;
}

HRESULT CreateAbEntry(StoreDb& db, LPCWSTR displayName, LPCWSTR addrType, LPCWSTR address,
                      ULONG cProxies, LPCWSTR* proxies, ULONG* cbEntryID, LPENTRYID* entryID)
{
    // addrType and address may be null and are then stored as empty strings; proxies may be null
    // only when cProxies is 0.
    if (!displayName || !cbEntryID || !entryID || (cProxies && !proxies))
        return MAPI_E_INVALID_PARAMETER;
    *cbEntryID = 0;
    *entryID = nullptr;
    // The proxies in the store's multi-valued form (ToValue checks each string).
    std::vector<LPWSTR> list(cProxies);
    for (ULONG i = 0; i < cProxies; ++i) {
        if (!proxies[i])
            return MAPI_E_INVALID_PARAMETER;
        list[i] = const_cast<LPWSTR>(proxies[i]);
    }
    SPropValue pv{};
    pv.ulPropTag = PR_EMS_AB_PROXY_ADDRESSES;
    pv.Value.MVszW.cValues = cProxies;
    pv.Value.MVszW.lppszW = list.data();
    Value mv;
    if (!ToValue(pv, &mv))
        return MAPI_E_INVALID_PARAMETER;
    int64_t row = 0;
    {
        // LastInsertId is read under the same lock as the insert, so no other insert through this
        // lock can come between them.
        std::lock_guard<std::recursive_mutex> lock(db.mutex);
        Stmt s(db.db, "INSERT INTO abentry(name, addrtype, address, proxies) VALUES(?1,?2,?3,?4)");
        s.BindBlob(1, Utf16Of(displayName)).BindBlob(2, Utf16Of(addrType));
        s.BindBlob(3, Utf16Of(address)).BindBlob(4, mv.bytes);
        if (!s.Run())
            return MAPI_E_DISK_ERROR;
        row = db.db.LastInsertId();
    }
    // A row id that does not fit the 4-byte counter cannot be encoded in an entry id, so no id is
    // handed out for it.
    if (row <= 0 || row > 0xFFFFFFFFll)
        return MAPI_E_DISK_ERROR;  // the book has used up its ids
    const std::string id = AbEntryId(row);
    void* block = nullptr;
    // The id is returned in a MAPIAllocateBuffer block that the caller releases with
    // MAPIFreeBuffer.
    if (MAPIAllocateBuffer(static_cast<ULONG>(id.size()), &block) != S_OK)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memcpy(block, id.data(), id.size());
    *cbEntryID = static_cast<ULONG>(id.size());
    *entryID = static_cast<LPENTRYID>(block);
    return S_OK;
}

}  // namespace mstore
}  // namespace plat
