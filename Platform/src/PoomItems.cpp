// Contacts, appointments, occurrences, recurrence patterns, exceptions and
// recipients of the contacts/calendar database (see Platform/Poom.h).
#include <atomic>
#include <cmath>
#include <cstring>

#include "PoomImpl.h"

namespace plat {
namespace poom {

namespace {

// Each object starts with a count of 1, so objects made with new are handed to callers without an
// extra AddRef; the final Release deletes the object, and every class keeps its destructor private
// so only this path destroys it.
#define KAVRO_COM_REFCOUNT                      \
    ULONG AddRef() override { return ++m_ref; } \
    ULONG Release() override                    \
    {                                           \
        ULONG r = --m_ref;                      \
        if (r == 0)                             \
            delete this;                        \
        return r;                               \
    }                                           \
    std::atomic<ULONG> m_ref{1};

using Lock = std::lock_guard<std::recursive_mutex>;

// Uses SysStringLen, so embedded NUL characters are kept, and a null BSTR reads as the empty
// string.
std::u16string FromBstr(BSTR s)
{
    return s ? std::u16string(s, SysStringLen(s)) : std::u16string();
}

// A null out pointer gives E_POINTER, and an empty string still allocates a zero-length BSTR
// instead of returning null.
HRESULT ToBstr(const std::u16string& s, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// A DATE is accepted only if the system can convert it to a SYSTEMTIME; the date setters use this
// to reject values out of range before they take the lock.
bool DateInRange(DATE d)
{
    SYSTEMTIME st;
    return VariantTimeToSystemTime(d, &st) == TRUE;
}

// DATE is in days, so 0.5/86400 is half a second (about 5.8e-6 days); for example, two originals
// 0.3 s apart count as the same occurrence.
bool SameInstant(DATE a, DATE b)
{
    return std::fabs(a - b) < 0.5 / 86400.0;
}

// Reads and writes of an item's own properties.
class Props {
public:
    // Holds a reference to the map, so a Props must not outlive the map it wraps; it is always
    // built as a temporary or local inside one locked call.
    explicit Props(PropMap& map) : m_map(map) {}
    // A missing id reads as an empty string here, and as 0 from Int and Real.
    std::u16string Text(CEPROPID id) const
    {
        auto it = m_map.find(id);
        return it == m_map.end() ? std::u16string() : TextOf(it->second);
    }
    void SetText(CEPROPID id, const std::u16string& s) { m_map[id] = TextValue(s); }
    int64_t Int(CEPROPID id) const
    {
        auto it = m_map.find(id);
        return it == m_map.end() ? 0 : it->second.i;
    }
    void SetInt(CEPROPID id, int64_t v)
    {
        Value x;
        // The value is tagged with the type TypeFromPropId derives from the id, so kAllDay is
        // stored as CEVT_BOOL and passes MapGetProps's type check later.
        x.type = TypeFromPropId(id);
        x.i = v;
        m_map[id] = x;
    }
    double Real(CEPROPID id) const
    {
        auto it = m_map.find(id);
        return it == m_map.end() ? 0 : it->second.d;
    }
    void SetReal(CEPROPID id, double v)
    {
        Value x;
        // Real values are always tagged CEVT_R8, which matches every built-in date id.
        x.type = CEVT_R8;
        x.d = v;
        m_map[id] = x;
    }

private:
    PropMap& m_map;
};

// GetProps over a property map (see IItem in Platform/Poom.h).
HRESULT MapGetProps(const PropMap& map, const CEPROPID* ids, WORD count, CEPROPVAL** values,
                    ULONG* cbBuffer)
{
    // All results go into one MAPI block: the CEPROPVAL array first, then the string and blob
    // bytes the entries point into.
    if (!values || (count && !ids))
        return E_POINTER;
    *values = nullptr;
    // Room for at least one entry is reserved, so a zero count still returns a valid, non-null
    // buffer.
    size_t size = sizeof(CEPROPVAL) * (count ? count : 1);
    for (WORD i = 0; i < count; ++i) {
        auto it = map.find(ids[i]);
        // Each text or blob gets its bytes plus 2 for a UTF-16 terminator, rounded up to 8; for
        // example, 5 bytes take (5+2+7)&~7 = 8 and 10 bytes take 16.
        if (it != map.end() && (it->second.type == CEVT_LPWSTR || it->second.type == CEVT_BLOB))
            size += (it->second.bytes.size() + 2 + 7) & ~size_t(7);
    }
    // The total is passed to MAPIAllocateBuffer as a ULONG, so larger sizes are refused before the
    // cast.
    if (size > 0xFFFFFFF0u)
        return E_OUTOFMEMORY;
    void* block = nullptr;
    if (MAPIAllocateBuffer(static_cast<ULONG>(size), &block) != S_OK)
        return E_OUTOFMEMORY;
    // Zeroing the block supplies the string terminators and clears wFlags for every entry that is
    // found.
    std::memset(block, 0, size);
    CEPROPVAL* out = static_cast<CEPROPVAL*>(block);
    // The variable-size area starts right after the array, at the same offset used in the size
    // calculation.
    char* extra = static_cast<char*>(block) + sizeof(CEPROPVAL) * (count ? count : 1);
    for (WORD i = 0; i < count; ++i) {
        CEPROPVAL& pv = out[i];
        pv.propid = ids[i];
        auto it = map.find(ids[i]);
        // A stored value whose type differs from the type encoded in the requested id is reported
        // as not found, just like a missing one.
        if (it == map.end() || it->second.type != TypeFromPropId(ids[i])) {
            pv.wFlags = CEDB_PROPNOTFOUND;
            continue;
        }
        const Value& v = it->second;
        switch (v.type) {
        case CEVT_I2:
            pv.val.iVal = static_cast<int16_t>(v.i);
            break;
        case CEVT_UI2:
            pv.val.uiVal = static_cast<uint16_t>(v.i);
            break;
        case CEVT_I4:
            pv.val.lVal = static_cast<LONG>(v.i);
            break;
        case CEVT_UI4:
            pv.val.ulVal = static_cast<ULONG>(v.i);
            break;
        case CEVT_BOOL:
            // Any nonzero stored integer is returned as TRUE.
            pv.val.boolVal = v.i ? TRUE : FALSE;
            break;
        case CEVT_FILETIME:
            pv.val.filetime = U64ToFileTime(static_cast<ULONGLONG>(v.i));
            break;
        case CEVT_R8:
            pv.val.dblVal = v.d;
            break;
        case CEVT_LPWSTR:
            std::memcpy(extra, v.bytes.data(), v.bytes.size());  // terminator zeroed above
            pv.val.lpwstr = reinterpret_cast<LPWSTR>(extra);
            // The cursor advances by the same rounded amount the sizing loop reserved, so the
            // writes stay inside the block.
            extra += (v.bytes.size() + 2 + 7) & ~size_t(7);
            break;
        case CEVT_BLOB:
            std::memcpy(extra, v.bytes.data(), v.bytes.size());
            pv.val.blob.dwCount = static_cast<DWORD>(v.bytes.size());
            pv.val.blob.lpb = reinterpret_cast<BYTE*>(extra);
            extra += (v.bytes.size() + 2 + 7) & ~size_t(7);
            break;
        default:
            pv.wFlags = CEDB_PROPNOTFOUND;
        }
    }
    // Reporting the buffer size is optional.
    if (cbBuffer)
        *cbBuffer = static_cast<ULONG>(size);
    *values = out;
    return S_OK;
}

// SetProps over a property map: all values are checked before any is applied.
HRESULT MapSetProps(PropMap& map, WORD count, const CEPROPVAL* values)
{
    // Values are staged first, so an invalid entry anywhere in the batch leaves the map exactly as
    // it was.
    if (count && !values)
        return E_POINTER;
    std::vector<std::pair<CEPROPID, Value>> staged;
    for (WORD i = 0; i < count; ++i) {
        const CEPROPVAL& pv = values[i];
        // Built-in ids (high word 0x0100 to 0x03FF) and ids with a zero high word are refused;
        // kBirthday, for example, has high word 0x0140 and can only be changed through
        // put_Birthday.
        if (IsBuiltIn(pv.propid) || (pv.propid >> 16) == 0)
            return E_INVALIDARG;
        Value v;
        // A delete request skips conversion, so its value contents do not matter.
        if (!(pv.wFlags & CEDB_PROPDELETE) && !ToValue(pv, &v))
            return E_INVALIDARG;
        // Type 0 marks a delete for the apply loop.
        v.type = (pv.wFlags & CEDB_PROPDELETE) ? 0 : v.type;
        staged.emplace_back(pv.propid, std::move(v));
    }
    // Entries apply in order, so when an id appears twice in one call the later entry wins;
    // deleting an absent id does nothing.
    for (auto& s : staged) {
        if (s.second.type == 0)
            map.erase(s.first);
        else
            map[s.first] = std::move(s.second);
    }
    return S_OK;
}

// ------------------------------------------------------------ contacts

enum ContactText : DWORD {
// The X-macro numbers the contact text fields from 0 in list order, and ContactTextId turns index
// i into the text id with number kContactTextBase + i.
#define KAVRO_TEXT_ENUM(Name) kText##Name,
    KAVRO_POOM_CONTACT_TEXT(KAVRO_TEXT_ENUM)
#undef KAVRO_TEXT_ENUM
};

constexpr CEPROPID ContactTextId(DWORD i) { return BuiltIn(CEVT_LPWSTR, kContactTextBase + i); }

// Works on the ItemData it shares with whoever loaded it; the property setters change only memory,
// and nothing reaches the database until Save.
class ContactImpl final : public IContact, public IItem {
public:
    ContactImpl(std::shared_ptr<Db> db, std::shared_ptr<ItemData> data)
        : m_db(std::move(db)), m_data(std::move(data))
    {
    }

    // IUnknown resolves to the IContact base, so every IUnknown request on the object returns the
    // same pointer.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IContact)
            *ppv = static_cast<IContact*>(this);
        else if (riid == IID_IItem)
            *ppv = static_cast<IItem*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT

#define KAVRO_TEXT_IMPL(Name)                                                 \
    HRESULT get_##Name(BSTR* value) override                                   \
    {                                                                          \
        Lock l(m_db->Mutex());                                                 \
        return ToBstr(Props(m_data->props).Text(ContactTextId(kText##Name)), value); \
    }                                                                          \
    HRESULT put_##Name(BSTR value) override                                    \
    {                                                                          \
        Lock l(m_db->Mutex());                                                 \
        Props(m_data->props).SetText(ContactTextId(kText##Name), FromBstr(value)); \
        return S_OK;                                                           \
    }
    KAVRO_POOM_CONTACT_TEXT(KAVRO_TEXT_IMPL)
#undef KAVRO_TEXT_IMPL

    HRESULT get_Birthday(DATE* value) override
    {
        if (!value)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *value = Props(m_data->props).Real(kBirthday);
        return S_OK;
    }
    HRESULT put_Birthday(DATE value) override
    {
        // The value is checked before the lock is taken, and a rejected date leaves the stored
        // birthday unchanged.
        if (!DateInRange(value))
            return E_INVALIDARG;
        Lock l(m_db->Mutex());
        Props(m_data->props).SetReal(kBirthday, value);
        return S_OK;
    }
    HRESULT get_Oid(LONG* oid) override
    {
        if (!oid)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *oid = static_cast<LONG>(m_data->oid);
        return S_OK;
    }
    HRESULT Save() override
    {
        // The injected fault is consulted before the item is touched, so a failing injection
        // leaves both the data and the database unchanged.
        if (HRESULT fault = CheckOpFault(PoomOp::Save); FAILED(fault))
            return fault;
        return m_db->Save(m_data.get());
    }
    HRESULT Delete() override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::Delete); FAILED(fault))
            return fault;
        return m_db->Delete(m_data.get());
    }
    // The flags argument is ignored; only the ids and count matter.
    HRESULT GetProps(const CEPROPID* ids, ULONG, WORD count, CEPROPVAL** values,
                     ULONG* cbBuffer) override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::GetProps); FAILED(fault))
            return fault;
        Lock l(m_db->Mutex());
        return MapGetProps(m_data->props, ids, count, values, cbBuffer);
    }
    HRESULT SetProps(ULONG, WORD count, CEPROPVAL* values) override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::SetProps); FAILED(fault))
            return fault;
        Lock l(m_db->Mutex());
        return MapSetProps(m_data->props, count, values);
    }

private:
    ~ContactImpl() = default;
    std::shared_ptr<Db> m_db;
    std::shared_ptr<ItemData> m_data;
};

