// CDeviceRegistry: what the server knows of each handset, keyed by (service
// user, the handset account's Local A): the database identity it agreed to,
// the mappings of server objects to the handset's ids, the handset's own ADDs,
// and which connection is that device's live session.
//
// Kept in memory; with a state database (SetStateDb, before the first use) a
// device is loaded from it on first use and written back by Save, so a handset
// keeps its agreed database across server restarts.
//
// Threads: the registry's operations may be called from any thread. A
// DeviceState is shared by the sessions of its device (an older one may still
// be ending): hold its `mutex` while reading or changing it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "Items/Account.h"

namespace kserver {

// One server object as the device knows it.
struct Mapping {
    enum Op { kNone = 0, kAdd = 1, kRead = 2, kDelete = 3 };
    uint64_t sid = 0;
    uint64_t parent = 0;            // sid of the folder (0: the account)
    bool folder = false;
    uint64_t hid = 0xFFFFFFFFull;   // the handset's id; UNDEF while unknown
    uint32_t type = 0;              // the item type as acknowledged
    bool confirmed = false;         // acknowledged with 1000 on the current identity
    bool inFlight = false;          // `op` sent and not yet acknowledged
    int op = kNone;
    uint32_t bytes = 0;             // size of the command in flight
    uint32_t attempts = 0;
    uint64_t lastSend = 0;          // seconds (monotonic)
    bool failed = false;            // given up (or refused) until its source changes
    int readSent = -1;              // read state the handset has: -1 unknown, 0, 1
};

struct DeviceState {
    std::mutex mutex;
    bool hasIdentity = false;
    uint32_t identity = 0;
    std::map<uint64_t, Mapping> mappings;   // by sid
    // The handset's ADDs already applied: (its Local, its Parent, type) -> sid.
    std::map<std::tuple<uint64_t, uint64_t, uint32_t>, uint64_t> handsetAdds;
    std::unique_ptr<CMAAccount> account;    // the handset's last account
    std::set<uint64_t> suppressed;          // objects never pushed to this device (its own Trash copies)
};

class CStateDb;

class CDeviceRegistry {
public:
    void SetStateDb(CStateDb* db) { m_db = db; }
    // Writes the state of (user, A) to the database; the caller holds state.mutex.
    // True without a database.
    bool Save(const std::string& user, uint64_t account, const DeviceState& state);

    // The state of (user, A), created on first use.
    std::shared_ptr<DeviceState> Device(const std::string& user, uint64_t account);

    // Makes `conn` the live session of (user, A); returns the connection it
    // replaces (0: none, or `conn` itself).
    uint64_t Claim(const std::string& user, uint64_t account, uint64_t conn);
    // Forgets `conn` as the live session of (user, A) if it still is.
    void Release(const std::string& user, uint64_t account, uint64_t conn);

private:
    using Key = std::pair<std::string, uint64_t>;
    struct Entry {
        std::shared_ptr<DeviceState> state = std::make_shared<DeviceState>();
        uint64_t liveConn = 0;
    };
    mutable std::mutex m_mutex;
    std::map<Key, Entry> m_devices;
    CStateDb* m_db = nullptr;
};

}  // namespace kserver
