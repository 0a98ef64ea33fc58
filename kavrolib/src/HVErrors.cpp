/*
 * Decides, per error code and account kind, how an engine controller reacts to a reported error
 * and whether the user sees it. The constructor looks the code up in a fixed policy table. It
 * copies the row for the account kind and the code's handler, or else keeps threshold 1, no report
 * limits and the default handler. Each Register call counts the occurrence within a 30-minute
 * window and runs the handler, which sets the controller's state and retry interval from the count
 * and threshold. It then applies the report limits to the new count.
 */
#include "kavrolib/src/HVErrors.h"

#include "DbgLogger/DbgLogger.h"
#include "kavrolib/src/EngineController.h"

namespace {

// Marks an absent limit or threshold; it is copied into the item as -1, the value the header's
// defaults also use.
constexpr int kNone = -1;

// One account kind's settings: the count from which the handler's long wait applies, the last
// count shown and the first count shown.
struct PolicyRow {
    int threshold;
    int reportUpTo;
    int reportFrom;
};

struct PolicyEntry {
    int code;
    PolicyRow rows[4];  // indexed by CErrorItem::AccountKind
    CErrorItem::Handler handler;
};

// In server mode nothing; otherwise an ordinary account stopped by a fatal
// error waits 30 minutes in the network-error state instead.
void DefaultHandler(CErrorItem& item, int)
{
    CMAEngineController* c = item.GetController();
    if (c->IsServerMode())
        return;
    if (DbgLogger* log = item.GetLogger())
        log->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__) << "Error(base) detected " << item.GetCode() << "\r\n";
    if (c->State() == EC_FATAL_ERROR && !c->IsServiceAccount()) {
        c->SetState(EC_NETWORK_ERROR);
        c->SetInterval(CErrorItem::kWindowMs);
    }
}

void ConnectionFailureHandler(CErrorItem& item, int)
{
    // Below the threshold nothing changes. Only from it on (5 in every row of -3) does the
    // controller wait the full 30-minute window and disconnect.
    if (item.GetCount() < item.GetThreshold())
        return;
    CMAEngineController* c = item.GetController();
    c->SetInterval(CErrorItem::kWindowMs);
    if (DbgLogger* log = item.GetLogger())
        log->Start(DBG_LEVEL_DEBUG, __FILE__, __LINE__) << "Call Disconnect" << "\r\n";
    c->DisconnectAfterFailure();
}

void NetworkFailureHandler(CErrorItem& item, int)
{
    CMAEngineController* c = item.GetController();
    const int count = item.GetCount();
    const int threshold = item.GetThreshold();
    if (DbgLogger* log = item.GetLogger())
        log->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__)
            << "Disconnect detected " << 3005 << "count " << count << "(" << threshold << ")" << "\r\n";
    // Backs off with the count. With threshold 5, the first failure retries after 5 s, the second
    // to fourth after 30 s, and the fifth and later after 30 minutes.
    if (count < 2)
        c->SetInterval(5000);
    else if (count < threshold)
        c->SetInterval(30000);
    else
        c->SetInterval(CErrorItem::kWindowMs);
    c->SetState(EC_NETWORK_ERROR);
}

void AddAccountRefusalHandler(CErrorItem& item, int)
{
    CMAEngineController* c = item.GetController();
    const int count = item.GetCount();
    const int threshold = item.GetThreshold();
    DbgLogger* log = item.GetLogger();
    if (log)
        log->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__)
            << " negative ack add account Count = " << count << " max=" << threshold << "\r\n";
    // With threshold 1 (types 2 and 0), even the first refusal waits 30 minutes. The service
    // account and other accounts (threshold 2) retry once after 5 s.
    const DWORD interval = count >= threshold ? CErrorItem::kWindowMs : 5000;
    c->SetInterval(interval);
    c->SetState(EC_NETWORK_ERROR);
    if (log)
        log->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__) << " negative ack add account interval=" << interval
                                                          << "\r\n";
}

void SendMailRefusalHandler(CErrorItem& item, int)
{
    if (DbgLogger* log = item.GetLogger())
        log->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__) << "negative ack send mail" << "\r\n";
    // Every row of -38 has threshold -1, so any count meets it and each refusal sets the interval
    // to 1 ms.
    if (item.GetCount() >= item.GetThreshold())
        item.GetController()->SetInterval(1);
}