// ------------------------------------------------------------ recipients

class RecipientImpl final : public IRecipient2 {
public:
    // Shares the RecipData entry with the item's recips list, so edits through this object change
    // that entry; after Remove the object keeps the entry alive, but it is no longer in the item.
    RecipientImpl(std::shared_ptr<Db> db, std::shared_ptr<RecipData> r)
        : m_db(std::move(db)), m_r(std::move(r))
    {
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IRecipient || riid == IID_IRecipient2))
            return E_NOINTERFACE;
        *ppv = static_cast<IRecipient2*>(this);
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT

    HRESULT get_Address(BSTR* v) override
    {
        Lock l(m_db->Mutex());
        return ToBstr(m_r->address, v);
    }
    HRESULT put_Address(BSTR v) override
    {
        Lock l(m_db->Mutex());
        m_r->address = FromBstr(v);
        return S_OK;
    }
    HRESULT get_Name(BSTR* v) override
    {
        Lock l(m_db->Mutex());
        return ToBstr(m_r->name, v);
    }
    HRESULT put_Name(BSTR v) override
    {
        Lock l(m_db->Mutex());
        m_r->name = FromBstr(v);
        return S_OK;
    }
    HRESULT get_Type(LONG* v) override
    {
        if (!v)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *v = m_r->type;
        return S_OK;
    }
    HRESULT put_Type(LONG v) override
    {
        // Type must lie between olRequired and olResource; anything else is rejected and leaves
        // the stored value unchanged.
        if (v < olRequired || v > olResource)
            return E_INVALIDARG;
        Lock l(m_db->Mutex());
        m_r->type = v;
        return S_OK;
    }
    HRESULT get_ResponseStatus(LONG* v) override
    {
        if (!v)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *v = m_r->status;
        return S_OK;
    }
    HRESULT put_ResponseStatus(LONG v) override
    {
        // Status must lie between olResponseNone and olResponseNotResponded.
        if (v < olResponseNone || v > olResponseNotResponded)
            return E_INVALIDARG;
        Lock l(m_db->Mutex());
        m_r->status = v;
        return S_OK;
    }

