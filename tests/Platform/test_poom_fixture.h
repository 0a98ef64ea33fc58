// Shared fixture of the contacts/calendar tests: a fresh device root and a logged-on
// application object, plus small helpers.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Platform/DeviceRoot.h"
#include "Platform/Poom.h"
#include "Platform/PoomFaults.h"

namespace poomtest {

using namespace plat;

// A BSTR for the duration of a full expression.
class Bstr {
public:
    // The explicit length is passed, so the BSTR holds the whole u16string instead of stopping at
    // an embedded null.
    explicit Bstr(const std::u16string& s) : m_s(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    ~Bstr() { SysFreeString(m_s); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // This lets a temporary such as Bstr(u"Own") go straight into a setter; the string is freed at
    // the end of that full expression, so the callee must not keep the pointer.
    operator BSTR() const { return m_s; }

private:
    BSTR m_s;
};

// Takes a BSTR handed out by a getter.
inline std::u16string Take(BSTR s)
{
    // A null BSTR gives an empty string, and the BSTR is freed either way, so the caller owns
    // nothing afterwards.
    std::u16string out = s ? std::u16string(s, SysStringLen(s)) : std::u16string();
    SysFreeString(s);
    return out;
}

// Returns null when unk is null or the query fails. It never releases unk; the caller owns the
// returned reference.
template <class T>
T* As(IUnknown* unk, REFIID iid)
{
    void* p = nullptr;
    if (!unk || unk->QueryInterface(iid, &p) != S_OK)
        return nullptr;
    return static_cast<T*>(p);
}

class PoomFixture : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place. The device root is set before NewApp, so the
    // application object works under this test's own directory.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavro-poom-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        SetDeviceRoot(m_root);
        m_app = NewApp();
        ASSERT_NE(m_app, nullptr);
    }
    // The application object is released before the device root is cleared and its directory
    // deleted; the error_code overload keeps a failed removal from throwing.
    void TearDown() override
    {
        if (m_app)
            m_app->Release();
        ClearPoomFaults();
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    // The window passed to Logon is the one notifications are posted to, as the process tests use
    // it. A failed Logon releases the object so nothing leaks.
    static IPOutlookApp* NewApp(HWND hwnd = nullptr)
    {
        void* p = nullptr;
        if (CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp,
                             &p) != S_OK)
            return nullptr;
        auto* app = static_cast<IPOutlookApp*>(p);
        if (app->Logon(hwnd) != S_OK) {
            app->Release();
            return nullptr;
        }
        return app;
    }

    // The IUnknown from CreateItem is released after the query, so the caller holds only the typed
    // reference, or null if either step fails.
    template <class T>
    T* Create(INT kind, REFIID iid)
    {
        IUnknown* unk = nullptr;
        if (m_app->CreateItem(kind, &unk) != S_OK)
            return nullptr;
        T* t = As<T>(unk, iid);
        unk->Release();
        return t;
    }

    // Takes the application object as a parameter, so an item saved through one object can be
    // reopened through another.
    template <class T>
    T* Open(IPOutlookApp* app, LONG oid, REFIID iid)
    {
        IUnknown* unk = nullptr;
        if (app->GetItemFromOid(oid, &unk) != S_OK)
            return nullptr;
        T* t = As<T>(unk, iid);
        unk->Release();
        return t;
    }

    std::string m_root;
    IPOutlookApp* m_app = nullptr;
};

}  // namespace poomtest
