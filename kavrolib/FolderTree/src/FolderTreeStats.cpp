// CFolderTree: the account's rules applied to what is exchanged (which folders take
// part, the date window, the delete policy) and the account's statistics (items and
// bytes moved, reports to the application).
#include <cstring>
#include <mutex>

#include "Common/RMUtils.h"
#include "Items/Account.h"
#include "Items/Directory.h"
#include "Items/FolderType.h"
#include "Items/Statistics.h"
#include "Items/SyncRules.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "kavrolib/FolderTree/src/FolderTree.h"
#include "kavrolib/FolderTree/src/FolderTreeUtils.h"
#include "kavrolib/src/EngineInterfaces.h"

using ftutil::DescrLine;
using ftutil::NowSeconds;

namespace {

// Seconds in a day; the rule day counts are multiplied by it to get seconds.
constexpr int64_t kDay = 86400;
constexpr DWORD kStatsReportGap = 5;  // seconds between two traffic reports

// Index of the counter pair of a folder kind in CHVStatistics; -1 when the kind is
// not counted.
int CounterPair(FOLDER_TYPE t)
{
    // Each pair is two adjacent counters in m_aRecent, at 2 * pair and 2 * pair + 1. For example,
    // an inbox gives pair 3, which selects counters 6 and 7.
    switch (t) {
    case FOLDER_TYPE_CALENDAR: return 0;
    case FOLDER_TYPE_CONTACTS: return 1;
    case FOLDER_TYPE_DRAFTS: return 2;
    case FOLDER_TYPE_INBOX: return 3;
    case FOLDER_TYPE_SENT: return 4;
    case FOLDER_TYPE_TASKS: return 5;
    case FOLDER_TYPE_OUTBOX: return 6;
    default: return -1;
    }
}

// Adds `bytes` to a byte counter and moves its whole kilobytes once it exceeds
// 1024. True when the counter exceeded 1024 before the move.
bool AddBytes(uint32_t& bytes, uint32_t& kilobytes, DWORD add)
{
    // Example: bytes 1000 plus add 100 gives 1100, which is over 1024, so kilobytes grows by 1,
    // bytes becomes 76, and the result is true. A sum of exactly 1024 is left as it is.
    bytes += add;
    if (bytes <= 1024) return false;
    kilobytes += bytes / 1024;
    bytes %= 1024;
    return true;
}

}  // namespace

// ===== rules =====

CMASyncRules CFolderTree::RulesFor(DWORD folderType) const
{
    // Without an account, or for a type outside the table, the caller gets default-constructed
    // rules.
    CMASyncRules rules;
    if (m_pAccount && folderType < FOLDER_TYPE_COUNT)
        m_pAccount->GetRulesForFolderType(static_cast<FOLDER_TYPE>(folderType), rules);
    return rules;
}

bool CFolderTree::IsFolderSynced(const CItemBase* content) const
{
    const auto* dir = dynamic_cast<const CDirectory*>(content);
    if (!dir || !m_pAccount || dir->GetLocalSharing() == 0) return false;
    const DWORD type = dir->GetFolderType();
    if (type >= FOLDER_TYPE_COUNT) return false;
    // Zero-initialised, so a kind that GetFolderTypesToSync does not set counts as not synced.
    int flags[FOLDER_TYPE_COUNT] = {};
    m_pAccount->GetFolderTypesToSync(flags);
    return flags[type] != 0;
}

