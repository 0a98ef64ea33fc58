// The engine controller turned by hand through the real dispatcher: schedule,
// state machine, folder-tree step results with their error handlers, phases,
// account updates and mode changes, and early runs.
#include <gtest/gtest.h>

#include "EngineFakes.h"
#include "kavrolib/src/Settings.h"

using namespace enginetest;

namespace {

constexpr uint64_t kAcc = 77;
constexpr int64_t kDayStart = 1797120000;  // Sunday 2026-12-13 00:00 UTC

class ControllerTest : public EngineHarness {
protected:
    // One engine for account kAcc, connected.
    CMAEngineController* Connected(std::function<void(FakeFolderTree&)> configure = nullptr)
    {
        // Start, then Connect. The reports, sent packets, call log and log lines are cleared so
        // each test sees only its own.
        EXPECT_EQ(Start({kAcc}, std::move(configure)), 0);
        CMAEngineController* c = Ctrl(0);
        Connect(c);
        ui.Take();
        Tree(c)->sent.clear();
        Tree(c)->calls.clear();
        NewLines();
        return c;
    }
    // Converts Unix seconds to the file-time units the fake clock holds.
    void SetWall(int64_t t) { clock->SetWall(FileTimeOf(t)); }
};

// --- schedule --------------------------------------------------------------------------

struct ScheduleRow {
    const char* name;
    // Bit 0 is Sunday, up to bit 6 for Saturday, as the day rows show.
    uint32_t mask;
    // start and end are minutes of the day, and both ends count: 480 and 1080 match, 479 and 1081
    // do not.
    uint32_t start;
    uint32_t end;
    int dayOffset;       // days after Sunday
    uint32_t minute;     // local minute of the day
    // Minutes between syncs: 0 syncs whenever inside the window, and 0xFFFFFFFF never syncs.
    uint32_t period;
    int64_t sinceSync;   // minutes since the last sync; INT64_MIN never; negative: in the future
    bool active;
    bool expected;
};

constexpr int64_t kNever = INT64_MIN;

// With start after end the window wraps midnight: 1320..360 covers 22:00 through 06:00 inclusive.
// With a period, being due needs at least period minutes since the last sync: 29 of 30 is not due,
// 30 is. A last sync in the future counts as due.
const ScheduleRow kScheduleRows[] = {
    {"SundayBitOnSunday", 0x01, 0, 1439, 0, 720, 0, kNever, true, true},
    {"MondayBitOnSunday", 0x02, 0, 1439, 0, 720, 0, kNever, true, false},
    {"MondayBitOnMonday", 0x02, 0, 1439, 1, 720, 0, kNever, true, true},
    {"TuesdayBitOnTuesday", 0x04, 0, 1439, 2, 720, 0, kNever, true, true},
    {"WednesdayBitOnWednesday", 0x08, 0, 1439, 3, 720, 0, kNever, true, true},
    {"ThursdayBitOnThursday", 0x10, 0, 1439, 4, 720, 0, kNever, true, true},
    {"FridayBitOnFriday", 0x20, 0, 1439, 5, 720, 0, kNever, true, true},
    {"SaturdayBitOnSaturday", 0x40, 0, 1439, 6, 720, 0, kNever, true, true},
    {"SaturdayBitOnSunday", 0x40, 0, 1439, 0, 720, 0, kNever, true, false},
    {"NoDay", 0x00, 0, 1439, 0, 720, 0, kNever, true, false},
    {"AllDays", 0x7F, 0, 1439, 3, 720, 0, kNever, true, true},
    {"WholeDayAtMidnight", 0x7F, 0, 1439, 0, 0, 0, kNever, true, true},
    {"WholeDayAtLastMinute", 0x7F, 0, 1439, 0, 1439, 0, kNever, true, true},
    {"OfficeBefore", 0x7F, 480, 1080, 0, 479, 0, kNever, true, false},
    {"OfficeStart", 0x7F, 480, 1080, 0, 480, 0, kNever, true, true},
    {"OfficeEnd", 0x7F, 480, 1080, 0, 1080, 0, kNever, true, true},
    {"OfficeAfter", 0x7F, 480, 1080, 0, 1081, 0, kNever, true, false},
    {"EqualStartEndAtIt", 0x7F, 600, 600, 0, 600, 0, kNever, true, true},
    {"EqualStartEndAfter", 0x7F, 600, 600, 0, 601, 0, kNever, true, false},
    {"NightAt2159", 0x7F, 1320, 360, 0, 1319, 0, kNever, true, false},
    {"NightAt2200", 0x7F, 1320, 360, 0, 1320, 0, kNever, true, true},
    {"NightAt2330", 0x7F, 1320, 360, 0, 1410, 0, kNever, true, true},
    {"NightAt0559", 0x7F, 1320, 360, 0, 359, 0, kNever, true, true},
    {"NightAt0600", 0x7F, 1320, 360, 0, 360, 0, kNever, true, true},
    {"NightAt0601", 0x7F, 1320, 360, 0, 361, 0, kNever, true, false},
    {"PeriodZero", 0x7F, 0, 1439, 0, 720, 0, 1, true, true},
    {"Period30After29", 0x7F, 0, 1439, 0, 720, 30, 29, true, false},
    {"Period30After30", 0x7F, 0, 1439, 0, 720, 30, 30, true, true},
    {"Period30After31", 0x7F, 0, 1439, 0, 720, 30, 31, true, true},
    {"Period30NeverSynced", 0x7F, 0, 1439, 0, 720, 30, kNever, true, true},
    {"PeriodNever", 0x7F, 0, 1439, 0, 720, 0xFFFFFFFFu, kNever, true, false},
    {"PeriodHugeNotYet", 0x7F, 0, 1439, 0, 720, 0xFFFFFFFEu, 600, true, false},
    {"LastSyncInTheFuture", 0x7F, 0, 1439, 0, 720, 30, -60, true, true},
    {"Inactive", 0x7F, 0, 1439, 0, 720, 0, kNever, false, false},
};

class ScheduleTest : public ControllerTest, public ::testing::WithParamInterface<ScheduleRow> {};

TEST_P(ScheduleTest, NeedToSyncAccount)
{
    const ScheduleRow& row = GetParam();
    // For example dayOffset 3 and minute 720 give kDayStart + 259200 + 43200, noon on Wednesday.
    const int64_t target = kDayStart + row.dayOffset * 86400LL + row.minute * 60LL;
    // The callback touches the tree's account before the engine starts.
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
    if (row.sinceSync != kNever) {
        // A completed synchronisation at the row's time records the last sync.
        SetWall(target - row.sinceSync * 60);
        // A step that reports phase 2 records the last sync time.
        Tree(c)->workResults.push_back({FT_RET_OK, 2});
        Run(c);
        // The last sync time is stored in whole Unix seconds.
        ASSERT_EQ(c->GetLastSyncTime(), static_cast<DWORD>(target - row.sinceSync * 60));
    }
    SetWall(target);
    CMAAccount& a = Tree(c)->Account();
    a.SetWeekDaysMask(row.mask);
    a.SetStartMin(row.start);
    a.SetEndMin(row.end);
    a.SetPeriodMin(row.period);
    a.SetActive(row.active ? 1 : 0);
    // The schedule is read when NeedToSyncAccount is called, so the account can be changed after
    // the engine is connected.
    EXPECT_EQ(c->NeedToSyncAccount(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScheduleTest, ::testing::ValuesIn(kScheduleRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, SyncNowServerModeAndNoAccountOverrideTheSchedule)
{
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
    // A period that never comes due makes the schedule alone say no.
    Tree(c)->Account().SetPeriodMin(0xFFFFFFFFu);
    EXPECT_FALSE(c->NeedToSyncAccount());
    c->SetMode(1);
    EXPECT_TRUE(c->NeedToSyncAccount()) << "an online request sets the sync-now time";
    Tree(c)->workResults.push_back({FT_RET_OK, 2});
    Run(c);  // the mode request: disconnect
    Run(c);  // connect
    Run(c);  // phase 2 clears the sync-now time
    EXPECT_EQ(c->GetSyncNowTime(), 0u);
    EXPECT_FALSE(c->NeedToSyncAccount());

    // An account update also sets the sync-now time, which the following phase-2 step clears
    // again.
    EXPECT_EQ(c->UpdateAccount(MakeDescr(ITEM_TYPE_ACCOUNT, kAcc, 2)), MSG_INTERFACE_RET_OK);
    EXPECT_TRUE(c->NeedToSyncAccount()) << "an account update sets the sync-now time";
    Run(c);
    Tree(c)->workResults.push_back({FT_RET_OK, 2});
    Run(c);
    EXPECT_FALSE(c->NeedToSyncAccount());

    // Server mode always synchronises.
    pm.server = 1;
    EXPECT_TRUE(c->NeedToSyncAccount());
    pm.server = 0;
    // The descriptor's pointer is cleared before the account is deleted so nothing points at the
    // freed item.
    c->GetAccDescr()->m_pItem = nullptr;
    delete Tree(c)->account;
    Tree(c)->account = nullptr;
    EXPECT_TRUE(c->NeedToSyncAccount()) << "no account: synchronise";
}

// --- state machine -----------------------------------------------------------------

TEST_F(ControllerTest, InitIsRetriedOnTheSameFolderTree)
{
    // Two failing Init results, then success.
    ASSERT_EQ(Start({kAcc}, [](FakeFolderTree& t) { t.initResults = {FT_RET_FATAL, FT_RET_STORE_ERROR}; }), 0);
    CMAEngineController* c = Ctrl(0);
    EXPECT_EQ(c->State(), EC_INIT);
    // 200 ms between Init attempts.
    EXPECT_EQ(c->Interval(), 200);
    Run(c);
    EXPECT_EQ(c->State(), EC_INIT);
    EXPECT_TRUE(Has(NewLines(), "error encountered 3010"));
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, MA_STATUS_ERROR);
    EXPECT_EQ(r[0].value, 0) << "-10 is never shown for an ordinary account";
    EXPECT_EQ(r[0].text, "Database must be resynchronized, please restart your mobile device");
    EXPECT_EQ(c->Interval(), 200);
    Run(c);
    EXPECT_EQ(c->State(), EC_INIT);
    Run(c);
    EXPECT_EQ(c->State(), EC_CONNECT);
    EXPECT_EQ(c->Interval(), 1);
    // A failed Init retries on the same folder tree instead of building a new one.
    EXPECT_EQ(FakeFolderTree::Count(), 1) << "one folder tree, initialised three times";
    EXPECT_EQ(Tree(c)->CallCount("Init"), 3);
}

TEST_F(ControllerTest, NoFolderTreeIsFatalNoMemory)
{
    // The first folder-tree creation fails.
    FakeFolderTree::s_failCreations = 1;
    ASSERT_EQ(Start({kAcc}), 0);
    CMAEngineController* c = Ctrl(0);
    Run(c);
    EXPECT_TRUE(Has(NewLines(), "FATAL: no memory"));
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, MA_STATUS_ERROR);
    EXPECT_EQ(r[0].value, -9);
    EXPECT_EQ(r[0].text, "Out of memory, please close some applications");
    // -9 is not in the policy tables: the default handler moves an ordinary
    // account out of the fatal state for 30 minutes.
    EXPECT_EQ(c->State(), EC_NETWORK_ERROR);
    EXPECT_EQ(c->Interval(), 1800000);
}

TEST_F(ControllerTest, ConnectStepFollowsTheSchedule)
{
    // Inactive accounts sleep without a report. Active ones outside the schedule report SLEEP.
    // Both disconnect once with false and never call Connect.
    struct Row {
        const char* name;
        bool active;
        uint32_t mask;
        std::vector<MA_STATUC_CODE> reports;
    };
    const Row rows[] = {
        {"InactiveSleepsSilently", false, 0x7F, {}},
        {"ActiveOutsideScheduleReportsSleep", true, 0x00, {MA_STATUS_SLEEP}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Start({kAcc}, [&](FakeFolderTree& t) {
                      t.Account().SetActive(row.active ? 1 : 0);
                      t.Account().SetWeekDaysMask(row.mask);
                  }),
                  0);
        CMAEngineController* c = Ctrl(0);
        Run(c);
        ASSERT_EQ(c->State(), EC_CONNECT);
        ui.Take();
        Run(c);
        EXPECT_EQ(c->State(), EC_SLEEP);
        EXPECT_EQ(c->Interval(), 120000);
        EXPECT_EQ(ui.TakeStatuses(), row.reports);
        EXPECT_EQ(Tree(c)->disconnects, std::vector<bool>{false});
        EXPECT_EQ(Tree(c)->CallCount("Connect"), 0);
        EXPECT_TRUE(Has(NewLines(), "Will be Disconnect"));
        // Still outside: the sleep check repeats every 120 s.
        Run(c);
        EXPECT_EQ(c->State(), EC_SLEEP);
        EXPECT_EQ(c->Interval(), 120000);
        Stop();
    }
}

TEST_F(ControllerTest, ConnectFailureIsNetworkError)
{
    // The single Connect fails with a communication error.
    ASSERT_EQ(Start({kAcc}, [](FakeFolderTree& t) { t.connectResults = {FT_RET_COMM_ERROR}; }), 0);
    CMAEngineController* c = Ctrl(0);
    Run(c);
    ui.Take();
    Run(c);
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, MA_STATUS_CONNECTING);
    EXPECT_EQ(r[1].status, MA_STATUS_ERROR);
    EXPECT_EQ(r[1].value, 0) << "the first -3 is not shown";
    EXPECT_EQ(r[1].text, "Connection problem");
    EXPECT_EQ(c->State(), EC_NETWORK_ERROR);
    // An interval of 1 means the error state is handled on the next run.
    EXPECT_EQ(c->Interval(), 1);
    EXPECT_TRUE(Has(NewLines(), "error encountered -3"));
    Run(c);
    EXPECT_EQ(c->State(), EC_CONNECT) << "a client reconnects";
    EXPECT_EQ(c->Interval(), 5000);
}

TEST_F(ControllerTest, ConnectFailureCodesFromTheTransport)
{
    // Transport code 4005 is always shown as -25. Code 4007 gives -21 only with a proxy mode set
    // and stays hidden without one.
    struct Row {
        const char* name;
        DWORD transport;
        int32_t proxyMode;
        int shownValue;  // as the application gets it (the first -3 is hidden)
        const char* text;
    };
    const Row rows[] = {
        {"Unknown", 0, 0, 0, "Connection problem"},
        {"ProxyAuthentication", 4005, 0, -25,
         "kavro does not support this proxy server, please contact your system admin"},
        {"TcpFailedWithoutProxy", 4007, 0, 0, "Connection problem"},
        {"TcpFailedThroughProxy", 4007, 1, -21, "Connection error with proxy server, please contact your System Admin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CurrentSettings settings;
        FillDefaultCurrentSettings(settings);
        settings.LoggerLevel = DBG_LEVEL_DEBUG;
        settings.ProxyMode = row.proxyMode;
        // The settings are written to the harness directory before Start so the engine reads the
        // proxy mode at start-up; 1 means written.
        ASSERT_EQ(WriteCurrentSettings(settings, Dir()), 1);
        ASSERT_EQ(Start({kAcc}, [&](FakeFolderTree& t) {
                      t.connectResults = {FT_RET_COMM_ERROR};
                      t.lastConnectResult = row.transport;
                  }),
                  0);
        CMAEngineController* c = Ctrl(0);
        Run(c);
        ui.Take();
        Run(c);
        std::vector<Report> r = ui.Take();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].status, MA_STATUS_ERROR);
        EXPECT_EQ(r[1].value, row.shownValue);
        EXPECT_EQ(r[1].text, row.text);
        EXPECT_EQ(c->State(), EC_NETWORK_ERROR);
        Stop();
    }
}