private:
    ~RecipientImpl() = default;
    std::shared_ptr<Db> m_db;
    std::shared_ptr<RecipData> m_r;
};

// A live view of the item's recips vector, so Count and indexes reflect every Add and Remove made
// through any view of the same item.
class RecipientsImpl final : public IRecipients {
public:
    RecipientsImpl(std::shared_ptr<Db> db, std::shared_ptr<ItemData> data)
        : m_db(std::move(db)), m_data(std::move(data))
    {
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IRecipients))
            return E_NOINTERFACE;
        *ppv = static_cast<IRecipients*>(this);
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT

    HRESULT get_Count(INT* count) override
    {
        if (!count)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *count = static_cast<INT>(m_data->recips.size());
        return S_OK;
    }
    HRESULT Item(INT index, IRecipient** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        Lock l(m_db->Mutex());
        // Indexes are 1-based: 0, negative values and values past the end all give
        // MAPI_E_NOT_FOUND.
        if (index < 1 || static_cast<size_t>(index) > m_data->recips.size())
            return MAPI_E_NOT_FOUND;
        *out = new RecipientImpl(m_db, m_data->recips[static_cast<size_t>(index) - 1]);
        return S_OK;
    }
    // A null name becomes an empty name, and the new recipient is appended with RecipData's
    // default type and status.
    HRESULT Add(BSTR name, IRecipient** out) override
    {
        if (!out)
            return E_POINTER;
        Lock l(m_db->Mutex());
        auto r = std::make_shared<RecipData>();
        r->name = FromBstr(name);
        m_data->recips.push_back(r);
        *out = new RecipientImpl(m_db, r);
        return S_OK;
    }
    HRESULT Remove(INT index) override
    {
        Lock l(m_db->Mutex());
        if (index < 1 || static_cast<size_t>(index) > m_data->recips.size())
            return MAPI_E_NOT_FOUND;
        // Later recipients move down one index, so index n+1 becomes n.
        m_data->recips.erase(m_data->recips.begin() + (index - 1));
        return S_OK;
    }