bool CFolderTree::IsOutsideRestriction(const CDBFTItem* record, const CDBFTItem* folder) const
{
    // Whenever the record cannot be judged (no folder, no account, no loaded directory), it is
    // treated as inside the window.
    if (!record || !folder || !m_pAccount || !folder->m_pItem || folder->Descr.Type != ITEM_TYPE_FOLDER) return false;
    const auto* dir = dynamic_cast<const CDirectory*>(folder->m_pItem);
    if (!dir) return false;
    const DWORD folderType = dir->GetFolderType();
    const CMASyncRules rules = RulesFor(folderType);
    // Signed 64-bit: the day counts come from the server and a product or a
    // difference must neither wrap nor overflow (0xFFFFFFFF days back = all).
    const int64_t now = NowSeconds();
    const int64_t back = static_cast<int64_t>(rules.m_nDaysBack) * kDay;
    const int64_t ahead = static_cast<int64_t>(rules.m_nDaysAhead) * kDay;
    const DWORD type = record->Descr.Type;
    if (type == ITEM_TYPE_MAIL || type == ITEM_TYPE_HTML_MAIL) {
        if (folderType == FOLDER_TYPE_OUTBOX) return false;
        // Time 0 is "the store does not know": such a mail is not judged by its age.
        if (record->m_restrictTime != 0 && now >= static_cast<int64_t>(record->m_restrictTime) + back) return true;
        // A read mail is outside only when the rules ask for unread mail only.
        return (record->Descr.Flags & DB_FLAG_READ) != 0 && rules.m_bUnreadOnly != 0;
    }
    if (type == ITEM_TYPE_CALENDAR) {
        // An event is outside when it starts after now + ahead, or when it ended before now -
        // back.
        if (record->m_restrictTime != 0 && now + ahead < static_cast<int64_t>(record->m_restrictTime)) return true;
        if (record->m_endTime != 0 && now - back > static_cast<int64_t>(record->m_endTime)) return true;
        return false;
    }
    return false;
}

bool CFolderTree::TryVirtualDelete(CDBFTItem* record)
{
    if (!record || !m_pAccount) return false;
    const DWORD type = record->Descr.Type;
    // Folders, meeting requests, meeting responses and the account are never virtually deleted.
    if (type == ITEM_TYPE_FOLDER || type == ITEM_TYPE_MEETING_REQUEST || type == ITEM_TYPE_MEETING_RESPONSE ||
        type == ITEM_TYPE_ACCOUNT)
        return false;
    // A record already marked reports success again without checking the rules.
    if (record->m_bVirtualDeleted) return true;
    CDBFTItem* folder = FindParentRecord(record->Descr);
    // Only a parent folder record whose dbPresent is 2 or 3 is considered.
    if (!folder || folder->Descr.Type != ITEM_TYPE_FOLDER || (folder->dbPresent != 2 && folder->dbPresent != 3))
        return false;
    const auto* dir = dynamic_cast<const CDirectory*>(folder->m_pItem);
    if (!dir || dir->GetFolderType() == FOLDER_TYPE_OTHER) return false;
    // The mark is set only when the rules of that folder kind say deletes stay on the handset.
    if (RulesFor(dir->GetFolderType()).m_bDeleteOnMobileOnly == 0) return false;
    FT_LOG(DBG_LEVEL_DEBUG) << "VIRTUAL DELETE\r\n";
    record->m_bVirtualDeleted = 1;
    return true;
}

// ===== statistics =====

void CFolderTree::ReportStatistics(const CHVStatistics& copy)
{
    if (m_pUI && m_pAccDescr) m_pUI->OnNotifyStatistics(m_pAccDescr, &copy);
}

void CFolderTree::CountItem(CDBFTItem* container, const ItemDescriptor& d, unsigned direction)
{
    // The first check under the lock avoids a store load when no statistics exist. The lock is
    // dropped during the load, so m_pStats is checked again before counting.
    if (!container || d.Type == ITEM_TYPE_FOLDER || d.Type == ITEM_TYPE_ACCOUNT) return;
    {
        std::lock_guard<std::mutex> g(m_statsLock);
        if (!m_pStats) return;
    }
    // The container's directory is loaded from the store when it is missing or dbPresent is 1 or
    // less. Afterwards dbPresent is 2.
    if (!container->m_pItem || container->dbPresent <= 1) {
        IMAMailPIM* store = GetStore();
        if (!store) {
            FT_LOG(DBG_LEVEL_WARNING) << "no MAPI\r\n";
            return;
        }
        CItemBase* content = nullptr;
        const MSG_INTERFACE_RET_CODE r = LoadItem(store, container, &content, 1);
        // When the store asks to retry, the item is simply not counted.
        if (r == MSG_INTERFACE_RET_RETRY_LATER) {
            delete content;
            return;
        }
        if (r != MSG_INTERFACE_RET_OK || !content) {
            delete content;
            FT_LOG(DBG_LEVEL_WARNING) << "MAPI error " << static_cast<DWORD>(r) << " while getting "
                                      << DescrLine{d} << "\r\n";
            return;
        }
        // The loaded copy is discarded, so m_pAccount and the account record keep pointing at the
        // same object.
        if (container == m_pAccDescr || container->m_pItem == m_pAccount) {
            delete content;  // the account object keeps its address
        } else {
            delete container->m_pItem;
            container->m_pItem = content;
        }
        container->dbPresent = 2;
    }
    const auto* dir = dynamic_cast<const CDirectory*>(container->m_pItem);
    if (!dir) return;
    const int pair = CounterPair(dir->GetFolderType());
    CHVStatistics copy;
    {
        std::lock_guard<std::mutex> g(m_statsLock);
        if (!m_pStats) return;
        // A nonzero direction selects the second counter of the pair. Kinds with no pair are still
        // folded into the totals and reported.
        if (pair >= 0) ++m_pStats->m_aRecent[2 * pair + (direction ? 1 : 0)];
        // Recent counts are folded into the totals and then cleared, so every count reaches the
        // totals at once.
        m_pStats->UpdateTotallParams();
        m_pStats->ResetRecentParams();
        // A copy is taken under the lock so the UI callback runs without holding m_statsLock.
        copy = *m_pStats;
    }
    ReportStatistics(copy);
}

