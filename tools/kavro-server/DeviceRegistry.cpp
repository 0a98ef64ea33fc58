/*
 * Keeps one shared DeviceState per (user, account) and the id of its live connection, all under a
 * single mutex. Device creates state on first use and, with a database, loads it; Claim and
 * Release pass the live slot between connections.
 */
#include "tools/kavro-server/DeviceRegistry.h"

#include "tools/kavro-server/StateDb.h"

namespace kserver {

std::shared_ptr<DeviceState> CDeviceRegistry::Device(const std::string& user, uint64_t account)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_devices.find(Key(user, account));
    if (it != m_devices.end())
        return it->second.state;
    // Inserting default-constructs a fresh DeviceState; loading it under the registry lock keeps
    // other callers from seeing it half-filled.
    Entry& e = m_devices[Key(user, account)];
    if (m_db)
        m_db->LoadDevice(user, account, *e.state);
    return e.state;
}

bool CDeviceRegistry::Save(const std::string& user, uint64_t account, const DeviceState& state)
{
    return m_db ? m_db->SaveDevice(user, account, state) : true;
}

uint64_t CDeviceRegistry::Claim(const std::string& user, uint64_t account, uint64_t conn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry& d = m_devices[Key(user, account)];
    const uint64_t older = d.liveConn;
    d.liveConn = conn;
    return older == conn ? 0 : older;
}

void CDeviceRegistry::Release(const std::string& user, uint64_t account, uint64_t conn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_devices.find(Key(user, account));
    // Only the current owner clears the slot, so an older session that ends after a newer Claim
    // leaves the newer one in place.
    if (it != m_devices.end() && it->second.liveConn == conn)
        it->second.liveConn = 0;
}

}  // namespace kserver