private:
    ~RecipientsImpl() = default;
    std::shared_ptr<Db> m_db;
    std::shared_ptr<ItemData> m_data;
};

// ------------------------------------------------------------ appointments

class AppointmentImpl;
HRESULT NewOccurrence(AppointmentImpl* master, DATE original, bool checkRange,
                      IAppointment** out);

// Serves both the stored appointment (no master) and its occurrences; an occurrence has its own
// copy of the properties but saves, deletes and lists recipients through its master.
class AppointmentImpl final : public IAppointment, public IItem {
public:
    AppointmentImpl(std::shared_ptr<Db> db, std::shared_ptr<ItemData> data,
                    AppointmentImpl* master = nullptr, DATE original = 0)
        : m_db(std::move(db)), m_data(std::move(data)), m_master(master), m_original(original)
    {
        // An occurrence keeps its master alive; the destructor releases this reference.
        if (m_master)
            m_master->AddRef();
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IAppointment)
            *ppv = static_cast<IAppointment*>(this);
        else if (riid == IID_IItem)
            *ppv = static_cast<IItem*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT

#define KAVRO_TEXT_IMPL(Name)                                          \
    HRESULT get_##Name(BSTR* value) override                            \
    {                                                                   \
        Lock l(m_db->Mutex());                                          \
        return ToBstr(Props(m_data->props).Text(k##Name), value);       \
    }                                                                   \
    HRESULT put_##Name(BSTR value) override                             \
    {                                                                   \
        Lock l(m_db->Mutex());                                          \
        Props(m_data->props).SetText(k##Name, FromBstr(value));         \
        return S_OK;                                                    \
    }
    KAVRO_TEXT_IMPL(Subject)
    KAVRO_TEXT_IMPL(Location)
    KAVRO_TEXT_IMPL(Body)
#undef KAVRO_TEXT_IMPL

    HRESULT get_Start(DATE* v) override { return GetReal(kStart, v); }
    HRESULT put_Start(DATE v) override { return PutDate(kStart, v); }
    HRESULT get_End(DATE* v) override { return GetReal(kEnd, v); }
    HRESULT put_End(DATE v) override { return PutDate(kEnd, v); }
    HRESULT get_AllDayEvent(VARIANT_BOOL* v) override { return GetBool(kAllDay, v); }
    HRESULT put_AllDayEvent(VARIANT_BOOL v) override { return PutInt(kAllDay, v ? 1 : 0); }
    HRESULT get_BusyStatus(LONG* v) override { return GetLong(kBusy, v); }
    HRESULT put_BusyStatus(LONG v) override
    {
        return v < olFree || v > olOutOfOffice ? E_INVALIDARG : PutInt(kBusy, v);
    }
    HRESULT get_Sensitivity(LONG* v) override { return GetLong(kSensitivity, v); }
    HRESULT put_Sensitivity(LONG v) override
    {
        return v < olNormal || v > olConfidential ? E_INVALIDARG : PutInt(kSensitivity, v);
    }
    HRESULT get_ReminderSet(VARIANT_BOOL* v) override { return GetBool(kReminderSet, v); }
    HRESULT put_ReminderSet(VARIANT_BOOL v) override { return PutInt(kReminderSet, v ? 1 : 0); }
    HRESULT get_ReminderMinutesBeforeStart(LONG* v) override { return GetLong(kReminderMinutes, v); }
    HRESULT put_ReminderMinutesBeforeStart(LONG v) override
    {
        return v < 0 ? E_INVALIDARG : PutInt(kReminderMinutes, v);
    }

    HRESULT get_IsRecurring(VARIANT_BOOL* v) override
    {
        if (!v)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *v = !m_master && m_data->savedRecurring ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT GetRecurrencePattern(IRecurrencePattern** out) override;
    HRESULT ClearRecurrencePattern() override
    {
        Lock l(m_db->Mutex());
        // Only the master's pattern can be cleared, and this changes memory only until the next
        // Save.
        if (m_master)
            return E_FAIL;
        m_data->pattern.reset();
        return S_OK;
    }
    HRESULT get_Recipients(IRecipients** out) override
    {
        if (!out)
            return E_POINTER;
        // Occurrences have no recipient list of their own and return the master's.
        if (m_master)
            return m_master->get_Recipients(out);
        *out = new RecipientsImpl(m_db, m_data);
        return S_OK;
    }
    HRESULT get_Oid(LONG* oid) override
    {
        if (!oid)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *oid = static_cast<LONG>(m_master ? m_master->m_data->oid : m_data->oid);
        return S_OK;
    }
    HRESULT Save() override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::Save); FAILED(fault))
            return fault;
        // A master saves itself; an occurrence records itself as an exception of the master.
        if (!m_master)
            return m_db->Save(m_data.get());
        return StoreException(false);
    }
    HRESULT Delete() override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::Delete); FAILED(fault))
            return fault;
        if (!m_master)
            return m_db->Delete(m_data.get());
        return StoreException(true);
    }
    HRESULT GetProps(const CEPROPID* ids, ULONG, WORD count, CEPROPVAL** values,
                     ULONG* cbBuffer) override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::GetProps); FAILED(fault))
            return fault;
        Lock l(m_db->Mutex());
        return MapGetProps(m_data->props, ids, count, values, cbBuffer);
    }
    HRESULT SetProps(ULONG, WORD count, CEPROPVAL* values) override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::SetProps); FAILED(fault))
            return fault;
        Lock l(m_db->Mutex());
        return MapSetProps(m_data->props, count, values);
    }

    // For the pattern and exception objects (caller holds the database mutex).
    const std::shared_ptr<Db>& GetDb() const { return m_db; }
    // Returns the shared item data itself, so changes made by callers are visible to every object
    // built on it.
    ItemData& Data() { return *m_data; }