void LoginErrorHandler(CErrorItem& item, int)
{
    CMAEngineController* c = item.GetController();
    if (DbgLogger* log = item.GetLogger())
        log->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__) << "ErrLoginError detected " << "\r\n";
    // The service account stops at once. Other accounts wait 5 s below the threshold and 30
    // minutes from it on: at once for threshold 1, from the third error for threshold 3.
    if (c->IsServiceAccount()) {
        c->SetState(EC_FATAL_ERROR);
        return;
    }
    c->SetInterval(item.GetCount() >= item.GetThreshold() ? CErrorItem::kWindowMs : 5000);
    c->SetState(EC_NETWORK_ERROR);
}

void TwoConnectionsHandler(CErrorItem& item, int)
{
    CMAEngineController* c = item.GetController();
    if (c->IsServerMode())
        return;
    c->SetState(EC_CONNECT);
    if (DbgLogger* log = item.GetLogger())
        log->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__) << "Client has two connections" << "\r\n";
    c->SetInterval(15000);
}

void OtherComputerHandler(CErrorItem& item, int)
{
    CMAEngineController* c = item.GetController();
    if (c->IsServerMode())
        return;
    c->SetState(EC_CONNECT);
    if (DbgLogger* log = item.GetLogger())
        log->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__) << "Facebook already connected in other computer"
                                                          << "\r\n";
    // Twelve hours before the next attempt.
    c->SetInterval(43200000);
}

// Columns: service account, type 2, type 0, other accounts. "never" is a
// report-up-to of 0, "only at n" sets both limits to n.
const PolicyEntry kPolicy[] = {
    {-3, {{5, kNone, 2}, {5, kNone, 5}, {5, kNone, 5}, {5, kNone, 5}}, ConnectionFailureHandler},
    {-5, {{5, 6, 2}, {5, 6, 5}, {5, 6, 5}, {5, kNone, 5}}, NetworkFailureHandler},
    {-10, {{kNone, kNone, kNone}, {kNone, kNone, kNone}, {kNone, kNone, kNone}, {kNone, 0, kNone}}, nullptr},
    {-37, {{2, kNone, 2}, {1, kNone, kNone}, {1, kNone, kNone}, {2, kNone, 2}}, AddAccountRefusalHandler},
    {-38, {{kNone, kNone, kNone}, {kNone, kNone, kNone}, {kNone, kNone, kNone}, {kNone, kNone, kNone}},
     SendMailRefusalHandler},
    {-40, {{kNone, 0, kNone}, {kNone, 0, kNone}, {kNone, 0, kNone}, {kNone, 0, kNone}}, nullptr},
    {-12, {{1, kNone, kNone}, {3, 3, 3}, {1, kNone, kNone}, {3, 3, 3}}, LoginErrorHandler},
    {-41, {{kNone, 0, kNone}, {kNone, 0, kNone}, {kNone, 0, kNone}, {kNone, 0, kNone}}, TwoConnectionsHandler},
    {-42, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, OtherComputerHandler},
};

}  // namespace

// `kind` indexes the row directly, so it must be one of the four AccountKind values. A listed code
// also replaces the handler, with null for -10 and -40.
CErrorItem::CErrorItem(int code, AccountKind kind, CMAEngineController* controller, DbgLogger* logger)
    : m_nCode(code), m_nThreshold(1), m_pHandler(DefaultHandler), m_pController(controller), m_pLogger(logger)
{
    for (const PolicyEntry& e : kPolicy) {
        if (e.code != code)
            continue;
        const PolicyRow& row = e.rows[kind];
        m_nThreshold = row.threshold;
        m_nReportUpTo = row.reportUpTo;
        m_nReportFrom = row.reportFrom;
        m_pHandler = e.handler;
        break;
    }
}

bool CErrorItem::Register(DWORD now)
{
    // Unsigned 32-bit difference: a wrapped tick still measures the gap.
    if (static_cast<DWORD>(now - m_nLast) >= kWindowMs) {
        // A new window also clears the last tick, so this occurrence counts as the first. For
        // example, -5 on an ordinary account after 40 quiet minutes reports count 1 and retries in
        // 5 s.
        m_nCount = 0;
        m_nLast = 0;
    }
    ++m_nCount;
    // A default-constructed item has neither handler nor controller and only counts.
    if (m_pHandler && m_pController)
        m_pHandler(*this, 0);
    // Stored after the handler, so the window is measured from the latest occurrence, not the
    // first one.
    m_nLast = now;
    // For example, -5 for the service account (up to 6, from 2) is shown at counts 2 to 6 of a
    // window, and for an ordinary account from the fifth on. -42 is shown only the first time, and
    // -10 for other accounts never.
    if (m_nReportUpTo != kNone && m_nCount > m_nReportUpTo)
        return false;
    if (m_nReportFrom != kNone && m_nCount < m_nReportFrom)
        return false;
    return true;
}
