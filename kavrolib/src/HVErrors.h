// CErrorItem: the error policy of one account, one item per error code.
//
// The controller keeps one item per error code in order of first occurrence.
// Each occurrence is registered (counted within a 30-minute window, its handler
// run) and the result says whether the user is to see it. The handler acts on the
// owning controller's state and interval; it runs inside the status report that
// carries the code, so it may override what the controller set just before
// reporting.
//
// Policy table of an item: chosen when the code first occurs, from the account
// kind (the service account, an account of MA_ACCOUNT_TYPE 2, of type 0, or any
// other). A code the table does not list gets threshold 1, no report limits and
// the default handler.
//
// Threads: the controller's runner thread only (the dispatcher calls OnError from
// inside the controller's own report).
#pragma once

#include <cstdint>

#include "Platform/PlatformTypes.h"

class CMAEngineController;
class DbgLogger;

class CErrorItem {
public:
    // The account kinds that select a policy table.
    enum AccountKind {
        kServiceAccount = 0,  // the descriptor's Local is 65535
        kAccountType2 = 1,
        kAccountType0 = 2,
        kOtherAccount = 3,
    };

    // The window within which occurrences are counted together.
    static constexpr DWORD kWindowMs = 1800000;

    using Handler = void (*)(CErrorItem& item, int arg);

    CErrorItem() = default;
    // An item for `code` with the settings of `kind`'s table.
    CErrorItem(int code, AccountKind kind, CMAEngineController* controller, DbgLogger* logger);

    // Counts one occurrence at tick `now` (a new window when 30 minutes passed
    // since the last one), runs the handler with 0 and returns whether this
    // occurrence is to be shown.
    bool Register(DWORD now);

    int GetCode() const { return m_nCode; }
    int GetCount() const { return m_nCount; }
    int GetThreshold() const { return m_nThreshold; }
    int GetReportUpTo() const { return m_nReportUpTo; }
    int GetReportFrom() const { return m_nReportFrom; }
    CMAEngineController* GetController() const { return m_pController; }
    DbgLogger* GetLogger() const { return m_pLogger; }

private:
    int m_nCode = 0;
    int m_nCount = 0;
    DWORD m_nLast = 0;         // tick of the last occurrence
    int m_nThreshold = -1;     // count from which the handler's long wait applies; -1 none
    int m_nReportUpTo = -1;    // not shown once count exceeds this; -1 no limit
    int m_nReportFrom = -1;    // not shown while count is below this; -1 no limit
    Handler m_pHandler = nullptr;
    CMAEngineController* m_pController = nullptr;
    DbgLogger* m_pLogger = nullptr;
};