private:
    ~AppointmentImpl() override
    {
        if (m_master)
            m_master->Release();
    }

    HRESULT GetReal(CEPROPID id, DATE* v)
    {
        if (!v)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *v = Props(m_data->props).Real(id);
        return S_OK;
    }
    HRESULT PutDate(CEPROPID id, DATE v)
    {
        if (!DateInRange(v))
            return E_INVALIDARG;
        Lock l(m_db->Mutex());
        Props(m_data->props).SetReal(id, v);
        return S_OK;
    }
    HRESULT GetLong(CEPROPID id, LONG* v)
    {
        if (!v)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *v = static_cast<LONG>(Props(m_data->props).Int(id));
        return S_OK;
    }
    HRESULT GetBool(CEPROPID id, VARIANT_BOOL* v)
    {
        if (!v)
            return E_POINTER;
        Lock l(m_db->Mutex());
        *v = Props(m_data->props).Int(id) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // No range check happens here; the public setters validate before calling.
    HRESULT PutInt(CEPROPID id, LONG v)
    {
        Lock l(m_db->Mutex());
        Props(m_data->props).SetInt(id, v);
        return S_OK;
    }

    // An occurrence's Save/Delete: the exception goes into the appointment, which is saved.
    HRESULT StoreException(bool deleted)
    {
        // Takes the lock again, which the recursive mutex allows even if the caller already holds
        // it.
        Lock l(m_db->Mutex());
        ItemData& master = m_master->Data();
        // Occurrences only make sense against a saved recurring master with a pattern in memory.
        if (!master.savedRecurring || !master.pattern)
            return E_FAIL;
        ExcData* target = nullptr;
        // If several exceptions match the same instant, the last one is updated.
        for (auto& e : master.exceptions)
            if (SameInstant(e.original, m_original))
                target = &e;
        if (!target) {
            master.exceptions.push_back(ExcData());
            // The pointer is taken after push_back, so the growth of the vector cannot leave it
            // dangling.
            target = &master.exceptions.back();
            target->original = m_original;
        }
        target->deleted = deleted;
        // A deleted occurrence keeps no properties; otherwise its whole property map, including
        // its own Start and End, replaces the exception's.
        target->props = deleted ? PropMap() : m_data->props;
        // Saves the whole master item, so any unsaved edits to the master are written along with
        // the exception.
        return m_db->Save(&master);
    }

    std::shared_ptr<Db> m_db;
    std::shared_ptr<ItemData> m_data;
    AppointmentImpl* m_master;  // set for an occurrence (holds a reference)
    DATE m_original;
};

