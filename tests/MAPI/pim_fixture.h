// Fixture of the contacts, calendar, task and note tests: the adapter's fixture plus
// a second application object of the contacts/calendar database (the "user's" view
// of what the adapter wrote) and helpers that add and read items through the
// adapter as the engine does.
#pragma once

#include <memory>
#include <string>

#include "Items/Calendar.h"
#include "Items/Contact.h"
#include "Items/TaskNote.h"
#include "Platform/Poom.h"
#include "Platform/Time.h"
#include "adapter_fixture.h"
#include "tests/Platform/TzScope.h"

namespace adaptertest {

// Holds one COM reference and releases it on destruction; it cannot be copied, so a reference is
// never released twice.
template <class T>
struct PoomRef {
    T* p = nullptr;
    PoomRef() = default;
    explicit PoomRef(T* q) : p(q) {}
    ~PoomRef()
    {
        if (p)
            p->Release();
    }
    PoomRef(const PoomRef&) = delete;
    PoomRef& operator=(const PoomRef&) = delete;
    T* operator->() const { return p; }
    // Meant to be passed to a call that fills in a new reference while p is still null.
    T** out() { return &p; }
    // For QueryInterface and similar calls that take a void** out-parameter.
    void** outVoid() { return reinterpret_cast<void**>(&p); }
    explicit operator bool() const { return p != nullptr; }
};

// Takes ownership of the BSTR and frees it; the length comes from SysStringLen, so embedded null
// characters are kept, and a null BSTR yields an empty string.
inline std::u16string TakeText(BSTR s)
{
    std::u16string out = s ? std::u16string(s, SysStringLen(s)) : std::u16string();
    SysFreeString(s);
    return out;
}

// Copies up to the first null character.
inline std::u16string Text(const CRMString& s) { return std::u16string(static_cast<const WCHAR*>(s)); }

class PimTest : public AdapterTest {
protected:
    // The user's application logs off and is released before the base TearDown destroys the
    // adapter and the device root.
    void TearDown() override
    {
        if (m_app) {
            m_app->Logoff();
            m_app->Release();
            m_app = nullptr;
        }
        AdapterTest::TearDown();
    }
    // The user's application object (logged on without a window).
    IPOutlookApp* App()
    {
        // Created and logged on the first time it is needed; later calls return the same object.
        if (!m_app) {
            void* p = nullptr;
            EXPECT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp, &p), S_OK);
            m_app = static_cast<IPOutlookApp*>(p);
            EXPECT_EQ(m_app->Logon(nullptr), S_OK);
        }
        return m_app;
    }
    template <class T>
    void Fetch(uint64_t oid, REFIID iid, PoomRef<T>& out)
    {
        PoomRef<IUnknown> unknown;
        // The OID is narrowed to LONG for GetItemFromOid.
        ASSERT_EQ(App()->GetItemFromOid(static_cast<LONG>(oid), unknown.out()), S_OK);
        ASSERT_EQ(unknown->QueryInterface(iid, out.outVoid()), S_OK);
    }
    void SetKind(uint32_t kind) { m_adapter->SetPeerMAPI(nullptr, static_cast<HOVRA_MAPI_TYPE>(kind)); }

    // CommandAdd of a contact or appointment; the OID in *oid.
    MSG_INTERFACE_RET_CODE AddPim(const CItemBase& item, MESSAGE_ITEM_TYPE type, uint64_t* oid = nullptr,
                                  uint64_t parent = 0)
    {
        CDBFTItem original;
        original.Descr.Type = type;
        // Without an explicit parent, contacts go to the contacts folder and every other type goes
        // to the calendar folder.
        original.Descr.Parent = parent ? parent
                                       : (type == ITEM_TYPE_CONTACT ? POOM_CONTACTS_FOLDER_ID
                                                                    : POOM_CALENDAR_FOLDER_ID);
        CDBFTItem* added = &original;
        const MSG_INTERFACE_RET_CODE r = m_adapter->CommandAdd(added, &item);
        // Read from whichever descriptor CommandAdd left in place, whether it is the original or a
        // new one.
        if (oid)
            *oid = added->Descr.Local;
        if (added != &original) {
            // Keeps only the most recent new descriptor; the previous one is deleted on each such
            // add.
            m_lastAdded.reset(added);
        }
        return r;
    }
    // GetItem of a contact or appointment by OID.
    template <class T>
    std::unique_ptr<T> Read(uint64_t oid, MESSAGE_ITEM_TYPE type, MSG_INTERFACE_RET_CODE* result = nullptr)
    {
        CDBFTItem d;
        d.Descr.Type = type;
        d.Descr.Local = oid;
        d.Descr.Parent = type == ITEM_TYPE_CONTACT ? POOM_CONTACTS_FOLDER_ID : POOM_CALENDAR_FOLDER_ID;
        CItemBase* out = nullptr;
        const MSG_INTERFACE_RET_CODE r = m_adapter->GetItem(&d, &out, 0);
        // With a result pointer the call may fail quietly so a test can check the code; without
        // one, anything but OK fails the test.
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, MSG_INTERFACE_RET_OK);
        return std::unique_ptr<T>(dynamic_cast<T*>(out));
    }
    MSG_INTERFACE_RET_CODE UpdatePim(uint64_t oid, MESSAGE_ITEM_TYPE type, const CItemBase& item)
    {
        CDBFTItem d;
        d.Descr.Type = type;
        d.Descr.Local = oid;
        d.Descr.Parent = type == ITEM_TYPE_CONTACT ? POOM_CONTACTS_FOLDER_ID : POOM_CALENDAR_FOLDER_ID;
        return m_adapter->CommandUpdate(&d, &item);
    }
    MSG_INTERFACE_RET_CODE DeletePim(uint64_t oid, MESSAGE_ITEM_TYPE type)
    {
        CDBFTItem d;
        d.Descr.Type = type;
        d.Descr.Local = oid;
        d.Descr.Parent = type == ITEM_TYPE_CONTACT ? POOM_CONTACTS_FOLDER_ID : POOM_CALENDAR_FOLDER_ID;
        return m_adapter->CommandDelete(&d);
    }

    IPOutlookApp* m_app = nullptr;
    std::unique_ptr<CDBFTItem> m_lastAdded;
};

}  // namespace adaptertest