TEST_F(ControllerTest, ConnectSendsVersionAndOnAClientCapabilities)
{
    // Runs once as client and once as server, with capabilities 0x1234 in the tree.
    for (int server = 0; server <= 1; ++server) {
        SCOPED_TRACE(server ? "server" : "client");
        pm.server = server;
        ASSERT_EQ(Start(server ? std::vector<uint64_t>{} : std::vector<uint64_t>{kAcc},
                        [](FakeFolderTree& t) { t.capabilities = 0x1234; }),
                  0);
        CMAEngineController* c = Ctrl(0);
        Run(c);
        ui.Take();
        NewLines();
        Run(c);
        ASSERT_EQ(c->State(), EC_CONNECTED);
        EXPECT_EQ(c->Interval(), 1);
        std::vector<MA_STATUC_CODE> expected = {MA_STATUS_CONNECTING};
        if (!server)
            expected.push_back(MA_STATUS_CONNECTED);
        std::vector<Report> r = ui.Take();
        std::vector<MA_STATUC_CODE> statuses;
        for (const Report& x : r)
            statuses.push_back(x.status);
        EXPECT_EQ(statuses, expected);
        if (!server) {
            EXPECT_EQ(r[1].value, 100);
        }
        const auto& sent = Tree(c)->sent;
        // The server sends only the version packet; the client also sends its capabilities.
        ASSERT_EQ(sent.size(), server ? 1u : 2u);
        const std::vector<unsigned char> version = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                                    2, 0, 1, 0, 1, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::vector<unsigned char>(sent[0].GetData(), sent[0].GetData() + sent[0].GetLength()), version);
        EXPECT_EQ(sent[0].m_nID, 13u);
        EXPECT_EQ(sent[0].m_nPriority, 100u);
        EXPECT_EQ(sent[0].m_nCmdTypeID, 0u);
        EXPECT_EQ(sent[0].m_nReserved, 0u);
        EXPECT_EQ(sent[0].m_nReserved64, 0u);
        std::vector<std::string> lines = NewLines();
        EXPECT_TRUE(Has(lines, "Sending min. supported version 1.2.0.1"));
        EXPECT_TRUE(Has(lines, "nEncComp == 134217729 nOS == 2 nMapi == 1"));
        if (!server) {
            EXPECT_EQ(sent[1].m_nCmdTypeID, 12u);
            EXPECT_EQ(sent[1].m_nPriority, 50u);
            // The capabilities go first as 4 little-endian bytes: 0x1234 becomes 34 12 00 00.
            EXPECT_EQ(std::vector<unsigned char>(sent[1].GetData(), sent[1].GetData() + 4),
                      (std::vector<unsigned char>{0x34, 0x12, 0, 0}));
        }
        Stop();
    }
}