// Captures the original date and the deleted flag when it is created, so later changes to that
// exception are not reflected; it holds a reference to the appointment.
class ExceptionImpl final : public IException {
public:
    ExceptionImpl(AppointmentImpl* appt, DATE original, bool deleted)
        : m_appt(appt), m_original(original), m_deleted(deleted)
    {
        m_appt->AddRef();
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IException))
            return E_NOINTERFACE;
        *ppv = static_cast<IException*>(this);
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT
    HRESULT get_OriginalDate(DATE* v) override
    {
        if (!v)
            return E_POINTER;
        *v = m_original;
        return S_OK;
    }
    HRESULT get_Deleted(VARIANT_BOOL* v) override
    {
        if (!v)
            return E_POINTER;
        *v = m_deleted ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_AppointmentItem(IAppointment** out) override
    {
        // No range check is applied here, so an exception outside the current pattern dates can
        // still be opened; for a deleted exception, NewOccurrence builds the occurrence from the
        // master's properties.
        return NewOccurrence(m_appt, m_original, false, out);
    }

private:
    ~ExceptionImpl() { m_appt->Release(); }
    AppointmentImpl* m_appt;
    DATE m_original;
    bool m_deleted;
};

// A live view of the master's exceptions vector, so Count follows every StoreException made after
// the view was created.
class ExceptionsImpl final : public IExceptions {
public:
    explicit ExceptionsImpl(AppointmentImpl* appt) : m_appt(appt) { m_appt->AddRef(); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IExceptions))
            return E_NOINTERFACE;
        *ppv = static_cast<IExceptions*>(this);
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT
    HRESULT get_Count(INT* count) override
    {
        if (!count)
            return E_POINTER;
        Lock l(m_appt->GetDb()->Mutex());
        *count = static_cast<INT>(m_appt->Data().exceptions.size());
        return S_OK;
    }
    HRESULT Item(INT index, IException** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        Lock l(m_appt->GetDb()->Mutex());
        const auto& list = m_appt->Data().exceptions;
        // Indexes are 1-based, matching the other collections.
        if (index < 1 || static_cast<size_t>(index) > list.size())
            return MAPI_E_NOT_FOUND;
        const ExcData& e = list[static_cast<size_t>(index) - 1];
        *out = new ExceptionImpl(m_appt, e.original, e.deleted);
        return S_OK;
    }

