// The accounts kavro-sync runs, kept in "kavro-sync.accounts" of the application
// directory: a count and serialized CMAAccounts in a two-copy safe file (written
// owner-only, each save durable before it returns), so a kill at any moment leaves
// a loadable file. The file holds no password: a password is supplied for each run.
//
// Threads: one object per thread; the caller serialises saves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Items/Account.h"
#include "tools/kavro-sync/SyncOptions.h"

namespace ksync {

// The Local of a new account: (tick + 65535) in 32 bits, moved on while it equals 0,
// 65535, 0xFFFFFFFF, the Local of a known account, or names an existing folder of
// the application directory (`appDir` native path; empty: not checked).
uint64_t NewAccountLocal(uint32_t tick, const std::vector<uint64_t>& known, const std::string& appDir);

// Copies what the server may change in an account (the rule lock, the folder kinds
// and the eleven folder rules) from `changed` into `stored`.
void CopyServerChangedFields(const CMAAccount& changed, CMAAccount& stored);

// The account as kavro-sync runs it: schedule always on, no item limit unless
// configured, the folder kinds, subfolders and the Inbox rules from the options, clean-up off,
// deletions on the handset sent to the server only with delete_on_server. `local`
// is kept. The password is set from the options (it is not saved).
CMAAccount BuildAccount(const AccountOptions& options, uint64_t local);

class AccountStore {
public:
    // `path` is the native path of the file's base name (the copies are path + "0"/"1").
    explicit AccountStore(std::string path) : m_path(std::move(path)) {}

    // Loads the file; a missing file is an empty list (true). False for a file that
    // exists but holds no valid copy or does not parse.
    bool Load(std::string& error);
    // Saves every account (passwords blanked), 0600, durably.
    bool Save(std::string& error);

    std::vector<CMAAccount>& Accounts() { return m_accounts; }
    // The account named `name` (case-sensitive), or null.
    CMAAccount* Find(const std::string& name);
    // Adds or replaces the account with the options' name. A new one gets a Local
    // from NewAccountLocal; an existing one keeps its Local.
    CMAAccount& Upsert(const AccountOptions& options, uint32_t tick, const std::string& appDir);
    bool Remove(const std::string& name);

private:
    std::string m_path;
    std::vector<CMAAccount> m_accounts;
};

std::string Utf8(const CRMString& s);
CRMString Wide(const std::string& utf8);

}  // namespace ksync
