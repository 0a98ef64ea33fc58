// The error policy through the dispatcher's relay: which occurrences the user
// sees, and what each handler does to the controller's state and interval.
#include <gtest/gtest.h>

#include "EngineFakes.h"

using namespace enginetest;

namespace {

// Kind picks the account StartKind creates: kService uses kServiceAccountLocal, and the others use
// local id 77 with type OWA (kType2), ENTERPRISE (kType0) or YAHOO (kType4).
enum Kind { kService, kType2, kType0, kType4 };

// One error report and its expected outcome: shown means the report carries the row's code rather
// than 0, and state and interval are what the controller holds after the dispatcher handles the
// report.
struct Occurrence {
    DWORD gapMs;        // clock advance before this occurrence
    bool shown;
    _ECtrlStates state;
    LONG interval;
};

// One scenario: the same code is reported once per occurrence, in order, against a controller of
// the given kind that is reset to startState before each report.
struct PolicyRow {
    const char* name;
    Kind kind;
    int code;
    _ECtrlStates startState;
    std::vector<Occurrence> occurrences;
    const char* logLine;  // a line the occurrences log (substring), or null
};

// Single-letter aliases keep the rows below short enough to read as tables.
constexpr _ECtrlStates C = EC_CONNECTED;
constexpr _ECtrlStates N = EC_NETWORK_ERROR;
constexpr _ECtrlStates F = EC_FATAL_ERROR;
constexpr _ECtrlStates K = EC_CONNECT;

// Example trace of the first row: five -5 reports 1000 ms apart give intervals 5000, then 30000
// three times, and the fifth is shown with 1800000. In the next two rows, a gap of 1800000
// restarts the count so the third report acts as a first (5000), while a gap of 1799999 still
// counts as a second (30000).
const PolicyRow kRows[] = {
    {"Type4NetworkFailureShownAtFifth", kType4, -5, C,
     {{1000, false, N, 5000}, {1000, false, N, 30000}, {1000, false, N, 30000}, {1000, false, N, 30000},
      {1000, true, N, 1800000}, {1000, true, N, 1800000}},
     "Disconnect detected 3005count 5(5)"},
    {"NetworkFailureAfterQuietHalfHourCountsAsFirst", kType4, -5, C,
     {{1000, false, N, 5000}, {1000, false, N, 30000}, {1800000, false, N, 5000}}, nullptr},
    {"NetworkFailureJustInsideTheWindow", kType4, -5, C,
     {{1000, false, N, 5000}, {1799999, false, N, 30000}}, nullptr},
    {"ServiceNetworkFailureTwoToSix", kService, -5, C,
     {{1, false, N, 5000}, {1, true, N, 30000}, {1, true, N, 30000}, {1, true, N, 30000}, {1, true, N, 1800000},
      {1, true, N, 1800000}, {1, false, N, 1800000}},
     nullptr},
    {"Type0NetworkFailureFiveToSix", kType0, -5, C,
     {{1, false, N, 5000}, {1, false, N, 30000}, {1, false, N, 30000}, {1, false, N, 30000}, {1, true, N, 1800000},
      {1, true, N, 1800000}, {1, false, N, 1800000}},
     nullptr},
    {"Type2LoginErrorShownAtThird", kType2, -12, C,
     {{1, false, N, 5000}, {1, false, N, 5000}, {1, true, N, 1800000}, {1, false, N, 1800000}},
     "ErrLoginError detected "},
    {"Type0LoginErrorAlwaysShown", kType0, -12, C, {{1, true, N, 1800000}, {1, true, N, 1800000}}, nullptr},
    {"ServiceLoginErrorIsFatal", kService, -12, C, {{1, true, F, 200}}, nullptr},
    {"Type4DatabaseErrorNeverShown", kType4, -10, C, {{1, false, C, 200}, {1, false, C, 200}}, nullptr},
    {"Type0DatabaseErrorAlwaysShown", kType0, -10, C, {{1, true, C, 200}, {1, true, C, 200}}, nullptr},
    {"Type2DatabaseErrorAlwaysShown", kType2, -10, C, {{1, true, C, 200}}, nullptr},
    {"UnlistedInFatalGoesToNetworkError", kType4, -7, F, {{1, true, N, 1800000}}, "Error(base) detected -7"},
    {"UnlistedOutsideFatalOnlyLogs", kType4, -7, C, {{1, true, C, 200}}, nullptr},
    {"UnlistedServiceStaysFatal", kService, -7, F, {{1, true, F, 200}}, nullptr},
    {"Type4ConnectionFailureFifthDisconnects", kType4, -3, C,
     {{1, false, C, 200}, {1, false, C, 200}, {1, false, C, 200}, {1, false, C, 200}, {1, true, C, 1800000}},
     "Call Disconnect"},
    {"ServiceConnectionFailureFromSecond", kService, -3, C, {{1, false, C, 200}, {1, true, C, 200}}, nullptr},
    {"Type4AccountRefusal", kType4, -37, C, {{1, false, N, 5000}, {1, true, N, 1800000}},
     " negative ack add account interval=1800000"},
    {"Type2AccountRefusal", kType2, -37, C, {{1, true, N, 1800000}}, nullptr},
    {"ServiceAccountRefusal", kService, -37, C, {{1, false, N, 5000}, {1, true, N, 1800000}}, nullptr},
    {"SendMailRefusalRetriesAtOnce", kType4, -38, C, {{1, true, C, 1}}, "negative ack send mail"},
    {"ItemFailureNeverShown", kType0, -40, C, {{1, false, C, 200}}, nullptr},
    {"TwoConnections", kType4, -41, C, {{1, false, K, 15000}}, "Client has two connections"},
    {"OtherComputerShownOnce", kType4, -42, C, {{1, true, K, 43200000}, {1, false, K, 43200000}},
     "Facebook already connected in other computer"},
};

class PolicyTest : public EngineHarness, public ::testing::WithParamInterface<PolicyRow> {
protected:
    // Starts one controller, connects it, then drains pending UI reports and log lines so that a
    // test sees only what its own errors produce.
    CMAEngineController* StartKind(Kind kind)
    {
        const uint64_t local = kind == kService ? kServiceAccountLocal : 77;
        const MA_ACCOUNT_TYPE type = kind == kType2   ? MA_ACCOUNT_TYPE_OWA
                                     : kind == kType0 ? MA_ACCOUNT_TYPE_ENTERPRISE
                                                      : MA_ACCOUNT_TYPE_YAHOO;
        // Start returns 0 on success, and the lambda sets the fake account's type before the
        // engine reads it.
        EXPECT_EQ(Start({local}, [type](FakeFolderTree& t) { t.Account().SetType(type); }), 0);
        CMAEngineController* c = Ctrl(0);
        Connect(c);
        ui.Take();
        NewLines();
        return c;
    }
};

TEST_P(PolicyTest, Occurrences)
{
    const PolicyRow& row = GetParam();
    CMAEngineController* c = StartKind(row.kind);
    std::vector<std::string> lines;
    int n = 0;
    for (const Occurrence& o : row.occurrences) {
        SCOPED_TRACE("occurrence " + std::to_string(++n));
        // Advances are cumulative, so each row's window checks depend on the sum of the gaps since
        // earlier reports, not only on this gap.
        clock->Advance(o.gapMs);
        // State and interval are reset before every report, so the asserted values come from this
        // handler alone; an expected interval of 200 means the handler left it untouched.
        c->SetState(row.startState);
        c->SetInterval(200);
        dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, row.code, CRMString("detail"));
        std::vector<Report> r = ui.Take();
        // Every error yields exactly one report whether shown or not, and a hidden one has value
        // 0.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].value, o.shown ? row.code : 0);
        // The text is always the formatted code followed by a tab and the detail, even when the
        // value is 0.
        EXPECT_EQ(r[0].text, Utf8(dispatcher->FormatError(static_cast<unsigned>(row.code))) + " \tdetail");
        EXPECT_EQ(c->State(), o.state);
        EXPECT_EQ(c->Interval(), o.interval);
        // Log lines are gathered over all occurrences because the expected line may come from any
        // of them, such as the fifth report's "count 5(5)".
        for (auto& l : NewLines())
            lines.push_back(l);
    }
    if (row.logLine) {
        EXPECT_TRUE(HasPart(lines, row.logLine)) << row.logLine;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PolicyTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The fifth -3 report disconnects, and the fake tree records a single hard close (true) for it.
TEST_F(PolicyTest, ConnectionFailureClosesTheTransportHard)
{
    CMAEngineController* c = StartKind(kType4);
    for (int i = 0; i < 5; ++i)
        dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, -3, CRMString());
    EXPECT_EQ(Tree(c)->disconnects, std::vector<bool>{true});
}

// Two -12 reports and a queued account update: the third is still shown because the counters
// survive until Execute runs the update.
TEST_F(PolicyTest, AccountUpdateClearsTheCounters)
{
    CMAEngineController* c = StartKind(kType2);
    dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, -12, CRMString());
    dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, -12, CRMString());
    ASSERT_EQ(c->UpdateAccount(MakeDescr(ITEM_TYPE_ACCOUNT, 77, 2)), MSG_INTERFACE_RET_OK);
    dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, -12, CRMString());
    ui.Take();
    // Not cleared before the runner takes the update: this was the third.
    c->Execute();
    dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, -12, CRMString());
    std::vector<Report> r = ui.Take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, 0) << "counting starts again after the update";
}

// In server mode an error that would be hidden produces no report at all; pm.server is set back to
// 0 before the test ends.
TEST_F(PolicyTest, HiddenErrorIsDroppedInServerMode)
{
    CMAEngineController* c = StartKind(kType4);
    pm.server = 1;
    dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, -5, CRMString());
    EXPECT_TRUE(ui.Take().empty());
    dispatcher->OnStatusChange(c->GetAccDescr(), MA_STATUS_ERROR, -10, CRMString());
    EXPECT_TRUE(ui.Take().empty()) << "-10 is never shown for this account";
    pm.server = 0;
}

}  // namespace