private:
    ~ExceptionsImpl() { m_appt->Release(); }
    AppointmentImpl* m_appt;
};

// Shares the item's RecurData, so edits here change the master's pattern in memory and reach the
// database only when the master is saved.
class RecurrenceImpl final : public IRecurrencePattern {
public:
    RecurrenceImpl(AppointmentImpl* appt, std::shared_ptr<RecurData> p)
        : m_appt(appt), m_p(std::move(p))
    {
        m_appt->AddRef();
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IRecurrencePattern))
            return E_NOINTERFACE;
        *ppv = static_cast<IRecurrencePattern*>(this);
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT

#define KAVRO_LONG_FIELD(Name, field, lo, hi)                        \
    HRESULT get_##Name(LONG* v) override                              \
    {                                                                 \
        if (!v)                                                       \
            return E_POINTER;                                         \
        Lock l(m_appt->GetDb()->Mutex());                             \
        *v = m_p->field;                                              \
        return S_OK;                                                  \
    }                                                                 \
    HRESULT put_##Name(LONG v) override                               \
    {                                                                 \
        if (v < (lo) || v > (hi))                                     \
            return E_INVALIDARG;                                      \
        Lock l(m_appt->GetDb()->Mutex());                             \
        m_p->field = v;                                               \
        return S_OK;                                                  \
    }
#define KAVRO_DATE_FIELD(Name, field)                                \
    HRESULT get_##Name(DATE* v) override                              \
    {                                                                 \
        if (!v)                                                       \
            return E_POINTER;                                         \
        Lock l(m_appt->GetDb()->Mutex());                             \
        *v = m_p->field;                                              \
        return S_OK;                                                  \
    }                                                                 \
    HRESULT put_##Name(DATE v) override                               \
    {                                                                 \
        if (!DateInRange(v))                                          \
            return E_INVALIDARG;                                      \
        Lock l(m_appt->GetDb()->Mutex());                             \
        m_p->field = v;                                               \
        return S_OK;                                                  \
    }
    HRESULT get_RecurrenceType(LONG* v) override
    {
        if (!v)
            return E_POINTER;
        Lock l(m_appt->GetDb()->Mutex());
        *v = m_p->type;
        return S_OK;
    }
    HRESULT put_RecurrenceType(LONG v) override
    {
        // Accepts olRecursDaily through olRecursYearNth except the value 4.
        if (v < olRecursDaily || v > olRecursYearNth || v == 4)
            return E_INVALIDARG;
        Lock l(m_appt->GetDb()->Mutex());
        m_p->type = v;
        return S_OK;
    }
    // Each range is checked before the lock is taken: a mask uses 7 bits (0–127), a day of month
    // 0–31, an instance 0–5 and a month 0–12.
    KAVRO_LONG_FIELD(Interval, interval, 0, 0x7FFFFFFF)
    KAVRO_LONG_FIELD(DayOfWeekMask, mask, 0, 127)
    KAVRO_LONG_FIELD(DayOfMonth, dom, 0, 31)
    KAVRO_LONG_FIELD(Instance, instance, 0, 5)
    KAVRO_LONG_FIELD(MonthOfYear, moy, 0, 12)
    KAVRO_LONG_FIELD(Occurrences, occ, 0, 0x7FFFFFFF)
    KAVRO_DATE_FIELD(PatternStartDate, pstart)
    KAVRO_DATE_FIELD(PatternEndDate, pend)
    KAVRO_DATE_FIELD(StartTime, stime)
    KAVRO_DATE_FIELD(EndTime, etime)