TEST_F(ControllerTest, VersionRefusedByTheFolderTreeIsFatal)
{
    // The tree refuses to queue the version packet.
    ASSERT_EQ(Start({kAcc}, [](FakeFolderTree& t) { t.queuePDResult = FT_RET_FATAL; }), 0);
    CMAEngineController* c = Ctrl(0);
    Run(c);
    Run(c);
    // -10 is never shown for an ordinary account and has no handler.
    EXPECT_EQ(c->State(), EC_FATAL_ERROR);
    std::vector<Report> r = ui.Take();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().status, MA_STATUS_ERROR);
}

TEST_F(ControllerTest, WaitingStatesKeepTheirIntervals)
{
    // Each row forces a state, runs once and checks the next state and wait. No row may produce a
    // report.
    struct Row {
        const char* name;
        _ECtrlStates state;
        bool server;
        unsigned mask;
        bool active;
        _ECtrlStates next;
        LONG interval;
    };
    const Row rows[] = {
        {"NetworkErrorMask2Waits", EC_NETWORK_ERROR, false, 2, true, EC_NETWORK_ERROR, 5000},
        {"NetworkErrorClientReconnects", EC_NETWORK_ERROR, false, 0, true, EC_CONNECT, 5000},
        {"NetworkErrorServerIsFatal", EC_NETWORK_ERROR, true, 0, true, EC_FATAL_ERROR, 1},
        {"FatalClientStays", EC_FATAL_ERROR, false, 0, true, EC_FATAL_ERROR, 5000},
        {"SleepInsideScheduleConnects", EC_SLEEP, false, 0, true, EC_CONNECT, 1},
        {"SleepOutsideWaits", EC_SLEEP, false, 0, false, EC_SLEEP, 120000},
        {"WaitActiveActiveConnects", EC_WAIT_ACTIVE, false, 0, true, EC_CONNECT, 1},
        {"WaitActiveInactiveWaits", EC_WAIT_ACTIVE, false, 0, false, EC_WAIT_ACTIVE, 120000},
        {"FinishedWaits", EC_FINISHED, false, 0, true, EC_FINISHED, 120000},
        {"PasswordRequiredRunsEvery200ms", EC_PWD_REQUIRED, false, 0, true, EC_PWD_REQUIRED, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Start({kAcc}, [&](FakeFolderTree& t) { t.Account().SetActive(row.active ? 1 : 0); }), 0);
        CMAEngineController* c = Ctrl(0);
        Run(c);
        pm.server = row.server ? 1 : 0;
        pm.modeMask = row.mask;
        ui.Take();
        // Set after the first run so Init has already happened.
        c->SetState(row.state);
        Run(c);
        EXPECT_EQ(c->State(), row.next);
        EXPECT_EQ(c->Interval(), row.interval);
        EXPECT_TRUE(ui.Take().empty());
        Stop();
        pm.server = 0;
        pm.modeMask = 0;
    }
}

