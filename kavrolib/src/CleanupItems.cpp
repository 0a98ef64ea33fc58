/*
 * Deletes old mail and appointments from the handset's store for one account. CAccountCleanUp
 * holds the cleaners that Init creates outside server mode. IsTimeOutCleanUpLeft decides from the
 * account's period whether a run is due, and Do runs each enabled cleaner. A cleaner gets the
 * account's data source, finds its folder among the account's children and reads its rules; only
 * when the clean-up age is not 0 does it collect descriptors, sort them oldest first and delete
 * some through DeleteOne. Descriptors from GetChildrenDB belong to the array that received them
 * until DeleteDescriptors frees them.
 */
#include "kavrolib/src/CleanupItems.h"

#include <algorithm>
#include <vector>

#include "Common/RMUtils.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/DBItem.h"
#include "Items/Directory.h"
#include "Items/SyncRules.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "Platform/Clock.h"
#include "Platform/Format.h"
#include "kavrolib/src/EngineController.h"

namespace {

constexpr MA_ACCOUNT_TYPE kDataSourceType = MA_ACCOUNT_TYPE_DEFAULT;  // GetDataSource's type value 8
// Turns the rule's day count into seconds so it can be compared with time_t values: 30 days gives
// 2,592,000.
constexpr int64_t kSecondsPerDay = 86400;

// Frees every descriptor the adapter put into the array and then empties it, so no freed pointer
// stays behind.
void DeleteDescriptors(CRMArray<CDBFTItem*, CDBFTItem*&>& items)
{
    for (int i = 0; i < items.GetSize(); ++i)
        delete items[i];
    items.RemoveAll();
}

// Seconds since the epoch from the wall clock; the 64-bit file time is split into its low and high
// 32-bit halves for TimeTFromFt.
int64_t NowTimeT()
{
    const ULONGLONG ft = plat::WallFileTime();
    return CRMUtils::TimeTFromFt(static_cast<DWORD>(ft & 0xFFFFFFFFu), static_cast<DWORD>(ft >> 32));
}

// Key functions for SortStable and DeleteByAge; a value of 0 means the time is unknown.
uint32_t RestrictTime(const CDBFTItem* item) { return item->m_restrictTime; }
uint32_t EndTime(const CDBFTItem* item) { return item->m_endTime; }

}  // namespace

// --- CBaseCleaner ----------------------------------------------------------------------

CBaseCleaner::CBaseCleaner(FOLDER_TYPE folderType, CMAEngineController* controller, DbgLogger* logger)
    : m_folderType(folderType), m_pController(controller), m_pLogger(logger)
{
}

IMAMailPIM* CBaseCleaner::GetSource()
{
    // A missing controller, dispatcher or account descriptor gives null, and each cleaner's Do
    // returns at once on null.
    if (!m_pController || !m_pController->GetDispatcher() || !m_pController->GetAccDescr())
        return nullptr;
    return m_pController->GetDispatcher()->GetDataSource(m_pController->GetAccDescr()->Descr.Local,
                                                         kDataSourceType);
}

CDBFTItem* CBaseCleaner::FindFolder(IMAMailPIM* source)
{
    CRMArray<CDBFTItem*, CDBFTItem*&> children;
    // Whatever the array holds after a failed call is freed as well.
    if (source->GetChildrenDB(m_pController->GetAccDescr(), children) != MSG_INTERFACE_RET_OK) {
        DeleteDescriptors(children);
        return nullptr;
    }
    CDBFTItem* found = nullptr;
    for (int i = 0; i < children.GetSize(); ++i) {
        CDBFTItem* child = children[i];
        // Once a match is found, every later child is freed unread, so the first matching folder
        // in the adapter's order wins; non-folders are freed too.
        if (found || child->Descr.Type != ITEM_TYPE_FOLDER) {
            delete child;
            continue;
        }
        CItemBase* item = nullptr;
        // The folder type is read from the item, not from the descriptor, so each folder's item is
        // fetched and then freed right after the test.
        if (source->GetItem(child, &item, 0) == MSG_INTERFACE_RET_OK) {
            const auto* dir = dynamic_cast<const CDirectory*>(item);
            if (dir && dir->GetFolderType() == m_folderType)
                found = child;
        }
        delete item;
        // Only the matching descriptor survives: RemoveAll empties the array without deleting it,
        // and the caller becomes its owner.
        if (found != child)
            delete child;
    }
    children.RemoveAll();
    return found;
}

bool CBaseCleaner::GetRules(IMAMailPIM* source, CMASyncRules& rules)
{
    CItemBase* item = nullptr;
    // The item is read through the account's own descriptor. A successful read that returns
    // something other than an account also gives false, and the item is freed on every path.
    const MSG_INTERFACE_RET_CODE r = source->GetItem(m_pController->GetAccDescr(), &item, 0);
    const auto* account = dynamic_cast<const CMAAccount*>(item);
    const bool ok = r == MSG_INTERFACE_RET_OK && account;
    if (ok)
        account->GetRulesForFolderType(m_folderType, rules);
    delete item;
    return ok;
}