#undef KAVRO_LONG_FIELD
#undef KAVRO_DATE_FIELD
    HRESULT get_NoEndDate(VARIANT_BOOL* v) override
    {
        if (!v)
            return E_POINTER;
        Lock l(m_appt->GetDb()->Mutex());
        *v = m_p->noEnd ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_NoEndDate(VARIANT_BOOL v) override
    {
        Lock l(m_appt->GetDb()->Mutex());
        // Any nonzero VARIANT_BOOL counts as true.
        m_p->noEnd = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Exceptions(IExceptions** out) override
    {
        if (!out)
            return E_POINTER;
        *out = new ExceptionsImpl(m_appt);
        return S_OK;
    }
    HRESULT GetOccurrence(DATE start, IAppointment** out) override
    {
        // Unlike the exception path, this rejects dates outside the pattern's day range.
        return NewOccurrence(m_appt, start, true, out);
    }

private:
    ~RecurrenceImpl() { m_appt->Release(); }
    AppointmentImpl* m_appt;
    std::shared_ptr<RecurData> m_p;
};

// Reuses the item's existing pattern; otherwise it creates a default pattern derived from the
// appointment's Start and End and attaches it to the item.
HRESULT AppointmentImpl::GetRecurrencePattern(IRecurrencePattern** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    Lock l(m_db->Mutex());
    // Occurrences have no pattern of their own.
    if (m_master)
        return E_FAIL;
    if (!m_data->pattern) {
        auto p = std::make_shared<RecurData>();
        Props props(m_data->props);
        const DATE start = props.Real(kStart), end = props.Real(kEnd);
        SYSTEMTIME st{};
        if (VariantTimeToSystemTime(start, &st)) {
            // Bit n stands for weekday n, with Sunday as bit 0; a start on Wednesday the 15th
            // gives mask 1<<3 = 8, dom 15 and instance (15-1)/7+1 = 3.
            p->mask = 1 << st.wDayOfWeek;
            p->dom = st.wDay;
            p->moy = st.wMonth;
            p->instance = (st.wDay - 1) / 7 + 1;
        }
        // The whole part of the DATE is the day, and the absolute value of the fraction is the
        // time of day; a start of 45000.75 gives pstart 45000 and stime 0.75 (18:00), and for a
        // negative DATE such as -1.25 the time is still 0.25.
        p->pstart = std::trunc(start);
        p->stime = std::fabs(start - std::trunc(start));
        p->etime = std::fabs(end - std::trunc(end));
        m_data->pattern = std::move(p);
    }
    *out = new RecurrenceImpl(this, m_data->pattern);
    return S_OK;
}

// Builds an occurrence object either from a matching non-deleted exception or from the master with
// its times moved to `original`.
HRESULT NewOccurrence(AppointmentImpl* master, DATE original, bool checkRange, IAppointment** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    Lock l(master->GetDb()->Mutex());
    ItemData& m = master->Data();
    if (!m.savedRecurring || !m.pattern)
        return E_FAIL;
    if (checkRange) {
        // The check compares whole days, so any time on the pattern's start or end day passes, and
        // the end is ignored when noEnd is set.
        if (!DateInRange(original) || std::floor(original) < std::floor(m.pattern->pstart) ||
            (!m.pattern->noEnd && std::floor(original) > std::floor(m.pattern->pend)))
            return E_INVALIDARG;
    }
    auto data = std::make_shared<ItemData>();
    data->kind = olAppointmentItem;
    // The occurrence carries its master's OID.
    data->oid = m.oid;
    const ExcData* found = nullptr;
    // Deleted exceptions are skipped, so their occurrence falls back to the master's properties.
    for (const auto& e : m.exceptions)
        if (SameInstant(e.original, original) && !e.deleted)
            found = &e;
    if (found) {
        data->props = found->props;
    } else {
        data->props = m.props;
        Props p(data->props);
        // The master's duration is kept; for example, a start of 45000.375 and an end of
        // 45000.4375 give a length of 0.0625, so an original of 45007.375 ends at 45007.4375.
        const double length = p.Real(kEnd) - p.Real(kStart);
        p.SetReal(kStart, original);
        p.SetReal(kEnd, original + length);
    }
    *out = new AppointmentImpl(master->GetDb(), std::move(data), master, original);
    return S_OK;
}

}  // namespace

// The item kind selects the object type, and the object is returned with its initial reference
// owned by the caller; any other kind gives E_INVALIDARG and leaves *out unchanged.
HRESULT NewItemObject(const std::shared_ptr<Db>& db, std::shared_ptr<ItemData> data,
                      IUnknown** out)
{
    if (data->kind == olContactItem)
        *out = static_cast<IContact*>(new ContactImpl(db, std::move(data)));
    else if (data->kind == olAppointmentItem)
        *out = static_cast<IAppointment*>(new AppointmentImpl(db, std::move(data)));
    else
        return E_INVALIDARG;
    return S_OK;
}

}  // namespace poom
}  // namespace plat