TEST_F(ControllerTest, ServerFatalErrorFinishes)
{
    // A server's fatal state finishes at once unless mask 2 is set with server type 1, which waits
    // ten minutes (600000 ms) from the first fatal pass.
    struct Row {
        const char* name;
        unsigned mask;
        eTypeServer type;
        bool finishesAtOnce;
    };
    const Row rows[] = {
        {"WithoutMask2", 0, TYPE_SERVER_DEFAULT, true},
        {"ServerType2", 2, TYPE_SERVER_2, true},
        {"ServerType3", 2, TYPE_SERVER_3, true},
        {"Mask2WaitsTenMinutes", 2, TYPE_SERVER_1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pm.server = 1;
        pm.modeMask = row.mask;
        pm.typeServer = row.type;
        ASSERT_EQ(Start({}), 0);
        CMAEngineController* c = Ctrl(0);
        Run(c);
        ui.Take();
        c->SetState(EC_FATAL_ERROR);
        Run(c);
        EXPECT_EQ(c->Interval(), 5000);
        if (!row.finishesAtOnce) {
            EXPECT_EQ(c->State(), EC_FATAL_ERROR);
            EXPECT_TRUE(ui.Take().empty());
            // The first pass recorded the fatal time; 599999 ms later it still waits.
            clock->Advance(599999);
            c->Execute();  // its 5 s wait ended long ago: not an early run
            EXPECT_EQ(c->State(), EC_FATAL_ERROR);
            // A zero interval makes the next Execute a due run rather than an early one.
            c->SetInterval(0);
            clock->Advance(1);
            c->Execute();
        }
        EXPECT_EQ(c->State(), EC_FINISHED);
        std::vector<Report> r = ui.Take();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, MA_STATUS_FINISHED);
        Stop();
    }
    pm.server = 0;
    pm.modeMask = 0;
    pm.typeServer = TYPE_SERVER_DEFAULT;
}

