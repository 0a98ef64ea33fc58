// Any bytes (as UTF-8) as a provisioning document, applied to a scratch device root:
// DMProcessConfigXML never crashes, and a document it accepts leaves a store table
// that can be read.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/ScratchDir.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/Provisioning.h"

using namespace plat;

namespace {

IMAPISession* Session()
{
    static IMAPISession* session = [] {
        SetDeviceRoot(fuzz::ScratchDir("email2"));
        IMAPISession* s = nullptr;
        if (MAPIInitialize(nullptr) != S_OK ||
            MAPILogonEx(0, nullptr, nullptr, 0x62, &s) != S_OK)
            abort();
        return s;
    }();
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IMAPISession* session = Session();
    const std::u16string doc =
        Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    LPWSTR out = nullptr;
    const HRESULT hr = DMProcessConfigXML(doc.c_str(), CFGFLAG_PROCESS, &out);
    if (hr == S_OK && !out)
        abort();  // an accepted document is echoed back
    delete[] out;
    if (hr == S_OK) {
        IMAPITable* t = nullptr;
        LPSRowSet rows = nullptr;
        if (session->GetMsgStoresTable(0, &t) != S_OK ||
            HrQueryAllRows(t, nullptr, nullptr, nullptr, 0, &rows) != S_OK)
            abort();
        FreeProws(rows);
        t->Release();
    }
    return 0;
}