void CBaseCleaner::DeleteOne(IMAMailPIM* source, CDBFTItem* item)
{
    // Without a folder-tree record the item stays in the store and nothing is logged.
    CDBFTItem* record = m_pController->FindRecord(*item);
    if (!record)
        return;
    // The handset's deletion must not travel to the peer: the record absorbs it.
    record->m_bVirtualDeleted = 1;
    record->Descr.State = DB_STATE_DELETE;
    // The record is already marked when CommandDelete runs, so a failed delete still leaves it
    // marked; only the log line shows which outcome happened.
    const bool deleted = source->CommandDelete(item) == MSG_INTERFACE_RET_OK;
    if (!m_pLogger)
        return;
    const std::u16string line =
        plat::FormatWide(u"%s, local %I64u, remote %I64u, parent %I64u, state %d, flags %d",
                         GetItemTypeName(record->Descr.Type), record->Descr.Local, record->Descr.Remote,
                         record->Descr.Parent, static_cast<int>(record->Descr.State),
                         static_cast<int>(record->Descr.Flags));
    m_pLogger->Start(DBG_LEVEL_DEBUG, __FILE__, __LINE__)
        << (deleted ? "Clean up deleted item " : "Clean up can't deleted item ") << CRMString(line.c_str())
        << "\r\n";
}

void CBaseCleaner::DeleteByAge(IMAMailPIM* source, CRMArray<CDBFTItem*, CDBFTItem*&>& items,
                               uint32_t (*key)(const CDBFTItem*), uint32_t days)
{
    const int64_t now = NowTimeT();
    // Example: days 30 and now 1,700,000,000. An item timed 1,697,000,000 is 3,000,000 seconds
    // old, which is over 2,592,000, so it goes. One timed 1,698,000,000 is 2,000,000 seconds old
    // and ends the pass.
    const int64_t age = static_cast<int64_t>(days) * kSecondsPerDay;
    int i = 0;
    while (i < items.GetSize()) {
        const uint32_t t = key(items[i]);
        // After sorting, zero keys sit at the front, so the pass steps over them before it reaches
        // real times.
        if (t == 0) {  // unknown: never deleted by age
            ++i;
            continue;
        }
        if (now - static_cast<int64_t>(t) <= age)
            break;  // sorted: everything after is newer
        // i is not advanced because RemoveAt shifts the next item into slot i. Only the pointer
        // leaves the array; the descriptor stays with the caller's children array.
        DeleteOne(source, items[i]);
        items.RemoveAt(i);
    }
}

void CBaseCleaner::SortStable(CRMArray<CDBFTItem*, CDBFTItem*&>& items, uint32_t (*key)(const CDBFTItem*))
{
    // Sorts the array's own storage in place. Keys are compared with <, so items with a key of 0
    // come first.
    std::stable_sort(items.GetData(), items.GetData() + items.GetSize(),
                     [key](const CDBFTItem* a, const CDBFTItem* b) { return key(a) < key(b); });
}

// --- CMailCleaner ----------------------------------------------------------------------

void CMailCleaner::CleanItems(IMAMailPIM* source, CRMArray<CDBFTItem*, CDBFTItem*&>& items,
                              const CMASyncRules& rules)
{
    // Example: 10 mails, 3 older than the age, keep-last 5. The age pass removes 3, then the loop
    // deletes the 2 oldest that remain, leaving 5.
    SortStable(items, RestrictTime);
    DeleteByAge(source, items, RestrictTime, rules.m_nCleanupDays);
    // Items with an unknown time are still at the front after the age pass, so the keep-last loop
    // deletes them first.
    while (items.GetSize() > 0 && static_cast<uint32_t>(items.GetSize()) > rules.m_nKeepLast) {
        DeleteOne(source, items[0]);
        items.RemoveAt(0);
    }
}

void CMailCleaner::CleanFolder(IMAMailPIM* source, const CDBFTItem* folder, const CMASyncRules& rules, int depth)
{
    // kMaxDepth bounds the recursion; a deeper folder and everything under it is skipped with a
    // warning.
    if (depth > kMaxDepth) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__) << "Clean up: folders nested too deep" << "\r\n";
        return;
    }
    CRMArray<CDBFTItem*, CDBFTItem*&> children;
    if (source->GetChildrenDB(folder, children) == MSG_INTERFACE_RET_OK) {
        CRMArray<CDBFTItem*, CDBFTItem*&> mails;
        for (int i = 0; i < children.GetSize(); ++i) {
            CDBFTItem* child = children[i];
            // Only direct children are used at this level; deeper descendants are reached through
            // the recursive call on their own folder.
            if (child->Descr.Parent != folder->Descr.Local)
                continue;
            // The descriptor passed down stays alive, because children is freed only after the
            // recursion and the mail pass.
            if (child->Descr.Type == ITEM_TYPE_FOLDER)
                CleanFolder(source, child, rules, depth + 1);
            else if (child->Descr.Type == ITEM_TYPE_MAIL || child->Descr.Type == ITEM_TYPE_HTML_MAIL)
                mails.Add(child);
        }
        // mails holds pointers owned by children. CleanItems only removes them from mails, so
        // DeleteDescriptors frees each one exactly once.
        if (mails.GetSize() > 0)
            CleanItems(source, mails, rules);
    }
    DeleteDescriptors(children);
}