TEST_F(ControllerTest, BadStateIsFatal)
{
    ASSERT_EQ(Start({kAcc}), 0);
    CMAEngineController* c = Ctrl(0);
    Run(c);
    ui.Take();
    // 42 is no state of _ECtrlStates.
    c->SetState(static_cast<_ECtrlStates>(42));
    Run(c);
    EXPECT_TRUE(Has(NewLines(), "FATAL: bad state"));
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, MA_STATUS_ERROR);
    EXPECT_EQ(r[0].text, "Internal error found, please try again");
    // -1 is not in the policy tables: the default handler's 30-minute wait.
    EXPECT_EQ(c->State(), EC_NETWORK_ERROR);
    EXPECT_EQ(c->Interval(), 1800000);
}

TEST_F(ControllerTest, WithoutDispatcherTheControllerStops)
{
    // Constructed directly with no dispatcher; no tree is ever created.
    CMAEngineController c(log.get(), nullptr, MakeDescr(ITEM_TYPE_ACCOUNT, kAcc), Dir(), nullptr,
                          FakeFolderTree::Factory);
    clock->Advance(200);
    c.Execute();
    EXPECT_EQ(c.State(), EC_FATAL_ERROR);
    EXPECT_EQ(c.Interval(), 5000);
    EXPECT_EQ(FakeFolderTree::Count(), 0);
    EXPECT_TRUE(Has(NewLines(), "no dispatcher..."));
}

TEST_F(ControllerTest, BusyPauseIsAWaitThatSkipsTheBusyTestOnce)
{
    ASSERT_EQ(Start({kAcc}), 0);
    CMAEngineController* c = Ctrl(0);
    // The UI reports the connection busy.
    ui.busy = 1;
    Run(c);
    EXPECT_TRUE(Has(NewLines(), "Connection is Busy..."));
    EXPECT_EQ(c->Interval(), 60000);
    EXPECT_EQ(FakeFolderTree::Count(), 0);
    clock->Advance(30000);
    c->Execute();  // woken in the middle of the pause
    // Woken halfway, the controller keeps the remaining 30000 ms and does not test busy again.
    EXPECT_EQ(c->Interval(), 30000);
    EXPECT_EQ(FakeFolderTree::Count(), 0);
    EXPECT_FALSE(Has(NewLines(), "Connection is Busy..."));
    Run(c);  // after the full pause: acts on the state although still busy
    EXPECT_EQ(c->State(), EC_CONNECT);
    Run(c);  // and tests again the next time
    EXPECT_TRUE(Has(NewLines(), "Connection is Busy..."));
    EXPECT_EQ(c->State(), EC_CONNECT);
}

// --- the connected step ----------------------------------------------------------------

struct WorkRow {
    // One connected step's result and the mode it runs under, then the state, wait and reports
    // that must follow.
    const char* name;
    FT_RET result;
    bool server;
    unsigned mask;
    unsigned externalSocket;
    _ECtrlStates state;
    LONG interval;
    std::vector<std::pair<MA_STATUC_CODE, int>> reports;  // as the application gets them
};

// On a server the communication error becomes a network error only with external socket 5 set.
// Ntw4011 on a client goes back to connect with a 15 s wait; on a server it is ignored.
const WorkRow kWorkRows[] = {
    {"Ok", FT_RET_OK, false, 0, 0xFFFFFFFFu, EC_CONNECTED, 200, {}},
    {"CommErrorClient", FT_RET_COMM_ERROR, false, 0, 0xFFFFFFFFu, EC_NETWORK_ERROR, 5000, {{MA_STATUS_ERROR, 0}}},
    {"CommErrorMask2", FT_RET_COMM_ERROR, false, 2, 0xFFFFFFFFu, EC_FATAL_ERROR, 200, {}},
    {"CommErrorServerExternalSocket", FT_RET_COMM_ERROR, true, 0, 5, EC_NETWORK_ERROR, 5000, {}},
    {"AccountRejectedBacksOff", FT_RET_ACCOUNT_REJECTED, false, 0, 0xFFFFFFFFu, EC_NETWORK_ERROR, 5000,
     {{MA_STATUS_ERROR, 0}}},
    {"ItemRejectedWarns", FT_RET_ITEM_REJECTED, false, 0, 0xFFFFFFFFu, EC_CONNECTED, 200, {{MA_STATUS_WARNING, 0}}},
    {"Ntw4008IsALoginError", FT_RET_NTW_4008, false, 0, 0xFFFFFFFFu, EC_NETWORK_ERROR, 5000, {{MA_STATUS_ERROR, 0}}},
    {"Ntw4011TwoConnections", FT_RET_NTW_4011, false, 0, 0xFFFFFFFFu, EC_CONNECT, 15000, {{MA_STATUS_ERROR, 0}}},
    {"Ntw4011Server", FT_RET_NTW_4011, true, 0, 0xFFFFFFFFu, EC_CONNECTED, 200, {}},
    {"FatalIsFatal", FT_RET_FATAL, false, 0, 0xFFFFFFFFu, EC_FATAL_ERROR, 200, {{MA_STATUS_ERROR, 0}}},
};

