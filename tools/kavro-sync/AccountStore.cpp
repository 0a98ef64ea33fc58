/*
 * Keeps kavro-sync's accounts in memory and moves them to and from a two-copy safe file. Load
 * reads a little-endian header of magic, version and count, then one length-prefixed serialized
 * CMAAccount per account; Save writes the same layout with passwords blanked. BuildAccount turns
 * the options into a complete account, NewAccountLocal picks a free Local for a new one, and
 * Upsert combines the two on the in-memory list, which needs a Save afterwards to persist.
 */
#include "tools/kavro-sync/AccountStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "Common/RMSafeFile.h"
#include "Platform/CodePage.h"

namespace ksync {
namespace {

constexpr uint32_t kFileMagic = 0x4B53594E;  // "KSYN"
constexpr uint32_t kFileVersion = 1;
// Load rejects a header count above this before it reads any record.
constexpr uint32_t kMaxAccounts = 1000;

// Little-endian: 0x01020304 is appended as the bytes 04 03 02 01.
void PutU32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

bool GetU32(const std::vector<unsigned char>& in, size_t& pos, uint32_t& v)
{
    // With fewer than four bytes left this fails without moving pos, so callers report a short
    // file.
    if (in.size() - pos < 4)
        return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(in[pos + i]) << (8 * i);
    pos += 4;
    return true;
}

}  // namespace

std::string Utf8(const CRMString& s)
{
    const WCHAR* p = s;
    // A null buffer is read as an empty string, and the length comes from GetLength rather than
    // from a terminator.
    return plat::WideToUtf8(std::u16string_view(p ? p : u"", static_cast<size_t>(s.GetLength())));
}

CRMString Wide(const std::string& utf8)
{
    const std::u16string w = plat::Utf8ToWide(utf8);
    return CRMString(w.c_str(), static_cast<int>(w.size()));
}

uint64_t NewAccountLocal(uint32_t tick, const std::vector<uint64_t>& known, const std::string& appDir)
{
    // Unsigned arithmetic wraps. Tick 0xFFFF0000 gives 0xFFFFFFFF, which is skipped; the next
    // candidate is 0, also skipped; so the result is 1. Tick 0 gives 65535, which is skipped, so
    // the result is 65536.
    uint32_t candidate = tick + 65535u;
    for (uint64_t guard = 0; guard < 0x100000000ull; ++guard, ++candidate) {
        if (candidate == 0 || candidate == 65535u || candidate == 0xFFFFFFFFu)
            continue;
        if (std::find(known.begin(), known.end(), candidate) != known.end())
            continue;
        if (!appDir.empty()) {
            std::error_code ec;
            // exists returns false when it fails, so an unreadable directory entry does not block
            // the candidate.
            if (std::filesystem::exists(std::filesystem::path(appDir) / std::to_string(candidate), ec))
                continue;
        }
        return candidate;
    }
    return 1;  // unreachable: fewer than 2^32 accounts exist
}

void CopyServerChangedFields(const CMAAccount& changed, CMAAccount& stored)
{
    // Only these fields are copied. Everything else in stored, including its name, Local and
    // password, stays as it was.
    stored.SetLockRules(changed.GetLockRules());
    int flags[FOLDER_TYPE_COUNT];
    changed.GetFolderTypesToSync(flags);
    stored.SetFolderTypesToSync(flags);
    for (unsigned t = 0; t < FOLDER_TYPE_COUNT; ++t) {
        CMASyncRules rules;
        changed.GetRulesForFolderType(static_cast<FOLDER_TYPE>(t), rules);
        stored.SetRulesForFolderType(static_cast<FOLDER_TYPE>(t), rules);
    }
}

CMAAccount BuildAccount(const AccountOptions& o, uint64_t local)
{
    CMAAccount a;
    a.SetType(static_cast<MA_ACCOUNT_TYPE>(o.type));
    a.SetName(Wide(o.name));
    a.SetLocal(local);
    a.SetUser(Wide(o.user));
    a.SetPwd(Wide(o.password));
    a.SetEmail(Wide(o.email));
    a.SetIncUser(Wide(o.user));
    // All seven week days, from minute 0 to minute 1440, so the schedule covers the whole of every
    // day.
    a.SetWeekDaysMask(0x7F);
    a.SetStartMin(0);
    a.SetEndMin(1440);
    a.SetPeriodMin(0);
    a.SetActive(1);
    // A configured maxItems of 0 means no limit rather than zero items.
    a.SetMaxNumberOfItemsToSync(o.maxItems == 0 ? CMAAccount::kNoItemLimit : o.maxItems);
    a.SetScheduleCleanUpMin(0);
    a.SetFlags(o.subfolders ? 0u : 1u);  // bit 0: subfolders are not synchronised
    int flags[FOLDER_TYPE_COUNT] = {};
    // Folder kinds outside the range are dropped without notice.
    for (unsigned k : o.folders)
        if (k < FOLDER_TYPE_COUNT)
            flags[k] = 1;
    flags[FOLDER_TYPE_INBOX] = 1;   // the Inbox and the Outbox are always synchronised
    flags[FOLDER_TYPE_OUTBOX] = 1;
    a.SetFolderTypesToSync(flags);
    for (unsigned t = 0; t < FOLDER_TYPE_COUNT; ++t) {
        CMASyncRules rules;
        a.GetRulesForFolderType(static_cast<FOLDER_TYPE>(t), rules);
        // Every folder kind gets this rule. Only the Inbox also takes the days-back, truncation,
        // attachment and unread-only options.
        rules.m_bDeleteOnMobileOnly = o.deleteOnServer ? 0 : 1;
        if (t == FOLDER_TYPE_INBOX) {
            rules.m_nDaysBack = o.daysBack;
            rules.m_nTruncateSize = o.truncate;
            rules.m_nAttachSize = o.autoDownload;
            rules.m_bUnreadOnly = o.unreadOnly ? 1 : 0;
            rules.m_nCleanupDays = 0;
        }
        a.SetRulesForFolderType(static_cast<FOLDER_TYPE>(t), rules);
    }
    return a;
}

bool AccountStore::Load(std::string& error)
{
    m_accounts.clear();
    std::error_code ec;
    // Either copy existing is enough to try a load. The error code is not looked at, so a failing
    // check counts as absent and gives an empty list.
    const bool any = std::filesystem::exists(m_path + "0", ec) || std::filesystem::exists(m_path + "1", ec);
    if (!any)
        return true;
    CRMSafeFile file;
    if (!file.Open(Wide(m_path), RM_FILE_PROXY_LOAD)) {
        error = "the accounts file " + m_path + " holds no valid copy";
        return false;
    }
    std::vector<unsigned char> data(file.GetSize());
    if (!data.empty() && file.Read(data.data(), static_cast<unsigned>(data.size())) != data.size()) {
        error = "cannot read the accounts file " + m_path;
        return false;
    }
    file.Close();
    size_t pos = 0;
    uint32_t magic = 0, version = 0, count = 0;
    if (!GetU32(data, pos, magic) || magic != kFileMagic || !GetU32(data, pos, version) || version != kFileVersion ||
        !GetU32(data, pos, count) || count > kMaxAccounts) {
        error = "the accounts file " + m_path + " is not a kavro-sync accounts file";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        // The record must fit in the bytes that are left. Comparing size with the remainder,
        // rather than adding size to pos, cannot overflow.
        if (!GetU32(data, pos, size) || size > data.size() - pos) {
            error = "the accounts file " + m_path + " is cut short";
            // Clearing here means a failed load never leaves a partial list behind.
            m_accounts.clear();
            return false;
        }
        CMAAccount a;
        unsigned used = size;
        // The parser gets exactly the record's bytes. Afterwards pos moves by the stored size,
        // whatever AssignItem reports as used.
        if (a.AssignItem(data.data() + pos, &used) != MESSAGE_ITEM_RET_OK) {
            error = "the accounts file " + m_path + " holds a damaged account";
            m_accounts.clear();
            return false;
        }
        pos += size;
        m_accounts.push_back(a);
    }
    return true;
}

bool AccountStore::Save(std::string& error)
{
    std::vector<unsigned char> data;
    PutU32(data, kFileMagic);
    PutU32(data, kFileVersion);
    PutU32(data, static_cast<uint32_t>(m_accounts.size()));
    for (const auto& stored : m_accounts) {
        // Only the copy is blanked, so the in-memory accounts keep their passwords for the rest of
        // the run.
        CMAAccount a(stored);
        a.SetPwd(CRMString());
        a.SetIncPwd(CRMString());
        a.SetOutPwd(CRMString());
        // SerializeItem may report a smaller size; only that many bytes follow the length prefix.
        unsigned size = a.NeedSerializeSpace();
        std::vector<unsigned char> buf(size);
        if (a.SerializeItem(buf.data(), &size) != MESSAGE_ITEM_RET_OK) {
            error = "cannot serialize account " + Utf8(a.GetName());
            return false;
        }
        PutU32(data, size);
        data.insert(data.end(), buf.begin(), buf.begin() + size);
    }
    // Both copies are created owner-only before the safe file writes them.
    const mode_t old = ::umask(077);
    CRMSafeFile file;
    bool ok = file.Open(Wide(m_path), RM_FILE_PROXY_SAVE) &&
              file.Write(data.data(), static_cast<unsigned>(data.size())) == data.size() && file.Flush();
    ::umask(old);
    // chmod also narrows copies that already existed with wider modes, and it runs even when the
    // write failed.
    for (const char* suffix : {"0", "1"})
        ::chmod((m_path + suffix).c_str(), 0600);
    if (!ok)
        error = "cannot write the accounts file " + m_path;
    return ok;
}

CMAAccount* AccountStore::Find(const std::string& name)
{
    // Names are compared as exact UTF-8 bytes, and the first match wins.
    for (auto& a : m_accounts)
        if (Utf8(a.GetName()) == name)
            return &a;
    return nullptr;
}

CMAAccount& AccountStore::Upsert(const AccountOptions& options, uint32_t tick, const std::string& appDir)
{
    // An existing account is rebuilt entirely from the options and keeps only its Local.
    if (CMAAccount* existing = Find(options.name)) {
        *existing = BuildAccount(options, existing->GetLocal());
        return *existing;
    }
    std::vector<uint64_t> known;
    for (const auto& a : m_accounts)
        known.push_back(a.GetLocal());
    m_accounts.push_back(BuildAccount(options, NewAccountLocal(tick, known, appDir)));
    // The reference stays valid only until m_accounts next grows or shrinks.
    return m_accounts.back();
}

bool AccountStore::Remove(const std::string& name)
{
    // Only the first account with this name is removed.
    for (auto it = m_accounts.begin(); it != m_accounts.end(); ++it)
        if (Utf8(it->GetName()) == name) {
            m_accounts.erase(it);
            return true;
        }
    return false;
}

}  // namespace ksync