void CMailCleaner::Do()
{
    IMAMailPIM* source = GetSource();
    if (!source)
        return;
    CDBFTItem* folder = FindFolder(source);
    if (!folder)
        return;
    CMASyncRules rules;
    // An age of 0 switches off the whole clean-up, keep-last included.
    if (GetRules(source, rules) && rules.m_nCleanupDays != 0)
        CleanFolder(source, folder, rules, 0);
    // The folder from FindFolder is freed here whether or not the rules allowed a clean-up.
    delete folder;
}

// --- CCalendarCleaner ------------------------------------------------------------------

void CCalendarCleaner::CleanItems(IMAMailPIM* source, CRMArray<CDBFTItem*, CDBFTItem*&>& items,
                                  const CMASyncRules& rules)
{
    SortStable(items, EndTime);
    DeleteByAge(source, items, EndTime, rules.m_nCleanupDays);
}

void CCalendarCleaner::Do()
{
    IMAMailPIM* source = GetSource();
    if (!source)
        return;
    CDBFTItem* folder = FindFolder(source);
    if (!folder)
        return;
    CMASyncRules rules;
    if (GetRules(source, rules) && rules.m_nCleanupDays != 0) {
        CRMArray<CDBFTItem*, CDBFTItem*&> children;
        if (source->GetChildrenDB(folder, children) == MSG_INTERFACE_RET_OK) {
            CRMArray<CDBFTItem*, CDBFTItem*&> appointments;
            for (int i = 0; i < children.GetSize(); ++i) {
                CDBFTItem* child = children[i];
                // Collects only appointments directly in the calendar folder that are not already
                // virtually deleted; sub-folders are not searched.
                if (child->Descr.Type == ITEM_TYPE_CALENDAR && child->Descr.Parent == folder->Descr.Local &&
                    child->m_bVirtualDeleted == 0)
                    appointments.Add(child);
            }
            if (appointments.GetSize() > 0)
                CleanItems(source, appointments, rules);
        }
        DeleteDescriptors(children);
    }
    delete folder;
}

// --- CAccountCleanUp -------------------------------------------------------------------

CAccountCleanUp::~CAccountCleanUp()
{
    for (int i = 0; i < m_cleaners.GetSize(); ++i)
        delete m_cleaners[i];
    m_cleaners.RemoveAll();
}

bool CAccountCleanUp::Init(CMAEngineController* controller)
{
    m_pController = controller;
    if (!controller)
        return false;
    // In server mode no cleaners are added, so Do would run nothing even without its own server
    // test.
    if (controller->IsServerMode())
        return true;
    AddCleaner(new CMailCleaner(controller, controller->GetLogger()));
    AddCleaner(new CCalendarCleaner(controller, controller->GetLogger()));
    return true;
}

void CAccountCleanUp::AddCleaner(CBaseCleaner* cleaner)
{
    m_cleaners.Add(cleaner);
}

bool CAccountCleanUp::IsTimeOutCleanUpLeft()
{
    if (!m_pController || m_pController->IsServerMode())
        return false;
    const CMAAccount* account = m_pController->GetAccountItem();
    if (!account || account->GetScheduleCleanUpMin() == 0)
        return false;
    const DWORD now = CRMUtils::GetSystemTime();
    // Converts minutes to milliseconds in 64 bits: 30 minutes gives 1,800,000 ms, and a large
    // minute count cannot wrap.
    const uint64_t timeout = static_cast<uint64_t>(account->GetScheduleCleanUpMin()) * 60000u;
    // The DWORD subtraction keeps the elapsed time right across a tick wrap. While m_lastCleanUp
    // is still 0, the first test measures from tick 0.
    if (static_cast<uint64_t>(static_cast<DWORD>(now - m_lastCleanUp)) <= timeout)
        return false;
    // Because the time is noted here, a second test straight after returns false even if Do is
    // never called.
    m_lastCleanUp = now;
    return true;
}

void CAccountCleanUp::Do()
{
    if (!m_pController || m_pController->IsServerMode())
        return;
    for (int i = 0; i < m_cleaners.GetSize(); ++i)
        if (m_cleaners[i]->IsEnabled())
            m_cleaners[i]->Do();
    // The time is noted after the cleaners even when none is enabled, which restarts the period.
    m_lastCleanUp = CRMUtils::GetSystemTime();
}