class WorkResultTest : public ControllerTest, public ::testing::WithParamInterface<WorkRow> {};

TEST_P(WorkResultTest, StepResultThroughTheRelay)
{
    const WorkRow& row = GetParam();
    CMAEngineController* c = Connected();
    pm.server = row.server ? 1 : 0;
    pm.modeMask = row.mask;
    pm.externalSocket = row.externalSocket;
    // The step reports phase 0.
    Tree(c)->workResults.push_back({row.result, 0});
    Run(c);
    EXPECT_EQ(c->State(), row.state);
    EXPECT_EQ(c->Interval(), row.interval);
    std::vector<std::pair<MA_STATUC_CODE, int>> got;
    for (const Report& r : ui.Take())
        got.emplace_back(r.status, r.value);
    EXPECT_EQ(got, row.reports);
    pm.server = 0;
}

INSTANTIATE_TEST_SUITE_P(Rows, WorkResultTest, ::testing::ValuesIn(kWorkRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, StepErrorsCarryTheirCodesAndLogLines)
{
    CMAEngineController* c = Connected();
    Tree(c)->workResults.push_back({FT_RET_COMM_ERROR, 0});
    Run(c);
    std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, "FT communication error encountered 3005"));
    // The count and limit appear in the disconnect line.
    EXPECT_TRUE(Has(lines, "Disconnect detected 3005count 1(5)"));
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "Connection lost, please try again");
    Stop();

    c = Connected();
    Tree(c)->workResults.push_back({FT_RET_NTW_4008, 0});
    Run(c);
    EXPECT_TRUE(Has(NewLines(), "FT error encountered 3017"));
    r = ui.Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "Login error, check your user name and password");
}

TEST_F(ControllerTest, PhasesAreReportedOncePerChange)
{
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
    FakeFolderTree* t = Tree(c);
    // Phases 0, 1, 1, 2, 2: a phase is reported only when it changes, so three statuses come out
    // of five steps.
    t->workResults = {{FT_RET_OK, 0}, {FT_RET_OK, 1}, {FT_RET_OK, 1}, {FT_RET_OK, 2}, {FT_RET_OK, 2}};
    std::vector<MA_STATUC_CODE> all;
    for (int i = 0; i < 5; ++i) {
        Run(c);
        for (MA_STATUC_CODE s : ui.TakeStatuses())
            all.push_back(s);
    }
    EXPECT_EQ(all, (std::vector<MA_STATUC_CODE>{MA_STATUS_LOGGED_IN, MA_STATUS_SYNCHRONIZING, MA_STATUS_SYNCHRONIZED}));
    EXPECT_EQ(c->Interval(), 15000);
    // The wall clock in file time, turned into Unix seconds by dividing by 10^7 and subtracting
    // the seconds between the two epochs.
    EXPECT_EQ(c->GetLastSyncTime(), static_cast<DWORD>(plat::WallFileTime() / 10000000ULL - 11644473600ULL));

    // Peer gone and back: the version goes out again.
    t->sent.clear();
    // Phase 3 means no peer. The following phase 0 sends the version again and waits 5 s.
    t->workResults = {{FT_RET_OK, 3}, {FT_RET_OK, 0}};
    Run(c);
    EXPECT_EQ(c->Interval(), 5000);
    Run(c);
    EXPECT_EQ(ui.TakeStatuses(), (std::vector<MA_STATUC_CODE>{MA_STATUS_NO_PEER, MA_STATUS_NO_PEER}));
    ASSERT_EQ(t->sent.size(), 1u);
    EXPECT_EQ(t->sent[0].m_nCmdTypeID, 0u);
}

TEST_F(ControllerTest, CleanUpRunsWhenItsTimeOutPassed)
{
    // A one-minute clean-up schedule.
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account().SetScheduleCleanUpMin(1); });
    ASSERT_NE(c->GetAccountItem(), nullptr);
    clock->Advance(60001);  // more than a minute since the device started
    Tree(c)->workResults = {{FT_RET_OK, 1}, {FT_RET_OK, 2}};
    Run(c);
    Run(c);
    // The clean-up ran during the phase-2 step and recorded the current tick.
    EXPECT_EQ(c->GetCleanUp().GetLastCleanUp(), clock->Tick());
    EXPECT_FALSE(HasPart(NewLines(), "&&& Call AccountCleanUp"))
        << "the phase-2 pass ran it; the report pass finds the time-out fresh";
}

// --- mode and account updates ----------------------------------------------------------

