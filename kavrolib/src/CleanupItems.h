// The account clean-up: deletes old mail from the Inbox tree and old appointments
// from the calendar on the handset, on the schedule the account sets.
//
//   CAccountCleanUp   the list of cleaners of one account and the time of the last run
//   CBaseCleaner      one cleaner: finds its folder, collects items, deletes some
//   CMailCleaner      the Inbox and its sub-folders: by age, then down to keep-last
//   CCalendarCleaner  the calendar: appointments ended longer ago than the age
//
// The cleaners reach the handset through the account's IMAMailPIM (GetChildrenDB,
// GetItem, CommandDelete); every descriptor and item the adapter returns is
// deleted on every path. Before an item is deleted its folder-tree record is
// marked virtually deleted with state 3, so the deletion is not sent to the peer.
//
// Threads: the controller's runner thread only.
#pragma once

#include <cstdint>

#include "Common/RMArray.h"
#include "Items/FolderType.h"
#include "Platform/PlatformTypes.h"

class CDBFTItem;
class CMAEngineController;
class CMASyncRules;
class DbgLogger;
class IMAMailPIM;

class CBaseCleaner {
public:
    // The deepest sub-folder the mail cleaner descends into (the tree walk's limit).
    static constexpr int kMaxDepth = 50;

    CBaseCleaner(FOLDER_TYPE folderType, CMAEngineController* controller, DbgLogger* logger);
    virtual ~CBaseCleaner() = default;
    CBaseCleaner(const CBaseCleaner&) = delete;
    CBaseCleaner& operator=(const CBaseCleaner&) = delete;

    virtual bool Init() { return true; }
    // Deletes what the rules say from `items` (descriptors of one folder, still the
    // caller's); the deleted ones are removed from the array.
    virtual void CleanItems(IMAMailPIM* source, CRMArray<CDBFTItem*, CDBFTItem*&>& items,
                            const CMASyncRules& rules) = 0;
    virtual void Do() = 0;

    bool IsEnabled() const { return m_bEnabled; }
    void SetEnabled(bool enabled) { m_bEnabled = enabled; }
    FOLDER_TYPE GetFolderType() const { return m_folderType; }

protected:
    // The account's data source, or null.
    IMAMailPIM* GetSource();
    // The first folder among the account's children whose folder type is this
    // cleaner's (a new descriptor the caller deletes), or null.
    CDBFTItem* FindFolder(IMAMailPIM* source);
    // The account's rules for this cleaner's folder type; false when the account
    // item cannot be read.
    bool GetRules(IMAMailPIM* source, CMASyncRules& rules);
    // Marks the item's record deleted and deletes the item from the store; nothing
    // without a record.
    void DeleteOne(IMAMailPIM* source, CDBFTItem* item);
    // The age pass over items sorted oldest first: deletes (DeleteOne) and drops
    // every item whose `key` time lies more than `days` days before now. A time of
    // 0 is unknown: never deleted by age, the pass goes on with the next item.
    void DeleteByAge(IMAMailPIM* source, CRMArray<CDBFTItem*, CDBFTItem*&>& items,
                     uint32_t (*key)(const CDBFTItem*), uint32_t days);
    // Sorts by `key`, oldest first; equal keys keep the adapter's order.
    static void SortStable(CRMArray<CDBFTItem*, CDBFTItem*&>& items, uint32_t (*key)(const CDBFTItem*));

    bool m_bEnabled = true;
    FOLDER_TYPE m_folderType;
    CMAEngineController* m_pController;
    DbgLogger* m_pLogger;
};

class CMailCleaner : public CBaseCleaner {
public:
    CMailCleaner(CMAEngineController* controller, DbgLogger* logger)
        : CBaseCleaner(FOLDER_TYPE_INBOX, controller, logger)
    {
    }
    // By m_restrictTime: first every item older than the clean-up age (unknown
    // times stay), then the oldest until no more than keep-last remain.
    void CleanItems(IMAMailPIM* source, CRMArray<CDBFTItem*, CDBFTItem*&>& items,
                    const CMASyncRules& rules) override;
    void Do() override;

private:
    void CleanFolder(IMAMailPIM* source, const CDBFTItem* folder, const CMASyncRules& rules, int depth);
};

class CCalendarCleaner : public CBaseCleaner {
public:
    CCalendarCleaner(CMAEngineController* controller, DbgLogger* logger)
        : CBaseCleaner(FOLDER_TYPE_CALENDAR, controller, logger)
    {
    }
    // By m_endTime: every appointment that ended longer ago than the clean-up age.
    void CleanItems(IMAMailPIM* source, CRMArray<CDBFTItem*, CDBFTItem*&>& items,
                    const CMASyncRules& rules) override;
    void Do() override;
};

class CAccountCleanUp {
public:
    CAccountCleanUp() = default;
    virtual ~CAccountCleanUp();
    CAccountCleanUp(const CAccountCleanUp&) = delete;
    CAccountCleanUp& operator=(const CAccountCleanUp&) = delete;

    // Keeps the controller and, outside server mode, adds the mail cleaner and
    // the calendar cleaner. false only without a controller.
    virtual bool Init(CMAEngineController* controller);
    // Runs every enabled cleaner in order (nothing in server mode), then notes
    // the time.
    virtual void Do();
    // True (and the time noted) when the account's clean-up period has passed
    // since the last clean-up; false in server mode, without an account item or
    // with a period of 0.
    bool IsTimeOutCleanUpLeft();

    int GetCleanerCount() const { return m_cleaners.GetSize(); }
    CBaseCleaner* GetCleaner(int i) const { return m_cleaners.GetAt(i); }
    DWORD GetLastCleanUp() const { return m_lastCleanUp; }

private:
    void AddCleaner(CBaseCleaner* cleaner);

    CRMArray<CBaseCleaner*, CBaseCleaner*> m_cleaners;
    CMAEngineController* m_pController = nullptr;
    DWORD m_lastCleanUp = 0;  // tick
};
