// Small helpers of the store adapter's implementation files: owning wrappers of
// store objects and property blocks, property reads, and the store's date rules.
// Internal to pimstore.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Common/RMUtils.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/DBItem.h"
#include "Platform/MessageStore.h"

namespace pimimpl {

using namespace plat;

// Holds one reference of a store object and releases it.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : m_p(p) {}
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    void reset(T* p = nullptr)
    {
        if (m_p)
            m_p->Release();
        m_p = p;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** out()
    {
        reset();
        return &m_p;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    LPUNKNOWN* outUnknown() { return reinterpret_cast<LPUNKNOWN*>(out()); }
    T* release()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p = nullptr;
};

// A MAPIAllocateBuffer block.
template <class T>
class Block {
public:
    Block() = default;
    ~Block() { reset(); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    void reset()
    {
        if (m_p)
            MAPIFreeBuffer(m_p);
        m_p = nullptr;
    }
    T* get() const { return m_p; }
    T** out()
    {
        reset();
        return &m_p;
    }
    T& operator[](size_t i) const { return m_p[i]; }

private:
    T* m_p = nullptr;
};

// A row set from QueryRows / HrQueryAllRows.
class Rows {
public:
    Rows() = default;
    ~Rows() { reset(); }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    void reset()
    {
        if (m_p)
            FreeProws(m_p);
        m_p = nullptr;
    }
    LPSRowSet* out()
    {
        reset();
        return &m_p;
    }
    ULONG count() const { return m_p ? m_p->cRows : 0; }
    const SRow& operator[](ULONG i) const { return m_p->aRow[i]; }

private:
    LPSRowSet m_p = nullptr;
};

// A property tag array on the stack.
class Tags {
public:
    Tags(std::initializer_list<ULONG> tags) : m_data(tags.size() + 1)
    {
        m_data[0] = static_cast<ULONG>(tags.size());
        size_t i = 1;
        for (ULONG t : tags)
            m_data[i++] = t;
    }
    LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(m_data.data()); }

private:
    std::vector<ULONG> m_data;
};

// The value of `tag` in a row or property array; null when absent or an error value.
inline const SPropValue* FindProp(const SPropValue* props, ULONG count, ULONG tag)
{
    for (ULONG i = 0; i < count; ++i)
        if (props[i].ulPropTag == tag)
            return &props[i];
    return nullptr;
}
inline const SPropValue* FindProp(const SRow& row, ULONG tag)
{
    return FindProp(row.lpProps, row.cValues, tag);
}

inline CRMString PropText(const SPropValue* v)
{
    if (!v)
        return CRMString();
    if (PROP_TYPE(v->ulPropTag) == PT_UNICODE)
        return CRMString(v->Value.lpszW);
    if (PROP_TYPE(v->ulPropTag) == PT_STRING8)
        return CRMString(v->Value.lpszA);
    return CRMString();
}

inline ULONG PropLong(const SPropValue* v, ULONG fallback = 0)
{
    return v && PROP_TYPE(v->ulPropTag) == PT_LONG ? v->Value.ul : fallback;
}

inline HRESULT GetProps(IMAPIProp* obj, Tags&& tags, ULONG* count, Block<SPropValue>& values)
{
    return obj->GetProps(tags.get(), MAPI_UNICODE, count, values.out());
}

// Frees the descriptors (with their contents) appended to a listing after `first`:
// a listing that fails hands out none of what it had made.
inline void DropAppended(CRMArray<CDBFTItem*, CDBFTItem*&>& out, int first)
{
    while (out.GetSize() > first) {
        CDBFTItem* d = out[out.GetSize() - 1];
        delete d->m_pItem;
        delete d;
        out.RemoveAt(out.GetSize() - 1);
    }
}

// Sets the properties; true only when the call succeeded and the store refused none.
inline bool SetPropsChecked(IMAPIProp* obj, ULONG count, SPropValue* props)
{
    LPSPropProblemArray problems = nullptr;
    const HRESULT hr = obj->SetProps(count, props, &problems);
    const bool ok = SUCCEEDED(hr) && (!problems || problems->cProblem == 0);
    if (problems)
        MAPIFreeBuffer(problems);
    return ok;
}

inline SPropValue TextProp(ULONG tag, const WCHAR* text)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<WCHAR*>(text ? text : u"");
    return v;
}
inline SPropValue LongProp(ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}
inline SPropValue BoolProp(ULONG tag, bool value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.b = value ? 1 : 0;
    return v;
}
inline SPropValue TimeProp(ULONG tag, const FILETIME& ft)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ft = ft;
    return v;
}

// The store's dates: a year outside 1901..2105 makes the whole date zero.
constexpr WORD kFirstStoreYear = 1901;
constexpr WORD kLastStoreYear = 2105;

inline SYSTEMTIME StoreDate(const SPropValue* v)
{
    SYSTEMTIME st{};
    if (!v || PROP_TYPE(v->ulPropTag) != PT_SYSTIME)
        return st;
    if (!CRMUtils::FileTimeToSystemTime(&v->Value.ft, &st) || st.wYear < kFirstStoreYear ||
        st.wYear > kLastStoreYear)
        std::memset(&st, 0, sizeof st);
    return st;
}

inline DWORD StoreTimeT(const SPropValue* v)
{
    if (!v || PROP_TYPE(v->ulPropTag) != PT_SYSTIME)
        return 0;
    return CRMUtils::TimeTFromFt(v->Value.ft.dwLowDateTime, v->Value.ft.dwHighDateTime);
}

// A SYSTEMTIME as a store time; false for an empty or invalid date.
inline bool ToFileTime(const SYSTEMTIME& st, FILETIME& ft)
{
    if (st.wYear == 0)
        return false;
    return CRMUtils::SystemTimeToFileTime(&st, &ft);
}

inline DbgLogger& SilentLogger()
{
    static DbgLogger* silent = new DbgLogger(-1);
    return *silent;
}

inline DbgLogger& Log(DbgLogger* logger, int level, const char* file, int line)
{
    return (logger ? *logger : SilentLogger()).Start(level, file, line);
}

}  // namespace pimimpl

#define PIMLOG(level) ::pimimpl::Log(m_pLogger, level, __FILE__, __LINE__)