TEST_F(ControllerTest, SetModeWhileConnectedDisconnects)
{
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
    // Mode 0 is offline.
    EXPECT_EQ(c->SetMode(0), 0);
    Run(c);
    EXPECT_EQ(c->State(), EC_CONNECT);
    // After going offline the controller waits 60 s in the connect state.
    EXPECT_EQ(c->Interval(), 60000);
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, MA_STATUS_DISCONNECTED);
    EXPECT_EQ(r[0].value, -3);
    EXPECT_EQ(Tree(c)->disconnects, std::vector<bool>{false});
    std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, "CMAEngineController::DoSetMode <="));
    EXPECT_TRUE(Has(lines, "DoSetMode state = 1"));
    EXPECT_TRUE(Has(lines, "state changed to disconnected"));
    EXPECT_TRUE(Has(lines, "CMAEngineController::DoSetMode =>"));
}

TEST_F(ControllerTest, OnlineRequestWhileAsleepConnectsAtOnce)
{
    // A period that never comes due keeps the engine asleep.
    ASSERT_EQ(Start({kAcc}, [](FakeFolderTree& t) { t.Account().SetPeriodMin(0xFFFFFFFFu); }), 0);
    CMAEngineController* c = Ctrl(0);
    Run(c);
    Run(c);
    ASSERT_EQ(c->State(), EC_SLEEP);
    ASSERT_EQ(c->Interval(), 120000);
    c->SetMode(1);
    ASSERT_TRUE(pm.Manual(0)->Woken()) << "SetMode wakes the runner";
    clock->Advance(10);
    // Woken 10 ms into the 120 s sleep, the online request still moves to connect at once.
    c->Execute();
    EXPECT_EQ(c->State(), EC_CONNECT);
    EXPECT_EQ(c->Interval(), 1);
    Run(c);
    EXPECT_EQ(c->State(), EC_CONNECTED);
}

TEST_F(ControllerTest, ServerModeRequests)
{
    pm.server = 1;
    ASSERT_EQ(Start({}), 0);
    CMAEngineController* c = Ctrl(0);
    Connect(c);
    c->SetMode(0);
    Run(c);
    // Offline: network error, and server mode acts on it in the same run.
    EXPECT_EQ(c->State(), EC_FATAL_ERROR);
    EXPECT_EQ(c->Interval(), 1);
    EXPECT_EQ(Tree(c)->disconnects, std::vector<bool>{false});
    EXPECT_TRUE(Has(NewLines(), "state changed to network error"));
    c->SetState(EC_CONNECTED);
    c->SetMode(1);
    Run(c);  // server mode goes on to act on the new state in the same run
    // The second Connect is the online request's.
    EXPECT_EQ(Tree(c)->CallCount("Connect"), 2);
    EXPECT_EQ(c->State(), EC_CONNECTED);
    pm.server = 0;
}

TEST_F(ControllerTest, AccountUpdateAdoptsTheDescriptor)
{
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
    CDBFTItem* old = c->GetAccDescr();
    // Two descriptors sent before the controller runs.
    auto* first = MakeDescr(ITEM_TYPE_ACCOUNT, kAcc, 2);
    auto* second = MakeDescr(ITEM_TYPE_ACCOUNT, kAcc, 2);
    EXPECT_EQ(c->UpdateAccount(first), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(c->UpdateAccount(second), MSG_INTERFACE_RET_OK) << "the first, not yet taken, is deleted (ASan)";
    EXPECT_TRUE(HasPart(NewLines(), "update account requested 77"));
    Run(c);
    EXPECT_EQ(c->GetAccDescr(), second);
    EXPECT_NE(c->GetAccDescr(), old);
    // Only the last update reaches the folder tree.
    EXPECT_EQ(Tree(c)->CallCount("UpdateAccount"), 1);
    std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, "update account - performing 77"));
    EXPECT_TRUE(Has(lines, "update account - Ok"));
    // An adopted account resets the last sync time.
    EXPECT_EQ(c->GetLastSyncTime(), 0u);
    EXPECT_EQ(c->State(), EC_CONNECTED);
}

TEST_F(ControllerTest, AccountUpdateToInactiveDropsTheQueue)
{
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
    auto* item = MakeDescr(ITEM_TYPE_MAIL, 5, 1, 9);
    // CountedItem tracks its instances, so dropping the queue can be checked.
    item->m_pItem = new CountedItem();
    ASSERT_EQ(c->OnNotify(item), MSG_INTERFACE_RET_OK);
    Tree(c)->Account().SetActive(0);
    ASSERT_EQ(c->UpdateAccount(MakeDescr(ITEM_TYPE_ACCOUNT, kAcc, 2)), MSG_INTERFACE_RET_OK);
    Run(c);
    EXPECT_EQ(c->QueuedItemCount(), 0);
    EXPECT_EQ(CountedItem::alive, 0);
    // The queued item is destroyed exactly once.
    EXPECT_EQ(CountedItem::destroyed, 1);
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, MA_STATUS_DISCONNECTED);
    EXPECT_EQ(r[0].value, 0);
    EXPECT_EQ(c->State(), EC_CONNECT);
    EXPECT_EQ(c->GetSyncNowTime(), 0u);
    EXPECT_EQ(Tree(c)->disconnects, std::vector<bool>{false});
}

