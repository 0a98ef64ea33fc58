// CSessionPlugIns: what the server-mode transport of one session asks of its
// application: it runs as a server on an accepted socket (raw link, client mode
// mask 0). Nothing else of the engine's plug-in manager is used.
//
// Threads: the session's thread only.
#pragma once

#include "kavrolib/src/EngineInterfaces.h"

namespace kserver {

class CSessionPlugIns final : public IPlugInManager {
public:
    explicit CSessionPlugIns(int socket) : m_socket(static_cast<unsigned>(socket)) {}

    int IsServer() override { return 1; }
    unsigned GetExternalSocket() override { return m_socket; }
    void GetKavroUserData(_SKavroUserData&) override {}
    IMAMailPIM* GetDataSource(ULONGLONG, MA_ACCOUNT_TYPE) override { return nullptr; }
    CRMOsThread* CreateEngineThread() override { return nullptr; }
    unsigned GetClientModeMask() override { return m_mask; }
    void SetClientModeMask(unsigned mask) override { m_mask = mask; }
    void SetServerAccount(CMAAccount*) override {}
    void GetServerAccount(CMAAccount&) override {}

private:
    unsigned m_socket;
    unsigned m_mask = 0;
};

}  // namespace kserver
