/*
 * Runs a CTestFolderTree for a test. Start builds it on m_dir, initialises it with the host as
 * both interfaces and with the driver's account descriptor, then connects. Step runs one Work
 * call, drains the PDs the tree received into m_pds and reconnects after a comm error.
 */
#include "FtDriver.h"

#include "Platform/CodePage.h"

namespace ftharness {

CFtDriver::CFtDriver(DbgLogger* logger, std::string dir, CFakeMailPIM& store, CFakeHost& host)
    : m_logger(logger), m_dir(std::move(dir)), m_store(store), m_host(host)
{
    m_host.store = &m_store;
    m_accDescr.Descr = D(m_store.AccountLocal(), UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
}

// The tree goes before the account descriptor it keeps in its database.
CFtDriver::~CFtDriver() { m_tree.reset(); }

FT_RET CFtDriver::Start()
{
    m_tree = std::make_unique<CTestFolderTree>(m_logger, CRMString(plat::Utf8ToWide(m_dir).c_str()));
    const FT_RET init = m_tree->Init(&m_host, &m_host, &m_accDescr, nullptr);
    if (init != FT_RET_OK) return init;
    return m_tree->Connect();
}

FT_RET CFtDriver::Restart()
{
    // Resetting first lets the old tree save and release its database before the new one opens the
    // same directory.
    m_tree.reset();
    return Start();
}

FT_RET CFtDriver::Step()
{
    if (!m_tree) return FT_RET_FATAL;
    m_last = m_tree->Work(m_phase);
    CPrivateData pd;
    while (m_tree->TakeReceivedPD(pd)) m_pds.push_back(pd);
    // The step still returns FT_RET_COMM_ERROR; Connect's result is ignored, and only the
    // reconnect count goes up.
    if (m_last == FT_RET_COMM_ERROR) {
        ++m_reconnects;
        (void)m_tree->Connect();
    }
    return m_last;
}

bool CFtDriver::StepUntil(const std::function<bool()>& done, int maxSteps)
{
    for (int i = 0; i < maxSteps; ++i) {
        if (done()) return true;
        (void)Step();
    }
    return done();
}

FT_RET CFtDriver::HandPD(const CPrivateData& pd)
{
    return m_tree ? m_tree->QueuePD(pd) : FT_RET_FATAL;
}

std::vector<CPrivateData> CFtDriver::TakeReceivedPDs()
{
    std::vector<CPrivateData> out;
    out.swap(m_pds);
    return out;
}

}  // namespace ftharness