TEST_F(ControllerTest, AccountUpdateRefusedByTheFolderTree)
{
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.updateResult = FT_RET_FATAL; });
    CDBFTItem* old = c->GetAccDescr();
    ASSERT_EQ(c->UpdateAccount(MakeDescr(ITEM_TYPE_ACCOUNT, kAcc, 2)), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(c->UpdateAccount(MakeDescr(ITEM_TYPE_ACCOUNT, kAcc, 2)), MSG_INTERFACE_RET_OK);
    // Run directly, with no Execute in between.
    EXPECT_EQ(c->DoUpdateAccount(), MSG_INTERFACE_RET_FAILED);
    EXPECT_EQ(c->GetAccDescr(), old) << "the new descriptor was deleted, the old kept";
    c->SetState(EC_FATAL_ERROR);
    auto* refused = MakeDescr(ITEM_TYPE_ACCOUNT, kAcc, 2);
    // A stopped engine refuses the update without taking ownership of the descriptor.
    EXPECT_EQ(c->UpdateAccount(refused), MSG_INTERFACE_RET_ENGINE_STOPPED);
    delete refused;  // still the caller's
}

// --- early runs ------------------------------------------------------------------------

TEST_F(ControllerTest, EarlyRunsKeepTimedWaits)
{
    // Sends the same error status to the dispatcher the given number of times; two -5 reports give
    // a 30 s wait, five give 30 minutes.
    auto report = [this](CMAEngineController* c, int code, int times) {
        for (int i = 0; i < times; ++i)
            dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, code, CRMString());
    };
    struct Row {
        const char* name;
        std::function<void(CMAEngineController*, FakeFolderTree*)> into;  // reaches the wait
        _ECtrlStates state;
        LONG wait;
    };
    // Each row drives the engine into a timed wait; OtherComputer12h's 43200000 ms is twelve
    // hours.
    const Row rows[] = {
        {"ReconnectBackOff5s",
         [&](CMAEngineController* c, FakeFolderTree*) {
             c->SetState(EC_NETWORK_ERROR);
             Run(c);
         },
         EC_CONNECT, 5000},
        {"NetworkFailure30s", [&](CMAEngineController* c, FakeFolderTree*) { report(c, -5, 2); }, EC_NETWORK_ERROR,
         30000},
        {"NetworkFailure30min", [&](CMAEngineController* c, FakeFolderTree*) { report(c, -5, 5); }, EC_NETWORK_ERROR,
         1800000},
        {"ScheduleCheck120s",
         [&](CMAEngineController* c, FakeFolderTree* t) {
             t->Account().SetWeekDaysMask(0);
             Run(c);
             Run(c);
         },
         EC_SLEEP, 120000},
        {"ClientFatal5s",
         [&](CMAEngineController* c, FakeFolderTree*) {
             c->SetState(EC_FATAL_ERROR);
             Run(c);
         },
         EC_FATAL_ERROR, 5000},
        {"OtherComputer12h",
         [&](CMAEngineController* c, FakeFolderTree* t) {
             t->QueueReceived(PD_TYPE_MAPI_RESULT, {1, 0, 0, 0, 0, 0, 0, 0});
             Run(c);
         },
         EC_CONNECT, 43200000},
        {"SynchronisedPause15s",
         [&](CMAEngineController* c, FakeFolderTree* t) {
             t->workResults = {{FT_RET_OK, 2}};
             Run(c);
         },
         EC_CONNECTED, 15000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
        FakeFolderTree* t = Tree(c);
        row.into(c, t);
        ASSERT_EQ(c->State(), row.state);
        ASSERT_EQ(c->Interval(), row.wait);
        const int works = t->CallCount("Work");
        const size_t calls = t->calls.size();
        // Half the wait passes before the early run.
        clock->Advance(static_cast<DWORD>(row.wait / 2));
        c->Execute();  // woken in the middle of the wait
        if (row.state == EC_CONNECTED) {
            EXPECT_EQ(t->CallCount("Work"), works + 1) << "a connected engine steps at once";
        } else {
            EXPECT_EQ(c->State(), row.state);
            // For example 120000 - 60000 leaves 60000 ms, so the early run did not restart the
            // wait.
            EXPECT_EQ(c->Interval(), row.wait - row.wait / 2) << "the due tick did not move";
            EXPECT_EQ(t->calls.size(), calls) << "no folder-tree call in an early run";
        }
        Stop();
    }
}

TEST_F(ControllerTest, UpdateCutsALongWaitTo200ms)
{
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
    c->SetState(EC_NETWORK_ERROR);
    // A 30-minute wait in progress.
    c->SetInterval(1800000);
    ASSERT_FALSE(pm.Manual(0)->Woken());
    ASSERT_EQ(c->UpdateAccount(MakeDescr(ITEM_TYPE_ACCOUNT, kAcc, 2)), MSG_INTERFACE_RET_OK);
    EXPECT_TRUE(pm.Manual(0)->Woken());
    // The update shortens the wait to 200 ms and wakes the runner.
    EXPECT_EQ(c->Interval(), 200);
    clock->Advance(5);
    c->Execute();  // early: takes the update only
    EXPECT_EQ(Tree(c)->CallCount("UpdateAccount"), 1);
    EXPECT_EQ(c->State(), EC_NETWORK_ERROR);
    // 200 - 5 = 195 ms: the early run did not restart the wait.
    EXPECT_EQ(c->Interval(), 195);
}

TEST_F(ControllerTest, ModeRequestActsInAnEarlyRun)
{
    CMAEngineController* c = Connected([](FakeFolderTree& t) { t.Account(); });
    Tree(c)->workResults = {{FT_RET_OK, 2}};
    Run(c);
    // The 15 s pause after synchronising.
    ASSERT_EQ(c->Interval(), 15000);
    c->SetMode(0);
    clock->Advance(100);
    // Woken 100 ms into that pause, the mode request is acted on without waiting for the pause to
    // end.
    c->Execute();
    EXPECT_EQ(c->State(), EC_CONNECT);
    EXPECT_EQ(c->Interval(), 60000);
}

}  // namespace