void CFolderTree::OnTraffic(DWORD received, DWORD sent)
{
    CHVStatistics copy;
    {
        std::lock_guard<std::mutex> g(m_statsLock);
        if (!m_pStats) return;
        const bool sentOver = AddBytes(m_pStats->m_nSentBytes, m_pStats->m_nSentKB, sent);
        const bool recvOver = AddBytes(m_pStats->m_nRecvBytes, m_pStats->m_nRecvKB, received);
        // A report is made only when a byte counter passed 1024.
        if (!sentOver && !recvOver) return;
        const DWORD now = NowSeconds();
        // Example: last report at 100, now 104 gives a gap of 4, so no report; at 106 it reports.
        // A clock that went backwards gives a negative gap and no report.
        if (static_cast<int64_t>(now) - static_cast<int64_t>(m_lastStatsReport) <= kStatsReportGap) return;
        m_lastStatsReport = now;
        copy = *m_pStats;
    }
    ReportStatistics(copy);
}

FT_RET CFolderTree::ResetStatistics()
{
    std::lock_guard<std::mutex> g(m_statsLock);
    if (!m_pStats || !m_pAccount) {
        FT_LOG(DBG_LEVEL_ERROR) << "m_pStats == 0\r\n";
        return FT_RET_FATAL;
    }
    // The account's own statistics are reset and then copied into m_pStats. A missing account is
    // logged with the same message as missing statistics.
    CHVStatistics& own = m_pAccount->GetStatistics();
    own.ResetTotallParams();
    own.Reset();
    *m_pStats = own;
    return FT_RET_OK;
}

FT_RET CFolderTree::GetLastStatisticsResetTime(SYSTEMTIME& time)
{
    DWORD reset = 0;
    {
        std::lock_guard<std::mutex> g(m_statsLock);
        if (!m_pStats) {
            FT_LOG(DBG_LEVEL_ERROR) << "m_pStats == 0\r\n";
            return FT_RET_FATAL;
        }
        reset = m_pStats->m_tReset;
    }
    // A reset time of 0 means no reset was recorded; the caller gets FT_RET_OK with an all-zero
    // time.
    std::memset(&time, 0, sizeof(time));
    if (reset == 0) return FT_RET_OK;
    return CRMUtils::TimeT2SystemTime(reset, time) ? FT_RET_OK : FT_RET_FATAL;
}

bool CFolderTree::ReplaceAccount(const CMAAccount& from, bool keepOwn)
{
    std::lock_guard<std::mutex> g(m_statsLock);
    if (!m_pAccount) {
        // With no current account a copy is made. nothrow means running out of memory returns
        // false.
        m_pAccount = new (std::nothrow) CMAAccount(from);
        return m_pAccount != nullptr;
    }
    if (&from == m_pAccount) return true;
    // With keepOwn, the statistics and the Local value are saved before the assignment and
    // restored after it, so only the rest comes from `from`.
    const CHVStatistics stats = m_pAccount->GetStatistics();
    const uint64_t local = m_pAccount->GetLocal();
    *m_pAccount = from;
    if (keepOwn) {
        m_pAccount->SetStatistics(stats);
        m_pAccount->SetLocal(local);
    }
    return true;
}

CHVStatistics CFolderTree::GetStatisticsCopy()
{
    std::lock_guard<std::mutex> g(m_statsLock);
    // Without statistics a default-constructed object is returned.
    return m_pStats ? *m_pStats : CHVStatistics();
}
