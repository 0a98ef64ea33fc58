// Any bytes as a MIME message file imported into a store of a scratch device root:
// the import never crashes or reads past the input, and a message it imports can be
// exported again (and is then deleted, so the store stays small).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/ScratchDir.h"
#include "Platform/DeviceRoot.h"
#include "Platform/Provisioning.h"
#include "tools/handset/Eml.h"
#include "tools/handset/Mapi.h"

using namespace plat;

namespace {

struct Scratch {
    handset::Handset h;
    std::string inboxId;
    Scratch()
    {
        SetDeviceRoot(fuzz::ScratchDir("eml"));
        Email2Account a;
        a.guid = u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}";
        a.serviceName = u"Fuzz";
        a.serviceType = u"IMAP4";
        a.replyAddress = u"fuzz@example.org";
        if (DMProcessConfigXML(BuildEmail2AddDocument(a).c_str(),
                                     CFGFLAG_PROCESS, nullptr) != S_OK ||
            !h.Open())
            abort();
        handset::Ref<IMsgStore> store;
        if (!h.OpenStoreByName("Fuzz", &store.p) || !h.OpenFolderPath(store.p, "Inbox", &inboxId))
            abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Scratch* s = new Scratch;
    const std::string mime(reinterpret_cast<const char*>(data), size);
    handset::EmlImportResult imported;
    std::string why;
    const bool ok = handset::ImportEml(s->h, s->inboxId, mime, &imported, &why);
    if (!imported.entryId.empty()) {
        if (ok) {
            handset::EmlExportResult exported;
            if (!handset::ExportEml(s->h, imported.entryId, &exported, &why))
                abort();  // what was imported must export
        }
        handset::Ref<IMAPIFolder> inbox;
        if (s->h.OpenEntry(s->inboxId, MAPI_FOLDER, &inbox.p)) {
            SBinary b{static_cast<ULONG>(imported.entryId.size()),
                            reinterpret_cast<LPBYTE>(imported.entryId.data())};
            ENTRYLIST list{1, &b};
            inbox->DeleteMessages(&list, 0, nullptr, 0);
        }
    }
    return 0;
}
