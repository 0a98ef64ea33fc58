// CFtDriver: plays the controller for a folder tree under test, over the
// in-process link. It owns the account descriptor (as the controller does),
// makes a CTestFolderTree on a directory, initialises and connects it, steps it
// (reconnecting on FT_RET_COMM_ERROR, as the controller's error handling does),
// hands PDs over both ways and restarts the tree on the same directory.
//
// Threads: one test thread. The store and host outlive the driver.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FtHarness.h"
#include "kavrolib/FolderTree/src/PrivateData.h"

namespace ftharness {

class CFtDriver {
public:
    CFtDriver(DbgLogger* logger, std::string dir, CFakeMailPIM& store, CFakeHost& host);
    ~CFtDriver();
    CFtDriver(const CFtDriver&) = delete;
    CFtDriver& operator=(const CFtDriver&) = delete;

    // Makes the folder tree, Init and Connect; the first failing result, else FT_RET_OK.
    FT_RET Start();
    // Deletes the folder tree (it saves its database) and starts a new one on the
    // same directory.
    FT_RET Restart();
    // One work step; on FT_RET_COMM_ERROR the tree is connected again. Every PD
    // the folder tree received is collected. The step's result.
    FT_RET Step();
    // Steps until `done` holds, at most `maxSteps` steps; whether it held.
    bool StepUntil(const std::function<bool()>& done, int maxSteps = 100);
    // A PD for the peer, as the controller queues it.
    FT_RET HandPD(const CPrivateData& pd);
    // The PDs received since the last call.
    std::vector<CPrivateData> TakeReceivedPDs();

    CTestFolderTree* Tree() { return m_tree.get(); }
    CDBFTItem& AccountDescr() { return m_accDescr; }
    int Reconnects() const { return m_reconnects; }
    FT_RET LastResult() const { return m_last; }
    DWORD Phase() const { return m_phase; }

private:
    DbgLogger* m_logger;
    std::string m_dir;
    CFakeMailPIM& m_store;
    CFakeHost& m_host;
    CDBFTItem m_accDescr;
    std::unique_ptr<CTestFolderTree> m_tree;
    std::vector<CPrivateData> m_pds;
    int m_reconnects = 0;
    FT_RET m_last = FT_RET_OK;
    DWORD m_phase = 0;
};

}  // namespace ftharness
